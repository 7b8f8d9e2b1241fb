// The recorder's hand-over (/vl/ready/go) and the submissions' decoding and storage, without
// running the stages: the consumers are not started, so what is handed over stays queued.
#include "pipeline_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "../content/content_fixture.h"

namespace velmora::pipeline::testing {
namespace {

// The status line's code of a hand-over sent from the given local address to 127.0.0.1:port.
int HandOverFrom(const char* source, uint16_t port, const std::string& content) {
  // Escaping keeps an "&", "=" or "+" inside the JSON from being read as form syntax. The
  // Content-Length below has to count this escaped text, not the raw content.
  const std::string body = "content=" + util::FormEscape(content);
  // "Connection: close" matters to the read loop further down: it has no length to go by and reads
  // until the server ends the stream.
  const std::string request = "POST /vl/ready/go HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  // The port stays zero, so bind() fixes just the source address and the system picks a free port.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &local.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  std::string answer;
  // The order carries the purpose: binding before connecting makes the server see the chosen
  // source address. A failing step skips the rest and leaves the answer empty, which ends as -1.
  // MSG_NOSIGNAL turns a connection closed early into an error return instead of a signal that
  // would end the test program, and a partly sent request counts as a failure.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    // The answer may come in several pieces; both the end of the stream (0) and an error (-1) end
    // the loop.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // In "HTTP/1.1 403 ..." the prefix "HTTP/1.1 " takes positions 0 to 8 and the code positions 9
  // to 11, so 12 characters are the least that hold a code. Anything shorter gives -1, which no
  // expected status equals.
  if (answer.size() < 12) return -1;
  return std::stoi(answer.substr(9, 3));
}

// Each test gets a fresh fixture with its own folders and store, so Stored() starts from zero and
// the files placed by one test are not seen by another.
class HandOverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LocalOptions o;
    o.cloud_url = "http://127.0.0.1:9";
    o.start_consumers = false;
    o.trusted_proxies = "127.0.0.1";
    local_.Start(o);
    video_ = Place("in/video.mp4", "raw video");
    model_ = Place("in/take.model", "raw model");
  }

  // Writes a file below the recordings folder, creating missing parents, and returns its full
  // path. The stream is a temporary that closes at the end of its statement, so the bytes are
  // written out before the path is used.
  std::string Place(const std::string& relative, const std::string& bytes) {
    const fs::path p = fs::path(local_.recordings()) / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  int64_t Stored() {
    // Starting at -1 keeps a count that failed from passing for an empty collection.
    int64_t n = -1;
    EXPECT_TRUE(local_.store_->Count(kLectureSubmitCollection, json::object(), &n).ok());
    return n;
  }

  TempDir dir_;
  TempDir outside_;
  // Built from dir_, so it must stay declared after it: members are constructed in this order and
  // destroyed in reverse, which keeps the folder in place until the pipeline is gone.
  LocalPipeline local_{dir_};
  std::string video_, model_;
};

TEST_F(HandOverTest, KeysInAnyCaseAreTakenAndTheServerSetsItsOwnFields) {
  // The video is named relative to the recordings folder and the model by its full path; both must
  // be accepted. The status, createTime and _id sent here must not survive, and the unknown key
  // with an array value must not cause a refusal.
  const std::string content = json{{"NAME", "take 1"},
                                   {"appid", "app1"},
                                   {"ClientName", "hl2"},
                                   {"videoname", "in/video.mp4"},
                                   {"MODELNAME", model_},
                                   {"Duration", 42},
                                   {"modelOffset", -3},
                                   {"priority", 4},
                                   {"status", "SUCCEEDED"},
                                   {"createTime", 1},
                                   {"_id", "mine"},
                                   {"unknown", [] { return json::array({1, 2}); }()}}
                                  .dump();
  HttpAnswer a = local_.HandOver(content);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "");
  RecordingSubmit r = local_.Find("take 1");
  EXPECT_EQ(r.AppId, "app1");
  EXPECT_EQ(r.Client, "hl2");
  // The stored path is the resolved one, so the expectation is resolved too; a plain comparison
  // would fail where the temporary folder itself lies behind a link.
  EXPECT_EQ(r.VideoName, fs::canonical(video_).string());
  EXPECT_EQ(r.ModelName, fs::canonical(model_).string());
  EXPECT_EQ(r.Duration, 42);
  EXPECT_EQ(r.ModelOffset, -3);
  EXPECT_EQ(r.Priority, 4);
  EXPECT_EQ(r.Status, STATUS_ADDEND);
  EXPECT_EQ(r.ID.size(), 36u);
  EXPECT_NE(r.ID, "mine");
  EXPECT_GT(r.CreateTime, 1);
  EXPECT_EQ(r.CreateTime, r.LastModifyTime);
}

