#include "content/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <system_error>
#include <unordered_set>

#include "content/hashing.h"
#include "store/embedded_store.h"
#include "util/files.h"
#include "util/ids.h"

namespace velmora::content {

namespace fs = std::filesystem;

std::shared_ptr<FileSystem> CLOUD_FILESYSTEM;
std::shared_ptr<FileSystem> Local_FileSystem;

Status Irrecoverable(std::string msg) { return Status::InvalidArgument(std::move(msg)); }
bool IsIrrecoverable(const Status& s) { return s.IsInvalidArgument(); }

namespace {

// Temporary block files are named with this prefix in the block folder itself.
constexpr const char* kStagedPrefix = ".staged-";

Status SysError(const std::string& what, const std::string& path) {
  return Status::IOError(what + " " + path + ": " + std::strerror(errno));
}

// Closes a descriptor on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Writes n bytes; *done (when given) counts what was written, also after a failure.
bool WriteAll(int fd, const char* p, size_t n, size_t* done = nullptr) {
  size_t local = 0;
  size_t& written = done ? *done : local;
  written = 0;
  while (written < n) {
    ssize_t w = ::write(fd, p + written, n - written);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    written += static_cast<size_t>(w);
  }
  return true;
}

// Direct writes need their source, length and file offset in whole pages.
constexpr size_t kPage = 4096;

bool IsPageAligned(const void* p) { return reinterpret_cast<uintptr_t>(p) % kPage == 0; }

// A page-aligned buffer of one block, the source direct writes can take.
struct FreeBuffer {
  void operator()(char* p) const { std::free(p); }
};
using BlockBuffer = std::unique_ptr<char[], FreeBuffer>;

BlockBuffer NewBlockBuffer() {
  void* p = std::aligned_alloc(kPage, static_cast<size_t>(kBlockSize));
  if (p == nullptr) throw std::bad_alloc();
  return BlockBuffer(static_cast<char*>(p));
}

// Reads until cap bytes are in buf or the file ends; *got = how many. false on an error.
bool ReadFull(int fd, char* buf, size_t cap, size_t* got) {
  *got = 0;
  while (*got < cap) {
    ssize_t r = ::read(fd, buf + *got, cap - *got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) break;
    *got += static_cast<size_t>(r);
  }
  return true;
}

// Blocks from this size on are written to their temporary file on a helper thread while
// they are hashed; for smaller ones a thread costs more than it saves.
constexpr size_t kParallelWriteFrom = 256 * 1024;

// Closes a staged block and removes its temporary file.
void Discard(int fd, const std::string& tmp) {
  if (fd >= 0) ::close(fd);
  if (!tmp.empty()) ::unlink(tmp.c_str());
}

}  // namespace

// Stores the blocks of one file. In block-file mode the three passes over a block run side
// by side: a helper thread writes the bytes to a temporary file while the caller's thread
// computes the block hash and FileHasher's helper feeds the file digests, so the block
// buffer is free again after the slowest of the three rather than after all three in turn.
// Flushing to disk, naming and recording each block then happen in file order on the
// pipeline's committer thread while the next block is read and hashed; a block found to be
// stored already is dropped there. No block buffer is held by the committer. The first
// failure is answered by the next Store or by Finish; blocks committed before it stay,
// blocks staged after it are dropped.
class BlockPipeline {
 public:
  explicit BlockPipeline(FileSystem& fs) : fs_(fs) {}
  ~BlockPipeline() { Finish(); }

  // Stores one block of the file hasher is hashing; *hash = its block hash. Returns once
  // the block's bytes are no longer needed.
  Status Store(FileHasher& hasher, std::string_view block, std::string* hash) {
    Status s = Failure();
    if (!s.ok()) return s;
    if (fs_.block_dir_.empty()) {
      *hash = hasher.Add(block);
      s = fs_.SaveBlock(*hash, block);
      hasher.WaitFile();
      return s;
    }
    FileSystem::StagedBlock staged;
    std::future<Status> write;
    if (block.size() >= kParallelWriteFrom) {
      try {
        write = std::async(std::launch::async, [this, block, &staged] { return WriteAligned(block, &staged); });
      } catch (const std::system_error&) {
        // No helper thread to be had: write after hashing instead.
      }
    }
    try {
      *hash = hasher.Add(block);
    } catch (...) {
      if (write.valid() && write.get().ok()) Discard(staged.fd, staged.tmp);
      throw;
    }
    s = write.valid() ? write.get() : fs_.WriteStaged(block, &staged);
    hasher.WaitFile();
    if (!s.ok()) return s;
    return Enqueue(*hash, std::move(staged));
  }

