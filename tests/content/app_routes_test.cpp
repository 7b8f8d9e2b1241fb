// The application and tag routes over a real loopback socket: the id pattern searched in
// the id, clashes of id or name, the one room of a new application, removal, the tag
// vocabulary with its length limit and trimming, and tags on documents reaching the model
// their category names.
#include "content/app_models.h"
#include "library_fixture.h"

namespace velmora::content {
namespace {

using testing::json;
using testing::Fetch;
using testing::FormPart;
using testing::HttpAnswer;
using testing::HttpCall;

// Adds two readers to the library fixture: one lists the applications through a route, the other
// reads a document's tags straight from the store.
class AppRoutesTest : public testing::LibraryFixture {
 protected:
  json ListApps(const std::string& path = "/apps/list", bool pass = true) {
    // With pass set to false the request goes out without the mark that the guarded routes ask
    // for, and /apps/list then answers 401.
    HttpAnswer a = PostForm(path, "", pass);
    EXPECT_EQ(a.status, 200) << a.body;
    return json::parse(a.body, nullptr, false);
  }
  std::vector<std::string> DocTags(const char* collection, const std::string& id) {
    store::Document doc;
    EXPECT_TRUE(store_->Get(collection, id, &doc).ok()) << collection << " " << id;
    // A document without a tags field reads as an empty list.
    return doc.value("tags", json::array()).get<std::vector<std::string>>();
  }
};

TEST_F(AppRoutesTest, AddChecksTheSearchedIdPatternAndTheName) {
  struct Case {
    const char* form;
    long status;
  } cases[] = {
      {"appId=ab&appName=n1", 400},          // two characters
      {"appId=a-b-c&appName=n2", 400},       // no run of three
      {"appId=&appName=n3", 400},            // empty
      {"appId=a-bcd&appName=n4", 200},       // holds the run bcd
      {"appId=%20x_1%20&appName=n5", 200},   // blanks around a run of three, kept as sent
      {"appId=abcdefghijklmnopq&appName=n6", 200},  // a longer run holds one of 15
      {"appId=good1&appName=", 400},         // name empty
      {"appId=good2&appName=%20%20", 400},   // name blank
  };
  // Every row uses a name of its own or a blank one, so no row can be refused for a clash with an
  // earlier one.
  for (const auto& c : cases) {
    HttpAnswer a = PostForm("/apps/add", c.form);
    EXPECT_EQ(a.status, c.status) << c.form;
    if (c.status == 400) {
      // A refused value gets a bare 400 with no text, unlike a clash, which is explained in the
      // body.
      EXPECT_EQ(a.body, "") << c.form;
    }
  }
  std::vector<std::string> ids;
  for (const auto& app : ListApps()) ids.push_back(app.value("id", ""));
  // The order of the listing is not under test here. Sorted by byte, the blank comes before the
  // letters and '-' before 'b', which gives the order expected below.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{" x_1 ", "a-bcd", "abcdefghijklmnopq"}));
}

TEST_F(AppRoutesTest, ATakenIdOrNameAnswers409WithBothValues) {
  ASSERT_EQ(PostForm("/apps/add", "appId=first&appName=Demo").status, 200);
  HttpAnswer same_name = PostForm("/apps/add", "appId=second&appName=Demo");
  EXPECT_EQ(same_name.status, 409);
  // The message names both values in either case, so it does not tell the caller which of the two
  // was taken.
  EXPECT_EQ(same_name.body, "app id 'second' or app name 'Demo' already exists.");
  HttpAnswer same_id = PostForm("/apps/add", "appId=first&appName=Other");
  EXPECT_EQ(same_id.status, 409);
  EXPECT_EQ(same_id.body, "app id 'first' or app name 'Other' already exists.");
  // Neither refused request may leave an application or a half-made one behind.
  EXPECT_EQ(ListApps().size(), 1u);
}

TEST_F(AppRoutesTest, ANewApplicationHasOneGardenRoomAndListsOpenlyUnderStorage) {
  // Taken before the request, this is a lower bound for the creation time, which is kept in
  // nanoseconds.
  const int64_t before = NowNanos();
  ASSERT_EQ(PostForm("/apps/add", "appId=garden&appName=Garden%20App").status, 200);
  json apps = ListApps();
  ASSERT_EQ(apps.size(), 1u);
  const json& app = apps[0];
  EXPECT_EQ(app["id"], "garden");
  EXPECT_EQ(app["appName"], "Garden App");
  // posters and meta have to be present and null. Reading a missing key from a const json object
  // is not allowed, so leaving them out would not do.
  EXPECT_TRUE(app["posters"].is_null());
  EXPECT_TRUE(app["meta"].is_null());
  EXPECT_GE(app["createTime"].get<int64_t>(), before);
  // Equal to the nanosecond, so one reading of the clock serves both fields. The room below
  // carries the same value.
  EXPECT_EQ(app["createTime"], app["lastModifyTime"]);
  ASSERT_EQ(app["appRooms"].size(), 1u);
  const json& room = app["appRooms"][0];
  EXPECT_EQ(room["name"], "Garden of Eden");
  EXPECT_EQ(room["description"], "The beginning of lives!");
  // The room starts with an empty object as its meta, where the application itself has null.
  EXPECT_EQ(room["meta"], json::object());
  EXPECT_EQ(room["roomId"].get<std::string>().size(), 36u + 8u);
  EXPECT_EQ(room["createTime"], app["createTime"]);

  // The storage listing needs no account; the plain one does.
  EXPECT_EQ(ListApps("/vl/storage/apps/list", false), apps);
  EXPECT_EQ(PostForm("/apps/list", "", false).status, 401);
}

TEST_F(AppRoutesTest, RemoveDeletesOnlyTheApplication) {
  ASSERT_EQ(PostForm("/apps/add", "appId=gone&appName=Gone").status, 200);
  // The tag is stored under the application's id but not inside the application, which is why it
  // can still be listed after the removal at the end of this test.
  ASSERT_EQ(PostForm("/tags/add", "appId=gone&category=video&tag=kept").status, 200);
  EXPECT_EQ(PostForm("/apps/remove", "appId=%20").status, 400);
  EXPECT_EQ(PostForm("/apps/remove", "appId=gone").status, 200);
  EXPECT_EQ(PostForm("/apps/remove", "appId=gone").status, 200);  // none left: still 200
  EXPECT_EQ(ListApps(), json::array());
  EXPECT_EQ(json::parse(PostForm("/tags/list", "appId=gone&category=video").body)["tags"], json::array({"kept"}));
}

TEST_F(AppRoutesTest, VocabularyAddsTrimmedTagsWithinTwentyBytes) {
  // The category is put into the form unescaped, so callers must pass a value that needs no
  // encoding.
  auto tags = [&](const std::string& category) {
    HttpAnswer a = PostForm("/tags/list", "appId=app1&category=" + category);
    EXPECT_EQ(a.status, 200);
    return json::parse(a.body, nullptr, false);
  };
  // An unknown vocabulary is answered with an empty list, neither null nor an error.
  EXPECT_EQ(tags("video"), json({{"tags", json::array()}}));  // never had one

  // Exactly 20 bytes, the longest tag accepted. One more letter makes 21 and is refused.
  const std::string t20(20, 't');
  struct Case {
    std::string form;
    long status;
    std::string body;
  } cases[] = {
      {"appId=app1&category=video&tag=%20%20red%20%20", 200, ""},
      {"appId=app1&category=video&tag=red", 200, ""},  // already there
      {"appId=app1&category=video&tag=" + t20, 200, ""},
      {"appId=app1&category=video&tag=" + t20 + "x", 400, "Tag '" + t20 + "x' is too long."},
      {"appId=app1&category=video&tag=%20" + t20, 400, "Tag ' " + t20 + "' is too long."},  // untrimmed length
      {"appId=app1&category=video&tag=%20", 400, ""},
      {"appId=app1&category=&tag=blue", 400, ""},
      {"appId=%20&category=video&tag=blue", 400, ""},
  };
  // The rows build on one another: the second one finds the "red" that the first one stored after
  // trimming. The length is taken before trimming, so a leading blank and 20 letters count as 21
  // and are refused, although the trimmed tag would fit.
  for (const auto& c : cases) {
    HttpAnswer a = PostForm("/tags/add", c.form);
    EXPECT_EQ(a.status, c.status) << c.form;
    EXPECT_EQ(a.body, c.body) << c.form;
  }
  // Two accepted requests for "red" left one entry, and the tags stand in the order in which they
  // were added.
  EXPECT_EQ(tags("video")["tags"], json::array({"red", t20}));
  EXPECT_EQ(tags("audio")["tags"], json::array());  // vocabularies are per category

  // Removal trims as adding does, so " red " finds the stored "red".
  EXPECT_EQ(PostForm("/tags/remove", "appId=app1&category=video&tag=%20red%20").status, 200);
  EXPECT_EQ(PostForm("/tags/remove", "appId=app1&category=video&tag=never").status, 200);
  // Removing from a vocabulary that does not exist succeeds, as does removing a tag that was never
  // there. Only blank values are refused.
  EXPECT_EQ(PostForm("/tags/remove", "appId=app1&category=nothing&tag=red").status, 200);
  EXPECT_EQ(PostForm("/tags/remove", "appId=app1&category=%20&tag=red").status, 400);
  EXPECT_EQ(tags("video")["tags"], json::array({t20}));
  EXPECT_EQ(PostForm("/tags/list", "appId=app1&category=%20").status, 400);
}

TEST_F(AppRoutesTest, DocumentTagsReachTheModelTheCategoryNames) {
  // One id in all three collections: the category alone decides which document changes.
  const std::string id = "shared-id";
  // The same id goes into all three collections, so a request sent to the wrong model would still
  // find a document and change it.
  for (const char* c : {kAssetCollection, kRecordingCollection, kSingleFileCollection})
    ASSERT_TRUE(store_->Insert(c, {{"_id", id}, {"tags", json::array()}}).ok());
  struct Case {
    const char* category;
    const char* collection;
  } cases[] = {
      {"asset", kAssetCollection},
      {"record", kRecordingCollection},
      {"recording", kSingleFileCollection},
      {"video", kSingleFileCollection},
  };
  for (const auto& c : cases) {
    // The last two rows share a collection. Without this reset the "b" left by "recording" would
    // still be there when "video" starts.
    ASSERT_TRUE(store_->Update(c.collection, id, {{"$set", {{"tags", json::array()}}}}).ok());
    // The list splits into "a", a blank and "b". The blank one is dropped, so two tags arrive.
    EXPECT_EQ(PostForm("/tags/file/add", std::string("id=") + id + "&category=" + c.category + "&tags=a,%20,b").status, 200)
        << c.category;
    EXPECT_EQ(DocTags(c.collection, id), (std::vector<std::string>{"a", "b"})) << c.category;
    // The tag is sent as " a " and trimmed before the comparison, so it removes "a" and leaves
    // "b".
    EXPECT_EQ(PostForm("/tags/file/remove", std::string("id=") + id + "&category=" + c.category + "&tags=%20a%20").status, 200)
        << c.category;
    EXPECT_EQ(DocTags(c.collection, id), (std::vector<std::string>{"b"})) << c.category;
  }
  // The others were reset before their turn: "recording" never touched the recording.
  EXPECT_EQ(DocTags(kRecordingCollection, id), (std::vector<std::string>{"b"}));
  // The asset's turn came first, and none of the three later categories changed what it left.
  EXPECT_EQ(DocTags(kAssetCollection, id), (std::vector<std::string>{"b"}));

  // The first form has text in its tags, but nothing remains once the blank entries are dropped,
  // so it is refused like an empty list.
  for (const char* form : {"id=x&category=video&tags=,%20,", "id=&category=video&tags=a", "id=x&category=&tags=a",
                           "id=x&category=video&tags="}) {
    EXPECT_EQ(PostForm("/tags/file/add", form).status, 400) << form;
    EXPECT_EQ(PostForm("/tags/file/remove", form).status, 400) << form;
  }
  // An update that matches no document is not reported as an error.
  EXPECT_EQ(PostForm("/tags/file/add", "id=nobody&category=asset&tags=a").status, 200);  // no such document
}

TEST_F(AppRoutesTest, StoreFailuresAnswer500) {
  EXPECT_EQ(PostForm("/down/apps/list", "").status, 500);
  // The id has the three characters the pattern asks for, so the request passes the checks and the
  // 500 is the store's.
  EXPECT_EQ(PostForm("/down/apps/add", "appId=abc&appName=x").status, 500);
  EXPECT_EQ(PostForm("/down/tags/list", "appId=abc&category=x").status, 500);
  EXPECT_EQ(PostForm("/down/tags/add", "appId=abc&category=x&tag=t").status, 500);
  EXPECT_EQ(PostForm("/down/tags/file/add", "id=abc&category=x&tags=t").status, 500);
}

}  // namespace
}  // namespace velmora::content
