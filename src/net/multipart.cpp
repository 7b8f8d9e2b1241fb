#include "net/multipart.h"

#include <map>

#include "core/strings.h"

namespace velmora::net {

namespace {

constexpr size_t kMaxHeaderBlock = 16 * 1024;     // headers of one part
// What the form keeps apart from file contents (field names and values, file parts' names,
// file names and headers) cannot be spooled: it may take the file allowance plus this much.
constexpr uint64_t kMaxValueBytes = 10ull << 20;
// Bytes a kept header costs beyond its text: the two strings of the pair.
constexpr uint64_t kHeaderOverhead = 2 * sizeof(std::string);
// Bytes a file part costs beyond its text and contents: the part object and its pointer.
constexpr uint64_t kFilePartOverhead = sizeof(UploadedFile) + sizeof(std::unique_ptr<UploadedFile>);

// Last element of a client-supplied file name; clients may send a full path with either
// separator.
std::string BaseName(std::string_view name) {
  size_t cut = name.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? name : name.substr(cut + 1));
}

// RFC 5987 value: charset'lang'percent-encoded.
std::optional<std::string> DecodeExtValue(std::string_view v) {
  size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string charset = ToLower(v.substr(0, q1));
  if (charset != "utf-8" && charset != "us-ascii" && charset != "iso-8859-1") return std::nullopt;
  return UrlDecode(v.substr(q2 + 1), false);
}

}  // namespace

std::string ParseDisposition(std::string_view value, std::map<std::string, std::string>& params) {
  size_t semi = value.find(';');
  std::string type = ToLower(TrimSpace(value.substr(0, semi)));
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : value.substr(semi + 1);
  std::map<std::string, std::string> ext;
  while (!rest.empty()) {
    rest = TrimSpace(rest);
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) break;
    std::string name = ToLower(TrimSpace(rest.substr(0, eq)));
    rest.remove_prefix(eq + 1);
    rest = TrimSpace(rest);
    std::string val;
    if (!rest.empty() && rest.front() == '"') {
      size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        // A backslash escapes only a quote or a backslash: clients that send Windows paths
        // unescaped keep their separators.
        if (rest[i] == '\\' && i + 1 < rest.size() && (rest[i + 1] == '"' || rest[i + 1] == '\\')) ++i;
        val += rest[i];
      }
      rest.remove_prefix(std::min(rest.size(), i + 1));
      size_t next = rest.find(';');
      rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    } else {
      size_t next = rest.find(';');
      val = std::string(TrimSpace(rest.substr(0, next)));
      rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    }
    if (name.ends_with('*')) {
      if (auto d = DecodeExtValue(val)) ext[name.substr(0, name.size() - 1)] = *d;
    } else {
      params.emplace(name, val);
    }
  }
  for (auto& [k, v] : ext) params[k] = v;  // the extended form wins
  return type;
}

std::optional<std::string> MultipartBoundary(std::string_view content_type) {
  std::map<std::string, std::string> params;
  std::string type = ParseDisposition(content_type, params);
  if (type != "multipart/form-data") return std::nullopt;
  auto it = params.find("boundary");
  if (it == params.end() || it->second.empty() || it->second.size() > 70) return std::nullopt;
  return it->second;
}

MultipartReader::MultipartReader(std::string boundary, uint64_t memory_limit, std::filesystem::path temp_dir)
    : delimiter_("\r\n--" + boundary),
      memory_limit_(memory_limit),
      temp_dir_(std::move(temp_dir)),
      form_(std::make_unique<MultipartForm>()) {
  // The first delimiter may stand at the very start of the body, without the CRLF before it.
  // The CRLF stands before the body's first byte: buf_ then covers the offsets [-2, 0), which
  // unsigned arithmetic carries through to the right offsets after it.
  buf_ = "\r\n";
}

