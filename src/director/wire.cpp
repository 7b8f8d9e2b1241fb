// Reading, building and copying director frames.
#include "director/wire.h"

namespace velmora::director {

FrameKind KindOf(const DirectorSyncProto& frame) {
  if (frame.has_brd_msg()) return FrameKind::kBroadcast;
  if (frame.has_control_msg()) return FrameKind::kControl;
  return FrameKind::kSync;
}

std::string EncodeControlFrame(int64_t msg_id, int64_t action, std::string_view content) {
  DirectorSyncProto frame;
  frame.set_msg_id(msg_id);
  // Asking for the mutable pointer marks control_msg as present even when action is 0 and content
  // is empty. Without that, a start frame would carry no control_msg at all, and KindOf would read
  // it as kSync instead of kControl.
  DirectorControlMsg* control = frame.mutable_control_msg();
  control->set_action(action);
  control->set_content(std::string(content));
  return frame.SerializeAsString();
}

DirectorReservedInfo CloneReservedInfo(const DirectorReservedInfo& src) { return live::CloneReservedInfoOf(src); }

DirectorMsgEntry CloneEntry(const DirectorMsgEntry& src) { return live::CloneEntryOf(src); }

}  // namespace velmora::director
