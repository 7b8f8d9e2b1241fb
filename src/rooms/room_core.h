// The room-neutral half of a real-time room (live rooms and director rooms): who is in the
// room, its status, joining and leaving, throwing a member out and fanning a frame out to
// every member. A room kind derives from RoomCore and gets the frames its members send
// (OnInbound, one call per frame) and their departures (OnMemberLeft, OnEmptied).
//
// A room lives on one I/O loop from its creation on, with the sockets and tasks of all its
// members; the member side (reader, ending, throw-out) is in rooms/member.h. This header
// carries no network types so that the HTTP handlers of a room kind can use the rooms.
//
// Thread-safe. The room's lock guards the members and the status; it is never held across a
// suspension, and nothing is called back into a manager while it is held.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

namespace boost::asio {
class io_context;
}
namespace velmora::net::ws {
class WireFrame;
}

namespace velmora::rooms {

struct Member;

// Status of a room: 0 open (new), 1 started/running, 2 paused, 3 stopped or closed.
enum RoomStatus : int { kStatusOpen = 0, kStatusStarted = 1, kStatusPaused = 2, kStatusClosed = 3 };

class RoomCore : public std::enable_shared_from_this<RoomCore> {
 public:
  // loop: where the room's members and tasks run; it must outlive the room's tasks.
  RoomCore(std::string key, boost::asio::io_context& loop);
  virtual ~RoomCore();
  RoomCore(const RoomCore&) = delete;
  RoomCore& operator=(const RoomCore&) = delete;

  const std::string& Key() const { return key_; }
  boost::asio::io_context& Loop() const { return loop_; }

  int Status() const;
  void SwitchStatus(int status);
  // New members are accepted in status open (0) and paused (2).
  bool CanRegister() const;

  size_t ClientCount() const;
  std::vector<std::string> ClientNames() const;
  // True once the last member has left (or the room was discarded): the room is going.
  bool Discarded() const { return done_.load(); }

  // Registrations in progress keep a room that has no member yet from being discarded as
  // idle. BeginJoin fails once the room is going; each success is paired with one EndJoin.
  bool BeginJoin();
  void EndJoin();
  // Marks the room discarded when it has no member, no registration in progress and was
  // created at least timeout_ms before now_ms (monotonic readings, created_ms as given to
  // MarkCreated); true when it did.
  bool DiscardIfIdle(int64_t now_ms, int64_t timeout_ms);
  void MarkCreated(int64_t created_ms) { created_ms_ = created_ms; }

  enum class Join { kAdded, kDuplicate, kRoomGone, kNamesakeLeaving, kRefused };
  // Adds the member (loop only). A member of that name still in the room: kNamesakeLeaving
  // when its connection is ending (*leaving is set; the caller completes that departure and
  // tries again), otherwise kDuplicate (the new connection is closed with 4409). kRoomGone:
  // the room went meanwhile (closed with 1001). kRefused: the room kind refused it in
  // AdmitMember (closed with the code it gave).
  Join AddClient(const std::shared_ptr<Member>& member, std::shared_ptr<Member>* leaving = nullptr);
  // The member of that name when it is in the room and its connection is ending; null
  // otherwise.
  std::shared_ptr<Member> LeavingNamesake(const std::string& name) const;
  // The member of that name, or null.
  std::shared_ptr<Member> FindMember(const std::string& name) const;
  // Takes the member out of the room when it is still the one stored under its name (loop
  // only): the member's channels are shut, the room kind's OnMemberLeft runs under the
  // room's lock, and when that was the last member the room is marked going and, after the
  // lock is released, OnEmptied runs.
  void RemoveClient(const std::string& name, const Member* which);
  // Puts the frame on every member's send queue without waiting (loop only): a member whose
  // queue is full, in frames or bytes, is thrown out (1008) and the broadcast goes on. "_bev"
  // members and members already leaving are skipped.
  void BroadcastWire(const net::ws::WireFrame& wire);
  // Calls fn(member) for every member under the room's read lock.
  void ForEachMember(const std::function<void(Member&)>& fn) const;
  // Ends every member (close code 1001) and marks the room going; the room kind's OnDiscard
  // runs afterwards (manager going away).
  void Discard();

  // The room kind's side.
  // A frame read from the member (loop only); not called for "_BEV" members.
  virtual void OnInbound(Member& from, const std::shared_ptr<const std::string>& frame) = 0;
  // Whether the member may join now (under the room's write lock, loop only); a non-zero
  // answer refuses it and closes its connection with that code. Default: admitted.
  virtual int AdmitMember(Member&) { return 0; }
  // The first member is being added (under the room's write lock, loop only).
  virtual void OnFirstMember() {}
  // The member has been taken out of the room (under the room's write lock, loop only).
  virtual void OnMemberLeft(Member&) {}
  // The last member has left; the room is going (no lock held, loop only). Typically hands
  // the room to its manager to be forgotten and closed.
  virtual void OnEmptied() = 0;
  // After Discard has ended every member.
  virtual void OnDiscard() {}

 protected:
  // The room's lock, for the room kind's own fields that go with the members.
  std::shared_mutex& Mutex() const { return mu_; }
  // Under Mutex(): the members.
  const std::map<std::string, std::shared_ptr<Member>>& MembersLocked() const { return members_; }
  void MarkGone() { done_ = true; }
  // The status, under Mutex() (AdmitMember).
  int StatusLocked() const { return status_; }
  void SetStatusLocked(int status) { status_ = status; }

 private:
  const std::string key_;
  boost::asio::io_context& loop_;
  mutable std::shared_mutex mu_;  // members_, status_, joining_
  int status_ = kStatusOpen;
  std::map<std::string, std::shared_ptr<Member>> members_;
  int joining_ = 0;
  int64_t created_ms_ = 0;
  std::atomic<bool> done_{false};
};

}  // namespace velmora::rooms
