#include "exchange/upload_mgr.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

#include "content/block_file_system.h"
#include "content/hashing.h"
#include "core/log.h"
#include "core/strings.h"
#include "metrics/progress.h"
#include "util/encoding.h"
#include "util/ids.h"

namespace velmora::exchange {

namespace {

using util::Status;
using content::Irrecoverable;

// The size of a stored file from its block list: every block but the last is a whole block;
// the last is opened for its length. 0 when it cannot be opened (the upload then fails on
// reading it anyway).
uint64_t StoredFileSize(content::FileSystem& files, const std::vector<std::string>& blocks) {
  if (blocks.empty()) return 0;
  content::BlockReader last;
  if (!files.OpenBlock(blocks.back(), &last).ok()) return 0;
  return static_cast<uint64_t>(blocks.size() - 1) * content::kBlockSize + static_cast<uint64_t>(last.size());
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

int64_t NowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

// Bytes lent to one request body (a block of the content being pushed).
class ViewSource final : public BodySource {
 public:
  explicit ViewSource(std::string_view bytes) : bytes_(bytes) {}
  std::optional<uint64_t> Size() const override { return bytes_.size(); }
  size_t Read(char* buf, size_t cap) override {
    size_t n = std::min(cap, bytes_.size() - pos_);
    std::memcpy(buf, bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string_view bytes_;
  size_t pos_ = 0;
};

std::string Join(const std::vector<std::string>& items, const char* sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

void CopyTuning(const WebPage& tune, WebPage* page) {
  page->ConnectTimeout = tune.ConnectTimeout;
  page->StallTimeout = tune.StallTimeout;
  page->Cancelled = tune.Cancelled;
}

// Reads a stored block into *bytes, reusing its memory (GetBlock makes a new string each time).
// NotFound when the store has no such block, as GetBlock.
Status ReadBlockInto(content::FileSystem& files, const std::string& hash, std::string* bytes) {
  content::BlockReader reader;
  if (Status st = files.OpenBlock(hash, &reader); !st.ok()) return st;
  const size_t size = static_cast<size_t>(reader.size());
  bytes->resize(size);  // a reused buffer of a block's size does not move
  for (size_t at = 0; at < size;) {
    size_t got = 0;
    if (Status st = reader.Read(bytes->data() + at, size - at, &got); !st.ok()) return st;
    if (got == 0) return Status::IOError("block " + hash + " ended before its length");
    at += got;
  }
  return Status::OK();
}

int64_t BlockCount(uint64_t size) {
  int64_t n = static_cast<int64_t>((size + content::kBlockSize - 1) / content::kBlockSize);
  return std::max<int64_t>(n, 1);
}

}  // namespace

// ---- result channel ----

bool ResultChannel::TryPut(Status outcome) {
  std::lock_guard lock(mu_);
  if (items_.size() >= capacity_) return false;
  items_.push_back(std::move(outcome));
  cv_.notify_all();
  return true;
}

Status ResultChannel::Receive() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !items_.empty(); });
  Status s = std::move(items_.front());
  items_.pop_front();
  return s;
}

bool ResultChannel::ReceiveFor(std::chrono::milliseconds bound, Status* outcome) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, bound, [&] { return !items_.empty(); })) return false;
  *outcome = std::move(items_.front());
  items_.pop_front();
  return true;
}

size_t ResultChannel::size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

// ---- the two cloud requests ----

Status HelpUploadOneBlock(const std::string& url, const std::string& xtoken, std::string_view block,
                          const WebPage& tune, WebPage* page) {
  page->Url = url;
  page->Method = "POST";
  page->Header = std::make_unique<Headers>();
  page->Header->Set("xtoken", xtoken);
  page->FieldName = "block";
  page->FileName = "block";
  page->File = std::make_unique<ViewSource>(block);
  CopyTuning(tune, page);
  if (Status st = page->PostFile(); !st.ok()) return st;
  std::string body;
  Status st = page->RespReader->ReadAll(&body);
  page->RespReader->Close();
  page->RespReader.reset();
  page->RespBody = std::move(body);
  return st;
}

