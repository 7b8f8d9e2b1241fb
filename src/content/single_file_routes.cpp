/*
 * Commits, reads, lists, deletes and downloads documents that describe single stored files. A
 * commit saves a document only after its file and images are found in the store; otherwise it
 * answers with what is missing, so the client can upload that and commit again. A download goes
 * from the id to the document, from its hash to the list of blocks, and then streams those blocks.
 * Every handler works through the shared file system and gives its model the storage engine before
 * the first store call.
 */
#include "content/single_file_routes.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include <nlohmann/json.hpp>

#include "content/block_routes.h"
#include "content/content_models.h"
#include "content/hashing.h"
#include "content/image_store.h"
#include "content/library_common.h"
#include "core/global.h"
#include "core/log.h"
#include "core/strings.h"
#include "util/encoding.h"
#include "util/ids.h"

namespace velmora::content {

using nlohmann::json;

namespace {

bool ReadList(const json& v, std::optional<std::vector<std::string>>* out) {
  if (v.is_null()) return true;
  if (!v.is_array()) return false;
  std::vector<std::string> list;
  for (const auto& e : v) {
    std::string s;
    // A null element passes ReadString and leaves s empty, so ["a", null] is read as "a" and "".
    // An element of another kind refuses the whole list.
    if (!ReadString(e, &s)) return false;
    list.push_back(std::move(s));
  }
  *out = std::move(list);
  return true;
}

bool ReadMap(const json& v, std::optional<std::map<std::string, std::string>>* out) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  std::map<std::string, std::string> map;
  for (const auto& [k, e] : v.items()) {
    std::string s;
    if (!ReadString(e, &s)) return false;
    // Only the keys of the body itself are matched in any case; the keys inside this map are kept
    // as sent.
    map[k] = std::move(s);
  }
  *out = std::move(map);
  return true;
}

// The error's text goes to the log only; the client gets a bare 500.
void InternalError(Response& res, const std::string& what, const Status& s) {
  log::Error(what + " failed, error: " + s.message());
  res.Status(500);
}

}  // namespace

bool ParseRestFileModel(const std::string& body, RestFileModel* out) {
  RestFileModel m;
  // The comparisons rely on keys being lower-cased already, so a name with a capital letter here
  // would never match. Unknown keys fall through to true and are ignored.
  const bool ok = ReadKeysAnyCase(body, [&m](const std::string& k, const json& v) {
    if (k == "appid") return ReadString(v, &m.appId);
    if (k == "filename") return ReadString(v, &m.fileName);
    if (k == "description") return ReadString(v, &m.description);
    if (k == "filesize") return ReadInt(v, &m.fileSize);
    if (k == "filehash") return ReadString(v, &m.fileHash);
    if (k == "contenttype") return ReadString(v, &m.contentType);
    if (k == "covers") return ReadList(v, &m.covers);
    if (k == "thumbnails") return ReadList(v, &m.thumbnails);
    if (k == "category") return ReadString(v, &m.category);
    if (k == "tags") return ReadList(v, &m.tags);
    if (k == "meta") return ReadMap(v, &m.meta);
    return true;
  });
  if (!ok) return false;
  *out = std::move(m);
  return true;
}

std::string ValidateRestFileModel(const RestFileModel& m) {
  if (!HasAppIdRun(m.appId)) return "invalid app id";
  // Only the length is measured on the trimmed name, so a name of blanks counts as 0 and is
  // refused. The character check and the saved document use the name as sent.
  const size_t name_len = TrimSpace(m.fileName).size();
  if (name_len < 1 || name_len > 256 || m.fileName.find_first_of("<>:\"/\\|?*") != std::string::npos)
    return "invalid filename";
  if (m.description.size() > 1024) return "description too long";
  if (m.fileSize < 0) return "invalid file size";
  if (!IsValidHash(m.fileHash)) return "invalid file hash format";
  // An empty content type passes; only the length, in bytes, is limited.
  if (m.contentType.size() > 32) return "invalid file content type";
  if (!global::Contains(global::FILE_CATEGORIES, m.category)) return "invalid category";
  // Tags that were not sent skip these checks. Otherwise ten tags of up to 20 bytes each are
  // allowed.
  if (m.tags) {
    if (m.tags->size() > 10) return "invalid tags";
    for (const auto& t : *m.tags)
      if (t.size() > 20) return "invalid tags";
  }
  return "";
}

