// Spatial anchor maps: one anchor file per application and room, uploaded by the device that
// exported it and downloaded by the others in the room. The bytes live in the block file
// system; the description lives in "VELMORA_ANCHOR" (unique on appId + roomName, ensured with
// the content indexes at start-up). Anchor is a plain value with its field table; the two
// store operations below take the document store they work through.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "content/content_models.h"
#include "store/document_store.h"
#include "util/field_table.h"
#include "util/status.h"

namespace velmora::content {

struct Anchor {
  std::string id;        // "_id": made at the first upload, kept by later ones; never in JSON
  std::string appId;     // application name, exactly as uploaded
  std::string roomName;  // room name, exactly as uploaded
  std::string fileName;  // a fresh UUID per upload (not the uploaded file's name)
  std::string hash;      // file hash of the stored content
  int64_t fileSize = 0;  // bytes
  int64_t createTime = 0;  // time of the latest upload, nanoseconds since the epoch

  nlohmann::json ToDoc() const;
  nlohmann::ordered_json ToJson() const;
  static void FromDoc(const nlohmann::json& doc, Anchor* out);

  // OK when id, fileName, roomName, appId and hash are not blank and createTime is not 0;
  // otherwise InvalidArgument "Invalid anchor.".
  util::Status Validate() const;
};

inline constexpr auto kAnchorFields = util::Table<Anchor>(
    "Anchor", util::Reading::kLenient, util::Field("_id", &Anchor::id, util::kStoredOnly),
    util::Field("appId", &Anchor::appId), util::Field("roomName", &Anchor::roomName),
    util::Field("fileName", &Anchor::fileName), util::Field("hash", &Anchor::hash),
    util::Field("fileSize", &Anchor::fileSize), util::Field("createTime", &Anchor::createTime));

// Fills *anchor from the stored description of (anchor->appId, anchor->roomName). NotFound
// when there is none; other store failures unchanged.
util::Status AnchorInfo(store::DocumentStore& store, Anchor* anchor);

// Stores the description of an upload: a valid one is inserted; when its (appId, roomName)
// pair is stored already, that document gets fileName, hash, fileSize and createTime of
// anchor instead (its _id stays). An invalid anchor: "Invalid anchor." and nothing stored.
util::Status SaveOrUpdateMeta(store::DocumentStore& store, const Anchor& anchor);

}  // namespace velmora::content
