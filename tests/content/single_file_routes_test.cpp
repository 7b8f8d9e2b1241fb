// The single-file routes over a real loopback socket: the commit's decoding and rules in
// their order with their limits, its missing answer, the stored document, fetching, listing
// from a form or a JSON body with its clamps, removal, and the streamed download with its
// clean failure when content is not all stored.
#include <nlohmann/json.hpp>

#include "content/content_models.h"
#include "content/hashing.h"
#include "content/image_store.h"
#include "content/single_file_routes.h"
#include "content_fixture.h"
#include "support/loopback_front.h"
#include "util/encoding.h"

namespace velmora::content {
namespace {

using nlohmann::json;
using velmora::testing::Fetch;
using velmora::testing::HttpAnswer;
using velmora::testing::HttpCall;

// The length 29 is given because the header holds zero bytes: built from a plain C string, the
// value would stop after the first 8 bytes. With the three letters added it is 32 bytes long.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\1\0\0\0\1\x08\x06\0\0\0", 29) + "png";

// One server carries two sets of routes. The registered ones work on fs_ over the fixture's store,
// while those under /down run the same services over a store that fails, so a test can reach the
// storage error paths by changing only the path.
class SingleFileRoutesTest : public testing::StoreFixture {
 protected:
  // The base SetUp runs first because store_ and dir_, used on the next line, come from it.
  // Content and images are saved last, so that a commit of Model() finds everything it names.
  void SetUp() override {
    StoreFixture::SetUp();
    fs_ = std::make_shared<FileSystem>(store_, dir_.str() + "/blocks");
    auto down = std::make_shared<FileSystem>(std::make_shared<testing::FailingStore>());
    auto router = std::make_shared<net::Router>();
    // The guard has no return value: it refuses a call only by setting the status 401. The helpers
    // below send the expected header by default, so a test that wants a refusal has to leave it
    // out.
    Handler guard = [](Request& req, Response& res) {
      if (req.headers.Get("X-Test-Pass") != "yes") res.Status(401);
    };
    // This mounts the routes twice. The paths under /single need the guard's header, while those
    // under /vl/storage/single answer without it, as the listing and download tests check.
    RegisterSingleFileRoutes(*router, guard, fs_);
    auto root = router->Root();
    // The /down routes are added without the guard, so they answer with or without the header.
    // Each lambda holds its own shared pointer to the failing file system, which keeps it alive
    // after SetUp returns.
    root.POST("/down/single/commit", [down](Request& q, Response& r) { CommitSingleFileMetaService(*down, q, r); });
    root.GET("/down/single/get", [down](Request& q, Response& r) { GetSingleFileMetaService(*down, q, r); });
    root.POST("/down/single/list", [down](Request& q, Response& r) { ListSingleFileMetaService(*down, q, r); });
    root.POST("/down/single/remove", [down](Request& q, Response& r) { RemoveSingleFileMetaService(*down, q, r); });
    root.GET("/down/single/download", [down](Request& q, Response& r) { DownloadSingleFileService(down, q, r); });
    front_ = std::make_unique<velmora::testing::LoopbackFront>(router, velmora::testing::LoopbackFrontOptions{1, 2, {}});
    base_ = front_->base_url();

    // The 5000 bytes match the fileSize that Model() states. SaveContent fills hash_, which
    // Model() then names as fileHash.
    content_ = testing::TestBytes(5000, 11);
    std::vector<std::string> blocks;
    ASSERT_TRUE(fs_->SaveContent(content_, &hash_, &blocks).ok());
    ImageMeta cover, thumb;
    ASSERT_TRUE(SaveImage(*fs_, "c.png", kPng, &cover).ok());
    // The extra byte makes the thumbnail differ in content from the cover, so the two saved images
    // are not the same bytes.
    ASSERT_TRUE(SaveImage(*fs_, "t.png", kPng + "t", &thumb).ok());
    cover_ = cover.ImageId;
    thumb_ = thumb.ImageId;
  }

  // A commit body that passes every rule and whose content and images are stored.
  json Model() const {
    // The brace depth decides the JSON type: {"a", "b"} becomes an array of two strings, while
    // {{"k", "v"}} becomes an object with the key k. The same holds for the changes in the case
    // tables below.
    return {{"appId", "demoApp"},     {"fileName", "clip.final.mp4"}, {"description", "d"},
            {"fileSize", 5000},       {"fileHash", hash_},             {"contentType", "video/mp4"},
            {"covers", {cover_}},     {"thumbnails", {thumb_}},        {"category", "video"},
            {"tags", {"a", "b"}},     {"meta", {{"k", "v"}}}};
  }

