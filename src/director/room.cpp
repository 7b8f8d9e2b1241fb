// Director room runtime: the machine driven on the room's loop, its checker, inbound frames,
// the start step, closing, and the participants' fields.
#include <future>

#include "core/envelope.h"
#include "core/log.h"
#include "core/strings.h"
#include "director/inbound.h"
#include "director/manager.h"
#include "director/room_runtime.h"

namespace velmora::director {

namespace {
std::shared_ptr<const util::Clock> OrSystemClock(std::shared_ptr<const util::Clock> clock) {
  return clock ? std::move(clock) : std::make_shared<util::SystemClock>();
}
DirectorClient& AsClient(rooms::Member& m) { return static_cast<DirectorClient&>(m); }
}  // namespace

DirectorRoom::DirectorRoom(std::string name, std::weak_ptr<SyncManager> manager, Impl* impl,
                           std::shared_ptr<const util::Clock> clock)
    : rooms::RoomCore(std::move(name), impl->loop),
      init_time_(util::NowNanos()),
      manager_(std::move(manager)),
      clock_(OrSystemClock(std::move(clock))),
      fsm_(*this, *clock_),
      impl_(impl) {}

DirectorRoom::~DirectorRoom() = default;

bool DirectorRoom::CheckClientInit() const {
  std::shared_lock lock(Mutex());
  for (const auto& [name, m] : MembersLocked()) {
    if (!static_cast<const DirectorClient&>(*m).finished_init) return false;
  }
  return true;
}

bool DirectorRoom::CheckClientIsExist(const std::string& name) const { return FindMember(name) != nullptr; }

void DirectorRoom::ClearFinishedInit() {
  std::shared_lock lock(Mutex());
  for (const auto& [name, m] : MembersLocked()) static_cast<DirectorClient&>(*m).finished_init = false;
}

std::vector<DirectorRoom::ClientInfo> DirectorRoom::Clients() const {
  std::shared_lock lock(Mutex());
  std::vector<ClientInfo> out;
  out.reserve(MembersLocked().size());
  for (const auto& [name, m] : MembersLocked()) {
    const auto& c = static_cast<const DirectorClient&>(*m);
    out.push_back({name, c.client_type, c.finished_init.load()});
  }
  return out;
}

std::optional<std::string> DirectorRoom::TypeOf(const std::string& name) const {
  std::shared_lock lock(Mutex());
  auto it = MembersLocked().find(name);
  if (it == MembersLocked().end()) return std::nullopt;
  return static_cast<const DirectorClient&>(*it->second).client_type;
}

std::vector<std::string> DirectorRoom::PresenterAddresses() const {
  std::shared_lock lock(Mutex());
  std::vector<std::string> out;
  for (const auto& [name, m] : MembersLocked()) {
    const auto& c = static_cast<const DirectorClient&>(*m);
    if (c.client_type == kClientMaster) out.push_back(c.remote_ip);
  }
  return out;
}

void DirectorRoom::SetStatus(RoomStatus status) {
  // A closed room stays closed: the machine finishing does not reopen it.
  std::unique_lock lock(Mutex());
  if (!closed_) SetStatusLocked(status);
}

void DirectorRoom::MarkFinishedLoading(const std::string& name) {
  std::shared_lock lock(Mutex());
  auto it = MembersLocked().find(name);
  if (it != MembersLocked().end()) AsClient(*it->second).finished_init = true;
}

void DirectorRoom::broadcast(const FramePtr& frame) {
  if (closed_) return;  // nothing goes into the queues of a closed room
  BroadcastWire(net::ws::WireFrame::Encode(*frame));
}

void DirectorRoom::broadcastControlMessage(int64_t action, std::string_view content) {
  broadcast(std::make_shared<const std::string>(EncodeControlFrame(util::NowNanos(), action, content)));
}

void DirectorRoom::OnInbound(rooms::Member& from, const std::shared_ptr<const std::string>& frame) {
  if (closed_) return;  // a closed room no longer processes its participants' frames
  HandleInboundFrame(fsm_, *this, from.name, frame);
  ArmChecker();
}

int DirectorRoom::AdmitMember(rooms::Member&) {
  // The join service checked the status before the upgrade; a start or close since then
  // still refuses the device.
  const int status = StatusLocked();
  return (status == rooms::kStatusOpen || status == rooms::kStatusPaused) ? 0 : rooms::kCloseRoomGone;
}

void DirectorRoom::OnEmptied() {
  if (auto m = manager_.lock()) {
    m->ClearRoom(Self());
  } else {
    Close();
  }
}

void DirectorRoom::ArmChecker() {
  Impl& rt = *impl_;
  if (rt.checker_armed || closed_ || !fsm_.IsStarted()) return;
  rt.checker_armed = true;
  rt.checker.expires_after(FSM::kCheckPeriod);
  rt.checker.async_wait([self = Self()](const net::error_code& ec) {
    self->impl_->checker_armed = false;
    if (ec || self->closed_) return;
    self->fsm_.CheckTransition();
    self->ArmChecker();  // only while the machine still runs
  });
}

int DirectorRoom::StartStep(const std::string& client) {
  if (closed_) return cons::ROOM_NOT_ALLOW_JOIN;
  if (fsm_.IsStarted()) return cons::SCENARIO_ALREADY_STARTED;
  if (!CheckClientInit()) return cons::CLIENT_UNFINISHED_INIT;
  if (!fsm_.InitFSM(scene_.Content())) return cons::FSM_INIT_FAIL;
  {
    std::unique_lock lock(Mutex());
    auto it = MembersLocked().find(client);
    // The presenter must be one of the participants: otherwise nothing starts.
    if (client.empty() || it == MembersLocked().end()) return cons::CLIENT_NOT_REGISTER;
    AsClient(*it->second).client_type = kClientMaster;
  }
  fsm_.Enter();
  SetStatus(kRoomRunning);
  ArmChecker();
  return cons::SUCCEEDED;
}

int DirectorRoom::Start(const std::string& client) {
  auto done = std::make_shared<std::promise<int>>();
  std::future<int> answer = done->get_future();
  asio::post(impl_->loop, [self = Self(), client, done]() { done->set_value(self->StartStep(client)); });
  try {
    return answer.get();
  } catch (const std::future_error&) {
    // The loop went away before running the step (the server is stopping).
    return cons::INTERNAL_SERVER_ERROR;
  }
}

void DirectorRoom::RemoveParticipant(const std::string& name) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> removed = done->get_future();
  asio::post(impl_->loop, [self = Self(), name, done]() {
    if (std::shared_ptr<rooms::Member> m = self->FindMember(name)) {
      // Ends the participant, not its socket: the device keeps it until it closes it.
      m->close_on_end = false;
      m->MarkDone();
      // Out of the room now, so the service's answer tells the truth.
      self->RemoveClient(name, m.get());
    }
    done->set_value();
  });
  try {
    removed.get();
  } catch (const std::future_error&) {
    // The loop went away (the server is stopping): the room goes with it.
  }
}

void DirectorRoom::Close() {
  {
    std::unique_lock lock(Mutex());
    if (closed_.exchange(true)) return;
    SetStatusLocked(rooms::kStatusClosed);
  }
  asio::post(impl_->loop, [self = Self()]() {
    self->fsm_.Stop();
    self->impl_->checker.cancel();
  });
  log::Info(Sprintf("room '%s' now cleared", Key().c_str()));
}

}  // namespace velmora::director
