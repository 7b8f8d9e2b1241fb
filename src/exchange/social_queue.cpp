#include "exchange/social_queue.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <stdexcept>

#include "content/anchor_routes.h"
#include "core/log.h"
#include "core/strings.h"
#include "exchange/web_page.h"

namespace velmora::exchange::social {

namespace {

using Clock = std::chrono::steady_clock;

// The multipart body of one send, made while it is sent: the fields "appId", "albumId" and
// "videoName" in that order, then the file part "file" whose bytes come from the block
// store. Its length is known up front (Content-Length). complete turns true once the last
// byte has been handed out.
class SendBody final : public BodySource {
 public:
  SendBody(const std::string& boundary, const File& file, std::unique_ptr<BodySource> content,
           std::shared_ptr<bool> complete)
      : content_(std::move(content)), content_size_(static_cast<uint64_t>(file.size)), complete_(std::move(complete)) {
    auto field = [&](const char* name, const std::string& value) {
      head_ += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n" +
               value + "\r\n";
    };
    field("appId", file.appId);
    field("albumId", file.albumId);
    field("videoName", file.name);
    head_ += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
             EscapePartName(file.name) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    tail_ = "\r\n--" + boundary + "--\r\n";
  }

  std::optional<uint64_t> Size() const override { return head_.size() + content_size_ + tail_.size(); }

  size_t Read(char* buf, size_t cap) override {
    if (stage_ == 0) {
      if (size_t n = Copy(head_, buf, cap)) return n;
      stage_ = 1;
      at_ = 0;
    }
    if (stage_ == 1) {
      if (size_t n = content_->Read(buf, cap)) return n;  // throws when a block cannot be read
      stage_ = 2;
    }
    size_t n = Copy(tail_, buf, cap);
    // The sender stops asking once the announced length is out, so the last byte handed
    // out, not a read of nothing, marks the body complete.
    if (at_ == tail_.size()) *complete_ = true;
    return n;
  }

 private:
  size_t Copy(const std::string& from, char* buf, size_t cap) {
    size_t n = std::min(cap, from.size() - at_);
    std::copy_n(from.data() + at_, n, buf);
    at_ += n;
    return n;
  }

  std::string head_, tail_;
  std::unique_ptr<BodySource> content_;
  uint64_t content_size_;
  std::shared_ptr<bool> complete_;
  int stage_ = 0;  // 0 head, 1 file content, 2 tail
  size_t at_ = 0;
};

}  // namespace

SocialQueue::SocialQueue(std::shared_ptr<content::FileSystem> fs, SocialQueueOptions options)
    : fs_(std::move(fs)),
      options_(std::move(options)),
      files_(fs_->GetStorageEngine()),
      queue_([](const int& a, const int& b) { return a < b; }) {}

SocialQueue::~SocialQueue() { Stop(); }

void SocialQueue::Start() {
  std::lock_guard lock(mu_);
  if (started_ || stopping_) return;
  started_ = true;
  {
    std::lock_guard record_lock(record_mu_);
    recording_ = true;
  }
  recorder_ = std::thread([this] { RecordLoop(); });
  for (int i = 0; i < options_.consumers; ++i) threads_.emplace_back([this] { Consume(); });
}

void SocialQueue::Stop() {
  std::vector<std::thread> threads;
  std::thread recorder;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cancel_ = true;
    threads.swap(threads_);
    recorder.swap(recorder_);
  }
  wake_.notify_all();
  for (auto& t : threads) t.join();
  // The consumers are gone: the recorder stores what they left and ends.
  {
    std::lock_guard lock(record_mu_);
    record_stop_ = true;
  }
  record_wake_.notify_all();
  if (recorder.joinable()) recorder.join();
}

void SocialQueue::Add(QueueItem item) {
  if (options_.token.empty()) return;
  {
    std::lock_guard lock(mu_);
    const std::string& id = item.file.id;
    if (uploading_.count(id) || sending_.count(id)) return;
    uploading_.insert(id);
    const int priority = item.priority;
    queue_.Push(std::move(item), priority);
  }
  // A consumer waiting for work takes it now, not after its idle sleep.
  wake_.notify_one();
}

std::vector<std::string> SocialQueue::Uploading() const {
  std::lock_guard lock(mu_);
  return {uploading_.begin(), uploading_.end()};
}

int SocialQueue::IdleConsumers() const {
  std::lock_guard lock(mu_);
  return idle_;
}

void SocialQueue::PromoteDue(Clock::time_point now) {
  auto due = std::partition(delayed_.begin(), delayed_.end(), [&](const Delayed& d) { return d.due > now; });
  for (auto it = due; it != delayed_.end(); ++it) {
    const int priority = it->item.priority;
    queue_.Push(std::move(it->item), priority);
  }
  delayed_.erase(due, delayed_.end());
}

void SocialQueue::Consume() {
  for (;;) {
    std::optional<util::PQueue<QueueItem, int>::Item> next;
    {
      std::unique_lock lock(mu_);
      if (stopping_) return;
      const auto now = Clock::now();
      PromoteDue(now);
      next = queue_.Pop();
      if (!next) {
        // Nothing to send: wait for an item (Add wakes one consumer), for the first failed
        // item's pause to end, or at most the idle sleep, then look again.
        auto until = now + options_.idle_sleep;
        for (const Delayed& d : delayed_) until = std::min(until, d.due);
        ++idle_;
        wake_.wait_until(lock, until);
        --idle_;
        continue;
      }
    }
    try {
      Work(std::move(next->value));
    } catch (const std::exception& e) {
      log::Error(Sprintf("social upload consumer: %s", e.what()));
    }
  }
}

