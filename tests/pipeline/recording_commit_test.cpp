// The recording commit over a real loopback front, with the real media tools (ffmpeg on a
// 3 s clip made once for the suite) behind it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "content/content_models.h"
#include "content/hashing.h"
#include "content/recording_routes.h"
#include "media/media_fixture.h"
#include "media/video_tools.h"
#include "pipeline/recording_media.h"
#include "store/embedded_store.h"
#include "support/loopback_front.h"
#include "support/test_support.h"

namespace velmora::pipeline {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using velmora::testing::Fetch;
using velmora::testing::HttpAnswer;
using velmora::testing::HttpCall;
using velmora::testing::TempDir;

// Drives the recording commit route with real HTTP requests and checks the status, the body, the
// stored document and the files left on disk. SetUp gives each test its own database, block store
// and media folders, while the clip is shared by the suite. A test takes the body from Valid(),
// changes some fields and posts it; content it needs is first put straight into the block store by
// Store or StoreClip, whose hash then goes into the body. The last test builds a front of its own
// over the same block store, with a stub for the media work.
class RecordingCommitTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    clip_dir_ = new TempDir();
    clip_ = new std::string(media::testing::MakeClip(clip_dir_->path()));
  }
  static void TearDownTestSuite() {
    delete clip_;
    delete clip_dir_;
  }

  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so without a clip no test goes on
    // to commit an empty path.
    ASSERT_FALSE(clip_->empty());
    std::shared_ptr<store::EmbeddedStore> s;
    ASSERT_TRUE(store::EmbeddedStore::Open(dir_.str() + "/db.sqlite", &s).ok());
    ASSERT_TRUE(content::EnsureIndexes(*s).ok());
    fs_ = std::make_shared<content::FileSystem>(s, dir_.str() + "/blocks");
    hls_.WorkDir = dir_.str() + "/work";
    hls_.HlsDir = dir_.str() + "/stream";
    // With a 3 s clip, one-second steps give several screenshots, which the check for at least two
    // covers depends on.
    hls_.ScreenshotInterval = 1;
    hls_.HlsTime = 1;
    auto router = std::make_shared<net::Router>();
    // The access check in these tests: any other value of the header, or none, is answered with
    // 401.
    Handler guard = [](Request& req, Response& res) {
      if (req.headers.Get("X-Test-Pass") != "yes") res.Status(401);
    };
    content::RegisterRecordingRoutes(*router, guard, fs_);
    // hls_ must be filled in before this call, which hands it to the real media work.
    content::RegisterRecordingCommitRoute(*router, guard, fs_, MakeRecordingMedia(fs_, hls_),
                                          std::make_shared<util::ThreadPoolExecutor>(2));
    front_ = std::make_unique<velmora::testing::LoopbackFront>(router);
  }

  HttpAnswer Commit(const std::string& body, bool pass = true) {
    std::vector<std::string> headers;
    if (pass) headers.push_back("X-Test-Pass: yes");
    return Fetch(HttpCall{"POST", front_->Url("/recordings/commit"), headers, body, {}});
  }

  // Returns the hash a commit body must carry to refer to these bytes. EXPECT is used because
  // ASSERT cannot return from a function with a result, so after a failed save the test still runs
  // on.
  std::string Store(const std::string& bytes) {
    std::string hash;
    std::vector<std::string> blocks;
    EXPECT_TRUE(fs_->SaveContent(bytes, &hash, &blocks).ok());
    return hash;
  }
  std::string StoreClip() {
    std::string hash;
    std::vector<std::string> blocks;
    EXPECT_TRUE(fs_->SaveLocalFile(*clip_, &hash, &blocks).ok());
    return hash;
  }

  // A body that passes every rule, for the cases to spoil one field of.
  static json Valid() {
    // The two hashes are well formed, 104 lower-case characters, but nothing is stored under them.
    // Posted unchanged, this body passes the rules and is then answered 202 for missing content.
    return json{{"name", "lecture"},         {"description", "d"},  {"appId", "recApp"},
                {"client", "hololens-1"},    {"tags", {"a", "b"}},  {"meta", {{"k", "v"}}},
                {"recordTime", 1700000000},  {"videoHash", std::string(104, 'a')},
                {"originalVideoName", "C:\\rec\\v.mp4"}, {"videoSize", 10}, {"duration", 3},
                {"modelHash", std::string(104, 'b')},    {"modelSize", 5},
                {"originalModelName", "m.bin"},          {"modelOffset", 7}};
  }

  static TempDir* clip_dir_;
  static std::string* clip_;
  // Declared ahead of fs_ and front_, so it is destroyed after them and the folder outlives the
  // front and the store that use it.
  TempDir dir_;
  HlsConf hls_;
  std::shared_ptr<content::FileSystem> fs_;
  std::unique_ptr<velmora::testing::LoopbackFront> front_;
};

