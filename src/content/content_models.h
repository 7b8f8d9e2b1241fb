// The content models: single files, assets and recordings, stored as documents of one
// family. Each points at its content through file hashes of the block file system and at
// its covers and thumbnails through image ids. The three share their operations (save,
// fetch, delete, paged listing by application and tags, tag and name/description editing);
// this file also owns the index set of every content collection.
//
// A model record carries the store it works through (`engine`, never stored or sent). It is
// a plain value: one record per request, not shared between threads. Store errors come back
// unchanged, except that the tag and metadata updates treat a missing document as success.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "content/model_fields.h"
#include "store/document_store.h"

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

  // appId and category equal the record's, and tags when the record has some.
  Document ListFilter() const;
  Document ToDocument() const;  // stored form
  nlohmann::json ToJson() const;  // form sent to clients
  void FromDocument(const Document& doc);
};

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

  Document ListFilter() const;
  Document ToDocument() const;
  nlohmann::json ToJson() const;
  void FromDocument(const Document& doc);
};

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

// Creates the 35 indexes of the content collections in their fixed order; stops at the
// first failure and returns it. Existing indexes of the same name are left alone.
Status EnsureIndexes(DocumentStore& db);

}  // namespace velmora::content
