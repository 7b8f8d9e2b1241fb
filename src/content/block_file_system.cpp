/*
 * Cuts content into blocks named by hash, records the ordered lists that rebuild it, and reads or
 * rehashes the blocks later. In block-file mode a block travels through a temporary file that is
 * flushed, renamed to its hash and only then recorded in the store. Reads run the other way: the
 * file is tried first, and bytes held in the block document are the fallback. The save into
 * documents writes its block list last, so a failure part way leaves blocks but no list. Calls
 * share the store, the folder and one atomic flag that turns direct writes off after a refusal.
 */
#include "content/block_file_system.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "content/block_io.h"
#include "content/hashing.h"
#include "metrics/families.h"
#include "store/embedded_store.h"
#include "util/files.h"
#include "util/ids.h"

namespace velmora::content {

namespace fs = std::filesystem;
using namespace blockio;

// The kind is plain InvalidArgument, so the test below also answers true for an InvalidArgument
// status that was not made here.
Status Irrecoverable(std::string msg) { return Status::InvalidArgument(std::move(msg)); }
bool IsIrrecoverable(const Status& s) { return s.IsInvalidArgument(); }

namespace {

// Temporary block files are named with this prefix in the block folder itself.
constexpr const char* kStagedPrefix = ".staged-";

}  // namespace

FileSystem::FileSystem(std::shared_ptr<DocumentStore> engine, std::string block_dir)
    : engine_(std::move(engine)), block_dir_(std::move(block_dir)) {}

// The first two characters pick a subfolder: a hash starting "ab12" lies in block_dir_/ab/ under
// its full name. The hash enters the path unchanged, so SaveBlock, GetBlock and OpenBlock check
// its form before they get here.
std::string FileSystem::BlockPath(const std::string& hash) const {
  return block_dir_ + "/" + hash.substr(0, 2) + "/" + hash;
}

// The file is made in the block folder itself, so that the later rename only moves a name into a
// subfolder. O_EXCL turns a clash of random names into an error instead of two saves writing one
// file. *staged is set only on success.
Status FileSystem::OpenStaged(StagedBlock* staged) {
  // Whole pages are written directly to the disk (O_DIRECT): copying 4 MiB into the page
  // cache costs about as much processor time as hashing it, and a save keeps both cores
  // busy hashing. File systems that refuse direct writes get buffered ones.
  std::string tmp = block_dir_ + "/" + kStagedPrefix + util::GenRandString(16);
  // Relaxed order is enough because the flag guards no other data; a thread that still sees true
  // merely gets one more refusal.
  bool direct = direct_writes_.load(std::memory_order_relaxed);
  auto open = [&] { return ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | (direct ? O_DIRECT : 0), 0644); };
  int fd = open();
  // The folder is created only when an open finds it missing, which spares each later block a
  // check.
  if (fd < 0 && errno == ENOENT) {
    std::error_code ec;
    fs::create_directories(block_dir_, ec);
    if (ec) return Status::IOError("create " + block_dir_ + ": " + ec.message());
    fd = open();
  }
  // EINVAL is how open reports a file system without O_DIRECT. The lambda reads direct by
  // reference, so clearing it makes the retry a buffered open, and the shared flag spares later
  // blocks the failed attempt.
  if (fd < 0 && direct && errno == EINVAL) {
    direct_writes_.store(false, std::memory_order_relaxed);
    direct = false;
    fd = open();
  }
  if (fd < 0) return SysError("create", tmp);
  *staged = StagedBlock{fd, std::move(tmp), 0, direct};
  return Status::OK();
}

