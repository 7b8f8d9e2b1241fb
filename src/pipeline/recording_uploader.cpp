/*
 * Carries each handed-over recording through four stages (compress, save locally, upload, commit),
 * with a bounded queue and consumer threads for each. The route accepts local callers, checks both
 * files and calls HandOver, which stores the submission before queueing it. Consumers call
 * RunStage, which stores the new status before passing the item on, so LoadUnFinishedTasks can
 * resume at the right stage after a restart. Stop sets a flag under mu_, wakes pauses and closes
 * the queues; waiting stages notice the flag and return Aborted.
 */
#include "pipeline/recording_uploader.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <utility>

#include <nlohmann/json.hpp>

#include "content/content_models.h"
#include "core/log.h"
#include "core/strings.h"
#include "exchange/web_page.h"
#include "media/video_tools.h"
#include "net/request_helpers.h"
#include "pipeline/recording_media.h"

namespace velmora::pipeline {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

constexpr std::chrono::milliseconds kCommitStallTimeout = std::chrono::minutes(30);

// RunStage looks for this Aborted code together with the stop flag to tell an interrupted stage
// from a failed one.
Status Stopped() { return Status::Aborted("the recording pipeline stopped"); }

// Whether path lies below folder (both resolved), component by component.
bool Inside(const fs::path& folder, const fs::path& path) {
  // Comparing components avoids the trap of a text prefix: with folder /data/rec, the path
  // /data/rec2/a.mp4 fails at "rec2". The folder itself is not inside either, since p is then at
  // its end after the loop.
  auto f = folder.begin(), p = path.begin();
  for (; f != folder.end(); ++f, ++p) {
    if (p == path.end() || *f != *p) return false;
  }
  return p != path.end();
}

// The size of a file the pipeline stores: a folder is "not a file".
Status SizeOfFile(const std::string& path, int64_t* size) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (ec) return Status::IOError("stat " + path + ": " + ec.message());
  if (fs::is_directory(st)) return Status::InvalidArgument("not a file");
  const uintmax_t n = fs::file_size(path, ec);
  if (ec) return Status::IOError("stat " + path + ": " + ec.message());
  *size = static_cast<int64_t>(n);
  return Status::OK();
}

}  // namespace

Status ResolveRecordingFile(const std::string& folder, const std::string& name, std::string* out) {
  const std::string clean(TrimSpace(media::StripLeftToRightEmbedding(name)));
  if (clean.empty()) return Status::InvalidArgument("no file named");
  std::error_code ec;
  // Both paths are made canonical before they are compared, so ".." and symbolic links are
  // resolved first. With folder /data/rec, the name "../x.mp4" becomes /data/x.mp4 and is refused.
  const fs::path base = fs::canonical(folder, ec);
  if (ec) return Status::InvalidArgument("the recordings folder " + folder + " is not usable: " + ec.message());
  fs::path given(clean);
  // An absolute name is taken as given and is accepted only if it resolves to a place below the
  // folder.
  if (given.is_relative()) given = base / given;
  // canonical needs an existing path, so a missing file is refused here.
  const fs::path real = fs::canonical(given, ec);
  if (ec) return Status::InvalidArgument(clean + ": " + ec.message());
  if (!Inside(base, real)) return Status::InvalidArgument(clean + " is not inside the recordings folder " + folder);
  if (!fs::is_regular_file(real, ec)) return Status::InvalidArgument(clean + " is not a regular file");
  *out = real.string();
  return Status::OK();
}

// Compares exact text. The third form is the IPv4 loopback address written as an IPv6 one; other
// 127.x.x.x addresses do not count.
bool IsLoopbackPeer(const std::string& ip) { return ip == "127.0.0.1" || ip == "::1" || ip == "::ffff:127.0.0.1"; }

