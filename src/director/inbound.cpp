// Inbound frames of a director room.
#include "director/inbound.h"

#include "core/log.h"
#include "core/strings.h"

namespace velmora::director {

namespace {

// Turns the bytes a room's client sent into effects on the room. HandleInboundFrame parses them
// and sorts them by KindOf; control frames go on to HandleControl, which weighs the sender's role
// and the machine's state before it calls the FSM. Neither keeps state of its own, and both must
// run on the room's thread because they touch the machine without a lock. Refusals reach the whole
// room, since RoomPort has no way to send to one client.
void BroadcastControl(RoomPort& room, int64_t action, std::string_view content) {
  room.Broadcast(std::make_shared<const std::string>(EncodeControlFrame(util::NowNanos(), action, content)));
}

bool IsMaster(const std::string& client_type) { return EqualsIgnoreCase(client_type, "master"); }

}  // namespace

void HandleControl(FSM& machine, RoomPort& room, const std::string& sender, const DirectorControlMsg& control) {
  const int64_t action = control.action();
  const long long code = static_cast<long long>(action);
  switch (action) {
    case kActionStart:
      // No check is needed before this call: Enter itself broadcasts the fitting notice when the
      // machine is already started or not decoded.
      machine.Enter();
      return;
    case kActionNext: {
      std::optional<std::string> type = room.ClientTypeOf(sender);
      if (!type) return;
      // State comes before role here, the other way round from kActionFinish. With the machine
      // stopped, a slave is told "not started" for action 2 but "not master" for action 4.
      if (!machine.IsStarted()) {
        log::Error(Sprintf("[method start(). SCENENEXT, FSM not start work，action code:%lld]", code));
        BroadcastControl(room, kActionNotice, kNoticeNotStarted);
      } else if (!IsMaster(*type)) {
        log::Error(Sprintf("[method start(). SCENENEXT, client is not master，action code:%lld]", code));
        BroadcastControl(room, kActionNotMaster, kContentNotMaster);
      } else {
        machine.NextAction();
      }
      return;
    }
    case kActionFinish: {
      std::optional<std::string> type = room.ClientTypeOf(sender);
      if (!type) return;
      if (!IsMaster(*type)) {
        log::Error(Sprintf("[method start(). SCENEFINISH, client is not master，action code:%lld]", code));
        BroadcastControl(room, kActionNotMaster, kContentNotMaster);
      } else if (machine.IsStarted()) {
        machine.Stop();
      } else {
        log::Error(Sprintf("[method start(). SCENEFINISH, FSM not start work，action code:%lld]", code));
        BroadcastControl(room, kActionNotice, kNoticeNotStarted);
      }
      return;
    }
    case kActionFinishedLoading:
      // Any role may report this, and nothing is broadcast in return.
      if (room.ClientTypeOf(sender)) room.MarkFinishedLoading(sender);
      return;
    default:
      log::Error(Sprintf("[method start(). 操作码未在接收范围内，action code:%lld]", code));
      BroadcastControl(room, kActionNotice, "");
      return;
  }
}

InboundResult HandleInboundFrame(FSM& machine, RoomPort& room, const std::string& sender, const FramePtr& frame) {
  DirectorSyncProto proto;
  if (!proto.ParseFromString(*frame)) {
    log::Error(Sprintf("Bad incoming message: %s",
                       Sprintf("frame of %zu bytes from '%s' is not a DirectorSyncProto", frame->size(),
                               sender.c_str())
                           .c_str()));
    return InboundResult::kBad;
  }
  switch (KindOf(proto)) {
    case FrameKind::kBroadcast:
      // The received pointer itself is passed on, so the bytes are not encoded again and fields
      // this program does not know reach the clients unchanged.
      room.Broadcast(frame);
      return InboundResult::kRelayed;
    case FrameKind::kControl:
      HandleControl(machine, room, sender, proto.control_msg());
      return InboundResult::kControl;
    case FrameKind::kSync:
      // A director room keeps no shared objects: the entries are not applied anywhere, and
      // dropping them here means a flood of them never holds up the control frames behind.
      return InboundResult::kDropped;
  }
  return InboundResult::kDropped;
}

}  // namespace velmora::director
