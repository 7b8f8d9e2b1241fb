// Helpers shared by the test suites.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmora::testing {

// A loopback port that was free a moment ago: bound once, then let go.
uint16_t FreePort();

// A fresh folder under the system's temporary folder, removed with everything in it when
// the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  // Writes a file (parents created) and returns its path.
  std::filesystem::path Write(const std::string& relative, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

// Sets an environment variable for the object's lifetime, restoring the old value after.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

std::string ReadFile(const std::filesystem::path& p);

// A blocking HTTP client for loopback tests: the server's own net::HttpClient underneath,
// with no proxy and a 60 s limit per call. Throws std::runtime_error when no answer came.
struct HttpAnswer {
  long status = 0;
  std::map<std::string, std::string> headers;  // lower-case names, last value wins
  std::string body;                            // as received (not decompressed)
  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct FormPart {
  std::string name;
  std::string value;              // field value, or file content when filename is set
  std::string filename;           // set for a file part
  std::string content_type;
};

struct HttpCall {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  std::vector<FormPart> form;        // when not empty: multipart/form-data body
};

HttpAnswer Fetch(const HttpCall& call);
inline HttpAnswer Get(const std::string& url) { return Fetch({"GET", url, {}, {}, {}}); }

}  // namespace velmora::testing

namespace velmora::testing {

// Sends raw bytes to 127.0.0.1:port and returns everything the server sends back until it
// closes the connection or `timeout_ms` passes without data.
std::string RawExchange(uint16_t port, const std::string& bytes, int timeout_ms = 5000);

// Runs a program with arguments in a working directory and environment additions; returns
// its exit status (128 + the signal for a child ended by one, 127 when it could not start)
// and what it wrote to standard error. util::RunProcess underneath; a child still running
// after two minutes is stopped (its status then names the signal).
struct ProcessResult {
  int exit_status = -1;
  std::string stderr_text;
};
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::string& cwd, const std::vector<std::string>& extra_env = {});

}  // namespace velmora::testing