// The parameter is moved into services_, so store_ has to read the member. Members are initialised
// in declaration order, so services_ must stay declared before store_. local_files must not be
// null.
RecordingUploader::RecordingUploader(PipelineServices services, PipelineOptions options)
    : services_(std::move(services)),
      options_(options),
      store_(services_.local_files->GetStorageEngine()),
      added_(options.queue_capacity),
      compressed_(options.queue_capacity),
      saved_(options.queue_capacity),
      uploaded_(options.queue_capacity),
      hand_over_(std::make_shared<util::ThreadPoolExecutor>(1)) {
  // own_streaming_ is set only when the caller supplied no executor. It marks the one Stop has to
  // shut down; a supplied executor is left to its owner.
  if (!services_.streaming) {
    own_streaming_ = std::make_shared<util::ThreadPoolExecutor>(1);
    services_.streaming = own_streaming_;
  }
}

RecordingUploader::~RecordingUploader() { Stop(); }

// Does nothing when already started or after Stop. With consumers_per_queue at 2, the four stages
// get eight threads.
void RecordingUploader::Start() {
  std::lock_guard lock(mu_);
  if (started_ || stopping_) return;
  started_ = true;
  for (Stage stage : {Stage::kAdded, Stage::kCompressed, Stage::kSaved, Stage::kUploaded}) {
    for (int i = 0; i < options_.consumers_per_queue; ++i) threads_.emplace_back([this, stage] { Consume(stage); });
  }
}

void RecordingUploader::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // The threads are taken out under the lock but joined without it: consumers lock mu_ in
    // Stopping and Pause, so joining while holding it would deadlock. A second Stop finds the list
    // empty and has none left to join.
    threads.swap(threads_);
  }
  stop_cv_.notify_all();
  // Closing comes before joining, because a consumer blocked in Take or Put would otherwise never
  // return.
  for (auto* q : {&added_, &compressed_, &saved_, &uploaded_}) q->Close();
  hand_over_->Stop();
  for (std::thread& t : threads) t.join();
  hand_over_->Join(std::chrono::hours(1));
  // Comes after the consumers are joined, since a save stage still finishing may post streaming
  // work.
  if (own_streaming_) {
    own_streaming_->Stop();
    own_streaming_->Join(std::chrono::hours(1));
  }
}

bool RecordingUploader::Stopping() const {
  std::lock_guard lock(mu_);
  return stopping_;
}

// Returns true when the full pause has passed and false on a stop. The flag is tested before
// waiting, so a stop that came earlier returns at once.
bool RecordingUploader::Pause(std::chrono::milliseconds pause) {
  std::unique_lock lock(mu_);
  return !stop_cv_.wait_for(lock, pause, [&] { return stopping_; });
}

BoundedQueue<RecordingUploader::Item>* RecordingUploader::QueueOf(Stage stage) {
  switch (stage) {
    case Stage::kAdded: return &added_;
    case Stage::kCompressed: return &compressed_;
    case Stage::kSaved: return &saved_;
    case Stage::kUploaded: return &uploaded_;
  }
  return nullptr;
}

Status RecordingUploader::LoadUnFinishedTasks() {
  std::vector<RecordingSubmit> unfinished;
  if (Status st = store_.ListUnFinished(&unfinished); !st.ok()) return st;
  if (unfinished.empty()) return Status::OK();
  log::Info(Sprintf("Resuming %zu unfinished recording submissions.", unfinished.size()));
  // Each is recorded now, in the stage it resumes at, so the backlog shows at once.
  std::vector<std::pair<Stage, Item>> items;
  // The stored status names the last finished stage, so the item goes to the one after it: "SAVED"
  // resumes at the upload. Any other status is skipped.
  for (RecordingSubmit& r : unfinished) {
    Stage stage;
    if (r.Status == STATUS_ADDEND) stage = Stage::kAdded;
    else if (r.Status == STATUS_COMPRESSED) stage = Stage::kCompressed;
    else if (r.Status == STATUS_SAVED) stage = Stage::kSaved;
    else if (r.Status == STATUS_UPLOADED) stage = Stage::kUploaded;
    else continue;
    // Track reads r, so it has to run before the next line moves r away.
    auto progress = Track(r, stage);
    items.emplace_back(stage, Item{std::move(r), std::move(progress)});
  }
  // mu_ guards threads_. Checking the flag under the same lock keeps a thread from being added
  // after Stop has collected them for joining.
  std::lock_guard lock(mu_);
  if (stopping_) return Status::OK();
  // A separate thread feeds the queues, so a backlog larger than queue_capacity does not hold up
  // the start.
  threads_.emplace_back([this, items = std::move(items)]() mutable {
    for (auto& [stage, item] : items) {
      if (!QueueOf(stage)->Put(std::move(item))) return;  // stopping
    }
  });
  return Status::OK();
}

