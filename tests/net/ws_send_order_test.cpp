// The send side of the WebSocket layer seen byte by byte: a raw TCP peer on loopback does the
// upgrade by hand and parses every frame the server writes. Bursts of frames queued at once go
// out in gathered writes; the frames must arrive whole and in order, and the control frames
// the server sends meanwhile (pongs, the close frame) must sit between data frames, never
// inside one.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "net/realtime.h"
#include "net/router.h"
#include "net/websocket.h"
#include "support/loopback_front.h"

namespace velmora::net {
namespace {

using tcp = asio::ip::tcp;

// The payload of data frame i of a burst: its number, then filler up to a size that walks
// through the three header lengths (7-bit, 16-bit and 64-bit payload lengths).
std::string BurstPayload(int i) {
  static const size_t kSizes[] = {0, 5, 125, 126, 127, 300, 65535, 65536, 70001, 1000};
  std::string s = std::to_string(i) + ":";
  const size_t size = std::max(s.size(), kSizes[size_t(i) % std::size(kSizes)]);
  for (size_t k = s.size(); k < size; ++k) s.push_back(char('a' + (i + k) % 26));
  return s;
}

struct Frame {
  bool fin = false;
  int opcode = -1;
  bool masked = false;
  std::string payload;
};

// A WebSocket client without a WebSocket library: blocking reads with a receive time-out so
// that a fault fails the test instead of hanging it.
class RawPeer {
 public:
  bool Open(uint16_t port, const std::string& target) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    timeval tv{15, 0};
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    asio::write(socket_, asio::buffer(req));
    error_code ec;
    asio::read_until(socket_, in_, "\r\n\r\n", ec);
    if (ec) return false;
    std::string head(asio::buffers_begin(in_.data()), asio::buffers_end(in_.data()));
    const size_t end = head.find("\r\n\r\n") + 4;
    in_.consume(end);
    return head.starts_with("HTTP/1.1 101");
  }
  // Sends one masked frame (as a client must).
  void Send(int opcode, const std::string& payload) {
    std::string f;
    f.push_back(char(0x80 | opcode));
    const uint8_t mask[4] = {0x12, 0x34, 0x56, 0x78};
    if (payload.size() < 126) {
      f.push_back(char(0x80 | payload.size()));
    } else {
      f.push_back(char(0x80 | 126));
      f.push_back(char(payload.size() >> 8));
      f.push_back(char(payload.size() & 0xff));
    }
    f.append(reinterpret_cast<const char*>(mask), 4);
    for (size_t i = 0; i < payload.size(); ++i) f.push_back(char(payload[i] ^ mask[i % 4]));
    asio::write(socket_, asio::buffer(f));
  }
  // The next frame as it stands on the wire; nullopt when the stream ends or stalls.
  std::optional<Frame> Next() {
    uint8_t h[2];
    if (!ReadExactly(h, 2)) return std::nullopt;
    Frame f;
    f.fin = h[0] & 0x80;
    f.opcode = h[0] & 0x0f;
    f.masked = h[1] & 0x80;
    uint64_t n = h[1] & 0x7f;
    if (n == 126 || n == 127) {
      uint8_t ext[8];
      const size_t len = n == 126 ? 2 : 8;
      if (!ReadExactly(ext, len)) return std::nullopt;
      n = 0;
      for (size_t i = 0; i < len; ++i) n = (n << 8) | ext[i];
    }
    if (f.masked) {
      uint8_t mask[4];
      if (!ReadExactly(mask, 4)) return std::nullopt;
    }
    f.payload.resize(n);
    if (n > 0 && !ReadExactly(f.payload.data(), n)) return std::nullopt;
    return f;
  }

 private:
  bool ReadExactly(void* out, size_t n) {
    char* p = static_cast<char*>(out);
    while (n > 0) {
      if (in_.size() == 0) {
        error_code ec;
        const size_t got = socket_.read_some(in_.prepare(64 * 1024), ec);
        if (ec) return false;
        in_.commit(got);
      }
      const size_t take = std::min(n, in_.size());
      asio::buffer_copy(asio::buffer(p, take), in_.data());
      in_.consume(take);
      p += take;
      n -= take;
    }
    return true;
  }