  // Waits until every staged block is committed or dropped; the first failure.
  Status Finish() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    if (committer_.joinable()) committer_.join();
    return Failure();
  }

 private:
  // Writes a block staged, from a page-aligned copy when the block itself is not aligned
  // (content handed over in memory), so that its pages can still be written directly.
  Status WriteAligned(std::string_view block, FileSystem::StagedBlock* staged) {
    if (IsPageAligned(block.data()) || !fs_.direct_writes_.load(std::memory_order_relaxed))
      return fs_.WriteStaged(block, staged);
    if (!scratch_) scratch_ = NewBlockBuffer();
    std::memcpy(scratch_.get(), block.data(), block.size());
    return fs_.WriteStaged(std::string_view(scratch_.get(), block.size()), staged);
  }

  Status Failure() {
    std::lock_guard<std::mutex> lock(mu_);
    return failure_;
  }

  Status Enqueue(const std::string& hash, FileSystem::StagedBlock staged) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!committer_.joinable()) {
      try {
        committer_ = std::thread([this] { Run(); });
      } catch (const std::system_error&) {
        lock.unlock();  // no committer thread to be had: commit here
        return fs_.CommitStaged(hash, std::move(staged), false);
      }
    }
    queue_.emplace_back(hash, std::move(staged));
    lock.unlock();
    cv_.notify_one();
    return Status::OK();
  }

  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return closed_ || !queue_.empty(); });
      if (queue_.empty()) return;
      auto [hash, staged] = std::move(queue_.front());
      queue_.pop_front();
      const bool failed = !failure_.ok();
      lock.unlock();
      Status s;
      if (failed)
        Discard(staged.fd, staged.tmp);
      else
        s = fs_.CommitStaged(hash, std::move(staged), false);
      lock.lock();
      if (!s.ok() && failure_.ok()) failure_ = s;
    }
  }

  FileSystem& fs_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::string, FileSystem::StagedBlock>> queue_;
  bool closed_ = false;
  Status failure_;
  std::thread committer_;
  BlockBuffer scratch_;  // the aligned copy of a block, made on first need
};

namespace {

// Hashes and stores one block, appending its hash to the list. Returns once the block's
// bytes are no longer needed.
Status StoreBlock(BlockPipeline& pipeline, FileHasher& hasher, std::string_view block,
                  std::vector<std::string>* list) {
  std::string hash;
  Status s = pipeline.Store(hasher, block, &hash);
  if (s.ok()) list->push_back(std::move(hash));
  return s;
}

Status FinishFile(FileSystem& fs, BlockPipeline& pipeline, FileHasher& hasher, std::vector<std::string>& list,
                  std::string* file_hash, std::vector<std::string>* blocks) {
  Status s = pipeline.Finish();
  if (!s.ok()) return s;
  std::string hash = hasher.Finish();
  s = fs.SaveFile(hash, list);
  if (!s.ok()) return s;
  *file_hash = std::move(hash);
  *blocks = std::move(list);
  return Status::OK();
}

}  // namespace

FileSystem::FileSystem(std::shared_ptr<DocumentStore> engine, std::string block_dir)
    : engine_(std::move(engine)), block_dir_(std::move(block_dir)) {}

std::string FileSystem::BlockPath(const std::string& hash) const {
  return block_dir_ + "/" + hash.substr(0, 2) + "/" + hash;
}

int FileSystem::OpenStaged(const std::string& tmp, bool direct) {
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | (direct ? O_DIRECT : 0);
  int fd = ::open(tmp.c_str(), flags, 0644);
  if (fd < 0 && errno == ENOENT) {
    std::error_code ec;
    fs::create_directories(block_dir_, ec);
    fd = ::open(tmp.c_str(), flags, 0644);
  }
  return fd;
}

