// One connection of the HTTP front, as named steps: read a request header, check its
// framing, hand an upgrade over or read the body, run the handler chain on the worker pool,
// write the answer (in one piece or streamed), and around again while the connection is kept
// alive. Every failure of a step ends in Fail, which answers what the peer can still use.
//
// Internal to src/net: the listener (http_server.cpp) starts one connection per accepted
// socket. The steps live in two files so both compile in parallel: http_session.cpp (the
// loop and the reading steps) and http_answer.cpp (the handler run and the writing steps).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/request.h"
#include "core/response.h"
#include "net/http_front.h"

namespace velmora::net {

// True for the errors that mean the peer is gone or too slow: it closed or reset the
// connection, or a time-out ran out. Such a connection ends without an answer.
bool PeerWentAway(const boost::beast::error_code& ec);

// The text body of an answer written by the front itself: "400 Bad Request", "408 Request
// Timeout", "413 Request Entity Too Large", "431 Request Header Fields Too Large"; empty for
// any other status.
std::string PlainText(boost::beast::http::status status);

// One connection. Made and run by StartConnection; every step runs on the connection's
// strand, so nothing here needs a lock.
class HttpConnection {
 public:
  // slot: the connection's place among the front's open connections, held while it lives
  // and handed to a WebSocket route with the socket.
  HttpConnection(std::shared_ptr<const FrontContext> front, boost::asio::ip::tcp::socket socket,
                 std::shared_ptr<void> slot);
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // Serves requests until the peer goes away, a request asks to close, a failure ends the
  // connection or an upgrade route takes the socket over. Exceptions (programming faults, a
  // library limit) propagate to the caller.
  boost::asio::awaitable<void> Run();

  // The peer as "ip:port" ("[ip]:port" for IPv6); for log records.
  const std::string& PeerAddress() const { return peer_addr_; }

 private:
  using Error = boost::beast::error_code;
  using Parser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

  // One request and its answer.
  struct Exchange {
    explicit Exchange(std::shared_ptr<BodyBudget> budget) : hold(std::move(budget)) {}
    // The body's share of the front's memory budget; first, so it is given back only after
    // the request (and its body) has gone.
    BodyBudget::Hold hold;
    Parser parser;
    std::unique_ptr<Request> request = std::make_unique<Request>();
    const Route* route = nullptr;
    unsigned version = 11;  // of the request; the front's own answers use it
    bool keep_alive = false;
    bool guard_passed = false;  // the route's guard ran on the header and let the request in
    Response response;
  };

  // Reading steps (http_session.cpp).
  enum class Until { kHeader, kMessage };
  // Feeds the parser from the read buffer, reading from the socket whenever it needs more,
  // until the header (kHeader) or the whole message (kMessage) is parsed, the body piece is
  // full (need_buffer) or reading fails. The parser runs here, inside the connection's
  // coroutine, so whatever it throws ends this connection only.
  boost::asio::awaitable<Error> ReadUntil(Parser& parser, Until until);
  boost::asio::awaitable<Error> ReadHeader(Exchange& ex, bool first);
  Error CheckFraming(Exchange& ex) const;
  Error FindRoute(Exchange& ex) const;
  void HandOver(Exchange& ex);
  // Runs a guarded route's access check on the header, before any body byte is invited or
  // read. True when it refused: ex.response is the answer, and the connection closes after it
  // unless the request has no body. A request without a body skips this step: the check runs
  // with the handlers, in one trip to the workers.
  boost::asio::awaitable<bool> CheckAccess(Exchange& ex);
  boost::asio::awaitable<Error> ReadBody(Exchange& ex);
  // The body's deadline passed (logged); answered 408 when the connection is still open.
  Error BodyTimedOut() const;
  // Before the connection closes with request bytes possibly unread (a refused or failed
  // request): stops sending, then reads and drops what still arrives for a short while, so
  // that the peer reads the answer before the connection is reset.
  boost::asio::awaitable<void> Linger();
  boost::asio::awaitable<void> Release(Exchange& ex);

  // Handler and writing steps (http_answer.cpp).
  boost::asio::awaitable<void> RunHandler(Exchange& ex);
  boost::asio::awaitable<Error> WriteAnswer(Exchange& ex);
  boost::asio::awaitable<Error> WriteWhole(Exchange& ex, bool head);
  boost::asio::awaitable<Error> WriteStream(Exchange& ex, bool head);
  // Sends pre (framing held back to leave with the bytes after it), then the span's bytes
  // with sendfile, moving source on (Advance) as they go: from the loop when the page cache
  // holds them, else from a worker. broken: the file could not deliver the span (cut short,
  // a read error); the answer must end with the connection.
  boost::asio::awaitable<Error> SendSpan(std::string& pre, FileSpan span, BodySource& source, bool& broken);
  // Waits until the socket takes more bytes, at most the write time-out.
  boost::asio::awaitable<Error> WaitWritable();
  // The connection's buffer for an answer's head, emptied (its memory kept between answers).
  std::string& HeadBuffer();
  boost::asio::awaitable<Error> WriteContinue(unsigned version);
  // The front's own short answer: status, text body and the cross-origin header; the
  // connection is kept open after it or closed (Connection header) as asked.
  boost::asio::awaitable<Error> WritePlain(boost::beast::http::status status, unsigned version,
                                           bool keep_alive, std::string body);
  // Ends an exchange that failed with ec: no answer when the peer went away, else 431 (header,
  // chunk header or trailer over the header limit), 413 (body over its limit), 408 (no memory
  // budget for the body before its deadline), 500 (upload spooling failed) or 400 (anything
  // else the parser or the framing checks refused).
  boost::asio::awaitable<void> Fail(Error ec, unsigned version);
  // The piece buffer for bodies in both directions, made on first use: an idle keep-alive
  // connection costs no more than its socket and read buffer.
  std::vector<char>& Piece();
  // Counts one answered exchange (route, status, time since started, bytes both ways).
  void Count(const Exchange& ex, std::chrono::steady_clock::time_point started, uint64_t in, uint64_t out) const;

  std::shared_ptr<const FrontContext> front_;
  const ServerLimits& limits_;
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  std::vector<char> piece_;
  std::string head_;  // HeadBuffer
  std::string peer_ip_;
  std::string peer_addr_;
  std::shared_ptr<void> slot_;
  uint64_t bytes_read_ = 0;     // from the socket, for the metrics
  uint64_t bytes_written_ = 0;  // to the socket, for the metrics
};

}  // namespace velmora::net
