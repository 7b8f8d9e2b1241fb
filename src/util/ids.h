// Identifiers and random strings: the unique ids of documents, images, tasks and rooms, the
// random tokens of password resets, and RFC 4122 UUIDs (time-based and name-based).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace velmora::util {

using UuidBytes = std::array<uint8_t, 16>;
using NodeId = std::array<uint8_t, 6>;

// n letters, each drawn uniformly from a-z and A-Z using OpenSSL's RAND_bytes (rejection
// sampling, so no letter is favoured). Thread-safe. Throws std::runtime_error only if the
// random source fails.
std::string GenRandString(size_t n);

// The 36-character text of a new time-based UUID followed by GenRandString(n): 36 + n
// characters. The id maker of the whole server. Thread-safe.
std::string GenUniqueString(size_t n);

// The 36-character text of a version 5 (SHA-1, name-based) UUID whose namespace is a fresh
// random version 4 UUID and whose name is "kestro-center". Thread-safe.
std::string GenUUID();

// The 36-character text of a new time-based (version 1) UUID from the process-wide
// generator. Thread-safe.
std::string NewTimeUuid();

// 32 lower-case hexadecimal digits in the groups 8-4-4-4-12.
std::string UuidToString(const UuidBytes& u);

// A random (version 4) UUID from RAND_bytes.
UuidBytes NewRandomUuid();

// The version 5 UUID of name in namespace ns.
UuidBytes NameUuidSha1(const UuidBytes& ns, const std::string& name);

// The hardware address of the first network interface (in the system's order) that has a
// non-zero one of at least 6 bytes; nothing when there is none.
std::optional<NodeId> FirstHardwareAddress();

// Version 1 UUIDs: 100-ns intervals since 1582-10-15, a fixed node, and a clock sequence
// that moves on whenever the clock reading is not later than the previous one. The clock and
// the sequence are read and updated under the generator's lock, so concurrent callers never
// get the same UUID. The process-wide instance behind NewTimeUuid picks the node (first
// hardware address, else 6 random bytes with the multicast bit set) and a random starting
// sequence on first use; tests build their own with a fixed clock.
class TimeUuidGenerator {
 public:
  // Answers the current time in 100-ns intervals since 1582-10-15.
  using Clock = std::function<uint64_t()>;

  TimeUuidGenerator(Clock clock, NodeId node, uint16_t clock_seq);

  // The next UUID. Thread-safe.
  UuidBytes Next();

  // The system clock in 100-ns intervals since 1582-10-15.
  static uint64_t SystemClock();

 private:
  std::mutex mu_;
  Clock clock_;
  NodeId node_;
  uint16_t seq_;
  uint64_t last_time_ = 0;
};

}  // namespace velmora::util
