/*
 * Sends the HTTP request described by a WebPage record and puts the answer back into that record.
 * MakePlan moves the request into a Plan, and Perform carries it out hop by hop, handing the final
 * head and body pieces to two callbacks. DoRequest gathers the body in memory. DoRequestFile runs
 * Perform on a thread of its own and returns once the head is known; the body then flows through a
 * bounded BodyPipe to the PipeReader left in the record. The two multipart posts build a body and
 * end in one of these sends. A send uses up the record's body, so it must be set again before the
 * next one.
 */
#include "exchange/web_page.h"

#include <curl/curl.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "net/http_client.h"
#include "util/encoding.h"

namespace velmora::exchange {

namespace {

using util::Status;

// Redirects followed per send, so one send makes at most 11 requests: the first and ten more.
constexpr int kMaxRedirects = 10;

// The casts to unsigned char matter: std::isspace has undefined behaviour for negative values,
// which a plain char above 0x7F may have.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The host of a URL as libcurl reads it (lower case, no brackets); empty when unparsable.
std::string HostOf(const std::string& url) {
  // The handle may be null when memory runs out, so each use tests it; the result is then an empty
  // host.
  CURLU* u = curl_url();
  std::string host;
  char* text = nullptr;
  if (u && curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &text, 0) == CURLUE_OK && text) {
    host = Lower(text);
    // The text was allocated by libcurl and must be released with curl_free, after Lower has
    // copied it.
    curl_free(text);
  }
  if (u) curl_url_cleanup(u);
  // libcurl keeps the brackets of an IPv6 host. Without this step "[::1]" would not match the
  // "::1" that IsLoopbackHost compares with.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

// Location resolved against the address it came from; empty when it cannot be.
std::string ResolveLocation(const std::string& base, const std::string& location) {
  CURLU* u = curl_url();
  std::string out;
  char* text = nullptr;
  if (u && curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK && text) {
    out = text;
    curl_free(text);
  }
  if (u) curl_url_cleanup(u);
  return out;
}

// Loopback peers are reached directly, whatever proxy the environment names.
bool IsLoopbackHost(const std::string& host) {
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

// Headers that carry a credential: never sent on to another host after a redirect.
bool IsCredentialHeader(std::string_view name) {
  const std::string n = Lower(name);
  return n == "authorization" || n == "www-authenticate" || n == "cookie" || n == "cookie2" || n == "xtoken";
}

// Lists the codes one by one rather than testing for 3xx, because others such as 304 do not send
// the client to a new address.
bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A body held in memory. It is the one source here that can start again from its first byte, which
// Perform needs to repeat a body after a 307 or 308.
class MemorySource final : public BodySource {
 public:
  explicit MemorySource(std::string bytes) : bytes_(std::move(bytes)) {}
  std::optional<uint64_t> Size() const override { return bytes_.size(); }
  size_t Read(char* buf, size_t cap) override {
    // At the end this gives 0, which tells the caller that the body is complete.
    size_t n = std::min(cap, bytes_.size() - pos_);
    std::memcpy(buf, bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  void Rewind() { pos_ = 0; }

 private:
  std::string bytes_;
  size_t pos_ = 0;
};

// Lends a body owned elsewhere to one exchange.
class BorrowedSource final : public BodySource {
 public:
  explicit BorrowedSource(BodySource* source) : source_(source) {}
  std::optional<uint64_t> Size() const override { return source_->Size(); }
  size_t Read(char* buf, size_t cap) override { return source_->Read(buf, cap); }

 private:
  // Not owned. The Plan's body must outlive the exchange, and it stays with the Plan because a
  // later hop may send it again.
  BodySource* source_;
};

// A multipart/form-data body made while it is read: fixed texts (boundaries and part
// headers, field values) and file contents pulled from their sources in turn.
class MultipartSource final : public BodySource {
 public:
  struct Piece {
    std::string text;
    std::unique_ptr<BodySource> content;  // read after text, when set
  };

  MultipartSource(std::vector<Piece> pieces) : pieces_(std::move(pieces)) {
    uint64_t total = 0;
    for (const Piece& p : pieces_) {
      total += p.text.size();
      if (p.content) {
        auto n = p.content->Size();
        // Leaves size_ empty, so Size reports an unknown length for the whole body even if the
        // other pieces have known ones.
        if (!n) return;  // one content of unknown length: chunked
        total += *n;
      }
    }
    size_ = total;
  }

  std::optional<uint64_t> Size() const override { return size_; }

  // Each call returns bytes from a single text or content, so a read may be shorter than cap while
  // more follows; 0 comes only after the last piece. While a content is being read, offset_ stays
  // at the end of its text, so the text is not sent twice.
  size_t Read(char* buf, size_t cap) override {
    while (index_ < pieces_.size()) {
      Piece& p = pieces_[index_];
      if (offset_ < p.text.size()) {
        size_t n = std::min(cap, p.text.size() - offset_);
        std::memcpy(buf, p.text.data() + offset_, n);
        offset_ += n;
        return n;
      }
      if (p.content) {
        if (size_t n = p.content->Read(buf, cap); n > 0) return n;
        p.content.reset();  // a file is closed as soon as its part is sent
      }
      ++index_;
      offset_ = 0;
    }
    return 0;
  }

 private:
  std::vector<Piece> pieces_;
  size_t index_ = 0;
  size_t offset_ = 0;
  std::optional<uint64_t> size_;
};

// The body laid out as a multipart writer lays it out: "--B" CRLF before the first part,
// CRLF "--B" CRLF before each later one, sorted part headers, a blank line, the content, and
// CRLF "--B--" CRLF to close (that one also when there was no part).
class MultipartBuilder {
 public:
  explicit MultipartBuilder(std::string boundary) : boundary_(std::move(boundary)) {}

  void Field(const std::string& name, const std::string& value) {
    Open("Content-Disposition: form-data; name=\"" + EscapePartName(name) + "\"\r\n\r\n");
    pending_ += value;
  }
  void File(const std::string& name, const std::string& filename, std::unique_ptr<BodySource> content) {
    Open("Content-Disposition: form-data; name=\"" + EscapePartName(name) + "\"; filename=\"" +
         EscapePartName(filename) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n");
    pieces_.push_back({std::move(pending_), std::move(content)});
    // A moved-from string has an unspecified value, so it is emptied before the next part's text
    // is added.
    pending_.clear();
  }
  // Moves the pieces out, so a builder makes one body. The boundary given to the constructor must
  // also be the one named in the Content-Type, as PostFile and PostMultiformSync ensure.
  std::unique_ptr<BodySource> Finish() {
    pending_ += "\r\n--" + boundary_ + "--\r\n";  // with a blank line even when no part came
    pieces_.push_back({std::move(pending_), nullptr});
    return std::make_unique<MultipartSource>(std::move(pieces_));
  }

 private:
  void Open(const std::string& headers) {
    pending_ += (parts_++ > 0 ? "\r\n--" : "--") + boundary_ + "\r\n" + headers;
  }

  std::string boundary_;
  std::vector<MultipartSource::Piece> pieces_;
  std::string pending_;
  int parts_ = 0;
};

// The answer body of DoRequestFile on its way from the transfer thread to the reader: a
// small bounded buffer, the answer's head once it is known, and the transfer's outcome.
class BodyPipe {
 public:
  // 1 MiB. Write tests this before adding a piece, so the buffer may go over it by up to one
  // piece: with 1,048,575 bytes waiting, a 16 KiB piece is still taken.
  static constexpr size_t kMaxBuffered = 1 << 20;

  // Transfer side. Write waits while the buffer is full; false once the reader closed.
  bool Write(std::string_view piece) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || buffered_ < kMaxBuffered; });
    if (closed_) return false;
    // Copies the bytes, since the piece is only a view of the caller's memory and may be read much
    // later.
    chunks_.emplace_back(piece);
    buffered_ += piece.size();
    // Both sides wait on the same condition variable for different things, hence notify_all
    // throughout this class.
    cv_.notify_all();
    return true;
  }
  void Head(const net::HttpResponse& res) {
    std::lock_guard lock(mu_);
    head_.status = res.status;
    head_.reason = res.reason;
    head_.headers = res.headers;
    head_ready_ = true;
    cv_.notify_all();
  }
  void Finish(Status st) {
    std::lock_guard lock(mu_);
    finished_ = true;
    result_ = std::move(st);
    cv_.notify_all();
  }
  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Reader side. Waits for the head; false with the failure when the transfer ended first.
  bool WaitHead(net::HttpResponse* head, Status* failure) {
    std::unique_lock lock(mu_);
    // The head is tested before the end of the transfer. A transfer that delivered its head and
    // then failed still counts as having one, and its failure comes out of Read later.
    cv_.wait(lock, [&] { return head_ready_ || finished_; });
    if (!head_ready_) {
      *failure = result_;
      return false;
    }
    *head = head_;
    return true;
  }
  // An OK status with *got at 0 is the end of the body.
  Status Read(char* buf, size_t cap, size_t* got) {
    *got = 0;
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !chunks_.empty() || finished_; });
    if (closed_) return Status::Aborted("the answer body is closed");
    // Reached only when the buffer is drained and the transfer has finished, so bytes that arrived
    // before a failure are delivered before the failure is. Further reads repeat the same result.
    if (chunks_.empty()) return result_;
    std::string& front = chunks_.front();
    size_t n = std::min(cap, front.size() - offset_);
    std::memcpy(buf, front.data() + offset_, n);
    offset_ += n;
    // Makes room as soon as bytes are taken, even within a chunk; a Write that waits on a full
    // buffer can go on once the count is below the limit.
    buffered_ -= n;
    if (offset_ == front.size()) {
      chunks_.pop_front();
      offset_ = 0;
    }
    *got = n;
    cv_.notify_all();
    return Status::OK();
  }
  // Drops what is buffered and wakes both sides: a waiting Write returns false, which ends the
  // transfer, and a waiting Read returns Aborted.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    chunks_.clear();
    buffered_ = 0;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> chunks_;
  size_t offset_ = 0;
  size_t buffered_ = 0;
  net::HttpResponse head_;
  bool head_ready_ = false;
  bool finished_ = false;
  bool closed_ = false;
  Status result_;
};

// Owns the transfer thread together with a share of the pipe. The destructor closes too, because
// destroying a std::thread that is still joinable terminates the program.
class PipeReader final : public ResponseReader {
 public:
  PipeReader(std::shared_ptr<BodyPipe> pipe, std::thread transfer) : pipe_(std::move(pipe)), transfer_(std::move(transfer)) {}
  ~PipeReader() override { Close(); }
  Status Read(char* buf, size_t cap, size_t* got) override { return pipe_->Read(buf, cap, got); }
  void Close() override {
    // The pipe must be closed before the join. A transfer waiting in Write on a full buffer would
    // otherwise never end, and the join would wait for ever. The joinable test makes a second
    // Close harmless.
    pipe_->Close();
    if (transfer_.joinable()) transfer_.join();
  }

