/*
 * Runs one blocking HTTP or HTTPS exchange per call on a fresh libcurl handle, and supplies the
 * form parts and body sources that feed it. Do checks the request, sets the handle's options and
 * hands control to curl_easy_perform, which calls back into OnHeader, OnBody, OnRead and
 * OnProgress. These callbacks share a CallState on Do's stack: they fill the response and note why
 * they stopped a transfer. Failure then turns those notes, or else libcurl's code, into a Status.
 * Several options hold bare pointers into the request and Do's locals, which must outlive the
 * perform.
 */
#include "net/http_client.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace velmora::net {

namespace {

using util::Status;

// libcurl's process-wide set-up, done once whoever makes the first client.
CURLcode InitCurlOnce() {
  // Callers that race here wait until the first one has finished. A failed set-up is remembered,
  // not retried, since the lambda returns normally either way.
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

// One deleter for the four libcurl types: the pointer's type picks the matching free function.
struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  void operator()(curl_mime* m) const { curl_mime_free(m); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
template <typename T>
using CurlPtr = std::unique_ptr<T, CurlDeleter>;

// One part of a URL as libcurl reads it; empty when absent.
std::string UrlPart(CURLU* url, CURLUPart part) {
  // libcurl allocates the text, so it is copied out and then given back with curl_free.
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || !text) return {};
  std::string out(text);
  curl_free(text);
  return out;
}

struct ParsedUrl {
  bool ok = false;
  std::string host;
  std::string shown;  // scheme://host[:port]/path: no credentials, no query
};

// The parts are put together again one by one, so what is not asked for stays out of shown. With
// host box, port 8443 and path /a it ends in "box:8443/a"; with no port in the URL, in "box/a".
// When ok stays false, host is empty and Do keeps TLS verification on.
ParsedUrl ParseUrl(const std::string& url) {
  ParsedUrl out;
  CurlPtr<CURLU> u(curl_url());
  if (u && curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    out.ok = true;
    out.host = UrlPart(u.get(), CURLUPART_HOST);
    std::string port = UrlPart(u.get(), CURLUPART_PORT);
    out.shown = UrlPart(u.get(), CURLUPART_SCHEME) + "://" + out.host + (port.empty() ? "" : ":" + port) +
                UrlPart(u.get(), CURLUPART_PATH);
  } else {
    out.shown = url.substr(0, url.find_first_of("?#"));
  }
  return out;
}

// Host names compare without case, and "[::1]" names the same host as "::1".
bool SameHost(std::string a, std::string b) {
  // Works in place on the by-value copies: "[FE80::1]" becomes "fe80::1". The cast to unsigned
  // char is needed because tolower is undefined for negative values. Two empty names do not match.
  auto norm = [](std::string& s) {
    if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  };
  norm(a);
  norm(b);
  return !a.empty() && a == b;
}

// What the callbacks of one call share with it.
struct CallState {
  CallState(const HttpRequest* req, HttpResponse* res) : request(req), response(res) {}
  const HttpRequest* request;
  HttpResponse* response;
  // Each callback sets its flag or error text just before it ends the transfer, because libcurl's
  // result code alone cannot tell these cases apart.
  bool sink_stopped = false;
  bool too_long = false;
  bool cancelled = false;
  std::string source_error;
  std::string sink_error;
};

// Returns a narrower view of the same bytes, without copying, so it is valid only as long as the
// caller's buffer. Line ends are cut at the back only.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Header lines of every answer (interim 1xx answers and redirects included) arrive here; a
// status line starts a fresh set, so the last answer's headers are the ones kept.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<CallState*>(user);
  const size_t total = size * n;
  // libcurl's header data is not null-terminated and lasts only for this callback, hence the view
  // with a length here and the string copies below.
  std::string_view line = TrimBlanks(std::string_view(data, total));
  if (line.starts_with("HTTP/")) {
    st->response->headers = Headers();
    // For "HTTP/1.1 404 Not Found" the blank is at 8, the digits at 9 to 11 give 404, and the
    // blank at 12 starts the reason. "HTTP/2 200" has no second blank, so its reason is empty.
    size_t blank = line.find(' ');
    int code = 0;
    for (size_t i = blank == std::string_view::npos ? line.size() : blank + 1;
         i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i) {
      code = code * 10 + (line[i] - '0');
    }
    st->response->status = code;
    // The reason phrase is what follows the code and one blank ("HTTP/1.1 404 Not Found").
    size_t after = line.find(' ', blank == std::string_view::npos ? line.size() : blank + 1);
    st->response->reason = after == std::string_view::npos ? std::string() : std::string(TrimBlanks(line.substr(after + 1)));
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    st->response->headers.Add(std::string(TrimBlanks(line.substr(0, colon))),
                              std::string(TrimBlanks(line.substr(colon + 1))));
  }
  return total;
}

// libcurl takes any count other than total as a write error and ends the transfer, which is how
// the returns of 0 below stop the call.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<CallState*>(user);
  const size_t total = size * n;
  const HttpRequest& req = *st->request;
  if (req.body_sink) {
    try {
      if (!req.body_sink(std::string_view(data, total))) {
        st->sink_stopped = true;
        return 0;
      }
    } catch (const std::exception& e) {
      // Nothing may unwind through libcurl: the failure is reported as the call's result.
      st->sink_error = e.what();
      return 0;
    }
    return total;
  }
  std::string& body = st->response->body;
  // Checked before appending, so the body never passes the limit: at a limit of 100 with 90 bytes
  // held, a piece of 10 fits and one of 11 fails. The pieces taken earlier stay in the response.
  if (body.size() + total > req.max_body_bytes) {
    st->too_long = true;
    return 0;
  }
  body.append(data, total);
  return total;
}

