/*
 * Holds two WebSocket clients for loopback tests and a helper that fetches a JSON envelope over
 * HTTP. WsClient drives a Beast stream and turns its asynchronous read into a bounded blocking
 * call by running a private io_context. RawWsPeer builds and parses frames by hand on a
 * non-blocking socket: Fill gathers received bytes in in_, and Upgrade and ReadFrame take from its
 * front. Both need a successful Connect first, and RawWsPeer needs Upgrade before frames are read.
 */
#include "support/ws_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace velmora::testing {

nlohmann::json EnvelopeCall(const std::string& method, const std::string& url, const std::string& form,
                            const std::vector<std::string>& headers) {
  HttpCall call;
  call.method = method;
  call.url = url;
  call.headers = headers;
  if (method == "POST") {
    call.headers.push_back("Content-Type: application/x-www-form-urlencoded");
    call.body = form;
  }
  const HttpAnswer answer = Fetch(call);
  // A non-fatal check: a wrong status marks the test as failed, yet the body is still parsed and
  // returned.
  EXPECT_EQ(answer.status, 200) << method << " " << url << " " << answer.body;
  return nlohmann::json::parse(answer.body, nullptr, false);
}

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

// ws is built on io, so io must be declared first; members are destroyed in reverse order, which
// keeps io alive until the stream is gone.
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
  auto& sock = beast::get_lowest_layer(impl_->ws).socket();
  sock.open(asio::ip::tcp::v4());
  // Set between open and connect because TCP settles its window scaling during the connection
  // handshake.
  if (recv_buffer > 0) sock.set_option(asio::socket_base::receive_buffer_size(recv_buffer));
  // This overload throws when the TCP connection fails, whereas a failed WebSocket handshake below
  // gives false.
  sock.connect({asio::ip::make_address("127.0.0.1"), port});
  impl_->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    // set replaces a field of the same name, so the last of several equal names wins.
    for (const auto& [k, v] : headers) req.set(k, v);
  }));
  impl_->ws.read_message_max(64ull * 1024 * 1024);
  websocket::response_type res;
  beast::error_code ec;
  impl_->ws.handshake(res, "127.0.0.1:" + std::to_string(port), target, ec);
  // Copied before the error check, so that a refused upgrade still leaves the server's answer for
  // the caller.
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

// Goes below the WebSocket layer: nothing is framed or masked here, so bytes must already hold
// what the server should see.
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
  // An io_context that ran out of work stays stopped; without restart, run_for would return at
  // once on the next Read.
  impl_->io.restart();
  impl_->io.run_for(wait);
  if (!result) {
    // Nothing came: give up on this connection (a cancelled read ends a WebSocket stream).
    timed_out = true;
    beast::get_lowest_layer(impl_->ws).socket().cancel();
    impl_->io.restart();
    // The handler holds a reference to the local result, so the cancelled read must complete here,
    // before this function returns.
    impl_->io.run();
    close_code = -1;
    return std::nullopt;
  }
  if (*result == websocket::error::closed) {
    close_code = impl_->ws.reason().code;
    return std::nullopt;
  }
  if (*result) {
    // 1006 is the reserved code for a connection lost without a close frame; it is never sent on
    // the wire.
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
  // The check makes a second call harmless, as when the destructor follows an explicit Abort.
  if (sock.is_open()) {
    sock.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }
}

RawWsPeer::~RawWsPeer() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawWsPeer::Connect(uint16_t port, int send_buffer, int recv_buffer) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) return false;
  // Both buffer sizes are set before connect so that they already apply when the connection is
  // negotiated.
  if (send_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
  if (recv_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &recv_buffer, sizeof recv_buffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  // Non-blocking: every wait below goes through poll with a bound.
  return ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK) == 0;
}

int RawWsPeer::Upgrade(const std::string& target, const std::string& extra) {
  const std::string request = "GET " + target +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                              "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  if (!Write(request + extra)) return 0;
  size_t end;
  while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
    // Asking for one byte more than is held returns as soon as anything arrives, after which the
    // search runs again.
    if (!Fill(in_.size() + 1, std::chrono::seconds(15))) return 0;
  }
  const std::string header = in_.substr(0, end);
  in_.erase(0, end + 4);
  // The prefix takes nine characters and the status three, hence the minimum of 12: "HTTP/1.1 101"
  // gives 101.
  if (header.size() < 12 || header.compare(0, 9, "HTTP/1.1 ") != 0) return 0;
  return std::atoi(header.c_str() + 9);
}

