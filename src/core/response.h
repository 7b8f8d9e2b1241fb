// The answer a handler builds. A handler sets the status, headers and either a body held in
// memory or a body source that the HTTP front pulls chunk by chunk (large downloads).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/request.h"

namespace velmora {

// A run of a body's bytes that lies in an open file: `length` bytes of the descriptor `fd`
// from `offset`. The front can send such a run straight from the page cache to the socket
// (sendfile) instead of copying it through Read.
struct FileSpan {
  int fd = -1;
  uint64_t offset = 0;
  uint64_t length = 0;
};

// A streamed body. The front calls Read on a worker thread until it returns 0.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Total length when known in advance (sent as Content-Length), else chunked encoding.
  virtual std::optional<uint64_t> Size() const = 0;
  // Fills up to cap bytes; 0 means the end. Throws on a read failure, which aborts the
  // connection (the status line is already out).
  virtual size_t Read(char* buf, size_t cap) = 0;
  // Like Read, but only when that needs no wait for a disk (the bytes are in memory or in
  // the page cache): the count, 0 at the end; nullopt when it would wait, with nothing
  // consumed. The front calls it on its I/O thread and falls back to Read on a worker. The
  // default always says it would wait.
  virtual std::optional<size_t> ReadWithoutWaiting(char* buf, size_t cap) {
    (void)buf;
    (void)cap;
    return std::nullopt;
  }

  // What NextSpan found next in the body.
  enum class Next { kSpan, kEnd, kRead };
  // The next bytes of the body as a run of an open file (kSpan, *span set, length > 0), the
  // end of the body (kEnd), or bytes that are not in a file (kRead: the front calls Read for
  // them). The span stays the source's: the descriptor is valid until the next call of
  // NextSpan, Read or the source's destruction, and nothing is consumed until Advance. It may
  // open the next file, so the front calls it where Read would be called, except for routes
  // that run on the I/O loop, whose sources must answer it without a wait. Throws on a failure,
  // like Read. The default says kRead.
  virtual Next NextSpan(FileSpan* span) {
    (void)span;
    return Next::kRead;
  }
  // n bytes (at most the length of the last span) have been sent from the last span: the
  // body goes on after them, whether the next bytes come from NextSpan or from Read.
  virtual void Advance(uint64_t n) { (void)n; }
};

// An open descriptor shared by the answers that send its file; closed with the last of them.
class SharedFile {
 public:
  explicit SharedFile(int fd) : fd_(fd) {}
  ~SharedFile();
  SharedFile(const SharedFile&) = delete;
  SharedFile& operator=(const SharedFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Serves a file from disk; the file is opened at construction (throws when it cannot be).
// Exactly the size found at open is sent: a file that grows meanwhile is cut there, one that
// shrinks fails the answer. Hands out its bytes as file spans (sendfile).
std::unique_ptr<BodySource> FileBodySource(const std::string& path);
// `length` bytes of an open file from `offset`, exactly (a file that shrinks fails the answer).
// Reads with pread, so one open file can serve several answers at once.
std::unique_ptr<BodySource> FileRangeBodySource(std::shared_ptr<const SharedFile> file, uint64_t offset,
                                                uint64_t length);

class Response {
 public:
  int status = 200;
  Headers headers;
  std::string body;
  std::unique_ptr<BodySource> stream;

  // Marks the answer as given: later handlers of the same route do not run.
  bool Written() const { return written_; }

  // Status only, no body (body left empty).
  void Status(int code);
  // Status, content type and body in one go.
  void Write(int code, std::string_view content_type, std::string data);
  void Text(int code, std::string data) { Write(code, "text/plain; charset=utf-8", std::move(data)); }
  void Stream(int code, std::string_view content_type, std::unique_ptr<BodySource> source);
  void SetHeader(std::string name, std::string value) { headers.Set(std::move(name), std::move(value)); }

 private:
  bool written_ = false;
};

// A route handler: a plain synchronous function, run on the worker pool.
using Handler = std::function<void(Request&, Response&)>;

}  // namespace velmora