// Returning 0 tells libcurl that the body has ended. Do sets this callback only when body_source
// is there, so the pointer needs no check.
size_t OnRead(char* buf, size_t size, size_t n, void* user) {
  auto* st = static_cast<CallState*>(user);
  try {
    return st->request->body_source->Read(buf, size * n);
  } catch (const std::exception& e) {
    // BodySource::Read reports a failed read by throwing; libcurl gets an abort instead.
    st->source_error = e.what();
    return CURL_READFUNC_ABORT;
  }
}

// A nonzero return makes libcurl end the transfer; the flag lets Failure report the cancel in its
// own words.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* st = static_cast<CallState*>(user);
  if (st->request->cancelled && st->request->cancelled()) {
    st->cancelled = true;
    return 1;
  }
  return 0;
}

// The callbacks' notes come before rc, because libcurl reports their stops only as general write
// or abort errors. A failed body source, for one, would otherwise come out as Aborted through
// CURLE_ABORTED_BY_CALLBACK instead of IOError. errbuf must start out zeroed: when libcurl writes
// nothing there, the general text for rc is used.
Status Failure(CURLcode rc, const CallState& st, const std::string& what, const char* errbuf) {
  if (!st.source_error.empty()) return Status::IOError(what + ": reading the request body failed: " + st.source_error);
  if (!st.sink_error.empty()) return Status::IOError(what + ": the body sink failed: " + st.sink_error);
  if (st.too_long) {
    return Status::IOError(what + ": answer longer than " + std::to_string(st.request->max_body_bytes) + " bytes");
  }
  if (st.sink_stopped) return Status::Aborted(what + ": stopped by the body sink");
  if (st.cancelled) return Status::Aborted(what + ": cancelled");
  const std::string msg = what + ": " + (errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Status::Unavailable(msg);
    case CURLE_OPERATION_TIMEDOUT:
      return Status::TimedOut(msg);
    case CURLE_ABORTED_BY_CALLBACK:
      return Status::Aborted(msg);
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return Status::InvalidArgument(msg);
    default:
      return Status::IOError(msg);
  }
}

// A negative limit becomes 0, which libcurl reads as no limit for the total time and as its own
// default for connecting.
long Millis(std::chrono::milliseconds ms) { return static_cast<long>(std::max<int64_t>(ms.count(), 0)); }

