// The recording pipeline end to end: a hand-over on this side goes through compression,
// the local block store, the upload and the commit at a second instance of this server.
#include "pipeline_fixture.h"

#include <fstream>

#include "content/hashing.h"
#include "media/video_tools.h"

namespace velmora::pipeline::testing {
namespace {

class RecordingPipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clip_ = media::testing::MakeClip(clips_.path());
    model_ = "model track of the lecture, any bytes will do";
  }

  // Copies the clip and a model file into the local recordings folder under stem.
  void PlaceFiles(const LocalPipeline& local, const std::string& stem) {
    fs::create_directories(local.recordings());
    fs::copy_file(clip_, local.recordings() + "/" + stem + ".mp4", fs::copy_options::overwrite_existing);
    std::ofstream(local.recordings() + "/" + stem + ".model", std::ios::binary) << model_;
  }

  TempDir clips_;
  TempDir dir_;
  std::string clip_;
  std::string model_;
};

TEST_F(RecordingPipelineTest, AHandOverEndsSucceededAndTheCloudListsAndStreamsIt) {
  ServerProcess cloud(VELMORA_SERVER_EXE, kToken);
  cloud.Start();
  ASSERT_TRUE(cloud.WaitReady());
  LogFile log;
  LocalPipeline local(dir_);
  LocalOptions o;
  o.cloud_url = cloud.Url("/");  // a trailing "/" must not reach the commit's path
  local.Start(o);
  PlaceFiles(local, "lecture1");

  // A relative video name resolves inside the recordings folder; the model is absolute.
  HttpAnswer a = local.HandOver(Submission("lecture1", "lecture1.mp4", local.recordings() + "/lecture1.model"));
  ASSERT_EQ(a.status, 200) << a.body;
  RecordingSubmit r = local.WaitFinal("lecture1");
  ASSERT_EQ(r.Status, STATUS_SUCCEEDED) << log.Text();

  // The submission as stored: the files checked, the stages' results.
  EXPECT_EQ(r.AppId, "recApp");
  EXPECT_EQ(r.VideoName, fs::canonical(local.recordings() + "/lecture1.mp4").string());
  ASSERT_TRUE(fs::exists(r.CompressedVideoName));  // is_local: the compressed video stays
  EXPECT_EQ(r.VideoHash, content::HashBytes(velmora::testing::ReadFile(r.CompressedVideoName)));
  EXPECT_EQ(r.VideoSize, static_cast<int64_t>(fs::file_size(r.CompressedVideoName)));
  EXPECT_EQ(r.ModelHash, content::HashBytes(model_));
  EXPECT_EQ(r.ModelSize, static_cast<int64_t>(model_.size()));
  EXPECT_GE(r.LastModifyTime, r.CreateTime);
  // The raw files are never removed.
  EXPECT_TRUE(fs::exists(local.recordings() + "/lecture1.mp4"));
  EXPECT_TRUE(fs::exists(local.recordings() + "/lecture1.model"));

  const std::string text = log.Text();
  for (const std::string& line : std::vector<std::string>{"Now compress recording video: " + r.VideoName, "Video " + r.VideoName + " compressed.",
                                 "Recording lecture1 saved to local.", "Now upload recording(lecture1) content to cloud.",
                                 "Recording lecture1 uploaded.", "Now commit recording lecture1",
                                 "Recording lecture1 committed."}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }

  // The cloud holds the recording, its content and its stream.
  json page = CloudRecordings(cloud, "recApp");
  ASSERT_EQ(page["totalHits"], 1) << page.dump();
  const json& doc = page["data"][0];
  EXPECT_EQ(doc["name"], "lecture1");
  EXPECT_EQ(doc["description"], "a lecture");
  EXPECT_EQ(doc["client"], "hololens-1");
  EXPECT_EQ(doc["videoHash"], r.VideoHash);
  EXPECT_EQ(doc["modelHash"], r.ModelHash);
  EXPECT_EQ(doc["videoSize"], r.VideoSize);
  EXPECT_EQ(doc["modelSize"], r.ModelSize);
  EXPECT_EQ(doc["duration"], 3);
  EXPECT_EQ(doc["modelOffset"], 2);
  EXPECT_EQ(doc["originalVideoName"], r.VideoName);
  EXPECT_EQ(doc["originalModelName"], r.ModelName);
  HttpAnswer model = Fetch(HttpCall{"GET", cloud.Url("/vl/storage/files/download?hash=" + r.ModelHash), {}, {}, {}});
  EXPECT_EQ(model.status, 200);
  EXPECT_TRUE(model.body == model_);
  const std::string sub = doc["hlsSubLocation"];
  HttpAnswer playlist = Fetch(HttpCall{"GET", cloud.Url("/hls/" + sub + "/" + doc["hlsM3u8File"].get<std::string>()), {}, {}, {}});
  ASSERT_EQ(playlist.status, 200);
  const size_t seg = playlist.body.find(r.VideoHash + "0.ts");
  ASSERT_NE(seg, std::string::npos) << playlist.body;
  HttpAnswer segment = Fetch(HttpCall{"GET", cloud.Url("/hls/" + sub + "/" + r.VideoHash + "0.ts"), {}, {}, {}});
  EXPECT_EQ(segment.status, 200);
  EXPECT_GT(segment.body.size(), 0u);
}

