#include "core/response.h"

#include <sys/stat.h>
#include <sys/uio.h>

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

namespace {

class FileSource : public BodySource {
 public:
  explicit FileSource(const std::string& path) {
    file_ = std::fopen(path.c_str(), "rb");
    if (!file_) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fileno(file_), &st) == 0) size_ = static_cast<uint64_t>(st.st_size);
  }
  ~FileSource() override {
    if (file_) std::fclose(file_);
  }
  std::optional<uint64_t> Size() const override { return size_; }
  // Delivers exactly the size announced at open: a file that grows meanwhile is cut there
  // (more bytes would be read as the next answer on a kept-alive connection), one that
  // shrinks fails the answer instead of leaving the peer waiting for bytes that never come.
  size_t Read(char* buf, size_t cap) override {
    if (!size_) {
      size_t n = std::fread(buf, 1, cap, file_);
      if (n == 0 && std::ferror(file_)) throw std::runtime_error("read failed");
      return n;
    }
    const uint64_t left = *size_ - sent_;
    if (left == 0) return 0;
    size_t n = std::fread(buf, 1, static_cast<size_t>(std::min<uint64_t>(cap, left)), file_);
    if (n == 0) throw std::runtime_error(std::ferror(file_) ? "read failed" : "file ended before its announced size");
    sent_ += n;
    return n;
  }
  // The page cache is asked directly (RWF_NOWAIT): it answers with what it holds and never
  // waits for the disk. The stream's position follows, so Read goes on from here.
  std::optional<size_t> ReadWithoutWaiting(char* buf, size_t cap) override {
    if (!size_) return std::nullopt;
    const uint64_t left = *size_ - sent_;
    if (left == 0) return 0;
    iovec iov{buf, static_cast<size_t>(std::min<uint64_t>(cap, left))};
    const ssize_t n = ::preadv2(fileno(file_), &iov, 1, static_cast<off_t>(sent_), RWF_NOWAIT);
    // Nothing cached (EAGAIN), no such flag on this kernel or file system (EOPNOTSUPP), a
    // file cut short or a read error: Read decides, on a worker.
    if (n <= 0) return std::nullopt;
    if (std::fseek(file_, static_cast<long>(sent_ + static_cast<uint64_t>(n)), SEEK_SET) != 0) {
      return std::nullopt;  // the position did not follow: the bytes count as unread
    }
    sent_ += static_cast<uint64_t>(n);
    return static_cast<size_t>(n);
  }

 private:
  std::FILE* file_ = nullptr;
  std::optional<uint64_t> size_;
  uint64_t sent_ = 0;
};

}  // namespace

std::unique_ptr<BodySource> FileBodySource(const std::string& path) {
  return std::make_unique<FileSource>(path);
}

}  // namespace velmora
