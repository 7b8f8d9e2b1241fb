// A file answered from disk delivers exactly the size it announced, whatever happens to the
// file while it is sent.
#include "core/response.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "support/test_support.h"

namespace velmora {
namespace {

std::string ReadAll(BodySource& src) {
  std::string out;
  char buf[300];
  while (size_t n = src.Read(buf, sizeof buf)) out.append(buf, n);
  return out;
}

TEST(FileBodySource, DeliversTheAnnouncedSizeEvenIfTheFileChanges) {
  testing::TempDir dir;
  const auto path = dir.Write("served.bin", std::string(1000, 'a'));

  // Grows while being sent: the extra bytes are not sent (they would be taken for the next
  // answer on the connection).
  auto grown = FileBodySource(path.string());
  ASSERT_EQ(grown->Size(), 1000u);
  {
    std::ofstream more(path, std::ios::app);
    more << std::string(500, 'b');
  }
  EXPECT_EQ(ReadAll(*grown), std::string(1000, 'a'));

  // Shrinks while being sent: the answer fails rather than coming up short.
  auto shrunk = FileBodySource(path.string());
  ASSERT_EQ(shrunk->Size(), 1500u);
  ASSERT_EQ(::truncate(path.c_str(), 400), 0);
  EXPECT_THROW(ReadAll(*shrunk), std::runtime_error);
}

}  // namespace
}  // namespace velmora