// Writes as many whole pages as possible directly and the rest through the page cache. With a
// kPage of 4096, 10000 aligned bytes on a direct descriptor go out as 8192 direct and 1808
// buffered.
Status FileSystem::AppendStaged(StagedBlock& staged, std::string_view bytes) {
  size_t done = 0;
  if (staged.direct) {
    // Direct writes need aligned memory as well as whole pages; a piece from unaligned memory gets
    // pages = 0 and goes out buffered as a whole.
    const size_t pages = IsPageAligned(bytes.data()) ? bytes.size() / kPage * kPage : 0;
    if (pages > 0 && !WriteAll(staged.fd, bytes.data(), pages, &done)) {
      // Only a refusal with the progress at a page boundary is recovered from; done then marks
      // where the buffered write takes over. Other errors end the block.
      if (errno != EINVAL || done % kPage != 0) return SysError("write", staged.tmp);
      direct_writes_.store(false, std::memory_order_relaxed);  // refused: the rest goes buffered
    }
    if (done < bytes.size()) {
      // Only a block's last piece has a tail; what follows it goes through the page cache.
      int flags = ::fcntl(staged.fd, F_GETFL);
      // Changing the flag on the open descriptor keeps its file offset, so the buffered bytes
      // follow straight after the direct ones. The block stays buffered from here on, since its
      // offset may no longer be a multiple of the page size.
      if (flags < 0 || ::fcntl(staged.fd, F_SETFL, flags & ~O_DIRECT) != 0) return SysError("write", staged.tmp);
      staged.direct = false;
    }
  }
  // Taken before size grows, this is where the buffered part starts in the file: 8192 bytes from
  // earlier calls plus 4096 written directly now give 12288.
  const int64_t offset = staged.size + static_cast<int64_t>(done);
  staged.size += static_cast<int64_t>(bytes.size());
  if (done == bytes.size()) return Status::OK();
  if (!WriteAll(staged.fd, bytes.data() + done, bytes.size() - done)) return SysError("write", staged.tmp);
  // Start writing the buffered bytes out now, so the flush before the block is named finds
  // little left to do.
  ::sync_file_range(staged.fd, offset, static_cast<off_t>(bytes.size() - done), SYNC_FILE_RANGE_WRITE);
  return Status::OK();
}

// Pass a fresh StagedBlock: when OpenStaged fails it is left as it was, and the discard then does
// nothing only because fd is -1 and tmp is empty.
Status FileSystem::WriteStaged(std::string_view bytes, StagedBlock* staged) {
  Status s = OpenStaged(staged);
  if (s.ok()) s = AppendStaged(*staged, bytes);
  if (!s.ok()) DiscardStaged(*staged);
  return s;
}

// The reset to an empty value makes a second discard of the same block harmless.
void FileSystem::DiscardStaged(StagedBlock& staged) {
  if (staged.fd >= 0) ::close(staged.fd);
  if (!staged.tmp.empty()) ::unlink(staged.tmp.c_str());
  staged = StagedBlock{};
}

// The order of steps is the guarantee: bytes flushed, file renamed, folder flushed, document
// inserted. A recorded block therefore has a complete file on disk even if the machine stops
// between two steps.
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
    // When the block exists already s is OK, so dropping the temporary file counts as success.
    if (!s.ok() || exists) return drop(s);
  }
  // Without this flush a crash could leave the final name on a file whose bytes never reached the
  // disk, and the readers take a file they find as complete.
  if (::fdatasync(out.fd) != 0) return drop(SysError("sync", staged.tmp));
  std::string dir = block_dir_ + "/" + hash.substr(0, 2);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return drop(Status::IOError("create " + dir + ": " + ec.message()));
  if (::rename(staged.tmp.c_str(), BlockPath(hash).c_str()) != 0) return drop(SysError("rename", staged.tmp));
  // The new name must be on disk before the block document says the block exists.
  Fd d;
  d.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // After the rename there is no temporary name left to unlink, so failures from here on return
  // directly. The named file may then stay without a document; a repeated save finds no document,
  // writes the block again and replaces the file.
  if (d.fd < 0 || ::fsync(d.fd) != 0) return SysError("sync", dir);
  // The document has no "block" field; GetBlock relies on that to tell a lost block file from a
  // block that was never stored.
  Status s = engine_->Insert(kBlockCollection, {{"_id", hash}, {"size", staged.size}});
  if (s.ok() && metrics_) metrics_->blocks_stored.Add();
  // A duplicate key means a concurrent save of the same hash recorded it first, which is as good
  // as success.
  return s.IsDuplicateKey() ? Status::OK() : s;
}

// Looks only at the top level of the folder, where staged files are made, and leaves the hash
// subfolders alone. Errors are passed over: a missing folder ends the loop at once.
void FileSystem::RemoveStagedLeftovers() {
  if (block_dir_.empty()) return;
  std::error_code ec;
  for (fs::directory_iterator it(block_dir_, ec), end; !ec && it != end; it.increment(ec)) {
    // rfind with position 0 can match only at the start of the name, so it is a prefix test.
    if (it->path().filename().string().rfind(kStagedPrefix, 0) != 0) continue;
    // A separate error code keeps one file that cannot be removed from ending the loop through ec.
    std::error_code rm;
    fs::remove(it->path(), rm);
  }
}