TempDir* RecordingCommitTest::clip_dir_ = nullptr;
std::string* RecordingCommitTest::clip_ = nullptr;

TEST_F(RecordingCommitTest, RulesApplyInTheirOrderAndBadShapesAnswerWithoutText) {
  // Both strings spoil one thing only: upper has the right length of 104 but one capital letter,
  // and padded is a good hash with a space at each end, which shows that the hash is not trimmed
  // before the check.
  const std::string upper = "A" + std::string(103, 'a');
  const std::string padded = " " + std::string(104, 'a') + " ";
  // A patch that breaks two rules pins their order by the one message that comes back. Chained
  // together, the cases put hash before record time, then video size, model size, duration and
  // tags.
  struct Case {
    const char* what;
    json patch;
    std::string message;
  } cases[] = {
      {"bad app id beats a negative size", {{"appId", "a-b"}, {"videoSize", -1}}, "invalid app id"},
      {"long description", {{"description", std::string(1025, 'x')}}, "description too long"},
      {"upper-case video hash", {{"videoHash", upper}}, "invalid file hash format"},
      {"padded video hash", {{"videoHash", padded}}, "invalid file hash format"},
      {"short model hash", {{"modelHash", "abc"}}, "invalid file hash format"},
      {"hash before record time", {{"videoHash", upper}, {"recordTime", -1}}, "invalid file hash format"},
      {"negative record time", {{"recordTime", -1}, {"videoSize", -1}}, "invalid video record time"},
      {"negative video size", {{"videoSize", -1}, {"modelSize", -1}}, "invalid video size"},
      {"negative model size", {{"modelSize", -1}, {"duration", -1}}, "invalid model size"},
      {"negative duration", {{"duration", -1}, {"tags", json::array({"x", "x", "x", "x", "x", "x", "x", "x", "x", "x", "x"})}},
       "invalid video duration"},
      {"eleven tags", {{"tags", json::array({"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"})}}, "invalid tags"},
      {"a tag of 21 bytes", {{"tags", json::array({std::string(21, 't')})}}, "invalid tags"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    json body = Valid();
    // update replaces the patched top-level keys and leaves the others valid, so the message can
    // only come from a patched field.
    body.update(c.patch);
    HttpAnswer a = Commit(body.dump());
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, c.message);
  }
  // Another shape: no text at all.
  for (const std::string& body : std::vector<std::string>{"not json", "[1,2]", R"({"videoSize":"10"})", R"({"duration":1.5})",
                                 R"({"tags":[1]})", R"({"meta":{"k":1}})"}) {
    SCOPED_TRACE(body);
    HttpAnswer a = Commit(body);
    EXPECT_EQ(a.status, 400);
    // The status is the same 400 as for a broken rule; only the empty text tells a body of the
    // wrong shape apart.
    EXPECT_EQ(a.body, "");
  }
  // The body itself is valid, so the 401 can come only from the guard.
  EXPECT_EQ(Commit(Valid().dump(), false).status, 401);
}

