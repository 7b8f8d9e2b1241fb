// Status: the result of an operation that can fail in ways callers must tell apart.
//
// A Status is either OK or carries a kind and a message. The kinds the rest of the server
// branches on are NotFound (a read that expected one document found none, an update or
// delete by id matched nothing) and DuplicateKey (a write broke a unique index). Everything
// else is reported with its message and passed upwards. Status is a small value type: copy
// it freely; it is safe to share between threads once built.
//
// Named failures. A subsystem whose callers must tell particular outcomes apart ("the
// password is not correct", "the user is locked") declares each as a Failure constant,
// once, in a header:
//
//   inline constexpr util::Failure LoginBadError{"Password is not correct."};
//
//   return Status::Because(LoginBadError);          // the operation
//   if (s.Is(LoginBadError)) ...                     // its caller
//
// A Failure is told apart by its identity (the constant's address), never by its text, so
// two failures may share a text and a text may change without breaking a caller. The
// constant must be `inline constexpr` (or `extern const` with one definition) so that it
// has one address in the whole program. A Status made by Because has the kind kFailure,
// none of the other kinds (IsNotFound() and the rest are false), and its message is the
// failure's text.
#pragma once

#include <string>
#include <utility>

namespace velmora::util {

// A named failure: a fixed text that reaches the log, compared by identity. Declare it as
// an `inline constexpr` constant; see the comment at the top of this file.
struct Failure {
  const char* text;
};

class Status {
 public:
  // Calls to peers and child processes add three kinds: TimedOut (a time limit struck),
  // Aborted (the caller's cancel hook or sink stopped the work) and Unavailable (the peer
  // could not be reached: connection refused, name not resolved).
  enum class Code { kOk = 0, kNotFound, kDuplicateKey, kInvalidArgument, kIOError, kNotSupported,
                    kTimedOut, kAborted, kUnavailable, kFailure };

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
  // The named failure; failure must outlive every copy of the result (a namespace-scope
  // constant does). Its message is failure.text.
  static Status Because(const Failure& failure) {
    Status s(Code::kFailure, failure.text);
    s.failure_ = &failure;
    return s;
  }
  // A temporary has no lasting identity: declare the failure as a constant instead.
  static Status Because(const Failure&&) = delete;

  bool ok() const { return code_ == Code::kOk; }
  bool IsNotFound() const { return code_ == Code::kNotFound; }
  bool IsDuplicateKey() const { return code_ == Code::kDuplicateKey; }
  bool IsInvalidArgument() const { return code_ == Code::kInvalidArgument; }
  bool IsIOError() const { return code_ == Code::kIOError; }
  bool IsNotSupported() const { return code_ == Code::kNotSupported; }
  bool IsTimedOut() const { return code_ == Code::kTimedOut; }
  bool IsAborted() const { return code_ == Code::kAborted; }
  bool IsUnavailable() const { return code_ == Code::kUnavailable; }
  // Whether this is exactly the named failure (made by Because with that constant).
  bool Is(const Failure& failure) const { return failure_ == &failure; }
  bool Is(const Failure&&) const = delete;

  Code code() const { return code_; }
  // The error text as it should reach a log line or an answer; empty for OK.
  const std::string& message() const { return message_; }
  // "OK" for success, the message otherwise.
  std::string ToString() const { return ok() ? std::string("OK") : message_; }

 private:
  Status(Code code, std::string msg) : code_(code), message_(std::move(msg)) {}

  Code code_ = Code::kOk;
  const Failure* failure_ = nullptr;  // set only for kFailure
  std::string message_;
};

}  // namespace velmora::util
