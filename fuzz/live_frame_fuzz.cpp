// The live frame decoder: a binary WebSocket frame of a room client as the room reads it
// (one SyncProto), then what the room does with it: the entries go into a scene, the scene
// publishes them as a checkpoint and answers a client with a full frame, and the scene and
// every message are given in their JSON form. Checked: the JSON form reads back to the same
// message, the direct frame encoder writes the bytes the generated code writes, a copy of
// an entry is the entry, and the frames the scene sends decode to what it holds.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/stubs/logging.h>

#include "fuzz_check.h"
#include "live/scene.h"
#include "live/wire.h"

using namespace velmora::live;

namespace {

// The JSON form compared as text: a NaN or an infinity is written as null, whatever its bits.
std::string Comparable(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

template <typename M>
void CheckJsonRoundTrip(const M& msg) {
  const nlohmann::json json = ToJson(msg);
  // The scene's query route sends this text with the strict writer: it must not throw.
  (void)json.dump();
  M back;
  std::string error;
  FUZZ_CHECK(FromJson(json, &back, &error));
  FUZZ_CHECK(Comparable(ToJson(back)) == Comparable(json));
}

}  // namespace

// The protobuf library reports every string field with bad UTF-8 on standard error; such a
// frame is refused by the parse either way, and the reports would only slow the run down.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SyncProto proto;
  if (!proto.ParseFromArray(data, static_cast<int>(size))) return 0;
  // Fields this server does not know are not part of any form below.
  proto.DiscardUnknownFields();

  CheckJsonRoundTrip(proto);

  const SyncMsg& sync = proto.sync_msg();
  std::vector<const MsgEntry*> entries;
  std::vector<EntryPtr> batch;
  for (const MsgEntry& e : sync.msg_entry()) {
    entries.push_back(&e);
    batch.push_back(std::make_shared<const MsgEntry>(e));
    FUZZ_CHECK(CloneEntry(e).SerializeAsString() == e.SerializeAsString());
    const std::string name = OpTypeName(e.op_type());
    FUZZ_CHECK(!name.empty());
  }

  // The direct encoder against the generated code.
  SyncProto expected;
  expected.set_msg_id(proto.msg_id());
  SyncMsg* em = expected.mutable_sync_msg();
  em->set_is_full(sync.is_full());
  em->set_version(sync.version());
  for (const MsgEntry* e : entries) *em->add_msg_entry() = *e;
  const std::string frame = EncodeSyncFrame(proto.msg_id(), sync.is_full(), sync.version(), entries);
  FUZZ_CHECK(frame == expected.SerializeAsString());
  SyncProto empty;
  FUZZ_CHECK(empty.ParseFromString(EncodeEmptyFrame(proto.msg_id())));
  FUZZ_CHECK(empty.msg_id() == proto.msg_id() && !empty.has_sync_msg() && !empty.has_brd_msg());

  // The room's path: entries into the scene, a checkpoint, a full frame for a new client.
  Scene scene("fuzz");
  FUZZ_CHECK(scene.Init({}) == SceneError::kOk);
  scene.ApplyBatch(batch);
  scene.MakeCheckPoint();
  auto full = scene.GetSyncProtoMsg(0);
  if (full.data) {
    SyncProto sent;
    FUZZ_CHECK(sent.ParseFromString(*full.data));
    FUZZ_CHECK(sent.sync_msg().is_full());
    FUZZ_CHECK(static_cast<size_t>(sent.sync_msg().msg_entry_size()) == scene.ObjectCount());
    for (const MsgEntry& e : sent.sync_msg().msg_entry()) {
      FUZZ_CHECK(e.op_type() == MsgEntry::UPD);
      CheckJsonRoundTrip(e);
    }
  }
  for (const auto& cp : scene.CheckPoints()) {
    if (!cp.data) continue;
    SyncProto published;
    FUZZ_CHECK(published.ParseFromString(*cp.data));
  }
  auto [err, archive] = scene.GetArchiveForSave();
  FUZZ_CHECK(err == SceneError::kOk);
  FUZZ_CHECK(nlohmann::json::parse(archive, nullptr, false).is_array());
  const std::string objects = scene.ObjectsJson().dump();
  FUZZ_CHECK(nlohmann::json::parse(objects, nullptr, false).is_object());
  return 0;
}
