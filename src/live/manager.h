// The process-wide live sync manager: rooms by key ("app::room"), created by initialisation
// (or a status switch) and discarded when their last client has left or when nobody has
// joined them for the idle time-out, plus the two WebSocket entry points of the live routes.
// No network types here; the runtime lives in manager.cpp, room.cpp and client.cpp, on the
// WebSocket layer of src/net/.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <vector>
#include <mutex>
#include <string>

#include "live/room.h"
#include "util/clock.h"

namespace boost::asio {
class io_context;
}
namespace velmora::net {
struct UpgradeRequest;
}

namespace velmora {
struct ServiceConfigs;
}

namespace velmora::live {

struct LiveSettings {
  // A room that has had no client for this long is discarded; 0: never.
  int64_t idle_room_timeout_ms = 30 * 60 * 1000;
  // Bound of the outbound bytes queued for one WebSocket connection (room client or clock
  // echo); a room client beyond it is thrown out (1008).
  uint64_t max_queued_bytes = 16 * 1024 * 1024;
  // Write pacing of a room client's connection, in microseconds: a client that has been
  // written to within this time gets what follows in one write once it is over (frames that
  // come close together share a system call); 0: each loop turn's frames are written at the
  // end of that turn.
  int64_t flush_delay_us = 0;
  // Dates rooms for the idle time-out; null: the system clocks.
  std::shared_ptr<const util::Clock> clock;

  static LiveSettings FromConfigs(const ServiceConfigs& configs);
};

class SyncManager : public std::enable_shared_from_this<SyncManager> {
 public:
  // The manager whose rooms and clients run on the given I/O loops: each room is placed on
  // one of them at its creation (the loops in turn) and stays there, with its clients. Lives
  // as long as the process (or the test) holds it; rooms hold it weakly.
  // Rooms idle for settings.idle_room_timeout_ms are swept on a timer of the first loop's
  // (about every tenth of the time-out, at most every minute).
  static std::shared_ptr<SyncManager> Create(const std::vector<boost::asio::io_context*>& loops,
                                             LiveSettings settings = {});
  // Everything on one loop.
  static std::shared_ptr<SyncManager> Create(boost::asio::io_context& io, LiveSettings settings = {});
  // Discards every room and ends every client; their tasks finish on the I/O threads if
  // those still run, or go with the io_context.
  ~SyncManager();

  struct Lookup {
    bool initialized = false;
    std::shared_ptr<Room> room;
  };
  // The room of the key with its scene's initialised flag; a missing key (or a room being
  // discarded) gets a new, uninitialised room. For the services that set something on the
  // room (initialisation, status).
  Lookup GetRoom(const std::string& key);
  // The room of the key, or null when there is none (or it is being discarded). Creates
  // nothing: for the services that only read.
  std::shared_ptr<Room> FindRoom(const std::string& key) const;
  // Discards every room that has had no client for the idle time-out, like a room whose
  // last client left; gives how many. Called by the manager's timer; callable directly.
  size_t SweepIdleRooms();
  // FindRoom and Room::BeginJoin in one step: a room found here is not swept before the
  // caller's EndJoin.
  std::shared_ptr<Room> FindRoomToJoin(const std::string& key);
  const LiveSettings& Settings() const { return settings_; }
  std::map<std::string, std::shared_ptr<Room>> GetAllRooms() const;

  // WebSocket route of a device joining a room (path values app, room, client): checks the
  // room, upgrades, and keeps the device in the room for as long as its connection lasts.
  void Register(std::shared_ptr<net::UpgradeRequest> up);
  // WebSocket clock echo: every frame comes back as "<frame>:<server time in ns>".
  void TimeSync(std::shared_ptr<net::UpgradeRequest> up);

  // Discards the room if it is still the one stored under its key (its last client left).
  void ClearRoom(const std::shared_ptr<Room>& room);

  boost::asio::io_context& Io() { return *loops_.front(); }
  // The loops in turn (new rooms, clock echoes). Thread-safe.
  boost::asio::io_context& NextLoop();

 private:
  struct Sweeper;  // the idle-room timer (manager.cpp)
  SyncManager(std::vector<boost::asio::io_context*> loops, LiveSettings settings);
  std::shared_ptr<Room> NewRoom(const std::string& key);
  void ArmSweep();

  const std::vector<boost::asio::io_context*> loops_;
  std::atomic<size_t> next_loop_{0};
  const LiveSettings settings_;
  std::unique_ptr<Sweeper> sweeper_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Room>> rooms_;
};

}  // namespace velmora::live