Status FileSystem::SaveBlock(const std::string& hash, std::string_view bytes) {
  // The limit is inclusive: 4194304 bytes pass, 4194305 do not.
  if (static_cast<int64_t>(bytes.size()) > kBlockSize) return Irrecoverable("invalid block: bad block size.");
  // In document mode the hash is only a key, so its form is not checked, and the insert itself
  // finds out whether the block exists.
  if (block_dir_.empty()) {
    store::Document doc = {{"_id", hash},
                           {"block", nlohmann::json::binary(std::vector<uint8_t>(bytes.begin(), bytes.end()))}};
    Status s = engine_->Insert(kBlockCollection, doc);
    if (s.ok() && metrics_) metrics_->blocks_stored.Add();
    return s.IsDuplicateKey() ? Status::OK() : s;
  }
  // The hash names a file here: only a well-formed one may.
  if (!IsValidHash(hash)) return Irrecoverable("invalid block hash format");
  // Asking first saves writing and flushing up to 4 MiB for a block that is stored already. It is
  // also why CommitStaged is told known_new; a save racing past this check ends in its
  // duplicate-key case.
  bool exists = false;
  Status s = engine_->CheckDoc(kBlockCollection, hash, &exists);
  if (!s.ok() || exists) return s;
  StagedBlock staged;
  s = WriteStaged(bytes, &staged);
  if (!s.ok()) return s;
  return CommitStaged(hash, std::move(staged), true);
}

// *bytes changes only on success. A missing file is not yet an answer, because the document may
// carry the bytes even in block-file mode.
Status FileSystem::GetBlock(const std::string& hash, std::string* bytes) {
  if (!block_dir_.empty() && IsValidHash(hash)) {
    // A block file appears (by rename) before its document, so a file found is complete.
    std::string path = BlockPath(hash);
    Fd in;
    in.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in.fd >= 0) {
      struct stat st {};
      if (::fstat(in.fd, &st) != 0) return SysError("stat", path);
      // Checked before the buffer is made, so a damaged file cannot ask for more than 4 MiB of
      // memory.
      if (st.st_size > kBlockSize) return Status::IOError("block file " + path + " is too long");
      std::string out(static_cast<size_t>(st.st_size), '\0');
      size_t got = 0;
      if (!ReadFull(in.fd, out.data(), out.size(), &got)) return SysError("read", path);
      if (got != out.size()) return Status::IOError("block file " + path + " was cut short");
      *bytes = std::move(out);
      if (metrics_) metrics_->blocks_read.Add();
      return Status::OK();
    }
    // Only a missing file leads on to the document. Any other failure, such as denied access, is
    // reported as it is rather than being mistaken for a missing block.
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
  if (metrics_) metrics_->blocks_read.Add();
  return Status::OK();
}

BlockReader::~BlockReader() { Close(); }

BlockReader::BlockReader(BlockReader&& other) noexcept { *this = std::move(other); }

// The source is left with fd -1, so the descriptor has one owner and is closed once, and with size
// and position 0, so it reads as finished. The self check keeps an object from closing its own
// file.
BlockReader& BlockReader::operator=(BlockReader&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    memory_ = std::move(other.memory_);
    size_ = std::exchange(other.size_, 0);
    pos_ = std::exchange(other.pos_, 0);
  }
  return *this;
}

void BlockReader::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Status BlockReader::Read(char* buf, size_t cap, size_t* got) {
  *got = 0;
  // The length fixed at open bounds each read: with size 10, position 8 and cap 4, want is 2. At
  // the end want is 0, which callers see as *got == 0.
  const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(cap), size_ - pos_));
  if (want == 0) return Status::OK();
  if (fd_ < 0) {
    std::memcpy(buf, memory_.data() + pos_, want);
  } else {
    size_t n = 0;
    if (!ReadFull(fd_, buf, want, &n)) return SysError("read", path_);
    if (n != want) return Status::IOError("block file " + path_ + " was cut short");
  }
  pos_ += static_cast<int64_t>(want);
  *got = want;
  return Status::OK();
}

