// Saving content as block files. The content is read once, in pieces, into one block
// buffer used as a ring of eight pieces; three workers follow the reader through the ring,
// each at its own pace: one computes the block hashes, one the running digests of the whole
// file, one writes each block's bytes to a temporary file. A fourth names and records each
// finished block (flush to disk, rename to the block hash, block document) in file order.
// The reader refills a piece as soon as all three workers are past it, so no worker waits
// for the slowest at every block: the two cores stay busy hashing, which is the cost of a
// save that cannot be avoided.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "content/block_io.h"
#include "content/block_file_system.h"
#include "content/hashing.h"
#include "metrics/families.h"

namespace velmora::content {

using namespace blockio;

namespace {

// The ring is one block: its pieces are the pieces of one block, and a block ends with
// every kSlots-th piece.
constexpr size_t kSlots = 8;
constexpr size_t kPiece = static_cast<size_t>(kBlockSize) / kSlots;  // page-aligned: 512 KiB

}  // namespace

class BlockIngest {
 public:
  using Fill = FileSystem::Fill;
  using StagedBlock = FileSystem::StagedBlock;

  explicit BlockIngest(FileSystem& fs) : fs_(fs), ring_(NewBlockBuffer()) {}

  ~BlockIngest() {
    for (auto& staged : staged_) FileSystem::DiscardStaged(staged);  // left by a failure
  }

  Status Run(const Fill& fill, std::string* file_hash, std::vector<std::string>* blocks) {
    // Content that ends inside the first piece is saved right here, without workers.
    size_t got = 0;
    Status s = fill(Piece(0), kPiece, &got);
    if (!s.ok()) return s;
    if (got < kPiece) return SaveSmall(std::string_view(Piece(0), got), file_hash, blocks);
    lengths_[0] = got;
    filled_ = 1;

    std::vector<std::thread> workers;
    try {
      workers.emplace_back([this] { Guarded([this] { HashBlocks(); }); });
      workers.emplace_back([this] { Guarded([this] { HashFile(); }); });
      workers.emplace_back([this] { Guarded([this] { WriteBlocks(); }); });
      workers.emplace_back([this] { Guarded([this] { CommitBlocks(); }); });
    } catch (const std::system_error& e) {
      Fail(Status::IOError(std::string("cannot start the save's workers: ") + e.what()));
    }
    try {
      Read(fill);
    } catch (const std::exception& e) {
      Fail(Status::IOError(std::string("save failed: ") + e.what()));
    }
    for (auto& w : workers) w.join();
    if (!failure_.ok()) return failure_;

    s = fs_.SaveFile(file_hash_, hashes_);
    if (!s.ok()) return s;
    *file_hash = std::move(file_hash_);
    *blocks = std::move(hashes_);
    return Status::OK();
  }

 private:
  char* Piece(uint64_t seq) { return ring_.get() + (seq % kSlots) * kPiece; }
  static bool EndsBlock(uint64_t seq) { return (seq + 1) % kSlots == 0; }

  // One block, hashed once (its hash is the file hash) and written on this thread.
  Status SaveSmall(std::string_view bytes, std::string* file_hash, std::vector<std::string>* blocks) {
    HashState h;
    h.Update(bytes);
    std::string hash = h.Final();
    StagedBlock staged;
    Status s = fs_.WriteStaged(bytes, &staged);
    if (s.ok()) s = fs_.CommitStaged(hash, std::move(staged), false);
    if (s.ok()) s = fs_.SaveFile(hash, {hash});
    if (!s.ok()) return s;
    *file_hash = hash;
    *blocks = {std::move(hash)};
    return Status::OK();
  }

  // The reader: fills each piece once every worker is past its previous content.
  void Read(const Fill& fill) {
    for (uint64_t seq = 1;; ++seq) {
      {
        std::unique_lock<std::mutex> lock(mu_);
        room_cv_.wait(lock, [&] { return aborted_ || seq - Slowest() < kSlots; });
        if (aborted_) return;
      }
      size_t got = 0;
      Status s = fill(Piece(seq), kPiece, &got);
      std::lock_guard<std::mutex> lock(mu_);
      if (!s.ok()) return Fail(s, lock);
      if (got > 0) {
        lengths_[seq % kSlots] = got;
        filled_ = seq + 1;
      }
      if (got < kPiece) ended_ = true;
      piece_cv_.notify_all();
      if (ended_) return;
    }
  }

