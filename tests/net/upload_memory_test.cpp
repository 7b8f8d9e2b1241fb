// The memory the multipart reader gathers in-memory parts in: bytes kept across growth,
// reservation and moves; large pieces page-aligned and reused through the pool.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

#include "net/upload_memory.h"

namespace velmora::net {
namespace {

std::string Bytes(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
  return out;
}

bool PageAligned(const UploadMemory& m) { return reinterpret_cast<uintptr_t>(m.View().data()) % 4096 == 0; }

// First in the file: it counts on the pool having room (a run of the whole binary shares it).
// A large piece given back is kept and handed to the next part of about its size, with the
// new part's own bytes only (nothing of the old one shows through the size).
TEST(UploadMemoryTest, LargePiecesAreReused) {
  const size_t block = 4 * 1024 * 1024 + 300;
  const char* first = nullptr;
  {
    UploadMemory m;
    m.Reserve(block);
    m.Append(Bytes(block, 7));
    first = m.View().data();
  }
  const size_t pooled = UploadMemory::PooledBytes();
  EXPECT_GE(pooled, block);
  UploadMemory again;
  again.Reserve(block);
  EXPECT_EQ(UploadMemory::PooledBytes(), pooled - again.capacity());
  const std::string fresh = Bytes(block, 8);
  again.Append(fresh);
  EXPECT_EQ(again.View().data(), first);
  EXPECT_TRUE(again.View() == fresh);
}

// Appends in pieces of many sizes, with and without room reserved first (too little, exact,
// more): the bytes read back are the bytes appended, in order.
TEST(UploadMemoryTest, AppendsKeepTheirBytesWhateverTheRoom) {
  const std::string all = Bytes(3 * 1024 * 1024 + 17, 9);
  for (size_t reserve : {size_t{0}, size_t{1000}, all.size(), all.size() + 70000}) {
    for (size_t step : {size_t{1}, size_t{4095}, size_t{65536}, size_t{1000003}}) {
      if (step == 1 && all.size() > 100000) continue;  // byte by byte is for the small case below
      SCOPED_TRACE("reserve " + std::to_string(reserve) + ", pieces of " + std::to_string(step));
      UploadMemory m;
      m.Reserve(reserve);
      for (size_t at = 0; at < all.size(); at += step) m.Append(std::string_view(all).substr(at, step));
      ASSERT_EQ(m.size(), all.size());
      EXPECT_TRUE(m.View() == all);
      EXPECT_TRUE(PageAligned(m));
    }
  }
  UploadMemory small;
  const std::string few = Bytes(300, 4);
  for (char c : few) small.Append(std::string_view(&c, 1));
  EXPECT_EQ(small.View(), few);
}

TEST(UploadMemoryTest, MovesHandTheBytesOver) {
  const std::string some = Bytes(200000, 6);
  UploadMemory a;
  a.Append(some);
  UploadMemory b(std::move(a));
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(b.View(), some);
  UploadMemory c;
  c.Append("old");
  c = std::move(b);
  EXPECT_EQ(c.View(), some);
  EXPECT_EQ(b.size(), 0u);
}

}  // namespace
}  // namespace velmora::net