// Returns null when progress is not tracked, and RunStage checks for that. The stage's number
// serves both as the count of finished steps and as the index into kStageNames, so the enum order
// must match the pipeline order.
std::shared_ptr<metrics::Progress> RecordingUploader::Track(const RecordingSubmit& r, Stage stage) {
  if (!services_.progress) return nullptr;
  auto p = services_.progress->Start("recording", r.ID, kStageCount, "steps");
  // Stages a resumed submission went through before the restart: shown, not counted again.
  p->ResumeAt(static_cast<uint64_t>(stage));
  p->SetState(kStageNames[static_cast<int>(stage)]);
  return p;
}

Status RecordingUploader::HandOver(RecordingSubmit* r) {
  // Overwrites the id, times and status, whatever the caller had put there.
  r->Init();
  if (Status st = store_.PreSave(*r); !st.ok()) return st;
  // Stored: should the stop come first, the next start resumes it.
  added_.Put(Item{*r, Track(*r, Stage::kAdded)});
  return Status::OK();
}

void RecordingUploader::StoreStatus(RecordingSubmit& r) {
  // A failed write is only logged and the work goes on. Until a later write succeeds, a restart
  // resumes from the older status.
  if (Status st = store_.Update(r); !st.ok()) log::Error("update reording status failed, msg: " + st.message());
}

void RecordingUploader::Consume(Stage stage) {
  BoundedQueue<Item>* in = QueueOf(stage);
  // Take returns nothing once the queue is closed, which ends the thread.
  while (std::optional<Item> item = in->Take()) {
    // Caught per item, because an exception leaving a thread function would end the whole process.
    // The item is dropped, and its status stays as last stored.
    try {
      RunStage(stage, std::move(*item));
    } catch (const std::exception& e) {
      log::Error(std::string("recording stage consumer: unexpected exception: ") + e.what());
    }
  }
}

void RecordingUploader::RunStage(Stage stage, Item item) {
  // r and progress point into item, so both are valid only until item is moved on at the end.
  RecordingSubmit& r = item.r;
  metrics::Progress* progress = item.progress.get();
  const char* stage_name = kStageNames[static_cast<int>(stage)];
  const auto started = std::chrono::steady_clock::now();
  Status st;
  const char* next_status = nullptr;
  // Stays null for the commit stage, which marks the end of the pipeline further down.
  BoundedQueue<Item>* next = nullptr;
  switch (stage) {
    case Stage::kAdded:
      log::Info(Sprintf("Now compress recording video: %s", r.VideoName.c_str()));
      st = CompressVideo(r);
      next_status = STATUS_COMPRESSED;
      next = &compressed_;
      break;
    case Stage::kCompressed:
      log::Info(Sprintf("Now save recording model(%s) and video(%s) to local oss.", r.ModelName.c_str(),
                        r.VideoName.c_str()));
      st = SaveLocal(r);
      next_status = STATUS_SAVED;
      next = &saved_;
      break;
    case Stage::kSaved:
      log::Info(Sprintf("Now upload recording(%s) content to cloud.", r.Name.c_str()));
      st = Upload(r);
      next_status = STATUS_UPLOADED;
      next = &uploaded_;
      break;
    case Stage::kUploaded:
      log::Info(Sprintf("Now commit recording %s", r.Name.c_str()));
      st = Commit(r);
      next_status = STATUS_SUCCEEDED;
      break;
  }
  log::Info(Sprintf("Recording %s: %s took %.3f s.", r.Name.c_str(), stage_name,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()));
  // All three conditions are needed: an Aborted status that arrives while nobody is stopping is
  // treated as a real failure.
  if (!st.ok() && st.IsAborted() && Stopping()) {
    // Cut short by the stop: the stored status stays, the next start runs the stage again.
    log::Info("Recording " + r.Name + ": stage interrupted by the stop, resumes at the next start.");
    if (progress) progress->Fail(std::string(stage_name) + ": interrupted by the stop, resumes at the next start");
    return;
  }
  if (!st.ok()) {
    // "FAILED" is final. ListUnFinished leaves it out, so a restart does not try this submission
    // again.
    r.Status = STATUS_FAILED;
    switch (stage) {
      case Stage::kAdded:
        log::Error(Sprintf("Video %s compress failed, error: %s", r.VideoName.c_str(), st.message().c_str()));
        break;
      case Stage::kCompressed:
        log::Error(Sprintf("Recording %s SaveLocal failed, error: %s", r.Name.c_str(), st.message().c_str()));
        break;
      case Stage::kSaved:
        log::Error(Sprintf("Recording %s upload failed, error: %s", r.Name.c_str(), st.message().c_str()));
        break;
      case Stage::kUploaded:
        log::Error(Sprintf("Recording %s commit failed, error: %s", r.Name.c_str(), st.message().c_str()));
        break;
    }
    StoreStatus(r);
    if (progress) progress->Fail(std::string(stage_name) + ": " + st.message());
    return;
  }
  r.Status = next_status;
  switch (stage) {
    case Stage::kAdded: log::Debug(Sprintf("Video %s compressed.", r.VideoName.c_str())); break;
    case Stage::kCompressed: log::Debug(Sprintf("Recording %s saved to local.", r.Name.c_str())); break;
    case Stage::kSaved: log::Debug(Sprintf("Recording %s uploaded.", r.Name.c_str())); break;
    case Stage::kUploaded: log::Debug(Sprintf("Recording %s committed.", r.Name.c_str())); break;
  }
  // Must come before the hand-on. Otherwise the next stage could store its own status first and
  // this older one would overwrite it.
  StoreStatus(r);
  if (progress) {
    progress->Advance(1);
    if (next) {
      progress->SetState(kStageNames[static_cast<int>(stage) + 1]);
    } else {
      progress->Finish();
    }
  }
  // Local streaming removes the compressed video: it starts only once "SAVED" is stored, so
  // a restart never runs the save stage again on a file that is gone.
  if (stage == Stage::kCompressed && !settings().IsLocal) StartLocalStreaming(r);
  if (next) next->Put(std::move(item));  // false only when stopping: the stored status resumes it
}

