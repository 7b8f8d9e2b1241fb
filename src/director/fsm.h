// The stage machine of a director room and the room side it drives.
//
// The machine follows the room's script (director/script.h): Enter starts it in the head
// stage, the presenter's next step (NextAction) sets the signs of the current stage's
// conditions, and the checker (CheckTransition, one pass every kCheckPeriod while the
// machine runs) takes the first transition of the current stage whose conditions all hold.
// Every change is announced to the room's clients with a control frame.
//
// Threading contract: an FSM is plain single-threaded state. It belongs to one room and is
// touched only on that room's thread (the room's loop or strand): inbound control frames,
// the start service's step (posted to the room) and the checker's timer all run there, one
// step at a time, so no step ever sees another half done and no lock is needed. The machine
// does not send anything itself: it hands each control frame to RoomPort::Broadcast
// synchronously inside the step that caused it, so the room's clients receive the frames in
// the order of the state changes. RoomPort::Broadcast must therefore never wait (it puts the
// bytes on the clients' queues and returns) and must not call back into the machine. Only
// IsStarted and IsInit may be read from other threads (e.g. by a status query); they are
// atomic for that reason.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "director/script.h"
#include "director/wire.h"
#include "util/clock.h"

namespace velmora::director {

// Status of a director room: 0 open (new participants may join), 1 running (started by the
// start service), 3 closed. 2 is never set by the director but accepted like 0 where
// participants are admitted.
enum RoomStatus : int { kRoomOpen = 0, kRoomRunning = 1, kRoomPaused = 2, kRoomClosed = 3 };

// The room side of the machine and of inbound frame handling, implemented by the room.
// Called only on the room's thread (see above).
class RoomPort {
 public:
  virtual ~RoomPort() = default;
  // Puts the frame on every client's queue without waiting (a client whose queue is full is
  // thrown out and the broadcast goes on).
  virtual void Broadcast(FramePtr frame) = 0;
  virtual void SetStatus(RoomStatus status) = 0;
  // The ClientType of the client of that name ("slave", "master"); nullopt when the room
  // has no such client.
  virtual std::optional<std::string> ClientTypeOf(const std::string& name) = 0;
  // The client of that name reported that it finished loading the scene.
  virtual void MarkFinishedLoading(const std::string& name) = 0;
};

class FSM {
 public:
  // Period of the transition checker: bounds the delay between a condition becoming true
  // and the transition's broadcast.
  static constexpr std::chrono::milliseconds kCheckPeriod{50};

  // room and clock must outlive the machine.
  FSM(RoomPort& room, const util::Clock& clock) : room_(room), clock_(clock) {}
  FSM(const FSM&) = delete;
  FSM& operator=(const FSM&) = delete;

  // Decodes the script once: true at once when already decoded; otherwise decodes content
  // into the stages (logging a failure with at most 1 KiB of the content) and answers
  // whether that worked.
  bool InitFSM(std::string_view content);

  // Starts the machine in its head stage and broadcasts action 0 with the stage's id.
  // Already started: action 7 "FSM is started."; not decoded: action 7 "FSM init fail.";
  // no head stage: action 0 with empty content and the machine stays stopped.
  void Enter();

  // The presenter's next step on the current stage: a stage without transitions finishes
  // the script (action 4 "finished", room status 0, machine stopped); otherwise every
  // next-step condition gets its sign, and every timer still running is restarted with
  // action 6 (the current stage's id) while expired ones get their sign.
  void NextAction();

  // One pass of the transition checker (the room calls it every kCheckPeriod while
  // IsStarted()). Takes the first transition of the current stage whose conditions all
  // hold: action 2 with its toStateId, the stage left is reset, the new one entered. A
  // timer that has run out gets its sign here and holds from the next pass on.
  void CheckTransition();

  // Entering a stage: every timer condition of its transitions ends at now (whole seconds)
  // plus its time with the fraction dropped, sign cleared.
  void InitStage(const std::string& id);
  // Leaving a stage: every sign cleared and every timer's end reset to 0.
  void ResetStage(const std::string& id);

  // Stops the machine (the presenter's finish, closing the room). It stays decoded and can
  // be started again, from the head stage.
  void Stop() { started_ = false; }

  bool IsStarted() const { return started_; }
  bool IsInit() const { return init_; }
  const std::string& CurrentStageId() const { return current_; }
  const StageMap& Stages() const { return stages_; }
  // The stage of that id, or nullptr (an unknown id acts as an empty stage: no transition
  // is ever taken from it and the next step finishes the script).
  const Stage* FindStage(const std::string& id) const;

 private:
  Stage* MutableStage(const std::string& id);
  void BroadcastControl(int64_t action, std::string_view content);
  void LogPass(const Stage* stage);

  RoomPort& room_;
  const util::Clock& clock_;
  std::atomic<bool> started_{false};
  std::atomic<bool> init_{false};
  std::string current_;
  StageMap stages_;
  std::string last_pass_log_;  // the checker logs its state only when it changed
};

}  // namespace velmora::director
