// The room-neutral core: membership, status, broadcast with throw-out, departures.
#include "rooms/room_core.h"

#include "core/log.h"
#include "core/strings.h"
#include "metrics/families.h"
#include "rooms/member.h"

namespace velmora::rooms {

RoomCore::RoomCore(std::string key, asio::io_context& loop) : key_(std::move(key)), loop_(loop) {
  // The gauge counts room objects, so a discarded room stays in it until its last shared_ptr is
  // released.
  metrics::Realtime().rooms.Add();
}

RoomCore::~RoomCore() { metrics::Realtime().rooms.Sub(); }

int RoomCore::Status() const {
  std::shared_lock lock(mu_);
  return status_;
}

void RoomCore::SwitchStatus(int status) {
  std::unique_lock lock(mu_);
  status_ = status;
}

bool RoomCore::CanRegister() const {
  // AddClient does not consult this answer, and the status may change once the lock is released; a
  // check that must hold at the moment of joining belongs in AdmitMember.
  std::shared_lock lock(mu_);
  return status_ == kStatusOpen || status_ == kStatusPaused;
}

size_t RoomCore::ClientCount() const {
  std::shared_lock lock(mu_);
  return members_.size();
}

std::vector<std::string> RoomCore::ClientNames() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> names;
  names.reserve(members_.size());
  for (const auto& [name, m] : members_) names.push_back(name);
  return names;
}

bool RoomCore::BeginJoin() {
  std::unique_lock lock(mu_);
  // A claim blocks only DiscardIfIdle. RemoveClient can still mark the room gone while joining_ is
  // above zero, and AddClient then answers kRoomGone.
  if (done_) return false;
  ++joining_;
  return true;
}

void RoomCore::EndJoin() {
  std::unique_lock lock(mu_);
  --joining_;
}

bool RoomCore::DiscardIfIdle(int64_t now_ms, int64_t timeout_ms) {
  std::unique_lock lock(mu_);
  // With created_ms_ 1000 and a timeout of 5000, the room stays at 5999 (age 4999) and goes at
  // 6000.
  if (done_ || !members_.empty() || joining_ > 0 || now_ms - created_ms_ < timeout_ms) return false;
  done_ = true;
  return true;
}

RoomCore::Join RoomCore::AddClient(const std::shared_ptr<Member>& member, std::shared_ptr<Member>* leaving) {
  std::unique_lock lock(mu_);
  if (done_) {
    member->conn->Close(kCloseRoomGone);
    return Join::kRoomGone;
  }
  if (auto it = members_.find(member->name); it != members_.end()) {
    if (it->second->Leaving()) {
      if (leaving) *leaving = it->second;
      return Join::kNamesakeLeaving;
    }
    log::Info(Sprintf("client '%s' already registered to room '%s'", member->name.c_str(), key_.c_str()));
    member->conn->Close(kCloseDuplicateName);
    return Join::kDuplicate;
  }
  // The write lock is held here, so AdmitMember must read the status through StatusLocked();
  // Status() would lock mu_ again and deadlock.
  if (int code = AdmitMember(*member); code != 0) {
    member->conn->Close(code);
    return Join::kRefused;
  }
  if (members_.empty()) OnFirstMember();
  // OnStart runs inside this call, under the write lock and before the member is in members_, so
  // it must not take the lock or expect to find itself there.
  member->StartNow();
  members_[member->name] = member;
  metrics::Realtime().clients.Add();
  log::Info(Sprintf("client '%s' now registered to room '%s'", member->name.c_str(), key_.c_str()));
  return Join::kAdded;
}

std::shared_ptr<Member> RoomCore::LeavingNamesake(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = members_.find(name);
  if (it == members_.end() || !it->second->Leaving()) return nullptr;
  return it->second;
}

std::shared_ptr<Member> RoomCore::FindMember(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = members_.find(name);
  return it == members_.end() ? nullptr : it->second;
}

void RoomCore::RemoveClient(const std::string& name, const Member* which) {
  bool last = false;
  {
    std::unique_lock lock(mu_);
    auto it = members_.find(name);
    // The pointer check keeps a late removal from evicting a newer member of the same name. After
    // Discard the map is empty, so the client gauge is not lowered twice.
    if (it == members_.end() || it->second.get() != which) return;
    // RemoveClient runs on the room's loop, where the member's channels live.
    std::shared_ptr<Member> gone = std::move(it->second);
    members_.erase(it);
    metrics::Realtime().clients.Sub();
    gone->Shut();
    OnMemberLeft(*gone);
    if (members_.empty()) {
      done_ = true;
      last = true;
    }
  }
  // The manager is called with no room lock held: its own lock is taken before room locks.
  if (last) OnEmptied();
}

void RoomCore::BroadcastWire(const net::ws::WireFrame& wire) {
  std::shared_lock lock(mu_);
  // ThrowOut is possible inside this loop because MarkDone posts RemoveClient; run inline, it
  // would wait for the write lock against this read lock.
  for (const auto& [name, m] : members_) {
    if (m->done || m->thrown_out || m->receives_none || m->conn->Closing()) continue;
    // A full queue, in frames or in bytes, throws the member out.
    if (!m->conn->TrySend(wire)) m->ThrowOut();
  }
}

void RoomCore::ForEachMember(const std::function<void(Member&)>& fn) const {
  std::shared_lock lock(mu_);
  for (const auto& [name, m] : members_) fn(*m);
}

void RoomCore::Discard() {
  std::map<std::string, std::shared_ptr<Member>> members;
  {
    std::unique_lock lock(mu_);
    // Once swapped out, these members no longer reach OnMemberLeft or OnEmptied through
    // RemoveClient.
    members.swap(members_);
    done_ = true;
  }
  metrics::Realtime().clients.Sub(static_cast<int64_t>(members.size()));
  for (auto& [name, m] : members) {
    m->conn->Close(kCloseRoomGone);
    // Channels may be touched only on the room's loop, so Shut is posted there; the captured
    // pointer keeps the member alive until it runs.
    asio::post(loop_, [gone = m]() { gone->Shut(); });
  }
  OnDiscard();
}

}  // namespace velmora::rooms
