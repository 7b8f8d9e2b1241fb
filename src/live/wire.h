// Frames of a live room: the generated SyncProto messages plus what the rest of live needs
// around them: the JSON form of every message (protobuf field names, zero values and empty
// lists left out, op_type as a number, int64 as JSON numbers, bytes as base64), the copy
// operations the scene relies on, and a direct encoder for the scene's sync frames.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "live/syncmsg.pb.h"
#include "util/clock.h"

namespace velmora::live {

// An entry as received: stored unchanged in the scene and never modified after decoding, so
// one copy is shared by the scene's objects, its pending list and every checkpoint built
// from it.
using EntryPtr = std::shared_ptr<const MsgEntry>;

// Encoded frame bytes, shared by every client queue that carries them (the same type as
// net::FramePtr, the frames of the WebSocket layer).
using FramePtr = std::shared_ptr<const std::string>;

// The clock of versions and message ids.
using util::NowNanos;

// JSON form of any message. Works from the message's reflection, so every message of the
// schema maps the same way.
nlohmann::json ToJson(const google::protobuf::Message& msg);

// Fills msg (cleared first) from its JSON form. Unknown keys and null values are skipped;
// op_type may also be given by name. Returns false and sets *error on a value of the wrong
// kind (text for a number, an object for a list, bad base64, ...).
bool FromJson(const nlohmann::json& json, google::protobuf::Message* msg, std::string* error);

// "REM" for 0, "UPD" for 1, the number for any other code.
std::string OpTypeName(int op_type);

// A new entry with the same op_type and show_id, its own copies of pr, vec and res_info
// (each element via CloneReservedInfo) and the same object description. Descriptions are
// never changed in place, so the copy the protobuf type forces on us reads exactly like the
// shared one.
MsgEntry CloneEntry(const MsgEntry& src);
ReservedInfo CloneReservedInfo(const ReservedInfo& src);
// Object descriptions are shared between copies: gives back the same object.
inline const ObjectInfo& CloneObjectInfo(const ObjectInfo& info) { return info; }

// The copy rules above for any message family with the live entry layout (the live and the
// director messages share it field for field).
template <typename Reserved>
Reserved CloneReservedInfoOf(const Reserved& src) {
  Reserved out;
  out.mutable_r_float32()->CopyFrom(src.r_float32());
  out.mutable_r_float64()->CopyFrom(src.r_float64());
  out.mutable_r_int32()->CopyFrom(src.r_int32());
  out.mutable_r_int64()->CopyFrom(src.r_int64());
  out.set_r_bytes(src.r_bytes());
  out.mutable_r_string()->CopyFrom(src.r_string());
  return out;
}

template <typename Entry>
Entry CloneEntryOf(const Entry& src) {
  Entry out;
  out.set_op_type(src.op_type());
  out.set_show_id(src.show_id());
  out.mutable_pr()->CopyFrom(src.pr());
  out.mutable_vec()->CopyFrom(src.vec());
  if (src.has_info()) *out.mutable_info() = src.info();
  for (const auto& ri : src.res_info()) *out.add_res_info() = CloneReservedInfoOf(ri);
  return out;
}

// Encodes a SyncProto with msg_id and a sync_msg holding is_full, version and the entries in
// order, without copying the entries into a message first. Zero values are left out as the
// proto3 rules say; the sync_msg itself is always present.
std::string EncodeSyncFrame(int64_t msg_id, bool is_full, int64_t version,
                            const std::vector<const MsgEntry*>& entries);

// Encodes a SyncProto holding only msg_id (no sync_msg).
std::string EncodeEmptyFrame(int64_t msg_id);

}  // namespace velmora::live
