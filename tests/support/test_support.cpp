/*
 * Basic tools for the test suites: loopback ports, temporary folders, environment changes, file
 * reading and HTTP calls. TempDir and ScopedEnv undo their work in their destructors, so a test
 * cleans up even when it returns early. Fetch translates the simple HttpCall into the request type
 * of net::HttpClient and the response back into an HttpAnswer, using Trim and Lower for the
 * headers.
 */
#include "support/test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "net/http_client.h"
#include "util/status.h"

namespace velmora::testing {

// The zeroed address asks for port 0, so the system picks a free one and getsockname reads it
// back. Closing the socket frees the port for the caller to bind.
uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::random_device rd;
  for (int i = 0; i < 100; ++i) {
    auto p = fs::temp_directory_path() /
             ("velmora-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::error_code ec;
    // create_directory returns false when the name is already taken, so a folder is never shared
    // with another owner; the loop then tries a new random name.
    if (fs::create_directory(p, ec)) {
      path_ = p;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form reports failure without a filesystem exception, which must not leave a
  // destructor.
  fs::remove_all(path_, ec);
}

fs::path TempDir::Write(const std::string& relative, const std::string& content) const {
  // Pass a relative path: an absolute one would replace path_ and land outside the folder.
  fs::path p = path_ / relative;
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  // The stream closes on return, so the caller can read the file at once.
  return p;
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  // old_ stays empty only if the variable was not set, so one that was set to an empty string is
  // restored, not removed.
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

// A file that cannot be opened reads as an empty string, without an error.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

namespace {

std::string Lower(std::string s) {
  // tolower is undefined for negative values other than EOF, which a plain char may hold, hence
  // the cast.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The result points into the caller's text and must not outlive it.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

HttpAnswer Fetch(const HttpCall& call) {
  static const net::HttpClient client;
  net::HttpRequest req;
  req.method = call.method;
  req.url = call.url;
  req.total_timeout = std::chrono::seconds(60);
  req.proxy_from_environment = false;  // tests talk to loopback only
  for (const auto& line : call.headers) {
    std::string_view text(line);
    size_t colon = text.find(':');
    if (colon == std::string_view::npos) continue;
    req.headers.Add(std::string(Trim(text.substr(0, colon))), std::string(Trim(text.substr(colon + 1))));
  }
  // A form takes precedence: when there are parts, call.body is not sent.
  if (!call.form.empty()) {
    for (const auto& part : call.form) {
      req.form.push_back(part.filename.empty()
                             ? net::FormPart::Field(part.name, part.value)
                             : net::FormPart::File(part.name, part.filename, part.value, part.content_type));
      // Field takes no content type, so it is set on the part afterwards.
      if (part.filename.empty()) req.form.back().content_type = part.content_type;
    }
  } else if (!call.body.empty() || call.method == "POST") {
    req.body = call.body;
    // A posted body without a type goes out as a URL-encoded form, as browsers and the
    // apps send it.
    if (!req.headers.Has("Content-Type")) req.headers.Add("Content-Type", "application/x-www-form-urlencoded");
  }
  net::HttpResponse res;
  util::Status status = client.Do(req, &res);
  // Only a call that failed as a whole throws; the HTTP status goes to the caller in the answer.
  if (!status.ok()) throw std::runtime_error("request failed: " + status.message());
  HttpAnswer answer;
  answer.status = res.status;
  for (const auto& [name, value] : res.headers.All()) answer.headers[Lower(name)] = value;
  answer.body = std::move(res.body);
  return answer;
}

}  // namespace velmora::testing
