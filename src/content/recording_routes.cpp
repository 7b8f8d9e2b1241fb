/*
 * Turns stored content into recordings, and lists and deletes them. A commit runs in fixed stages:
 * the body is decoded and checked, its hashes are looked up in the store, the video is rebuilt as
 * a local file, the media callback works on that file, and the document is saved last, so a
 * failure in an earlier stage leaves no recording saved here. Listing goes through the shared
 * paged listing, and removal deletes documents by id. The handlers share one file system and its
 * storage engine.
 */
#include "content/recording_routes.h"

#include <cstdint>
#include <filesystem>
#include <source_location>
#include <utility>

#include <nlohmann/json.hpp>

#include "content/content_models.h"
#include "content/hashing.h"
#include "content/library_common.h"
#include "core/log.h"
#include "core/strings.h"

namespace velmora::content {

using nlohmann::json;

namespace {

bool ReadStringList(const json& v, std::optional<std::vector<std::string>>* out) {
  // Leaving *out untouched keeps a null apart from an empty array, which sets an empty list.
  if (v.is_null()) return true;
  if (!v.is_array()) return false;
  std::vector<std::string> list;
  for (const auto& e : v) {
    std::string s;
    // ReadString accepts null and leaves s empty, so the is_string test is what refuses ["a",
    // null].
    if (!e.is_string() || !ReadString(e, &s)) return false;
    list.push_back(std::move(s));
  }
  *out = std::move(list);
  return true;
}

bool ReadStringMap(const json& v, std::optional<std::map<std::string, std::string>>* out) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  std::map<std::string, std::string> map;
  for (const auto& [k, e] : v.items()) {
    std::string s;
    if (!e.is_string() || !ReadString(e, &s)) return false;
    map[k] = std::move(s);
  }
  *out = std::move(map);
  return true;
}

// Removes a file when the request ends, whatever the outcome.
class RemoveOnExit {
 public:
  // Keeps the address, not the text, so the guard can be set up before the path is known. The
  // string must outlive this object.
  explicit RemoveOnExit(const std::string* path) : path_(path) {}
  ~RemoveOnExit() {
    if (path_->empty()) return;
    std::error_code ec;
    // The file may already be gone, since media removes the video itself. The error_code form
    // keeps a failed removal from throwing out of a destructor.
    std::filesystem::remove(*path_, ec);
  }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  const std::string* path_;
};

// The default argument is evaluated at the call, so the log line carries the caller's location and
// not this helper's.
void Fail(Response& res, int code, const std::string& line,
          const std::source_location& where = std::source_location::current()) {
  log::Error(line, where);
  res.Status(code);
}

}  // namespace

void ListRecordingService(FileSystem& fs, Request& req, Response& res) {
  ListPagedService<Recording>(fs, req, res, "List recordings");
}

void RemoveRecordingService(FileSystem& fs, Request& req, Response& res) {
  const std::vector<std::string> ids = SplitIds(req.Value("ids"));
  // With no ids left the store is not called and the answer is still 200.
  if (!ids.empty()) {
    Recording r;
    r.SetStorageEngine(fs.GetStorageEngine());
    Status s = r.DeleteIds(ids);
    if (!s.ok()) return AnswerStoreFailure(res, "Remove recordings", s);
  }
  res.Status(200);
}

void RegisterRecordingRoutes(net::Router& router, Handler guard, std::shared_ptr<FileSystem> fs) {
  // Each handler holds its own shared_ptr, so the file system lives as long as the routes do.
  auto with = [fs](void (*service)(FileSystem&, Request&, Response&)) -> Handler {
    return [fs, service](Request& req, Response& res) { service(*fs, req, res); };
  };
  auto root = router.Root();
  root.POST("/recordings/list", guard, with(ListRecordingService));
  root.POST("/recordings/remove", guard, with(RemoveRecordingService));
  root.POST("/vl/storage/recordings/list", with(ListRecordingService));
}

bool ParseRestRecordingModel(const std::string& body, RestRecordingModel* out) {
  RestRecordingModel m;
  // Keys arrive lower-cased, so the names compared here must be lower-case too: "appId" and
  // "APPID" both match "appid". Filling a local model leaves *out unchanged when a later value is
  // refused.
  const bool ok = ReadKeysAnyCase(body, [&m](const std::string& k, const json& v) {
    if (k == "name") return ReadString(v, &m.name);
    if (k == "description") return ReadString(v, &m.description);
    if (k == "appid") return ReadString(v, &m.appId);
    if (k == "client") return ReadString(v, &m.client);
    if (k == "tags") return ReadStringList(v, &m.tags);
    if (k == "meta") return ReadStringMap(v, &m.meta);
    if (k == "recordtime") return ReadInt(v, &m.recordTime);
    if (k == "videohash") return ReadString(v, &m.videoHash);
    if (k == "originalvideoname") return ReadString(v, &m.originalVideoName);
    if (k == "videosize") return ReadInt(v, &m.videoSize);
    if (k == "duration") return ReadInt(v, &m.duration);
    if (k == "modelhash") return ReadString(v, &m.modelHash);
    if (k == "modelsize") return ReadInt(v, &m.modelSize);
    if (k == "originalmodelname") return ReadString(v, &m.originalModelName);
    if (k == "modeloffset") return ReadInt(v, &m.modelOffset);
    return true;
  });
  if (!ok) return false;
  *out = std::move(m);
  return true;
}

