// The block file system: every file the server keeps is stored as content-addressed blocks
// of at most 4 MiB ("BLOCK_MODEL", one document per distinct block, named by its hash) and
// the ordered list of its block hashes under the hash of the whole content ("FILE_BLOCKS").
// Blocks and lists are never changed or removed; saving what is already stored is a no-op
// that succeeds, so every save is idempotent and concurrent writers of the same content are
// safe. A FileSystem is shared by every handler and background task without a lock.
//
// Where the bytes live: over the MongoDB store they sit in the "block" field of the block
// document. Over the embedded store they sit in content-addressed files beside the database
// (written under a temporary name, flushed to disk, renamed) and the block document records
// only that the block exists; that ingests several times and reads blocks tens of times
// faster than 4 MiB values inside SQLite (bench/content). Block documents that do carry a
// "block" field are read from it in either case. Saving into block files reads the content
// once into one block buffer used as a ring of pieces, which the block hasher, the file
// hasher and the block writer follow side by side (content/block_ingest.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "store/document_store.h"
#include "util/status.h"

namespace velmora::metrics {
struct ContentMetrics;
}

namespace velmora::content {

using store::DocumentStore;
using util::Status;

inline constexpr int64_t kBlockSize = 4194304;        // every block but a file's last is this long
inline constexpr int64_t kMaxFileSize = 4294967296;   // largest content from memory or a local path
inline constexpr const char* kBlockCollection = "BLOCK_MODEL";
inline constexpr const char* kFileBlocksCollection = "FILE_BLOCKS";

// Failures that retrying cannot cure (a missing or unreadable local file, content over the
// size limit) and the programming faults of the block file system (a block over 4 MiB, an
// empty block list, a malformed hash) come back with this kind.
Status Irrecoverable(std::string msg);
bool IsIrrecoverable(const Status& s);

// One stored block's bytes, read piece by piece so a reader holds no more than its own
// buffer. Made by FileSystem::OpenBlock; move-only; not thread-safe.
class BlockReader {
 public:
  BlockReader() = default;
  ~BlockReader();
  BlockReader(BlockReader&& other) noexcept;
  BlockReader& operator=(BlockReader&& other) noexcept;
  BlockReader(const BlockReader&) = delete;
  BlockReader& operator=(const BlockReader&) = delete;

  // The block's length.
  int64_t size() const { return size_; }
  // Whether the bytes were read into memory at open (a block kept in its document).
  bool InMemory() const { return fd_ < 0; }
  // Fills up to cap bytes into buf; *got == 0 once the whole block has been read. A block
  // whose bytes end before its length (or cannot be read) is an IOError.
  Status Read(char* buf, size_t cap, size_t* got);
  // Asks the system to start reading the block's bytes from the disk now, so a reader that
  // is busy with the block before it does not wait for this one later.
  void Prefetch() const;
  // For a sender that moves a block file's bytes itself (sendfile): the open block file (-1
  // when the bytes are in memory), the read position, and Skip, which moves the position on
  // past n bytes sent that way (Read goes on after them).
  int fd() const { return fd_; }
  int64_t position() const { return pos_; }
  void Skip(int64_t n);

 private:
  friend class FileSystem;
  void Close();

  int fd_ = -1;            // block file, or -1 when the bytes are in memory_
  std::string path_;       // for messages
  std::string memory_;     // bytes of a block kept in its document
  int64_t size_ = 0;
  int64_t pos_ = 0;
};

class FileSystem {
 public:
  // A file system over engine. block_dir empty: block bytes are kept in the block documents;
  // otherwise in files below block_dir (created when missing).
  explicit FileSystem(std::shared_ptr<DocumentStore> engine, std::string block_dir = "");

  // The store behind this file system; the content models keep their own collections in it.
  const std::shared_ptr<DocumentStore>& GetStorageEngine() const { return engine_; }
  const std::string& block_dir() const { return block_dir_; }

  // Stores bytes under hash (not recomputed). An existing block of that hash is success.
  // More than 4 MiB of bytes is a programming fault: "invalid block: bad block size.".
  Status SaveBlock(const std::string& hash, std::string_view bytes);
  // The bytes of the block in *bytes; NotFound when there is no such block.
  Status GetBlock(const std::string& hash, std::string* bytes);
  // Opens the block for reading piece by piece (block files are not read into memory; a
  // block kept in its document is). NotFound when there is no such block; a block that is
  // recorded but whose bytes are gone is an IOError.
  Status OpenBlock(const std::string& hash, BlockReader* reader);
  // Whether the block is stored.
  Status CheckBlock(const std::string& hash, bool* exists);
  // One answer per hash, in order (one store query).
  Status CheckBlocks(const std::vector<std::string>& hashes, std::vector<bool>* found);
  // The hashes of the list that are not stored, each once, in no defined order.
  Status GetMissingBlocks(const std::vector<std::string>& hashes, std::vector<std::string>* missing);