Status HelpMarkFile(const std::string& url, const std::string& xtoken, const std::string& file_hash,
                    const std::vector<std::string>& block_hashes, const WebPage& tune, WebPage* page) {
  page->Url = url;
  page->Method = "POST";
  page->Header = std::make_unique<Headers>();
  page->Header->Set("xtoken", xtoken);
  page->BodyType = "application/x-www-form-urlencoded";
  page->Body = MemoryBody("blockHashes=" + util::FormEscape(Join(block_hashes, ",")) + "&fileHash=" + util::FormEscape(file_hash));
  CopyTuning(tune, page);
  return page->DoRequest();
}

// ---- the manager ----

struct UploadMgr::Task {
  std::string uuid;
  std::shared_ptr<ResultChannel> notify;
  std::string by_hash;
  std::string path;
  std::shared_ptr<const std::string> content;

  std::mutex lock;  // guards the results and the progress
  std::string FileHash;
  std::vector<std::string> BlockHash;
  UpdProgress progress;
  std::shared_ptr<metrics::Progress> record;  // for operators (null: not recorded)

  void Acknowledged() {
    std::lock_guard l(lock);
    ++progress.FinishedCount;
    progress.Progress = progress.BlocksCount > 0
                            ? static_cast<float>(progress.FinishedCount) / static_cast<float>(progress.BlocksCount)
                            : 0.0f;
    progress.Timestamp = NowSeconds();
  }
};

// One running task: its first failure, and the hand-over point between its reader and its
// senders (no buffer: the reader's Put returns once a sender took the block).
struct UploadMgr::Run {
  std::mutex mu;
  std::condition_variable cv;
  bool failed = false;
  Status error;
  bool slot_full = false;
  bool input_closed = false;
  size_t slot_index = 0;
  std::string slot_block;
  // Block buffers the senders are done with, for the reader to fill again: the task reuses
  // the same few 4 MiB buffers instead of having fresh memory faulted in for every block.
  // Every buffer is in one place at a time, so the bound above holds.
  std::vector<std::string> spare;

  // Records the first failure; wakes the reader, the senders and every pause.
  void Fail(Status st) {
    std::lock_guard l(mu);
    if (!failed) {
      failed = true;
      error = std::move(st);
    }
    cv.notify_all();
  }
  bool Failed() {
    std::lock_guard l(mu);
    return failed;
  }
  Status Error() {
    std::lock_guard l(mu);
    return error;
  }
  // False when the task failed before a sender took the block.
  bool Put(size_t index, std::string block) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return failed || !slot_full; });
    if (failed) return false;
    slot_full = true;
    slot_index = index;
    slot_block = std::move(block);
    cv.notify_all();
    cv.wait(l, [&] { return failed || !slot_full; });
    return !failed;
  }
  // False when no block will come (all handed out, or the task failed).
  bool Take(size_t* index, std::string* block) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return failed || slot_full || input_closed; });
    if (failed || !slot_full) return false;
    *index = slot_index;
    *block = std::move(slot_block);
    slot_block = std::string();
    slot_full = false;
    cv.notify_all();
    return true;
  }
  void CloseInput() {
    std::lock_guard l(mu);
    input_closed = true;
    cv.notify_all();
  }
  void GiveBack(std::string block) {
    std::lock_guard l(mu);
    spare.push_back(std::move(block));
  }
  // A buffer to read the next block into (empty when there is none to reuse).
  std::string TakeSpare() {
    std::lock_guard l(mu);
    if (spare.empty()) return std::string();
    std::string block = std::move(spare.back());
    spare.pop_back();
    return block;
  }
};

UploadMgr::UploadMgr(std::shared_ptr<content::FileSystem> files, std::string cloud_server, std::string xtoken,
                     UploadMgrOptions options)
    : files_(std::move(files)), cloud_server_(std::move(cloud_server)), xtoken_(std::move(xtoken)), options_(options) {
  if (cloud_server_.ends_with('/')) cloud_server_.pop_back();
}

