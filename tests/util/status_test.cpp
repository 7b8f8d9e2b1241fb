// Status: the kinds callers branch on, and named failures told apart by identity.
#include "util/status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::util {
namespace {

// The two "locked" constants have equal text but are separate objects, so a comparison by text
// would confuse them while a comparison by address would not.
inline constexpr Failure kLocked{"locked"};
inline constexpr Failure kAlsoLocked{"locked"};  // same text, another failure
inline constexpr Failure kGone{"gone"};

TEST(StatusTest, KindsAndMessages) {
  struct Case {
    const char* what;
    Status status;
    Status::Code code;
    std::string message;
  };
  // NotFound takes no argument and supplies its own text, while the other error factories carry
  // the caller's text through to message().
  const std::vector<Case> cases = {
      {"ok", Status::OK(), Status::Code::kOk, ""},
      {"default", Status(), Status::Code::kOk, ""},
      {"not found", Status::NotFound(), Status::Code::kNotFound, "not found"},
      {"duplicate key", Status::DuplicateKey("dup"), Status::Code::kDuplicateKey, "dup"},
      {"invalid argument", Status::InvalidArgument("bad"), Status::Code::kInvalidArgument, "bad"},
      {"I/O error", Status::IOError("disk"), Status::Code::kIOError, "disk"},
      {"not supported", Status::NotSupported("no"), Status::Code::kNotSupported, "no"},
      {"named failure", Status::Because(kLocked), Status::Code::kFailure, "locked"},
  };
  for (const auto& c : cases) {
    const Status& s = c.status;
    EXPECT_EQ(s.code(), c.code) << c.what;
    EXPECT_EQ(s.message(), c.message) << c.what;
    // Comparing each predicate with the expected code tests both directions: the "I/O error" row
    // needs IsIOError() to be true and the other kind predicates to be false.
    EXPECT_EQ(s.ok(), c.code == Status::Code::kOk) << c.what;
    EXPECT_EQ(s.IsNotFound(), c.code == Status::Code::kNotFound) << c.what;
    EXPECT_EQ(s.IsDuplicateKey(), c.code == Status::Code::kDuplicateKey) << c.what;
    EXPECT_EQ(s.IsInvalidArgument(), c.code == Status::Code::kInvalidArgument) << c.what;
    EXPECT_EQ(s.IsIOError(), c.code == Status::Code::kIOError) << c.what;
    EXPECT_EQ(s.IsNotSupported(), c.code == Status::Code::kNotSupported) << c.what;
    // An OK status has an empty message yet prints "OK". The others print their bare message, with
    // no prefix for the kind.
    EXPECT_EQ(s.ToString(), s.ok() ? "OK" : c.message) << c.what;
    // For the "named failure" row, Is() must accept kLocked and reject kAlsoLocked despite the
    // shared text. In the other rows all three must be rejected.
    for (const Failure* f : {&kLocked, &kAlsoLocked, &kGone}) {
      EXPECT_EQ(s.Is(*f), c.code == Status::Code::kFailure && f == &kLocked) << c.what << " is " << f->text;
    }
  }
}

TEST(StatusTest, NamedFailureKeepsItsIdentityThroughCopies) {
  Status s = Status::Because(kGone);
  Status copy = s;
  // From here on s is moved-from and is not read again; the checks use copy, moved and assigned.
  Status moved = std::move(s);
  Status assigned = Status::NotFound("gone");  // the same text is not the failure
  EXPECT_FALSE(assigned.Is(kGone));
  // The target already holds a NotFound with the same message, so the message check alone could
  // not show that the assignment worked. Is(kGone) turning from false to true does.
  assigned = copy;
  for (const Status* x : {&copy, &moved, &assigned}) {
    EXPECT_TRUE(x->Is(kGone));
    EXPECT_FALSE(x->Is(kLocked));
    EXPECT_EQ(x->message(), "gone");
    EXPECT_FALSE(x->ok());
  }
  assigned = Status::OK();
  EXPECT_FALSE(assigned.Is(kGone)) << "overwritten by OK";
}

}  // namespace
}  // namespace velmora::util