Status FileSystem::WriteStaged(std::string_view bytes, StagedBlock* staged) {
  // The whole pages of a page-aligned block are written directly to the disk (O_DIRECT):
  // copying 4 MiB into the page cache costs about as much processor time as hashing it,
  // and a save keeps both cores busy hashing. The tail, blocks from unaligned memory and
  // everything on a file system that refuses direct writes go through the page cache.
  size_t direct = IsPageAligned(bytes.data()) && direct_writes_.load(std::memory_order_relaxed)
                      ? bytes.size() / kPage * kPage
                      : 0;
  std::string tmp = block_dir_ + "/" + kStagedPrefix + util::GenRandString(16);
  int fd = OpenStaged(tmp, direct > 0);
  if (fd < 0 && direct > 0 && errno == EINVAL) {
    direct_writes_.store(false, std::memory_order_relaxed);
    direct = 0;
    fd = OpenStaged(tmp, false);
  }
  if (fd < 0) return SysError("create", tmp);
  size_t done = 0;
  if (direct > 0 && !WriteAll(fd, bytes.data(), direct, &done)) {
    if (errno != EINVAL || done % kPage != 0) {
      Status s = SysError("write", tmp);
      Discard(fd, tmp);
      return s;
    }
    direct_writes_.store(false, std::memory_order_relaxed);  // refused: the rest goes buffered
  }
  if (done < bytes.size()) {
    size_t tail = 0;
    if ((direct > 0 && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_DIRECT) != 0) ||
        !WriteAll(fd, bytes.data() + done, bytes.size() - done, &tail)) {
      Status s = SysError("write", tmp);
      Discard(fd, tmp);
      return s;
    }
    // Start writing the buffered bytes out now, so the flush before the block is named
    // finds little left to do.
    ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  }
  *staged = StagedBlock{fd, std::move(tmp), static_cast<int64_t>(bytes.size())};
  return Status::OK();
}

Status FileSystem::CommitStaged(const std::string& hash, StagedBlock staged, bool known_new) {
  Fd out;
  out.fd = staged.fd;
  auto drop = [&staged](Status s) {
    ::unlink(staged.tmp.c_str());
    return s;
  };
  if (!known_new) {
    bool exists = false;
    Status s = engine_->CheckDoc(kBlockCollection, hash, &exists);
    if (!s.ok() || exists) return drop(s);
  }
  if (::fdatasync(out.fd) != 0) return drop(SysError("sync", staged.tmp));
  std::string dir = block_dir_ + "/" + hash.substr(0, 2);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return drop(Status::IOError("create " + dir + ": " + ec.message()));
  if (::rename(staged.tmp.c_str(), BlockPath(hash).c_str()) != 0) return drop(SysError("rename", staged.tmp));
  // The new name must be on disk before the block document says the block exists.
  Fd d;
  d.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d.fd < 0 || ::fsync(d.fd) != 0) return SysError("sync", dir);
  Status s = engine_->Insert(kBlockCollection, {{"_id", hash}, {"size", staged.size}});
  return s.IsDuplicateKey() ? Status::OK() : s;
}

void FileSystem::RemoveStagedLeftovers() {
  std::error_code ec;
  for (fs::directory_iterator it(block_dir_, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind(kStagedPrefix, 0) != 0) continue;
    std::error_code rm;
    fs::remove(it->path(), rm);
  }
}

Status FileSystem::SaveBlock(const std::string& hash, std::string_view bytes) {
  if (static_cast<int64_t>(bytes.size()) > kBlockSize) return Irrecoverable("invalid block: bad block size.");
  if (block_dir_.empty()) {
    store::Document doc = {{"_id", hash},
                           {"block", nlohmann::json::binary(std::vector<uint8_t>(bytes.begin(), bytes.end()))}};
    Status s = engine_->Insert(kBlockCollection, doc);
    return s.IsDuplicateKey() ? Status::OK() : s;
  }
  // The hash names a file here: only a well-formed one may.
  if (!IsValidHash(hash)) return Irrecoverable("invalid block hash format");
  bool exists = false;
  Status s = engine_->CheckDoc(kBlockCollection, hash, &exists);
  if (!s.ok() || exists) return s;
  StagedBlock staged;
  s = WriteStaged(bytes, &staged);
  if (!s.ok()) return s;
  return CommitStaged(hash, std::move(staged), true);
}