UploadMgr::~UploadMgr() { Stop(); }

void UploadMgr::Start() {
  std::lock_guard lock(mu_);
  if (started_ || stopping_) return;
  started_ = true;
  threads_.emplace_back([this] { NotifierLoop(); });
  for (int i = 0; i < kWorkers; ++i) threads_.emplace_back([this] { WorkerLoop(); });
}

void UploadMgr::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (Run* run : running_) run->Fail(Status::Aborted("the upload manager stopped"));
    cv_.notify_all();
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
}

bool UploadMgr::Stopping() const { return stopping_.load(); }

bool UploadMgr::WaitIdle(std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, bound, [&] { return in_flight_.empty(); });
}

size_t UploadMgr::InFlight() const {
  std::lock_guard lock(mu_);
  return in_flight_.size();
}

bool UploadMgr::SubmitFileTask(const std::string& file_hash, const std::string& path,
                               std::shared_ptr<const std::string> content, std::shared_ptr<ResultChannel> notify) {
  std::lock_guard lock(mu_);
  if (stopping_ || in_flight_.size() >= kMaxTasks) return false;
  auto task = std::make_shared<Task>();
  task->uuid = util::GenUniqueString(16);
  task->notify = std::move(notify);
  task->by_hash = file_hash;
  task->path = path;
  task->content = std::move(content);
  task->progress.AddTime = task->progress.Timestamp = NowSeconds();
  if (options_.progress) task->record = options_.progress->Start("upload", task->uuid, 0);
  in_flight_[task->uuid] = task;
  upload_queue_.push_back(std::move(task));
  cv_.notify_all();
  return true;
}

void UploadMgr::WorkerLoop() {
  for (;;) {
    std::shared_ptr<Task> task;
    Run run;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !upload_queue_.empty(); });
      if (stopping_) return;
      task = std::move(upload_queue_.front());
      upload_queue_.pop_front();
      running_.push_back(&run);
    }
    if (task->record) task->record->SetState(metrics::kStateRunning);
    Status outcome = RunTask(*task, run);
    if (!outcome.ok()) log::Error("upload file task " + task->uuid + " failed: " + outcome.message());
    if (task->record && outcome.ok()) task->record->Finish();
    if (task->record && !outcome.ok()) task->record->Fail(outcome.message());
    {
      std::lock_guard l(task->lock);
      task->progress.StatusFailed = outcome;
    }
    std::lock_guard lock(mu_);
    std::erase(running_, &run);
    if (stopping_) return;  // a task cut short by the stop is not reported
    notify_queue_.push_back(task->uuid);
    cv_.notify_all();
  }
}

void UploadMgr::NotifierLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || !notify_queue_.empty(); });
    if (stopping_) return;
    std::string id = std::move(notify_queue_.front());
    notify_queue_.pop_front();
    auto it = in_flight_.find(id);
    if (it == in_flight_.end()) continue;
    std::shared_ptr<Task> task = std::move(it->second);
    in_flight_.erase(it);
    cv_.notify_all();
    Status outcome;
    {
      std::lock_guard l(task->lock);
      outcome = task->progress.StatusFailed;
    }
    // Offered once, without waiting: a full (or absent) channel loses the outcome.
    if (task->notify && !task->notify->TryPut(outcome)) {
      log::Warn("upload file task " + id + ": its result channel is full, outcome dropped");
    }
  }
}

Status UploadMgr::RunTask(Task& task, Run& run) {
  if (!Trim(task.by_hash).empty()) return UploadByHash(task, run);
  if (!Trim(task.path).empty()) return UploadByPath(task, run, task.path);
  if (task.content) return UploadContent(task, run, *task.content);
  return Irrecoverable("file not exists");
}

bool UploadMgr::Pause(Run& run, std::string_view what, std::chrono::milliseconds pause) {
  if (options_.on_pause) options_.on_pause(what, pause);
  std::unique_lock l(run.mu);
  return !run.cv.wait_for(l, pause, [&] { return run.failed; });
}

