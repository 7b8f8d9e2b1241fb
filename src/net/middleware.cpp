/*
 * Runs a slice of a route's handler chain and then finishes the answer. Both entry points at the
 * end take the same path: Recover calls RunChain inside a try block, then Finish compresses what
 * qualifies and adds the cross-origin header. A guarded route can go through in two calls on the
 * same Request and Response, first its guard alone, then the handlers after it. The compressors
 * are the state shared between requests: they come from one process-wide pool behind a mutex.
 */
#include "net/middleware.h"

#include <execinfo.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <typeinfo>
#include <vector>

#include "core/log.h"
#include "core/strings.h"

namespace velmora::net {

namespace {

// ShouldCompress compares the whole Content-Type with these, so "application/json" matches but
// "application/json; charset=utf-8" does not.
constexpr std::array<std::string_view, 16> kCompressibleTypes = {
    "text/css",
    "text/plain",
    "text/javascript",
    "application/javascript",
    "application/json",
    "application/x-javascript",
    "application/xml",
    "application/xml+rss",
    "application/xhtml+xml",
    "application/x-font-ttf",
    "application/x-font-opentype",
    "application/vnd.ms-fontobject",
    "image/svg+xml",
    "image/x-icon",
    "application/rss+xml",
    "application/atom_xml",
};

constexpr std::array<std::string_view, 4> kExcludedExtensions = {".png", ".gif", ".jpg", ".jpeg"};

// Extension of the last path element, dot included ("" when it has none).
std::string_view PathExtension(std::string_view path) {
  // Cutting at the last slash first keeps a dot in a directory name out: "/v1.2/logo.png" gives
  // ".png", "/v1.2/logo" gives "".
  size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : base.substr(dot);
}

// A deflate stream in gzip framing, reset between uses rather than rebuilt.
class Deflater {
 public:
  Deflater() {
    // Zeroed allocator fields make zlib use its own default allocation functions.
    std::memset(&z_, 0, sizeof z_);
    // 15 is a 32 KiB window and the added 16 asks for a gzip header and trailer instead of zlib
    // ones. With memory level 8 the state takes 2^17 + 2^17 bytes, the 256 KiB the pool saves.
    if (deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw std::runtime_error("deflateInit2 failed");
    }
  }
  ~Deflater() { deflateEnd(&z_); }
  // z_ owns memory that deflateEnd frees, so a copy would free it a second time.
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  void Reset() { deflateReset(&z_); }

  // Compresses input, appending to out; finish ends the gzip member.
  void Feed(std::string_view input, bool finish, std::string& out) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    z_.avail_in = static_cast<uInt>(input.size());
    std::array<char, 64 * 1024> buf;
    int flush = finish ? Z_FINISH : Z_NO_FLUSH;
    for (;;) {
      z_.next_out = reinterpret_cast<Bytef*>(buf.data());
      z_.avail_out = static_cast<uInt>(buf.size());
      int rc = deflate(&z_, flush);
      // Z_BUF_ERROR is let through: it only says that this call had nothing to do, as when the
      // previous one filled buf exactly.
      if (rc == Z_STREAM_ERROR) throw std::runtime_error("deflate failed");
      out.append(buf.data(), buf.size() - z_.avail_out);
      // When finishing, only Z_STREAM_END proves the trailer is out. Otherwise the input must be
      // used up and buf left with room, since a full buf may mean more output is waiting. Without
      // finish, out may gain nothing, because zlib holds small inputs back.
      if (finish ? rc == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0)) break;
    }
  }

 private:
  z_stream z_;
};

// Compressors are costly to set up (256 KiB of state each); keep the idle ones.
class DeflaterPool {
 public:
  std::unique_ptr<Deflater> Take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        auto d = std::move(idle_.back());
        idle_.pop_back();
        return d;
      }
    }
    // Built after the lock is released, so a slow set-up does not hold up other threads.
    return std::make_unique<Deflater>();
  }
  void Give(std::unique_ptr<Deflater> d) {
    d->Reset();
    std::lock_guard lock(mu_);
    // At most 64 stay idle, about 16 MiB; one beyond that is freed when d goes out of scope, after
    // the lock is released.
    if (idle_.size() < 64) idle_.push_back(std::move(d));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<Deflater>> idle_;
};

DeflaterPool& Pool() {
  static DeflaterPool pool;
  return pool;
}

class GzipSource : public BodySource {
 public:
  explicit GzipSource(std::unique_ptr<BodySource> inner)
      : inner_(std::move(inner)), deflater_(Pool().Take()) {}
  ~GzipSource() override {
    // The stream may be dropped before its end; Give resets the compressor, so a half-written
    // member does not leak into the next use.
    if (deflater_) Pool().Give(std::move(deflater_));
  }
  // The compressed length is not known until the last byte has been produced.
  std::optional<uint64_t> Size() const override { return std::nullopt; }
  size_t Read(char* buf, size_t cap) override {
    // Loops because a Feed may yield no output yet, and returning 0 would look like the end of the
    // body.
    while (pending_.size() - offset_ == 0 && !done_) {
      pending_.clear();
      offset_ = 0;
      std::vector<char> in(64 * 1024);
      size_t n = inner_->Read(in.data(), in.size());
      if (n == 0) {
        deflater_->Feed({}, true, pending_);
        // Later calls then skip the loop and return 0 once pending_ is drained, without feeding a
        // finished stream.
        done_ = true;
      } else {
        deflater_->Feed(std::string_view(in.data(), n), false, pending_);
      }
    }
    // Hands out pending_ in slices: 100 bytes with a cap of 40 leave as 40, 40 and 20, and the
    // next call refills.
    size_t n = std::min(cap, pending_.size() - offset_);
    std::memcpy(buf, pending_.data() + offset_, n);
    offset_ += n;
    return n;
  }

