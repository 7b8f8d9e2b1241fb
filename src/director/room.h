// A director room: the participants of one scripted presentation, its scene (the script
// reference and, once loaded, the script) and its stage machine. Membership, status,
// broadcast with throw-out and departures are the room-neutral core's (rooms/room_core.h);
// the room adds the machine, driven on the room's loop, and the participants' fields. This
// header carries no network types so the HTTP handlers can use it.
//
// Threading: the machine is touched only on the room's loop (inbound control frames, the
// start step, the checker's timer), one step at a time; the control frames a step causes are
// put on the participants' queues inside that step, so every participant receives them in the
// order of the state changes. The participants' fields and the status are guarded by the
// room's lock; IsStarted/IsInit and the closed flag are atomic for readers elsewhere.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "director/fsm.h"
#include "director/scene.h"
#include "rooms/room_core.h"
#include "util/clock.h"

namespace velmora::director {

class SyncManager;
struct DirectorClient;

// Participant types.
inline constexpr std::string_view kClientSlave = "slave";
inline constexpr std::string_view kClientMaster = "master";

class DirectorRoom final : public rooms::RoomCore, private RoomPort {
 public:
  struct Impl;  // the checker's timer (room runtime only)

  DirectorRoom(std::string name, std::weak_ptr<SyncManager> manager, Impl* impl,
               std::shared_ptr<const util::Clock> clock);
  ~DirectorRoom() override;

  // Creation time, nanoseconds since the Unix epoch.
  int64_t InitTime() const { return init_time_; }
  Scene& GetScene() { return scene_; }
  bool IsStarted() const { return fsm_.IsStarted(); }
  bool IsInit() const { return fsm_.IsInit(); }
  // Closed by the close service (or discarded): participants stay connected, their frames
  // are dropped, nothing is sent, no one joins.
  bool Closed() const { return closed_.load(); }

  // True when every participant has reported that it finished loading the scene (an empty
  // room included).
  bool CheckClientInit() const;
  bool CheckClientIsExist(const std::string& name) const;
  // Every participant must report again (a new script reference).
  void ClearFinishedInit();
  // One participant as the client query shows it.
  struct ClientInfo {
    std::string name;
    std::string type;
    bool finished_init = false;
  };
  std::vector<ClientInfo> Clients() const;
  // The participant's ClientType; nullopt when there is none of that name.
  std::optional<std::string> TypeOf(const std::string& name) const;
  // The peer address (ip only) of the socket of every participant whose ClientType is
  // exactly "master".
  std::vector<std::string> PresenterAddresses() const;

  // The start step after the script has been loaded: on the room's loop, answers an envelope
  // code: 40300 already started, 40302 a participant has not finished loading, 40301 the
  // script cannot be decoded, 40203 client is no participant (nothing starts), 40207 the
  // room is closed; otherwise client becomes the presenter, the machine starts (action 0 to
  // everyone) with the room's status 1, and 10200. Blocks until the loop has run the step:
  // call it from a worker thread, never from the room's loop.
  int Start(const std::string& client);

  // Takes the participant out of the room (on the loop; blocks until done: call it from a
  // worker thread): it is sent nothing more and its frames are dropped, but its socket stays
  // open until the device closes it. Nothing happens when there is no such participant.
  void RemoveParticipant(const std::string& name);

  // Status 3, the machine stopped and its checker with it, the participants' frames dropped
  // from now on, nothing sent any more. Any thread; closing a closed room does nothing more.
  void Close();

  // Runtime side (loop only).
  Impl& impl() { return *impl_; }
  // Builds a control frame and broadcasts it.
  void broadcastControlMessage(int64_t action, std::string_view content);
  // The frame to every participant (see RoomCore::BroadcastWire); nothing once closed.
  void broadcast(const FramePtr& frame);
  // The machine's start step; see Start.
  int StartStep(const std::string& client);
  // The checker runs every FSM::kCheckPeriod while the machine runs, and not at all
  // otherwise; called after every step that may have started the machine.
  void ArmChecker();

  // The room-neutral core's calls.
  void OnInbound(rooms::Member& from, const std::shared_ptr<const std::string>& frame) override;
  int AdmitMember(rooms::Member& member) override;
  void OnEmptied() override;
  void OnDiscard() override { Close(); }

 private:
  // RoomPort: the machine's and the inbound handling's side.
  void Broadcast(FramePtr frame) override { broadcast(frame); }
  void SetStatus(RoomStatus status) override;
  std::optional<std::string> ClientTypeOf(const std::string& name) override { return TypeOf(name); }
  void MarkFinishedLoading(const std::string& name) override;

  std::shared_ptr<DirectorRoom> Self() { return std::static_pointer_cast<DirectorRoom>(shared_from_this()); }

  const int64_t init_time_;
  std::weak_ptr<SyncManager> manager_;
  std::shared_ptr<const util::Clock> clock_;
  Scene scene_;
  FSM fsm_;
  std::atomic<bool> closed_{false};
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::director