WebPage UploadMgr::Tuning() const {
  WebPage tune;
  tune.ConnectTimeout = options_.connect_timeout;
  tune.StallTimeout = options_.stall_timeout;
  tune.Cancelled = [this] { return Stopping(); };
  return tune;
}

Status UploadMgr::SendBlock(Task& task, Run& run, std::string_view block) {
  const std::string url = cloud_server_ + "/blocks/upload";
  const WebPage tune = Tuning();
  for (;;) {
    // Once the task failed, a block still being retried is given up: it would not be marked.
    if (run.Failed()) return run.Error();
    WebPage page;
    Status st = HelpUploadOneBlock(url, xtoken_, block, tune, &page);
    if (!st.ok()) {
      if (task.record) task.record->NoteError(st.message());
      log::Error("upload block failed, will retry, error: " + st.message());
    } else if (page.StatusCode == 200) {
      task.Acknowledged();
      if (task.record) task.record->Advance(block.size());
      return Status::OK();
    } else if (page.StatusCode == 400 || page.StatusCode == 401) {
      return Irrecoverable("upload block failed, error: " + page.Status);
    } else {
      log::Error(Sprintf("upload block error, will retry, status: %d, message: %s", page.StatusCode, page.Status.c_str()));
    }
    if (!Pause(run, "block", options_.retry_pause)) return run.Error();
  }
}