MultipartReader::Result MultipartReader::Feed(std::string_view bytes) {
  if (error_ != Result::kOk) return error_;
  // buf_ holds the body's bytes [fed_ - buf_.size(), fed_); bytes starts at fed_.
  while (!bytes.empty()) {
    size_t used = 0;
    if (buf_.empty()) {
      // Nothing kept back: parse the piece where it lies, keep back only what is left.
      base_ = fed_;
      if ((error_ = Process(bytes, &used)) != Result::kOk) return error_;
      buf_.assign(bytes.substr(used));
      fed_ += bytes.size();
      return Result::kOk;
    }
    // Bytes kept back from the last piece: join a few of the new ones to them (enough for a
    // delimiter that straddles the two, or more of a header block) and parse the join.
    constexpr size_t kJoin = 4096;  // longer than any delimiter
    const size_t take = std::min(bytes.size(), kJoin);
    base_ = fed_ - buf_.size();
    buf_.append(bytes.substr(0, take));
    if ((error_ = Process(buf_, &used)) != Result::kOk) return error_;
    const size_t left = buf_.size() - used;
    if (left <= take) {
      // What is left came from the new piece alone: go on from there in the piece itself.
      buf_.clear();
      fed_ += take - left;
      bytes.remove_prefix(take - left);
    } else {
      buf_.erase(0, used);
      fed_ += take;
      bytes.remove_prefix(take);
    }
  }
  return Result::kOk;
}

MultipartReader::Result MultipartReader::Finish() {
  if (error_ != Result::kOk) return error_;
  size_t used = 0;
  base_ = fed_ - buf_.size();
  error_ = Process(buf_, &used);
  buf_.erase(0, used);
  if (error_ == Result::kOk && state_ != State::kEpilogue) error_ = Result::kMalformed;
  return error_;
}

MultipartReader::Result MultipartReader::Process(std::string_view data, size_t* used) {
  size_t pos = 0;
  Result r = Result::kOk;
  for (;;) {
    std::string_view view = data.substr(pos);
    if (state_ == State::kPreamble) {
      size_t at = view.find(delimiter_);
      if (at == std::string_view::npos) {
        // Keep only what may still be the start of a delimiter.
        if (view.size() > delimiter_.size()) pos += view.size() - delimiter_.size();
        break;
      }
      pos += at + delimiter_.size();
      state_ = State::kAfterBoundary;
    } else if (state_ == State::kAfterBoundary) {
      // "--" ends the body; otherwise optional blanks then CRLF start the next part.
      if (view.size() < 2) break;
      if (view.starts_with("--")) {
        pos += 2;
        state_ = State::kEpilogue;
        continue;
      }
      size_t i = 0;
      while (i < view.size() && (view[i] == ' ' || view[i] == '\t')) ++i;
      // Padding is a few blanks at most; an endless run would be kept and scanned again for
      // every piece of the body that arrives.
      if (i > kMaxHeaderBlock) return Result::kMalformed;
      if (i + 2 > view.size()) break;
      if (view.substr(i, 2) != "\r\n") return Result::kMalformed;
      pos += i + 2;
      state_ = State::kHeaders;
    } else if (state_ == State::kHeaders) {
      size_t end = view.find("\r\n\r\n");
      size_t skip = 4;
      if (view.starts_with("\r\n")) {  // a part with no headers at all
        end = 0;
        skip = 2;
      }
      if (end == std::string_view::npos) {
        if (view.size() > kMaxHeaderBlock) return Result::kMalformed;
        break;
      }
      if (end > kMaxHeaderBlock) return Result::kMalformed;
      if ((r = StartPart(view.substr(0, end), base_ + pos + end + skip)) != Result::kOk) return r;
      pos += end + skip;
      state_ = State::kContent;
    } else if (state_ == State::kContent) {
      size_t at = view.find(delimiter_);
      if (at == std::string_view::npos) {
        // Everything but a possible partial delimiter at the end is content.
        size_t safe = view.size() > delimiter_.size() ? view.size() - delimiter_.size() : 0;
        if (safe > 0) {
          if ((r = EmitContent(view.substr(0, safe))) != Result::kOk) return r;
          pos += safe;
        }
        break;
      }
      if ((r = EmitContent(view.substr(0, at))) != Result::kOk) return r;
      if ((r = EndPart()) != Result::kOk) return r;
      pos += at + delimiter_.size();
      state_ = State::kAfterBoundary;
    } else {  // kEpilogue: ignore whatever follows
      pos = data.size();
      break;
    }
  }
  *used = pos;
  return Result::kOk;
}

