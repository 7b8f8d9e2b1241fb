// The request a handler sees: method, path, path parameters, headers, values and uploaded
// files. It carries no network types; the HTTP front fills it in before the handler runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <istream>
#include <iterator>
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

// Most fields one form may carry, whichever way it is sent (URL-encoded body or multipart
// parts). Real forms of this server have a few dozen fields; the bound leaves two orders of
// magnitude of room and still keeps a hostile body of tiny fields ("a&a&a...") from costing
// millions of entries, and a handler's look-ups (each a scan of the list) from costing
// millions of steps. Beyond it the front answers 413.
inline constexpr size_t kMaxFormFields = 10'000;

// Ordered multi-valued name/value list (query strings, URL-encoded and multipart fields).
//
// Names and values are held back to back in one buffer, each preceded by its length (7 bits
// a byte), so a list costs about the bytes of its text: a field of one letter takes 3 bytes,
// and a list parsed from a URL-encoded text never takes more than 1.5 times that text plus a
// couple of bytes. Entries are read in order as (name, value) views into the list.
class ValueList {
 public:
  using value_type = std::pair<std::string_view, std::string_view>;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = ValueList::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = value_type;

    const_iterator() = default;
    value_type operator*() const { return {name_, value_}; }
    const_iterator& operator++();
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const const_iterator& o) const { return at_ == o.at_; }

   private:
    friend class ValueList;
    const_iterator(const char* at, const char* end);
    void Load();
    const char* at_ = nullptr;   // start of the current entry (end_ once past the last)
    const char* end_ = nullptr;  // end of the buffer
    const char* next_ = nullptr; // start of the entry after the current one
    std::string_view name_, value_;
  };
  using iterator = const_iterator;

  ValueList() = default;
  ValueList(std::initializer_list<value_type> items);

  void Add(std::string_view name, std::string_view value);
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  const_iterator begin() const { return const_iterator(buf_.data(), buf_.data() + buf_.size()); }
  const_iterator end() const { return const_iterator(buf_.data() + buf_.size(), buf_.data() + buf_.size()); }
  // First value of the name, or nullopt.
  std::optional<std::string_view> Find(std::string_view name) const;
  // Bytes the list holds for its entries (its buffer's allocation), for memory accounting.
  size_t ByteSize() const { return buf_.capacity(); }
  // Bytes Add(name, value) puts in the list.
  static size_t EntryBytes(size_t name_size, size_t value_size);

  bool operator==(const ValueList& o) const { return count_ == o.count_ && buf_ == o.buf_; }

 private:
  friend ValueList ParseUrlEncoded(std::string_view text);
  static void PutLength(std::string& out, size_t n);
  static size_t LengthBytes(size_t n);

  std::string buf_;
  size_t count_ = 0;
};

// Parses "a=1&b=x+y&c=%2F" (application/x-www-form-urlencoded). Empty pieces and pairs whose
// escapes are malformed are skipped. Uses no memory beyond the list it returns.
ValueList ParseUrlEncoded(std::string_view text);

// Fields of a URL-encoded text as the parser sees them (the non-empty pieces between '&'),
// counted without parsing.
size_t CountUrlEncodedFields(std::string_view text);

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
  // True when the body is a URL-encoded form (as Value reads it) of more than kMaxFormFields
  // fields. The front answers such a request 413 before any handler parses it.
  bool TooManyFormFields() const;
  // Only the URL query.
  std::string Query(std::string_view name) const;
  const ValueList& QueryValues() const;
  // First file part of a multipart field, or nullptr.
  const UploadedFile* File(std::string_view field) const;
  // Every file part of a multipart field.
  std::vector<const UploadedFile*> Files(std::string_view field) const;

 private:
  bool HasFormBody() const;
  const ValueList& BodyValues() const;
  mutable std::optional<ValueList> query_values_;
  mutable std::optional<ValueList> body_values_;
};

}  // namespace velmora
