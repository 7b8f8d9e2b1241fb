// The send side of the WebSocket layer seen byte by byte: a raw TCP peer on loopback does the
// upgrade by hand and parses every frame the server writes. Bursts of frames queued at once go
// out in gathered writes; the frames must arrive whole and in order, and the control frames
// the server sends meanwhile (pongs, the close frame) must sit between data frames, never
// inside one.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/use_awaitable.hpp>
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
  // receive_buffer > 0: the socket's receive buffer is made that small before connecting, so
  // that a peer that does not read fills up at once.
  bool Open(uint16_t port, const std::string& target, int receive_buffer = 0) {
    socket_.open(tcp::v4());
    if (receive_buffer > 0) socket_.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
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
  // Ends the connection with a reset, without a close frame or an orderly end of stream.
  void Abort() {
    socket_.set_option(asio::socket_base::linger(true, 0));
    error_code ec;
    socket_.close(ec);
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

// Frames of a given size for the tests where the socket fills up: the tag, the number, then
// filler that differs from frame to frame, so a frame split or repeated cannot pass.
std::string FillPayload(const std::string& tag, int i, size_t size) {
  std::string s = tag + ":" + std::to_string(i) + ":";
  for (size_t k = s.size(); k < size; ++k) s.push_back(char('A' + (i * 7 + k) % 23));
  return s;
}

// What the server side of a connection saw, for the test thread.
struct FillRecord {
  std::mutex mu;
  // Payload bytes queued and not yet written when each "fill" command came, by tag.
  std::vector<std::pair<std::string, uint64_t>> queued_before;
  std::promise<void> first_fill_queued;
  bool first_fill_signalled = false;
  // Once the connection has ended: its queued bytes and whether it reports itself closed.
  std::promise<std::pair<uint64_t, bool>> ended;
};

// The send queue when the socket takes less than it is given: a peer with a small receive
// buffer that does not read makes the server's non-blocking writes stop part-way and wait.
class WsFullSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto router = std::make_shared<Router>();
    router->Root().Upgrade("/fill", [this](std::shared_ptr<UpgradeRequest> up) {
      StartFill(std::move(up), std::chrono::microseconds(0));
    });
    // Paced writes: a connection that has just written holds what follows for a while.
    router->Root().Upgrade("/paced", [this](std::shared_ptr<UpgradeRequest> up) {
      StartFill(std::move(up), std::chrono::milliseconds(50));
    });
    front_.Start(router);
  }
  void TearDown() override {
    front_.StopServer();
    front_.runtime().Stop();
  }

  void StartFill(std::shared_ptr<UpgradeRequest> up, std::chrono::microseconds pacing) {
    asio::io_context& loop = front_.runtime().NextLoop();
    auto task = [up = std::move(up), &loop, pacing, rec = &record_]() mutable {
      return FillTask(up, loop, pacing, rec);
    };
    asio::co_spawn(loop, std::move(task), asio::detached);
  }

  // "fill <n> <size> <tag> [close <code>]" queues n frames of size bytes at once (then asks
  // for a close).
  static asio::awaitable<void> FillTask(std::shared_ptr<UpgradeRequest> up, asio::io_context& loop,
                                        std::chrono::microseconds pacing, FillRecord* rec) {
    ws::Options opts;
    opts.MaxQueuedBytes = 64 * 1024 * 1024;
    opts.FlushDelay = pacing;
    std::shared_ptr<ws::Connection> conn = co_await ws::Accept(up, loop, opts);
    if (!conn) co_return;
    for (;;) {
      auto [ec, frame] = co_await conn->Receiver().async_receive(kTuple);
      if (ec) break;
      int n = 0, size = 0, code = 0;
      char tag[16] = {};
      if (std::sscanf(frame->c_str(), "fill %d %d %15s close %d", &n, &size, tag, &code) < 3) continue;
      {
        std::lock_guard lock(rec->mu);
        rec->queued_before.emplace_back(tag, conn->QueuedBytes());
      }
      for (int i = 0; i < n; ++i) EXPECT_TRUE(conn->TrySend(FillPayload(tag, i, size_t(size))));
      if (code != 0) conn->Close(code);
      std::lock_guard lock(rec->mu);
      if (!rec->first_fill_signalled) {
        rec->first_fill_signalled = true;
        rec->first_fill_queued.set_value();
      }
    }
    // Whatever the end left to do on the loop (a write given up, the socket's cancelled wait)
    // has been queued before the end reached this task: one more turn lets it run.
    co_await asio::post(loop, asio::use_awaitable);
    rec->ended.set_value({conn->QueuedBytes(), conn->Closed()});
  }

  // Reads data frames and checks them against the expected (tag, count, size) runs in order.
  // Pongs met on the way are counted into *pongs (and must then carry "ping"); without pongs,
  // none may come.
  static void ExpectRuns(RawPeer& peer, const std::vector<std::tuple<std::string, int, size_t>>& runs,
                         int* pongs = nullptr) {
    for (const auto& [tag, count, size] : runs) {
      for (int i = 0; i < count; ++i) {
        auto f = peer.Next();
        ASSERT_TRUE(f.has_value()) << "stream ended before " << tag << " frame " << i;
        if (pongs && f->opcode == 0xA) {
          EXPECT_EQ(f->payload, "ping");
          ++*pongs;
          --i;
          continue;
        }
        ASSERT_EQ(f->opcode, 0x2) << tag << " frame " << i;
        ASSERT_TRUE(f->fin);
        ASSERT_EQ(f->payload.size(), size) << tag << " frame " << i << " split or joined";
        ASSERT_TRUE(f->payload == FillPayload(tag, i, size)) << tag << " frame " << i << " out of order";
      }
    }
  }

  FillRecord record_;
  testing::LoopbackFront front_{testing::LoopbackFrontOptions{2, 2, {}}};
};

