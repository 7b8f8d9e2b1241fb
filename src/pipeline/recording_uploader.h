// RecordingUploader: the recording pipeline. A recorder on this machine hands a finished
// recording (a raw video and a model file in the recordings folder) over with POST
// /vl/ready/go; from then on four stages run in the background, each with its own queue of
// submissions and its own consumer threads: compress the video (transcode workers), save
// both files into the local block store, upload both to the cloud server (file upload
// manager) and commit the recording's metadata at the cloud's /recordings/commit. Every
// submission's status is stored before it moves on, so unfinished work resumes after a
// restart (LoadUnFinishedTasks) from the start of the stage it was in.
//
// A failed stage makes the submission "FAILED" for good; the stop is not a failure: a
// submission whose stage is cut short by Stop keeps its status and resumes at the next
// start. Thread-safe; Start once, Stop before the services it uses stop.
//
// With a progress registry, each submission handed over or resumed is a record of kind
// "recording" (its id the submission's), counting the four stages as steps: its state is
// the stage it is in ("compress", "save", "upload", "commit"), from the moment it is queued
// for that stage until the next one; it ends "done" once committed, or "failed" with the
// failed stage's error.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "content/block_file_system.h"
#include "core/config.h"
#include "core/request.h"
#include "core/response.h"
#include "exchange/upload_mgr.h"
#include "media/transcode.h"
#include "metrics/progress.h"
#include "net/router.h"
#include "pipeline/recording_submit.h"
#include "util/executor.h"
#include "util/status.h"

namespace velmora::pipeline {

// A queue with room for a fixed number of items: Put waits while it is full, Take while it
// is empty; once closed both return at once (false / nothing). Thread-safe.
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}

  bool Put(T item) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }
  std::optional<T> Take() {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (closed_) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return item;
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_full_.notify_all();
    not_empty_.notify_all();
  }

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable not_full_, not_empty_;
  std::deque<T> items_;
  bool closed_ = false;
};

