// Frames of a director room: the generated DirectorSyncProto messages, the control actions
// through which the presenter's devices and the server drive the stage machine, how a
// received frame is read (broadcast before control before object updates), the control
// frames the server builds, and the copy operations of the entries. The JSON form of every
// message is the live one (live::ToJson / live::FromJson work from the message's
// reflection, so the director messages map the same way, DirectorControlMsg with the keys
// "action" and "content").
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "director/syncmsg.pb.h"
#include "live/wire.h"

namespace velmora::director {

using live::FromJson;
using live::OpTypeName;
using live::ToJson;

// Encoded frame bytes, shared by every client queue that carries them.
using FramePtr = std::shared_ptr<const std::string>;

// Control action codes. From a device: 0 start, 2 next step, 4 finish, 8 finished loading
// the scene. From the server: 0 started (content: the first stage's id), 2 transition (the
// new stage's id), 4 script ended ("finished"), 6 step asked before the stage's timer ran
// out (the current stage's id), 7 notice, 9 sender is not the presenter.
enum ControlAction : int64_t {
  kActionStart = 0,
  kActionNext = 2,
  kActionFinish = 4,
  kActionTimerRestarted = 6,
  kActionNotice = 7,
  kActionFinishedLoading = 8,
  kActionNotMaster = 9,
};

// Texts the server sends as content of its control frames.
inline constexpr std::string_view kContentFinished = "finished";
inline constexpr std::string_view kNoticeStarted = "FSM is started.";
inline constexpr std::string_view kNoticeInitFail = "FSM init fail.";
inline constexpr std::string_view kNoticeNotStarted = "FSM not start work.";
inline constexpr std::string_view kContentNotMaster = "client is not master";

// How a received frame is acted on. A frame with a brd_msg is a broadcast whatever else it
// holds; one with a control_msg and no brd_msg is control; otherwise its sync_msg entries
// (if any) are object updates.
enum class FrameKind { kBroadcast, kControl, kSync };
FrameKind KindOf(const DirectorSyncProto& frame);

// A control frame as the server builds it: msg_id, control_msg {action, content}, nothing
// else. Zero values are left out as proto3 says, so action 0 with empty content encodes
// control_msg as a field of zero length.
std::string EncodeControlFrame(int64_t msg_id, int64_t action, std::string_view content);

// A new entry with the same op_type and show_id, its own copies of pr, vec and res_info
// (each element via CloneReservedInfo) and the same object description. Descriptions are
// never changed in place, so the copy the protobuf type forces reads like a shared one.
DirectorMsgEntry CloneEntry(const DirectorMsgEntry& src);
DirectorReservedInfo CloneReservedInfo(const DirectorReservedInfo& src);
// Object descriptions are shared between copies: gives back the same object.
inline const DirectorObjectInfo& CloneObjectInfo(const DirectorObjectInfo& info) { return info; }

}  // namespace velmora::director