 private:
  std::unique_ptr<BodySource> inner_;
  std::unique_ptr<Deflater> deflater_;
  std::string pending_;
  size_t offset_ = 0;
  bool done_ = false;
};

// Writes the failure and the current stack to standard error in one piece.
void ReportPanic(const Request& req, const std::string& what) {
  std::string text = Sprintf("[Recovery] panic recovered while serving %s %s: %s\n",
                             req.method.c_str(), req.path.c_str(), what.c_str());
  void* frames[64];
  int n = backtrace(frames, 64);
  char** names = backtrace_symbols(frames, n);
  if (names) {
    for (int i = 0; i < n; ++i) text += Sprintf("\t%s\n", names[i]);
    // backtrace_symbols returns one allocated block holding the strings too, so a single free
    // releases everything.
    std::free(names);
  }
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Runs the handlers [first, last) of the route's chain until one answers.
void RunChain(const Route* route, size_t first, size_t last, Request& req, Response& res) {
  if (!route) return NotFound(res);
  // Lets a caller pass SIZE_MAX for "to the end of the chain".
  last = std::min(last, route->chain.size());
  for (size_t i = first; i < last; ++i) {
    route->chain[i](req, res);
    if (res.Written()) return;
  }
}

}  // namespace

bool ShouldCompress(const Request& req, const Response& res) {
  if (req.headers.Get("Accept-Encoding").find("gzip") == std::string::npos) return false;
  std::string_view ext = PathExtension(req.path);
  // A short extension such as ".js" skips the exclusion list and is decided by its Content-Type
  // alone.
  if (ext.size() >= 4) {
    for (std::string_view x : kExcludedExtensions) {
      if (ext == x) return false;
    }
  }
  std::string type = res.headers.Get("Content-Type");
  for (std::string_view t : kCompressibleTypes) {
    if (type == t) return true;
  }
  return false;
}

std::string GzipBytes(std::string_view data) {
  auto d = Pool().Take();
  std::string out;
  d->Feed(data, true, out);
  Pool().Give(std::move(d));
  return out;
}

void CompressResponse(Response& res) {
  if (res.stream) {
    res.stream = std::make_unique<GzipSource>(std::move(res.stream));
  } else {
    res.body = GzipBytes(res.body);
  }
  // A length set by a handler would count the uncompressed bytes.
  res.headers.Remove("Content-Length");
  res.headers.Set("Content-Encoding", "gzip");
  res.headers.Set("Vary", "Accept-Encoding");
}

namespace {

// Recovery: handlers [first, last) of the chain; one that throws becomes a 500 with no body.
void Recover(const Route* route, size_t first, size_t last, Request& req, Response& res) {
  try {
    RunChain(route, first, last, req, res);
  } catch (const std::exception& e) {
    ReportPanic(req, Sprintf("%s: %s", typeid(e).name(), e.what()));
    log::Error(Sprintf("panic while serving %s %s: %s", req.method.c_str(), req.path.c_str(), e.what()));
    // Starts from a fresh Response, so headers or body the handler set before throwing do not go
    // out with the 500.
    res = Response();
    res.Status(500);
  } catch (...) {
    ReportPanic(req, "unknown exception");
    log::Error(Sprintf("panic while serving %s %s", req.method.c_str(), req.path.c_str()));
    res = Response();
    res.Status(500);
  }
}

// Compression and the cross-origin header, on the answer.
void Finish(const Request& req, Response& res) {
  // Compression: an answer with nothing written is never compressed.
  if ((res.stream || !res.body.empty()) && ShouldCompress(req, res)) CompressResponse(res);
  // Cross-origin header on every answer.
  res.headers.Set("Access-Control-Allow-Origin", "*");
}

}  // namespace

void RunWithMiddleware(const Route* route, Request& req, Response& res, bool guard_passed) {
  // Skips index 0 only when the guard exists and has already run; a null or unguarded route starts
  // at 0 whatever guard_passed says.
  const size_t first = guard_passed && route && route->guarded ? 1 : 0;
  Recover(route, first, SIZE_MAX, req, res);
  Finish(req, res);
}

bool RunGuardWithMiddleware(const Route* route, Request& req, Response& res) {
  if (!route || !route->guarded || route->chain.empty()) return false;
  // The range [0, 1) is the guard alone. If it writes nothing, Finish is left to
  // RunWithMiddleware, so an answer is not compressed twice.
  Recover(route, 0, 1, req, res);
  if (!res.Written()) return false;  // the rest of the chain runs the stages later
  Finish(req, res);
  return true;
}

}  // namespace velmora::net