void CommitSingleFileMetaService(FileSystem& fs, Request& req, Response& res) {
  RestFileModel m;
  if (!ParseRestFileModel(req.body, &m)) {
    log::Error("Commit single file: the body is not a file model");
    res.Status(400);
    return;
  }
  if (std::string failure = ValidateRestFileModel(m); !failure.empty()) {
    log::Error("Commit single file failed, error: " + failure);
    res.Text(400, failure);
    return;
  }
  bool stored = false;
  Status s = fs.CheckFile(m.fileHash, &stored);
  if (!s.ok()) return InternalError(res, "Check file " + m.fileHash, s);
  std::vector<std::string> missing_covers, missing_thumbnails;
  // A list the body did not carry is checked as an empty one, while the saved document keeps it
  // null.
  s = GetMissingImages(fs, m.covers.value_or(std::vector<std::string>{}), &missing_covers);
  if (s.ok()) s = GetMissingImages(fs, m.thumbnails.value_or(std::vector<std::string>{}), &missing_thumbnails);
  if (!s.ok()) return InternalError(res, "Check images", s);
  // One missing piece is enough for 202, and nothing is saved. All three checks run first, so the
  // client learns everything it still has to upload from one answer.
  if (!stored || !missing_covers.empty() || !missing_thumbnails.empty()) {
    // A stored file is named as "", so a commit that lacks just one cover has an empty file, that
    // cover in covers and an empty thumbnails list.
    json missing = {{"file", stored ? std::string() : m.fileHash},
                    {"covers", missing_covers},
                    {"thumbnails", missing_thumbnails}};
    res.Write(202, kJsonType, missing.dump());
    return;
  }

  SingleFile f;
  f.SetStorageEngine(fs.GetStorageEngine());
  f.ID = NewContentId();
  f.Name = m.fileName;
  f.Description = m.description;
  f.Size = m.fileSize;
  f.AppId = m.appId;
  f.ContentType = m.contentType;
  // The extension keeps its dot and starts at the last one: "a.tar.gz" gives ".gz" and "README"
  // gives an empty string.
  const size_t dot = m.fileName.rfind('.');
  f.Extension = dot == std::string::npos ? std::string() : m.fileName.substr(dot);
  f.Category = m.category;
  f.Hash = m.fileHash;
  f.Covers = m.covers;
  f.Thumbnails = m.thumbnails;
  f.IsPublished = false;
  f.Tags = m.tags;
  f.Meta = m.meta;
  f.CreateTime = NowNanos();
  // Both times come from one clock reading, so they are equal on a new document.
  f.LastModifyTime = f.CreateTime;
  s = f.Save();  // logs its own failure
  if (!s.ok()) {
    res.Status(500);
    return;
  }
  res.Write(200, kJsonType, f.ToJson().dump());
}

void GetSingleFileMetaService(FileSystem& fs, Request& req, Response& res) {
  const std::string id = req.Value("id");
  // Trimming serves only this test; the lookup below uses the id as it was sent.
  if (TrimSpace(id).empty()) {
    res.Text(400, "invalid id");
    return;
  }
  SingleFile f;
  f.SetStorageEngine(fs.GetStorageEngine());
  f.ID = id;
  Status s = f.Get();
  // An unknown id is an ordinary answer and is not logged, while other store errors become a
  // logged 500.
  if (s.IsNotFound()) {
    res.Status(404);
    return;
  }
  if (!s.ok()) return InternalError(res, "Get single file " + id, s);
  res.Write(200, kJsonType, f.ToJson().dump());
}

void ListSingleFileMetaService(FileSystem& fs, Request& req, Response& res) {
  std::string app_id, category, tags;
  int64_t page = 0, per_page = 0;
  bool ok = true;
  // Searched as a part of the header, so "application/json; charset=utf-8" counts as JSON too.
  if (req.headers.Get("Content-Type").find("application/json") != std::string::npos) {
    // With exceptions turned off, a body that does not parse comes back as a discarded value,
    // tested on the next line.
    json doc = json::parse(req.body, nullptr, false);
    // A null body is accepted as one without keys; it then fails below as "missing parameters",
    // since app_id stays empty.
    ok = !doc.is_discarded() && (doc.is_object() || doc.is_null());
    if (ok && doc.is_object()) {
      for (const auto& [key, v] : doc.items()) {
        const std::string k = ToLower(key);
        // Once ok is false the && skips further reads, so one bad value refuses the request
        // whatever follows it.
        if (k == "appid") ok = ok && ReadString(v, &app_id);
        else if (k == "category") ok = ok && ReadString(v, &category);
        else if (k == "tags") ok = ok && ReadString(v, &tags);
        else if (k == "page") ok = ok && ReadInt(v, &page);
        else if (k == "perpage") ok = ok && ReadInt(v, &per_page);
      }
    }
  } else {
    app_id = req.Value("appId");
    category = req.Value("category");
    tags = req.Value("tags");
    // An absent number reads as 0, which the limits below turn into the default.
    ok = ParseFormInt(req.Value("page"), &page) && ParseFormInt(req.Value("perPage"), &per_page);
  }
  if (!ok || app_id.empty() || category.empty()) {
    res.Text(400, "missing parameters");
    return;
  }
  if (TrimSpace(app_id).empty() || TrimSpace(category).empty()) {
    res.Text(400, "invalid parameters");
    return;
  }
  // The limits correct values instead of refusing them: page 0 becomes 1, perPage 0 or -5 becomes
  // 15, and 500 becomes 100.
  if (page < 1) page = 1;
  if (per_page < 1) per_page = 15;
  if (per_page > 100) per_page = 100;

  SingleFile f;
  f.SetStorageEngine(fs.GetStorageEngine());
  f.AppId = app_id;
  f.Category = category;
  f.Tags = CleanTags(Split(tags, ','));
  Paging<SingleFile> out;
  Status s = f.List(page, per_page, &out);
  if (!s.ok()) return InternalError(res, "List single files of " + app_id, s);
  res.Write(200, kJsonType, out.ToJson().dump());
}