  // Waits for piece seq; false when there is none (the content ended before it, or the
  // save failed). *length = its length.
  bool NextPiece(uint64_t seq, size_t* length) {
    std::unique_lock<std::mutex> lock(mu_);
    piece_cv_.wait(lock, [&] { return aborted_ || filled_ > seq || ended_; });
    if (aborted_ || filled_ <= seq) return false;
    *length = lengths_[seq % kSlots];
    return true;
  }

  // How far the slowest worker has come: the pieces before it may be refilled.
  uint64_t Slowest() const { return std::min({hashed_, file_hashed_, written_}); }

  // Marks the pieces before seq as done with by one worker (*counter), under the lock; wakes
  // the reader when that frees a piece.
  void Advance(uint64_t* counter, uint64_t seq) {
    const uint64_t before = Slowest();
    *counter = seq;
    if (Slowest() != before) room_cv_.notify_one();
  }

  void HashBlocks() {
    HashState h;
    uint64_t seq = 0;
    for (size_t length = 0; NextPiece(seq, &length); ++seq) {
      h.Update(std::string_view(Piece(seq), length));
      if (seq + 1 == kSlots) {
        // The file digests start like those of the first block: the file hasher takes them
        // over instead of reading the first block again.
        first_block_.CopyFrom(h);
        std::lock_guard<std::mutex> lock(mu_);
        first_block_ready_ = true;
        done_cv_.notify_all();
      }
      std::string hash = EndsBlock(seq) ? h.Final() : std::string();
      std::lock_guard<std::mutex> lock(mu_);
      Advance(&hashed_, seq + 1);
      if (!hash.empty()) {
        hashes_.push_back(std::move(hash));
        h.Reset();
        done_cv_.notify_all();
      }
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (aborted_) return;
    if (seq % kSlots != 0) hashes_.push_back(h.Final());  // the last, shorter block
    hashing_done_ = true;
    done_cv_.notify_all();
  }

  void HashFile() {
    {
      std::unique_lock<std::mutex> lock(mu_);
      Advance(&file_hashed_, kSlots);  // the first block comes from the block hasher
      // Waits for the digests after the first block, or for the block hasher to finish
      // first (content of one block).
      done_cv_.wait(lock, [&] { return aborted_ || first_block_ready_ || hashing_done_; });
      if (aborted_) return;
      if (hashing_done_ && hashes_.size() == 1) {
        file_hash_ = hashes_.front();  // one block: the file hash is its block hash
        return;
      }
    }
    HashState f;
    f.CopyFrom(first_block_);
    uint64_t seq = kSlots;
    for (size_t length = 0; NextPiece(seq, &length); ++seq) {
      f.Update(std::string_view(Piece(seq), length));
      std::lock_guard<std::mutex> lock(mu_);
      Advance(&file_hashed_, seq + 1);
    }
    std::string hash = f.Final();
    std::lock_guard<std::mutex> lock(mu_);
    file_hash_ = std::move(hash);
  }

  void WriteBlocks() {
    StagedBlock staged;
    uint64_t seq = 0;
    for (;;) {
      // Every ready piece of the current block goes out in one write: a writer that fell
      // behind catches up with fewer, larger writes. A block's pieces lie in ring order.
      uint64_t end = 0;
      size_t bytes = 0;
      {
        std::unique_lock<std::mutex> lock(mu_);
        piece_cv_.wait(lock, [&] { return aborted_ || filled_ > seq || ended_; });
        if (aborted_ || filled_ <= seq) break;
        end = std::min<uint64_t>(filled_, (seq / kSlots + 1) * kSlots);
        for (uint64_t i = seq; i < end; ++i) bytes += lengths_[i % kSlots];
      }
      Status s;
      if (seq % kSlots == 0) s = fs_.OpenStaged(&staged);
      if (s.ok()) s = fs_.AppendStaged(staged, std::string_view(Piece(seq), bytes));
      if (!s.ok()) {
        FileSystem::DiscardStaged(staged);
        return Fail(s);
      }
      std::lock_guard<std::mutex> lock(mu_);
      Advance(&written_, seq = end);
      if (seq % kSlots == 0) {
        staged_.push_back(std::exchange(staged, StagedBlock{}));
        done_cv_.notify_all();
      }
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (seq % kSlots != 0) staged_.push_back(std::exchange(staged, StagedBlock{}));
    FileSystem::DiscardStaged(staged);  // nothing open unless the save failed
    writing_done_ = true;
    done_cv_.notify_all();
  }

  void CommitBlocks() {
    for (size_t k = 0;; ++k) {
      std::string hash;
      StagedBlock staged;
      {
        std::unique_lock<std::mutex> lock(mu_);
        done_cv_.wait(lock, [&] {
          return aborted_ || (hashes_.size() > k && staged_.size() > k) || (writing_done_ && staged_.size() <= k);
        });
        if (aborted_ || staged_.size() <= k) return;
        hash = hashes_[k];
        staged = std::exchange(staged_[k], StagedBlock{});
      }
      Status s = fs_.CommitStaged(hash, std::move(staged), false);
      if (!s.ok()) return Fail(s);
    }
  }

  // Runs a worker, turning an exception (digest failure, memory) into the save's failure.
  void Guarded(const std::function<void()>& work) {
    try {
      work();
    } catch (const std::exception& e) {
      Fail(Status::IOError(std::string("save failed: ") + e.what()));
    }
  }

  void Fail(const Status& s) {
    std::lock_guard<std::mutex> lock(mu_);
    Fail(s, lock);
  }
  void Fail(const Status& s, const std::lock_guard<std::mutex>&) {
    if (failure_.ok()) failure_ = s;
    aborted_ = true;
    piece_cv_.notify_all();
    room_cv_.notify_all();
    done_cv_.notify_all();
  }

  FileSystem& fs_;
  BlockBuffer ring_;

  std::mutex mu_;
  std::condition_variable piece_cv_;  // the reader's news for the workers: a piece, the end
  std::condition_variable room_cv_;   // the workers' news for the reader: a piece to refill
  std::condition_variable done_cv_;   // block hashes and written blocks, for the committer
                                      // and the file hasher
  size_t lengths_[kSlots] = {};
  uint64_t filled_ = 0;       // pieces read
  bool ended_ = false;        // the content has no more pieces
  uint64_t hashed_ = 0;       // pieces each worker is done with
  uint64_t file_hashed_ = 0;
  uint64_t written_ = 0;
  HashState first_block_;     // the digests after the first block, once first_block_ready_
  bool first_block_ready_ = false;
  std::vector<std::string> hashes_;  // block hashes, in order
  bool hashing_done_ = false;
  std::vector<StagedBlock> staged_;  // written blocks, in order (emptied as committed)
  bool writing_done_ = false;
  std::string file_hash_;
  Status failure_;
  bool aborted_ = false;
};

Status FileSystem::SaveFilled(const Fill& fill, std::string* file_hash, std::vector<std::string>* blocks) {
  if (!metrics_) {
    if (block_dir_.empty()) return SaveFilledToDocuments(fill, file_hash, blocks);
    return BlockIngest(*this).Run(fill, file_hash, blocks);
  }
  // Counted: the bytes as the content delivers them, the time of the whole save.
  const auto started = std::chrono::steady_clock::now();
  uint64_t bytes = 0;
  const Fill counted = [&fill, &bytes](char* buf, size_t cap, size_t* got) {
    Status st = fill(buf, cap, got);
    if (st.ok()) bytes += *got;
    return st;
  };
  Status s = block_dir_.empty() ? SaveFilledToDocuments(counted, file_hash, blocks)
                                : BlockIngest(*this).Run(counted, file_hash, blocks);
  metrics_->bytes_ingested.Add(bytes);
  if (s.ok()) metrics_->ingest_time.ObserveSince(started);
  return s;
}

}  // namespace velmora::content
