/*
 * Produces random letter strings and UUIDs of versions 1, 4 and 5. RandomBytes supplies all the
 * randomness and throws on failure, so no identifier is built from an unfilled buffer. Time-based
 * ids come from one process-wide generator, created on first use, whose mutex guards the clock
 * reading and the sequence. The UUID makers fill 16 raw bytes, and UuidToString turns these into
 * text.
 */
#include "util/ids.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace velmora::util {

namespace {

constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
// Has to match the number of letters above; sizeof kLetters would give 53 because of the
// terminating NUL.
constexpr unsigned kLetterCount = 52;
// 100-ns intervals between 1582-10-15 and 1970-01-01.
constexpr uint64_t kGregorianOffset = 0x01B21DD213814000ULL;

void RandomBytes(uint8_t* buf, size_t n) {
  if (n == 0) return;
  // The length is narrowed to int for OpenSSL, so n must fit in an int; the callers here ask for
  // 64 bytes at most.
  if (RAND_bytes(buf, static_cast<int>(n)) != 1) throw std::runtime_error("random source failed");
}

TimeUuidGenerator& ProcessGenerator() {
  // Initialisation of a local static runs once even when several threads arrive together, and is
  // tried again on the next call if it throws. The object is never deleted, so it stays usable
  // while other statics are destroyed.
  static TimeUuidGenerator* gen = [] {
    NodeId node{};
    if (auto hw = FirstHardwareAddress()) {
      node = *hw;
    } else {
      RandomBytes(node.data(), node.size());
      node[0] |= 0x01;  // multicast bit: marks a node id that is not a real hardware address
    }
    // A random starting sequence makes it unlikely that a restarted process with the same node
    // repeats an id for the same clock reading.
    uint8_t seq[2];
    RandomBytes(seq, sizeof seq);
    return new TimeUuidGenerator(&TimeUuidGenerator::SystemClock, node,
                                 static_cast<uint16_t>(seq[0] << 8 | seq[1]));
  }();
  return *gen;
}

}  // namespace

std::string GenRandString(size_t n) {
  std::string out;
  out.reserve(n);
  uint8_t buf[64];
  while (out.size() < n) {
    // About 52 of 64 bytes survive the filter below (208 of 256 values), so long strings take
    // several rounds.
    RandomBytes(buf, sizeof buf);
    for (uint8_t b : buf) {
      // 208 = 4 * 52: bytes from 208 up would favour the first letters, so they are dropped.
      if (b >= 4 * kLetterCount) continue;
      // The accepted bytes 0 to 207 cover the alphabet exactly four times: 52 gives 'a' again and
      // 207 gives index 51, 'Z'.
      out.push_back(kLetters[b % kLetterCount]);
      if (out.size() == n) break;
    }
  }
  return out;
}

std::string GenUniqueString(size_t n) { return NewTimeUuid() + GenRandString(n); }

// The name is fixed, so the fresh random namespace is what makes each result differ.
std::string GenUUID() { return UuidToString(NameUuidSha1(NewRandomUuid(), "kestro-center")); }

std::string NewTimeUuid() { return UuidToString(ProcessGenerator().Next()); }

std::string UuidToString(const UuidBytes& u) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < u.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[u[i] >> 4]);
    out.push_back(kHex[u[i] & 0x0f]);
  }
  return out;
}

UuidBytes NewRandomUuid() {
  UuidBytes u;
  RandomBytes(u.data(), u.size());
  // The high half of byte 6 holds the version: 0xab becomes 0x4b. The top two bits of byte 8 hold
  // the variant: 0xff becomes 0xbf. The other 122 bits stay random.
  u[6] = static_cast<uint8_t>((u[6] & 0x0f) | 0x40);
  u[8] = static_cast<uint8_t>((u[8] & 0x3f) | 0x80);
  return u;
}

