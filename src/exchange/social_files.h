// Shared pictures and videos on their way to the social cloud: the File record (one document
// per shared file in "Velmora_SOCIAL"), its listing page, and SocialFileStore, the operations
// on that collection. Records are plain values with a field table; the block list is kept in
// the document and never sent in JSON.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/document_store.h"
#include "util/field_table.h"
#include "util/status.h"

namespace velmora::exchange::social {

inline constexpr const char* kSocialCollection = "Velmora_SOCIAL";

// Status of a shared file.
enum UploadStatus : int64_t {
  kWaiting = 0,  // recorded or re-queued
  kFailed = 1,   // failed for good (errMessage says why)
  kSent = 2,
};

struct File {
  std::string id;                   // GenUniqueString(8)
  std::string name;                 // the uploaded part's file name, as sent
  int64_t size = 0;                 // bytes
  std::string appId;
  std::string albumId;              // album at the social cloud
  std::string hash;                 // file hash in the local block store
  std::vector<std::string> blocks;  // block hashes in order; stored only
  std::string thumbnail;            // image id of the thumbnail, empty when none
  std::string category;             // "image" or "video"
  int64_t createTime = 0;           // seconds since the epoch
  int64_t lastModifyTime = 0;       // seconds, changed with every status change
  int64_t status = kWaiting;
  int64_t progress = 0;             // always 0
  std::string errMessage;           // text of the last final failure

  nlohmann::json ToDoc() const;
  nlohmann::ordered_json ToJson() const;  // no "blocks"
  static void FromDoc(const nlohmann::json& doc, File* out);
};

inline constexpr auto kFileFields = util::Table<File>(
    "File", util::Reading::kLenient, util::IdField(&File::id), util::Field("name", &File::name),
    util::Field("size", &File::size), util::Field("appId", &File::appId), util::Field("albumId", &File::albumId),
    util::Field("hash", &File::hash), util::Field("blocks", &File::blocks, util::kStoredOnly),
    util::Field("thumbnail", &File::thumbnail), util::Field("category", &File::category),
    util::Field("createTime", &File::createTime), util::Field("lastModifyTime", &File::lastModifyTime),
    util::Field("status", &File::status), util::Field("progress", &File::progress),
    util::Field("errMessage", &File::errMessage));

// One page of a listing (JSON only); data is a list, empty when nothing matched.
struct PagingFile {
  int64_t page = 1;
  int64_t perPage = 15;
  int64_t totalPage = 1;
  int64_t totalHits = 0;
  std::vector<File> data;

  nlohmann::ordered_json ToJson() const;
};

// What a listing asks for; filters left empty do not filter.
struct ListQuery {
  std::optional<std::string> category;
  std::optional<int64_t> status;
  std::optional<std::string> appId;
  int64_t page = 1;      // from 1
  int64_t perPage = 15;  // from 1
  std::string sortBy = "-lastModifyTime";
};

// Reads the listing values of a request ("category", "status", "appId", "page",
// "perPage", "sortBy") as they arrive (raw texts; nullptr-free). Filters apply when
// category / appId are non-blank after trimming (trimmed) and status is an integer. page and
// perPage below 1 or malformed fall back to 1 and 15, perPage above 100 becomes 100. sortBy
// is taken only when it names a stored key of File other than "blocks", optionally after
// one "-"; anything else sorts by "-lastModifyTime".
ListQuery MakeListQuery(const std::string& category, const std::string& status, const std::string& app_id,
                        const std::string& page, const std::string& per_page, const std::string& sort_by);

// Ensures the indexes the listing filters and sorts by (appId, status, category,
// lastModifyTime descending). Start-up calls it once; a failure is returned unchanged.
util::Status EnsureSocialIndexes(store::DocumentStore& store);

// The operations on "Velmora_SOCIAL". Thread-safe (the store is). Store failures come back
// unchanged (NotFound for a missing id).
class SocialFileStore {
 public:
  explicit SocialFileStore(std::shared_ptr<store::DocumentStore> store) : store_(std::move(store)) {}

  util::Status Get(const std::string& id, File* out) const;
  util::Status Save(const File& file) const;  // insert
  // Sets "status", "errMessage" and "lastModifyTime" (now, seconds) of the file.
  util::Status Update(const std::string& id, int64_t status, const std::string& err_message) const;
  // The same change for every file of ids, in one write (one commit on the embedded store).
  // Ids without a record are skipped and listed in *missing.
  util::Status UpdateMany(const std::vector<std::string>& ids, int64_t status, const std::string& err_message,
                          std::vector<std::string>* missing) const;
  util::Status Delete(const std::string& id) const;
  util::Status Count(const nlohmann::json& selector, int64_t* n) const;
  // The page the query asks for; totalPage = (totalHits - 1) / perPage + 1 (one page when
  // nothing matched).
  util::Status PagingList(const ListQuery& query, PagingFile* out) const;

 private:
  std::shared_ptr<store::DocumentStore> store_;
};

}  // namespace velmora::exchange::social
