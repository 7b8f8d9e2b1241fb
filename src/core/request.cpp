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

std::optional<std::string> UrlDecode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = HexValue(text[i + 1]);
      int lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

ValueList ParseUrlEncoded(std::string_view text) {
  ValueList out;
  if (text.empty()) return out;
  for (const std::string& pair : Split(text, '&')) {
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = UrlDecode(std::string_view(pair).substr(0, eq), true);
    auto value = UrlDecode(eq == std::string::npos ? std::string_view() : std::string_view(pair).substr(eq + 1), true);
    if (!key || !value) continue;  // malformed escapes: the pair is skipped
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

// --- UploadedFile -------------------------------------------------------------------------

UploadedFile::~UploadedFile() {
  if (out_) std::fclose(out_);
  if (!path_.empty()) {
    std::error_code ec;
    fs::remove(path_, ec);
  }
}

bool UploadedFile::SpoolTo(const fs::path& dir) {
  std::string tmpl = (dir / "velmora-upload-XXXXXX").string();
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
  std::string().swap(data_);
  return true;
}

bool UploadedFile::AppendFile(std::string_view bytes) {
  if (!out_) return false;
  if (std::fwrite(bytes.data(), 1, bytes.size(), out_) != bytes.size()) return false;
  size_ += bytes.size();
  return true;
}

bool UploadedFile::FinishFile() {
  if (!out_) return true;
  bool ok = std::fclose(out_) == 0;
  out_ = nullptr;
  return ok;
}

std::unique_ptr<std::istream> UploadedFile::Open() const {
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
  out.flush();
  return static_cast<bool>(out);
}

// --- Request ------------------------------------------------------------------------------

std::string Request::Param(std::string_view name) const {
  auto it = params.find(std::string(name));
  return it == params.end() ? std::string() : it->second;
}

const ValueList& Request::QueryValues() const {
  if (!query_values_) query_values_ = ParseUrlEncoded(raw_query);
  return *query_values_;
}

const ValueList& Request::BodyValues() const {
  if (!body_values_) {
    body_values_.emplace();
    bool has_body_method = method == "POST" || method == "PUT" || method == "PATCH";
    std::string type = ToLower(TrimSpace(headers.Get("Content-Type")));
    if (has_body_method && type.starts_with("application/x-www-form-urlencoded")) {
      *body_values_ = ParseUrlEncoded(body);
    }
  }
  return *body_values_;
}

std::vector<std::string> Request::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : BodyValues()) {
    if (k == name) out.push_back(v);
  }
  if (form) {
    for (const auto& [k, v] : form->values) {
      if (k == name) out.push_back(v);
    }
  }
  for (const auto& [k, v] : QueryValues()) {
    if (k == name) out.push_back(v);
  }
  return out;
}

std::string Request::Value(std::string_view name) const {
  for (const auto& [k, v] : BodyValues()) {
    if (k == name) return v;
  }
  if (form) {
    for (const auto& [k, v] : form->values) {
      if (k == name) return v;
    }
  }
  return Query(name);
}

std::string Request::Query(std::string_view name) const {
  for (const auto& [k, v] : QueryValues()) {
    if (k == name) return v;
  }
  return {};
}

const UploadedFile* Request::File(std::string_view field) const {
  if (!form) return nullptr;
  for (const auto& f : form->files) {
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
