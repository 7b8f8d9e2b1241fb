// The recording pipeline end to end: a hand-over on this side goes through compression,
// the local block store, the upload and the commit at a second instance of this server.
#include "pipeline_fixture.h"

#include <fstream>

#include "content/hashing.h"
#include "media/video_tools.h"
#include "metrics/exposition_check.h"
#include "metrics/server_metrics.h"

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
    std::string progress_error;  // the failed progress record's error
    int stages_done;
  } cases[] = {
      {"upload refused", "not-the-token", "not-the-token",
       "Recording lecture3 upload failed, error: upload block failed, error: 401 Unauthorized",
       "upload: upload block failed, error: 401 Unauthorized", 2},
      {"commit refused", kToken, "not-the-token", "Recording lecture3 commit failed, error: Commit recording failed, status: 401",
       "commit: Commit recording failed, status: 401", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    LogFile log;
    auto progress = metrics::ProgressRegistry::Create();
    LocalPipeline local(dir);
    LocalOptions o;
    o.cloud_url = cloud.Url("");
    o.upload_token = c.upload_token;
    o.commit_token = c.commit_token;
    o.progress = progress;
    local.Start(o);
    PlaceFiles(local, "lecture3");
    ASSERT_EQ(local.HandOver(Submission("lecture3", "lecture3.mp4", "lecture3.model", "refusedApp")).status, 200);
    RecordingSubmit r = local.WaitFinal("lecture3");
    EXPECT_EQ(r.Status, STATUS_FAILED);
    EXPECT_NE(log.Text().find(c.line), std::string::npos) << log.Text();
    // The progress record ends failed with the stage's error, the stages before it done.
    json record;
    EXPECT_TRUE(Eventually([&] {
      record = RecordingProgress(*progress, r.ID);
      return record.value("state", "") == "failed";
    })) << record.dump();
    EXPECT_EQ(record.value("error", ""), c.progress_error);
    EXPECT_EQ(record.value("done", -1), c.stages_done);
    EXPECT_EQ(record.value("total", -1), 4);
    local.Stop();
  }
  EXPECT_EQ(CloudRecordings(cloud, "refusedApp")["totalHits"], 0);
}