  // The prefix picks the set of routes: empty for the working store, "/down" for the failing one.
  HttpAnswer Commit(const std::string& body, const std::string& prefix = "") {
    return Fetch(HttpCall{"POST", base_ + prefix + "/single/commit", {"X-Test-Pass: yes", "Content-Type: application/json"}, body, {}});
  }
  HttpAnswer PostForm(const std::string& path, const std::string& form) {
    return Fetch(HttpCall{"POST", base_ + path, {"X-Test-Pass: yes", "Content-Type: application/x-www-form-urlencoded"}, form, {}});
  }
  HttpAnswer PostJson(const std::string& path, const std::string& body) {
    return Fetch(HttpCall{"POST", base_ + path, {"X-Test-Pass: yes", "Content-Type: application/json"}, body, {}});
  }
  // Passing {} as headers sends the call without the guard's header, which the download tests use
  // to tell guarded from open paths.
  HttpAnswer Get(const std::string& path, std::vector<std::string> headers = {"X-Test-Pass: yes"}) {
    return Fetch(HttpCall{"GET", base_ + path, std::move(headers), {}, {}});
  }
  // Commits m and answers the new document's id.
  std::string Committed(const json& m) {
    // The status is checked with EXPECT because ASSERT cannot be used in a function that returns a
    // value. Parsing does not throw on a bad body, so a failed commit yields an empty id and the
    // test goes on to report it.
    HttpAnswer a = Commit(m.dump());
    EXPECT_EQ(a.status, 200) << a.body;
    json doc = json::parse(a.body, nullptr, false);
    return doc.is_object() ? doc.value("id", std::string()) : std::string();
  }