TEST_F(RecordingCommitTest, ContentNotStoredIsNamedIn202AndNothingIsSaved) {
  json body = Valid();
  body["appId"] = "a-bcd";  // the id pattern is searched: "bcd" passes
  HttpAnswer none = Commit(body.dump());
  ASSERT_EQ(none.status, 202) << none.body;
  EXPECT_EQ(json::parse(none.body), (json{{"videoFile", std::string(104, 'a')}, {"modelFile", std::string(104, 'b')}}));

  // Once the video is stored, only the model is still named in the answer. The body still says 10
  // bytes for 16 stored ones, and that does not change the outcome.
  body["videoHash"] = Store("some video bytes");
  HttpAnswer model_missing = Commit(body.dump());
  ASSERT_EQ(model_missing.status, 202);
  EXPECT_EQ(json::parse(model_missing.body), (json{{"videoFile", ""}, {"modelFile", std::string(104, 'b')}}));

  body["videoHash"] = std::string(104, 'c');
  body["modelHash"] = "";  // no model: only the video is asked for
  HttpAnswer video_missing = Commit(body.dump());
  ASSERT_EQ(video_missing.status, 202);
  EXPECT_EQ(json::parse(video_missing.body), (json{{"videoFile", std::string(104, 'c')}, {"modelFile", ""}}));

  // The list route takes a form field rather than JSON. It is asked for the same app id as the
  // three commits above, so a document saved by one of them would be counted.
  HttpAnswer listed = Fetch(HttpCall{"POST", front_->Url("/recordings/list"),
                                     {"X-Test-Pass: yes", "Content-Type: application/x-www-form-urlencoded"},
                                     "appId=a-bcd", {}});
  EXPECT_EQ(json::parse(listed.body)["totalHits"], 0);
}

TEST_F(RecordingCommitTest, ACommitBuildsCoversAndTheStreamAndSavesTheDocument) {
  const std::string video_hash = StoreClip();
  const std::string model_hash = Store("model track bytes");
  json body = Valid();
  body["videoHash"] = video_hash;
  body["modelHash"] = model_hash;
  HttpAnswer a = Commit(body.dump());
  ASSERT_EQ(a.status, 200) << a.body;
  json doc = json::parse(a.body);
  EXPECT_EQ(doc["id"].get<std::string>().size(), 52u);
  EXPECT_EQ(doc["name"], "lecture");
  EXPECT_EQ(doc["client"], "hololens-1");
  // The body has no recorder id, so the document carries an empty one.
  EXPECT_EQ(doc["recorderId"], "");
  EXPECT_EQ(doc["isPublished"], false);
  EXPECT_EQ(doc["tags"], json::array({"a", "b"}));
  EXPECT_EQ(doc["meta"], (json{{"k", "v"}}));
  // The sum of the sizes the body declares, 10 + 5, not of the stored content: the model alone is
  // 17 bytes.
  EXPECT_EQ(doc["size"], 15);
  EXPECT_EQ(doc["videoName"], video_hash + ".mp4");
  EXPECT_EQ(doc["modelName"], model_hash + ".model");
  EXPECT_EQ(doc["originalVideoName"], "C:\\rec\\v.mp4");
  EXPECT_EQ(doc["modelOffset"], 7);
  EXPECT_EQ(doc["hlsM3u8File"], video_hash + ".m3u8");
  EXPECT_EQ(doc["hlsSubLocation"], media::CalHLSSubDir(video_hash));
  // One screenshot a second of a 3 s clip: covers, each with its thumbnail.
  ASSERT_TRUE(doc["covers"].is_array());
  EXPECT_GE(doc["covers"].size(), 2u);
  // Equal lengths let covers and thumbnails be paired by index; the next check makes sure the
  // first pair is not the same image twice.
  EXPECT_EQ(doc["covers"].size(), doc["thumbnails"].size());
  EXPECT_NE(doc["covers"][0], doc["thumbnails"][0]);
  // The stream is published; the job's work files and the rebuilt video are gone.
  const fs::path playlist = fs::path(hls_.HlsDir) / media::CalHLSSubDir(video_hash) / (video_hash + ".m3u8");
  ASSERT_TRUE(fs::exists(playlist));
  EXPECT_NE(velmora::testing::ReadFile(playlist).find("#EXTM3U"), std::string::npos);
  // is_empty throws for a folder that does not exist, so the work folder itself must remain and
  // only its contents go.
  EXPECT_TRUE(fs::is_empty(hls_.WorkDir));

  // Reads the document back from the store by its id, so the checks do not rest on the answer
  // alone.
  content::Recording stored;
  stored.SetStorageEngine(fs_->GetStorageEngine());
  stored.ID = doc["id"];
  ASSERT_TRUE(stored.GetRecording().ok());
  EXPECT_EQ(stored.VideoHash, video_hash);
  EXPECT_EQ(*stored.Covers, doc["covers"].get<std::vector<std::string>>());

  // Without a model: ".model" and an empty hash.
  body["modelHash"] = "";
  // This commits the same video a second time, so it also shows that a video whose stream is
  // already published is accepted again.
  HttpAnswer no_model = Commit(body.dump());
  ASSERT_EQ(no_model.status, 200) << no_model.body;
  EXPECT_EQ(json::parse(no_model.body)["modelName"], ".model");
  EXPECT_EQ(json::parse(no_model.body)["modelHash"], "");
}