 private:
  std::shared_ptr<BodyPipe> pipe_;
  std::thread transfer_;
};

// Everything one send needs, taken out of the record so the transfer can outlive the call
// (DoRequestFile).
struct Plan {
  std::string url;
  std::string method;
  Headers headers;
  std::unique_ptr<BodySource> body;
  bool follow = true;
  bool insecure = false;
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds stall_timeout{300'000};
  std::function<bool()> cancelled;
};

using Deliver = std::function<bool(std::string_view)>;
using OnHead = std::function<void(const net::HttpResponse&)>;

// One client for every send, made on first use; C++ guarantees that this happens once even when
// several threads arrive together.
const net::HttpClient& SharedClient() {
  static const net::HttpClient client;
  return client;
}

// Sends the plan, following redirects when asked. The final answer's head goes to on_head
// before its first body piece (or after the exchange when it has no body), its body to
// deliver; answers that are followed are read and dropped.
Status Perform(Plan& plan, const Deliver& deliver, const OnHead& on_head) {
  // Working copies that redirects may change. The plan keeps the original address, which the error
  // messages below name.
  std::string url = plan.url;
  std::string method = plan.method;
  Headers headers = plan.headers;
  bool send_body = plan.body != nullptr;
  // Null when there is no body or when it is not a MemorySource. A multipart body is in the second
  // group: it lets go of its file contents as they are sent and cannot be replayed.
  auto* rewindable = dynamic_cast<MemorySource*>(plan.body.get());
  const std::string first_host = HostOf(url);
  const bool limited = plan.timeout.count() > 0;
  // Fixed once before the loop, so the time limit covers the whole redirect chain and not each
  // hop; it is used only when a limit is set.
  const auto deadline = std::chrono::steady_clock::now() + plan.timeout;

  for (int redirects = 0;; ++redirects) {
    net::HttpRequest req;
    req.method = method;
    req.url = url;
    req.headers = headers;
    // No "Expect: 100-continue" unless the caller asks: peers that never answer it would
    // cost a second's wait per large body.
    if (!req.headers.Has("Expect")) req.headers.Set("Expect", "");
    if (send_body) req.body_source = std::make_unique<BorrowedSource>(plan.body.get());
    if (limited) {
      // Each hop gets what remains. With a 10 s limit and 4 s spent, the next request has 6 s in
      // total, and a 30 s connect limit is cut to 6 s as well. With nothing left, no request is
      // made.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Status::TimedOut(method + " " + plan.url + ": time-out");
      req.total_timeout = left;
      req.connect_timeout = std::min(left, plan.connect_timeout);
      req.idle_timeout = std::chrono::milliseconds(0);
    } else {
      req.total_timeout = std::chrono::milliseconds(0);
      req.connect_timeout = plan.connect_timeout;
      // Without a total limit a long transfer may run as long as bytes keep moving; only a silence
      // of this length ends it.
      req.idle_timeout = plan.stall_timeout;
    }
    const std::string host = HostOf(url);
    if (plan.insecure) req.tls.self_signed_peer = host;
    req.follow_redirects = false;  // followed here, hop by hop
    req.proxy_from_environment = plan.follow && !IsLoopbackHost(host);
    req.cancelled = plan.cancelled;

    net::HttpResponse res;
    bool decided = false;
    bool follow = false;
    // Settles once per hop whether the answer is followed or is final. It runs at the first body
    // piece, because the bytes must be either dropped or delivered by then, and again after the
    // exchange for answers without a body. The decided flag keeps on_head to one call.
    auto decide = [&] {
      if (decided) return;
      decided = true;
      follow = plan.follow && IsRedirect(res.status) && !res.headers.Get("Location").empty();
      // A body that cannot be sent again ends the chain at a redirect that keeps the method.
      if (follow && (res.status == 307 || res.status == 308) && send_body && !rewindable) follow = false;
      if (!follow) on_head(res);
    };
    req.body_sink = [&](std::string_view piece) {
      decide();
      // Dropped pieces still answer true, so the exchange runs to its end and the next hop can
      // begin.
      return follow ? true : deliver(piece);
    };
    if (Status st = SharedClient().Do(req, &res); !st.ok()) return st;
    decide();
    if (!follow) return Status::OK();

    // Reached only with one more redirect to follow. After ten hops redirects is 10, and 10 + 1 >
    // 10 ends the chain with an error instead of returning the redirect answer.
    if (redirects + 1 > kMaxRedirects) {
      return Status::IOError(method + " " + plan.url + ": stopped after " + std::to_string(kMaxRedirects) + " redirects");
    }
    std::string next = ResolveLocation(url, res.headers.Get("Location"));
    if (next.empty()) return Status::IOError(method + " " + plan.url + ": bad redirect location");
    if (HostOf(next) != first_host) {
      // Another host never sees the credentials meant for this one.
      Headers kept;
      for (const auto& [name, value] : headers.All()) {
        if (!IsCredentialHeader(name)) kept.Add(name, value);
      }
      // The reduced set replaces the working headers, so credentials stay off for the rest of the
      // chain, even if a later hop leads back to the first host.
      headers = std::move(kept);
    }
    if (res.status == 301 || res.status == 302 || res.status == 303) {
      // A POST answered with 303 goes on as a GET without its body, while HEAD stays HEAD.
      // Content-Type and Content-Length go too, as they described the dropped body.
      if (method != "GET" && method != "HEAD") method = "GET";
      if (send_body) {
        send_body = false;
        headers.Remove("Content-Type");
        headers.Remove("Content-Length");
      }
    } else if (send_body) {
      // Never null here: with a body to send and no way to rewind it, decide has already refused
      // to follow a 307 or 308.
      rewindable->Rewind();
    }
    url = std::move(next);
  }
}

}  // namespace

// The first item must be name=value; the later ones are attributes with case-insensitive names,
// and unknown ones are skipped. For 'sid="ab"; Path=/; Max-Age=0' the result is Name sid, Value
// ab, Path / and MaxAge -1. An empty header, or a first item without "=" or without a name, gives
// false, with Raw already filled.
bool ParseSetCookie(std::string_view header, Cookie* cookie) {
  *cookie = Cookie{};
  cookie->Raw = std::string(header);
  bool first = true;
  while (!header.empty()) {
    size_t semi = header.find(';');
    std::string_view item = Trim(header.substr(0, semi));
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    size_t eq = item.find('=');
    std::string_view key = Trim(item.substr(0, eq));
    std::string_view value = eq == std::string_view::npos ? std::string_view() : Trim(item.substr(eq + 1));
    if (first) {
      first = false;
      if (eq == std::string_view::npos || key.empty()) return false;
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      cookie->Name = std::string(key);
      cookie->Value = std::string(value);
      continue;
    }
    const std::string k = Lower(key);
    if (k == "path") {
      cookie->Path = std::string(value);
    } else if (k == "domain") {
      cookie->Domain = std::string(value);
    } else if (k == "expires") {
      cookie->Expires = std::string(value);
    } else if (k == "max-age") {
      // Digits are no longer added once n reaches 100,000,000, so it cannot pass 999,999,999 and
      // stays within an int; "99999999999" becomes 999999999. A character that is not a digit
      // leaves MaxAge as it was.
      int n = 0;
      bool ok = !value.empty();
      size_t i = value.starts_with('-') ? 1 : 0;
      for (; i < value.size() && ok; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(value[i]))) ok = false;
        else if (n < 100'000'000) n = n * 10 + (value[i] - '0');
      }
      // Zero and negative ages both become -1, which keeps them apart from a cookie without a
      // usable Max-Age.
      if (ok) cookie->MaxAge = value.starts_with('-') || n == 0 ? -1 : n;
    } else if (k == "secure") {
      cookie->Secure = true;
    } else if (k == "httponly") {
      cookie->HttpOnly = true;
    } else if (k == "samesite") {
      cookie->SameSite = std::string(value);
    }
  }
  return !first;
}