// The order of the checks decides which message a body with several faults gets. Lengths are
// counted in bytes, so a tag of seven three-byte characters (21 bytes) is already too long.
std::string ValidateRestRecordingModel(const RestRecordingModel& m) {
  if (!HasAppIdRun(m.appId)) return "invalid app id";
  if (m.description.size() > 1024) return "description too long";
  // The video hash is required; an empty model hash means a recording without a model.
  if (!IsValidHash(m.videoHash) || (!m.modelHash.empty() && !IsValidHash(m.modelHash)))
    return "invalid file hash format";
  if (m.recordTime < 0) return "invalid video record time";
  if (m.videoSize < 0) return "invalid video size";
  if (m.modelSize < 0) return "invalid model size";
  if (m.duration < 0) return "invalid video duration";
  if (m.tags) {
    if (m.tags->size() > 10) return "invalid tags";
    for (const auto& t : *m.tags)
      if (t.size() > 20) return "invalid tags";
  }
  return "";
}

void CommitRecordingService(FileSystem& fs, const RecordingMedia& media, Request& req, Response& res) {
  RestRecordingModel m;
  if (!ParseRestRecordingModel(req.body, &m)) return Fail(res, 400, "Commit recording: the body is not a recording model");
  if (std::string failure = ValidateRestRecordingModel(m); !failure.empty()) {
    log::Error("Commit recording failed, error: " + failure);
    res.Text(400, failure);
    return;
  }

  // Both contents must be stored before anything is built from them.
  bool video_stored = false, model_stored = true;
  Status s = fs.CheckFile(m.videoHash, &video_stored);
  // Without a model hash model_stored keeps its initial true, so an absent model never counts as
  // missing.
  if (s.ok() && !m.modelHash.empty()) s = fs.CheckFile(m.modelHash, &model_stored);
  if (!s.ok()) return Fail(res, 500, "Commit recording, check content failed, error: " + s.message());
  if (!video_stored || !model_stored) {
    // Content that is already stored is answered as an empty string: with only the model missing,
    // videoFile is "" and modelFile holds its hash.
    json missing = {{"videoFile", video_stored ? std::string() : m.videoHash},
                    {"modelFile", model_stored ? std::string() : m.modelHash}};
    res.Write(202, kJsonType, missing.dump());
    return;
  }

  std::string video;
  // Set up before the rebuild, so a path written to video by a failed rebuild is cleaned up as
  // well. Being declared after video, it is destroyed first and still finds the string.
  RemoveOnExit remove_video(&video);
  s = fs.SaveOssFileToLocal(m.videoHash, &video);
  if (!s.ok()) return Fail(res, 500, "Commit recording, rebuild video " + m.videoHash + " failed, error: " + s.message());

  Recording r;
  r.SetStorageEngine(fs.GetStorageEngine());
  // Must be set before media runs, because the stream is published under this hash. Media fills in
  // the covers, thumbnails and stream fields, which the assignments further down leave alone.
  r.VideoHash = m.videoHash;
  // A starting value, so a failure that media does not label is answered as a plain 500.
  RecordingMediaStep failed = RecordingMediaStep::kScreenshots;
  s = media(video, &r, &failed);
  if (!s.ok()) {
    const std::string line = "Commit recording " + m.videoHash + " failed, error: " + s.message();
    switch (failed) {
      case RecordingMediaStep::kScreenshots:
        return Fail(res, 500, line);
      case RecordingMediaStep::kCovers:
        // InvalidArgument blames the screenshot itself and becomes 400; other errors in this step
        // are the server's.
        return Fail(res, s.IsInvalidArgument() ? 400 : 500, line);
      case RecordingMediaStep::kHls:
        log::Error(line);
        res.Text(500, s.message());
        return;
    }
  }

  r.ID = NewContentId();
  r.Name = m.name;
  r.Description = m.description;
  r.RecorderId = "";
  r.AppId = m.appId;
  r.Client = m.client;
  r.IsPublished = false;
  r.Tags = m.tags;
  r.Meta = m.meta;
  // Both sizes are checked non-negative; a sum beyond the integer's range stays at its top.
  if (__builtin_add_overflow(m.videoSize, m.modelSize, &r.Size)) r.Size = INT64_MAX;
  r.RecordTime = m.recordTime;
  // The stored name comes from the hash; the name the client gave is kept apart in
  // OriginalVideoName.
  r.VideoName = m.videoHash + ".mp4";
  r.OriginalVideoName = m.originalVideoName;
  r.VideoSize = m.videoSize;
  r.Duration = m.duration;
  r.ModelName = m.modelHash + ".model";
  r.OriginalModelName = m.originalModelName;
  r.ModelHash = m.modelHash;
  r.ModelOffset = m.modelOffset;
  r.ModelSize = m.modelSize;
  r.CreateTime = NowNanos();
  // Copied rather than read from the clock again, so a new recording has two equal times.
  r.LastModifyTime = r.CreateTime;
  if (!r.Save().ok()) {  // logs its own failure
    res.Status(500);
    return;
  }
  res.Write(200, kJsonType, r.ToJson().dump());
}

void RegisterRecordingCommitRoute(net::Router& router, Handler guard, std::shared_ptr<FileSystem> fs,
                                  RecordingMedia media, std::shared_ptr<util::Executor> pool) {
  // Built by hand, unlike the list and remove routes, so that the runner can be set to pool and
  // the long media work runs there.
  net::Route r;
  r.method = "POST";
  r.pattern = "/recordings/commit";
  auto commit = [fs, media = std::move(media)](Request& req, Response& res) {
    CommitRecordingService(*fs, media, req, res);
  };
  // The guard comes first in the chain, ahead of the commit.
  r.chain = {std::move(guard), std::move(commit)};
  r.guarded = true;
  r.runner = std::move(pool);
  router.Add(std::move(r));
}

}  // namespace velmora::content