TEST_F(HandOverTest, BadContentAndFilesOutsideTheFolderAreRefused) {
  // The file really exists, so a refusal of its path comes from where it lies and not from a
  // missing file.
  const std::string secret = outside_.Write("secret.mp4", "not for the cloud").string();
  // The link's own path lies inside the recordings folder; a check of the path text alone would
  // accept it, so the target has to be resolved first.
  fs::create_symlink(secret, local_.recordings() + "/in/link.mp4");
  fs::create_directories(local_.recordings() + "/in/folder.mp4");
  const std::string model = model_;
  // Pairs the video under test with a valid model, leaving the video as the one reason for a
  // refusal.
  auto with_video = [&](const std::string& video) { return Submission("x", video, model); };
  struct Case {
    const char* what;
    std::string content;
  } cases[] = {
      {"blank content", "  \t"},
      {"not JSON", "{name"},
      {"not an object", "[1]"},
      {"a number as text", R"({"name":"x","duration":"3"})"},
      {"a fraction", R"({"name":"x","duration":1.5})"},
      {"no video", with_video("")},
      {"absolute path outside", with_video(secret)},
      {"climbing out", with_video("../../" + fs::relative(secret, "/").string())},
      {"a link leading outside", with_video("in/link.mp4")},
      {"a folder", with_video("in/folder.mp4")},
      {"missing", with_video("in/none.mp4")},
      {"model outside", Submission("x", video_, secret)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpAnswer a = local_.HandOver(c.content);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, "");
  }
  // A request with no content field at all, as opposed to the blank one in the table.
  HttpAnswer none = Fetch(HttpCall{"POST", local_.front_->Url("/vl/ready/go"), {}, {}, {}});
  EXPECT_EQ(none.status, 400);
  // One count at the end covers every row and the request without a field: a refusal must come
  // before anything is stored.
  EXPECT_EQ(Stored(), 0);
}

TEST_F(HandOverTest, OnlyThisMachineMayHandOver) {
  // The files named are valid, so the two refusals below can only come from the sender's address.
  const std::string content = Submission("peer", video_, model_);
  // Another loopback address is another peer as far as the check goes.
  EXPECT_EQ(HandOverFrom("127.0.0.2", local_.front_->port(), content), 403);
  // Behind a trusted proxy (127.0.0.1 here) the client it names counts.
  HttpAnswer proxied = Fetch(HttpCall{"POST", local_.front_->Url("/vl/ready/go"), {"X-Real-Ip: 10.1.2.3"}, {},
                                      {FormPart{"content", content, "", ""}}});
  EXPECT_EQ(proxied.status, 403);
  EXPECT_EQ(Stored(), 0);
  // No X-Real-Ip is sent here, so the peer address itself counts, even though it is the trusted
  // proxy's.
  EXPECT_EQ(HandOverFrom("127.0.0.1", local_.front_->port(), Submission("local", video_, model_)), 200);
  EXPECT_EQ(Stored(), 1);
}

