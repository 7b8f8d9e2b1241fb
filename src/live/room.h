// A live room: the devices (clients) of one application's room, its scene, its status and
// frame rate. The room's tasks (inbound decoding, 10 ms batching, checkpoint and clean
// tickers), its clients' tasks and their channels live in the room runtime (room.cpp,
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

namespace velmora::live {

class SyncManager;
struct Client;

enum RoomStatus : int { kRoomOpen = 0, kRoomStarted = 1, kRoomPaused = 2, kRoomClosed = 3 };

// "app::room": the key of a room.
std::string RoomKey(const std::string& app, const std::string& room);

class Room : public std::enable_shared_from_this<Room> {
 public:
  struct Impl;  // channels, strand and timers (room runtime only)

  Room(std::string key, std::weak_ptr<SyncManager> manager, Impl* impl);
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

  // Initialisation: when the scene is not yet initialised, sets the frame rate and starts the
  // checkpoint (1000/fps ms) and clean (5 x that) tickers; then initialises the scene.
  // kAlreadyInitialized leaves everything, the frame rate included, unchanged.
  SceneError Initialize(int fps, Scene::ObjectMap objects);

  size_t ClientCount() const;
  std::vector<std::string> ClientNames() const;
  // True once the last client has left: the room is being discarded.
  bool Discarded() const { return done_.load(); }

  // Runtime side (room.cpp / client.cpp / manager.cpp).
  Impl& impl() { return *impl_; }
  void Start();
  bool AddClient(const std::shared_ptr<Client>& client);
  void RemoveClient(const std::string& name, const Client* which);
  void Broadcast(FramePtr frame);
  void Notify();
  void Close();
  // Ends every client (close code 1001) and closes the room (manager going away).
  void Discard();

 private:
  void InitTicker();

  const std::string key_;
  const int64_t init_time_;
  std::weak_ptr<SyncManager> manager_;
  std::atomic<int> fps_{10};
  Scene scene_;
  mutable std::shared_mutex mu_;  // clients_, status_
  int status_ = kRoomOpen;
  std::map<std::string, std::shared_ptr<Client>> clients_;
  std::mutex init_mu_;  // one initialisation step at a time
  bool tickers_started_ = false;
  std::atomic<bool> done_{false};
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::live
