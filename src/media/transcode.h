// The transcode workers: a fixed pool re-encoding videos with ConvertVideo, as many at once
// as the machine takes. Submitting never waits: a job is taken only when a worker is idle
// right now, otherwise the submitter is told to come back later.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "util/status.h"

namespace velmora::metrics {
class Progress;
class ProgressRegistry;
}

namespace velmora::media {

// The encoder refused a further hardware session (the pool's own wording).
inline constexpr util::Failure ERR_TRANS_GPU_SESSION_LIMIT{"Reached GPU session limit"};

// Per job: video bit rate in kbit/s and the ffmpeg scale expression.
struct TransConfig {
  int videoRateInKb = 1000;
  std::string videoScale = "-1:720";
};

// The result of one job: the encoded MP4 (the submitter's to remove), or the error.
struct Notify {
  std::string VideoFile;
  util::Status Errmsg;
};

// A submitter's result channel: holds up to `capacity` results. The worker offers its result
// once and drops it when the channel is full at that moment.
class NotifyChannel {
 public:
  explicit NotifyChannel(size_t capacity = 1) : capacity_(capacity) {}
  // Puts n when there is room; false (n dropped) otherwise. Never waits.
  bool TryPut(Notify n);
  // Waits for a result.
  Notify Take();
  // A result if one is there.
  std::optional<Notify> TryTake();
  // Waits at most bound for a result; nothing when none came.
  std::optional<Notify> TakeFor(std::chrono::milliseconds bound);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Notify> items_;
  size_t capacity_;
};

// Workers and encoder threads per job for a machine.
struct PoolSize {
  int maxSessions = 1;
  int threadPerTask = 1;
};
// With the hardware encoder 2 x 2; else by logical processors: <=4 1x1, 5-6 1x2, 7-8 2x2,
// 9-12 2x3, 13-16 2x5, 17-32 3x5, more 4x6.
PoolSize TranscodePoolSize(bool use_gpu, unsigned processors);

class TranscodeMgr {
 public:
  // use_gpu is read at each job (the probe at start-up may have cleared it).
  using GpuSetting = std::function<bool()>;

  // Makes the manager; the work folder is created if missing (an error there is ignored).
  static std::shared_ptr<TranscodeMgr> CreateTranscodeMgr(int max_sessions, int threads_per_task,
                                                          std::string work_dir, GpuSetting use_gpu);
  ~TranscodeMgr();  // Stop()

  // Starts maxSessions workers. Call once.
  void Start();

  // Hands the job to an idle worker: true when one took it; false at once when none was
  // idle (nothing is kept: try again later). The result goes to *notify once the job ends;
  // notify must outlive the job.
  bool SubmitFileTask(const std::string& path, const TransConfig& config, std::shared_ptr<NotifyChannel> notify);

  // The orderly stop: no job is taken any more; waits for the jobs running to end.
  void Stop();

  // Records each job's progress (kind "transcode", the input's file name, one step) in
  // registry from now on. Thread-safe.
  void RecordInto(std::shared_ptr<metrics::ProgressRegistry> registry);

  int maxSessions() const { return max_sessions_; }
  int threadPerTask() const { return thread_per_task_; }
  const std::string& workDir() const { return work_dir_; }

 private:
  struct Job {
    std::string path;
    std::shared_ptr<NotifyChannel> notify;
    int64_t addTime = 0;
    int64_t doneTime = 0;
    TransConfig transConfig;
    std::shared_ptr<metrics::Progress> record;  // null: not recorded
  };

  TranscodeMgr(int max_sessions, int threads_per_task, std::string work_dir, GpuSetting use_gpu);
  void Worker();
  Notify Run(const Job& job);

  const int max_sessions_;
  const int thread_per_task_;
  const std::string work_dir_;
  const GpuSetting use_gpu_;

  // The hand-over point: a job is placed only while a worker waits for one.
  std::mutex mu_;
  std::condition_variable cv_;
  int idle_ = 0;                 // workers waiting, not yet promised a job
  std::deque<Job> handed_;       // jobs promised to waiting workers (never more than idle ones)
  bool stopping_ = false;
  std::vector<std::thread> workers_;
  std::shared_ptr<metrics::ProgressRegistry> progress_;  // mu_
};

// Sizes, creates and starts the process's manager from the settings (use_gpu as left by the
// start-up probe) and the number of logical processors.
std::shared_ptr<TranscodeMgr> InitTranscodeMgr(std::shared_ptr<const ServiceConfigs> settings);

}  // namespace velmora::media