// Appends to *out without clearing it. When a read fails, the bytes received before the failure
// remain there.
Status ResponseReader::ReadAll(std::string* out) {
  char buf[64 * 1024];
  for (;;) {
    size_t got = 0;
    if (Status st = Read(buf, sizeof buf, &got); !st.ok()) return st;
    if (got == 0) return Status::OK();
    out->append(buf, got);
  }
}

// A known code gives "404 Not Found"; a code missing from the table gives the number alone, such
// as "299".
std::string StatusText(int code) {
  static const std::map<int, const char*> kTexts = {
      {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
      {204, "No Content"}, {206, "Partial Content"}, {301, "Moved Permanently"}, {302, "Found"},
      {303, "See Other"}, {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {408, "Request Timeout"}, {409, "Conflict"}, {413, "Request Entity Too Large"},
      {415, "Unsupported Media Type"}, {429, "Too Many Requests"}, {500, "Internal Server Error"},
      {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
  auto it = kTexts.find(code);
  return std::to_string(code) + (it == kTexts.end() ? std::string() : std::string(" ") + it->second);
}

// Keeps a name inside its quoted header value: a bare quote would end the value early, and a line
// break would start a new header line.
std::string EscapePartName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\r': out += "%0D"; break;
      case '\n': out += "%0A"; break;
      default: out += c;
    }
  }
  return out;
}

// 30 random bytes become 60 hex digits, within the 70 characters that multipart allows a boundary
// and with none that need quoting in the Content-Type. Randomness is what keeps the boundary from
// turning up inside a file's bytes, so failing to get it throws.
std::string NewBoundary() {
  unsigned char raw[30];
  if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("no random bytes for a multipart boundary");
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::unique_ptr<BodySource> MemoryBody(std::string bytes) { return std::make_unique<MemorySource>(std::move(bytes)); }

namespace {

// The record's request, taken out of it (the body moves into the plan).
Plan MakePlan(WebPage& page) {
  Plan plan;
  plan.url = page.Url;
  plan.method = page.Method.empty() ? "GET" : page.Method;
  if (page.Header) plan.headers = *page.Header;
  // Both must be set, or no login is sent. User "a" with password "b" gives "Basic YTpi",
  // replacing an Authorization header from the record in the plan's copy only.
  if (!page.User.empty() && !page.Password.empty()) {
    plan.headers.Set("Authorization", "Basic " + util::Base64Encode(page.User + ":" + page.Password));
  }
  if (!page.BodyType.empty()) plan.headers.Set("Content-Type", page.BodyType);
  plan.body = std::move(page.Body);
  // Only the exact text "no" turns redirects off; an empty value follows them. Perform also leaves
  // the environment's proxy unused when they are off.
  plan.follow = page.FollowRedirects != "no";
  plan.insecure = page.InsecureSkipVerify;
  plan.timeout = page.Timeout;
  plan.connect_timeout = page.ConnectTimeout;
  plan.stall_timeout = page.StallTimeout;
  plan.cancelled = page.Cancelled;
  return plan;
}

void ClearAnswer(WebPage& page) {
  page.StatusCode = 0;
  page.Status.clear();
  page.Cookies.clear();
  page.RespHeader = Headers();
  // Dropping a reader left by an earlier DoRequestFile closes its pipe and joins its transfer, so
  // the old exchange is over before a new one starts.
  page.RespReader.reset();
  page.RespBody.clear();
}

void FillAnswer(WebPage& page, const net::HttpResponse& head) {
  page.StatusCode = head.status;
  // HTTP/2 answers carry no reason phrase, so the text then comes from the table in StatusText.
  page.Status = head.reason.empty() ? StatusText(head.status) : std::to_string(head.status) + " " + head.reason;
  page.RespHeader = head.headers;
  for (const auto& [name, value] : head.headers.All()) {
    Cookie c;
    // Each Set-Cookie header holds one cookie; one that does not parse is left out of Cookies but
    // stays in RespHeader.
    if (Lower(name) == "set-cookie" && ParseSetCookie(value, &c)) page.Cookies.push_back(std::move(c));
  }
}

}  // namespace

// The status is not judged here: once the exchange completes, a 404 returns OK with StatusCode
// 404. On failure the answer fields stay cleared, and a partly received body is discarded.
util::Status WebPage::DoRequest() {
  ClearAnswer(*this);
  Plan plan = MakePlan(*this);
  net::HttpResponse head;
  std::string body;
  util::Status st = Perform(
      plan,
      [&](std::string_view piece) {
        body.append(piece);
        return true;
      },
      [&](const net::HttpResponse& res) { head = res; });
  if (!st.ok()) return st;
  FillAnswer(*this, head);
  RespBody = std::move(body);
  return util::Status::OK();
}

util::Status WebPage::DoRequestFile() {
  ClearAnswer(*this);
  auto pipe = std::make_shared<BodyPipe>();
  Plan plan = MakePlan(*this);
  // Closing the reader ends a transfer that waits on a silent peer, too.
  plan.cancelled = [pipe, outer = std::move(plan.cancelled)] { return pipe->closed() || (outer && outer()); };
  // The thread owns the plan and a share of the pipe and uses nothing of the record, because it
  // goes on running after this method has returned.
  std::thread transfer([pipe, plan = std::move(plan)]() mutable {
    util::Status st = Perform(
        plan, [&](std::string_view piece) { return pipe->Write(piece); },
        [&](const net::HttpResponse& res) { pipe->Head(res); });
    pipe->Finish(std::move(st));
  });
  net::HttpResponse head;
  util::Status failure;
  if (!pipe->WaitHead(&head, &failure)) {
    // The transfer has already called Finish, so this wait is short; it is needed before the
    // thread object goes out of scope.
    transfer.join();
    return failure;
  }
  FillAnswer(*this, head);
  RespReader = std::make_unique<PipeReader>(pipe, std::move(transfer));
  return util::Status::OK();
}

util::Status WebPage::PostFile() {
  if (!File) return util::Status::InvalidArgument("invalid multipart file.");
  if (Trim(FieldName).empty()) return util::Status::InvalidArgument("FieldName can not be empty.");
  if (Trim(FileName).empty()) return util::Status::InvalidArgument("FileName can not be empty.");
  const std::string boundary = NewBoundary();
  MultipartBuilder form(boundary);
  for (const auto& [name, value] : Fields) form.Field(name, value);
  // File is moved away, so a second PostFile on the same record is refused until a new one is set.
  form.File(FieldName, FileName, std::move(File));
  Body = form.Finish();
  BodyType = "multipart/form-data; boundary=" + boundary;
  // A failing File ends the transfer through the body's read, which the send reports.
  return DoRequestFile();
}

// The field name serves as both part name and file name, and parts follow the map's sorted order.
// Every file is opened before sending begins, so one that cannot be opened fails the call with no
// request made.
util::Status WebPage::PostMultiformSync(const std::map<std::string, std::string>& files) {
  ClearAnswer(*this);
  const std::string boundary = NewBoundary();
  MultipartBuilder form(boundary);
  for (const auto& [field, path] : files) {
    std::unique_ptr<BodySource> content;
    if (util::Status st = net::OpenFileBodySource(path, &content); !st.ok()) return st;
    form.File(field, field, std::move(content));
  }
  Body = form.Finish();
  BodyType = "multipart/form-data; boundary=" + boundary;
  return DoRequest();
}

}  // namespace velmora::exchange
