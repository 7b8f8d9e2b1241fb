// Room runtime: the room's inbound and batching tasks and its checkpoint and clean tickers,
// broadcast, fan-out, client arrival and departure, and discarding the room.
#include <algorithm>

#include "core/log.h"
#include "core/strings.h"
#include "live/manager.h"
#include "live/room_runtime.h"
#include "metrics/families.h"

namespace velmora::live {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

std::string RoomKey(const std::string& app, const std::string& room) { return app + "::" + room; }

Room::Room(std::string key, std::weak_ptr<SyncManager> manager, Impl* impl,
           std::shared_ptr<const util::Clock> clock)
    : key_(std::move(key)),
      init_time_(NowNanos()),
      manager_(std::move(manager)),
      scene_(key_),
      created_ms_(clock->SteadyMs()),
      impl_(impl) {
  metrics::Realtime().rooms.Add();
}

Room::~Room() { metrics::Realtime().rooms.Sub(); }

int Room::Status() const {
  std::shared_lock lock(mu_);
  return status_;
}

void Room::SwitchStatus(int status) {
  std::unique_lock lock(mu_);
  status_ = status;
}

bool Room::CanRegister() const {
  std::shared_lock lock(mu_);
  return status_ == kRoomOpen || status_ == kRoomPaused;
}

size_t Room::ClientCount() const {
  std::shared_lock lock(mu_);
  return clients_.size();
}

std::vector<std::string> Room::ClientNames() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> names;
  for (const auto& [name, c] : clients_) names.push_back(name);
  return names;
}

SceneError Room::Initialize(int fps, Scene::ObjectMap objects) {
  std::lock_guard lock(init_mu_);
  if (!scene_.IsInitialized()) fps_ = std::clamp(fps, 1, 100);
  return scene_.Init(std::move(objects));
}

bool Room::Running() const {
  std::shared_lock lock(mu_);
  return running_;
}

bool Room::BeginJoin() {
  std::unique_lock lock(mu_);
  if (done_) return false;
  ++joining_;
  return true;
}

void Room::EndJoin() {
  std::unique_lock lock(mu_);
  --joining_;
}

bool Room::DiscardIfIdle(int64_t now_ms, int64_t timeout_ms) {
  std::unique_lock lock(mu_);
  if (done_ || !clients_.empty() || joining_ > 0 || now_ms - created_ms_ < timeout_ms) return false;
  done_ = true;
  return true;
}

namespace {

// Applies the entries received so far, in arrival order (loop only).
void FlushBatch(Room& room) {
  Room::Impl& rt = room.impl();
  if (rt.pending.empty()) return;
  room.GetScene().ApplyBatch(rt.pending);
  rt.pending.clear();
}

}  // namespace

net::ws::WireFrame CheckpointWire(Room::Impl& rt, const FramePtr& data) {
  auto it = rt.wires.find(data.get());
  if (it != rt.wires.end() && it->second.first == data) return it->second.second;
  net::ws::WireFrame wire = net::ws::WireFrame::Encode(*data);
  rt.wires[data.get()] = {data, wire};
  return wire;
}

void Room::OnInbound(const std::string& device, const FramePtr& frame) {
  if (Discarded()) return;
  SyncProto proto;
  if (!proto.ParseFromString(*frame)) {
    log::Error(Sprintf("Bad incoming message: %s",
                       Sprintf("frame of %zu bytes from '%s' is not a SyncProto", frame->size(), device.c_str())
                           .c_str()));
    return;
  }
  if (proto.has_brd_msg()) {
    Broadcast(frame);
    return;
  }
  if (!proto.has_sync_msg()) return;
  Impl& rt = *impl_;
  for (auto& e : *proto.mutable_sync_msg()->mutable_msg_entry())
    rt.pending.push_back(std::make_shared<const MsgEntry>(std::move(e)));
  if (rt.batch_armed || rt.pending.empty()) return;
  // Entries that arrive within one 10 ms slot are applied to the scene together, in arrival
  // order, at the end of the slot. An idle room arms nothing.
  const auto period = milliseconds(kBatchPeriodMs);
  const auto slots = (Clock::now() - rt.epoch) / period + 1;
  rt.batch_armed = true;
  rt.batch_timer.expires_at(rt.epoch + slots * period);
  rt.batch_timer.async_wait([self = shared_from_this()](const error_code& ec) {
    self->impl_->batch_armed = false;
    if (ec || self->Discarded()) return;
    FlushBatch(*self);
  });
}

void Room::Start() {
  running_ = true;
  impl_->epoch = Clock::now();
}

