/*
 * Serves upload, query and download of anchor files, joining the block file system, which holds
 * the bytes, with the descriptions in its store. An upload saves the content first and then
 * records its hash and size under the application and room. A download goes the other way: the
 * pair gives the description, its hash gives the block list, and the recorded size becomes the
 * length that the streamed blocks are checked against.
 */
#include "content/anchor_routes.h"

#include <stdexcept>
#include <utility>

#include "content/anchor.h"
#include "content/block_routes.h"
#include "core/envelope.h"
#include "core/log.h"
#include "core/strings.h"
#include "util/clock.h"
#include "util/ids.h"

namespace velmora::content {

namespace {

constexpr const char* kRunPast = "the stored blocks run past the file's recorded size";
constexpr const char* kEndBefore = "the stored blocks end before the file's recorded size";

// The blocks' bytes checked against the length announced in Content-Length. Block files go
// out as file spans (sendfile), as in the block store's own download; either way a length
// that does not match the blocks fails the answer.
class SizedSource final : public BodySource {
 public:
  SizedSource(std::unique_ptr<BodySource> inner, uint64_t size) : inner_(std::move(inner)), size_(size) {}

  std::optional<uint64_t> Size() const override { return size_; }

  // A read of 0 bytes is taken as the end of the blocks. With size 10 and two blocks of 6 bytes,
  // sent_ would reach 12 and the read throws instead of handing out the excess.
  size_t Read(char* buf, size_t cap) override {
    size_t got = inner_->Read(buf, cap);
    sent_ += got;
    if (sent_ > size_) throw std::runtime_error(kRunPast);
    if (got == 0 && sent_ < size_) throw std::runtime_error(kEndBefore);
    return got;
  }

  Next NextSpan(FileSpan* span) override {
    const Next next = inner_->NextSpan(span);
    // The span is checked before it is sent, and sent_ moves only in Advance. With size 10 and 6
    // bytes sent, 4 remain, so a span of 6 is refused. The subtraction is unsigned and relies on
    // sent_ never passing size_, so a caller must not advance beyond the span it was given.
    if (next == Next::kSpan && span->length > size_ - sent_) throw std::runtime_error(kRunPast);
    if (next == Next::kEnd && sent_ < size_) throw std::runtime_error(kEndBefore);
    return next;
  }

  void Advance(uint64_t n) override {
    inner_->Advance(n);
    sent_ += n;
  }

