// The anchor map routes over a real loopback socket and an embedded store: query before and
// after upload, repeated uploads of one pair, the checks of the upload's values and part, the
// exact download with its type and length, and a download whose block has gone.
#include <filesystem>

#include "content/anchor.h"
#include "content/anchor_routes.h"
#include "content/content_models.h"
#include "content/hashing.h"
#include "content_fixture.h"
#include "support/loopback_front.h"

namespace velmora::content {
namespace {

using velmora::testing::Fetch;
using velmora::testing::FormPart;
using velmora::testing::HttpAnswer;
using velmora::testing::HttpCall;

// Gives each test a store, a block directory and a running front of its own. The working routes
// and the /down routes sit side by side on one router.
class AnchorRoutesTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    // The base class has to run first, since store_ and dir_ are used from the next line on.
    StoreFixture::SetUp();
    ASSERT_TRUE(EnsureIndexes(*store_).ok());
    // Blocks are kept as files under this directory, which lets a test delete one of them behind
    // the routes' back.
    fs_ = std::make_shared<FileSystem>(store_, dir_.str() + "/blocks");
    auto router = std::make_shared<net::Router>();
    RegisterAnchorRoutes(*router, fs_);
    // A second file system over a store that fails. The /down routes run the ordinary service
    // functions on it, so store errors can be provoked while store_ stays usable. The lambdas hold
    // the pointer by value, which keeps it alive as long as the routes.
    auto down = std::make_shared<FileSystem>(std::make_shared<testing::FailingStore>());
    router->Root().GET("/down/query/:app/:room", [down](Request& q, Response& r) { QueryAnchorInfoService(*down, q, r); });
    router->Root().POST("/down/upload", [down](Request& q, Response& r) { UploadSeriesMapService(*down, q, r); });
    router->Root().GET("/down/download/:app/:room", [down](Request& q, Response& r) { DownloadSeriesMapService(down, q, r); });
    front_ = std::make_unique<velmora::testing::LoopbackFront>(router, velmora::testing::LoopbackFrontOptions{1, 2, {}});
  }

  HttpAnswer Upload(const std::vector<FormPart>& form, const std::string& path = "/vl/live/anchor/upload") {
    return Fetch(HttpCall{"POST", front_->Url(path), {}, {}, form});
  }
  HttpAnswer UploadAnchor(const std::string& app, const std::string& room, const std::string& bytes) {
    // The file name "a.bin" is what makes the last part a file. With an empty name it would be
    // sent as a plain field, as app and room are here.
    return Upload({FormPart{"app", app, "", ""}, FormPart{"room", room, "", ""}, FormPart{"anchor", bytes, "a.bin", ""}});
  }
  static int Code(const HttpAnswer& a) {
    // Parsing with exceptions turned off yields a discarded value for a body that is not JSON.
    // That is not an object, so the result is -1 and the test fails on the comparison instead of
    // on a throw.
    auto j = nlohmann::json::parse(a.body, nullptr, false);
    return j.is_object() && j.contains("code") ? j["code"].get<int>() : -1;
  }
  std::vector<store::Document> Anchors() {
    // Reads the collection directly, so the tests see what was stored and not what the query route
    // chooses to show.
    std::vector<store::Document> docs;
    EXPECT_TRUE(store_->Find(kAnchorCollection, std::nullopt, &docs).ok());
    return docs;
  }

  std::shared_ptr<FileSystem> fs_;
  std::unique_ptr<velmora::testing::LoopbackFront> front_;
};

TEST_F(AnchorRoutesTest, QueryBeforeUploadIsNotFoundAndASecondUploadRepointsTheFirstDocument) {
  EXPECT_EQ(Code(Fetch({"GET", front_->Url("/vl/live/anchor/query/app1/room1"), {}, {}, {}})), 10404);

  // The two contents differ in length and in bytes, so both the hash and the recorded size have to
  // change with the second upload.
  const std::string first = testing::TestBytes(1000, 1), second = testing::TestBytes(5000, 2);
  ASSERT_EQ(Code(UploadAnchor("app1", "room1", first)), 10200);
  auto before = Anchors();
  ASSERT_EQ(before.size(), 1u);
  ASSERT_EQ(Code(UploadAnchor("app1", "room1", second)), 10200);
  auto after = Anchors();
  ASSERT_EQ(after.size(), 1u);
  // The same _id with a new hash, size, file name and time shows that the upload updates the
  // document of the pair instead of replacing it with another.
  EXPECT_EQ(after[0]["_id"], before[0]["_id"]);
  EXPECT_EQ(after[0]["hash"], HashBytes(second));
  EXPECT_EQ(after[0]["fileSize"], 5000);
  EXPECT_NE(after[0]["fileName"], before[0]["fileName"]);
  // The comparison is strict: createTime is written anew by each of the two uploads and so tells
  // when the current map arrived, not when the pair was first seen.
  EXPECT_GT(after[0]["createTime"].get<int64_t>(), before[0]["createTime"].get<int64_t>());

  HttpAnswer q = Fetch({"GET", front_->Url("/vl/live/anchor/query/app1/room1"), {}, {}, {}});
  ASSERT_EQ(Code(q), 10200) << q.body;
  auto data = nlohmann::json::parse(q.body)["data"];
  EXPECT_EQ(data["appId"], "app1");
  EXPECT_EQ(data["roomName"], "room1");
  EXPECT_EQ(data["hash"], HashBytes(second));
  EXPECT_EQ(data["fileSize"], 5000);
  EXPECT_EQ(data["fileName"], after[0]["fileName"]);
  EXPECT_EQ(data["createTime"], after[0]["createTime"]);
  // The store's own id stays internal and must not appear in the answer under either spelling.
  EXPECT_FALSE(data.contains("_id") || data.contains("id")) << data.dump();

  // Another room of the same application is a document of its own.
  ASSERT_EQ(Code(UploadAnchor("app1", "room2", first)), 10200);
  EXPECT_EQ(Anchors().size(), 2u);
}

