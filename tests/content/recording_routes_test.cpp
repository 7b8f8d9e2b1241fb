// The recording listing and removal routes over a real loopback socket.
#include "library_fixture.h"

namespace velmora::content {
namespace {

using testing::json;
using testing::Fetch;
using testing::FormPart;
using testing::HttpAnswer;
using testing::HttpCall;

class RecordingRoutesTest : public testing::LibraryFixture {};

TEST_F(RecordingRoutesTest, ListFiltersByApplicationAndTagsNewestFirst) {
  // The two wanted recordings share no tag, so listing both shows that one matching tag out of
  // "a,b" is enough. Recording b was saved after a and is expected first.
  const std::string a = SaveRecording("recApp", {"a"});
  const std::string b = SaveRecording("recApp", {"b", "x"});
  SaveRecording("recApp", {"c"});
  SaveRecording("otherApp", {"a"});
  HttpAnswer tagged = PostForm("/recordings/list", "appId=recApp&tags=a,b");
  ASSERT_EQ(tagged.status, 200) << tagged.body;
  json page = json::parse(tagged.body);
  EXPECT_EQ(Ids(page["data"]), (std::vector<std::string>{b, a}));
  EXPECT_EQ(page["totalHits"], 2);
  EXPECT_EQ(page["page"], 1);
  EXPECT_EQ(page["perPage"], 15);

  HttpAnswer none = PostForm("/recordings/list", "appId=nobody");
  ASSERT_EQ(none.status, 200);
  EXPECT_TRUE(json::parse(none.body)["data"].is_null());

  // With three recordings in recApp and one per page, page 3 holds the oldest, which is a, and 3 /
  // 1 gives totalPage 3.
  HttpAnswer j = PostJson("/recordings/list", R"({"appId":"recApp","perPage":1,"page":3})");
  ASSERT_EQ(j.status, 200);
  EXPECT_EQ(Ids(json::parse(j.body)["data"]), std::vector<std::string>{a});
  EXPECT_EQ(json::parse(j.body)["totalPage"], 3);

  // The same form sent with false gets 200 on this path and 401 on the plain one.
  HttpAnswer open = PostForm("/vl/storage/recordings/list", "appId=recApp", false);
  ASSERT_EQ(open.status, 200);
  EXPECT_EQ(json::parse(open.body)["totalHits"], 3);
  EXPECT_EQ(PostForm("/recordings/list", "appId=recApp", false).status, 401);

  struct Case {
    std::string form;
    // An empty or unparsable field reads as missing. "%09" decodes to a tab, so appId is present
    // but blank, which gets the other message.
    std::string body;
  } bad[] = {{"", "missing parameters"},
             {"appId=recApp&page=one", "missing parameters"},
             {"appId=%09", "invalid parameters"}};
  for (const auto& c : bad) {
    HttpAnswer r = PostForm("/recordings/list", c.form);
    EXPECT_EQ(r.status, 400) << c.form;
    EXPECT_EQ(r.body, c.body) << c.form;
  }
  EXPECT_EQ(PostForm("/down/recordings/list", "appId=recApp").status, 500);
}

TEST_F(RecordingRoutesTest, RemoveDeletesTheListedRecordings) {
  const std::string a = SaveRecording("recApp", {}), b = SaveRecording("recApp", {}), c = SaveRecording("recApp", {});
  EXPECT_EQ(PostForm("/recordings/remove", "ids=").status, 200);
  // The form decodes to " a ,, ,c" with the real ids in place: spaces around an id are trimmed and
  // blank entries are skipped.
  EXPECT_EQ(PostForm("/recordings/remove", "ids=%20" + a + "%20,,%20," + c).status, 200);
  // That b is still listed also shows that the empty ids list above removed nothing.
  EXPECT_EQ(Ids(json::parse(PostForm("/recordings/list", "appId=recApp").body)["data"]), std::vector<std::string>{b});
  EXPECT_EQ(PostForm("/down/recordings/remove", "ids=" + b).status, 500);
}

}  // namespace
}  // namespace velmora::content
