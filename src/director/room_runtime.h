// Internals of the director room runtime shared by room.cpp and manager.cpp: the checker's
// timer and the participant record. On the room-neutral core (rooms/member.h); never include
// it from an HTTP handler file.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "director/room.h"
#include "net/realtime.h"
#include "net/websocket.h"
#include "rooms/member.h"

namespace velmora::director {

namespace asio = boost::asio;

using LoopTimer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                             asio::wait_traits<std::chrono::steady_clock>, net::LoopExecutor>;

// Frames a participant may have waiting: 10 x the room's fps (10), plus the connection's
// own share.
inline constexpr int kRoomFps = 10;
inline constexpr size_t kParticipantFrames = size_t(10) * kRoomFps + rooms::kConnectionFrames;

struct DirectorRoom::Impl {
  explicit Impl(asio::io_context& l) : loop(l), checker(l.get_executor()) {}
  asio::io_context& loop;
  LoopTimer checker;     // armed only while the machine runs
  bool checker_armed = false;
};

// One participant: the room-neutral member (reader, ending, throw-out) with its type and
// whether it has finished loading the scene. It has no task of its own: it receives only what
// the room broadcasts.
struct DirectorClient final : rooms::Member {
  DirectorClient(std::string name, std::shared_ptr<DirectorRoom> room, std::shared_ptr<net::ws::Connection> conn,
                 std::string remote_ip)
      : rooms::Member(std::move(name), std::move(room), std::move(conn)), remote_ip(std::move(remote_ip)) {}

  // "slave" at creation, "master" for the device the start service names (the room's lock).
  std::string client_type{kClientSlave};
  std::atomic<bool> finished_init{false};
  const std::string remote_ip;  // the peer address of the device's socket
};

}  // namespace velmora::director
