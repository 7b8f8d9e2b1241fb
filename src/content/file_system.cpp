#include "content/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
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

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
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

}  // namespace

// Stores the blocks of one file. In block-file mode the flush to disk, the rename and the
// block document of block i are finished on a helper thread while block i+1 is read and
// hashed: the caller's buffer is free once the bytes are written (they sit in the page
// cache), so one block buffer is still all a save holds. At most one block is in flight;
// its failure is reported by the next Put or by Finish.
class BlockPipeline {
 public:
  explicit BlockPipeline(FileSystem& fs) : fs_(fs) {}
  ~BlockPipeline() { Wait(); }

  Status Put(const std::string& hash, std::string_view bytes) {
    Status s = Wait();
    if (!s.ok()) return s;
    if (fs_.block_dir_.empty() || !IsValidHash(hash)) return fs_.SaveBlock(hash, bytes);
    bool exists = false;
    FileSystem::StagedBlock staged;
    s = fs_.StageBlock(hash, bytes, &exists, &staged);
    if (!s.ok() || exists) return s;
    try {
      pending_ = std::async(std::launch::async, [this, hash, staged] { return fs_.CommitBlock(hash, staged); });
    } catch (const std::system_error&) {
      return fs_.CommitBlock(hash, staged);  // no helper thread to be had
    }
    return Status::OK();
  }

  // Waits for the block in flight; its answer.
  Status Wait() { return pending_.valid() ? pending_.get() : Status::OK(); }

 private:
  FileSystem& fs_;
  std::future<Status> pending_;
};

namespace {

// Hashes one block into the running file hash, appends its hash and stores it. Returns
// once the block's bytes are no longer needed.
Status StoreBlock(BlockPipeline& pipeline, FileHasher& hasher, std::string_view block,
                  std::vector<std::string>* list) {
  std::string hash = hasher.Add(block);
  Status s = pipeline.Put(hash, block);
  hasher.WaitFile();
  list->push_back(std::move(hash));
  return s;
}

Status FinishFile(FileSystem& fs, BlockPipeline& pipeline, FileHasher& hasher, std::vector<std::string>& list,
                  std::string* file_hash, std::vector<std::string>* blocks) {
  Status s = pipeline.Wait();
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

Status FileSystem::StageBlock(const std::string& hash, std::string_view bytes, bool* exists,
                              StagedBlock* staged) {
  Status s = engine_->CheckDoc(kBlockCollection, hash, exists);
  if (!s.ok() || *exists) return s;
  std::string dir = block_dir_ + "/" + hash.substr(0, 2);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Status::IOError("create " + dir + ": " + ec.message());
  std::string tmp = dir + "/." + hash + "." + util::GenRandString(8) + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return SysError("create", tmp);
  if (!WriteAll(fd, bytes.data(), bytes.size())) {
    s = SysError("write", tmp);
    ::close(fd);
    ::unlink(tmp.c_str());
    return s;
  }
  *staged = StagedBlock{fd, std::move(tmp), std::move(dir), static_cast<int64_t>(bytes.size())};
  return Status::OK();
}

Status FileSystem::CommitBlock(const std::string& hash, StagedBlock staged) {
  Fd out;
  out.fd = staged.fd;
  if (::fdatasync(out.fd) != 0) {
    Status s = SysError("sync", staged.tmp);
    ::unlink(staged.tmp.c_str());
    return s;
  }
  std::string path = BlockPath(hash);
  if (::rename(staged.tmp.c_str(), path.c_str()) != 0) {
    Status s = SysError("rename", staged.tmp);
    ::unlink(staged.tmp.c_str());
    return s;
  }
  // The new name must be on disk before the block document says the block exists.
  Fd d;
  d.fd = ::open(staged.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d.fd < 0 || ::fsync(d.fd) != 0) return SysError("sync", staged.dir);
  Status s = engine_->Insert(kBlockCollection, {{"_id", hash}, {"size", staged.size}});
  return s.IsDuplicateKey() ? Status::OK() : s;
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
  StagedBlock staged;
  Status s = StageBlock(hash, bytes, &exists, &staged);
  if (!s.ok() || exists) return s;
  return CommitBlock(hash, std::move(staged));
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
  std::unique_ptr<char[]> buf(new char[kBlockSize]);  // not cleared: every byte used is read first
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
  std::unique_ptr<char[]> buf(new char[kBlockSize]);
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