  std::shared_ptr<FileSystem> fs_;
  std::unique_ptr<velmora::testing::LoopbackFront> front_;
  std::string base_, content_, hash_, cover_, thumb_;
};

TEST_F(SingleFileRoutesTest, CommitRulesInTheirOrderWithTheirLimits) {
  // Each string sits exactly on its limit, so adding one "x" gives the shortest value that must
  // fail.
  const std::string s256(256, 'n'), s1024(1024, 'd'), s32(32, 't'), s20(20, 'g');
  std::string upper = hash_;
  // Only the letter case differs from the stored hash, so the refusal comes from the format rule
  // and not from missing content.
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // Each row changes a model that is otherwise valid, so its answer comes from the changed field.
  // "ab-c" fails because the hyphen splits it into runs of two and one, while "a_1" passes because
  // the underscore counts towards the run. The name with blanks around it is 2 + 256 + 1 = 259
  // bytes and still passes, so the limit applies to the trimmed name. The row with three bad
  // fields shows that checking stops at the first broken rule.
  struct Case {
    const char* name;
    json changes;
    std::string failure;  // "" when the commit passes
  } cases[] = {
      {"app id of two characters", {{"appId", "ab"}}, "invalid app id"},
      {"app id without a run of three", {{"appId", "ab-c"}}, "invalid app id"},
      {"app id holding a run of three", {{"appId", "x_abc!"}}, ""},
      {"app id of exactly three", {{"appId", "a_1"}}, ""},
      {"app id empty", {{"appId", ""}}, "invalid app id"},
      {"first rule decides", {{"appId", "a"}, {"fileName", "a/b"}, {"category", "x"}}, "invalid app id"},
      {"file name with a slash", {{"fileName", "a/b.mp3"}}, "invalid filename"},
      {"file name blank", {{"fileName", "   "}}, "invalid filename"},
      {"file name of 256 bytes", {{"fileName", s256}}, ""},
      {"file name of 257 bytes", {{"fileName", s256 + "x"}}, "invalid filename"},
      {"file name of 256 bytes with blanks around", {{"fileName", "  " + s256 + " "}}, ""},
      {"file name with <", {{"fileName", "a<b"}}, "invalid filename"},
      {"file name with >", {{"fileName", "a>b"}}, "invalid filename"},
      {"file name with :", {{"fileName", "a:b"}}, "invalid filename"},
      {"file name with \"", {{"fileName", "a\"b"}}, "invalid filename"},
      {"file name with \\", {{"fileName", "a\\b"}}, "invalid filename"},
      {"file name with |", {{"fileName", "a|b"}}, "invalid filename"},
      {"file name with ?", {{"fileName", "a?b"}}, "invalid filename"},
      {"file name with *", {{"fileName", "a*b"}}, "invalid filename"},
      {"description of 1024 bytes", {{"description", s1024}}, ""},
      {"description of 1025 bytes", {{"description", s1024 + "x"}}, "description too long"},
      {"file size 0", {{"fileSize", 0}}, ""},
      {"file size -1", {{"fileSize", -1}}, "invalid file size"},
      {"file hash upper case", {{"fileHash", upper}}, "invalid file hash format"},
      {"file hash empty", {{"fileHash", ""}}, "invalid file hash format"},
      {"content type of 32 bytes", {{"contentType", s32}}, ""},
      {"content type of 33 bytes", {{"contentType", s32 + "x"}}, "invalid file content type"},
      {"category unknown", {{"category", "videos"}}, "invalid category"},
      {"category script", {{"category", "script"}}, ""},
      {"ten tags", {{"tags", json::array({"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"})}}, ""},
      {"eleven tags", {{"tags", json::array({"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"})}}, "invalid tags"},
      {"tag of 20 bytes", {{"tags", {s20}}}, ""},
      {"tag of 21 bytes", {{"tags", {s20 + "x"}}}, "invalid tags"},
  };
  for (const auto& c : cases) {
    json m = Model();
    // Each change replaces a whole top-level field, lists included; fields not named keep their
    // valid value.
    for (const auto& [k, v] : c.changes.items()) m[k] = v;
    HttpAnswer a = Commit(m.dump());
    if (c.failure.empty()) {
      EXPECT_EQ(a.status, 200) << c.name << ": " << a.body;
    } else {
      EXPECT_EQ(a.status, 400) << c.name;
      EXPECT_EQ(a.body, c.failure) << c.name;
    }
  }
}

TEST_F(SingleFileRoutesTest, BodiesThatAreNotAFileModel) {
  // The bodies fail in three ways: text that is not JSON, JSON whose root is not an object, and
  // objects with a field of the wrong type, down to single elements of a list or map. The empty
  // answer body tells these from a broken rule, which names itself.
  const std::string bodies[] = {"", "{", "[1]", "\"text\"", R"({"fileSize":"12"})", R"({"fileSize":1.5})",
                                R"({"tags":"a"})", R"({"covers":[1]})", R"({"meta":{"k":1}})", R"({"appId":3})"};
  for (const auto& b : bodies) {
    HttpAnswer a = Commit(b);
    EXPECT_EQ(a.status, 400) << b;
    EXPECT_EQ(a.body, "") << b;
  }
  // null decodes to an empty model, which then fails the first rule.
  HttpAnswer a = Commit("null");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "invalid app id");
  // SetUp commits no document, so a single count at the end covers every refused body above.
  EXPECT_EQ(CountDocs(kSingleFileCollection), 0);
}

TEST_F(SingleFileRoutesTest, CommitNamesWhatIsMissingAndStoresNothing) {
  // This is a well-formed hash whose content was never saved, so it passes the format rule and
  // fails only the later check for stored content.
  const std::string unknown = HashBytes("not stored");
  struct Case {
    const char* name;
    json changes;
    // "file" is empty when the content is there and holds the hash when it is not. The lists keep
    // only the missing images in their given order: nope, cover_, nope comes back as nope, nope.
    json expected;
  } cases[] = {
      {"content missing", {{"fileHash", unknown}}, {{"file", unknown}, {"covers", json::array()}, {"thumbnails", json::array()}}},
      {"images missing, repeats kept",
       {{"covers", {"nope", cover_, "nope"}}, {"thumbnails", {thumb_, "gone"}}},
       {{"file", ""}, {"covers", {"nope", "nope"}}, {"thumbnails", {"gone"}}}},
  };
  for (const auto& c : cases) {
    json m = Model();
    for (const auto& [k, v] : c.changes.items()) m[k] = v;
    HttpAnswer a = Commit(m.dump());
    // The answer is 202 and not 400: the model passes the rules, and the body tells the caller
    // what still has to be stored.
    EXPECT_EQ(a.status, 202) << c.name;
    EXPECT_EQ(json::parse(a.body, nullptr, false), c.expected) << c.name << ": " << a.body;
  }
  EXPECT_EQ(CountDocs(kSingleFileCollection), 0);
}

TEST_F(SingleFileRoutesTest, CommittedDocumentAndFetch) {
  json m = Model();
  m["fileName"] = " clip.final.mp4";
  HttpAnswer a = Commit(m.dump());
  ASSERT_EQ(a.status, 200) << a.body;
  json doc = json::parse(a.body);
  const std::string id = doc["id"];
  EXPECT_EQ(id.size(), 36u + 16u);
  EXPECT_EQ(doc["name"], " clip.final.mp4");  // kept untrimmed
  // The extension starts at the last dot, so "clip.final.mp4" gives ".mp4" and not ".final.mp4".
  EXPECT_EQ(doc["extension"], ".mp4");
  EXPECT_EQ(doc["hash"], hash_);
  EXPECT_EQ(doc["size"], 5000);
  EXPECT_EQ(doc["appId"], "demoApp");
  EXPECT_EQ(doc["category"], "video");
  EXPECT_EQ(doc["contentType"], "video/mp4");
  EXPECT_EQ(doc["covers"], json::array({cover_}));
  EXPECT_EQ(doc["thumbnails"], json::array({thumb_}));
  EXPECT_EQ(doc["tags"], json::array({"a", "b"}));
  EXPECT_EQ(doc["meta"], json({{"k", "v"}}));
  EXPECT_EQ(doc["isPublished"], false);
  EXPECT_EQ(doc["ownerId"], "");
  EXPECT_GT(doc["createTime"].get<int64_t>(), 0);
  EXPECT_EQ(doc["createTime"], doc["lastModifyTime"]);

  HttpAnswer got = Get("/single/get?id=" + id);
  EXPECT_EQ(got.status, 200);
  // Comparing whole documents means that every field has to survive the way into the store and
  // back, not only those checked above.
  EXPECT_EQ(json::parse(got.body), doc);

  // A name without a dot has no extension; the same content committed again is a new document.
  m["fileName"] = "README";
  HttpAnswer again = Commit(m.dump());
  ASSERT_EQ(again.status, 200);
  json second = json::parse(again.body);
  EXPECT_EQ(second["extension"], "");
  EXPECT_NE(second["id"], doc["id"]);

  // The id "%20%20" decodes to two blanks and is refused just like a missing one. An id that is
  // not found answers 404, while a failing store answers 500, so the two can be told apart.
  struct Case {
    const char* name;
    std::string path;
    long status;
    std::string body;
  } cases[] = {
      {"blank id", "/single/get?id=%20%20", 400, "invalid id"},
      {"no id", "/single/get", 400, "invalid id"},
      {"unknown id", "/single/get?id=nope", 404, ""},
      {"store down", "/down/single/get?id=x", 500, ""},
  };
  for (const auto& c : cases) {
    HttpAnswer r = Get(c.path);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
  }
  // The model passes every rule, so the 500 can only come from the store.
  EXPECT_EQ(Commit(Model().dump(), "/down").status, 500);
}

TEST_F(SingleFileRoutesTest, ListingFromFormOrJsonWithClamps) {
  json m = Model();
  m["appId"] = "listApp";
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    // The odd tag goes to i = 1 and 3, which is why the tag query further down expects ids[3] and
    // ids[1].
    m["tags"] = json::array({i % 2 ? "odd" : "even"});
    ids.push_back(Committed(m));
  }
  m["category"] = "audio";
  Committed(m);  // another category: never listed below

