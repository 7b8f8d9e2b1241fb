// The process-wide live sync manager: rooms by key ("app::room"), created on first mention
// and discarded when their last client has left, plus the two WebSocket entry points of the
// live routes. No network types here; the runtime lives in manager.cpp, room.cpp and
// client.cpp, on the WebSocket layer of src/net/.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "live/room.h"

namespace boost::asio {
class io_context;
}
namespace velmora::net {
struct UpgradeRequest;
}

namespace velmora::live {

class SyncManager : public std::enable_shared_from_this<SyncManager> {
 public:
  // The manager whose rooms and clients run on io's threads. Lives as long as the process
  // (or the test) holds it; rooms hold it weakly.
  static std::shared_ptr<SyncManager> Create(boost::asio::io_context& io);
  // Discards every room and ends every client; their tasks finish on the I/O threads if
  // those still run, or go with the io_context.
  ~SyncManager();

  struct Lookup {
    bool initialized = false;
    std::shared_ptr<Room> room;
  };
  // The room of the key with its scene's initialised flag; a missing key (or a room being
  // discarded) gets a new, started, uninitialised room.
  Lookup GetRoom(const std::string& key);
  std::map<std::string, std::shared_ptr<Room>> GetAllRooms() const;

  // WebSocket route of a device joining a room (path values app, room, client): checks the
  // room, upgrades, and keeps the device in the room for as long as its connection lasts.
  void Register(std::shared_ptr<net::UpgradeRequest> up);
  // WebSocket clock echo: every frame comes back as "<frame>:<server time in ns>".
  void TimeSync(std::shared_ptr<net::UpgradeRequest> up);

  // Discards the room if it is still the one stored under its key (its last client left).
  void ClearRoom(const std::shared_ptr<Room>& room);

  boost::asio::io_context& Io() { return io_; }

 private:
  explicit SyncManager(boost::asio::io_context& io) : io_(io) {}
  std::shared_ptr<Room> NewRoom(const std::string& key);

  boost::asio::io_context& io_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Room>> rooms_;
};

}  // namespace velmora::live
