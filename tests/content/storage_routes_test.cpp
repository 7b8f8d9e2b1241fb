// The storage browsing routes over a real loopback socket: the platform listing with its
// contents cut to the platform, the envelope answers, and the downloads: bit-exact bodies,
// the stored length as Content-Length whatever a document states, attachment names that
// stay well-formed, and clean failures before any byte is sent.
#include "content/library_common.h"
#include "library_fixture.h"

namespace velmora::content {
namespace {

using testing::json;
using testing::Fetch;
using testing::FormPart;
using testing::HttpAnswer;
using testing::HttpCall;

class StorageRoutesTest : public testing::LibraryFixture {
 protected:
  // These routes answer HTTP 200 even when they fail and carry the outcome in "code", as in 10200
  // for success or 10400 for bad parameters. The asset download uses real HTTP statuses, so its
  // answers must not go through this helper.
  json Envelope(const HttpAnswer& a) {
    EXPECT_EQ(a.status, 200) << a.body;
    return json::parse(a.body, nullptr, false);
  }
};

TEST_F(StorageRoutesTest, AssetListKeepsOnlyThePlatformsFirstBundle) {
  // Two bundles share the platform ios, so the cut has to pick one; the checks below expect the
  // first in stored order.
  const std::string both = SaveAsset("app1", {{"uwp", "u.vldb", "u"}, {"ios", "first.vldb", "i1"}, {"ios", "second.vldb", "i2"}});
  // This asset has no ios bundle and must be left out of the listing altogether, not listed with
  // empty contents.
  SaveAsset("app1", {{"uwp", "u.vldb", "u2"}});
  const std::string only = SaveAsset("app1", {{"ios", "o.vldb", "o"}}, {"tagged"});
  json env = Envelope(Get("/vl/storage/asset/list?appId=app1&platform=ios"));
  EXPECT_EQ(env["code"], 10200);
  const json& data = env["data"]["data"];
  // The newest asset comes first. ASSERT is used because the checks below index data[1], which
  // must exist.
  ASSERT_EQ(Ids(data), (std::vector<std::string>{only, both}));
  for (const auto& asset : data) ASSERT_EQ(asset["contents"].size(), 1u) << asset.dump();
  EXPECT_EQ(data[1]["contents"][0]["bundleName"], "first.vldb");
  EXPECT_EQ(data[1]["contents"][0]["platform"], "ios");
  EXPECT_EQ(env["data"]["totalHits"], 2);

  json tagged = Envelope(Get("/vl/storage/asset/list?appId=app1&platform=ios&tags=%20tagged%20,"));
  EXPECT_EQ(Ids(tagged["data"]["data"]), std::vector<std::string>{only});
  json clamped = Envelope(Get("/vl/storage/asset/list?appId=app1&platform=ios&page=0&perPage=1000"));
  EXPECT_EQ(clamped["data"]["page"], 1);
  EXPECT_EQ(clamped["data"]["perPage"], 100);
  json none = Envelope(Get("/vl/storage/asset/list?appId=app1&platform=android"));
  EXPECT_EQ(none["code"], 10200);
  // When nothing matches, the code still says success and "data" is null, so a reader of this
  // listing has to accept null as well as an array.
  EXPECT_TRUE(none["data"]["data"].is_null());

  // The platform is required here and may not be blank, and a page that is not a number is
  // refused, whereas a page of 0 above was raised to 1.
  for (const char* q : {"?appId=app1", "?appId=app1&platform=%20", "?platform=ios", "?appId=app1&platform=ios&page=x"})
    EXPECT_EQ(Envelope(Get(std::string("/vl/storage/asset/list") + q))["code"], 10400) << q;
  EXPECT_EQ(Envelope(Get("/down/vl/storage/asset/list?appId=app1&platform=ios"))["code"], 10500);
}

TEST_F(StorageRoutesTest, RecordingListAnswersThePageInTheEnvelope) {
  const std::string a = SaveRecording("app1", {"x"});
  const std::string b = SaveRecording("app1", {"y"});
  json env = Envelope(Get("/vl/storage/recording/list?appId=app1"));
  EXPECT_EQ(env["code"], 10200);
  EXPECT_EQ(Ids(env["data"]["data"]), (std::vector<std::string>{b, a}));
  EXPECT_EQ(Ids(Envelope(Get("/vl/storage/recording/list?appId=app1&tags=x"))["data"]["data"]),
            std::vector<std::string>{a});
  EXPECT_EQ(Envelope(Get("/vl/storage/recording/list?appId=%20"))["code"], 10400);
  // A number followed by other text is refused as a whole; the leading 2 is not used.
  EXPECT_EQ(Envelope(Get("/vl/storage/recording/list?appId=app1&perPage=2x"))["code"], 10400);
}

TEST_F(StorageRoutesTest, AssetDownloadStreamsTheBundleWithItsStoredLength) {
  // More than one block, so the body crosses block boundaries.
  const std::string content = testing::TestBytes(static_cast<size_t>(kBlockSize) + 12345, 7);
  // The wanted bundle is second, so the download has to choose by platform and not take the first.
  // Its position is also why the update below writes to contents.1.
  const std::string id = SaveAsset("app1", {{"uwp", "u.vldb", "small"}, {"pc", "model.vldb", content}});
  HttpAnswer a = Get("/vl/storage/asset/download?id=" + id + "&platform=pc");
  ASSERT_EQ(a.status, 200);
  EXPECT_TRUE(a.body == content) << "body of " << a.body.size() << " bytes";
  EXPECT_EQ(a.Header("content-length"), std::to_string(content.size()));
  EXPECT_EQ(a.Header("content-type"), "application/octet-stream");
  EXPECT_EQ(a.Header("content-disposition"), "attachment; filename=model.vldb");

  // A document whose bundleSize is wrong: the length sent is the stored one.
  ASSERT_TRUE(store_->Update(kAssetCollection, id, {{"$set", {{"contents.1.bundleSize", 99}}}}).ok());
  // A length of 99 would make the client stop reading long before the end of the body, so the
  // header has to come from the stored content.
  HttpAnswer lying = Get("/vl/storage/asset/download?id=" + id + "&platform=pc");
  ASSERT_EQ(lying.status, 200);
  EXPECT_EQ(lying.Header("content-length"), std::to_string(content.size()));
  EXPECT_EQ(lying.body.size(), content.size());

  // An asset that exists but has no bundle for the platform answers 500, while an unknown asset
  // answers 404. Blank parameters give 400, and no failure carries a body.
  struct Case {
    std::string query;
    long status;
  } cases[] = {
      {"?id=" + id + "&platform=ios", 500},  // no bundle for the platform
      {"?id=missing&platform=pc", 404},
      {"?id=%20&platform=pc", 400},
      {"?id=" + id + "&platform=", 400},
  };
  for (const auto& c : cases) {
    HttpAnswer r = Get("/vl/storage/asset/download" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(r.body, "") << c.query;
  }
}

TEST_F(StorageRoutesTest, ContentNotAllStoredFailsBeforeTheStatus) {
  // A file whose block list names a block that is not stored, and a hash with no list.
  const std::string broken(104, 'd'), unlisted(104, 'e');
  ASSERT_TRUE(fs_->SaveFile(broken, {std::string(104, 'a')}).ok());
  // Both kinds of damage must look the same to the caller: a list that names a missing block, and
  // no list at all.
  for (const auto& hash : {broken, unlisted}) {
    const std::string id = SaveAsset("app1", {{"pc", "p.vldb", "p"}});
    // The asset is first saved with real content and only then pointed at the damaged hash, so
    // nothing but the hash is wrong.
    ASSERT_TRUE(store_->Update(kAssetCollection, id, {{"$set", {{"contents.0.bundleHash", hash}}}}).ok());
    HttpAnswer a = Get("/vl/storage/asset/download?id=" + id + "&platform=pc");
    EXPECT_EQ(a.status, 500) << hash;
    EXPECT_EQ(a.body, "") << hash;

    const std::string rec = SaveRecording("app1", {}, "video bytes", "model bytes");
    ASSERT_TRUE(store_->Update(kRecordingCollection, rec, {{"$set", {{"videoHash", hash}, {"modelHash", hash}}}}).ok());
    // A readable envelope with code 10500 shows that the failure was found before any of the
    // download was sent.
    EXPECT_EQ(Envelope(Get("/vl/storage/recording/video/download?id=" + rec))["code"], 10500) << hash;
    EXPECT_EQ(Envelope(Get("/vl/storage/recording/model/download?id=" + rec))["code"], 10500) << hash;
  }
}

TEST_F(StorageRoutesTest, RecordingDownloadsSendTheStoredContentAndLength) {
  const std::string video = testing::TestBytes(300000, 5), model = testing::TestBytes(777, 6);
  const std::string id = SaveRecording("app1", {}, video, model);
  // The stated sizes lie: the answers still carry the stored lengths.
  ASSERT_TRUE(store_->Update(kRecordingCollection, id, {{"$set", {{"videoSize", 10}, {"modelSize", 1 << 30}}}}).ok());
  // The recording is read back because the test does not choose the file names itself and needs
  // them for the attachment headers.
  Recording r;
  r.SetStorageEngine(store_);
  r.ID = id;
  ASSERT_TRUE(r.GetRecording().ok());

  HttpAnswer v = Get("/vl/storage/recording/video/download?id=" + id);
  ASSERT_EQ(v.status, 200);
  EXPECT_TRUE(v.body == video);
  EXPECT_EQ(v.Header("content-length"), std::to_string(video.size()));
  EXPECT_EQ(v.Header("content-type"), "application/octet-stream");
  EXPECT_EQ(v.Header("content-disposition"), "attachment; filename=" + r.VideoName);

  HttpAnswer m = Get("/vl/storage/recording/model/download?id=" + id);
  ASSERT_EQ(m.status, 200);
  EXPECT_TRUE(m.body == model);
  EXPECT_EQ(m.Header("content-length"), "777");
  EXPECT_EQ(m.Header("content-disposition"), "attachment; filename=" + r.ModelName);

  // A recording without a model answers 10500, whereas a recording that does not exist answers
  // 10404.
  const std::string no_model = SaveRecording("app1", {}, "only video");
  EXPECT_EQ(Envelope(Get("/vl/storage/recording/model/download?id=" + no_model))["code"], 10500);
  EXPECT_EQ(Envelope(Get("/vl/storage/recording/video/download?id=nobody"))["code"], 10404);
  EXPECT_EQ(Envelope(Get("/vl/storage/recording/model/download?id=nobody"))["code"], 10404);
  EXPECT_EQ(Envelope(Get("/vl/storage/recording/video/download?id=%20"))["code"], 10400);
  EXPECT_EQ(Envelope(Get("/down/vl/storage/recording/video/download?id=x"))["code"], 10500);
}

// A name made only of token characters is sent bare; anything else is quoted, including the empty
// name. Quotes and backslashes get a backslash, and CR and LF each become an underscore, so a name
// cannot start a new header line. A name beyond ASCII gets one underscore per byte and a second,
// percent-encoded form: the two bytes of é give "__" and %C3%A9.
TEST(ContentDispositionTest, TokensAsTheyAreOthersQuotedAndEncoded) {
  struct Case {
    std::string name, header;
  } cases[] = {
      {"model.vldb", "attachment; filename=model.vldb"},
      {"a-b_c~1!#$&+^`|.x", "attachment; filename=a-b_c~1!#$&+^`|.x"},
      {"my model.vldb", "attachment; filename=\"my model.vldb\""},
      {"a\"b\\c;d.vldb", "attachment; filename=\"a\\\"b\\\\c;d.vldb\""},
      {"line\r\nSet-Cookie: x", "attachment; filename=\"line__Set-Cookie: x\""},
      {"", "attachment; filename=\"\""},
      {"caf\xc3\xa9.vldb", "attachment; filename=\"caf__.vldb\"; filename*=UTF-8''caf%C3%A9.vldb"},
      {"\xe6\xa8\xa1 型.vldb",
       "attachment; filename=\"___ ___.vldb\"; filename*=UTF-8''%E6%A8%A1%20%E5%9E%8B.vldb"},
  };
  for (const auto& c : cases) EXPECT_EQ(ContentDisposition(c.name), c.header) << c.name;
}

// The same rules are checked through the socket with a name that needs them together: é is
// replaced and encoded, the inner quotes are escaped in the first form and become %22 in the
// second, and the client still reads one header.
TEST_F(StorageRoutesTest, BundleNamesThatAreNoTokenStayOneWellFormedHeader) {
  const std::string id = SaveAsset("app1", {{"uwp", "caf\xc3\xa9 \"v2\".vldb", "bytes"}});
  HttpAnswer a = Get("/vl/storage/asset/download?id=" + id + "&platform=uwp");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "bytes");
  EXPECT_EQ(a.Header("content-disposition"),
            "attachment; filename=\"caf__ \\\"v2\\\".vldb\"; filename*=UTF-8''caf%C3%A9%20%22v2%22.vldb");
}

}  // namespace
}  // namespace velmora::content
