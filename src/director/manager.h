// The process-wide director manager: director rooms by name, created by the services that
// set something on a room (create, set the scene, start) and discarded once their last
// participant has left, plus the two WebSocket entry points of the director routes. No
// network types here; the runtime lives in room.cpp and manager.cpp, on the room-neutral core
// (rooms/) and the WebSocket layer of src/net/.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "director/room.h"
#include "director/scene.h"
#include "util/clock.h"

namespace boost::asio {
class io_context;
class thread_pool;
}
namespace velmora::net {
struct UpgradeRequest;
}

namespace velmora::director {

struct DirectorSettings {
  // Bound of the outbound bytes queued for one participant's connection; beyond it the
  // participant is thrown out (1008).
  uint64_t max_queued_bytes = 16 * 1024 * 1024;
  // Reads the stored scripts (the start service, on a worker thread).
  std::shared_ptr<ScriptLoader> loader;
  // Whether the session cookie or the access token (either may be empty) belongs to an
  // account of the Administrator role; null: nobody is.
  std::function<bool(const std::string& session, const std::string& token)> is_administrator;
  // Dates the stage machines' timers; null: the system clocks.
  std::shared_ptr<const util::Clock> clock;
};

class SyncManager : public std::enable_shared_from_this<SyncManager> {
 public:
  // The manager whose rooms run on the given I/O loops: each room is placed on one of them
  // at its creation (the loops in turn) and stays there, with its participants.
  static std::shared_ptr<SyncManager> Create(const std::vector<boost::asio::io_context*>& loops,
                                             DirectorSettings settings);
  // Discards every room (its participants' connections end).
  ~SyncManager();

  struct Lookup {
    bool initialized = false;
    std::shared_ptr<DirectorRoom> room;
  };
  // The room of the name with its scene's initialised flag; a missing name (or a room being
  // discarded) gets a new room.
  Lookup GetRoom(const std::string& name);
  // The room of the name, or null. Creates nothing.
  std::shared_ptr<DirectorRoom> FindRoom(const std::string& name) const;
  // Sets the room's script reference (creating the room) and makes every participant report
  // again that it finished loading; false when either is empty. A loaded script stays.
  bool SetScene(const std::string& name, const std::string& scene);
  // The room's script reference; empty when it is "undefined" (any case) or there is no room.
  std::string GetScene(const std::string& name) const;
  std::map<std::string, std::shared_ptr<DirectorRoom>> GetAllRooms() const;
  // Forgets the room if it is still the one stored under its name and closes it (its last
  // participant left): logs "room '%s' has been reset.".
  void ClearRoom(const std::shared_ptr<DirectorRoom>& room);

  const DirectorSettings& Settings() const { return settings_; }

  // WebSocket route of a device joining a room (path values room, client): checks the room
  // (40202 no room, 40207 not open), upgrades, and keeps the device in the room as a "slave"
  // for as long as its connection lasts.
  void Join(std::shared_ptr<net::UpgradeRequest> up);
  // WebSocket clock echo: every frame comes back as "<frame>:<server time in ns>".
  void TimeSync(std::shared_ptr<net::UpgradeRequest> up);

  boost::asio::io_context& NextLoop();

 private:
  SyncManager(std::vector<boost::asio::io_context*> loops, DirectorSettings settings);
  std::shared_ptr<DirectorRoom> NewRoom(const std::string& name);

  const std::vector<boost::asio::io_context*> loops_;
  std::atomic<size_t> next_loop_{0};
  const DirectorSettings settings_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<DirectorRoom>> rooms_;
};

}  // namespace velmora::director