  // Stores the block list of a file (the blocks are not looked up). An existing list under
  // that hash is success and stays as it was. Programming faults: an empty list ("no file
  // blocks provided."), a malformed file hash ("invalid file hash format") or block hash
  // ("invalid block hash format").
  Status SaveFile(const std::string& file_hash, const std::vector<std::string>& blocks);
  // The block list of a file; NotFound when there is none (never an empty list).
  Status GetFileBlocks(const std::string& file_hash, std::vector<std::string>* blocks);
  Status CheckFile(const std::string& file_hash, bool* exists);

  // Store content and answer its file hash and block list. Each reads its content once,
  // holding one block buffer at a time. A failure part way leaves the blocks already saved
  // and saves no list. Content over 4 GiB from memory or a local path is Irrecoverable
  // ("content size exceeds limit", "file size exceeds limit"); a stream has no limit.
  Status SaveContent(std::string_view bytes, std::string* file_hash, std::vector<std::string>* blocks);
  Status SaveLocalFile(const std::string& path, std::string* file_hash, std::vector<std::string>* blocks);
  Status SaveStreamFile(std::istream& in, std::string* file_hash, std::vector<std::string>* blocks);

  // The file hash of the content the blocks make in list order (each block read once, one
  // piece at a time), in *file_hash. A block that is missing or cannot be read fails the
  // call (NotFound / IOError). Lets a caller check that a block list really produces the
  // hash it is to be stored under.
  Status HashBlocks(const std::vector<std::string>& blocks, std::string* file_hash);

  // Writes the content of a stored file into a new temporary file and answers its path in
  // *path; the caller deletes it, also after a failure (then *path holds what was written
  // so far, or is empty when no file was made).
  Status SaveOssFileToLocal(const std::string& file_hash, std::string* path);

  // Removes the temporary block files a save cut short by a stop left behind. Only for
  // start-up, before any save runs.
  void RemoveStagedLeftovers();

  // Counts blocks stored and read and the content saved into m from now on. Only for
  // start-up, before the file system is shared.
  void CountInto(std::shared_ptr<metrics::ContentMetrics> m) { metrics_ = std::move(m); }

 private:
  friend class BlockIngest;

  // A block's bytes being written under a temporary name in the block folder, not yet
  // flushed, named or recorded.
  struct StagedBlock {
    int fd = -1;
    std::string tmp;
    int64_t size = 0;
    bool direct = false;  // opened for writes that bypass the page cache
  };
  // Fills buf with up to cap bytes of the content being saved; *got < cap only at its end.
  using Fill = std::function<Status(char* buf, size_t cap, size_t* got)>;

  std::string BlockPath(const std::string& hash) const;
  // Saves the content fill delivers, read in pieces into one block buffer.
  Status SaveFilled(const Fill& fill, std::string* file_hash, std::vector<std::string>* blocks);
  // The same where block bytes live in the block documents: a block at a time.
  Status SaveFilledToDocuments(const Fill& fill, std::string* file_hash, std::vector<std::string>* blocks);

  // Block-file mode. OpenStaged creates a new temporary file; AppendStaged adds bytes to it;
  // WriteStaged does both for a whole block. A staged block that fails is discarded.
  Status OpenStaged(StagedBlock* staged);
  Status AppendStaged(StagedBlock& staged, std::string_view bytes);
  Status WriteStaged(std::string_view bytes, StagedBlock* staged);
  // Closes a staged block and removes its temporary file.
  static void DiscardStaged(StagedBlock& staged);
  // Gives a staged block the name hash and records it, or drops it when the block is stored
  // already (checked here unless known_new). Leaves no temporary file behind.
  Status CommitStaged(const std::string& hash, StagedBlock staged, bool known_new);

  std::shared_ptr<DocumentStore> engine_;
  std::string block_dir_;
  // Cleared for good once the block folder's file system refuses a direct write.
  std::atomic<bool> direct_writes_{true};
  std::shared_ptr<metrics::ContentMetrics> metrics_;  // null: nothing counted
};

// A file system over store: an embedded store keeps block bytes in files in the folder
// "<database file>.blocks"; any other store keeps them in the block documents.
std::shared_ptr<FileSystem> NewFileSystem(std::shared_ptr<DocumentStore> store);

}  // namespace velmora::content
