// The request a handler sees: method, path, path parameters, headers, values and uploaded
// files. It carries no network types; the HTTP front fills it in before the handler runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora {

// Header list with case-insensitive lookup; keeps the order and repeats of the wire.
class Headers {
 public:
  // First value of the header, or empty.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every header of that name by one.
  void Set(std::string name, std::string value);
  void Add(std::string name, std::string value);
  void Remove(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// Ordered multi-valued name/value list (query strings, URL-encoded and multipart fields).
using ValueList = std::vector<std::pair<std::string, std::string>>;

// Parses "a=1&b=x+y&c=%2F" (application/x-www-form-urlencoded). Pairs whose escapes are
// malformed are skipped.
ValueList ParseUrlEncoded(std::string_view text);

// Decodes %XX escapes; with plus_as_space, '+' becomes a blank. nullopt on a bad escape.
std::optional<std::string> UrlDecode(std::string_view text, bool plus_as_space);

// A file part of a multipart body. Small parts stay in memory; once the request's memory
// allowance (32 MiB) is spent, parts are spooled to a temporary file that is removed when the
// request ends (this object is destroyed).
class UploadedFile {
 public:
  UploadedFile() = default;
  ~UploadedFile();
  UploadedFile(const UploadedFile&) = delete;
  UploadedFile& operator=(const UploadedFile&) = delete;

  std::string field;         // form field name
  std::string filename;      // as the client sent it (not trusted as a path)
  Headers headers;           // the part's own headers (Content-Type among them)

  uint64_t Size() const { return size_; }
  bool InMemory() const { return !spooled_; }
  // Bytes of an in-memory part; empty for a spooled one.
  const std::string& Data() const { return data_; }
  // Path of the temporary file of a spooled part; empty for an in-memory one.
  const std::filesystem::path& TempPath() const { return path_; }
  // A fresh reader over the part's bytes, wherever they are.
  std::unique_ptr<std::istream> Open() const;
  // Copies the part to a file (created or truncated). Returns false on an I/O error.
  bool SaveTo(const std::filesystem::path& dest) const;

  // Used by the multipart reader while it fills the part.
  void AppendMemory(std::string_view bytes) { data_.append(bytes); size_ += bytes.size(); }
  bool SpoolTo(const std::filesystem::path& dir);   // moves the in-memory bytes to a temp file
  bool AppendFile(std::string_view bytes);          // appends to the temp file
  bool FinishFile();                                // closes the temp file

 private:
  std::string data_;
  std::filesystem::path path_;
  std::FILE* out_ = nullptr;
  bool spooled_ = false;
  uint64_t size_ = 0;
};

// The parsed multipart/form-data body.
struct MultipartForm {
  ValueList values;
  std::vector<std::unique_ptr<UploadedFile>> files;
};

class Request {
 public:
  std::string method;       // "GET", "POST", ...
  std::string target;       // as on the request line
  std::string path;         // decoded path without the query
  std::string raw_query;    // text after '?', undecoded
  Headers headers;
  std::string body;         // non-multipart body
  std::unique_ptr<MultipartForm> form;  // set for multipart/form-data bodies
  std::string remote_addr;  // peer address of the socket, "ip:port"
  std::string remote_ip;    // peer address of the socket, ip only
  std::map<std::string, std::string> params;  // path parameters by name (":app" -> "app")
  std::map<std::string, std::string> locals;  // values a guard hands to the handler

  // Path parameter, or empty.
  std::string Param(std::string_view name) const;
  // Request value: the first value of the name among the URL-encoded body fields (POST, PUT
  // and PATCH), the multipart fields, then the URL query. Empty when absent.
  std::string Value(std::string_view name) const;
  // Every value of the name, in the same order of sources.
  std::vector<std::string> Values(std::string_view name) const;
  // Only the URL query.
  std::string Query(std::string_view name) const;
  const ValueList& QueryValues() const;
  // First file part of a multipart field, or nullptr.
  const UploadedFile* File(std::string_view field) const;
  // Every file part of a multipart field.
  std::vector<const UploadedFile*> Files(std::string_view field) const;

 private:
  const ValueList& BodyValues() const;
  mutable std::optional<ValueList> query_values_;
  mutable std::optional<ValueList> body_values_;
};

}  // namespace velmora