void SocialQueue::Work(QueueItem item) {
  const std::string id = item.file.id;
  {
    std::lock_guard lock(mu_);
    uploading_.erase(id);
    sending_.insert(id);
  }
  util::Status st = Upload(item.file);
  std::unique_lock lock(mu_);
  sending_.erase(id);
  if (st.ok()) {
    lock.unlock();
    Record(Outcome{id, item.file.name, kSent, item.file.errMessage});
    return;
  }
  log::Error(Sprintf("Upload file %s to the social cloud failed, error: %s", item.file.name.c_str(),
                     st.message().c_str()));
  if (stopping_) return;  // cut short by the stop: not an attempt of the file's
  ++item.retryTimes;
  if (item.retryTimes < options_.max_attempts) {
    ++item.priority;
    if (uploading_.count(id)) return;  // queued again meanwhile
    uploading_.insert(id);
    const auto pause = std::min(options_.retry_pause * item.retryTimes, options_.max_retry_pause);
    delayed_.push_back(Delayed{Clock::now() + pause, std::move(item)});
    lock.unlock();
    // A waiting consumer may be due to wake later than this item's pause ends.
    wake_.notify_one();
    return;
  }
  lock.unlock();
  Record(Outcome{id, item.file.name, kFailed, st.message()});
}

void SocialQueue::Record(Outcome outcome) {
  {
    std::lock_guard lock(record_mu_);
    if (recording_) {
      outcomes_.push_back(std::move(outcome));
      record_wake_.notify_one();
      return;
    }
  }
  std::vector<Outcome> one;
  one.push_back(std::move(outcome));
  Store(std::move(one));
}

void SocialQueue::RecordLoop() {
  for (;;) {
    std::vector<Outcome> batch;
    {
      std::unique_lock lock(record_mu_);
      record_wake_.wait(lock, [&] { return record_stop_ || !outcomes_.empty(); });
      if (outcomes_.empty()) {
        recording_ = false;  // stopping: later outcomes are stored by whoever records them
        return;
      }
      batch.swap(outcomes_);
    }
    try {
      Store(std::move(batch));
    } catch (const std::exception& e) {
      log::Error(Sprintf("social upload recorder: %s", e.what()));
    }
  }
}

void SocialQueue::Store(std::vector<Outcome> outcomes) {
  // The stored fields are the same whatever came before, so only each id's last outcome counts.
  std::set<std::string> seen;
  std::map<std::pair<int64_t, std::string>, std::vector<Outcome>> groups;
  for (auto it = outcomes.rbegin(); it != outcomes.rend(); ++it) {
    if (!seen.insert(it->id).second) continue;
    groups[{it->status, it->err_message}].push_back(std::move(*it));
  }
  auto failed = [](const Outcome& o, const std::string& why) {
    // The two texts differ by a space, as they always have.
    const char* format = o.status == kSent ? "Update File %s status failed, error: %s" : "Update File %s status failed,error: %s";
    log::Error(Sprintf(format, o.name.c_str(), why.c_str()));
  };
  for (auto& [key, group] : groups) {
    const auto& [status, err_message] = key;
    if (group.size() == 1) {
      if (util::Status u = files_.Update(group[0].id, status, err_message); !u.ok()) failed(group[0], u.message());
      continue;
    }
    std::vector<std::string> ids;
    for (const Outcome& o : group) ids.push_back(o.id);
    std::vector<std::string> missing;
    if (util::Status u = files_.UpdateMany(ids, status, err_message, &missing); !u.ok()) {
      for (const Outcome& o : group) failed(o, u.message());
      continue;
    }
    for (const Outcome& o : group) {
      if (std::find(missing.begin(), missing.end(), o.id) != missing.end()) failed(o, "no such file");
    }
  }
}

util::Status SocialQueue::Upload(const File& file) {
  const char* path = file.category == "image" ? URL_IMAGE_UPLOAD : file.category == "video" ? URL_VIDEO_UPLOAD : nullptr;
  if (path == nullptr) return util::Status::InvalidArgument(Sprintf("Unsupported category: %s", file.category.c_str()));
  WebPage page;
  page.Url = options_.base_url + path;
  page.Method = "POST";
  page.Header = std::make_unique<Headers>();
  page.Header->Set("xtoken", options_.token);
  const std::string boundary = NewBoundary();
  page.BodyType = "multipart/form-data; boundary=" + boundary;
  auto complete = std::make_shared<bool>(false);
  page.Body = std::make_unique<SendBody>(
      boundary, file, content::SizedBlocksBody(fs_, file.blocks, static_cast<uint64_t>(file.size)), complete);
  page.ConnectTimeout = options_.connect_timeout;
  page.StallTimeout = options_.stall_timeout;
  page.Cancelled = [this] { return cancel_.load(); };
  if (util::Status st = page.DoRequest(); !st.ok()) return st;
  if (page.StatusCode != 200) {
    return util::Status::IOError(Sprintf("File %s upload failed,http status: %d", file.name.c_str(), page.StatusCode));
  }
  if (!*complete) return util::Status::IOError(Sprintf("File %s upload failed: the body was not sent whole", file.name.c_str()));
  return util::Status::OK();
}

}  // namespace velmora::exchange::social