Status RecordingUploader::CompressVideo(RecordingSubmit& r) {
  media::TransConfig config;
  config.videoRateInKb = static_cast<int>(settings().HlsConfig.TransVideoRate);
  config.videoScale = settings().HlsConfig.TransVideoScale;
  // Shared with the transcoder, so the channel stays valid there even if this stage returns early
  // on a stop.
  auto notify = std::make_shared<media::NotifyChannel>(1);
  // A refused offer is repeated after compress_reoffer until it is taken or the stop cuts the
  // pause short.
  while (!services_.transcodes->SubmitFileTask(r.VideoName, config, notify)) {
    if (!Pause(options_.compress_reoffer)) return Stopped();
  }
  // The result is taken the moment it comes; the stop is looked at between waits.
  std::optional<media::Notify> result;
  // The timed wait bounds how long a stop goes unnoticed to about one stop_poll. A result that is
  // already there wins over a stop, because the channel is tried first.
  while (!(result = notify->TakeFor(options_.stop_poll))) {
    if (Stopping()) return Stopped();
  }
  if (!result->Errmsg.ok()) return result->Errmsg;
  std::error_code ec;
  // The save stage reads this file next, so a missing one fails here with its name, before r
  // records it.
  if (!fs::exists(result->VideoFile, ec)) return Status::NotFound(Sprintf("File %s not found", result->VideoFile.c_str()));
  r.CompressedVideoName = result->VideoFile;
  return Status::OK();
}

Status RecordingUploader::SaveLocal(RecordingSubmit& r) {
  content::FileSystem& files = *services_.local_files;
  std::vector<std::string> blocks;
  // Results gather in locals and reach r only when both files are stored. If the model fails, the
  // video's new hash and size are not written with the "FAILED" status.
  int64_t video_size = 0, model_size = 0;
  std::string video_hash, model_hash;
  if (Status st = SizeOfFile(r.CompressedVideoName, &video_size); !st.ok()) return st;
  if (Status st = files.SaveLocalFile(r.CompressedVideoName, &video_hash, &blocks); !st.ok()) return st;
  if (Status st = SizeOfFile(r.ModelName, &model_size); !st.ok()) return st;
  if (Status st = files.SaveLocalFile(r.ModelName, &model_hash, &blocks); !st.ok()) return st;
  r.VideoSize = video_size;
  r.VideoHash = video_hash;
  r.ModelSize = model_size;
  r.ModelHash = model_hash;
  return Status::OK();
}

