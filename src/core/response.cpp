#include "core/response.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace velmora {

void Response::Status(int code) {
  status = code;
  written_ = true;
}

void Response::Write(int code, std::string_view content_type, std::string data) {
  status = code;
  headers.Set("Content-Type", std::string(content_type));
  body = std::move(data);
  stream.reset();
  written_ = true;
}

void Response::Stream(int code, std::string_view content_type, std::unique_ptr<BodySource> source) {
  status = code;
  if (!content_type.empty()) headers.Set("Content-Type", std::string(content_type));
  body.clear();
  stream = std::move(source);
  written_ = true;
}

SharedFile::~SharedFile() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// `length` bytes of an open file from `offset`. Reads are positioned (pread), so the
// descriptor's own offset is never used and one open file can serve several answers.
class FileRangeSource final : public BodySource {
 public:
  FileRangeSource(std::shared_ptr<const SharedFile> file, uint64_t offset, uint64_t length)
      : file_(std::move(file)), pos_(offset), left_(length), size_(length) {}

  std::optional<uint64_t> Size() const override { return size_; }

  // A file that shrinks fails the answer instead of leaving the peer waiting for bytes that
  // never come; one that grows is cut at the announced size (more bytes would be read as
  // the next answer on a kept-alive connection).
  size_t Read(char* buf, size_t cap) override {
    if (left_ == 0) return 0;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(cap, left_));
    for (;;) {
      const ssize_t n = ::pread(file_->fd(), buf, want, static_cast<off_t>(pos_));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::runtime_error(std::string("read failed: ") + std::strerror(errno));
      if (n == 0) throw std::runtime_error("file ended before its announced size");
      Advance(static_cast<uint64_t>(n));
      return static_cast<size_t>(n);
    }
  }

  // The page cache is asked directly (RWF_NOWAIT): it answers with what it holds and never
  // waits for the disk.
  std::optional<size_t> ReadWithoutWaiting(char* buf, size_t cap) override {
    if (left_ == 0) return 0;
    iovec iov{buf, static_cast<size_t>(std::min<uint64_t>(cap, left_))};
    const ssize_t n = ::preadv2(file_->fd(), &iov, 1, static_cast<off_t>(pos_), RWF_NOWAIT);
    // Nothing cached (EAGAIN), no such flag on this kernel or file system (EOPNOTSUPP), a
    // file cut short or a read error: Read decides, on a worker.
    if (n <= 0) return std::nullopt;
    Advance(static_cast<uint64_t>(n));
    return static_cast<size_t>(n);
  }

  Next NextSpan(FileSpan* span) override {
    if (left_ == 0) return Next::kEnd;
    *span = FileSpan{file_->fd(), pos_, left_};
    return Next::kSpan;
  }

  void Advance(uint64_t n) override {
    n = std::min(n, left_);
    pos_ += n;
    left_ -= n;
  }

 private:
  std::shared_ptr<const SharedFile> file_;
  uint64_t pos_;
  uint64_t left_;
  uint64_t size_;
};

}  // namespace

std::unique_ptr<BodySource> FileBodySource(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
  auto file = std::make_shared<const SharedFile>(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw std::runtime_error("stat " + path + ": " + std::strerror(errno));
  return FileRangeBodySource(std::move(file), 0, static_cast<uint64_t>(st.st_size));
}

std::unique_ptr<BodySource> FileRangeBodySource(std::shared_ptr<const SharedFile> file, uint64_t offset,
                                                uint64_t length) {
  return std::make_unique<FileRangeSource>(std::move(file), offset, length);
}

}  // namespace velmora
