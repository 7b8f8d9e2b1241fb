#include "content/block_routes.h"

#include <stdexcept>
#include <utility>

#include "content/hashing.h"
#include "core/log.h"
#include "core/strings.h"
#include "util/encoding.h"

namespace velmora::content {

namespace {

constexpr const char* kBadFileHash = "invalid file hash format";
constexpr const char* kBadBlockHash = "invalid block hash format";

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += items[i];
  }
  return out;
}

// The bytes of an uploaded part spooled to a temporary file.
Status ReadPart(const UploadedFile& part, std::string* out) {
  auto in = part.Open();
  if (!in || !*in) return Status::IOError("cannot open the uploaded part");
  std::string bytes(static_cast<size_t>(part.Size()), '\0');
  in->read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (static_cast<uint64_t>(in->gcount()) != part.Size()) return Status::IOError("the uploaded part was cut short");
  *out = std::move(bytes);
  return Status::OK();
}

// Serves the blocks of a file in order, holding one block in memory at most.
class BlocksSource final : public BodySource {
 public:
  BlocksSource(std::shared_ptr<FileSystem> fs, std::vector<std::string> blocks)
      : fs_(std::move(fs)), blocks_(std::move(blocks)) {}

  std::optional<uint64_t> Size() const override { return std::nullopt; }

  size_t Read(char* buf, size_t cap) override {
    for (;;) {
      if (!open_) {
        if (next_ == blocks_.size()) return 0;
        if (ahead_) {
          reader_ = std::move(ahead_reader_);
          ahead_ = false;
        } else {
          Open(blocks_[next_], &reader_);
        }
        ++next_;
        open_ = true;
        // The next block file comes from the disk while this one is sent. A block kept in
        // its document is not read ahead (that would hold two blocks in memory), and one
        // that cannot be opened yet is left for its turn, after this one has gone out.
        if (next_ < blocks_.size() && !reader_.InMemory() && fs_->OpenBlock(blocks_[next_], &ahead_reader_).ok()) {
          ahead_reader_.Prefetch();
          ahead_ = true;
        }
      }
      size_t got = 0;
      Status s = reader_.Read(buf, cap, &got);
      if (!s.ok()) throw std::runtime_error("read block " + blocks_[next_ - 1] + " failed, error: " + s.message());
      if (got > 0) return got;
      reader_ = BlockReader();  // this block is done: close it before opening the next
      open_ = false;
    }
  }

 private:
  void Open(const std::string& hash, BlockReader* reader) {
    Status s = fs_->OpenBlock(hash, reader);
    if (!s.ok()) throw std::runtime_error("read block " + hash + " failed, error: " + s.message());
  }

  std::shared_ptr<FileSystem> fs_;
  std::vector<std::string> blocks_;
  size_t next_ = 0;
  bool open_ = false;
  BlockReader reader_;
  bool ahead_ = false;  // ahead_reader_ holds blocks_[next_], opened early
  BlockReader ahead_reader_;
};

}  // namespace

std::unique_ptr<BodySource> BlocksBodySource(std::shared_ptr<FileSystem> fs, std::vector<std::string> blocks) {
  return std::make_unique<BlocksSource>(std::move(fs), std::move(blocks));
}

void UploadBlockService(FileSystem& fs, Request& req, Response& res) {
  const UploadedFile* part = req.File("block");
  if (part == nullptr) {
    res.Status(400);
    return;
  }
  if (part->Size() > static_cast<uint64_t>(kBlockSize)) {
    log::Error("block too large!");
    res.Status(400);
    return;
  }
  // A part the front kept in memory is hashed and stored where it lies; a spooled one is
  // read in first.
  std::string spooled;
  std::string_view bytes;
  if (part->InMemory()) {
    bytes = part->Data();
  } else {
    Status s = ReadPart(*part, &spooled);
    if (!s.ok()) {
      log::Error("Read block failed, error: " + s.message());
      res.Status(500);
      return;
    }
    bytes = spooled;
  }
  Status s = fs.SaveBlock(HashBytes(bytes), bytes);
  if (!s.ok()) {
    log::Error("Save block failed, error: " + s.message());
    res.Status(500);
    return;
  }
  res.Status(200);
}

void CheckBlockService(FileSystem& fs, Request& req, Response& res) {
  const std::string hash = req.Value("blockHash");
  if (!IsValidHash(hash)) {
    res.Text(400, kBadFileHash);
    return;
  }
  bool exists = false;
  Status s = fs.CheckBlock(hash, &exists);
  if (!s.ok()) {
    log::Error("Check block " + hash + " failed, error: " + s.message());
    res.Status(500);
    return;
  }
  if (exists) {
    res.Text(200, "ok");
  } else {
    res.Text(404, "block not found");
  }
}