  // Parsing without exceptions turns a bad body, or a "data" that is no array, into an empty list,
  // so the comparison fails in place of the test throwing.
  auto ListedIds = [](const HttpAnswer& a) {
    std::vector<std::string> out;
    json doc = json::parse(a.body, nullptr, false);
    if (doc.is_object() && doc["data"].is_array())
      for (const auto& d : doc["data"]) out.push_back(d["id"]);
    return out;
  };
  const std::vector<std::string> newest_first = {ids[3], ids[2], ids[1], ids[0]};

  HttpAnswer form = PostForm("/single/list", "appId=listApp&category=video&perPage=500");
  ASSERT_EQ(form.status, 200) << form.body;
  json page = json::parse(form.body);
  // The requested 500 is cut to 100, and the answer reports the value used, not the one asked for.
  // The four documents then fit on one page.
  EXPECT_EQ(page["perPage"], 100);
  EXPECT_EQ(page["page"], 1);
  EXPECT_EQ(page["totalHits"], 4);
  EXPECT_EQ(page["totalPage"], 1);
  EXPECT_EQ(ListedIds(form), newest_first);

  // With three to a page, the first page takes ids[3], ids[2] and ids[1], which leaves ids[0]
  // alone on the second. Four hits in threes make two pages.
  HttpAnswer js = PostJson("/vl/storage/single/list", R"({"appId":"listApp","category":"video","page":2,"perPage":3})");
  ASSERT_EQ(js.status, 200) << js.body;
  page = json::parse(js.body);
  EXPECT_EQ(page["page"], 2);
  EXPECT_EQ(page["totalPage"], 2);
  EXPECT_EQ(ListedIds(js), std::vector<std::string>{ids[0]});