TEST_F(AnchorRoutesTest, UploadChecksItsValuesAndPart) {
  struct Case {
    const char* name;
    std::vector<FormPart> form;
    int code;
  } cases[] = {
      {"no anchor part", {{"app", "a", "", ""}, {"room", "r", "", ""}}, 10400},
      {"anchor sent as a plain field", {{"app", "a", "", ""}, {"room", "r", "", ""}, {"anchor", "xyz", "", ""}}, 10400},
      {"blank app", {{"app", " \t", "", ""}, {"room", "r", "", ""}, {"anchor", "xyz", "a.bin", ""}}, 10400},
      {"no room", {{"app", "a", "", ""}, {"anchor", "xyz", "a.bin", ""}}, 10400},
  };
  // Each row breaks one rule and is otherwise valid, so its 10400 can come from that rule alone.
  // The second row has the right part name but no file name, so it does not count as an uploaded
  // file.
  for (const auto& c : cases) {
    EXPECT_EQ(Code(Upload(c.form)), c.code) << c.name;
  }
  // A refused upload must leave no document behind, so the values are checked before the anchor is
  // recorded.
  EXPECT_TRUE(Anchors().empty());
  // Not a multipart body at all: the front has no form to give.
  HttpAnswer plain = Fetch({"POST", front_->Url("/vl/live/anchor/upload?app=a&room=r"),
                            {"Content-Type: application/x-www-form-urlencoded"}, "x=1", {}});
  // The app and room in the query are good, so the missing form is what fails here. It is answered
  // with 10500, not with the 10400 of a bad value.
  EXPECT_EQ(Code(plain), 10500);
  EXPECT_TRUE(Anchors().empty());

  // Surrounding blanks are kept as sent, and app and room may come in the query.
  ASSERT_EQ(Code(Upload({{"anchor", "xyz", "a.bin", ""}}, "/vl/live/anchor/upload?app=%20padded%20&room=r")), 10200);
  auto docs = Anchors();
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0]["appId"], " padded ");
  // The blanks belong to the key. Asking for "padded" finds nothing, while %20padded%20 decodes to
  // the stored " padded " and is found.
  EXPECT_EQ(Code(Fetch({"GET", front_->Url("/vl/live/anchor/query/padded/r"), {}, {}, {}})), 10404);
  EXPECT_EQ(Code(Fetch({"GET", front_->Url("/vl/live/anchor/query/%20padded%20/r"), {}, {}, {}})), 10200);
}

TEST_F(AnchorRoutesTest, DownloadIsExactWithTypeAndLength) {
  // The sizes cover an empty map, a single byte, a full block with a 17-byte tail, and three full
  // blocks with a 5-byte tail. Every round uploads to the same pair, so each download must return
  // the newest content and nothing left from the round before.
  for (size_t size : {size_t{0}, size_t{1}, static_cast<size_t>(kBlockSize) + 17, 3 * static_cast<size_t>(kBlockSize) + 5}) {
    SCOPED_TRACE(size);
    const std::string bytes = testing::TestBytes(size, 7);
    ASSERT_EQ(Code(UploadAnchor("app", "room", bytes)), 10200);
    HttpAnswer a = Fetch({"GET", front_->Url("/vl/live/anchor/download/app/room"), {}, {}, {}});
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.Header("content-type"), "application/octet-stream");
    EXPECT_EQ(a.Header("content-length"), std::to_string(size));
    // Comparing inside EXPECT_TRUE keeps a failure from printing both bodies in full. Only the
    // received size is shown.
    EXPECT_TRUE(a.body == bytes) << a.body.size();
  }
  EXPECT_EQ(Code(Fetch({"GET", front_->Url("/vl/live/anchor/download/app/other"), {}, {}, {}})), 10404);
}