void DownloadBlockService(FileSystem& fs, Request& req, Response& res) {
  const std::string hash = req.Value("blockHash");
  if (!IsValidHash(hash)) {
    res.Text(400, kBadFileHash);
    return;
  }
  std::string bytes;
  Status s = fs.GetBlock(hash, &bytes);
  if (s.IsNotFound()) {
    res.Text(404, "Block Not Found: " + hash);
    return;
  }
  if (!s.ok()) {
    log::Error("Get block " + hash + " failed, error: " + s.message());
    res.Status(500);
    return;
  }
  res.Write(200, "application/octet-stream", std::move(bytes));
}

void ListFileBlocksService(FileSystem& fs, Request& req, Response& res) {
  const std::string hash = req.Value("fileHash");
  if (!IsValidHash(hash)) {
    res.Text(400, kBadFileHash);
    return;
  }
  std::vector<std::string> blocks;
  Status s = fs.GetFileBlocks(hash, &blocks);
  if (s.IsNotFound()) {
    res.Text(404, "Flock Not Found");
    return;
  }
  if (!s.ok()) {
    log::Error("Get file blocks " + hash + " failed, error: " + s.message());
    res.Status(500);
    return;
  }
  res.Text(200, Join(blocks));
}

void MarkFileService(FileSystem& fs, Request& req, Response& res) {
  const std::string file_hash = req.Value("fileHash");
  if (!IsValidHash(file_hash)) {
    res.Text(400, kBadFileHash);
    return;
  }
  // An absent or empty list is one empty element, which fails the test like any other.
  const std::vector<std::string> blocks = Split(req.Value("blockHashes"), ',');
  for (const auto& b : blocks) {
    if (!IsValidHash(b)) {
      res.Text(400, kBadBlockHash);
      return;
    }
  }
  bool stored = false;
  Status s = fs.CheckFile(file_hash, &stored);
  if (!s.ok()) {
    log::Error("Check file " + file_hash + " failed, error: " + s.message());
    res.Status(500);
    return;
  }
  if (stored) {
    res.Status(200);
    return;
  }
  std::vector<std::string> missing;
  s = fs.GetMissingBlocks(blocks, &missing);
  if (!s.ok()) {
    log::Error("Get missing blocks of " + file_hash + " failed, error: " + s.message());
    res.Status(500);
    return;
  }
  if (!missing.empty()) {
    res.Text(202, Join(missing));
    return;
  }
  // The list is stored only when it really makes the content the file hash names; else a
  // client could make a known hash serve content of its choosing to everyone else.
  std::string actual;
  s = fs.HashBlocks(blocks, &actual);
  if (!s.ok()) {
    log::Error("Hash blocks of " + file_hash + " failed, error: " + s.message());
    res.Status(500);
    return;
  }
  if (actual != file_hash) {
    log::Error("Mark file " + file_hash + " refused: its blocks hash to " + actual);
    res.Text(400, "file hash mismatch");
    return;
  }
  s = fs.SaveFile(file_hash, blocks);
  if (!s.ok()) {
    log::Error("Save file " + file_hash + " failed, error: " + s.message());
    res.Status(500);
    return;
  }
  res.Status(200);
}

void DownloadFileService(std::shared_ptr<FileSystem> fs, Request& req, Response& res) {
  // A hash names one content for good: any copy the client holds is current.
  if (req.headers.Has("If-None-Match")) {
    res.Status(304);
    return;
  }
  const std::string hash = req.Value("hash");
  std::vector<std::string> blocks;
  Status s = fs->GetFileBlocks(hash, &blocks);
  if (s.IsNotFound()) {
    res.Status(404);
    return;
  }
  if (!s.ok()) {
    log::Error("Get file blocks " + hash + " failed, error: " + s.message());
    res.Status(500);
    return;
  }
  res.SetHeader("Etag", util::MD5Encode(hash));
  res.SetHeader("Cache-Control", "max-age=2592000");
  res.Stream(200, "", BlocksBodySource(std::move(fs), std::move(blocks)));
}

void RegisterBlockRoutes(net::Router& router, Handler guard, std::shared_ptr<FileSystem> fs) {
  auto with = [fs](void (*service)(FileSystem&, Request&, Response&)) -> Handler {
    return [fs, service](Request& req, Response& res) { service(*fs, req, res); };
  };
  Handler download = [fs](Request& req, Response& res) { DownloadFileService(fs, req, res); };
  auto root = router.Root();
  root.POST("/blocks/upload", guard, with(UploadBlockService));
  root.POST("/blocks/check", guard, with(CheckBlockService));
  root.GET("/blocks/download", guard, with(DownloadBlockService));
  root.POST("/files/blocks", guard, with(ListFileBlocksService));
  root.POST("/files/mark", guard, with(MarkFileService));
  root.GET("/files/download", guard, download);
  root.GET("/vl/storage/files/download", download);
}

}  // namespace velmora::content