  // Tags: blanks dropped, any listed tag matches; query values count too.
  HttpAnswer tagged = Fetch(HttpCall{"POST", base_ + "/single/list?appId=listApp&category=video&tags=odd,%20,", {"X-Test-Pass: yes"}, {}, {}});
  EXPECT_EQ(ListedIds(tagged), (std::vector<std::string>{ids[3], ids[1]}));
  // A page below 1 is the first; a perPage below 1 is 15.
  HttpAnswer low = PostForm("/single/list", "appId=listApp&category=video&page=-3&perPage=0");
  page = json::parse(low.body);
  EXPECT_EQ(page["page"], 1);
  EXPECT_EQ(page["perPage"], 15);
  // Nothing matching: an empty list, not null.
  HttpAnswer none = PostForm("/single/list", "appId=otherApp&category=video");
  EXPECT_EQ(json::parse(none.body)["data"], json::array());

  // Two messages are told apart. "missing parameters" covers a field that is absent or does not
  // decode, such as a page sent as text in JSON, while "invalid parameters" covers a field that is
  // there but blank.
  struct Case {
    const char* name;
    bool as_json;
    std::string body;
    std::string failure;
  } cases[] = {
      {"no app id", false, "category=video", "missing parameters"},
      {"no category", false, "appId=listApp", "missing parameters"},
      {"page not a number", false, "appId=listApp&category=video&page=x", "missing parameters"},
      {"perPage not a number", false, "appId=listApp&category=video&perPage=1.5", "missing parameters"},
      {"blank app id", false, "appId=%20&category=video", "invalid parameters"},
      {"blank category", true, R"({"appId":"listApp","category":"  "})", "invalid parameters"},
      {"json page as text", true, R"({"appId":"listApp","category":"video","page":"2"})", "missing parameters"},
      {"json not an object", true, "[1]", "missing parameters"},
      {"json without category", true, R"({"appId":"listApp"})", "missing parameters"},
  };
  for (const auto& c : cases) {
    HttpAnswer a = c.as_json ? PostJson("/single/list", c.body) : PostForm("/single/list", c.body);
    EXPECT_EQ(a.status, 400) << c.name;
    EXPECT_EQ(a.body, c.failure) << c.name;
  }
  EXPECT_EQ(PostForm("/down/single/list", "appId=a&category=video").status, 500);
  // The same call without the header is refused on the guarded path, while the next one passes
  // under /vl/storage, with its parameters in the query and no body.
  EXPECT_EQ(Fetch(HttpCall{"POST", base_ + "/single/list", {}, {}, {}}).status, 401);
  EXPECT_EQ(Fetch(HttpCall{"POST", base_ + "/vl/storage/single/list?appId=listApp&category=video", {}, {}, {}}).status, 200);
}

TEST_F(SingleFileRoutesTest, RemoveDeletesTheListedDocumentsOnly) {
  // The three documents share one content hash and differ in their ids, so removing two of them
  // also shows that removal goes by id and not by content.
  const std::string a = Committed(Model()), b = Committed(Model()), c = Committed(Model());
  // The ids are trimmed, empty entries are skipped, and an id that does not exist is no error. The
  // list names a, two blanks, c and one unknown id.
  EXPECT_EQ(PostForm("/single/remove", "ids=%20" + a + "%20,,%20," + c + ",unknown").status, 200);
  EXPECT_EQ(Get("/single/get?id=" + a).status, 404);
  EXPECT_EQ(Get("/single/get?id=" + b).status, 200);
  EXPECT_EQ(Get("/single/get?id=" + c).status, 404);
  // A list with no usable id succeeds and removes nothing. The count of 1 below is the three
  // commits less a and c.
  EXPECT_EQ(PostForm("/single/remove", "ids=").status, 200);
  EXPECT_EQ(PostForm("/single/remove", "ids=,%20,").status, 200);
  EXPECT_EQ(CountDocs(kSingleFileCollection), 1);
  // The content stays stored.
  bool stored = false;
  ASSERT_TRUE(fs_->CheckFile(hash_, &stored).ok());
  EXPECT_TRUE(stored);
  EXPECT_EQ(PostForm("/down/single/remove", "ids=x").status, 500);
}

