/*
 * Runs video encodes on a fixed set of threads and returns each outcome through the submitter's
 * own channel. SubmitFileTask accepts a job only against an idle worker, counted in idle_, and
 * queues it in handed_; a worker picks it up, has Run encode it and offers the outcome to the
 * job's channel. One mutex guards the count, the queue, the stop flag and the registry, and the
 * encoding happens outside it. Workers exist only after Start, and Stop is final.
 */
#include "media/transcode.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "core/log.h"
#include "core/strings.h"
#include "media/video_tools.h"
#include "metrics/progress.h"
#include "util/ids.h"

namespace velmora::media {

namespace fs = std::filesystem;
using util::Status;

bool NotifyChannel::TryPut(Notify n) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (items_.size() >= capacity_) return false;
    items_.push_back(std::move(n));
  }
  cv_.notify_one();
  return true;
}

Notify NotifyChannel::Take() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return !items_.empty(); });
  Notify n = std::move(items_.front());
  items_.pop_front();
  return n;
}

std::optional<Notify> NotifyChannel::TryTake() {
  std::lock_guard<std::mutex> lock(mu_);
  if (items_.empty()) return std::nullopt;
  Notify n = std::move(items_.front());
  items_.pop_front();
  return n;
}

// The condition is tested once more when the time runs out, so a result that arrives at the last
// moment is still returned.
std::optional<Notify> NotifyChannel::TakeFor(std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!cv_.wait_for(lock, bound, [&] { return !items_.empty(); })) return std::nullopt;
  Notify n = std::move(items_.front());
  items_.pop_front();
  return n;
}

// On 16 processors the answer is 2 workers with 5 threads each, 10 encoder threads in all. With
// the GPU the thread count does not affect the encode, since onePass passes -threads only to the
// software encoder.
PoolSize TranscodePoolSize(bool use_gpu, unsigned n) {
  if (use_gpu) return {2, 2};
  if (n <= 4) return {1, 1};
  if (n <= 6) return {1, 2};
  if (n <= 8) return {2, 2};
  if (n <= 12) return {2, 3};
  if (n <= 16) return {2, 5};
  if (n <= 32) return {3, 5};
  return {4, 6};
}

TranscodeMgr::TranscodeMgr(int max_sessions, int threads_per_task, std::string work_dir, GpuSetting use_gpu)
    : max_sessions_(max_sessions < 1 ? 1 : max_sessions),
      thread_per_task_(threads_per_task < 1 ? 1 : threads_per_task),
      work_dir_(std::move(work_dir)),
      use_gpu_(std::move(use_gpu)) {}

std::shared_ptr<TranscodeMgr> TranscodeMgr::CreateTranscodeMgr(int max_sessions, int threads_per_task,
                                                               std::string work_dir, GpuSetting use_gpu) {
  std::error_code ec;
  fs::create_directories(work_dir, ec);
  return std::shared_ptr<TranscodeMgr>(
      new TranscodeMgr(max_sessions, threads_per_task, std::move(work_dir), std::move(use_gpu)));
}

TranscodeMgr::~TranscodeMgr() { Stop(); }

void TranscodeMgr::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!workers_.empty() || stopping_) return;
  for (int i = 0; i < max_sessions_; ++i) workers_.emplace_back([this] { Worker(); });
}

bool TranscodeMgr::SubmitFileTask(const std::string& path, const TransConfig& config,
                                  std::shared_ptr<NotifyChannel> notify) {
  Job job;
  job.path = path;
  job.notify = std::move(notify);
  job.addTime = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  job.transConfig = config;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_ || idle_ == 0) return false;
    // Lowering the count here reserves a worker before it has woken: with two idle, two quick
    // submissions succeed and a third is refused. Right after Start the count can still be 0, so a
    // first submission may be refused too.
    --idle_;
    if (progress_) job.record = progress_->Start("transcode", fs::path(path).filename().string(), 1, "steps");
    handed_.push_back(std::move(job));
  }
  cv_.notify_one();
  return true;
}

void TranscodeMgr::RecordInto(std::shared_ptr<metrics::ProgressRegistry> registry) {
  std::lock_guard<std::mutex> lock(mu_);
  progress_ = std::move(registry);
}

// Swapping the threads out under the lock leaves a second call nothing to join. The join runs
// without the lock because the workers need it to finish.
void TranscodeMgr::Stop() {
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    workers.swap(workers_);
  }
  cv_.notify_all();
  for (std::thread& t : workers) t.join();
}

void TranscodeMgr::Worker() {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mu_);
      ++idle_;
      // After the wake-up the queue decides, not the flag, so a job accepted before Stop is still
      // run.
      cv_.wait(lock, [&] { return stopping_ || !handed_.empty(); });
      if (handed_.empty()) return;  // stopping, nothing promised
      job = std::move(handed_.front());
      handed_.pop_front();
    }
    if (job.record) job.record->SetState(metrics::kStateRunning);
    Notify result = Run(job);
    // The record is settled first, because the offer below moves the result away.
    if (job.record && result.Errmsg.ok()) {
      job.record->Advance(1);
      job.record->Finish();
    } else if (job.record) {
      job.record->Fail(result.Errmsg.message());
    }
    if (job.notify && !job.notify->TryPut(std::move(result))) {
      log::Warn("Transcode: the result for " + job.path + " was not taken and is dropped.");
    }
  }
}

Notify TranscodeMgr::Run(const Job& job) {
  Notify n;
  std::error_code ec;
  if (!fs::exists(job.path, ec) || ec) {
    n.Errmsg = Status::NotFound("can not read the input video file.");
    return n;
  }
  const std::string name = util::GenUniqueString(16);
  const bool gpu = use_gpu_ ? use_gpu_() : false;
  std::string out;
  Status st = ConvertVideo(job.path, work_dir_, name, gpu, thread_per_task_, job.transConfig.videoRateInKb,
                           job.transConfig.videoScale, &out);
  if (!st.ok()) {
    fs::remove(getAbsPath(work_dir_, name + ".mp4"), ec);
    n.Errmsg = st.Is(ERR_GPU_SESSION_LIMIT) ? Status::Because(ERR_TRANS_GPU_SESSION_LIMIT) : st;
    return n;
  }
  n.VideoFile = out;
  return n;
}

// hardware_concurrency may answer 0, which is raised to 1 and without the GPU gives one worker
// with one thread. The worker count stays as sized here, while the GPU setting is read again for
// each job.
std::shared_ptr<TranscodeMgr> InitTranscodeMgr(std::shared_ptr<const ServiceConfigs> settings) {
  const bool gpu = settings->HlsConfig.UseGPU;
  const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  PoolSize size = TranscodePoolSize(gpu, cpus);
  log::Info(Sprintf("Initializing transcode manager: %d workers, %d threads per job.", size.maxSessions,
                    size.threadPerTask));
  auto mgr = TranscodeMgr::CreateTranscodeMgr(size.maxSessions, size.threadPerTask, settings->HlsConfig.WorkDir,
                                              [settings] { return settings->HlsConfig.UseGPU; });
  mgr->Start();
  return mgr;
}

}  // namespace velmora::media
