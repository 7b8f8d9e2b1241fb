// Hand-over of a connection to a WebSocket route. The HTTP front reads the request header,
// finds an upgrade route and passes the socket, the header and the bytes read past it to the
// route's handler, which owns the connection from then on. Included only by the WebSocket
// layer and the front.
#pragma once

#include <memory>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/request.h"

namespace velmora::net {

struct UpgradeRequest {
  explicit UpgradeRequest(boost::beast::tcp_stream s) : stream(std::move(s)) {}
  boost::beast::tcp_stream stream;
  boost::beast::http::request<boost::beast::http::empty_body> message;
  boost::beast::flat_buffer buffer;  // bytes already read past the header
  Request request;                   // path, params, query, headers, peer address
  // The connection's place among the front's open connections: whoever keeps the socket
  // keeps this too, and lets it go with the socket.
  std::shared_ptr<void> slot;
};

}  // namespace velmora::net
