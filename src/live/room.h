// A live room: the devices (clients) of one application's room, its scene, its status and
// frame rate. The room's work (inbound decoding, 10 ms batching, checkpoint and clean
// tickers) and its clients' tasks live on one I/O loop, in the room runtime (room.cpp,
// client.cpp, manager.cpp, on src/net/'s real-time plumbing); this header carries no network
// types so the HTTP handlers can use it.
//
// Membership, status, broadcast and departures are the room-neutral core's (rooms/room_core.h).
// Thread-safe. Locks: the room's lock guards the clients and the status and is taken before
// the scene's; neither is held across a suspension.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "live/scene.h"
#include "rooms/room_core.h"
#include "util/clock.h"

namespace velmora::live {

class SyncManager;
struct Client;

enum RoomStatus : int {
  kRoomOpen = rooms::kStatusOpen,
  kRoomStarted = rooms::kStatusStarted,
  kRoomPaused = rooms::kStatusPaused,
  kRoomClosed = rooms::kStatusClosed
};

// "app::room": the key of a room.
std::string RoomKey(const std::string& app, const std::string& room);

class Room final : public rooms::RoomCore {
 public:
  struct Impl;  // loop, timers and encoded frames (room runtime only)

  // clock: its monotonic reading dates the room's creation for the idle time-out.
  Room(std::string key, std::weak_ptr<SyncManager> manager, Impl* impl, std::shared_ptr<const util::Clock> clock);
  ~Room() override;

  // Creation time, nanoseconds since the Unix epoch.
  int64_t InitTime() const { return init_time_; }
  int Fps() const { return fps_.load(); }
  Scene& GetScene() { return scene_; }

  // True when the scene is not initialised.
  bool IsEmpty() const { return !scene_.IsInitialized(); }

  // Initialisation: when the scene is not yet initialised, sets the frame rate; then
  // initialises the scene. kAlreadyInitialized leaves everything, the frame rate included,
  // unchanged. The room's tasks and its checkpoint (1000/fps ms) and clean (5 x that) tickers
  // start with its first client: a room nobody joins runs nothing.
  SceneError Initialize(int fps, Scene::ObjectMap objects);
  // True once the room's tasks and tickers run (from its first client on).
  bool Running() const;

  // Runtime side (room.cpp / client.cpp / manager.cpp).
  Impl& impl() { return *impl_; }
  // A frame read from a device (loop only): a broadcast goes out to every client at once,
  // scene entries join the current 10 ms batch.
  void OnInbound(const std::string& device, const FramePtr& frame);
  // Sends the frame to every client (loop only): encoded once for all of them.
  void Broadcast(const FramePtr& frame);
  void Notify();
  void Close();

  // The room-neutral core's calls.
  void OnInbound(rooms::Member& from, const std::shared_ptr<const std::string>& frame) override;
  void OnFirstMember() override;
  void OnMemberLeft(rooms::Member& gone) override;
  void OnEmptied() override;
  void OnDiscard() override { Close(); }

 private:
  std::shared_ptr<Room> Self() { return std::static_pointer_cast<Room>(shared_from_this()); }
  void Start();
  void InitTicker();

  const int64_t init_time_;
  std::weak_ptr<SyncManager> manager_;
  std::atomic<int> fps_{10};
  Scene scene_;
  bool running_ = false;  // tasks and tickers started (the room's lock)
  std::mutex init_mu_;  // one initialisation step at a time
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::live
