// The sort/skip/limit window the executor cuts after reading rows it could not read in order.
#include "store/embedded_executor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::store::embedded {
namespace {

using nlohmann::json;

TEST(EmbeddedExecutorTest, SortAndCut) {
  // rid: document
  const std::vector<Row> rows = {
      {1, {{"n", 3}}},
      {2, {{"n", 1}}},
      {3, {{"n", {5, 0}}}},  // sorts by 0 ascending, by 5 descending
      {4, {{"n", 1.0}}},     // equal to rid 2: row order decides
      {5, {{"m", 1}}},       // missing: null, first ascending
      {6, {{"n", "text"}}},  // strings after numbers
  };
  struct Case {
    std::string sort;
    int64_t skip, limit;
    std::vector<int64_t> want;
  };
  const Case cases[] = {
      {"n", 0, 0, {5, 3, 2, 4, 1, 6}},
      {"-n", 0, 0, {6, 3, 1, 2, 4, 5}},
      {"n", 2, 2, {2, 4}},
      {"n", 5, 10, {6}},
      {"n", 6, 0, {}},
      {"n", 100, 1, {}},
      {"m", 0, 3, {1, 2, 3}},  // only rid 5 has m: the rest are null and keep row order
      {"-m", 0, 2, {5, 1}},
  };
  for (const Case& c : cases) {
    std::vector<Row> got = rows;
    SortAndCut(&got, SortKey::Parse(c.sort), c.skip, c.limit);
    std::vector<int64_t> rids;
    for (const Row& r : got) rids.push_back(r.rid);
    EXPECT_EQ(rids, c.want) << c.sort << " skip " << c.skip << " limit " << c.limit;
  }
}

}  // namespace
}  // namespace velmora::store::embedded
