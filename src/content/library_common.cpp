/*
 * Shared helpers for library requests: they read loosely typed JSON and form values, tidy paging
 * and id lists, and build download headers, sizes and failure answers. The readers report bad
 * input by returning false and leave the answer to the caller. ReadListValues brings JSON bodies
 * and form values into the same ListValues, which ClampPaging can then bring into range.
 */
#include "content/library_common.h"

#include <charconv>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "content/block_routes.h"
#include "core/log.h"
#include "core/strings.h"

namespace velmora::content {

using nlohmann::json;

namespace {

bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// RFC 9110 token characters.
bool IsTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

// A JSON null counts as absent: it succeeds and leaves *out as it was, so defaults set beforehand
// survive.
bool ReadString(const json& v, std::string* out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  *out = v.get<std::string>();
  return true;
}

bool ReadInt(const json& v, int64_t* out) {
  if (v.is_null()) return true;
  // The library's is_number_integer is also true for unsigned values, so those are excluded here
  // and range-checked below. A parsed 5 is unsigned and -5 signed; 9223372036854775808 and 5.0 are
  // both refused.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    *out = v.get<int64_t>();
    return true;
  }
  if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    *out = static_cast<int64_t>(v.get<uint64_t>());
    return true;
  }
  return false;
}

bool HasAppIdRun(std::string_view s) {
  size_t run = 0;
  for (char c : s) {
    // Any other character restarts the count: "ab-c1" never gets past 2, while "a-b_1" reaches 3
    // at its end.
    run = IsWordChar(c) ? run + 1 : 0;
    if (run >= 3) return true;  // any longer run holds a run of three as well
  }
  return false;
}

bool ReadKeysAnyCase(const std::string& body,
                     const std::function<bool(const std::string& key, const nlohmann::json& v)>& fn) {
  // The false turns parse exceptions off; bad JSON, an empty body included, comes back as a
  // discarded value.
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded()) return false;
  if (doc.is_null()) return true;
  if (!doc.is_object()) return false;
  for (const auto& [key, v] : doc.items()) {
    // Keys that differ only in case each reach fn under the same name, and the first false from fn
    // ends the walk.
    if (!fn(ToLower(key), v)) return false;
  }
  return true;
}

bool ParseFormInt(std::string_view text, int64_t* out) {
  *out = 0;
  // An absent value reads as 0, whereas a lone "+" is refused below.
  if (text.empty()) return true;
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  // The end check rejects trailing text: "12x" returns false although *out already holds 12.
  return ec == std::errc() && end == text.data() + text.size();
}

bool ReadListValues(const Request& req, bool json_body, ListValues* out) {
  ListValues v;
  bool ok = true;
  if (json_body && req.headers.Get("Content-Type").find("application/json") != std::string::npos) {
    json doc = json::parse(req.body, nullptr, false);
    ok = !doc.is_discarded() && (doc.is_object() || doc.is_null());
    if (ok && doc.is_object()) {
      for (const auto& [key, value] : doc.items()) {
        const std::string k = ToLower(key);
        // Once ok is false the short circuit skips every later read, so one badly typed value
        // fails the whole list. Unknown keys are ignored.
        if (k == "appid") ok = ok && ReadString(value, &v.appId);
        else if (k == "platform") ok = ok && ReadString(value, &v.platform);
        else if (k == "tags") ok = ok && ReadString(value, &v.tags);
        else if (k == "page") ok = ok && ReadInt(value, &v.page);
        else if (k == "perpage") ok = ok && ReadInt(value, &v.perPage);
      }
    }
  } else {
    v.appId = req.Value("appId");
    v.platform = req.Value("platform");
    v.tags = req.Value("tags");
    ok = ParseFormInt(req.Value("page"), &v.page) && ParseFormInt(req.Value("perPage"), &v.perPage);
  }
  *out = std::move(v);
  return ok;
}

void ClampPaging(ListValues* v) {
  if (v->page < 1) v->page = 1;
  // Missing and negative sizes both become 15, while 250 is cut to 100 below.
  if (v->perPage < 1) v->perPage = 15;
  if (v->perPage > 100) v->perPage = 100;
}

std::vector<std::string> SplitIds(std::string_view list) {
  std::vector<std::string> ids;
  for (const auto& part : Split(list, ',')) {
    std::string_view id = TrimSpace(part);
    // Dropping blank parts turns " a, ,b," into "a" and "b".
    if (!id.empty()) ids.emplace_back(id);
  }
  return ids;
}

// Picks the simplest form that can carry the name: bare for a pure token, quoted otherwise, with
// an added UTF-8 form when any byte is outside ASCII. "é.png" gives filename="__.png" followed by
// filename*=UTF-8''%C3%A9.png.
std::string ContentDisposition(const std::string& name) {
  bool token = !name.empty();
  bool ascii = true;
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) token = false;
    if (c >= 0x80) ascii = false;
  }
  if (token) return "attachment; filename=" + name;
  std::string quoted = "\"";
  for (unsigned char c : name) {
    // Control bytes become "_" so that a line break in the name cannot end the header line; each
    // byte of a multi-byte character gets its own "_".
    if (c < 0x20 || c == 0x7f || c >= 0x80) {
      quoted += '_';
    } else {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += static_cast<char>(c);
    }
  }
  quoted += '"';
  std::string out = "attachment; filename=" + quoted;
  if (!ascii) {
    static const char* kHex = "0123456789ABCDEF";
    out += "; filename*=UTF-8''";
    for (unsigned char c : name) {
      // attr-char of RFC 8187: letters, digits and !#$&+-.^_`|~ go as they are.
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
          std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos) {
        out += static_cast<char>(c);
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
  }
  return out;
}

Status StoredSize(FileSystem& fs, const std::vector<std::string>& blocks, uint64_t* size) {
  uint64_t total = 0;
  for (const auto& hash : blocks) {
    BlockReader reader;
    Status s = fs.OpenBlock(hash, &reader);
    if (!s.ok()) return s;
    // A block listed twice counts twice, as it occurs twice in the content. *size is set only once
    // every block has opened.
    total += static_cast<uint64_t>(reader.size());
  }
  *size = total;
  return Status::OK();
}

std::unique_ptr<BodySource> SizedBlocksBodySource(std::shared_ptr<FileSystem> fs, std::vector<std::string> blocks,
                                                  uint64_t size) {
  return BlocksBodySource(std::move(fs), std::move(blocks), size);
}

void AnswerStoreFailure(Response& res, const std::string& what, const Status& s, const std::source_location& where) {
  // Passing where on makes the log entry name the given place instead of this helper; the error
  // text goes to the log, not into the answer.
  log::Error(what + " failed, error: " + s.message(), where);
  res.Status(500);
}

}  // namespace velmora::content