// A negative n counts as 0 and the position stops at the block's length. The seek is needed
// because sendfile with an explicit offset does not move the descriptor's own offset.
void BlockReader::Skip(int64_t n) {
  pos_ = std::min(size_, pos_ + std::max<int64_t>(n, 0));
  // Read goes through the descriptor's own offset.
  if (fd_ >= 0) ::lseek(fd_, static_cast<off_t>(pos_), SEEK_SET);
}

void BlockReader::Prefetch() const {
  // Only a hint, so its result is ignored; a length of 0 means up to the end of the file.
  if (fd_ >= 0) ::posix_fadvise(fd_, 0, 0, POSIX_FADV_WILLNEED);
}

// Everything is built in a local reader, so *reader is replaced only on success and an early
// return closes the file through r's destructor.
Status FileSystem::OpenBlock(const std::string& hash, BlockReader* reader) {
  BlockReader r;
  if (!block_dir_.empty() && IsValidHash(hash)) {
    // A block file appears (by rename) before its document, so a file found is complete.
    r.path_ = BlockPath(hash);
    r.fd_ = ::open(r.path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (r.fd_ >= 0) {
      struct stat st {};
      if (::fstat(r.fd_, &st) != 0) return SysError("stat", r.path_);
      if (st.st_size > kBlockSize) return Status::IOError("block file " + r.path_ + " is too long");
      ::posix_fadvise(r.fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
      r.size_ = st.st_size;
      *reader = std::move(r);
      if (metrics_) metrics_->blocks_read.Add();
      return Status::OK();
    }
    if (errno != ENOENT) return SysError("open", r.path_);
  }
  // GetBlock counts this read itself, so no metric is added here. fd_ is still -1, which is what
  // marks the reader as in memory.
  Status s = GetBlock(hash, &r.memory_);
  if (!s.ok()) return s;
  r.size_ = static_cast<int64_t>(r.memory_.size());
  *reader = std::move(r);
  return Status::OK();
}

// The digest state runs on across block borders, so the result covers the joined content in list
// order. *file_hash is set only after the last block was read.
Status FileSystem::HashBlocks(const std::vector<std::string>& blocks, std::string* file_hash) {
  // Pieces of 1 MiB: large enough that a read costs little beside hashing it, small enough
  // to stay in the processor's cache between the two digests.
  constexpr size_t kPiece = 1 << 20;
  std::unique_ptr<char[]> buf(new char[kPiece]);
  HashState state;
  BlockReader reader, next;
  bool have_next = false;  // next holds blocks[i], opened while blocks[i - 1] was hashed
  for (size_t i = 0; i < blocks.size(); ++i) {
    Status s;
    if (have_next) {
      reader = std::move(next);
      have_next = false;
    } else {
      s = OpenBlock(blocks[i], &reader);
      if (!s.ok()) return s;
    }
    // The next block file comes from the disk while this one is hashed (blocks kept in
    // their documents are not read ahead: one block in memory at a time).
    if (i + 1 < blocks.size() && !reader.InMemory()) {
      s = OpenBlock(blocks[i + 1], &next);
      if (!s.ok()) return s;
      // Does nothing when the next block turned out to be kept in its document.
      next.Prefetch();
      have_next = true;
    }
    // A full 4 MiB block takes four reads of 1 MiB and a fifth that returns 0 and ends the loop.
    for (;;) {
      size_t got = 0;
      s = reader.Read(buf.get(), kPiece, &got);
      if (!s.ok()) return s;
      if (got == 0) break;
      state.Update(std::string_view(buf.get(), got));
    }
  }
  *file_hash = state.Final();
  return Status::OK();
}

// The document decides, not the file: a block file that was renamed but never recorded counts as
// not stored.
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
  // The set folds repeats: for a, b, a with a missing, the answer holds a once.
  std::unordered_set<std::string> set;
  for (size_t i = 0; i < hashes.size() && i < found.size(); ++i)
    if (!found[i]) set.insert(hashes[i]);
  missing->assign(set.begin(), set.end());
  return Status::OK();
}

// The whole list is checked before the insert, because a stored list is never changed afterwards.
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

// Content of 10 MiB becomes blocks of 4, 4 and 2 MiB, and the short one ends the loop. Content of
// 8 MiB ends on a third fill that delivers 0 bytes.
Status FileSystem::SaveFilledToDocuments(const Fill& fill, std::string* file_hash,
                                         std::vector<std::string>* blocks) {
  FileHasher hasher;
  std::vector<std::string> list;
  BlockBuffer buf = NewBlockBuffer();  // not cleared: every byte used is filled first
  for (;;) {
    size_t got = 0;
    Status s = fill(buf.get(), kBlockSize, &got);
    if (!s.ok()) return s;
    // Empty content passes this test on the first round and is stored as one block of 0 bytes,
    // since SaveFile refuses an empty list.
    if (got == 0 && !list.empty()) break;
    std::string_view block(buf.get(), got);
    std::string hash = hasher.Add(block);  // the file digests take the block in on a helper
    s = SaveBlock(hash, block);
    // The helper still reads buf, so it must finish before the next fill overwrites the buffer or
    // a return frees it; hence the wait comes before the status check.
    hasher.WaitFile();
    if (!s.ok()) return s;
    list.push_back(std::move(hash));
    if (got < static_cast<size_t>(kBlockSize)) break;
  }
  std::string hash = hasher.Finish();
  Status s = SaveFile(hash, list);
  if (!s.ok()) return s;
  *file_hash = std::move(hash);
  *blocks = std::move(list);
  return Status::OK();
}

Status FileSystem::SaveContent(std::string_view bytes, std::string* file_hash, std::vector<std::string>* blocks) {
  if (static_cast<uint64_t>(bytes.size()) > static_cast<uint64_t>(kMaxFileSize))
    return Irrecoverable("content size exceeds limit");
  // The bytes are copied piece by piece into the block buffer: block files are written
  // from page-aligned memory, which the caller's is not.
  size_t pos = 0;
  return SaveFilled(
      [&](char* buf, size_t cap, size_t* got) {
        *got = std::min(cap, bytes.size() - pos);
        std::memcpy(buf, bytes.data() + pos, *got);
        // Once pos reaches the end, the next call delivers 0 bytes, which marks the end when the
        // size is an exact multiple of cap.
        pos += *got;
        return Status::OK();
      },
      file_hash, blocks);
}

// The opening checks run as a chain through s, so whichever fails first gets the same message
// prefix and comes back as Irrecoverable. Read errors during the save keep the kind SysError gives
// them.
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
  return SaveFilled(
      [&](char* buf, size_t cap, size_t* got) {
        return ReadFull(in.fd, buf, cap, got) ? Status::OK() : SysError("read", path);
      },
      file_hash, blocks);
}