std::string RawWsPeer::Frame(const std::string& payload) {
  // 0x82 is the FIN bit with opcode 2, a complete binary message.
  std::string f(1, char(0x82));
  const uint64_t n = payload.size();
  // The 0x80 in the length byte marks the frame as masked. Sizes up to 125 fit in that byte; 300
  // gives 0xFE 0x01 0x2C, and 70000 gives 0xFF followed by eight big-endian bytes ending in 01 11
  // 70.
  if (n < 126) {
    f += char(0x80 | n);
  } else if (n < 65536) {
    f += char(0x80 | 126);
    f += char(n >> 8);
    f += char(n & 0xff);
  } else {
    f += char(0x80 | 127);
    for (int i = 7; i >= 0; --i) f += char((n >> (8 * i)) & 0xff);
  }
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  f.append(mask, 4);
  const size_t at = f.size();
  f += payload;
  for (size_t i = 0; i < n; ++i) f[at + i] = char(f[at + i] ^ mask[i % 4]);
  return f;
}

size_t RawWsPeer::WriteSome(const std::string& bytes, size_t from, std::chrono::milliseconds wait) {
  size_t done = 0;
  while (from + done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of SIGPIPE.
    const ssize_t n = ::send(fd_, bytes.data() + from + done, bytes.size() - from - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += size_t(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, int(wait.count())) <= 0) break;  // the socket took nothing in time
  }
  return done;
}

bool RawWsPeer::Write(const std::string& bytes) {
  return WriteSome(bytes, 0, std::chrono::seconds(15)) == bytes.size();
}

bool RawWsPeer::Readable(std::chrono::milliseconds wait) {
  // Bytes already taken from the socket are invisible to poll, so they are checked first.
  if (!in_.empty()) return true;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, int(wait.count())) > 0;
}

// Collects until in_ holds at least want bytes, and may read past that. wait bounds each pause
// between arrivals, not the whole call; a timeout leaves close_code unchanged.
bool RawWsPeer::Fill(size_t want, std::chrono::milliseconds wait) {
  char buf[64 * 1024];
  while (in_.size() < want) {
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      in_.append(buf, size_t(n));
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      close_code = 1006;
      return false;
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, int(wait.count())) <= 0) return false;  // nothing came in time
  }
  return true;
}

std::optional<std::string> RawWsPeer::ReadFrame(std::chrono::milliseconds wait) {
  std::string message;  // a message may come in several frames (continuations up to FIN)
  for (;;) {
    if (!Fill(2, wait)) return std::nullopt;
    const bool fin = (in_[0] & 0x80) != 0;
    const int opcode = in_[0] & 0x0f;
    // The top bit is the mask flag. Payloads are taken as they are, since servers send unmasked
    // frames.
    uint64_t len = uint8_t(in_[1]) & 0x7f;
    size_t head = 2;
    if (len == 126) head = 4;
    if (len == 127) head = 10;
    if (!Fill(head, wait)) return std::nullopt;
    // The extended length is big-endian: 126 followed by 0x01 0x2C gives 300 with a four-byte
    // head.
    if (head > 2) {
      len = 0;
      for (size_t i = 2; i < head; ++i) len = (len << 8) | uint8_t(in_[i]);
    }
    // Nothing is erased until the whole frame is present, so a timeout part-way keeps its bytes
    // for the next call.
    if (!Fill(head + len, wait)) return std::nullopt;
    std::string payload = in_.substr(head, len);
    in_.erase(0, head + len);
    if (opcode == 0x8) {
      // The code is the first two payload bytes, so 0x03 0xE8 gives 1000. 1005 is the reserved
      // value for a close frame that carries none.
      close_code = payload.size() >= 2 ? (uint8_t(payload[0]) << 8) | uint8_t(payload[1]) : 1005;
      return std::nullopt;
    }
    if (opcode == 0x0 || opcode == 0x1 || opcode == 0x2) {
      message += payload;
      if (fin) return message;
    }
    // Ping and pong frames are skipped.
  }
}

}  // namespace velmora::testing
