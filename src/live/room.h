// A live room: the devices (clients) of one application's room, its scene, its status and
// frame rate. The room's work (inbound decoding, 10 ms batching, checkpoint and clean
// tickers) and its clients' tasks live on one I/O loop, in the room runtime (room.cpp,
// client.cpp, manager.cpp, on src/net/'s real-time plumbing); this header carries no network
// types so the HTTP handlers can use it.
//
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
#include "util/clock.h"

namespace velmora::live {

class SyncManager;
struct Client;

enum RoomStatus : int { kRoomOpen = 0, kRoomStarted = 1, kRoomPaused = 2, kRoomClosed = 3 };

// "app::room": the key of a room.
std::string RoomKey(const std::string& app, const std::string& room);

class Room : public std::enable_shared_from_this<Room> {
 public:
  struct Impl;  // loop, timers and encoded frames (room runtime only)

  // clock: its monotonic reading dates the room's creation for the idle time-out.
  Room(std::string key, std::weak_ptr<SyncManager> manager, Impl* impl, std::shared_ptr<const util::Clock> clock);
  ~Room();
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;

  const std::string& Key() const { return key_; }
  // Creation time, nanoseconds since the Unix epoch.
  int64_t InitTime() const { return init_time_; }
  int Fps() const { return fps_.load(); }
  Scene& GetScene() { return scene_; }

  int Status() const;
  void SwitchStatus(int status);
  // New registrations are accepted in status open (0) and paused (2).
  bool CanRegister() const;
  // True when the scene is not initialised.
  bool IsEmpty() const { return !scene_.IsInitialized(); }

  // Initialisation: when the scene is not yet initialised, sets the frame rate; then
  // initialises the scene. kAlreadyInitialized leaves everything, the frame rate included,
  // unchanged. The room's tasks and its checkpoint (1000/fps ms) and clean (5 x that) tickers
  // start with its first client: a room nobody joins runs nothing.
  SceneError Initialize(int fps, Scene::ObjectMap objects);
  // True once the room's tasks and tickers run (from its first client on).
  bool Running() const;

  size_t ClientCount() const;
  std::vector<std::string> ClientNames() const;
  // True once the last client has left: the room is being discarded.
  bool Discarded() const { return done_.load(); }

  // Registrations in progress keep a room that has no client yet from being discarded as
  // idle. BeginJoin fails once the room is being discarded; each success is paired with
  // one EndJoin.
  bool BeginJoin();
  void EndJoin();
  // Marks the room discarded when it has no client, no registration in progress and was
  // created at least timeout_ms before now_ms (monotonic clock readings); true when it did.
  // The caller then discards it like a room whose last client left.
  bool DiscardIfIdle(int64_t now_ms, int64_t timeout_ms);

  // Runtime side (room.cpp / client.cpp / manager.cpp).
  Impl& impl() { return *impl_; }
  enum class Join { kAdded, kDuplicate, kRoomGone, kNamesakeLeaving };
  // Adds the client, starting the room's tasks and tickers with its first client. A client
  // of that name that is still in the room: kNamesakeLeaving when its connection is ending
  // (*leaving is set; the caller completes that departure and tries again), otherwise
  // kDuplicate (the new connection is closed with 4409). kRoomGone: the room was discarded
  // meanwhile (closed with 1001).
  Join AddClient(const std::shared_ptr<Client>& client, std::shared_ptr<Client>* leaving = nullptr);
  // The client of that name when it is in the room and its connection is ending; null
  // otherwise.
  std::shared_ptr<Client> LeavingNamesake(const std::string& name) const;
  void RemoveClient(const std::string& name, const Client* which);
  // A frame read from a device (loop only): a broadcast goes out to every client at once,
  // scene entries join the current 10 ms batch.
  void OnInbound(const std::string& device, const FramePtr& frame);
  // Sends the frame to every client (loop only): encoded once for all of them.
  void Broadcast(const FramePtr& frame);
  void Notify();
  void Close();
  // Ends every client (close code 1001) and closes the room (manager going away).
  void Discard();

 private:
  void Start();
  void InitTicker();

  const std::string key_;
  const int64_t init_time_;
  std::weak_ptr<SyncManager> manager_;
  std::atomic<int> fps_{10};
  Scene scene_;
  mutable std::shared_mutex mu_;  // clients_, status_
  int status_ = kRoomOpen;
  std::map<std::string, std::shared_ptr<Client>> clients_;
  int joining_ = 0;       // registrations in progress (mu_)
  bool running_ = false;  // tasks and tickers started (mu_)
  const int64_t created_ms_;  // monotonic
  std::mutex init_mu_;  // one initialisation step at a time
  std::atomic<bool> done_{false};
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::live
