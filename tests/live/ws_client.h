// A small blocking WebSocket client for the live tests (loopback only).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::live::testing {

class WsClient {
 public:
  WsClient();
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Opens the WebSocket at target ("/vl/live/time"). False when the server refused: status
  // and body then hold its HTTP answer. recv_buffer > 0 shrinks the socket's receive buffer
  // (a device that stalls fills up sooner).
  bool Connect(uint16_t port, const std::string& target,
               const std::vector<std::pair<std::string, std::string>>& headers = {},
               int recv_buffer = 0);
  int status = 0;
  std::string body;

  // Sends one binary message. False when the connection is gone.
  bool Send(const std::string& bytes);
  // The next message, or nullopt when the connection ended (close_code then says how) or
  // nothing arrived within the wait.
  std::optional<std::string> Read(std::chrono::milliseconds wait = std::chrono::seconds(15));
  // Code of the close frame received; 1006 when the connection ended without one; -1 while
  // open (or when a Read only timed out).
  int close_code = -1;
  bool timed_out = false;
  // Writes bytes straight to the TCP connection (hand-made frames).
  bool SendRaw(const std::string& bytes);
  // Sends a close frame with the code and waits for the answer.
  void Close(int code = 1000);
  // Drops the TCP connection without a close frame.
  void Abort();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::live::testing