Status FileSystem::GetBlock(const std::string& hash, std::string* bytes) {
  if (!block_dir_.empty() && IsValidHash(hash)) {
    // A block file appears (by rename) before its document, so a file found is complete.
    std::string path = BlockPath(hash);
    Fd in;
    in.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in.fd >= 0) {
      struct stat st {};
      if (::fstat(in.fd, &st) != 0) return SysError("stat", path);
      if (st.st_size > kBlockSize) return Status::IOError("block file " + path + " is too long");
      std::string out(static_cast<size_t>(st.st_size), '\0');
      size_t got = 0;
      if (!ReadFull(in.fd, out.data(), out.size(), &got)) return SysError("read", path);
      if (got != out.size()) return Status::IOError("block file " + path + " was cut short");
      *bytes = std::move(out);
      return Status::OK();
    }
    if (errno != ENOENT) return SysError("open", path);
  }
  store::Document doc;
  Status s = engine_->Get(kBlockCollection, hash, &doc);
  if (!s.ok()) return s;
  auto it = doc.find("block");
  if (it == doc.end() || !it->is_binary())
    return Status::IOError("block " + hash + " is recorded but its bytes are missing");
  const auto& bin = it->get_binary();
  bytes->assign(reinterpret_cast<const char*>(bin.data()), bin.size());
  return Status::OK();
}

Status FileSystem::CheckBlock(const std::string& hash, bool* exists) {
  return engine_->CheckDoc(kBlockCollection, hash, exists);
}

Status FileSystem::CheckBlocks(const std::vector<std::string>& hashes, std::vector<bool>* found) {
  return engine_->CheckDocs(kBlockCollection, hashes, found);
}

Status FileSystem::GetMissingBlocks(const std::vector<std::string>& hashes, std::vector<std::string>* missing) {
  std::vector<bool> found;
  Status s = CheckBlocks(hashes, &found);
  if (!s.ok()) return s;
  std::unordered_set<std::string> set;
  for (size_t i = 0; i < hashes.size() && i < found.size(); ++i)
    if (!found[i]) set.insert(hashes[i]);
  missing->assign(set.begin(), set.end());
  return Status::OK();
}

Status FileSystem::SaveFile(const std::string& file_hash, const std::vector<std::string>& blocks) {
  if (blocks.empty()) return Irrecoverable("no file blocks provided.");
  if (!IsValidHash(file_hash)) return Irrecoverable("invalid file hash format");
  for (const auto& b : blocks)
    if (!IsValidHash(b)) return Irrecoverable("invalid block hash format");
  Status s = engine_->Insert(kFileBlocksCollection, {{"_id", file_hash}, {"blocks", blocks}});
  return s.IsDuplicateKey() ? Status::OK() : s;
}

Status FileSystem::GetFileBlocks(const std::string& file_hash, std::vector<std::string>* blocks) {
  store::Document doc;
  Status s = engine_->Get(kFileBlocksCollection, file_hash, &doc);
  if (!s.ok()) return s;
  auto it = doc.find("blocks");
  if (it == doc.end() || !it->is_array()) return Status::IOError("file " + file_hash + " has no block list");
  std::vector<std::string> out;
  for (const auto& b : *it) {
    if (!b.is_string()) return Status::IOError("file " + file_hash + " has a malformed block list");
    out.push_back(b.get<std::string>());
  }
  *blocks = std::move(out);
  return Status::OK();
}

Status FileSystem::CheckFile(const std::string& file_hash, bool* exists) {
  return engine_->CheckDoc(kFileBlocksCollection, file_hash, exists);
}

Status FileSystem::SaveContent(std::string_view bytes, std::string* file_hash, std::vector<std::string>* blocks) {
  if (static_cast<uint64_t>(bytes.size()) > static_cast<uint64_t>(kMaxFileSize))
    return Irrecoverable("content size exceeds limit");
  FileHasher hasher;
  BlockPipeline pipeline(*this);
  std::vector<std::string> list;
  size_t pos = 0;
  do {
    std::string_view block = bytes.substr(pos, kBlockSize);
    Status s = StoreBlock(pipeline, hasher, block, &list);
    if (!s.ok()) return s;
    pos += block.size();
  } while (pos < bytes.size());
  return FinishFile(*this, pipeline, hasher, list, file_hash, blocks);
}