 private:
  std::unique_ptr<BodySource> inner_;
  uint64_t size_;
  uint64_t sent_ = 0;
};

// Path values app and room, each required non-blank; false after answering 10400.
bool ReadPair(Request& req, Response& res, Anchor* a) {
  a->appId = req.Param("app");
  a->roomName = req.Param("room");
  // Trimming serves the test only; the pair is looked up as received. "hall " with a trailing
  // space is accepted and is a different room from "hall".
  if (TrimSpace(a->appId).empty() || TrimSpace(a->roomName).empty()) {
    cons::WriteJson(res, cons::BAD_REQUEST);
    return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<BodySource> SizedBlocksBody(std::shared_ptr<FileSystem> fs, std::vector<std::string> blocks,
                                            uint64_t size) {
  return std::make_unique<SizedSource>(BlocksBodySource(std::move(fs), std::move(blocks)), size);
}

Status SaveUploadedPart(FileSystem& fs, const UploadedFile& part, std::string* file_hash,
                        std::vector<std::string>* blocks) {
  if (part.InMemory()) return fs.SaveContent(part.Data(), file_hash, blocks);
  // A spooled file of exactly kMaxFileSize still takes this path; one byte more goes to the stream
  // below.
  if (part.Size() <= static_cast<uint64_t>(kMaxFileSize)) return fs.SaveLocalFile(part.TempPath().string(), file_hash, blocks);
  auto in = part.Open();
  if (!in || !*in) return Status::IOError("cannot read the uploaded part");
  return fs.SaveStreamFile(*in, file_hash, blocks);
}

void QueryAnchorInfoService(FileSystem& fs, Request& req, Response& res) {
  Anchor a;
  if (!ReadPair(req, res, &a)) return;
  Status st = AnchorInfo(*fs.GetStorageEngine(), &a);
  // NotFound is also a failed status, so it has to be tested before the general check or a missing
  // pair would be answered as an internal error.
  if (st.IsNotFound()) return cons::WriteJson(res, cons::NOT_FOUND);
  if (!st.ok()) return cons::WriteInternalError(res, "Query anchor info failed", st);
  cons::WriteJsonData(res, cons::SUCCEEDED, a.ToJson());
}

void UploadSeriesMapService(FileSystem& fs, Request& req, Response& res) {
  if (!req.form) {
    return cons::WriteInternalError(res, "Parse anchor upload form failed",
                                    Status::InvalidArgument("not a readable multipart/form-data body"));
  }
  const std::string app = req.Value("app");
  const std::string room = req.Value("room");
  if (TrimSpace(app).empty() || TrimSpace(room).empty()) return cons::WriteJson(res, cons::BAD_REQUEST);
  const UploadedFile* part = req.File("anchor");
  if (part == nullptr) {
    log::Error("Get anchor file failed, error: no file part \"anchor\"");
    return cons::WriteJson(res, cons::BAD_REQUEST);
  }
  Anchor a;
  std::vector<std::string> blocks;
  // The content is saved before the description is touched, so a failure here leaves the pair's
  // earlier description, and the upload it points at, in place. This call also fills a.hash,
  // without which Validate would refuse the description.
  if (Status st = SaveUploadedPart(fs, *part, &a.hash, &blocks); !st.ok()) {
    return cons::WriteInternalError(res, "Save anchor file failed", st);
  }
  // This id is stored only if the pair is new; an update leaves the existing _id alone.
  a.id = util::GenUniqueString(8);
  a.appId = app;
  a.roomName = room;
  a.fileName = util::GenUUID();
  a.fileSize = static_cast<int64_t>(part->Size());
  a.createTime = util::NowNanos();
  if (Status st = SaveOrUpdateMeta(*fs.GetStorageEngine(), a); !st.ok()) {
    return cons::WriteInternalError(res, "Save anchor meta failed", st);
  }
  cons::WriteJson(res, cons::SUCCEEDED);
}

// fs is taken by value because the streamed body needs its own share of the file system, which it
// may still be reading after this function returns.
void DownloadSeriesMapService(std::shared_ptr<FileSystem> fs, Request& req, Response& res) {
  Anchor a;
  if (!ReadPair(req, res, &a)) return;
  Status st = AnchorInfo(*fs->GetStorageEngine(), &a);
  if (st.IsNotFound()) return cons::WriteJson(res, cons::NOT_FOUND);
  if (!st.ok()) return cons::WriteInternalError(res, "Query anchor info failed", st);
  std::vector<std::string> blocks;
  // The block list is fetched before the stream starts, while a failure can still be answered in
  // the envelope, and before fs is moved into the body.
  if (st = fs->GetFileBlocks(a.hash, &blocks); !st.ok()) {
    return cons::WriteInternalError(res, "Get anchor file blocks failed", st);
  }
  res.Stream(200, "application/octet-stream",
             SizedBlocksBody(std::move(fs), std::move(blocks), static_cast<uint64_t>(a.fileSize)));
}

void RegisterAnchorRoutes(net::Router& router, std::shared_ptr<FileSystem> fs) {
  net::Group anchors = router.Sub("/vl/live/anchor");
  // Each handler captures its own shared pointer, so the file system lives as long as the routes
  // do. Query and upload finish with it inside the call and borrow a reference; download passes
  // the pointer on to its body.
  anchors.GET("/query/:app/:room", [fs](Request& req, Response& res) { QueryAnchorInfoService(*fs, req, res); });
  anchors.POST("/upload", [fs](Request& req, Response& res) { UploadSeriesMapService(*fs, req, res); });
  anchors.GET("/download/:app/:room", [fs](Request& req, Response& res) { DownloadSeriesMapService(fs, req, res); });
}

}  // namespace velmora::content