TEST_F(RecordingPipelineTest, NotLocalPublishesTheStreamHereAndRemovesTheCompressedVideo) {
  ServerProcess cloud(VELMORA_SERVER_EXE, kToken);
  cloud.Start();
  ASSERT_TRUE(cloud.WaitReady());
  LogFile log;
  LocalPipeline local(dir_);
  auto streaming = std::make_shared<util::ThreadPoolExecutor>(1);
  LocalOptions o;
  o.cloud_url = cloud.Url("");
  o.is_local = false;
  o.streaming = streaming;
  local.Start(o);
  PlaceFiles(local, "lecture2");
  ASSERT_EQ(local.HandOver(Submission("lecture2", "lecture2.mp4", "lecture2.model")).status, 200);
  RecordingSubmit r = local.WaitFinal("lecture2");
  ASSERT_EQ(r.Status, STATUS_SUCCEEDED) << log.Text();
  // The local streaming task was started once "SAVED" was stored: wait for it to end.
  ASSERT_TRUE(streaming->Join(std::chrono::minutes(4)));
  EXPECT_FALSE(fs::exists(r.CompressedVideoName));
  const fs::path playlist = fs::path(local.stream()) / media::CalHLSSubDir(r.VideoHash) / (r.VideoHash + ".m3u8");
  EXPECT_TRUE(fs::exists(playlist)) << log.Text();
  EXPECT_EQ(log.Text().find("preparing local streaming failed"), std::string::npos);
  EXPECT_TRUE(fs::exists(local.recordings() + "/lecture2.mp4"));
}

