// The file upload manager: copies files from the server's local block store (or a local
// path, or bytes in memory) to the cloud server in the background. A file is cut into the
// 4 MiB blocks of the block file system; the blocks go to the cloud's "/blocks/upload"
// several at a time, then "/files/mark" tells the cloud which blocks make up the file. The
// cloud answers as this server's own block routes do, so by default it is this server.
//
// Threads: one notifier and 5 upload workers of the manager's own (never the HTTP worker
// pool), and per running task one reader (the task's worker thread) and 3 or 5 senders. The
// reader hands blocks to the senders without a buffer, so a task holds at most one block
// per sender plus the one being read. At most 5 tasks are in flight at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "exchange/web_page.h"
#include "util/status.h"

namespace velmora::content {
class FileSystem;
}
namespace velmora::metrics {
class ProgressRegistry;
}

namespace velmora::exchange {

// A bounded queue of task outcomes (OK or the task's error) from the manager to a submitter.
// The manager offers each outcome once without waiting: a channel without room loses it.
// Thread-safe.
class ResultChannel {
 public:
  explicit ResultChannel(size_t capacity = 1) : capacity_(capacity) {}
  // Adds the outcome when there is room; false (outcome dropped) when full.
  bool TryPut(util::Status outcome);
  // Waits for the next outcome.
  util::Status Receive();
  // Waits at most `bound` for the next outcome; false when none came.
  bool ReceiveFor(std::chrono::milliseconds bound, util::Status* outcome);
  size_t size() const;

 private:
  size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<util::Status> items_;
};

// Progress of one task. Only StatusFailed is read back (by the notifier).
struct UpdProgress {
  int BlocksCount = 0;
  int FinishedCount = 0;    // blocks the cloud acknowledged
  float Progress = 0;       // FinishedCount / BlocksCount
  int64_t AddTime = 0;      // seconds since 1970: submission
  int64_t Timestamp = 0;    // seconds since 1970: last acknowledged block
  util::Status StatusFailed;  // OK after success
};

struct UploadMgrOptions {
  std::chrono::milliseconds retry_pause{10'000};      // before a block or mark is sent again
  std::chrono::milliseconds read_retry_pause{1'000};  // before a local block read is tried again
  std::chrono::milliseconds stall_timeout{300'000};   // no byte moving for this long ends a request
  std::chrono::milliseconds connect_timeout{30'000};
  // Told of every pause before it starts (what: "block", "mark" or "read"); may be empty.
  std::function<void(std::string_view what, std::chrono::milliseconds pause)> on_pause;
  // Where each task's progress is recorded (kind "upload", its id, bytes of the file
  // acknowledged by the cloud); null: nowhere.
  std::shared_ptr<metrics::ProgressRegistry> progress;
};

// The two requests to the cloud, each with the header "xtoken". Each returns the transport
// error (OK when an answer came, whatever its status) and leaves the answer's status and body
// in *page; the answer body is read and closed before returning.
//   HelpUploadOneBlock: POST url, multipart with one file part "block" (file name "block").
//   HelpMarkFile: POST url, form "fileHash" and "blockHashes" (joined with ",").
// `tune` gives the time limits and the stop hook (Cancelled) the request is sent with.
util::Status HelpUploadOneBlock(const std::string& url, const std::string& xtoken, std::string_view block,
                                const WebPage& tune, WebPage* page);
util::Status HelpMarkFile(const std::string& url, const std::string& xtoken, const std::string& file_hash,
                          const std::vector<std::string>& block_hashes, const WebPage& tune, WebPage* page);

class UploadMgr {
 public:
  static constexpr size_t kMaxTasks = 5;
  static constexpr int kWorkers = 5;

  // A manager over the local block store `files`, sending to `cloud_server` (one trailing "/"
  // removed) with `xtoken`. No thread runs before Start.
  UploadMgr(std::shared_ptr<content::FileSystem> files, std::string cloud_server, std::string xtoken,
            UploadMgrOptions options = {});
  ~UploadMgr();  // Stop
  UploadMgr(const UploadMgr&) = delete;
  UploadMgr& operator=(const UploadMgr&) = delete;

  // Starts the notifier and the upload workers. Call once.
  void Start();

  // Accepts a task and answers true, or answers false when 5 tasks are in flight (or the
  // manager is stopped). The source is the first that applies: file_hash non-blank after
  // trimming (a file of the local block store), path non-blank after trimming (a local file),
  // content present (bytes in memory). `notify` (may be null) is offered the outcome once.
  bool SubmitFileTask(const std::string& file_hash, const std::string& path,
                      std::shared_ptr<const std::string> content, std::shared_ptr<ResultChannel> notify);

  // The orderly stop: refuses new tasks, ends the pauses and the requests in flight, and
  // joins every thread. Tasks cut short are not reported. Safe to call more than once.
  void Stop();

  const std::string& cloud_server() const { return cloud_server_; }
  // Tasks accepted and not yet reported.
  size_t InFlight() const;
  // Waits at most `bound` until no task is in flight; true when none is.
  bool WaitIdle(std::chrono::milliseconds bound);

 private:
  struct Task;
  struct Run;

  void WorkerLoop();
  void NotifierLoop();
  util::Status RunTask(Task& task, Run& run);
  util::Status UploadByHash(Task& task, Run& run);
  util::Status UploadByPath(Task& task, Run& run, const std::string& path);
  util::Status UploadContent(Task& task, Run& run, const std::string& content);
  // Sends one block until the cloud gives a final answer (or the task or manager ends).
  util::Status SendBlock(Task& task, Run& run, std::string_view block);
  // Marks the file; blocks a mark answer lists as missing are sent again first.
  util::Status MarkFile(Task& task, Run& run, const std::function<util::Status(const std::string&, std::string*)>& block_of);
  // Waits `pause`, or less when the task fails or the manager stops; false in those cases.
  bool Pause(Run& run, std::string_view what, std::chrono::milliseconds pause);
  WebPage Tuning() const;
  bool Stopping() const;

  std::shared_ptr<content::FileSystem> files_;
  std::string cloud_server_;
  std::string xtoken_;
  UploadMgrOptions options_;

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  bool started_ = false;
  std::atomic<bool> stopping_{false};
  std::map<std::string, std::shared_ptr<Task>> in_flight_;  // accepted, not yet reported
  std::deque<std::shared_ptr<Task>> upload_queue_;          // waiting for a worker
  std::deque<std::string> notify_queue_;                    // finished task ids
  std::vector<Run*> running_;                               // tasks being worked on
  std::vector<std::thread> threads_;
};

// Makes the manager and starts its workers (the start-up step).
std::shared_ptr<UploadMgr> InitFileUploadMgr(std::shared_ptr<content::FileSystem> files,
                                             const std::string& cloud_server, const std::string& xtoken,
                                             UploadMgrOptions options = {});

}  // namespace velmora::exchange
