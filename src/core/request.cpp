/*
 * Holds the data side of a request: headers, URL-encoded fields, uploaded files and the lookups
 * over them. Query and body text is parsed on first use into a ValueList, which packs its entries
 * into one buffer as length, name, length, value; iterating yields views into that buffer. An
 * upload starts in memory and can move to a temporary file through SpoolTo, AppendFile and
 * FinishFile, in that order. The Request lookups combine body, form and query values in a fixed
 * order of precedence.
 */
#include "core/request.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include "core/strings.h"

namespace velmora {

namespace fs = std::filesystem;

// --- Headers ------------------------------------------------------------------------------

std::string Headers::Get(std::string_view name) const {
  // The first match wins. A missing header and an empty one both give an empty string; Has tells
  // them apart.
  for (const auto& [k, v] : items_) {
    if (EqualsIgnoreCase(k, name)) return v;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  for (const auto& [k, v] : items_) {
    if (EqualsIgnoreCase(k, name)) return true;
  }
  return false;
}

void Headers::Set(std::string name, std::string value) {
  // Removal must come first, while name still holds its text. It drops every entry of that name
  // whatever its case, and the new one goes to the end.
  Remove(name);
  items_.emplace_back(std::move(name), std::move(value));
}

void Headers::Add(std::string name, std::string value) {
  items_.emplace_back(std::move(name), std::move(value));
}

void Headers::Remove(std::string_view name) {
  std::erase_if(items_, [&](const auto& kv) { return EqualsIgnoreCase(kv.first, name); });
}

// --- URL encoding -------------------------------------------------------------------------

static int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

namespace {

// Decoded length of one URL-encoded name or value, or nullopt on a bad escape.
std::optional<size_t> DecodedLength(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i, ++n) {
    if (text[i] != '%') continue;
    // Both digits must lie inside the text, so "%4" at the end is rejected. This check is what
    // lets AppendDecoded read two characters ahead unchecked.
    if (i + 2 >= text.size() || HexValue(text[i + 1]) < 0 || HexValue(text[i + 2]) < 0) return std::nullopt;
    i += 2;
  }
  return n;
}

// Appends the decoded form of text, whose escapes are known to be sound.
void AppendDecoded(std::string& out, std::string_view text, bool plus_as_space) {
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // "%41" gives 4 * 16 + 1 = 65, the letter A. A plus written as "%2B" takes this branch and
      // so stays a plus.
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += c == '+' && plus_as_space ? ' ' : c;
    }
  }
}

// Calls f(name, value) for every non-empty piece between '&', still encoded; a piece without
// '=' has an empty value.
template <typename F>
void ForEachPair(std::string_view text, F&& f) {
  size_t start = 0;
  // The last piece ends at text.size(), which puts start one past it and stops the loop. "a=1&&b"
  // yields a=1 and b; the empty middle piece is skipped.
  while (start <= text.size()) {
    size_t amp = text.find('&', start);
    if (amp == std::string_view::npos) amp = text.size();
    std::string_view piece = text.substr(start, amp - start);
    if (!piece.empty()) {
      size_t eq = piece.find('=');
      // Only the first '=' separates, so "a=b=c" has the value "b=c". Without one, substr up to
      // npos takes the whole piece as the name.
      f(piece.substr(0, eq), eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    }
    start = amp + 1;
  }
}

}  // namespace

std::optional<std::string> UrlDecode(std::string_view text, bool plus_as_space) {
  if (!DecodedLength(text)) return std::nullopt;
  std::string out;
  // Decoding never lengthens the text, so this one allocation is enough.
  out.reserve(text.size());
  AppendDecoded(out, text, plus_as_space);
  return out;
}

// --- ValueList ----------------------------------------------------------------------------

size_t ValueList::LengthBytes(size_t n) {
  // Must count exactly the bytes PutLength writes, because ParseUrlEncoded sizes its buffer from
  // it.
  size_t bytes = 1;
  for (; n >= 0x80; n >>= 7) ++bytes;
  return bytes;
}

void ValueList::PutLength(std::string& out, size_t n) {
  // Seven bits per byte, lowest first, with the top bit set while more follow: 300 becomes 0xAC
  // 0x02, since 300 & 0x7f is 44 and 300 >> 7 is 2.
  for (; n >= 0x80; n >>= 7) out += static_cast<char>(0x80 | (n & 0x7f));
  out += static_cast<char>(n);
}