TEST_F(HandOverTest, AStoreThatFailsAnswers500) {
  auto down = std::make_shared<content::FileSystem>(std::make_shared<content::testing::FailingStore>());
  // The settings are the fixture's, so the placed video and model pass the file checks and the
  // request gets as far as the failing store.
  PipelineServices services{local_.settings_, down, local_.transcodes_, local_.uploads_, nullptr, nullptr};
  auto uploader = std::make_shared<RecordingUploader>(services);
  auto router = std::make_shared<net::Router>();
  RegisterReadyRoutes(*router, uploader);
  velmora::testing::LoopbackFront front(router);
  HttpAnswer a = Fetch(HttpCall{"POST", front.Url("/vl/ready/go"), {}, {}, {FormPart{"content", Submission("x", video_, model_), "", ""}}});
  EXPECT_EQ(a.status, 500);
  // Start-up stops when the unfinished submissions cannot be listed.
  std::shared_ptr<RecordingUploader> none;
  EXPECT_FALSE(InitLectureUploader(services, {}, &none).ok());
  EXPECT_EQ(none, nullptr);
  uploader->Stop();
}

TEST(SubmissionStoreTest, UpdateSetsWhatTheStagesFoundAndTheListingSkipsFinishedOnes) {
  TempDir dir;
  std::shared_ptr<store::EmbeddedStore> s;
  ASSERT_TRUE(store::EmbeddedStore::Open(dir.str() + "/db.sqlite", &s).ok());
  SubmitStore submissions(s);
  std::vector<std::string> ids;
  for (const char* status : {STATUS_ADDEND, STATUS_SUCCEEDED, STATUS_SAVED, STATUS_FAILED, STATUS_UPLOADED}) {
    RecordingSubmit r;
    // The name repeats the status, so the listing below can be checked by name.
    r.Name = status;
    r.Init();
    // Assigned after Init() so that nothing Init() fills in can replace it.
    r.Status = status;
    ASSERT_TRUE(submissions.PreSave(r).ok());
    ids.push_back(r.ID);
  }
  std::vector<RecordingSubmit> open;
  ASSERT_TRUE(submissions.ListUnFinished(&open).ok());
  std::vector<std::string> names;
  for (const auto& r : open) names.push_back(r.Name);
  std::sort(names.begin(), names.end());
  // The names were sorted because the listing's order is not relied on. This list must therefore
  // follow the sort order of the status strings, which matters when one of them changes.
  EXPECT_EQ(names, (std::vector<std::string>{STATUS_ADDEND, STATUS_SAVED, STATUS_UPLOADED}));

  RecordingSubmit r;
  ASSERT_TRUE(submissions.Get(ids[0], &r).ok());
  r.Status = STATUS_SAVED;
  r.CompressedVideoName = "/work/x.mp4";
  r.VideoHash = std::string(104, 'a');
  r.VideoSize = 10;
  r.ModelHash = std::string(104, 'b');
  r.ModelSize = 0;  // not set: the stored value stays
  r.Name = "renamed";  // not part of a status change
  ASSERT_TRUE(submissions.Update(r).ok());
  RecordingSubmit back;
  ASSERT_TRUE(submissions.Get(ids[0], &back).ok());
  EXPECT_EQ(back.Status, STATUS_SAVED);
  EXPECT_EQ(back.CompressedVideoName, "/work/x.mp4");
  EXPECT_EQ(back.VideoHash, std::string(104, 'a'));
  EXPECT_EQ(back.VideoSize, 10);
  EXPECT_EQ(back.ModelHash, std::string(104, 'b'));
  EXPECT_EQ(back.Name, STATUS_ADDEND);
  EXPECT_EQ(back.LastModifyTime, r.LastModifyTime);
  RecordingSubmit gone;
  gone.ID = "nobody";
  // An unknown ID is reported as not found; an update does not create a submission.
  EXPECT_TRUE(submissions.Update(gone).IsNotFound());
}

}  // namespace
}  // namespace velmora::pipeline::testing

