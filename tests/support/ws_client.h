// A small blocking WebSocket client for the room tests (loopback only), and the call of the
// rooms' envelope routes beside it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::testing {

// Calls an envelope route of the rooms: method "GET" or "POST" on url, a POST carrying form
// as its URL-encoded body, with the extra headers ("Name: value"). Gives the envelope as
// JSON (discarded when the answer is not JSON); an HTTP status other than 200 fails the
// calling test.
nlohmann::json EnvelopeCall(const std::string& method, const std::string& url, const std::string& form = "",
                            const std::vector<std::string>& headers = {});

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

// A WebSocket peer on a plain blocking socket, for what a library client cannot do: a frame
// written in the same TCP write as the upgrade request, and writes that stop part-way when the
// server stops reading. Frames it sends are masked binary frames; every wait is bounded.
class RawWsPeer {
 public:
  RawWsPeer() = default;
  ~RawWsPeer();
  RawWsPeer(const RawWsPeer&) = delete;
  RawWsPeer& operator=(const RawWsPeer&) = delete;

  // Connects to 127.0.0.1:port; buffer sizes > 0 shrink the socket's buffers. False on failure.
  bool Connect(uint16_t port, int send_buffer = 0, int recv_buffer = 0);
  // Writes the upgrade request for target followed by extra (already framed) bytes in one
  // write, then reads the answer's header: its status is given (101 on success), 0 when none
  // came. Bytes read past the header are kept for ReadFrame.
  int Upgrade(const std::string& target, const std::string& extra = "");
  // A masked binary frame carrying payload.
  static std::string Frame(const std::string& payload);
  // Writes all bytes; false on failure.
  bool Write(const std::string& bytes);
  // Writes as much of bytes[from..] as the socket takes within wait, never blocking longer:
  // gives the count written (0 when the socket took nothing in that time).
  size_t WriteSome(const std::string& bytes, size_t from, std::chrono::milliseconds wait);
  // The next data frame's payload (unfragmented frames), or nullopt when the connection ended
  // or nothing came within wait; close_code is then the close frame's code (1006 without one).
  std::optional<std::string> ReadFrame(std::chrono::milliseconds wait = std::chrono::seconds(15));
  // True when bytes are waiting to be read (or the connection has ended) within wait.
  bool Readable(std::chrono::milliseconds wait);
  int close_code = -1;

 private:
  bool Fill(size_t want, std::chrono::milliseconds wait);
  int fd_ = -1;
  std::string in_;  // bytes read and not yet taken
};

}  // namespace velmora::testing