size_t ValueList::EntryBytes(size_t name_size, size_t value_size) {
  return LengthBytes(name_size) + name_size + LengthBytes(value_size) + value_size;
}

ValueList::ValueList(std::initializer_list<value_type> items) {
  for (const auto& [name, value] : items) Add(name, value);
}

// Growing the buffer can move it, so views and iterators obtained earlier must not be used after
// an Add.
void ValueList::Add(std::string_view name, std::string_view value) {
  PutLength(buf_, name.size());
  buf_.append(name);
  PutLength(buf_, value.size());
  buf_.append(value);
  ++count_;
}

std::optional<std::string_view> ValueList::Find(std::string_view name) const {
  // Names are compared exactly, unlike header names. The view returned points into this list's
  // buffer.
  for (const auto& [k, v] : *this) {
    if (k == name) return v;
  }
  return std::nullopt;
}

ValueList::const_iterator::const_iterator(const char* at, const char* end) : at_(at), end_(end) { Load(); }

namespace {

// Reads a length written by PutLength at p and moves p past it.
size_t TakeLength(const char*& p) {
  // Reverses PutLength: 0xAC 0x02 gives 44 | (2 << 7) = 300. There is no end check, so p must
  // stand at the start of a length.
  size_t n = 0;
  for (int shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(*p++);
    n |= static_cast<size_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return n;
  }
}

}  // namespace

void ValueList::const_iterator::Load() {
  // At the end there is no entry to read; this also covers an empty list.
  if (at_ == end_) return;
  const char* p = at_;
  const size_t name_size = TakeLength(p);
  name_ = std::string_view(p, name_size);
  p += name_size;
  const size_t value_size = TakeLength(p);
  value_ = std::string_view(p, value_size);
  next_ = p + value_size;
}

ValueList::const_iterator& ValueList::const_iterator::operator++() {
  at_ = next_;
  Load();
  return *this;
}

ValueList ParseUrlEncoded(std::string_view text) {
  // Two passes: the first measures the decoded entries, so the list's buffer is allocated
  // once at its final size and nothing else is held while parsing.
  size_t bytes = 0;
  ForEachPair(text, [&](std::string_view name, std::string_view value) {
    auto n = DecodedLength(name);
    auto v = DecodedLength(value);
    if (n && v) bytes += ValueList::EntryBytes(*n, *v);
  });
  ValueList out;
  // Even an empty name with an empty value takes two length bytes, so zero means that no pair was
  // well formed.
  if (bytes == 0) return out;
  out.buf_.reserve(bytes);
  ForEachPair(text, [&](std::string_view name, std::string_view value) {
    auto n = DecodedLength(name);
    auto v = DecodedLength(value);
    if (!n || !v) return;  // malformed escapes: the pair is skipped
    // The decoded length is stored, not the encoded one: "a%20b" is five characters long but is
    // recorded as 3.
    ValueList::PutLength(out.buf_, *n);
    AppendDecoded(out.buf_, name, true);
    ValueList::PutLength(out.buf_, *v);
    AppendDecoded(out.buf_, value, true);
    ++out.count_;
  });
  return out;
}

// Counts without decoding or allocating, so pairs that ParseUrlEncoded would skip for bad escapes
// are included.
size_t CountUrlEncodedFields(std::string_view text) {
  size_t n = 0;
  ForEachPair(text, [&](std::string_view, std::string_view) { ++n; });
  return n;
}

// --- UploadedFile -------------------------------------------------------------------------

UploadedFile::~UploadedFile() {
  // The stream is closed before its file is removed. An upload that stayed in memory has no path
  // and nothing to delete.
  if (out_) std::fclose(out_);
  if (!path_.empty()) {
    std::error_code ec;
    fs::remove(path_, ec);
  }
}

bool UploadedFile::SpoolTo(const fs::path& dir) {
  std::string tmpl = (dir / "velmora-upload-XXXXXX").string();
  // mkstemp replaces the X characters in place, so path_ can be set only afterwards. Setting it
  // before the next steps lets the destructor delete the file if one of them fails.
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return false;
  path_ = tmpl;
  out_ = ::fdopen(fd, "wb");
  if (!out_) {
    ::close(fd);
    return false;
  }
  spooled_ = true;
  if (!data_.empty() && std::fwrite(data_.data(), 1, data_.size(), out_) != data_.size()) return false;
  // Swapping with an empty string releases the memory, whereas clear() may keep the capacity.
  std::string().swap(data_);
  return true;
}