TEST_F(SingleFileRoutesTest, DownloadStreamsTheWholeContent) {
  // Nine MiB are cut into three blocks, so the streamed body has to cross two block boundaries
  // without losing or repeating a byte.
  const std::string big = testing::TestBytes(9 * 1024 * 1024, 12);
  std::string big_hash;
  std::vector<std::string> blocks;
  ASSERT_TRUE(fs_->SaveContent(big, &big_hash, &blocks).ok());
  ASSERT_EQ(blocks.size(), 3u);
  json m = Model();
  m["fileHash"] = big_hash;
  m["fileSize"] = big.size();
  const std::string id = Committed(m);
  for (const char* path : {"/single/download", "/vl/storage/single/download"}) {
    HttpAnswer a = Get(std::string(path) + "?id=" + id, {});
    // Only the guarded path refuses the call without the header; it is then repeated with the
    // header, so that both paths reach the same checks below.
    if (std::string(path) == "/single/download") {
      EXPECT_EQ(a.status, 401);
      a = Get(std::string(path) + "?id=" + id);
    }
    EXPECT_EQ(a.status, 200) << path;
    // The bodies are compared inside EXPECT_TRUE so that a mismatch prints the path and size, not
    // nine MiB of bytes.
    EXPECT_TRUE(a.body == big) << path << " " << a.body.size();
    EXPECT_EQ(a.Header("content-type"), "application/octet-stream");
    // The tag is derived from the document id, not from the content, so two documents with the
    // same content have different tags.
    EXPECT_EQ(a.Header("etag"), util::MD5Encode(id));
  }
}

TEST_F(SingleFileRoutesTest, DownloadFailuresAnswerBeforeAnyByte) {
  const std::string id = Committed(Model());
  // A document whose list names a block that was never stored.
  const std::string lost_block = HashBytes("lost block");
  const std::string lost_file = HashBytes("lost file");
  // SaveFile accepts a list whose block is not stored. That makes it possible to build a file that
  // looks present but cannot be read.
  ASSERT_TRUE(fs_->SaveFile(lost_file, {lost_block}).ok());
  json m = Model();
  m["fileHash"] = lost_file;
  // This commit has to come before the list is deleted: with the list gone it would answer 202 and
  // give no id. It passes here although the block is missing, so a commit looks for the list and
  // not for its blocks.
  const std::string broken = Committed(m);
  // A document whose content list is gone altogether.
  ASSERT_TRUE(store_->Delete(kFileBlocksCollection, lost_file).ok());
  // If-None-Match with any value answers 304 before the document is looked up, even for an unknown
  // id or a failing store. Without that header a failing store gives 404 here, unlike the 500 of
  // the get route.
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> headers;
    long status;
  } cases[] = {
      {"conditional", "/vl/storage/single/download?id=" + id, {"If-None-Match: x"}, 304},
      {"conditional, unknown", "/vl/storage/single/download?id=nope", {"If-None-Match: x"}, 304},
      {"conditional, store down", "/down/single/download?id=x", {"If-None-Match: x"}, 304},
      {"unknown id", "/vl/storage/single/download?id=nope", {}, 404},
      {"store down", "/down/single/download?id=x", {}, 404},
      {"content list gone", "/vl/storage/single/download?id=" + broken, {}, 500},
  };
  for (const auto& c : cases) {
    // The rows send no guard header, which works because their paths are all under /vl/storage or
    // /down.
    HttpAnswer a = Get(c.path, c.headers);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.body, "") << c.name;
  }
  // The list is back but names a block that is not stored: still a clean 500.
  ASSERT_TRUE(fs_->SaveFile(lost_file, {lost_block}).ok());
  HttpAnswer a = Get("/vl/storage/single/download?id=" + broken);
  // A plain 500 with an empty body is possible only if the blocks are checked before the status is
  // sent; once streaming had begun, the status could no longer change.
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "");
}

}  // namespace
}  // namespace velmora::content
