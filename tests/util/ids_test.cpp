#include "util/ids.h"

#include <gtest/gtest.h>

#include <cctype>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace velmora::util {
namespace {

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Checks the 8-4-4-4-12 lower-case hex layout, the version digit and the RFC 4122 variant.
void ExpectUuidText(const std::string& s, char version) {
  ASSERT_EQ(s.size(), 36u) << s;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(s[i], '-') << s;
    } else {
      EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(s[i])) && !std::isupper(static_cast<unsigned char>(s[i]))) << s;
    }
  }
  EXPECT_EQ(s[14], version) << s;
  EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos) << s;
}

TEST(GenRandString, LengthsAndAlphabet) {
  for (size_t n : {0u, 1u, 16u, 1000u}) {
    std::string s = GenRandString(n);
    EXPECT_EQ(s.size(), n);
    for (char c : s) EXPECT_TRUE(IsLetter(c)) << c;
  }
  // Every one of the 52 letters turns up in a long draw (a wrong alphabet or modulus would
  // leave some out; the chance that a fair draw misses one is about 1e-80).
  std::string s = GenRandString(10000);
  std::set<char> seen(s.begin(), s.end());
  EXPECT_EQ(seen.size(), 52u);
}

TEST(GenUniqueString, ShapeOfSixteenLetterId) {
  std::string id = GenUniqueString(16);
  ASSERT_EQ(id.size(), 52u);
  ExpectUuidText(id.substr(0, 36), '1');
  EXPECT_EQ(id[14], '1');
  for (char c : id.substr(36)) EXPECT_TRUE(IsLetter(c)) << id;
  EXPECT_EQ(GenUniqueString(8).size(), 44u);
}

TEST(GenUniqueString, UuidPartsDistinctAcrossThreads) {
  constexpr int kThreads = 4, kEach = 5000;
  std::mutex mu;
  std::set<std::string> all;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      std::vector<std::string> mine;
      for (int i = 0; i < kEach; ++i) mine.push_back(GenUniqueString(0));
      std::lock_guard<std::mutex> lock(mu);
      all.insert(mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
}

TEST(TimeUuidGenerator, FieldLayout) {
  TimeUuidGenerator gen([] { return 0x1234567890abcdefULL; }, {1, 2, 3, 4, 5, 6}, 0x0102);
  EXPECT_EQ(UuidToString(gen.Next()), "90abcdef-5678-1234-8102-010203040506");
}

// The clock sequence moves on exactly when the clock reading is not later than the last one.
TEST(TimeUuidGenerator, ClockSequenceRule) {
  struct Step {
    uint64_t clock;
    int seq_delta;  // expected change of the sequence against the previous UUID
  };
  const std::vector<Step> steps = {
      {1000, 0},  // first reading: the starting sequence
      {1000, 1},  // same 100-ns interval: must differ
      {1000, 1},
      {2000, 0},  // clock advanced
      {1500, 1},  // clock went back
      {1501, 0},  // later than the previous reading again
  };
  size_t i = 0;
  TimeUuidGenerator gen([&] { return steps[i].clock; }, {0, 0, 0, 0, 0, 1}, 0x3ffe);
  int prev_seq = -1;
  std::set<std::string> seen;
  for (i = 0; i < steps.size(); ++i) {
    UuidBytes u = gen.Next();
    int seq = (u[8] & 0x3f) << 8 | u[9];
    if (prev_seq >= 0) {
      EXPECT_EQ(seq, (prev_seq + steps[i].seq_delta) & 0x3fff) << "step " << i;
    }
    EXPECT_EQ(u[8] & 0xc0, 0x80);  // variant survives the wrap of the 14-bit field
    prev_seq = seq;
    seen.insert(UuidToString(u));
  }
  EXPECT_EQ(seen.size(), steps.size());
}

TEST(TimeUuidGenerator, ProcessNodeIsHardwareAddressOrMarkedRandom) {
  std::string id = NewTimeUuid();
  std::string node_text = id.substr(24);
  if (auto hw = FirstHardwareAddress()) {
    UuidBytes u{};
    std::copy(hw->begin(), hw->end(), u.begin() + 10);
    EXPECT_EQ(node_text, UuidToString(u).substr(24));
  } else {
    int first = std::stoi(node_text.substr(0, 2), nullptr, 16);
    EXPECT_EQ(first & 1, 1) << id;
  }
  // The node is chosen once.
  EXPECT_EQ(NewTimeUuid().substr(24), node_text);
}

TEST(GenUUID, NameBasedOnFreshNamespace) {
  std::string a = GenUUID(), b = GenUUID();
  ExpectUuidText(a, '5');
  ExpectUuidText(b, '5');
  EXPECT_NE(a, b);
  ExpectUuidText(UuidToString(NewRandomUuid()), '4');
}

TEST(NameUuidSha1, KnownVector) {
  // The DNS namespace of RFC 4122 and the name "python.org".
  UuidBytes dns = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                   0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
  EXPECT_EQ(UuidToString(NameUuidSha1(dns, "python.org")), "886313e1-3b8a-5372-9b90-0c9aee199e5d");
}

}  // namespace
}  // namespace velmora::util