TEST_F(RecordingPipelineTest, ACloudThatRefusesTheTokenEndsFailedWithoutRetrying) {
  ServerProcess cloud(VELMORA_SERVER_EXE, kToken);
  cloud.Start();
  ASSERT_TRUE(cloud.WaitReady());
  struct Case {
    const char* what;
    std::string upload_token, commit_token, line;
  } cases[] = {
      {"upload refused", "not-the-token", "not-the-token",
       "Recording lecture3 upload failed, error: upload block failed, error: 401 Unauthorized"},
      {"commit refused", kToken, "not-the-token", "Recording lecture3 commit failed, error: Commit recording failed, status: 401"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    LogFile log;
    LocalPipeline local(dir);
    LocalOptions o;
    o.cloud_url = cloud.Url("");
    o.upload_token = c.upload_token;
    o.commit_token = c.commit_token;
    local.Start(o);
    PlaceFiles(local, "lecture3");
    ASSERT_EQ(local.HandOver(Submission("lecture3", "lecture3.mp4", "lecture3.model", "refusedApp")).status, 200);
    RecordingSubmit r = local.WaitFinal("lecture3");
    EXPECT_EQ(r.Status, STATUS_FAILED);
    EXPECT_NE(log.Text().find(c.line), std::string::npos) << log.Text();
    local.Stop();
  }
  EXPECT_EQ(CloudRecordings(cloud, "refusedApp")["totalHits"], 0);
}

// A stored submission whose raw video is gone by the time it is compressed (here: resumed
// after a restart) fails at compression with the transcode workers' message.
TEST_F(RecordingPipelineTest, AMissingVideoEndsFailedAtCompression) {
  LogFile log;
  {
    std::shared_ptr<store::EmbeddedStore> s;
    ASSERT_TRUE(store::EmbeddedStore::Open(dir_.str() + "/local.sqlite", &s).ok());
    RecordingSubmit r;
    r.Name = "lecture4";
    r.VideoName = dir_.str() + "/rec/gone.mp4";
    r.ModelName = dir_.str() + "/rec/gone.model";
    r.Init();
    ASSERT_TRUE(SubmitStore(s).PreSave(r).ok());
  }
  LocalPipeline local(dir_);
  LocalOptions o;
  o.cloud_url = "http://127.0.0.1:9";  // never reached
  local.Start(o);
  RecordingSubmit r = local.WaitFinal("lecture4");
  EXPECT_EQ(r.Status, STATUS_FAILED);
  EXPECT_NE(log.Text().find("Video " + dir_.str() + "/rec/gone.mp4 compress failed, error: can not read the input video file."),
            std::string::npos)
      << log.Text();
}

// A server killed while its cloud was down leaves the submission "SAVED"; after a restart
// with the cloud up it is uploaded from its stored hashes and committed.
TEST_F(RecordingPipelineTest, ASavedSubmissionIsUploadedAndCommittedAfterARestart) {
  ServerProcess cloud(VELMORA_SERVER_EXE, kToken);  // not started yet: the cloud is down
  TempDir rec;
  fs::copy_file(clip_, rec.str() + "/lecture5.mp4");
  std::ofstream(rec.str() + "/lecture5.model", std::ios::binary) << model_;
  ServerProcess server(VELMORA_SERVER_EXE, kToken,
                       "cloud_server = \"" + cloud.Url("/") + "\"\nrecordings_dir = \"" + rec.str() + "\"\n" +
                           "[hls_conf]\ntrans_video_scale = \"-2:120\"\ntrans_video_rate = 300\n");
  server.Start();
  ASSERT_TRUE(server.WaitReady());
  HttpAnswer a = Fetch(HttpCall{"POST", server.Url("/vl/ready/go"), {}, {},
                                {FormPart{"content", Submission("lecture5", "lecture5.mp4", "lecture5.model", "restartApp"), "", ""}}});
  ASSERT_EQ(a.status, 200);
  // "SAVED" is stored before the upload stage takes the submission and says so.
  ASSERT_TRUE(Eventually([&] {
    return server.LogText().find("Now upload recording(lecture5) content to cloud.") != std::string::npos;
  })) << server.LogText();
  server.Kill();

  cloud.Start();
  ASSERT_TRUE(cloud.WaitReady());
  server.Start();
  ASSERT_TRUE(server.WaitReady());
  ASSERT_TRUE(Eventually([&] { return server.LogText().find("Recording lecture5 committed.") != std::string::npos; }))
      << server.LogText();
  EXPECT_EQ(server.Terminate(), 0);
  json page = CloudRecordings(cloud, "restartApp");
  ASSERT_EQ(page["totalHits"], 1) << page.dump();

  std::shared_ptr<store::EmbeddedStore> s;
  ASSERT_TRUE(store::EmbeddedStore::Open(server.dir().str() + "/data/db/VelmoraDB.sqlite", &s).ok());
  store::Document doc;
  ASSERT_TRUE(s->FindOne(kLectureSubmitCollection, json{{"name", "lecture5"}}, &doc).ok());
  EXPECT_EQ(doc["status"], STATUS_SUCCEEDED);
  EXPECT_EQ(page["data"][0]["videoHash"], doc["videoHash"]);
  // Compressed once: the resumed run began at the upload stage.
  const std::string text = server.LogText();
  EXPECT_EQ(text.find("Now compress recording video"), text.rfind("Now compress recording video"));
}

}  // namespace
}  // namespace velmora::pipeline::testing