  asio::io_context io_;
  tcp::socket socket_{io_};
  asio::streambuf in_;
};

class WsSendOrderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto router = std::make_shared<Router>();
    router->Root().Upgrade("/burst", [this](std::shared_ptr<UpgradeRequest> up) {
      asio::io_context& loop = front_.runtime().NextLoop();
      auto task = [up = std::move(up), &loop]() mutable { return BurstTask(up, loop); };
      asio::co_spawn(loop, std::move(task), asio::detached);
    });
    front_.Start(router);
  }
  void TearDown() override {
    front_.StopServer();
    front_.runtime().Stop();
  }

  // "burst <n>" queues n data frames at once; "burst <n> close <code>" then asks for a close.
  static asio::awaitable<void> BurstTask(std::shared_ptr<UpgradeRequest> up, asio::io_context& loop) {
    ws::Options opts;
    std::shared_ptr<ws::Connection> conn = co_await ws::Accept(up, loop, opts);
    if (!conn) co_return;
    for (;;) {
      auto [ec, frame] = co_await conn->Receiver().async_receive(kTuple);
      if (ec) break;
      int n = 0, code = 0;
      if (std::sscanf(frame->c_str(), "burst %d close %d", &n, &code) < 1) continue;
      for (int i = 0; i < n; ++i) {
        // Text and binary frames alike: both opcodes keep their kind.
        const auto op = i % 3 == 0 ? ws::Opcode::kText : ws::Opcode::kBinary;
        EXPECT_TRUE(conn->TrySend(ws::WireFrame::Encode(BurstPayload(i), op)));
      }
      if (code != 0) conn->Close(code);
    }
  }

  testing::LoopbackFront front_{testing::LoopbackFrontOptions{2, 2, {}}};
};

TEST_F(WsSendOrderTest, BurstsArriveWholeAndInOrderWithPongsBetweenDataFrames) {
  RawPeer peer;
  ASSERT_TRUE(peer.Open(front_.port(), "/burst"));
  constexpr int kFrames = 400;
  constexpr int kPings = 30;
  peer.Send(0x2, "burst " + std::to_string(kFrames));
  // Pings while the burst is being written: each pong is queued behind the data frames
  // already waiting, so it must come out whole, between two of them.
  for (int k = 0; k < kPings; ++k) peer.Send(0x9, "p" + std::to_string(k));
  int next_data = 0, next_pong = 0;
  while (next_data < kFrames || next_pong < kPings) {
    auto f = peer.Next();
    ASSERT_TRUE(f.has_value()) << "stream ended after " << next_data << " frames, " << next_pong << " pongs";
    EXPECT_TRUE(f->fin);
    EXPECT_FALSE(f->masked);  // server frames are never masked
    if (f->opcode == 0xA) {
      ASSERT_LT(next_pong, kPings);
      EXPECT_EQ(f->payload, "p" + std::to_string(next_pong));
      ++next_pong;
      continue;
    }
    ASSERT_LT(next_data, kFrames) << "unexpected frame, opcode " << f->opcode;
    EXPECT_EQ(f->opcode, next_data % 3 == 0 ? 0x1 : 0x2) << next_data;
    ASSERT_EQ(f->payload, BurstPayload(next_data)) << "data frame " << next_data << " split or out of order";
    ++next_data;
  }
  // The connection still works after the burst.
  peer.Send(0x2, "burst 1");
  auto f = peer.Next();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->payload, BurstPayload(0));
}

TEST_F(WsSendOrderTest, ACloseDuringABurstFollowsWholeFramesInOrder) {
  RawPeer peer;
  ASSERT_TRUE(peer.Open(front_.port(), "/burst"));
  constexpr int kFrames = 300;
  peer.Send(0x2, "burst " + std::to_string(kFrames) + " close 4005");
  // Frames still waiting when the close is asked for are dropped; those that go out are a
  // prefix of the burst, each whole, and the close frame comes after them.
  int next_data = 0;
  for (;;) {
    auto f = peer.Next();
    ASSERT_TRUE(f.has_value()) << "no close frame after " << next_data << " frames";
    EXPECT_TRUE(f->fin);
    if (f->opcode == 0x8) {
      ASSERT_GE(f->payload.size(), 2u);
      EXPECT_EQ((uint8_t(f->payload[0]) << 8) | uint8_t(f->payload[1]), 4005);
      break;
    }
    ASSERT_LT(next_data, kFrames);
    ASSERT_EQ(f->payload, BurstPayload(next_data)) << "data frame " << next_data << " split or out of order";
    ++next_data;
  }
}

}  // namespace
}  // namespace velmora::net
