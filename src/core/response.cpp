#include "core/response.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <sys/stat.h>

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
  size_t Read(char* buf, size_t cap) override {
    size_t n = std::fread(buf, 1, cap, file_);
    if (n == 0 && std::ferror(file_)) throw std::runtime_error("read failed");
    return n;
  }

 private:
  std::FILE* file_ = nullptr;
  std::optional<uint64_t> size_;
};

}  // namespace

std::unique_ptr<BodySource> FileBodySource(const std::string& path) {
  return std::make_unique<FileSource>(path);
}

}  // namespace velmora