namespace velmora::pipeline::testing {
namespace {

// Start-up lists the unfinished submissions and returns while a backlog larger than the
// queues waits to be queued; the stop then ends the stuck stage and the queueing, and a
// stage cut short by the stop leaves its submission as it was stored.
TEST(ResumeTest, ABacklogLargerThanTheQueuesHoldsUpNeitherStartNorStop) {
  TempDir dir;
  std::shared_ptr<store::EmbeddedStore> s;
  ASSERT_TRUE(store::EmbeddedStore::Open(dir.str() + "/db.sqlite", &s).ok());
  SubmitStore submissions(s);
  std::vector<std::string> ids;
  // Six submissions against one consumer and a queue of one: the consumer can hold one and the
  // queue another, so at least four still wait to be queued. The videos exist as paths only; no
  // file is written.
  for (int i = 0; i < 6; ++i) {
    RecordingSubmit r;
    r.Name = "backlog" + std::to_string(i);
    r.VideoName = dir.str() + "/v" + std::to_string(i) + ".mp4";
    r.Init();
    ASSERT_TRUE(submissions.PreSave(r).ok());
    ids.push_back(r.ID);
  }
  auto cfg = std::make_shared<ServiceConfigs>();
  cfg->RecordingsDir = dir.str() + "/rec";
  cfg->HlsConfig.WorkDir = dir.str() + "/work";
  auto files = std::make_shared<content::FileSystem>(s, dir.str() + "/blocks");
  // Transcode workers that are never started take no job: the compress stage keeps offering.
  auto transcodes = media::TranscodeMgr::CreateTranscodeMgr(1, 1, cfg->HlsConfig.WorkDir, [] { return false; });
  auto uploads = std::make_shared<exchange::UploadMgr>(files, "http://127.0.0.1:9", kToken);
  PipelineOptions options;
  options.queue_capacity = 1;
  options.consumers_per_queue = 1;
  options.compress_reoffer = 10ms;
  options.stop_poll = 10ms;
  auto progress = metrics::ProgressRegistry::Create();
  std::shared_ptr<RecordingUploader> uploader;
  // That this call returns is itself a check: queueing the backlog on the calling thread would
  // block here, since the compress stage gets no job accepted.
  ASSERT_TRUE(InitLectureUploader({cfg, files, transcodes, uploads, nullptr, progress}, options, &uploader).ok());
  // Nothing in the test creates this folder, so start-up must have done it.
  EXPECT_TRUE(fs::is_directory(cfg->RecordingsDir));
  // The whole backlog is listed at once, each in the stage it resumes at.
  for (const std::string& id : ids) {
    json record = RecordingProgress(*progress, id);
    EXPECT_EQ(record.value("state", ""), "compress") << record.dump();
    // The default of -1 makes a missing field fail instead of passing for zero.
    EXPECT_EQ(record.value("done", -1), 0);
    EXPECT_EQ(record.value("total", -1), 4);
  }
  // All six count as "compress" although most have not reached the queue: the state names the
  // stage a submission resumes at, not how far it has come.
  EXPECT_EQ(progress->Summary()["recording"].by_state["compress"], ids.size());
  // Must come before the store is read, so that no stage is still at work on a submission while
  // its status is checked.
  uploader->Stop();
  for (const std::string& id : ids) {
    RecordingSubmit r;
    ASSERT_TRUE(submissions.Get(id, &r).ok());
    EXPECT_EQ(r.Status, STATUS_ADDEND) << r.Name;
  }
  // Once the uploader is gone no record is left running; the one the stop cut short says so.
  uploader.reset();
  // The test holds its own reference to the registry, so the records can still be read after the
  // uploader is destroyed.
  EXPECT_TRUE(progress->Summary()["recording"].by_state.empty());
  // Progress and store differ on purpose here: the registry counts all six as failed, while their
  // stored status stays unfinished and lets the next start resume them.
  EXPECT_EQ(progress->Summary()["recording"].finished_failed, ids.size());
  for (const std::string& id : ids) {
    const std::string error = RecordingProgress(*progress, id).value("error", "");
    // Either text is accepted for each submission, so the test does not depend on which one the
    // consumer held at the stop. A record without an error yields "" and fails.
    EXPECT_TRUE(error == "abandoned" || error == "compress: interrupted by the stop, resumes at the next start") << error;
  }
}

}  // namespace
}  // namespace velmora::pipeline::testing