struct PipelineOptions {
  size_t queue_capacity = 10;   // per stage queue
  int consumers_per_queue = 5;
  // Pauses before a refused job is offered again to the transcode workers and to the
  // upload manager.
  std::chrono::milliseconds compress_reoffer{10'000};
  std::chrono::milliseconds upload_reoffer{3'000};
  // How often a stage waiting for a worker's result looks whether the pipeline stops.
  std::chrono::milliseconds stop_poll{250};
};

struct PipelineServices {
  // is_local, cloud_server, xToken, trans_video_rate/scale, hls_conf, recordings_dir,
  // trusted_proxies.
  std::shared_ptr<const ServiceConfigs> settings;
  // The server's own block store; the submissions live in its document store.
  std::shared_ptr<content::FileSystem> local_files;
  std::shared_ptr<media::TranscodeMgr> transcodes;
  std::shared_ptr<exchange::UploadMgr> uploads;
  // Where local streaming runs (is_local false); null: a thread of the uploader's own.
  std::shared_ptr<util::Executor> streaming;
  // Where each submission's progress is recorded (kind "recording"); null: nowhere.
  std::shared_ptr<metrics::ProgressRegistry> progress;
};

// The names of the four stages, in order, as the progress records show them.
inline constexpr const char* kStageNames[] = {"compress", "save", "upload", "commit"};
inline constexpr uint64_t kStageCount = 4;

// The raw file a hand-over names, checked: name (U+202A marks removed) taken as it is when
// absolute, else inside folder; it must resolve (symbolic links followed) to a regular file
// inside folder. The resolved path in *out; InvalidArgument saying why not otherwise.
Status ResolveRecordingFile(const std::string& folder, const std::string& name, std::string* out);

// Whether a client address is this machine's loopback (127.0.0.1, ::1 or ::ffff:127.0.0.1).
bool IsLoopbackPeer(const std::string& ip);

class RecordingUploader {
 public:
  RecordingUploader(PipelineServices services, PipelineOptions options = {});
  ~RecordingUploader();  // Stop
  RecordingUploader(const RecordingUploader&) = delete;
  RecordingUploader& operator=(const RecordingUploader&) = delete;

  // Starts the consumers of the four queues. Call once.
  void Start();
  // loadUnFinishedTasks: lists the unfinished submissions now (its failure is returned, and
  // start-up stops on it) and puts each back on the queue of its status on a thread of its
  // own, so a backlog larger than the queues never holds the caller up.
  Status LoadUnFinishedTasks();
  // The orderly stop: closes the queues, cuts short the waits of the stages running and
  // joins every thread. Submissions keep their stored status. Safe to call more than once.
  void Stop();

  // The hand-over of a decoded and checked submission: Init, PreSave, then onto the
  // compress queue (waiting while it is full). A store failure is returned.
  Status HandOver(RecordingSubmit* r);

  // The stage operations, as the consumers run them. Each returns the stage's error, or
  // Aborted when the stop cut it short.
  Status CompressVideo(RecordingSubmit& r);
  Status SaveLocal(RecordingSubmit& r);
  Status Upload(RecordingSubmit& r);
  Status Commit(RecordingSubmit& r);

  // <cloud_server without one trailing "/">/recordings/commit
  std::string CommitUrl() const;
  SubmitStore& submissions() { return store_; }
  const ServiceConfigs& settings() const { return *services_.settings; }
  // The single thread hand-overs run on: a hand-over that waits for room in a full queue
  // never holds a worker of the HTTP front.
  const std::shared_ptr<util::ThreadPoolExecutor>& hand_over_runner() const { return hand_over_; }

 private:
  // Stages by the status a submission has while it waits for them.
  enum class Stage { kAdded, kCompressed, kSaved, kUploaded };

  // A submission on its way, with its progress record (null without a registry).
  struct Item {
    RecordingSubmit r;
    std::shared_ptr<metrics::Progress> progress;
  };

  void Consume(Stage stage);
  void RunStage(Stage stage, Item item);
  void StoreStatus(RecordingSubmit& r);
  BoundedQueue<Item>* QueueOf(Stage stage);
  // A progress record for a submission about to be queued for stage (null without a
  // registry): the stages before it counted done.
  std::shared_ptr<metrics::Progress> Track(const RecordingSubmit& r, Stage stage);
  // Prepares local streaming of a saved submission (is_local false), on the streaming
  // executor; errors are only logged.
  void StartLocalStreaming(const RecordingSubmit& r);
  // Waits up to pause; false when the stop came first.
  bool Pause(std::chrono::milliseconds pause);
  bool Stopping() const;

  PipelineServices services_;
  PipelineOptions options_;
  SubmitStore store_;
  BoundedQueue<Item> added_, compressed_, saved_, uploaded_;
  std::shared_ptr<util::ThreadPoolExecutor> hand_over_;
  std::shared_ptr<util::ThreadPoolExecutor> own_streaming_;

  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  bool started_ = false;
  std::vector<std::thread> threads_;
};

// POST /vl/ready/go (WaitingForLecture): only from a loopback peer (the client address
// behind trusted proxies), else 403. "content" (query or form) is the submission as JSON:
// blank → 400; undecodable → 400 (logged "Error: %s, Error Json string: %s"); videoName or
// modelName not a regular file inside the recordings folder → 400 (logged); storing the
// submission fails → 500; else 200 once it is queued. Bare statuses without body.
void WaitingForLecture(RecordingUploader& uploader, Request& req, Response& res);

// Adds POST /vl/ready/go (no account check), run on the uploader's hand-over thread.
void RegisterReadyRoutes(net::Router& router, std::shared_ptr<RecordingUploader> uploader);

// InitLectureUploader, the start-up step: makes the recordings folder when missing, creates
// the uploader, starts its consumers and resumes the unfinished submissions. A failed
// listing is returned (start-up stops) and *out is left empty.
Status InitLectureUploader(PipelineServices services, PipelineOptions options,
                           std::shared_ptr<RecordingUploader>* out);

}  // namespace velmora::pipeline
