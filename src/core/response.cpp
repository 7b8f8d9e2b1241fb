#include "core/response.h"

#include <sys/stat.h>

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
