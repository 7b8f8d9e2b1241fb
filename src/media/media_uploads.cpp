/*
 * Takes in media files and edits the covers and texts of their records. The four upload services
 * share one sequence: check the form, name and size, store the content, produce covers with
 * thumbnails, then commit a record through m.self_url with the caller's own credentials. Covers
 * come from screenshots for a video, from the picture itself for an image, and from parts sent
 * along for the rest; a video also gets an HLS version. Helper steps return a Stop, and a stopped
 * one means the response is already filled in and the caller must simply return.
 */
#include "media/media_uploads.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "content/content_models.h"
#include "content/image_store.h"
#include "core/global.h"
#include "core/log.h"
#include "core/strings.h"
#include "media/thumbnail.h"
#include "media/video_tools.h"
#include "util/clock.h"

namespace velmora::media {

namespace fs = std::filesystem;
using nlohmann::json;
using util::Status;

namespace {

// The last element of a client's file name ("C:\a\b.mp4" and "a/b.mp4" give "b.mp4").
std::string BaseFileName(const std::string& name) {
  const size_t cut = name.find_last_of("/\\");
  return cut == std::string::npos ? name : name.substr(cut + 1);
}

// ".MP4" of "clip.MP4" (as written), "" without a point.
std::string ExtensionOf(const std::string& base) {
  // The last point counts: "a.tar.gz" gives ".gz".
  const size_t dot = base.rfind('.');
  return dot == std::string::npos ? std::string() : base.substr(dot);
}

Status ReadAll(std::istream& in, std::string* out) {
  std::ostringstream buf;
  // An empty source sets the fail bit on buf, not on in, so an empty file gives OK and an empty
  // string.
  buf << in.rdbuf();
  if (in.bad()) return Status::IOError("reading the uploaded file failed");
  *out = std::move(buf).str();
  return Status::OK();
}

// The outcome of a step: either go on, or the answer already given.
struct Stop {
  bool stopped = false;
  explicit operator bool() const { return stopped; }
};

// Ends a request early: the text goes to the log only, while the client gets the code. The
// returned Stop lets a helper answer and report it in one statement.
Stop Answer(Response& res, int code, const std::string& log_line) {
  if (!log_line.empty()) log::Error(log_line);
  res.Status(code);
  return Stop{true};
}

// An image, its bytes in memory, stored as the next cover with its thumbnail as the next
// thumbnail, both under name.
Stop StoreCover(const MediaServices& m, const std::string& name, const std::string& bytes,
                std::vector<std::string>& covers, std::vector<std::string>& thumbnails, Response& res) {
  content::ImageMeta cover;
  if (Status st = content::SaveImage(*m.fs, name, bytes, &cover); !st.ok()) return Answer(res, 500, st.message());
  std::string png;
  // A thumbnail that cannot be made is answered with 400, as a problem of the image sent, while
  // storage failures give 500.
  if (Status st = GenThumbnail(bytes, &png); !st.ok()) return Answer(res, 400, st.message());
  content::ImageMeta thumb;
  if (Status st = content::SaveImage(*m.fs, name, png, &thumb); !st.ok()) return Answer(res, 500, st.message());
  // Both ids are added only once both images are stored, so covers[i] and thumbnails[i] belong
  // together. RemoveSingleFileCoversService depends on this pairing by position.
  covers.push_back(cover.ImageId);
  thumbnails.push_back(thumb.ImageId);
  return {};
}

// The "covers" parts in the order sent.
Stop StoreCoverParts(const MediaServices& m, const Request& req, std::vector<std::string>& covers,
                     std::vector<std::string>& thumbnails, Response& res) {
  for (const UploadedFile* part : req.Files("covers")) {
    std::unique_ptr<std::istream> in = part->Open();
    if (!in || !*in) return Answer(res, 500, "Upload cover, cannot open the part " + part->filename);
    // Checked before reading, so a part over the limit is not loaded into memory.
    if (part->Size() > kMaxImageBytes) return Answer(res, 400, "Upload cover, file exceeds size limit.");
    std::string bytes;
    if (Status st = ReadAll(*in, &bytes); !st.ok()) return Answer(res, 500, st.message());
    if (Stop s = StoreCover(m, BaseFileName(part->filename), bytes, covers, thumbnails, res)) return s;
  }
  // A request without covers also ends here, with both lists empty and nothing answered, so the
  // upload goes on.
  return {};
}

// Screenshots of a video as covers, earliest first.
Stop StoreScreenshots(const MediaServices& m, const std::vector<std::string>& shots, std::vector<std::string>& covers,
                      std::vector<std::string>& thumbnails, Response& res) {
  for (const std::string& shot : shots) {
    std::error_code ec;
    // The overload with an error code does not throw; a screenshot that is missing becomes a 500
    // below.
    const uintmax_t size = fs::file_size(shot, ec);
    if (ec) return Answer(res, 500, "Upload video file, screenshot " + shot + ": " + ec.message());
    if (size > kMaxImageBytes) return Answer(res, 400, "Upload video file, screenshot exceeds size limit.");
    std::ifstream in(shot, std::ios::binary);
    std::string bytes;
    if (!in) return Answer(res, 500, "Upload video file, cannot open screenshot " + shot);
    if (Status st = ReadAll(in, &bytes); !st.ok()) return Answer(res, 500, st.message());
    if (Stop s = StoreCover(m, fs::path(shot).filename().string(), bytes, covers, thumbnails, res)) return s;
  }
  return {};
}

enum class Kind { kVideo, kAudio, kImage, kOther };

// What differs between kinds before the content is stored. The pointers refer to string literals
// and global lists, so nothing here is owned and the struct can be copied freely.
struct KindRules {
  const char* category;
  const std::vector<std::string>* extensions;  // null: any
  const char* bad_format;
  uint64_t limit;
  const char* too_big;
};

KindRules RulesOf(Kind k) {
  switch (k) {
    case Kind::kVideo:
      return {"video", &global::VIDEO_FILE_EXTENSIONS, "Upload video file, bad file format.", kMaxMediaFileBytes,
              "Upload video file, file exceeds size limit."};
    case Kind::kAudio:
      return {"audio", &global::AUDIO_FILE_EXTENSIONS, "Upload audio file, bad file format.", kMaxMediaFileBytes,
              "Upload audio file, file exceeds size limit."};
    case Kind::kImage:
      return {"image", &global::IMAGE_FILE_EXTENSIONS, "Upload image file, bad file format.", kMaxImageBytes,
              "Upload image file, file exceeds size limit."};
    case Kind::kOther:
      break;
  }
  // With no extension list, Upload skips the format check, so the empty bad_format is not used.
  return {"other", nullptr, "", kMaxMediaFileBytes, "Upload file, file exceeds size limit."};
}

// Seconds since a steady-clock point, for the step timings of an upload's log line.
double SecondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Cheap checks come first, so a request refused for its form, name or size stores nothing. Each
// failing step answers and returns at once.
void Upload(Kind kind, const MediaServices& m, Request& req, Response& res) {
  const KindRules rules = RulesOf(kind);
  // Only a video sets the last three; for the other kinds the log line shows them as 0.000.
  double store_s = 0, shots_s = 0, covers_s = 0, hls_s = 0;
  if (!req.form) {
    Answer(res, 400, "Upload " + std::string(rules.category) + " file, the body is not a readable multipart form.");
    return;
  }
  std::vector<const UploadedFile*> files = req.Files("file");
  // No file and several files get the same answer.
  if (files.size() != 1) {
    Answer(res, 400, "Upload single file, must be one file.");
    return;
  }
  const UploadedFile& part = *files[0];
  const std::string file_name = BaseFileName(part.filename);
  if (rules.extensions) {
    // Lowered before the search, so "clip.MP4" is looked up as ".mp4"; the lists must hold
    // lower-case extensions with their point. A name without a point gives "" here.
    const std::string ext = ToLower(ExtensionOf(file_name));
    if (std::find(rules.extensions->begin(), rules.extensions->end(), ext) == rules.extensions->end()) {
      Answer(res, 400, rules.bad_format);
      return;
    }
  }
  const std::string app_id = req.Value("appId");
  const std::string description = req.Value("description");
  const std::string tags = req.Value("tags");

  std::unique_ptr<std::istream> in = part.Open();
  if (!in || !*in) {
    Answer(res, 400, "Upload " + std::string(rules.category) + " file, cannot open the uploaded file.");
    return;
  }
  const uint64_t size = part.Size();
  if (size > rules.limit) {
    Answer(res, 400, rules.too_big);
    return;
  }

  // The content, as blocks. Images (20 MiB at most) are read whole; the rest streams.
  std::string hash;
  std::vector<std::string> blocks;
  std::string image_bytes;
  auto step = std::chrono::steady_clock::now();
  if (kind == Kind::kImage) {
    // The cast to void drops the Stop, so a function without a result can answer and leave in one
    // statement. The bytes stay in image_bytes because the cover is made from them further down.
    if (Status st = ReadAll(*in, &image_bytes); !st.ok()) return void(Answer(res, 500, st.message()));
    if (Status st = m.fs->SaveContent(image_bytes, &hash, &blocks); !st.ok()) return void(Answer(res, 500, st.message()));
  } else {
    // The hash filled in here names the job folder, the screenshots and the playlist of a video,
    // so storing has to come before all of these.
    if (Status st = m.fs->SaveStreamFile(*in, &hash, &blocks); !st.ok()) return void(Answer(res, 500, st.message()));
  }
  // Closes the part's stream before the video steps use the same part again.
  in.reset();
  store_s = SecondsSince(step);

  std::vector<std::string> covers, thumbnails;
  std::optional<std::map<std::string, std::string>> meta;
  const HlsConf& hls = m.settings->HlsConfig;
  if (kind == Kind::kVideo) {
    // ffmpeg reads a file: a part kept in memory is written out first. Every file of this
    // job lives in a folder of its own, so two uploads of the same content never meet.
    JobFolder job(hls.WorkDir, hash);
    if (!job.ok()) return void(Answer(res, 500, job.status().message()));
    // For a part already on disk ffmpeg reads the temporary file directly; for one in memory this
    // path is replaced just below.
    std::string video = part.TempPath().string();
    if (part.InMemory()) {
      // The name is fixed whatever extension the client used; ffmpeg tells the format mainly from
      // the content.
      video = getAbsPath(job.path(), "upload.mp4");
      if (!part.SaveTo(video)) return void(Answer(res, 500, "Upload video file, cannot write the uploaded file to disk."));
    }
    std::vector<std::string> shots;
    step = std::chrono::steady_clock::now();
    if (Status st = TakeScreenshots(video, job.path(), hash, hls.ScreenshotInterval, &shots); !st.ok()) {
      return void(Answer(res, 500, st.message()));
    }
    shots_s = SecondsSince(step);
    step = std::chrono::steady_clock::now();
    // Has to run inside this block, while the job folder that holds the screenshots is still in
    // use.
    if (StoreScreenshots(m, shots, covers, thumbnails, res)) return;
    covers_s = SecondsSince(step);
    step = std::chrono::steady_clock::now();
    if (Status st = helpPushHLSToLocal(hls.HlsDir, video, hash, hls.WorkDir, hls.HlsTime); !st.ok()) {
      // HLS and commit failures send their message as the response body, where the earlier steps
      // only log theirs.
      res.Text(500, st.message());
      return;
    }
    hls_s = SecondsSince(step);
    // Both values are worked out again from the hash, so they must stay in step with the names
    // helpPushHLSToLocal uses. A hash "ab12" gives "ab12.m3u8". For the other kinds meta stays
    // unset.
    meta = std::map<std::string, std::string>{{"HlsSubLocation", CalHLSSubDir(hash)}, {"HlsM3u8File", hash + ".m3u8"}};
  } else if (kind == Kind::kImage) {
    // An image serves as its own cover, so "covers" parts in the request are not looked at.
    if (StoreCover(m, file_name, image_bytes, covers, thumbnails, res)) return;
  } else {
    if (StoreCoverParts(m, req, covers, thumbnails, res)) return;
  }

  // The record comes last: a failed step above has already returned, so no record is committed for
  // content or covers that were not stored.
  CommitRequest c;
  c.appId = app_id;
  c.category = rules.category;
  c.fileName = file_name;
  c.description = description;
  c.fileSize = static_cast<int64_t>(size);
  c.fileHash = hash;
  c.covers = std::move(covers);
  c.thumbnails = std::move(thumbnails);
  c.tags = tags;
  c.meta = std::move(meta);
  // Passed on so that the commit request carries the credentials of the uploading client.
  c.xtoken = req.headers.Get("xtoken");
  c.cookie = req.headers.Get("Cookie");
  std::string answer;
  step = std::chrono::steady_clock::now();
  Status committed = helpCommitSingleFile(m.self_url, c, &answer);
  // Logged before the result is checked, so the timings of a failed commit are recorded too.
  log::Info(Sprintf("Upload %s file %s: store %.3f s, screenshots %.3f s, covers %.3f s, HLS %.3f s, commit %.3f s.",
                    rules.category, hash.c_str(), store_s, shots_s, covers_s, hls_s, SecondsSince(step)));
  if (!committed.ok()) {
    res.Text(500, committed.message());
    return;
  }
  res.Text(200, std::move(answer));
}

// Only ties an id to the storage engine; nothing is loaded until the caller runs Get or Update.
content::SingleFile RecordOf(const MediaServices& m, const std::string& id) {
  content::SingleFile rec;
  rec.engine = m.fs->GetStorageEngine();
  rec.ID = id;
  return rec;
}

}  // namespace

void UploadVideoService(const MediaServices& m, Request& req, Response& res) { Upload(Kind::kVideo, m, req, res); }
void UploadAudioService(const MediaServices& m, Request& req, Response& res) { Upload(Kind::kAudio, m, req, res); }
void UploadImageService(const MediaServices& m, Request& req, Response& res) { Upload(Kind::kImage, m, req, res); }
void UploadOtherService(const MediaServices& m, Request& req, Response& res) { Upload(Kind::kOther, m, req, res); }

void UpdateSingleFileService(const MediaServices& m, Request& req, Response& res) {
  const std::string id(TrimSpace(req.Value("id")));
  if (id.empty()) return res.Status(400);
  json set = json::object();
  // Values tells a missing field from an empty one: without "name" the stored name stays, while an
  // empty "name" overwrites it with "".
  if (auto names = req.Values("name"); !names.empty()) set["name"] = names.front();
  if (auto texts = req.Values("description"); !texts.empty()) set["description"] = texts.front();
  // Set on each call, even when neither name nor description was sent.
  set["lastModifyTime"] = util::NowNanos();
  content::SingleFile rec = RecordOf(m, id);
  if (Status st = rec.Update(json{{"$set", set}}); !st.ok()) {
    log::Error("Update single file " + id + ": " + st.message());
    return res.Status(500);
  }
  res.Status(200);
}

void AddSingleFileCoversService(const MediaServices& m, Request& req, Response& res) {
  if (!req.form) {
    Answer(res, 400, "Add covers, the body is not a readable multipart form.");
    return;
  }
  const std::string id(TrimSpace(req.Value("id")));
  if (id.empty()) return res.Status(400);
  std::vector<std::string> covers, thumbnails;
  // The images are stored before the record is touched, so a refused cover leaves the record as it
  // was.
  if (StoreCoverParts(m, req, covers, thumbnails, res)) return;
  content::SingleFile rec = RecordOf(m, id);
  // $each appends the elements one by one; a plain $push would add the whole list as a single
  // element. Covers and thumbnails go in one update so that their positions keep matching.
  json push = {{"covers", {{"$each", covers}}}, {"thumbnails", {{"$each", thumbnails}}}};
  if (Status st = rec.Update(json{{"$push", push}}); !st.ok()) {
    log::Error("Add covers to single file " + id + ": " + st.message());
    return res.Status(500);
  }
  res.Status(200);
}

void RemoveSingleFileCoversService(const MediaServices& m, Request& req, Response& res) {
  const std::string id(TrimSpace(req.Value("id")));
  const std::string list(TrimSpace(req.Value("covers")));
  if (id.empty() || list.empty()) return res.Status(400);
  std::vector<std::string> gone = Split(list, ',');
  const std::set<std::string> wanted(gone.begin(), gone.end());
  content::SingleFile rec = RecordOf(m, id);
  // The client names covers only, so the record is loaded to find the thumbnails that belong to
  // them.
  if (Status st = rec.Get(); !st.ok()) {
    log::Error("Remove covers of single file " + id + ": " + st.message());
    return res.Status(404);
  }
  std::vector<std::string> thumbs;
  const std::vector<std::string> covers = rec.Covers.value_or(std::vector<std::string>{});
  const std::vector<std::string> have = rec.Thumbnails.value_or(std::vector<std::string>{});
  // With covers a, b, c and thumbnails x, y, z, removing b also picks y. The size test covers a
  // record with fewer thumbnails than covers.
  for (size_t i = 0; i < covers.size(); ++i) {
    if (wanted.count(covers[i]) && i < have.size()) thumbs.push_back(have[i]);
  }
  // $pull with $in removes by value, and both lists change in one update. An empty thumbs matches
  // nothing.
  json pull = {{"covers", {{"$in", gone}}}, {"thumbnails", {{"$in", thumbs}}}};
  if (Status st = rec.Update(json{{"$pull", pull}}); !st.ok()) {
    log::Error("Remove covers of single file " + id + ": " + st.message());
    return res.Status(500);
  }
  res.Status(200);
}

void RegisterMediaUploadRoutes(net::Router& router, Handler guard, MediaServices m,
                               std::shared_ptr<util::Executor> pool) {
  // The handlers outlive this call, so they share ownership of one read-only copy of the services.
  auto services = std::make_shared<const MediaServices>(std::move(m));
  // Turns a service function into a handler with the router's two-argument form.
  auto bind = [services](void (*fn)(const MediaServices&, Request&, Response&)) {
    return [services, fn](Request& req, Response& res) { fn(*services, req, res); };
  };
  // The routes that take in files are given the pool, as storing them and running ffmpeg can take
  // long; the two record edits below are ordinary routes.
  AddPooledPost(router, "/videos/upload", guard, bind(UploadVideoService), pool);
  AddPooledPost(router, "/audios/upload", guard, bind(UploadAudioService), pool);
  AddPooledPost(router, "/images/upload", guard, bind(UploadImageService), pool);
  AddPooledPost(router, "/others/upload", guard, bind(UploadOtherService), pool);
  AddPooledPost(router, "/single/cover/add", guard, bind(AddSingleFileCoversService), pool);
  router.Root().POST("/single/update", guard, bind(UpdateSingleFileService));
  router.Root().POST("/single/cover/remove", guard, bind(RemoveSingleFileCoversService));
}

}  // namespace velmora::media