// Builds the multipart body; a file part's file must be readable now.
Status BuildForm(CURL* curl, const std::vector<FormPart>& parts, const std::string& what, CurlPtr<curl_mime>* out) {
  // The caller's pointer owns the body from here on, so an early return below leaves the
  // half-built form for the caller to free.
  out->reset(curl_mime_init(curl));
  if (!*out) return Status::IOError(what + ": cannot make a multipart body");
  for (const FormPart& part : parts) {
    curl_mimepart* mp = curl_mime_addpart(out->get());
    curl_mime_name(mp, part.name.c_str());
    if (!part.path.empty()) {
      // Opened only to learn the reason from errno if it fails; libcurl opens the file itself when
      // it sends the part.
      if (std::FILE* f = std::fopen(part.path.c_str(), "rb")) {
        std::fclose(f);
      } else {
        return Status::IOError(what + ": cannot read " + part.path + ": " + std::strerror(errno));
      }
      if (curl_mime_filedata(mp, part.path.c_str()) != CURLE_OK) {
        return Status::IOError(what + ": cannot read " + part.path);
      }
    } else {
      // Takes the length explicitly, so a value may contain zero bytes; libcurl keeps its own
      // copy.
      curl_mime_data(mp, part.value.data(), part.value.size());
    }
    // Must come after curl_mime_filedata, which sets the part's file name from the path and would
    // overwrite this one.
    if (!part.filename.empty()) curl_mime_filename(mp, part.filename.c_str());
    if (!part.content_type.empty()) curl_mime_type(mp, part.content_type.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_MIMEPOST, out->get());
  return Status::OK();
}

class StreamSource final : public BodySource {
 public:
  StreamSource(std::unique_ptr<std::istream> in, std::optional<uint64_t> size) : in_(std::move(in)), size_(size) {}
  std::optional<uint64_t> Size() const override { return size_; }
  size_t Read(char* buf, size_t cap) override {
    // A short read at the end of the stream sets eof and fail but not bad, so it is not an error.
    // With 10 bytes left and a cap of 16 this returns 10, and the next call returns 0, which ends
    // the body.
    in_->read(buf, static_cast<std::streamsize>(cap));
    if (in_->bad()) throw std::runtime_error("the stream failed");
    return static_cast<size_t>(in_->gcount());
  }

 private:
  std::unique_ptr<std::istream> in_;
  std::optional<uint64_t> size_;
};

// Hands the function's count on unchanged; an exception it throws reaches OnRead, as with the
// other sources.
class CallbackSource final : public BodySource {
 public:
  CallbackSource(std::function<size_t(char*, size_t)> read, std::optional<uint64_t> size)
      : read_(std::move(read)), size_(size) {}
  std::optional<uint64_t> Size() const override { return size_; }
  size_t Read(char* buf, size_t cap) override { return read_(buf, cap); }

 private:
  std::function<size_t(char*, size_t)> read_;
  std::optional<uint64_t> size_;
};

class FileSource final : public BodySource {
 public:
  // Takes over the open file and closes it in the destructor.
  FileSource(std::FILE* file, uint64_t size) : file_(file), size_(size) {}
  ~FileSource() override { std::fclose(file_); }
  std::optional<uint64_t> Size() const override { return size_; }
  // Delivers exactly the size announced: a file that grows meanwhile is cut there, one that
  // shrinks fails the call.
  size_t Read(char* buf, size_t cap) override {
    // sent_ never passes size_, so this cannot wrap. A size of 10 read with a cap of 4 gives 4, 4,
    // 2 and then 0.
    const uint64_t left = size_ - sent_;
    if (left == 0) return 0;
    size_t n = std::fread(buf, 1, static_cast<size_t>(std::min<uint64_t>(cap, left)), file_);
    if (n == 0) throw std::runtime_error(std::ferror(file_) ? "read failed" : "file ended before its size");
    sent_ += n;
    return n;
  }

 private:
  std::FILE* file_;
  uint64_t size_;
  uint64_t sent_ = 0;
};

}  // namespace

FormPart FormPart::Field(std::string name, std::string value) {
  FormPart p;
  p.name = std::move(name);
  p.value = std::move(value);
  return p;
}

FormPart FormPart::File(std::string name, std::string filename, std::string data, std::string content_type) {
  FormPart p;
  p.name = std::move(name);
  p.filename = std::move(filename);
  p.value = std::move(data);
  p.content_type = std::move(content_type);
  return p;
}

// A non-empty path is what makes BuildForm stream from disk; with an empty one the part is sent
// from value, which is empty here.
FormPart FormPart::FileFromDisk(std::string name, std::string path, std::string filename, std::string content_type) {
  FormPart p;
  p.name = std::move(name);
  p.path = std::move(path);
  p.filename = std::move(filename);
  p.content_type = std::move(content_type);
  return p;
}

// The result is not looked at here: Do asks again, gets the remembered code and reports a failure
// as a Status.
HttpClient::HttpClient() { InitCurlOnce(); }

