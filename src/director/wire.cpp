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
  DirectorControlMsg* control = frame.mutable_control_msg();
  control->set_action(action);
  control->set_content(std::string(content));
  return frame.SerializeAsString();
}

DirectorReservedInfo CloneReservedInfo(const DirectorReservedInfo& src) {
  DirectorReservedInfo out;
  out.mutable_r_float32()->CopyFrom(src.r_float32());
  out.mutable_r_float64()->CopyFrom(src.r_float64());
  out.mutable_r_int32()->CopyFrom(src.r_int32());
  out.mutable_r_int64()->CopyFrom(src.r_int64());
  out.set_r_bytes(src.r_bytes());
  out.mutable_r_string()->CopyFrom(src.r_string());
  return out;
}

DirectorMsgEntry CloneEntry(const DirectorMsgEntry& src) {
  DirectorMsgEntry out;
  out.set_op_type(src.op_type());
  out.set_show_id(src.show_id());
  out.mutable_pr()->CopyFrom(src.pr());
  out.mutable_vec()->CopyFrom(src.vec());
  if (src.has_info()) *out.mutable_info() = CloneObjectInfo(src.info());
  for (const auto& ri : src.res_info()) *out.add_res_info() = CloneReservedInfo(ri);
  return out;
}

}  // namespace velmora::director
