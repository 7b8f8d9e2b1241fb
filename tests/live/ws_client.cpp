/*
 * Drives a Beast WebSocket stream over loopback TCP from the calling thread, with Connect required
 * before any message is exchanged. Handshake, writes and close block without a limit set here,
 * while Read runs the io_context for a bounded time. Read also records how a connection ended in
 * close_code, and once that is set, later reads return at once.
 */
#include "live/ws_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace velmora::live::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

// io comes first because the stream is built on it and has to be destroyed before it.
struct WsClient::Impl {
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws{io};
  beast::flat_buffer buffer;
};

WsClient::WsClient() : impl_(std::make_unique<Impl>()) {}
WsClient::~WsClient() { Abort(); }

bool WsClient::Connect(uint16_t port, const std::string& target,
                       const std::vector<std::pair<std::string, std::string>>& headers,
                       int recv_buffer) {
  // The socket is opened by hand so that the receive buffer is set before the TCP handshake, where
  // window scaling is agreed. A failed TCP connect throws; a refused WebSocket handshake returns
  // false.
  auto& sock = beast::get_lowest_layer(impl_->ws).socket();
  sock.open(asio::ip::tcp::v4());
  if (recv_buffer > 0) sock.set_option(asio::socket_base::receive_buffer_size(recv_buffer));
  sock.connect({asio::ip::make_address("127.0.0.1"), port});
  impl_->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [k, v] : headers) req.set(k, v);
  }));
  impl_->ws.read_message_max(64ull * 1024 * 1024);
  websocket::response_type res;
  beast::error_code ec;
  impl_->ws.handshake(res, "127.0.0.1:" + std::to_string(port), target, ec);
  // Copied before the error check, so a refusal still leaves its HTTP answer.
  status = res.result_int();
  body = res.body();
  if (ec) return false;
  impl_->ws.binary(true);
  return true;
}

bool WsClient::Send(const std::string& bytes) {
  beast::error_code ec;
  impl_->ws.write(asio::buffer(bytes), ec);
  return !ec;
}

bool WsClient::SendRaw(const std::string& bytes) {
  beast::error_code ec;
  asio::write(beast::get_lowest_layer(impl_->ws).socket(), asio::buffer(bytes), ec);
  return !ec;
}

std::optional<std::string> WsClient::Read(std::chrono::milliseconds wait) {
  timed_out = false;
  if (close_code != -1) return std::nullopt;
  std::optional<beast::error_code> result;
  // async_read appends to the buffer, so the previous message has to be dropped first.
  impl_->buffer.consume(impl_->buffer.size());
  impl_->ws.async_read(impl_->buffer, [&](beast::error_code ec, size_t) { result = ec; });
  // An io_context that ran out of work stays stopped until it is restarted.
  impl_->io.restart();
  impl_->io.run_for(wait);
  if (!result) {
    // Nothing came: give up on this connection (a cancelled read ends a WebSocket stream).
    timed_out = true;
    beast::get_lowest_layer(impl_->ws).socket().cancel();
    impl_->io.restart();
    // Lets the cancelled read's handler run now, while the local result it refers to still exists.
    impl_->io.run();
    close_code = -1;
    return std::nullopt;
  }
  if (*result == websocket::error::closed) {
    close_code = impl_->ws.reason().code;
    return std::nullopt;
  }
  if (*result) {
    close_code = 1006;
    return std::nullopt;
  }
  return beast::buffers_to_string(impl_->buffer.data());
}

void WsClient::Close(int code) {
  beast::error_code ec;
  impl_->ws.close(websocket::close_reason(static_cast<websocket::close_code>(code)), ec);
}

void WsClient::Abort() {
  beast::error_code ec;
  auto& sock = beast::get_lowest_layer(impl_->ws).socket();
  if (sock.is_open()) {
    sock.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }
}

}  // namespace velmora::live::testing