util::Status HttpClient::Do(const HttpRequest& req, HttpResponse* res) const {
  *res = HttpResponse{};
  const ParsedUrl url = ParseUrl(req.url);
  const std::string what = req.method + " " + url.shown;
  // A source counts by being there, even if its size is 0, while an empty body string does not
  // count.
  const int bodies = int{!req.body.empty()} + int{req.body_source != nullptr} + int{!req.form.empty()};
  if (bodies > 1) return Status::InvalidArgument(what + ": more than one kind of body");
  if (InitCurlOnce() != CURLE_OK) return Status::IOError(what + ": libcurl could not be set up");
  CurlPtr<CURL> handle(curl_easy_init());
  if (!handle) return Status::IOError(what + ": cannot make a libcurl handle");
  CURL* curl = handle.get();

  char errbuf[CURL_ERROR_SIZE] = {};
  CallState st(&req, res);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
  // Keeps libcurl from its other schemes, such as file. A refused one ends as
  // CURLE_UNSUPPORTED_PROTOCOL, which Failure maps to InvalidArgument.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Many threads call at once: no signals (libcurl would otherwise time name look-ups out
  // with SIGALRM, which is process-wide).
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);

  // Method and body.
  CurlPtr<curl_mime> mime;
  const bool posts = bodies > 0 || req.method == "POST";
  if (req.method == "HEAD" && bodies == 0) {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (!req.form.empty()) {
    if (Status s = BuildForm(curl, req.form, what, &mime); !s.ok()) return s;
  } else if (req.body_source) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(curl, CURLOPT_READDATA, &st);
    auto size = req.body_source->Size();
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, size ? static_cast<curl_off_t>(*size) : curl_off_t{-1});
  } else if (posts) {
    // libcurl keeps this pointer without copying the bytes. For an empty POST it is still
    // non-null, with size 0, so libcurl does not go looking for a read callback.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  // Replaces only the method's name on the request chosen above. A PUT with a body is set up as a
  // POST and renamed, a DELETE without one is a renamed GET, and a GET with a body needs its name
  // put back.
  if (req.method != "POST" && req.method != "HEAD" && (req.method != "GET" || posts)) {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  // Headers, as given; libcurl's own form type for a plain body is taken off.
  CurlPtr<curl_slist> headers;
  auto add = [&headers](const std::string& line) {
    // After the first append the returned head is the one already held, so a reset without the
    // release would free the live list.
    if (curl_slist* grown = curl_slist_append(headers.get(), line.c_str())) {
      (void)headers.release();  // the list now starts at `grown`
      headers.reset(grown);
    }
  };
  for (const auto& [name, value] : req.headers.All()) add(name + ": " + value);
  // A name with a colon and no value tells libcurl to leave that header out. Forms are exempt
  // because their Content-Type carries the boundary the peer needs to split the parts.
  if (posts && req.form.empty() && !req.headers.Has("Content-Type")) add("Content-Type:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());

  // Time limits, each at the place libcurl applies it.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, Millis(req.connect_timeout));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, Millis(req.total_timeout));
  if (req.idle_timeout.count() > 0) {
    // Rounds up: 1500 ms gives 2 and 1 ms gives 1. Rounding down would turn a bound below one
    // second into 0, which switches the check off. The minimum of 1 byte below matters likewise,
    // as no speed is under a limit of 0.
    long seconds = static_cast<long>((req.idle_timeout.count() + 999) / 1000);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, seconds);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, std::max(req.idle_min_bytes, 1L));
  }

  // TLS: verified unless this very host is the named self-signed peer. A relaxed call does
  // not follow redirects, which could lead to a host that was never named.
  const bool relaxed = !req.tls.self_signed_peer.empty() && url.ok && SameHost(url.host, req.tls.self_signed_peer);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, relaxed ? 0L : 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, relaxed ? 0L : 2L);
  if (!req.tls.pinned_public_key.empty()) {
    curl_easy_setopt(curl, CURLOPT_PINNEDPUBLICKEY, req.tls.pinned_public_key.c_str());
  }
  // Without this a 3xx comes back as an ordinary answer, with its status and an OK result.
  if (req.follow_redirects && !relaxed) {
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  }
  if (!req.proxy_from_environment) curl_easy_setopt(curl, CURLOPT_PROXY, "");

  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &st);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &st);
  if (req.cancelled) {
    // libcurl's progress calls are off by default, and OnProgress would not run without this.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &st);
  }

  const CURLcode rc = curl_easy_perform(curl);
  long code = 0;
  // Stays 0 when no answer came, and then the status set by OnHeader, if any, is kept. This runs
  // before the check of rc, so a call that fails midway still shows the status it received.
  if (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code != 0) {
    res->status = static_cast<int>(code);
  }
  if (rc != CURLE_OK) return Failure(rc, st, what, errbuf);
  return Status::OK();
}

std::unique_ptr<BodySource> StreamBodySource(std::unique_ptr<std::istream> in, std::optional<uint64_t> size) {
  return std::make_unique<StreamSource>(std::move(in), size);
}

std::unique_ptr<BodySource> CallbackBodySource(std::function<size_t(char*, size_t)> read,
                                               std::optional<uint64_t> size) {
  return std::make_unique<CallbackSource>(std::move(read), size);
}

util::Status OpenFileBodySource(const std::string& path, std::unique_ptr<BodySource>* source) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    // Saved at once, since building the message may change errno.
    const int err = errno;
    std::string msg = "open " + path + ": " + std::strerror(err);
    return err == ENOENT ? Status::NotFound(msg) : Status::IOError(msg);
  }
  struct stat st {};
  // Asks about the open file, not the path, so type and size belong to the file that will be read
  // even if the path is replaced meanwhile. A directory, which fopen can open for reading on
  // Linux, is turned away here.
  if (::fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
    // No FileSource owns the file yet, so it must be closed by hand.
    std::fclose(f);
    return Status::IOError(path + " is not a regular file");
  }
  *source = std::make_unique<FileSource>(f, static_cast<uint64_t>(st.st_size));
  return Status::OK();
}

}  // namespace velmora::net