TEST_F(AnchorRoutesTest, StoreFailuresAnswer10500) {
  EXPECT_EQ(Code(Fetch({"GET", front_->Url("/down/query/a/r"), {}, {}, {}})), 10500);
  EXPECT_EQ(Code(Fetch({"GET", front_->Url("/down/download/a/r"), {}, {}, {}})), 10500);
  // The form is complete, so it would pass the checks of the upload and the error has to come from
  // the store.
  EXPECT_EQ(Code(Upload({{"app", "a", "", ""}, {"room", "r", "", ""}, {"anchor", "xyz", "a.bin", ""}}, "/down/upload")),
            10500);
}

TEST_F(AnchorRoutesTest, AMissingBlockCutsTheDownloadShort) {
  // One full block and a tail of 1000 bytes, so the map is stored as two blocks.
  const std::string bytes = testing::TestBytes(kBlockSize + 1000, 3);
  ASSERT_EQ(Code(UploadAnchor("app", "room", bytes)), 10200);
  // A block file is named after the hash of its bytes and lies in a directory named after the
  // first two characters of that hash. Hashing the tail therefore gives the path of the second
  // block.
  const std::string second = HashBytes(bytes.substr(kBlockSize));
  // remove returns false when there is no such file, so this assertion also confirms the layout
  // assumed above.
  ASSERT_TRUE(std::filesystem::remove(dir_.path() / "blocks" / second.substr(0, 2) / second));
  const std::string answer = velmora::testing::RawExchange(
      front_->port(), "GET /vl/live/anchor/download/app/room HTTP/1.1\r\nHost: x\r\n\r\n");
  const size_t head_end = answer.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << answer.substr(0, 200);
  const std::string head = answer.substr(0, head_end);
  // The status and length are already sent when the gap is met, so they cannot be taken back.
  // Ending the connection early is the remaining way to tell the client.
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  EXPECT_NE(head.find("Content-Length: " + std::to_string(bytes.size())), std::string::npos) << head;
  // The four bytes skipped are the blank line that ends the head.
  const std::string body = answer.substr(head_end + 4);
  EXPECT_LT(body.size(), bytes.size()) << "the connection must end before the announced length";
  // What did arrive must be the true beginning of the map, with no filler in place of the lost
  // block.
  EXPECT_TRUE(bytes.starts_with(body));
}

TEST_F(AnchorRoutesTest, ARecordedSizeThatDoesNotMatchTheBlocksCutsTheDownload) {
  // The bytes go out exactly as stored, whether the size recorded for them is too small or
  // too large: the answer announces the recorded size and ends with the connection before
  // reaching it, never as a complete body of the wrong bytes.
  const std::string bytes = testing::TestBytes(2 * kBlockSize + 1000, 5);
  ASSERT_EQ(Code(UploadAnchor("app", "room", bytes)), 10200);
  const std::string id = Anchors().at(0)["_id"];
  for (int64_t recorded : {static_cast<int64_t>(bytes.size()) - 10, static_cast<int64_t>(bytes.size()) + 10}) {
    SCOPED_TRACE(recorded);
    // Only the recorded size changes. The blocks and the hash stay as uploaded, so the two no
    // longer agree.
    ASSERT_TRUE(store_->Update(kAnchorCollection, id, {{"$set", {{"fileSize", recorded}}}}).ok());
    const std::string answer = velmora::testing::RawExchange(
        front_->port(), "GET /vl/live/anchor/download/app/room HTTP/1.1\r\nHost: x\r\n\r\n");
    const size_t head_end = answer.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << answer.substr(0, 200);
    const std::string head = answer.substr(0, head_end);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
    EXPECT_NE(head.find("Content-Length: " + std::to_string(recorded)), std::string::npos) << head;
    const std::string body = answer.substr(head_end + 4);
    // With 10 bytes too few recorded, the blocks hold more than enough to fill the announced
    // length. The body must still fall short of it, so the mismatch has to be noticed before the
    // last announced byte goes out.
    EXPECT_LT(body.size(), static_cast<size_t>(recorded));
    EXPECT_TRUE(bytes.starts_with(body));
  }
}

TEST(AnchorModelTest, ValidateNamesEveryRequiredField) {
  Anchor good{"id", "app", "room", "file", "hash", 3, 1};
  EXPECT_TRUE(good.Validate().ok());
  // Takes a pointer to a string member, so one lambda can blank any of the five fields on a fresh
  // copy of the valid anchor.
  auto blank = [&](std::string Anchor::*m) {
    Anchor a = good;
    // Two blanks and not an empty string, so a check for emptiness alone would let this pass.
    a.*m = "  ";
    return a.Validate();
  };
  for (auto m : {&Anchor::id, &Anchor::appId, &Anchor::roomName, &Anchor::fileName, &Anchor::hash}) {
    Status st = blank(m);
    EXPECT_TRUE(st.IsInvalidArgument());
    EXPECT_EQ(st.message(), "Invalid anchor.");
  }
  Anchor no_time = good;
  // A creation time of zero counts as not set.
  no_time.createTime = 0;
  EXPECT_EQ(no_time.Validate().message(), "Invalid anchor.");
}

}  // namespace
}  // namespace velmora::content
