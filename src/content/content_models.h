// The content models: single files, assets and recordings, stored as documents of one
// family. Each points at its content through file hashes of the block file system and at
// its covers and thumbnails through image ids. The three share their operations (save,
// fetch, delete, paged listing by application and tags, tag and name/description editing);
// this file also owns the index set of every content collection.
//
// A model record carries the store it works through (`engine`, never stored or sent). It is
// a plain value: one record per request, not shared between threads. Store errors come back
// unchanged, except that the tag and metadata updates treat a missing document as success.
// The stored and JSON forms come from the field table beside each model (the id under
// "_id" stored, under "id" in JSON, left out of both when empty; lists and maps never set
// are null); reading is lenient: a missing field or one of another type reads as empty.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "content/model_fields.h"
#include "store/document_store.h"
#include "util/field_table.h"

namespace velmora::content {

using store::Document;
using store::DocumentStore;
using util::Status;

inline constexpr const char* kSingleFileCollection = "VELMORA_SINGLE_FILE";
inline constexpr const char* kAssetCollection = "VELMORA_ASSETS";
inline constexpr const char* kRecordingCollection = "VELMORA_RECORDINGS";
inline constexpr const char* kAnchorCollection = "VELMORA_ANCHOR";
inline constexpr const char* kAppCollection = "VELMORA_APPS";
inline constexpr const char* kTagCollection = "VELMORA_TAGS";

// Trims white space from each tag and drops the blank ones; nothing left answers null, so
// an absent or blank tags parameter means no tag filter.
StringList CleanTags(const std::vector<std::string>& tags);

// Tag editing on any of the three models.
class TagOperation {
 public:
  virtual ~TagOperation() = default;
  virtual Status AddTags(const std::vector<std::string>& tags) = 0;
  virtual Status RemoveTags(const std::vector<std::string>& tags) = 0;
};

// Name and description editing on any of the three models.
class ResourceMetaOperation {
 public:
  virtual ~ResourceMetaOperation() = default;
  virtual Status UpdateResourceMeta(const std::string& name, const std::string& description) = 0;
};

// One page of a listing (JSON only). data is sent as null when empty for assets and
// recordings, as an empty list for single files.
template <class Model>
struct Paging {
  int64_t page = 0;
  int64_t perPage = 0;
  int64_t totalPage = 0;
  int64_t totalHits = 0;
  std::vector<Model> data;

  nlohmann::json ToJson() const;
};

// The operations the three models share, on the model's collection and its ID.
template <class Model>
class ContentModel : public TagOperation, public ResourceMetaOperation {
 public:
  std::shared_ptr<DocumentStore> engine;

  void SetStorageEngine(std::shared_ptr<DocumentStore> e) { engine = std::move(e); }

  // Inserts the record; a failure is logged at ERROR with the model's message and returned.
  Status Save();
  Status CheckExists(bool* exists);
  // Deletes the document with ID; NotFound when missing.
  Status Delete();
  // Deletes every document whose id is listed; deleting none is success.
  Status DeleteIds(const std::vector<std::string>& ids);
  // Applies the caller's update document to the document with ID; NotFound when missing.
  Status Update(const Document& update);
  // Number of documents matching the model's list filter.
  Status Count(int64_t* count);
  // The page of documents matching the list filter, newest change first; page and perPage
  // from 1.
  Status PagingList(int64_t page, int64_t perPage, std::vector<Model>* out);
  // The paging answer: count, total pages and the page (InvalidArgument for page or
  // perPage below 1).
  Status List(int64_t page, int64_t perPage, Paging<Model>* out);

  // $addToSet of each tag (in the given order) and a new lastModifyTime.
  Status AddTags(const std::vector<std::string>& tags) override;
  // $pull of the given tags and a new lastModifyTime.
  Status RemoveTags(const std::vector<std::string>& tags) override;
  // Sets name and description where they are not blank (stored untrimmed) and always
  // lastModifyTime.
  Status UpdateResourceMeta(const std::string& name, const std::string& description) override;

 protected:
  // Reads the document with ID into the record; NotFound when missing.
  Status Fetch();
  Status CountWhere(const Document& filter, int64_t* count);
  Status PagingWhere(const Document& filter, int64_t page, int64_t perPage, std::vector<Model>* out);
  Status ListWhere(const Document& filter, int64_t page, int64_t perPage, Paging<Model>* out);
  // The list filter: appId (and what the model adds), and tags $in when Tags is not empty.
  Document TagFilter(Document filter) const;

 private:
  Status UpdateIgnoringMissing(const Document& update);
  Model& self() { return static_cast<Model&>(*this); }
  const Model& self() const { return static_cast<const Model&>(*this); }
};

struct SingleFile : ContentModel<SingleFile> {
  static constexpr const char* kCollection = kSingleFileCollection;
  static constexpr const char* kSaveFailure = "Save SingleFile failed, error: ";
  static constexpr bool kNullWhenEmpty = false;