Status UploadMgr::MarkFile(Task& task, Run& run,
                           const std::function<Status(const std::string&, std::string*)>& block_of) {
  const std::string url = cloud_server_ + "/files/mark";
  const WebPage tune = Tuning();
  std::string file_hash;
  std::vector<std::string> blocks;
  {
    std::lock_guard l(task.lock);
    file_hash = task.FileHash;
    blocks = task.BlockHash;
  }
  bool just_resent = false;
  for (;;) {
    if (run.Failed()) return run.Error();
    WebPage page;
    Status st = HelpMarkFile(url, xtoken_, file_hash, blocks, tune, &page);
    if (!st.ok()) {
      log::Error("mark file failed, will retry, error: " + st.message());
    } else if (page.StatusCode == 200) {
      return Status::OK();
    } else if (page.StatusCode == 400 || page.StatusCode == 401) {
      return Irrecoverable("mark file failed, error: " + page.Status);
    } else if (page.StatusCode == 202) {
      // The cloud lacks some blocks (it lost them, or took them from another client that
      // never finished): send those again, then mark again. A cloud that keeps asking right
      // after they were sent is asked again only after the pause.
      if (just_resent && !Pause(run, "mark", options_.retry_pause)) return run.Error();
      std::vector<std::string> missing;
      for (std::string_view rest = page.RespBody; !rest.empty();) {
        size_t comma = rest.find(',');
        std::string_view item = Trim(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        if (!item.empty()) missing.emplace_back(item);
      }
      for (const std::string& hash : missing) {
        if (std::find(blocks.begin(), blocks.end(), hash) == blocks.end()) {
          return Irrecoverable("mark file failed, error: " + page.Status + ", unknown block " + hash);
        }
        std::string bytes;
        if (Status read = block_of(hash, &bytes); !read.ok()) return read;
        if (Status sent = SendBlock(task, run, bytes); !sent.ok()) return sent;
      }
      just_resent = true;
      continue;
    } else {
      log::Error(Sprintf("mark file error, will retry, status: %d, message: %s", page.StatusCode, page.Status.c_str()));
    }
    just_resent = false;
    if (!Pause(run, "mark", options_.retry_pause)) return run.Error();
  }
}

namespace {

// Runs `senders` threads taking blocks from the hand-over point while `reader` walks the
// file on the calling thread; the first failure of any of them is the outcome.
template <typename Run, typename Send, typename Read>
Status Pipeline(Run& run, int senders, Send send, Read read) {
  std::vector<std::thread> threads;
  for (int i = 0; i < senders; ++i) {
    threads.emplace_back([&run, &send] {
      size_t index = 0;
      std::string block;
      while (run.Take(&index, &block)) {
        if (Status st = send(block); !st.ok()) {
          run.Fail(std::move(st));
          return;
        }
        run.GiveBack(std::exchange(block, std::string()));  // for the reader, before the next is taken
      }
    });
  }
  if (Status st = read(); !st.ok()) run.Fail(std::move(st));
  run.CloseInput();
  for (std::thread& t : threads) t.join();
  return run.Failed() ? run.Error() : Status::OK();
}

}  // namespace

Status UploadMgr::UploadByHash(Task& task, Run& run) {
  const std::string hash(Trim(task.by_hash));
  std::vector<std::string> blocks;
  if (Status st = files_->GetFileBlocks(hash, &blocks); !st.ok()) {
    return Irrecoverable("fetch block list from OSS failed, error: " + st.message());
  }
  {
    std::lock_guard l(task.lock);
    task.FileHash = hash;
    task.BlockHash = blocks;
    task.progress.BlocksCount = static_cast<int>(blocks.size());
  }
  if (task.record) task.record->SetTotal(StoredFileSize(*files_, blocks));
  // A block the store does not have ends the task; any other read failure is tried again
  // each read_retry_pause until the read succeeds or reports the block missing.
  auto read_block = [&](const std::string& block_hash, std::string* bytes) -> Status {
    for (;;) {
      Status st = ReadBlockInto(*files_, block_hash, bytes);
      if (st.ok()) return st;
      if (st.IsNotFound()) return Irrecoverable("read file block from OSS failed, error: " + st.message());
      log::Error("read file block " + block_hash + " failed, will retry, error: " + st.message());
      if (!Pause(run, "read", options_.read_retry_pause)) return run.Error();
    }
  };
  const int senders = blocks.size() < 31 ? 3 : 5;
  Status st = Pipeline(
      run, senders, [&](const std::string& block) { return SendBlock(task, run, block); },
      [&]() -> Status {
        for (size_t i = 0; i < blocks.size(); ++i) {
          std::string bytes = run.TakeSpare();
          if (Status r = read_block(blocks[i], &bytes); !r.ok()) return r;
          if (!run.Put(i, std::move(bytes))) return Status::OK();  // the task failed meanwhile
        }
        return Status::OK();
      });
  if (!st.ok()) return st;
  return MarkFile(task, run, read_block);
}

Status UploadMgr::UploadByPath(Task& task, Run& run, const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    const int err = errno;
    return Irrecoverable("can not open file for read, error: " +
                         (err == ENOENT ? "File " + path + " dose not exists." : std::string(std::strerror(err))));
  }
  if (!S_ISREG(info.st_mode)) {
    return Irrecoverable("can not open file for read, error: File " + path + " is not a regular file");
  }
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return Irrecoverable("can not open file for read, error: " + std::string(std::strerror(errno)));
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(f, &std::fclose);
  if (::fstat(fileno(f), &info) != 0) {
    return Irrecoverable("can not read file info, error: " + std::string(std::strerror(errno)));
  }
  const uint64_t size = static_cast<uint64_t>(info.st_size);
  if (size > static_cast<uint64_t>(content::kMaxFileSize)) return Irrecoverable("file size exceeds limit");
  const int64_t count = BlockCount(size);
  {
    std::lock_guard l(task.lock);
    task.BlockHash.assign(static_cast<size_t>(count), std::string());
    task.progress.BlocksCount = static_cast<int>(count);
  }
  if (task.record) task.record->SetTotal(size);
  const int senders = count < 31 ? 3 : 5;
  content::HashState whole;
  Status st = Pipeline(
      run, senders, [&](const std::string& block) { return SendBlock(task, run, block); },
      [&]() -> Status {
        for (int64_t i = 0; i < count; ++i) {
          const uint64_t want = std::min<uint64_t>(content::kBlockSize, size - static_cast<uint64_t>(i) * content::kBlockSize);
          std::string piece = run.TakeSpare();
          piece.resize(want);
          size_t got = std::fread(piece.data(), 1, want, f);
          if (got != want) {
            return Irrecoverable("read file block failed, error: " +
                                 std::string(std::ferror(f) ? std::strerror(errno) : "unexpected end of file"));
          }
          whole.Update(piece);
          {
            std::lock_guard l(task.lock);
            task.BlockHash[static_cast<size_t>(i)] = content::HashBytes(piece);
          }
          if (!run.Put(static_cast<size_t>(i), std::move(piece))) return Status::OK();
        }
        return Status::OK();
      });
  if (!st.ok()) return st;
  {
    std::lock_guard l(task.lock);
    task.FileHash = whole.Final();
  }
  // A block the cloud asks for again is read back from its place in the file.
  auto read_again = [&](const std::string& block_hash, std::string* bytes) -> Status {
    std::vector<std::string> hashes;
    {
      std::lock_guard l(task.lock);
      hashes = task.BlockHash;
    }
    const auto at = static_cast<uint64_t>(std::find(hashes.begin(), hashes.end(), block_hash) - hashes.begin());
    const uint64_t offset = at * content::kBlockSize;
    const uint64_t want = std::min<uint64_t>(content::kBlockSize, size - std::min(size, offset));
    bytes->assign(want, '\0');
    ssize_t got = ::pread(fileno(f), bytes->data(), want, static_cast<off_t>(offset));
    if (got < 0 || static_cast<uint64_t>(got) != want || content::HashBytes(*bytes) != block_hash) {
      return Irrecoverable("read file block failed, error: the file changed while it was uploaded");
    }
    return Status::OK();
  };
  return MarkFile(task, run, read_again);
}

