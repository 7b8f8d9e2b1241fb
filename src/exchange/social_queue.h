// The social upload queue: shared files waiting to be sent to the social cloud, and the
// consumers that send them. UPLOAD_QUEUE is a priority queue (smaller priority first); beside
// it, UPLOADING_FILES holds the ids that are queued and not yet taken by a consumer. Each
// consumer takes the first item, sends the file (one multipart request, streamed from the
// block store) and records the outcome; a failed send is queued again one priority lower,
// after a pause that grows with its failures, until the attempts run out and the file is
// marked failed for good.
//
// An id is never in the queue twice, and an id whose send is under way is not queued again
// (a re-queue meanwhile only resets the stored status; the send in flight decides the
// outcome). The queue lives in memory only: after a restart nothing is queued until a client
// re-queues.
//
// The outcome of a send (sent, or failed for good) is stored by a recorder thread of its own,
// so a consumer goes on to its next file without waiting for the store's commit; the outcomes
// that pile up during one commit are stored together in the next, one commit for many.
//
// Thread-safe. Start runs the consumer threads and the recorder; Stop ends them (a send in
// flight is cancelled and not retried; outcomes not yet stored are stored first) and is
// called before the queue goes away.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "content/block_file_system.h"
#include "exchange/social_files.h"
#include "util/pqueue.h"
#include "util/status.h"

namespace velmora::exchange::social {

// Paths of the two upload routes at the social cloud.
inline constexpr const char* URL_IMAGE_UPLOAD = "/private/image/commit";
inline constexpr const char* URL_VIDEO_UPLOAD = "/private/video/commit";

struct QueueItem {
  File file;
  int retryTimes = 0;  // failed attempts so far
  int priority = 0;    // smaller goes first
};

struct SocialQueueOptions {
  std::string base_url;  // URL_SOCIAL_CLOUD_BASE: scheme, host, optional port, no trailing "/"
  std::string token;     // SOCIAL_CLOUD_TOKEN, sent as "xtoken"; empty: nothing is ever queued
  int consumers = 10;
  int max_attempts = 15;
  // How long a consumer sleeps when it finds the queue empty; an item queued meanwhile, or
  // the end of a failed item's pause, wakes it sooner.
  std::chrono::milliseconds idle_sleep{3000};
  // Pause before the next attempt of a failed send: retry_pause times the failures so far,
  // at most max_retry_pause.
  std::chrono::milliseconds retry_pause{10'000};
  std::chrono::milliseconds max_retry_pause{300'000};
  // A send has no overall time limit; a peer that cannot be reached within connect_timeout,
  // or moves no byte for stall_timeout, fails the attempt (so a silent cloud cannot hold a
  // consumer for ever).
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds stall_timeout{300'000};
};

class SocialQueue {
 public:
  SocialQueue(std::shared_ptr<content::FileSystem> fs, SocialQueueOptions options);
  ~SocialQueue();  // Stop()
  SocialQueue(const SocialQueue&) = delete;
  SocialQueue& operator=(const SocialQueue&) = delete;

  // Starts the consumer threads (once).
  void Start();
  // Ends the consumers and joins them; a send in flight is cancelled. Items still queued stay
  // where they are (and are lost with the queue). Safe to call more than once.
  void Stop();

  // Queues the item unless the token is empty, its id is queued already or being sent.
  void Add(QueueItem item);
  // The ids in UPLOADING_FILES (queued, not yet taken).
  std::vector<std::string> Uploading() const;
  // How many consumers are waiting for work right now (found nothing to send).
  int IdleConsumers() const;
  bool Enabled() const { return !options_.token.empty(); }

  // One attempt for the item, as a consumer makes it: the send, then the bookkeeping
  // (requeue or final status; the status is handed to the recorder while it runs, else
  // stored before Work returns). Exposed for tests; consumers call it.
  void Work(QueueItem item);
  // The send alone: OK when the cloud answered 200 to the complete body. Failures:
  // InvalidArgument "Unsupported category: %s" (nothing sent), the transport's error, the
  // block read error, or "File %s upload failed,http status: %d".
  util::Status Upload(const File& file);

 private:
  struct Delayed {
    std::chrono::steady_clock::time_point due;
    QueueItem item;
  };
  // A final status to store: kSent, or kFailed with the error.
  struct Outcome {
    std::string id;
    std::string name;  // for the log
    int64_t status = 0;
    std::string err_message;
  };
  void Consume();
  // Hands the outcome to the recorder, or stores it here when no recorder runs.
  void Record(Outcome outcome);
  void RecordLoop();
  // Stores the outcomes (the last one per id), one write per distinct status and message.
  void Store(std::vector<Outcome> outcomes);
  // Moves the delayed items that are due into the queue (under mu_).
  void PromoteDue(std::chrono::steady_clock::time_point now);

  std::shared_ptr<content::FileSystem> fs_;
  SocialQueueOptions options_;
  SocialFileStore files_;
  util::PQueue<QueueItem, int> queue_;

  mutable std::mutex mu_;
  std::condition_variable wake_;  // an item queued, a pause ending sooner, or the stop
  std::set<std::string> uploading_;  // UPLOADING_FILES
  std::set<std::string> sending_;    // ids whose send is under way
  std::vector<Delayed> delayed_;     // failed items waiting out their pause (ids in uploading_)
  int idle_ = 0;                     // consumers waiting in wake_
  bool started_ = false;
  bool stopping_ = false;
  std::atomic<bool> cancel_{false};  // ends sends in flight (Stop)
  std::vector<std::thread> threads_;

  std::mutex record_mu_;
  std::condition_variable record_wake_;  // an outcome to store, or the stop
  std::vector<Outcome> outcomes_;        // waiting for the recorder
  bool recording_ = false;               // the recorder runs and takes outcomes
  bool record_stop_ = false;
  std::thread recorder_;
};

}  // namespace velmora::exchange::social