  std::string ID;
  std::string Name;
  std::string Description;
  int64_t Size = 0;
  std::string OwnerId;
  std::string AppId;
  std::string ContentType;
  std::string Extension;
  std::string Category;
  std::string Hash;
  StringList Covers;
  StringList Thumbnails;
  bool IsPublished = false;
  StringList Tags;
  StringMap Meta;
  int64_t CreateTime = 0;
  int64_t LastModifyTime = 0;

  Status Get() { return Fetch(); }
  // Deletes every document whose id is listed and whose category is category; the others,
  // listed or not, stay. Deleting none is success.
  Status DeleteIdsOfCategory(const std::vector<std::string>& ids, const std::string& category);
  // Applies update to the document with ID only while its category is category; NotFound
  // when there is no such document or it has another category.
  Status UpdateOfCategory(const std::string& category, const Document& update);

  // appId and category equal the record's, and tags when the record has some.
  Document ListFilter() const;
  Document ToDocument() const;  // stored form
  nlohmann::json ToJson() const;  // form sent to clients
  void FromDocument(const Document& doc);
};

inline constexpr auto kSingleFileFields = util::Table<SingleFile>(
    "SingleFile", util::Reading::kLenient, util::IdField(&SingleFile::ID, util::kOmitEmpty),
    util::Field("name", &SingleFile::Name), util::Field("description", &SingleFile::Description),
    util::Field("size", &SingleFile::Size), util::Field("ownerId", &SingleFile::OwnerId),
    util::Field("appId", &SingleFile::AppId), util::Field("contentType", &SingleFile::ContentType),
    util::Field("extension", &SingleFile::Extension), util::Field("category", &SingleFile::Category),
    util::Field("hash", &SingleFile::Hash), util::Field("covers", &SingleFile::Covers),
    util::Field("thumbnails", &SingleFile::Thumbnails), util::Field("isPublished", &SingleFile::IsPublished),
    util::Field("tags", &SingleFile::Tags), util::Field("meta", &SingleFile::Meta),
    util::Field("createTime", &SingleFile::CreateTime), util::Field("lastModifyTime", &SingleFile::LastModifyTime));

// One bundle of an asset, for one platform.
struct AssetContent {
  std::string Platform;
  std::string BundleName;
  int64_t Version = 0;
  std::string BundleHash;
  StringList Thumbnails;
  int64_t BundleSize = 0;
  std::string Description;

  nlohmann::json ToJson() const;  // the same in both forms
  void FromDocument(const Document& doc);
};

inline constexpr auto kAssetContentFields = util::Table<AssetContent>(
    "AssetContent", util::Reading::kLenient, util::Field("platform", &AssetContent::Platform),
    util::Field("bundleName", &AssetContent::BundleName), util::Field("version", &AssetContent::Version),
    util::Field("bundleHash", &AssetContent::BundleHash), util::Field("thumbnails", &AssetContent::Thumbnails),
    util::Field("bundleSize", &AssetContent::BundleSize), util::Field("description", &AssetContent::Description));

struct Asset : ContentModel<Asset> {
  static constexpr const char* kCollection = kAssetCollection;
  static constexpr const char* kSaveFailure = "Save to Assert failed, error: ";
  static constexpr bool kNullWhenEmpty = true;

  std::string ID;
  std::string Name;
  std::string Description;
  std::string AppId;
  std::string Client;
  std::string OwnerId;
  StringList Covers;
  StringList Thumbnails;
  bool IsPublished = false;
  StringList Tags;
  StringMap Meta;
  std::optional<std::vector<AssetContent>> Contents;
  int64_t CreateTime = 0;
  int64_t LastModifyTime = 0;

  Status GetAsset() { return Fetch(); }
  // The listing operations restricted to assets that have a content for platform.
  Status CountPlatform(const std::string& platform, int64_t* count);
  Status PagingListPlatform(int64_t page, int64_t perPage, const std::string& platform, std::vector<Asset>* out);
  Status ListPlatform(int64_t page, int64_t perPage, const std::string& platform, Paging<Asset>* out);

  // Appends content to the asset with ID in one update that only applies while the asset
  // has no content for content.Platform, so bundles added at the same time all stay. OK when
  // added; NotFound when there is no such asset; DuplicateKey when it has a content for the
  // platform already; other store errors unchanged. lastModifyTime is left as it is.
  Status AddContent(const AssetContent& content);
  // Drops every cover equal to coverId (letter case ignored) and the thumbnail at each
  // dropped cover's position. The two lists are written back only over the lists read, so a
  // cover added meanwhile is not lost: the asset is read again and the change retried.
  // OK also when no cover matches (nothing is written); NotFound when there is no such
  // asset; Aborted when other writers kept winning for every attempt. The record holds the
  // asset as last read. lastModifyTime is left as it is.
  Status RemoveCover(const std::string& coverId);
  // Appends coverId to the covers and thumbnailId to the thumbnails. The two lists are
  // written only over the lists read (a list never set counts as empty), so a cover removal
  // or addition running meanwhile is not undone: the asset is read again and the change
  // retried. OK when added; NotFound when there is no such asset; Aborted when other writers
  // kept winning for every attempt. lastModifyTime is left as it is.
  Status AddCover(const std::string& coverId, const std::string& thumbnailId);

