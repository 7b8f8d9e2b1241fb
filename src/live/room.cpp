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
    : rooms::RoomCore(std::move(key), impl->loop),
      init_time_(NowNanos()),
      manager_(std::move(manager)),
      scene_(Key()),
      impl_(impl) {
  MarkCreated(clock->SteadyMs());
}

Room::~Room() = default;

SceneError Room::Initialize(int fps, Scene::ObjectMap objects) {
  std::lock_guard lock(init_mu_);
  if (!scene_.IsInitialized()) fps_ = std::clamp(fps, 1, 100);
  return scene_.Init(std::move(objects));
}

bool Room::Running() const {
  std::shared_lock lock(Mutex());
  return running_;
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
  rt.batch_timer.async_wait([self = Self()](const error_code& ec) {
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
  auto self = Self();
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
  std::shared_lock lock(Mutex());
  if (Discarded()) return;
  for (const auto& [name, m] : MembersLocked()) {
    auto& client = static_cast<Client&>(*m);
    // A client at the newest checkpoint would look and find nothing: it is not woken. (Its
    // version changes only in its own sync task, on this loop; a task busy sending catches up
    // to the newest by itself.)
    if (scene_.UpToDate(client.version)) continue;
    client.watcher.try_send(error_code{});  // full: skipped
  }
}

void Room::Broadcast(const FramePtr& frame) {
  // One encoding for every recipient: each send queue holds the same bytes.
  BroadcastWire(net::ws::WireFrame::Encode(*frame));
  Notify();
}

void Room::OnInbound(rooms::Member& from, const std::shared_ptr<const std::string>& frame) {
  OnInbound(from.name, frame);
}

void Room::OnFirstMember() {
  if (running_) return;
  // The first client: the room's tasks and tickers start now.
  Start();
  InitTicker();
}

void Room::OnMemberLeft(rooms::Member& gone) { scene_.RemoveOwnedBy(gone.name); }

void Room::OnEmptied() {
  if (auto m = manager_.lock()) {
    m->ClearRoom(Self());
  } else {
    Close();
  }
}

void Room::Close() {
  MarkGone();
  impl_->checkpoints.Stop();
  impl_->cleaner.Stop();
  auto self = Self();
  asio::post(impl_->loop, [self]() {
    Impl& rt = *self->impl_;
    rt.batch_timer.cancel();
    rt.pending.clear();
    rt.wires.clear();
  });
  SwitchStatus(kRoomClosed);
  log::Info(Sprintf("room '%s' now cleared", Key().c_str()));
}

}  // namespace velmora::live
