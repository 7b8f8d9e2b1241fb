// The small document kinds of the content store: applications and their rooms, the tag
// vocabulary of each (application, category) pair, and the metadata of stored images.
// Each record carries the store it works through (`engine`, never stored or sent); times
// are nanoseconds since the Unix epoch. Records are plain values, one per request. Their
// stored and JSON forms come from the field table beside each (the id under "_id" stored,
// under "id" in JSON, left out of both when empty); reading is lenient: a missing field or
// one of another type reads as the empty value.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "content/model_fields.h"
#include "store/document_store.h"
#include "util/field_table.h"

namespace velmora::content {

using store::Document;
using store::DocumentStore;
using util::Status;

inline constexpr const char* kImageMetaCollection = "VELMORA_IMAGE_META";

struct AppRoom {
  std::string RoomId;
  std::string Name;
  std::string Description;
  StringMap Meta;
  int64_t CreateTime = 0;

  nlohmann::json ToJson() const;  // the same in both forms
  void FromDocument(const Document& doc);
};

inline constexpr auto kAppRoomFields = util::Table<AppRoom>(
    "AppRoom", util::Reading::kLenient, util::Field("roomId", &AppRoom::RoomId), util::Field("name", &AppRoom::Name),
    util::Field("description", &AppRoom::Description), util::Field("meta", &AppRoom::Meta),
    util::Field("createTime", &AppRoom::CreateTime));

// "VELMORA_APPS": one document per application, its id chosen by the client.
struct Apps {
  std::shared_ptr<DocumentStore> engine;
  std::string Id;
  std::string AppName;
  StringList Posters;
  StringMap Meta;
  std::optional<std::vector<AppRoom>> Rooms;
  int64_t CreateTime = 0;
  int64_t LastModifyTime = 0;

  // Inserts the record; a clash of id or name is DuplicateKey.
  Status Insert();
  // Deletes the application with Id; a missing one is success.
  Status DeleteId();
  // Every application (empty when none).
  Status GetAll(std::vector<Apps>* out);

  Document ToDocument() const;
  nlohmann::json ToJson() const;
  void FromDocument(const Document& doc);
};

inline constexpr auto kAppsFields = util::Table<Apps>(
    "Apps", util::Reading::kLenient, util::IdField(&Apps::Id, util::kOmitEmpty),
    util::Field("appName", &Apps::AppName), util::Field("posters", &Apps::Posters), util::Field("meta", &Apps::Meta),
    util::Nested("appRooms", &Apps::Rooms, kAppRoomFields), util::Field("createTime", &Apps::CreateTime),
    util::Field("lastModifyTime", &Apps::LastModifyTime));

// "VELMORA_TAGS": the tags of one (application, category) pair, each at most once.
struct Tags {
  std::shared_ptr<DocumentStore> engine;
  std::string Id;  // TagsId(appId, category)
  std::string Category;
  std::string AppId;
  StringList Tags;
  int64_t CreateTime = 0;
  int64_t LastModifyTime = 0;

  // Adds tag to the pair's document, creating it on the first tag; safe when two first
  // tags of a pair race. "internal error" when the document vanished meanwhile.
  Status AddTag(const std::string& appId, const std::string& category, const std::string& tag);
  // Removes tag; a missing document is success. "Bad parameters." (store untouched) when
  // appId or category is blank.
  Status RemoveTag(const std::string& appId, const std::string& category, const std::string& tag);
  // The pair's tags; an empty list when the pair never had one.
  Status ListTags(const std::string& appId, const std::string& category, std::vector<std::string>* out);

  Document ToDocument() const;
  nlohmann::json ToJson() const;
  void FromDocument(const Document& doc);
};

inline constexpr auto kTagsFields = util::Table<struct Tags>(
    "Tags", util::Reading::kLenient, util::IdField(&Tags::Id, util::kOmitEmpty),
    util::Field("category", &Tags::Category), util::Field("appId", &Tags::AppId), util::Field("tags", &Tags::Tags),
    util::Field("createTime", &Tags::CreateTime), util::Field("lastModifyTime", &Tags::LastModifyTime));

// The id of the tag document of a pair: lower-case hex MD5 of "<appId>:<category>".
std::string TagsId(const std::string& appId, const std::string& category);

// "VELMORA_IMAGE_META": one document per stored image; never changed or removed.
struct ImageMeta {
  std::shared_ptr<DocumentStore> engine;
  std::string ImageId;
  std::string ImageName;
  std::string ImageExt;
  std::string ImageMime;
  std::string ImageHash;
  int64_t CreateTime = 0;
  int64_t LastModifyTime = 0;

  // Inserts the record; DuplicateKey counts as success. Other failures are logged at
  // ERROR ("Save ImageMeta failed, error: ...") and returned.
  Status Save();
  // Reads the document with ImageId into the record; NotFound when missing.
  Status GetImageMeta();

  Document ToDocument() const;
  nlohmann::json ToJson() const;
  void FromDocument(const Document& doc);
};

inline constexpr auto kImageMetaFields = util::Table<ImageMeta>(
    "ImageMeta", util::Reading::kLenient, util::IdField(&ImageMeta::ImageId, util::kOmitEmpty),
    util::Field("imageName", &ImageMeta::ImageName), util::Field("imageExt", &ImageMeta::ImageExt),
    util::Field("imageMime", &ImageMeta::ImageMime), util::Field("imageHash", &ImageMeta::ImageHash),
    util::Field("createTime", &ImageMeta::CreateTime), util::Field("lastModifyTime", &ImageMeta::LastModifyTime));

}  // namespace velmora::content