UuidBytes NameUuidSha1(const UuidBytes& ns, const std::string& name) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The chain stops at the first failing step, so a null context is never passed on. Namespace
  // bytes go in before the name, as version 5 requires; swapping them would change every result.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), ns.data(), ns.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), name.data(), name.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1 || len < 16) {
    throw std::runtime_error("SHA-1 digest failed");
  }
  UuidBytes u;
  // SHA-1 yields 20 bytes; the first 16 are kept and the rest dropped.
  std::memcpy(u.data(), digest, u.size());
  u[6] = static_cast<uint8_t>((u[6] & 0x0f) | 0x50);
  u[8] = static_cast<uint8_t>((u[8] & 0x3f) | 0x80);
  return u;
}

std::optional<NodeId> FirstHardwareAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::optional<NodeId> found;
  for (ifaddrs* it = list; it != nullptr && !found; it = it->ifa_next) {
    // An interface may be listed without an address. On Linux the AF_PACKET entries carry the
    // hardware address.
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
    if (ll->sll_halen < 6) continue;
    bool nonzero = false;
    for (int i = 0; i < ll->sll_halen; ++i) nonzero |= ll->sll_addr[i] != 0;
    // The loopback interface reports an all-zero address: that is no hardware address.
    if (!nonzero) continue;
    NodeId node;
    std::memcpy(node.data(), ll->sll_addr, node.size());
    found = node;
  }
  // The loop ends through its condition rather than a return, so the list is freed whether or not
  // an address was found.
  freeifaddrs(list);
  return found;
}

TimeUuidGenerator::TimeUuidGenerator(Clock clock, NodeId node, uint16_t clock_seq)
    : clock_(std::move(clock)), node_(node), seq_(clock_seq) {}

uint64_t TimeUuidGenerator::SystemClock() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // One second after the Unix epoch is 10,000,000 intervals plus the offset.
  return static_cast<uint64_t>(ns / 100) + kGregorianOffset;
}

UuidBytes TimeUuidGenerator::Next() {
  uint64_t now;
  uint16_t seq;
  {
    // The clock is read under the lock so that readings are compared in the order they were taken.
    // With sequence 5 after a first reading of 100, further readings of 100 and 90 get 6 and 7.
    std::lock_guard<std::mutex> lock(mu_);
    now = clock_();
    if (now <= last_time_) ++seq_;  // same or earlier reading: keep the UUIDs apart
    last_time_ = now;
    seq = seq_;
  }
  const uint32_t time_low = static_cast<uint32_t>(now & 0xffffffffULL);
  const uint16_t time_mid = static_cast<uint16_t>((now >> 32) & 0xffff);
  // Only 60 bits of time fit, as the top four make room for version 1. A reading of
  // 0x01B21DD213814000 starts the text with 13814000-1dd2-11b2.
  const uint16_t time_hi = static_cast<uint16_t>((now >> 48) & 0x0fff) | 0x1000;
  // Keeps 14 bits of the sequence under the variant bits: 0x1234 becomes 0x9234.
  const uint16_t seq_field = static_cast<uint16_t>((seq & 0x3fff) | 0x8000);
  UuidBytes u;
  // Bytes are written highest first by shifting, so the layout does not depend on the machine's
  // byte order.
  u[0] = static_cast<uint8_t>(time_low >> 24);
  u[1] = static_cast<uint8_t>(time_low >> 16);
  u[2] = static_cast<uint8_t>(time_low >> 8);
  u[3] = static_cast<uint8_t>(time_low);
  u[4] = static_cast<uint8_t>(time_mid >> 8);
  u[5] = static_cast<uint8_t>(time_mid);
  u[6] = static_cast<uint8_t>(time_hi >> 8);
  u[7] = static_cast<uint8_t>(time_hi);
  u[8] = static_cast<uint8_t>(seq_field >> 8);
  u[9] = static_cast<uint8_t>(seq_field);
  std::memcpy(u.data() + 10, node_.data(), node_.size());
  return u;
}

}  // namespace velmora::util
