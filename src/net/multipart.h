// Streaming reader of multipart/form-data bodies. Bytes are fed as they arrive from the
// socket; field values stay in memory, file parts stay in memory while the request's
// allowance lasts and are spooled to temporary files after that.
//
// Each byte is looked at once where it lies in the piece fed: content goes straight from the
// piece to its part; only a few bytes that may begin a delimiter, or a part's header block that
// is not complete yet, are kept back until the next piece. A file part kept in memory is
// gathered in pooled memory reserved from the body's length and handed to its UploadedFile
// in one piece when it ends.
//
// Everything the form keeps in memory counts against the allowance: file contents up to it
// (then they spool), and field names, values, file names, kept part headers and a fixed cost
// per part up to the allowance plus a fixed 10 MiB. A body needing more, or of more than
// kMaxFormFields parts, is kTooLarge.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/request.h"
#include "net/upload_memory.h"

namespace velmora::net {

// Boundary of a multipart/form-data Content-Type, or nullopt for any other type.
std::optional<std::string> MultipartBoundary(std::string_view content_type);

// Parameters of a header value such as Content-Disposition: form-data; name="a"; filename="b".
// Returns the lower-cased disposition type; params gets lower-cased names and unquoted values.
std::string ParseDisposition(std::string_view value, std::map<std::string, std::string>& params);

class MultipartReader {
 public:
  enum class Result { kOk, kMalformed, kTooLarge, kIoError };

  MultipartReader(std::string boundary, uint64_t memory_limit, std::filesystem::path temp_dir);

  // The body's announced length (Content-Length): a file part kept in memory gets room for
  // the rest of the body (within the allowance) at once instead of growing step by step.
  void ExpectBodyLength(uint64_t length) { body_length_ = length; }

  // Feeds the next bytes of the body. After an error every later call returns that error.
  Result Feed(std::string_view bytes);
  // Called at the end of the body: kMalformed unless the closing delimiter was seen.
  Result Finish();
  // The parsed form (after a successful Finish).
  std::unique_ptr<MultipartForm> Take() { return std::move(form_); }

 private:
  enum class State { kPreamble, kHeaders, kContent, kAfterBoundary, kEpilogue };
  // Parses from the start of data; *used = the bytes dealt with. What is left is a possible
  // start of a delimiter, or a header block not yet complete (bounded by kMaxHeaderBlock).
  Result Process(std::string_view data, size_t* used);
  // content_at: the body offset of the part's first content byte.
  Result StartPart(std::string_view header_block, uint64_t content_at);
  Result EmitContent(std::string_view bytes);
  Result EndPart();
  // Counts bytes the form keeps that cannot be spooled; kTooLarge beyond the bound.
  Result ChargeKept(uint64_t bytes);

  std::string delimiter_;  // "\r\n--" + boundary
  uint64_t memory_limit_;
  uint64_t memory_used_ = 0;
  std::filesystem::path temp_dir_;
  std::unique_ptr<MultipartForm> form_;
  State state_ = State::kPreamble;
  std::string buf_;  // bytes kept back from earlier pieces
  Result error_ = Result::kOk;
  std::optional<uint64_t> body_length_;
  uint64_t fed_ = 0;   // body bytes fed so far
  uint64_t base_ = 0;  // body offset of the first byte Process is given
  size_t parts_ = 0;  // parts begun so far
  // Current part.
  bool part_is_file_ = false;
  std::string part_name_;
  std::string part_value_;
  std::unique_ptr<UploadedFile> part_file_;
  UploadMemory part_memory_;  // the bytes of a file part while it is in memory
};

}  // namespace velmora::net