// Each item's progress: the stage it is in while it waits there (the upload, while the
// cloud is down), then done with every stage counted, as /debug/tasks and /metrics show it.
TEST_F(RecordingPipelineTest, ProgressShowsTheStageAnItemIsInAndItsEnd) {
  ServerProcess cloud(VELMORA_SERVER_EXE, kToken);  // not started yet: the upload waits
  LogFile log;
  metrics::ServerMetrics metrics;
  LocalPipeline local(dir_);
  LocalOptions o;
  o.cloud_url = cloud.Url("");
  o.progress = metrics.progress;
  local.Start(o);
  PlaceFiles(local, "lecture6");
  ASSERT_EQ(local.HandOver(Submission("lecture6", "lecture6.mp4", "lecture6.model", "progressApp")).status, 200);
  const std::string id = local.Find("lecture6").ID;
  ASSERT_FALSE(id.empty());

  json record;
  ASSERT_TRUE(Eventually([&] {
    record = RecordingProgress(*metrics.progress, id);
    return record.value("state", "") == "upload";
  })) << record.dump() << log.Text();
  EXPECT_EQ(record["done"], 2);  // compressed and saved
  EXPECT_EQ(record["total"], 4);
  EXPECT_EQ(record["unit"], "steps");
  EXPECT_EQ(record["ended"], 0);
  EXPECT_EQ(local.Find("lecture6").Status, STATUS_SAVED);
  metrics::testing::Parsed parsed = metrics::testing::ParseExposition(metrics.Exposition());
  ASSERT_TRUE(parsed.ok) << parsed.error;
  EXPECT_EQ(parsed.types.value("velmora_tasks", ""), "gauge");
  EXPECT_EQ(parsed.Value("velmora_tasks", {{"kind", "recording"}, {"state", "upload"}}), 1);
  EXPECT_EQ(parsed.Value("velmora_task_units_total", {{"kind", "recording"}, {"unit", "steps"}}), 2);
  EXPECT_EQ(parsed.Value("velmora_tasks_finished_total", {{"kind", "recording"}, {"outcome", "done"}}), 0);

  cloud.Start();
  ASSERT_TRUE(cloud.WaitReady());
  ASSERT_TRUE(Eventually([&] {
    record = RecordingProgress(*metrics.progress, id);
    return record.value("state", "") == "done";
  })) << record.dump() << log.Text();
  EXPECT_EQ(record["done"], 4);
  EXPECT_EQ(record["error"], "");
  EXPECT_GT(record["ended"].get<int64_t>(), 0);
  EXPECT_EQ(local.Find("lecture6").Status, STATUS_SUCCEEDED);
  parsed = metrics::testing::ParseExposition(metrics.Exposition());
  ASSERT_TRUE(parsed.ok) << parsed.error;
  EXPECT_FALSE(parsed.Has("velmora_tasks", {{"kind", "recording"}, {"state", "upload"}}));
  EXPECT_EQ(parsed.Value("velmora_tasks", {{"kind", "recording"}, {"state", "running"}}), 0);
  EXPECT_EQ(parsed.Value("velmora_tasks_finished_total", {{"kind", "recording"}, {"outcome", "done"}}), 1);
  EXPECT_EQ(parsed.Value("velmora_tasks_finished_total", {{"kind", "recording"}, {"outcome", "failed"}}), 0);
  EXPECT_EQ(parsed.Value("velmora_task_units_total", {{"kind", "recording"}, {"unit", "steps"}}), 4);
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
  auto progress = metrics::ProgressRegistry::Create();
  LocalPipeline local(dir_);
  LocalOptions o;
  o.cloud_url = "http://127.0.0.1:9";  // never reached
  o.progress = progress;
  local.Start(o);
  RecordingSubmit r = local.WaitFinal("lecture4");
  EXPECT_EQ(r.Status, STATUS_FAILED);
  EXPECT_NE(log.Text().find("Video " + dir_.str() + "/rec/gone.mp4 compress failed, error: can not read the input video file."),
            std::string::npos)
      << log.Text();
  // Resumed at compression, the progress record fails there with the workers' message.
  json record;
  EXPECT_TRUE(Eventually([&] {
    record = RecordingProgress(*progress, r.ID);
    return record.value("state", "") == "failed";
  })) << record.dump();
  EXPECT_EQ(record.value("error", ""), "compress: can not read the input video file.");
  EXPECT_EQ(record.value("done", -1), 0);
  EXPECT_EQ(progress->Summary()["recording"].finished_failed, 1u);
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
  // The server's task page shows the resumed submission: the two stages before the restart
  // shown as done, only the two run since counted in the metrics.
  const std::string diag = "http://127.0.0.1:" + std::to_string(server.diag_port());
  json record;
  EXPECT_TRUE(Eventually([&] {
    HttpAnswer tasks = Fetch(HttpCall{"GET", diag + "/debug/tasks", {}, {}, {}});
    record = json();
    for (const json& t : json::parse(tasks.body, nullptr, false)) {
      if (t.is_object() && t.value("kind", "") == "recording") record = t;
    }
    return record.value("state", "") == "done";
  })) << record.dump();
  EXPECT_EQ(record.value("done", -1), 4);
  EXPECT_EQ(record.value("total", -1), 4);
  EXPECT_EQ(record.value("unit", ""), "steps");
  metrics::testing::Parsed parsed =
      metrics::testing::ParseExposition(Fetch(HttpCall{"GET", diag + "/metrics", {}, {}, {}}).body);
  ASSERT_TRUE(parsed.ok) << parsed.error;
  EXPECT_EQ(parsed.Value("velmora_tasks_finished_total", {{"kind", "recording"}, {"outcome", "done"}}), 1);
  EXPECT_EQ(parsed.Value("velmora_task_units_total", {{"kind", "recording"}, {"unit", "steps"}}), 2);
  EXPECT_EQ(server.Terminate(), 0);
  json page = CloudRecordings(cloud, "restartApp");
  ASSERT_EQ(page["totalHits"], 1) << page.dump();

  std::shared_ptr<store::EmbeddedStore> s;
  ASSERT_TRUE(store::EmbeddedStore::Open(server.dir().str() + "/data/db/VelmoraDB.sqlite", &s).ok());
  store::Document doc;
  ASSERT_TRUE(s->FindOne(kLectureSubmitCollection, json{{"name", "lecture5"}}, &doc).ok());
  EXPECT_EQ(doc["status"], STATUS_SUCCEEDED);
  EXPECT_EQ(page["data"][0]["videoHash"], doc["videoHash"]);
  EXPECT_EQ(record.value("id", ""), doc["_id"]);
  // Compressed once: the resumed run began at the upload stage.
  const std::string text = server.LogText();
  EXPECT_EQ(text.find("Now compress recording video"), text.rfind("Now compress recording video"));
}

}  // namespace
}  // namespace velmora::pipeline::testing