bool UploadedFile::AppendFile(std::string_view bytes) {
  // No stream is open before SpoolTo or after FinishFile, so appending then fails.
  if (!out_) return false;
  if (std::fwrite(bytes.data(), 1, bytes.size(), out_) != bytes.size()) return false;
  size_ += bytes.size();
  return true;
}

bool UploadedFile::FinishFile() {
  if (!out_) return true;
  // fclose writes out what is still buffered, so a full disk may show up only here.
  bool ok = std::fclose(out_) == 0;
  out_ = nullptr;
  return ok;
}

std::unique_ptr<std::istream> UploadedFile::Open() const {
  // The file is read through its path, so bytes still buffered in out_ are not visible until
  // FinishFile has run.
  if (spooled_) return std::make_unique<std::ifstream>(path_, std::ios::binary);
  return std::make_unique<std::istringstream>(data_, std::ios::binary);
}

bool UploadedFile::SaveTo(const fs::path& dest) const {
  std::ofstream out(dest, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  if (spooled_) {
    std::ifstream in(path_, std::ios::binary);
    if (!in) return false;
    out << in.rdbuf();
  } else {
    out.write(data_.data(), static_cast<std::streamsize>(data_.size()));
  }
  // Flushing before the check brings out write errors that would otherwise surface unseen in the
  // destructor.
  out.flush();
  return static_cast<bool>(out);
}

// --- Request ------------------------------------------------------------------------------

std::string Request::Param(std::string_view name) const {
  auto it = params.find(std::string(name));
  return it == params.end() ? std::string() : it->second;
}

const ValueList& Request::QueryValues() const {
  // The parsed list is kept, so a later change to raw_query has no effect on it.
  if (!query_values_) query_values_ = ParseUrlEncoded(raw_query);
  return *query_values_;
}

bool Request::HasFormBody() const {
  bool has_body_method = method == "POST" || method == "PUT" || method == "PATCH";
  // Comparing only the start accepts parameters after the type, such as "; charset=utf-8".
  return has_body_method &&
         ToLower(TrimSpace(headers.Get("Content-Type"))).starts_with("application/x-www-form-urlencoded");
}

bool Request::TooManyFormFields() const {
  // Counting the raw body lets a caller refuse it before BodyValues allocates anything; exactly
  // kMaxFormFields fields still pass.
  return HasFormBody() && CountUrlEncodedFields(body) > kMaxFormFields;
}

const ValueList& Request::BodyValues() const {
  if (!body_values_) body_values_ = HasFormBody() ? ParseUrlEncoded(body) : ValueList();
  return *body_values_;
}

std::vector<std::string> Request::Values(std::string_view name) const {
  std::vector<std::string> out;
  auto collect = [&](const ValueList& list) {
    for (const auto& [k, v] : list) {
      if (k == name) out.emplace_back(v);
    }
  };
  // This order matches Value, so the first element here is what Value returns for the same name.
  collect(BodyValues());
  if (form) collect(form->values);
  collect(QueryValues());
  return out;
}

std::string Request::Value(std::string_view name) const {
  // A body field wins even when its value is empty: with body "id=" and query "id=2" the result is
  // empty.
  if (auto v = BodyValues().Find(name)) return std::string(*v);
  if (form) {
    if (auto v = form->values.Find(name)) return std::string(*v);
  }
  return Query(name);
}

std::string Request::Query(std::string_view name) const {
  return std::string(QueryValues().Find(name).value_or(std::string_view()));
}

const UploadedFile* Request::File(std::string_view field) const {
  if (!form) return nullptr;
  for (const auto& f : form->files) {
    // The pointer is borrowed from form, which keeps ownership, so it must not outlive it.
    if (f->field == field) return f.get();
  }
  return nullptr;
}

std::vector<const UploadedFile*> Request::Files(std::string_view field) const {
  std::vector<const UploadedFile*> out;
  if (!form) return out;
  for (const auto& f : form->files) {
    if (f->field == field) out.push_back(f.get());
  }
  return out;
}

}  // namespace velmora
