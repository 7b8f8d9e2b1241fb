// The small document kinds of the content store: applications and their rooms, the tag
// vocabulary of each (application, category) pair, the metadata of stored images, and the
// one document of user settings that overrides the configuration at start-up. Each record
// carries the store it works through (`engine`, never stored or sent); times are
// nanoseconds since the Unix epoch. Records are plain values, one per request.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "content/model_fields.h"
#include "store/document_store.h"

namespace velmora::content {

using store::Document;
using store::DocumentStore;
using util::Status;

inline constexpr const char* kImageMetaCollection = "VELMORA_IMAGE_META";
inline constexpr const char* kUserConfigsCollection = "VELMORA_USER_CONFIGS";
inline constexpr const char* kUserConfigsId = "65ec0cbb-1ac3-223e-f0bc-afec1198c599dmwCRgkmexTAEtOIJa";

struct AppRoom {
  std::string RoomId;
  std::string Name;
  std::string Description;
  StringMap Meta;
  int64_t CreateTime = 0;

  nlohmann::json ToJson() const;  // the same in both forms
  void FromDocument(const Document& doc);
};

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

// "VELMORA_USER_CONFIGS": at most one document, with the fixed id kUserConfigsId. Other
// settings written by the settings service are kept in it; only these three are read.
struct UserConfigs {
  std::shared_ptr<DocumentStore> engine;
  std::string Id;
  std::string UseGPU;  // "true" or "false"
  std::string Locale;
  std::string XToken;

  // Reads the document; NotFound when there is none.
  Status Get();
  // Inserts the record.
  Status Insert();
  // Stores one setting, creating the document when needed; the other settings stay. The
  // name becomes a field of its own: one that is empty, starts with "$", holds a "." or
  // names the id is refused with InvalidArgument and nothing is written.
  Status Update(const std::string& name, const std::string& value);

  Document ToDocument() const;
  nlohmann::json ToJson() const;  // keys left out when empty
  void FromDocument(const Document& doc);
};

// Whether name may be stored as a user setting (see UserConfigs::Update).
bool IsValidSettingName(const std::string& name);

}  // namespace velmora::content
