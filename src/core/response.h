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
};

// Serves a file from disk; the file is opened at construction.
std::unique_ptr<BodySource> FileBodySource(const std::string& path);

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