// Builds a Recording from the submission and posts the media work. The outcome does not affect the
// submission: a failure is only logged, and upload goes ahead independently.
void RecordingUploader::StartLocalStreaming(const RecordingSubmit& r) {
  content::Recording rec;
  rec.Name = r.Name;
  rec.Description = r.Description;
  rec.RecorderId = r.RecorderId;
  rec.AppId = r.AppId;
  rec.Client = r.Client;
  rec.VideoHash = r.VideoHash;
  rec.VideoSize = r.VideoSize;
  rec.Duration = r.Duration;
  rec.ModelHash = r.ModelHash;
  rec.ModelSize = r.ModelSize;
  rec.ModelOffset = r.ModelOffset;
  rec.OriginalVideoName = r.VideoName;
  rec.OriginalModelName = r.ModelName;
  const std::string video = r.CompressedVideoName;
  auto files = services_.local_files;
  const HlsConf hls = settings().HlsConfig;
  // Captures copies and a shared file system, not r or this, because RunStage moves the item on
  // right after the post. The task fills its own copy of rec, which is dropped at the end; what
  // remains are the stored images and the stream.
  const bool taken = services_.streaming->Post([files, hls, video, rec]() mutable {
    Status st = ScreenshotsAndHls(*files, hls, video, &rec);
    if (!st.ok()) log::Error("Recording " + rec.Name + ": preparing local streaming failed, error: " + st.message());
  });
  if (!taken) log::Warn("Recording " + r.Name + ": local streaming not prepared, the server is stopping.");
}

Status RecordingUploader::Upload(RecordingSubmit& r) {
  // Offers one file to the upload manager until it takes it, then waits for its outcome.
  auto push = [this](const std::string& hash) -> Status {
    auto results = std::make_shared<exchange::ResultChannel>(1);
    while (!services_.uploads->SubmitFileTask(hash, "", nullptr, results)) {
      if (!Pause(options_.upload_reoffer)) return Stopped();
    }
    Status outcome;
    while (!results->ReceiveFor(options_.stop_poll, &outcome)) {
      if (Stopping()) return Stopped();
    }
    return outcome;
  };
  Status model;
  // The model goes up on a second thread while this one pushes the video, so the stage takes about
  // as long as the slower of the two.
  std::thread model_task([&] { model = push(r.ModelHash); });
  Status video = push(r.VideoHash);
  // The thread writes model through a reference, so it must be joined before model is read or the
  // function returns.
  model_task.join();
  // When both uploads fail, the model's error is the one reported.
  if (!model.ok()) return model;
  return video;
}

// Drops one trailing slash, so "cloud" and "cloud/" both give "cloud/recordings/commit".
std::string RecordingUploader::CommitUrl() const {
  std::string base = settings().CloudServer;
  if (base.ends_with('/')) base.pop_back();
  return base + "/recordings/commit";
}

Status RecordingUploader::Commit(RecordingSubmit& r) {
  // The keys differ from the stored document's: "client" here is "clientName" there. recordTime is
  // the moment of the commit, not the submission's CreateTime.
  const json body = {
      {"name", r.Name},
      {"description", r.Description},
      {"appId", r.AppId},
      {"client", r.Client},
      {"tags", nullptr},
      {"meta", nullptr},
      {"recordTime", NowSeconds()},
      {"videoHash", r.VideoHash},
      {"originalVideoName", r.VideoName},
      {"videoSize", r.VideoSize},
      {"duration", r.Duration},
      {"modelHash", r.ModelHash},
      {"modelSize", r.ModelSize},
      {"originalModelName", r.ModelName},
      {"modelOffset", r.ModelOffset},
  };
  exchange::WebPage page;
  page.Url = CommitUrl();
  page.Method = "POST";
  page.Header = std::make_unique<Headers>();
  page.Header->Set("xtoken", settings().XToken);
  // Invalid UTF-8, for instance in a file name, is replaced by a substitute character; the default
  // handler would throw.
  page.Body = exchange::MemoryBody(body.dump(-1, ' ', false, json::error_handler_t::replace));
  // Lets a stop cut the long wait for the answer short. Capturing this is fine because the request
  // ends within this call.
  page.Cancelled = [this] { return Stopping(); };
  // The cloud answers only once it has rebuilt the video, taken its screenshots and cut its
  // stream: for a long recording that is minutes without a byte on the connection.
  page.StallTimeout = kCommitStallTimeout;
  if (Status st = page.DoRequest(); !st.ok()) return st;
  // Only 200 counts as success. Any other code, 201 included, makes the submission "FAILED".
  if (page.StatusCode != 200) return Status::IOError(Sprintf("Commit recording failed, status: %d", page.StatusCode));
  return Status::OK();
}