TEST_F(WsFullSocketTest, FramesQueuedWhileAWriteIsUnfinishedFollowItWholeAndInOrder) {
  RawPeer peer;
  ASSERT_TRUE(peer.Open(front_.port(), "/fill", 4096));
  // 200 x 64 KiB is far more than the two sockets' buffers hold: the write of the first run
  // stops part-way, and the second run and the pong join the queue behind it.
  peer.Send(0x2, "fill 200 65536 a");
  ASSERT_EQ(record_.first_fill_queued.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  peer.Send(0x2, "fill 40 1000 b");
  // The pong is queued when the server reads the ping, behind whatever is queued by then: it
  // must come whole, between two data frames, after the first run.
  peer.Send(0x9, "ping");
  peer.Send(0x2, "fill 40 70001 c");
  ASSERT_NO_FATAL_FAILURE(ExpectRuns(peer, {{"a", 200, 65536}}));
  int pongs = 0;
  ASSERT_NO_FATAL_FAILURE(ExpectRuns(peer, {{"b", 40, 1000}, {"c", 40, 70001}}, &pongs));
  if (pongs == 0) {
    auto pong = peer.Next();
    ASSERT_TRUE(pong.has_value());
    EXPECT_EQ(pong->opcode, 0xA);
    EXPECT_EQ(pong->payload, "ping");
  } else {
    EXPECT_EQ(pongs, 1);
  }
  std::lock_guard lock(record_.mu);
  ASSERT_EQ(record_.queued_before.size(), 3u);
  // The later runs were queued while the first was still on its way.
  EXPECT_EQ(record_.queued_before[1].first, "b");
  EXPECT_GT(record_.queued_before[1].second, 0u);
}

TEST_F(WsFullSocketTest, APeerThatVanishesWhileTheSocketIsFullReleasesTheQueue) {
  RawPeer peer;
  ASSERT_TRUE(peer.Open(front_.port(), "/fill", 4096));
  peer.Send(0x2, "fill 200 65536 a");
  ASSERT_EQ(record_.first_fill_queued.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  peer.Abort();
  auto ended = record_.ended.get_future();
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the connection never ended";
  const auto [queued, closed] = ended.get();
  EXPECT_EQ(queued, 0u) << "bytes of the unfinished write stay counted";
  EXPECT_TRUE(closed);
}

TEST_F(WsFullSocketTest, PacedWritesKeepOrderAndWhatIsHeldGoesOutBeforeTheClose) {
  RawPeer peer;
  ASSERT_TRUE(peer.Open(front_.port(), "/paced"));
  // One frame per command, each queued in a turn of its own: the first goes out at once, the
  // ones right behind it wait for the pacing and leave together.
  constexpr int kCommands = 30;
  for (int k = 0; k < kCommands; ++k) peer.Send(0x2, "fill 1 300 k" + std::to_string(k));
  for (int k = 0; k < kCommands; ++k) ASSERT_NO_FATAL_FAILURE(ExpectRuns(peer, {{"k" + std::to_string(k), 1, 300}}));
  // Frames queued just before a close are not lost to the pacing: they leave before the close
  // frame, as they do without pacing.
  peer.Send(0x2, "fill 5 200 z close 4005");
  ASSERT_NO_FATAL_FAILURE(ExpectRuns(peer, {{"z", 5, 200}}));
  auto f = peer.Next();
  ASSERT_TRUE(f.has_value());
  ASSERT_EQ(f->opcode, 0x8);
  ASSERT_GE(f->payload.size(), 2u);
  EXPECT_EQ((uint8_t(f->payload[0]) << 8) | uint8_t(f->payload[1]), 4005);
}

}  // namespace
}  // namespace velmora::net
