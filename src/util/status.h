// Status: the result of an operation that can fail in ways callers must tell apart.
//
// A Status is either OK or carries a kind and a message. The kinds the rest of the server
// branches on are NotFound (a read that expected one document found none, an update or
// delete by id matched nothing) and DuplicateKey (a write broke a unique index). Everything
// else is reported with its message and passed upwards. Status is a small value type: copy
// it freely; it is safe to share between threads once built.
#pragma once

#include <string>
#include <utility>

namespace velmora::util {

class Status {
 public:
  // Calls to peers and child processes add three kinds: TimedOut (a time limit struck),
  // Aborted (the caller's cancel hook or sink stopped the work) and Unavailable (the peer
  // could not be reached: connection refused, name not resolved).
  enum class Code { kOk = 0, kNotFound, kDuplicateKey, kInvalidArgument, kIOError, kNotSupported,
                    kTimedOut, kAborted, kUnavailable };

  // OK.
  Status() = default;

  static Status OK() { return Status(); }
  static Status NotFound(std::string msg = "not found") { return Status(Code::kNotFound, std::move(msg)); }
  static Status DuplicateKey(std::string msg) { return Status(Code::kDuplicateKey, std::move(msg)); }
  static Status InvalidArgument(std::string msg) { return Status(Code::kInvalidArgument, std::move(msg)); }
  static Status IOError(std::string msg) { return Status(Code::kIOError, std::move(msg)); }
  static Status NotSupported(std::string msg) { return Status(Code::kNotSupported, std::move(msg)); }
  static Status TimedOut(std::string msg) { return Status(Code::kTimedOut, std::move(msg)); }
  static Status Aborted(std::string msg) { return Status(Code::kAborted, std::move(msg)); }
  static Status Unavailable(std::string msg) { return Status(Code::kUnavailable, std::move(msg)); }

  bool ok() const { return code_ == Code::kOk; }
  bool IsNotFound() const { return code_ == Code::kNotFound; }
  bool IsDuplicateKey() const { return code_ == Code::kDuplicateKey; }
  bool IsInvalidArgument() const { return code_ == Code::kInvalidArgument; }
  bool IsIOError() const { return code_ == Code::kIOError; }
  bool IsNotSupported() const { return code_ == Code::kNotSupported; }
  bool IsTimedOut() const { return code_ == Code::kTimedOut; }
  bool IsAborted() const { return code_ == Code::kAborted; }
  bool IsUnavailable() const { return code_ == Code::kUnavailable; }

  Code code() const { return code_; }
  // The error text as it should reach a log line or an answer; empty for OK.
  const std::string& message() const { return message_; }
  // "OK" for success, the message otherwise.
  std::string ToString() const { return ok() ? std::string("OK") : message_; }

 private:
  Status(Code code, std::string msg) : code_(code), message_(std::move(msg)) {}

  Code code_ = Code::kOk;
  std::string message_;
};

}  // namespace velmora::util