Status FileSystem::SaveLocalFile(const std::string& path, std::string* file_hash, std::vector<std::string>* blocks) {
  bool exists = false;
  Status s = util::IsFileOrDirExists(path, &exists);
  if (s.ok() && !exists) s = Status::NotFound("File " + path + " dose not exists.");
  bool regular = false;
  if (s.ok()) s = util::IsRegularFile(path, &regular);
  if (s.ok() && !regular) s = Status::InvalidArgument("File " + path + " is not a regular file");
  Fd in;
  if (s.ok()) {
    in.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in.fd < 0) s = Status::IOError("open " + path + ": " + std::strerror(errno));
  }
  if (!s.ok()) return Irrecoverable("can not open file for read, error: " + s.message());
  struct stat st {};
  if (::fstat(in.fd, &st) != 0)
    return Irrecoverable(std::string("can not read file info, error: stat ") + path + ": " + std::strerror(errno));
  if (static_cast<uint64_t>(st.st_size) > static_cast<uint64_t>(kMaxFileSize))
    return Irrecoverable("file size exceeds limit");
  ::posix_fadvise(in.fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  FileHasher hasher;
  BlockPipeline pipeline(*this);
  std::vector<std::string> list;
  list.reserve(static_cast<size_t>(st.st_size / kBlockSize + 1));
  BlockBuffer buf = NewBlockBuffer();  // not cleared: every byte used is read first
  for (;;) {
    size_t got = 0;
    if (!ReadFull(in.fd, buf.get(), kBlockSize, &got)) return SysError("read", path);
    if (got == 0 && !list.empty()) break;
    s = StoreBlock(pipeline, hasher, std::string_view(buf.get(), got), &list);
    if (!s.ok()) return s;
    if (got < static_cast<size_t>(kBlockSize)) break;
  }
  return FinishFile(*this, pipeline, hasher, list, file_hash, blocks);
}

Status FileSystem::SaveStreamFile(std::istream& in, std::string* file_hash, std::vector<std::string>* blocks) {
  FileHasher hasher;
  BlockPipeline pipeline(*this);
  std::vector<std::string> list;
  BlockBuffer buf = NewBlockBuffer();
  for (;;) {
    in.read(buf.get(), kBlockSize);
    if (in.bad()) return Status::IOError("stream read failed");
    size_t got = static_cast<size_t>(in.gcount());
    if (got == 0 && !list.empty()) break;
    Status s = StoreBlock(pipeline, hasher, std::string_view(buf.get(), got), &list);
    if (!s.ok()) return s;
    if (in.eof()) break;
  }
  return FinishFile(*this, pipeline, hasher, list, file_hash, blocks);
}

Status FileSystem::SaveOssFileToLocal(const std::string& file_hash, std::string* path) {
  path->clear();
  std::vector<std::string> list;
  Status s = GetFileBlocks(file_hash, &list);
  if (!s.ok()) return s;
  std::string tmpl = (fs::temp_directory_path() / "velmora-file-XXXXXX").string();
  Fd out;
  out.fd = ::mkstemp(tmpl.data());
  if (out.fd < 0) return SysError("create temporary file", tmpl);
  *path = tmpl;
  std::string bytes;
  for (const auto& b : list) {
    s = GetBlock(b, &bytes);
    if (!s.ok()) break;
    if (!WriteAll(out.fd, bytes.data(), bytes.size())) {
      s = SysError("write", tmpl);
      break;
    }
  }
  if (::close(out.fd) != 0 && s.ok()) s = SysError("close", tmpl);
  out.fd = -1;
  return s;
}

std::shared_ptr<FileSystem> NewFileSystem(std::shared_ptr<DocumentStore> store) {
  std::string dir;
  if (auto* embedded = dynamic_cast<store::EmbeddedStore*>(store.get())) dir = embedded->path() + ".blocks";
  return std::make_shared<FileSystem>(std::move(store), std::move(dir));
}

}  // namespace velmora::content