 private:
  // Reads the asset, lets change compute the new covers and thumbnails from the lists read
  // (false: nothing to write), and writes both only over the lists read, reading again and
  // retrying while other writers win. The shared loop of the cover changes above.
  Status RewriteCovers(
      const std::function<bool(const std::vector<std::string>& covers, const std::vector<std::string>& thumbnails,
                               std::vector<std::string>* new_covers, std::vector<std::string>* new_thumbnails)>& change);

 public:

  Document ListFilter() const;
  Document ToDocument() const;
  nlohmann::json ToJson() const;
  void FromDocument(const Document& doc);
};

inline constexpr auto kAssetFields = util::Table<Asset>(
    "Asset", util::Reading::kLenient, util::IdField(&Asset::ID, util::kOmitEmpty), util::Field("name", &Asset::Name),
    util::Field("description", &Asset::Description), util::Field("appId", &Asset::AppId),
    util::Field("client", &Asset::Client), util::Field("ownerId", &Asset::OwnerId),
    util::Field("covers", &Asset::Covers), util::Field("thumbnails", &Asset::Thumbnails),
    util::Field("isPublished", &Asset::IsPublished), util::Field("tags", &Asset::Tags),
    util::Field("meta", &Asset::Meta), util::Nested("contents", &Asset::Contents, kAssetContentFields),
    util::Field("createTime", &Asset::CreateTime), util::Field("lastModifyTime", &Asset::LastModifyTime));

struct Recording : ContentModel<Recording> {
  static constexpr const char* kCollection = kRecordingCollection;
  static constexpr const char* kSaveFailure = "Save Recording failed, error: ";
  static constexpr bool kNullWhenEmpty = true;

  std::string ID;
  std::string Name;
  std::string Description;
  std::string RecorderId;
  std::string AppId;
  std::string Client;
  bool IsPublished = false;
  StringList Tags;
  StringMap Meta;
  int64_t Size = 0;
  StringList Covers;
  StringList Thumbnails;
  int64_t RecordTime = 0;
  std::string VideoName;
  std::string VideoHash;
  std::string OriginalVideoName;
  int64_t VideoSize = 0;
  int64_t Duration = 0;
  std::string HlsM3u8File;
  std::string HlsSubLocation;
  std::string ModelName;
  std::string OriginalModelName;
  std::string ModelHash;
  int64_t ModelOffset = 0;
  int64_t ModelSize = 0;
  int64_t CreateTime = 0;
  int64_t LastModifyTime = 0;

  Status GetRecording() { return Fetch(); }
  // Every recording document.
  Status ListAll(std::vector<Recording>* out);

  Document ListFilter() const;
  Document ToDocument() const;
  nlohmann::json ToJson() const;
  void FromDocument(const Document& doc);
};

inline constexpr auto kRecordingFields = util::Table<Recording>(
    "Recording", util::Reading::kLenient, util::IdField(&Recording::ID, util::kOmitEmpty),
    util::Field("name", &Recording::Name), util::Field("description", &Recording::Description),
    util::Field("recorderId", &Recording::RecorderId), util::Field("appId", &Recording::AppId),
    util::Field("client", &Recording::Client), util::Field("isPublished", &Recording::IsPublished),
    util::Field("tags", &Recording::Tags), util::Field("meta", &Recording::Meta), util::Field("size", &Recording::Size),
    util::Field("covers", &Recording::Covers), util::Field("thumbnails", &Recording::Thumbnails),
    util::Field("recordTime", &Recording::RecordTime), util::Field("videoName", &Recording::VideoName),
    util::Field("videoHash", &Recording::VideoHash), util::Field("originalVideoName", &Recording::OriginalVideoName),
    util::Field("videoSize", &Recording::VideoSize), util::Field("duration", &Recording::Duration),
    util::Field("hlsM3u8File", &Recording::HlsM3u8File), util::Field("hlsSubLocation", &Recording::HlsSubLocation),
    util::Field("modelName", &Recording::ModelName), util::Field("originalModelName", &Recording::OriginalModelName),
    util::Field("modelHash", &Recording::ModelHash), util::Field("modelOffset", &Recording::ModelOffset),
    util::Field("modelSize", &Recording::ModelSize), util::Field("createTime", &Recording::CreateTime),
    util::Field("lastModifyTime", &Recording::LastModifyTime));

// Creates the 35 indexes of the content collections in their fixed order; stops at the
// first failure and returns it. Existing indexes of the same name are left alone.
Status EnsureIndexes(DocumentStore& db);

}  // namespace velmora::content
