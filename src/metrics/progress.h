// Progress of long work, in memory: each upload-manager task, transcode job, device install
// and recording-pipeline item holds a Progress handle and moves it along; the registry lists
// them (GET /debug/tasks) and sums them up for the metrics.
//
//   auto p = registry->Start("upload", task_id, file_size, "bytes");   // state "queued"
//   p->SetState("running");
//   p->Advance(block_size);            // per acknowledged block
//   p->Finish();                       // or p->Fail(status.message())
//
// The recording pipeline records each item as kind "recording", its stages as states:
//
//   auto p = registry->Start("recording", recording_id, stages, "steps");
//   p->SetState("transcode");  p->Advance(1);   // per stage begun / ended
//   p->Finish();
//
// so that /metrics shows velmora_tasks{kind="recording",state="<stage>"}.
//
// A record stays listed while its work runs; once finished or failed it is kept among the
// last kKeepFinished finished records so an operator still sees how it ended. A handle
// dropped without Finish or Fail counts as failed with "abandoned". Everything is
// thread-safe; Advance is one relaxed atomic add.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::metrics {

class ProgressRegistry;

// States every kind shares; a kind may use states of its own in between (a pipeline stage).
inline constexpr const char* kStateQueued = "queued";
inline constexpr const char* kStateRunning = "running";
inline constexpr const char* kStateDone = "done";
inline constexpr const char* kStateFailed = "failed";

class Progress {
 public:
  ~Progress();  // an unfinished record fails with "abandoned"
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Adds n to the units done (bytes or steps).
  void Advance(uint64_t n);
  // Sets the units done (never above what the work reports as total; no check here).
  void SetDone(uint64_t n);
  // Sets the units done before this record began (work resumed after a restart): shown as
  // done, not counted among the units done by this process.
  void ResumeAt(uint64_t n);
  // Sets the total (0: unknown).
  void SetTotal(uint64_t n);
  // A state of the work ("queued", "running", a stage name). Ignored once finished.
  void SetState(std::string state);
  // Records an error the work goes on after (a retried block): shown as the last error.
  void NoteError(std::string error);
  // Ends the record: done, or failed with its error. The first of them counts; later calls
  // are ignored.
  void Finish();
  void Fail(std::string error);

  uint64_t done() const { return done_.load(std::memory_order_relaxed); }
  uint64_t total() const { return total_.load(std::memory_order_relaxed); }
  std::string state() const;
  bool finished() const { return finished_.load(); }
  const std::string& kind() const { return kind_; }
  const std::string& id() const { return id_; }

 private:
  friend class ProgressRegistry;
  struct Totals {
    std::atomic<uint64_t> units{0};
    std::atomic<uint64_t> ok{0};
    std::atomic<uint64_t> failed{0};
    std::string unit;
  };
  Progress(std::weak_ptr<ProgressRegistry> registry, std::shared_ptr<Totals> totals, std::string kind,
           std::string id, uint64_t total, std::string unit, int64_t started_ms);
  nlohmann::json ToJson() const;
  void End(const char* state, std::string error);

  std::weak_ptr<ProgressRegistry> registry_;
  const std::shared_ptr<Totals> totals_;
  const std::string kind_;
  const std::string id_;
  const std::string unit_;
  const int64_t started_ms_;  // Unix milliseconds
  std::atomic<uint64_t> done_{0};
  std::atomic<uint64_t> total_{0};
  std::atomic<bool> finished_{false};
  mutable std::mutex mu_;  // state_, error_, ended_ms_
  std::string state_ = kStateQueued;
  std::string error_;
  int64_t ended_ms_ = 0;
};

class ProgressRegistry : public std::enable_shared_from_this<ProgressRegistry> {
 public:
  static constexpr size_t kKeepFinished = 100;

  static std::shared_ptr<ProgressRegistry> Create() {
    return std::shared_ptr<ProgressRegistry>(new ProgressRegistry());
  }

  // A new record of work of this kind ("upload", "transcode", "install", "recording"), in
  // state "queued". unit names what done and total count ("bytes", "steps").
  std::shared_ptr<Progress> Start(std::string kind, std::string id, uint64_t total, std::string unit = "bytes");

  // Every record: the running ones, then the finished ones kept, newest first:
  // [{"kind","id","state","done","total","unit","started","ended","error"}]. Times are Unix
  // milliseconds; "ended" is 0 while the work runs.
  nlohmann::json ToJson() const;

  // Sums for the metrics.
  struct KindSummary {
    std::map<std::string, uint64_t> by_state;  // records running now, by state
    uint64_t done_units = 0;                   // units done, every record ever (a counter)
    uint64_t finished_ok = 0;                  // records ever finished
    uint64_t finished_failed = 0;              // records ever failed
    std::string unit;
  };
  std::map<std::string, KindSummary> Summary() const;

 private:
  friend class Progress;
  ProgressRegistry() = default;
  // The record has ended: off the running list, onto the finished one.
  void Ended(const Progress* p);

  mutable std::mutex mu_;
  // Running records by address (compared without locking the weak pointer, so a record
  // never ends inside the registry's lock).
  std::list<std::pair<const Progress*, std::weak_ptr<Progress>>> active_;
  std::deque<nlohmann::json> finished_;  // newest first
  std::map<std::string, std::shared_ptr<Progress::Totals>> totals_;  // by kind; never removed
};

}  // namespace velmora::metrics