void WaitingForLecture(RecordingUploader& uploader, Request& req, Response& res) {
  const ServiceConfigs& cfg = uploader.settings();
  // The peer is checked before the content is looked at, so a caller from elsewhere gets 403
  // whatever it sent.
  const std::string peer = net::ClientAddress(req, net::ParseAddressList(cfg.TrustedProxies));
  if (!IsLoopbackPeer(peer)) {
    log::Warn("Recording hand-over refused: it came from " + peer + ", not from this machine.");
    return res.Status(403);
  }
  const std::string content = req.Value("content");
  if (TrimSpace(content).empty()) return res.Status(400);
  RecordingSubmit r;
  if (Status st = DecodeSubmission(content, &r); !st.ok()) {
    log::Error(Sprintf("Error: %s, Error Json string: %s", st.message().c_str(), content.c_str()));
    return res.Status(400);
  }
  std::string video, model;
  // Both files are required: an empty name is refused by ResolveRecordingFile as well. The model
  // is looked at only when the video passed.
  Status checked = ResolveRecordingFile(cfg.RecordingsDir, r.VideoName, &video);
  if (checked.ok()) checked = ResolveRecordingFile(cfg.RecordingsDir, r.ModelName, &model);
  if (!checked.ok()) {
    log::Error("Recording hand-over refused: " + checked.message());
    return res.Status(400);
  }
  // What the stages read is what was checked.
  r.VideoName = video;
  r.ModelName = model;
  // Success means the submission is stored, not processed, so the 200 below says nothing about
  // later stages.
  if (Status st = uploader.HandOver(&r); !st.ok()) {
    log::Error("Save recording submission failed, error: " + st.message());
    return res.Status(500);
  }
  res.Status(200);
}

void RegisterReadyRoutes(net::Router& router, std::shared_ptr<RecordingUploader> uploader) {
  net::Route r;
  r.method = "POST";
  r.pattern = "/vl/ready/go";
  r.runner = uploader->hand_over_runner();
  // The handler shares ownership of the uploader, which keeps it alive for as long as the route
  // exists.
  r.chain = {[uploader](Request& req, Response& res) { WaitingForLecture(*uploader, req, res); }};
  router.Add(std::move(r));
}

Status InitLectureUploader(PipelineServices services, PipelineOptions options,
                           std::shared_ptr<RecordingUploader>* out) {
  std::error_code ec;
  // A failure is only a warning here. While the folder is unusable, ResolveRecordingFile refuses
  // each hand-over, but stored work can still resume.
  fs::create_directories(services.settings->RecordingsDir, ec);
  if (ec) log::Warn("Initializing: cannot make the recordings folder " + services.settings->RecordingsDir + ": " + ec.message());
  auto uploader = std::make_shared<RecordingUploader>(std::move(services), options);
  // Consumers start first, so they already drain the queues while the backlog is fed in.
  uploader->Start();
  if (Status st = uploader->LoadUnFinishedTasks(); !st.ok()) {
    // Ends and joins the threads just started. out is set only on success, so the caller never
    // receives a stopped uploader.
    uploader->Stop();
    return Status::IOError("Initializing: cannot list the unfinished recording submissions: " + st.message());
  }
  *out = std::move(uploader);
  return Status::OK();
}

}  // namespace velmora::pipeline