MultipartReader::Result MultipartReader::StartPart(std::string_view header_block, uint64_t content_at) {
  Headers headers;
  for (const std::string& line : Split(header_block, '\n')) {
    std::string_view l = line;
    if (l.ends_with('\r')) l.remove_suffix(1);
    if (l.empty()) continue;
    size_t colon = l.find(':');
    if (colon == std::string_view::npos) return Result::kMalformed;
    headers.Add(std::string(TrimSpace(l.substr(0, colon))), std::string(TrimSpace(l.substr(colon + 1))));
  }
  // Every part counts, kept or skipped: the cap bounds the work a body of tiny parts costs.
  if (++parts_ > kMaxFormFields) return Result::kTooLarge;
  std::map<std::string, std::string> params;
  std::string type = ParseDisposition(headers.Get("Content-Disposition"), params);
  part_name_ = params.count("name") ? params["name"] : std::string();
  part_value_.clear();
  part_file_.reset();
  part_memory_.Clear();
  part_is_file_ = false;
  if (type != "form-data" || part_name_.empty()) {
    // Not a form field: its content is skipped.
    part_name_.clear();
    return Result::kOk;
  }
  auto fn = params.find("filename");
  if (fn != params.end() && !BaseName(fn->second).empty()) {
    part_is_file_ = true;
    part_file_ = std::make_unique<UploadedFile>();
    part_file_->field = part_name_;
    part_file_->filename = BaseName(fn->second);
    // The part keeps its name, file name and headers for as long as the request lives.
    uint64_t kept = kFilePartOverhead + part_file_->field.size() + part_file_->filename.size();
    for (const auto& [k, v] : headers.All()) kept += kHeaderOverhead + k.size() + v.size();
    if (Result r = ChargeKept(kept); r != Result::kOk) return r;
    part_file_->headers = std::move(headers);
    // Room for the rest of the body, within what the allowance still lets the part keep in
    // memory: the part's bytes then land in one piece, moved never.
    if (body_length_ && *body_length_ > content_at && memory_limit_ > memory_used_) {
      part_memory_.Reserve(static_cast<size_t>(std::min(*body_length_ - content_at, memory_limit_ - memory_used_)));
    }
  } else {
    // A plain field keeps its name and value in the form's list (the value is charged as it
    // arrives).
    if (Result r = ChargeKept(ValueList::EntryBytes(part_name_.size(), 0)); r != Result::kOk) return r;
  }
  return Result::kOk;
}

MultipartReader::Result MultipartReader::ChargeKept(uint64_t bytes) {
  if (memory_used_ + bytes > memory_limit_ + kMaxValueBytes) return Result::kTooLarge;
  memory_used_ += bytes;
  return Result::kOk;
}

MultipartReader::Result MultipartReader::EmitContent(std::string_view bytes) {
  if (bytes.empty() || part_name_.empty()) return Result::kOk;
  if (!part_is_file_) {
    if (Result r = ChargeKept(bytes.size()); r != Result::kOk) return r;
    part_value_.append(bytes);
    return Result::kOk;
  }
  if (part_file_->InMemory()) {
    if (memory_used_ + bytes.size() <= memory_limit_) {
      memory_used_ += bytes.size();
      part_memory_.Append(bytes);
      return Result::kOk;
    }
    // The allowance is spent: this part goes to disk, and its memory is given back.
    memory_used_ -= std::min<uint64_t>(memory_used_, part_memory_.size());
    if (!part_file_->SpoolTo(temp_dir_)) return Result::kIoError;
    if (part_memory_.size() > 0 && !part_file_->AppendFile(part_memory_.View())) return Result::kIoError;
    part_memory_.Clear();
  }
  return part_file_->AppendFile(bytes) ? Result::kOk : Result::kIoError;
}

MultipartReader::Result MultipartReader::EndPart() {
  if (part_name_.empty()) return Result::kOk;
  if (part_is_file_) {
    if (!part_file_->FinishFile()) return Result::kIoError;
    if (part_file_->InMemory()) {
      // One append to an empty part: its bytes are copied once, into memory of their size.
      if (part_memory_.size() > 0) part_file_->AppendMemory(part_memory_.View());
      part_memory_.Clear();
    }
    form_->files.push_back(std::move(part_file_));
  } else {
    // The length of a long value takes a few bytes more than the empty one charged at the start.
    const uint64_t more = ValueList::EntryBytes(part_name_.size(), part_value_.size()) -
                          ValueList::EntryBytes(part_name_.size(), 0) - part_value_.size();
    if (Result r = ChargeKept(more); r != Result::kOk) return r;
    form_->values.Add(part_name_, part_value_);
  }
  part_name_.clear();
  part_value_.clear();
  return Result::kOk;
}

}  // namespace velmora::net