Status UploadMgr::UploadContent(Task& task, Run& run, const std::string& content) {
  if (content.size() > static_cast<uint64_t>(content::kMaxFileSize)) return Irrecoverable("file size exceeds limit");
  const int64_t count = BlockCount(content.size());
  {
    std::lock_guard l(task.lock);
    task.FileHash = content::HashBytes(content);
    task.BlockHash.assign(static_cast<size_t>(count), std::string());
    task.progress.BlocksCount = static_cast<int>(count);
  }
  if (task.record) task.record->SetTotal(content.size());
  auto block_at = [&](int64_t i) {
    const size_t from = static_cast<size_t>(i) * content::kBlockSize;
    return std::string_view(content).substr(from, content::kBlockSize);
  };
  // Sender k sends blocks k, k + n, k + 2n, ... of the n senders.
  const int senders = count < 11 ? 3 : 5;
  std::vector<std::thread> threads;
  for (int k = 0; k < senders; ++k) {
    threads.emplace_back([&, k] {
      for (int64_t i = k; i < count; i += senders) {
        if (run.Failed()) return;
        std::string_view block = block_at(i);
        {
          std::string hash = content::HashBytes(block);
          std::lock_guard l(task.lock);
          task.BlockHash[static_cast<size_t>(i)] = std::move(hash);
        }
        if (Status st = SendBlock(task, run, block); !st.ok()) {
          run.Fail(std::move(st));
          return;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  if (run.Failed()) return run.Error();
  auto slice = [&](const std::string& block_hash, std::string* bytes) -> Status {
    std::lock_guard l(task.lock);
    auto it = std::find(task.BlockHash.begin(), task.BlockHash.end(), block_hash);
    *bytes = std::string(block_at(it - task.BlockHash.begin()));
    return Status::OK();
  };
  return MarkFile(task, run, slice);
}

std::shared_ptr<UploadMgr> InitFileUploadMgr(std::shared_ptr<content::FileSystem> files,
                                             const std::string& cloud_server, const std::string& xtoken,
                                             UploadMgrOptions options) {
  auto mgr = std::make_shared<UploadMgr>(std::move(files), cloud_server, xtoken, options);
  mgr->Start();
  return mgr;
}

}  // namespace velmora::exchange