void RemoveSingleFileMetaService(FileSystem& fs, Request& req, Response& res) {
  std::vector<std::string> ids;
  for (const auto& part : Split(req.Value("ids"), ',')) {
    // Trimmed parts that are blank are dropped, so " a, ,b" gives "a" and "b".
    std::string_view id = TrimSpace(part);
    if (!id.empty()) ids.emplace_back(id);
  }
  // An empty list skips the store and is answered 200 like a completed removal.
  if (!ids.empty()) {
    SingleFile f;
    f.SetStorageEngine(fs.GetStorageEngine());
    Status s = f.DeleteIds(ids);
    if (!s.ok()) return InternalError(res, "Remove single files", s);
  }
  res.Status(200);
}

// Takes the shared_ptr by value because the streamed body needs the file system for reading blocks
// and is given its own share of it.
void DownloadSingleFileService(std::shared_ptr<FileSystem> fs, Request& req, Response& res) {
  // A document's content never changes under its id: any copy the client holds is current.
  if (req.headers.Has("If-None-Match")) {
    res.Status(304);
    return;
  }
  const std::string id = req.Value("id");
  SingleFile f;
  f.SetStorageEngine(fs->GetStorageEngine());
  f.ID = id;
  Status s = f.Get();
  if (!s.ok()) {
    // Both kinds of failure answer 404, but only a store failure is logged.
    if (!s.IsNotFound()) log::Error("Get single file " + id + " failed, error: " + s.message());
    res.Status(404);
    return;
  }
  std::vector<std::string> blocks;
  s = fs->GetFileBlocks(f.Hash, &blocks);
  if (!s.ok()) return InternalError(res, "Get file blocks of single file " + id, s);
  // Everything must be stored before the status goes out: a missing block is a clean 500
  // then, not a cut answer.
  std::vector<bool> found;
  s = fs->CheckBlocks(blocks, &found);
  // The flags are matched to blocks by position, so a result of another length is treated like a
  // missing block.
  if (s.ok() && (found.size() != blocks.size() || std::find(found.begin(), found.end(), false) != found.end()))
    s = Status::NotFound("some blocks of " + f.Hash + " are not stored");
  if (!s.ok()) return InternalError(res, "Check blocks of single file " + id, s);
  // The tag is derived from the id and not from the content, which is enough because the content
  // under an id does not change.
  res.SetHeader("Etag", util::MD5Encode(id));
  // The last use of fs and blocks here, so both can be moved into the body.
  res.Stream(200, "application/octet-stream", BlocksBodySource(std::move(fs), std::move(blocks)));
}

void RegisterSingleFileRoutes(net::Router& router, Handler guard, std::shared_ptr<FileSystem> fs) {
  auto with = [fs](void (*service)(FileSystem&, Request&, Response&)) -> Handler {
    return [fs, service](Request& req, Response& res) { service(*fs, req, res); };
  };
  // list and download are named because each is registered twice, once behind guard and once under
  // /vl/storage without it.
  Handler list = with(ListSingleFileMetaService);
  // Does not go through with, which passes a plain reference; the download needs the shared_ptr
  // itself.
  Handler download = [fs](Request& req, Response& res) { DownloadSingleFileService(fs, req, res); };
  auto root = router.Root();
  root.POST("/single/commit", guard, with(CommitSingleFileMetaService));
  root.GET("/single/get", guard, with(GetSingleFileMetaService));
  root.POST("/single/list", guard, list);
  root.POST("/single/remove", guard, with(RemoveSingleFileMetaService));
  root.GET("/single/download", guard, download);
  root.POST("/vl/storage/single/list", list);
  root.GET("/vl/storage/single/download", download);
}

}  // namespace velmora::content