void Room::InitTicker() {
  auto self = shared_from_this();
  const milliseconds tick(std::max(1, 1000 / fps_.load()));
  impl_->checkpoints.Start(tick, [self]() {
    if (self->Discarded()) return false;
    // Whatever has arrived up to the tick is applied first, so a change waits for one
    // checkpoint tick at most, not for a batch slot and then a tick.
    FlushBatch(*self);
    const auto started = Clock::now();
    if (self->GetScene().MakeCheckPoint()) {
      metrics::Realtime().checkpoint_encode.ObserveSince(started);
      self->Notify();
    }
    return true;
  });
  impl_->cleaner.Start(tick * 5, [self]() {
    if (self->Discarded()) return false;
    self->GetScene().CleanCheckPoint(self->Fps());
    // Encoded frames of checkpoints the scene has dropped go too.
    std::erase_if(self->impl_->wires, [](const auto& kv) { return kv.second.first.use_count() == 1; });
    return true;
  });
}

void Room::Notify() {
  std::shared_lock lock(mu_);
  if (done_) return;
  for (const auto& [name, c] : clients_) c->watcher.try_send(error_code{});  // full: skipped
}

void Room::Broadcast(const FramePtr& frame) {
  // One encoding for every recipient: each send queue holds the same bytes.
  const net::ws::WireFrame wire = net::ws::WireFrame::Encode(*frame);
  {
    std::shared_lock lock(mu_);
    for (const auto& [name, c] : clients_) {
      if (c->done || c->thrown_out || c->receives_none || c->conn->Closing()) continue;
      // A full queue, in frames or in bytes, throws the client out.
      if (!c->conn->TrySend(wire)) c->ThrowOut();
    }
  }
  Notify();
}

namespace {
bool Leaving(const Client& c) { return c.done || c.conn->Closing(); }
}  // namespace

Room::Join Room::AddClient(const std::shared_ptr<Client>& client, std::shared_ptr<Client>* leaving) {
  std::unique_lock lock(mu_);
  if (done_) {
    client->conn->Close(kCloseRoomGone);
    return Join::kRoomGone;
  }
  if (auto it = clients_.find(client->name); it != clients_.end()) {
    if (Leaving(*it->second)) {
      if (leaving) *leaving = it->second;
      return Join::kNamesakeLeaving;
    }
    log::Info(Sprintf("client '%s' already registered to room '%s'", client->name.c_str(), key_.c_str()));
    client->conn->Close(kCloseDuplicateName);
    return Join::kDuplicate;
  }
  if (!running_) {
    // The first client: the room's tasks and tickers start now.
    Start();
    InitTicker();
  }
  client->StartNow();
  clients_[client->name] = client;
  metrics::Realtime().clients.Add();
  log::Info(Sprintf("client '%s' now registered to room '%s'", client->name.c_str(), key_.c_str()));
  return Join::kAdded;
}

std::shared_ptr<Client> Room::LeavingNamesake(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = clients_.find(name);
  if (it == clients_.end() || !Leaving(*it->second)) return nullptr;
  return it->second;
}

void Room::RemoveClient(const std::string& name, const Client* which) {
  bool last = false;
  {
    std::unique_lock lock(mu_);
    auto it = clients_.find(name);
    if (it == clients_.end() || it->second.get() != which) return;
    // RemoveClient runs on the room's loop, where the client's channels live.
    it->second->Shut();
    clients_.erase(it);
    metrics::Realtime().clients.Sub();
    scene_.RemoveOwnedBy(name);
    if (clients_.empty()) {
      done_ = true;
      last = true;
    }
  }
  if (last) {
    if (auto m = manager_.lock()) {
      m->ClearRoom(shared_from_this());
    } else {
      Close();
    }
  }
}

void Room::Close() {
  done_ = true;
  impl_->checkpoints.Stop();
  impl_->cleaner.Stop();
  auto self = shared_from_this();
  asio::post(impl_->loop, [self]() {
    Impl& rt = *self->impl_;
    rt.batch_timer.cancel();
    rt.pending.clear();
    rt.wires.clear();
  });
  SwitchStatus(kRoomClosed);
  log::Info(Sprintf("room '%s' now cleared", key_.c_str()));
}

void Room::Discard() {
  std::map<std::string, std::shared_ptr<Client>> clients;
  {
    std::unique_lock lock(mu_);
    clients.swap(clients_);
    done_ = true;
  }
  metrics::Realtime().clients.Sub(static_cast<int64_t>(clients.size()));
  for (auto& [name, c] : clients) {
    c->conn->Close(kCloseRoomGone);
    asio::post(impl_->loop, [gone = c]() { gone->Shut(); });
  }
  Close();
}

}  // namespace velmora::live
