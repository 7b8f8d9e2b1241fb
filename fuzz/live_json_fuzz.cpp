// The JSON form of the live messages as the room's init route reads a scene: a JSON object
// from show id to entry, each entry read by FromJson. Any text in, no crash; an entry that
// reads gives the same JSON form back after a trip through the binary frame, and a message of
// each other kind read from the same text behaves the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "live/wire.h"

using namespace velmora::live;

namespace {

template <typename M>
void CheckRead(const nlohmann::json& json) {
  M msg;
  std::string error;
  if (!FromJson(json, &msg, &error)) {
    FUZZ_CHECK(!error.empty());
    return;
  }
  // The JSON form of what was read reads back to the same message, also after the message
  // travelled as bytes.
  const std::string text = ToJson(msg).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  M bytes_back;
  FUZZ_CHECK(bytes_back.ParseFromString(msg.SerializeAsString()));
  FUZZ_CHECK(ToJson(bytes_back).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) == text);
  M again;
  FUZZ_CHECK(FromJson(ToJson(msg), &again, &error));
  FUZZ_CHECK(again.SerializeAsString() == msg.SerializeAsString());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const nlohmann::json doc = nlohmann::json::parse(data, data + size, nullptr, false);
  if (doc.is_discarded()) return 0;
  if (doc.is_object()) {
    for (const auto& [id, value] : doc.items()) {
      if (value.is_null()) continue;
      CheckRead<MsgEntry>(value);
    }
  }
  CheckRead<MsgEntry>(doc);
  CheckRead<SyncProto>(doc);
  CheckRead<BroadcastMsg>(doc);
  CheckRead<ReservedInfo>(doc);
  return 0;
}