Status FileSystem::SaveStreamFile(std::istream& in, std::string* file_hash, std::vector<std::string>* blocks) {
  return SaveFilled(
      [&](char* buf, size_t cap, size_t* got) {
        *got = 0;
        // A read that hits the end sets eofbit, so the call after a short piece stops here with 0
        // bytes.
        if (in.eof()) return Status::OK();
        in.read(buf, static_cast<std::streamsize>(cap));
        // Tests bad rather than fail, because a last, shorter read also sets failbit although its
        // bytes are good.
        if (in.bad()) return Status::IOError("stream read failed");
        *got = static_cast<size_t>(in.gcount());
        return Status::OK();
      },
      file_hash, blocks);
}

Status FileSystem::SaveOssFileToLocal(const std::string& file_hash, std::string* path) {
  // Cleared first, so that an empty path tells the caller there is no file to delete.
  path->clear();
  std::vector<std::string> list;
  Status s = GetFileBlocks(file_hash, &list);
  if (!s.ok()) return s;
  std::string tmpl = (fs::temp_directory_path() / "velmora-file-XXXXXX").string();
  Fd out;
  // mkstemp replaces the X characters in place, so tmpl holds the real file name afterwards.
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
  // Closing can report a late write error, so its result counts, but it does not replace an
  // earlier failure.
  if (::close(out.fd) != 0 && s.ok()) s = SysError("close", tmpl);
  // The descriptor is closed already; -1 keeps out from closing a number that may by now belong to
  // another file.
  out.fd = -1;
  return s;
}

std::shared_ptr<FileSystem> NewFileSystem(std::shared_ptr<DocumentStore> store) {
  std::string dir;
  // The folder sits beside the database: a path of /data/app.db gives /data/app.db.blocks. It must
  // be read before store is moved away below.
  if (auto* embedded = dynamic_cast<store::EmbeddedStore*>(store.get())) dir = embedded->path() + ".blocks";
  return std::make_shared<FileSystem>(std::move(store), std::move(dir));
}

}  // namespace velmora::content