TEST_F(RecordingCommitTest, ContentThatIsNoVideoFailsWithoutADocument) {
  json body = Valid();
  // The bytes are stored, so the commit gets past the 202 answer for missing content and fails in
  // the media work.
  body["videoHash"] = Store("these bytes are not a video at all");
  body["modelHash"] = "";
  HttpAnswer a = Commit(body.dump());
  EXPECT_EQ(a.status, 500);
  content::Recording r;
  r.SetStorageEngine(fs_->GetStorageEngine());
  r.AppId = "recApp";
  // Starts at -1 so that a Count that never sets it cannot pass for zero documents.
  int64_t n = -1;
  ASSERT_TRUE(r.Count(&n).ok());
  EXPECT_EQ(n, 0);
}

// How each failure of the media work is answered, with a stand-in for the media tools (a
// screenshot over 20 MiB or one no thumbnail can be made of is hard to make with ffmpeg).
TEST_F(RecordingCommitTest, EachMediaFailureHasItsAnswerAndTheRebuiltVideoGoes) {
  using Step = content::RecordingMediaStep;
  // The step and the kind of failure together choose the answer. At the covers step an invalid
  // argument gives 400 and an I/O error 500, both without text; only the stream step passes its
  // message on.
  struct Case {
    const char* what;
    Step step;
    util::Status failure;
    long code;
    std::string body;
  } cases[] = {
      {"screenshots", Step::kScreenshots, util::Status::IOError("ffmpeg failed"), 500, ""},
      {"screenshot too large", Step::kCovers, util::Status::InvalidArgument("screenshot too large"), 400, ""},
      {"no thumbnail", Step::kCovers, util::Status::InvalidArgument("cannot decode"), 400, ""},
      {"image store down", Step::kCovers, util::Status::IOError("store is down"), 500, ""},
      {"stream", Step::kHls, util::Status::IOError("bad HLS files"), 500, "bad HLS files"},
  };
  const std::string video_hash = Store("stand-in video bytes");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string seen;
    // Stands in for the media work: it notes the path of the rebuilt video, checks that the file
    // holds the stored bytes at that moment, then reports the case's step and failure. It holds
    // this iteration's locals by reference, which works because the front is declared later and so
    // destroyed first.
    content::RecordingMedia media = [&](const std::string& video, content::Recording* rec, Step* failed) {
      seen = video;
      EXPECT_EQ(velmora::testing::ReadFile(video), "stand-in video bytes");
      EXPECT_EQ(rec->VideoHash, video_hash);
      *failed = c.step;
      return c.failure;
    };
    auto router = std::make_shared<net::Router>();
    // The guard does nothing here, so the request below needs no pass header.
    content::RegisterRecordingCommitRoute(*router, [](Request&, Response&) {}, fs_, media,
                                          std::make_shared<util::ThreadPoolExecutor>(1));
    velmora::testing::LoopbackFront front(router);
    json body = Valid();
    body["videoHash"] = video_hash;
    body["modelHash"] = "";
    HttpAnswer a = Fetch(HttpCall{"POST", front.Url("/recordings/commit"), {}, body.dump(), {}});
    EXPECT_EQ(a.status, c.code);
    EXPECT_EQ(a.body, c.body);
    // Needed before the next check: had the stub never run, the path would be empty and "does not
    // exist" would hold without proving that the file was removed.
    ASSERT_FALSE(seen.empty());
    EXPECT_FALSE(fs::exists(seen));
  }
}

}  // namespace
}  // namespace velmora::pipeline
