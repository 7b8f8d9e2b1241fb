// The social upload queue end to end: uploads over the real HTTP front into an embedded
// store, the ten (or fewer) consumers sending to a stand-in social cloud on loopback, and the
// listing, download, delete and queue routes. The media tools are replaced by an honest test
// double (FakeThumbnails below).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "content/block_file_system.h"
#include "content/hashing.h"
#include "content/image_store.h"
#include "core/strings.h"
#include "exchange/social_queue.h"
#include "exchange/social_routes.h"
#include "fixtures/stand_in_social.h"
#include "store/embedded_store.h"
#include "support/log_file.h"
#include "support/loopback_front.h"
#include "support/test_support.h"

namespace velmora::exchange::social {
namespace {

using velmora::testing::Fetch;
using velmora::testing::FormPart;
using velmora::testing::HttpAnswer;
using velmora::testing::HttpCall;
using velmora::testing::StandInSocial;

// This prefix is what makes bytes count as an image to FakeThumbnails, so tests put it in front of
// arbitrary data. Its length must stay equal to the 8 bytes that FromImage reads.
const std::string kPngSignature("\x89PNG\r\n\x1a\n", 8);
// A complete 1x1 PNG: what the fake answers as every thumbnail.
const unsigned char kTinyPngBytes[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52,
    0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4,
    0x89, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0x0f, 0x00, 0x00,
    0x01, 0x01, 0x00, 0x05, 0x18, 0xd8, 0x4e, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae,
    0x42, 0x60, 0x82
};
// The explicit size is needed because the array holds zero bytes: a constructor that stops at the
// first zero would keep only the 8 signature bytes.
const std::string kTinyPng(reinterpret_cast<const char*>(kTinyPngBytes), sizeof kTinyPngBytes);

// The standard fixes the output of mt19937, so the same n and seed give the same bytes on every
// run. Zero bytes can occur, which also exercises binary handling on the way to the cloud.
std::string Bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

// A test double for the media tools, not a thumbnailer: an "image" is decodable exactly when
// it starts with the PNG signature, and its thumbnail is always kTinyPng. A "video" whose bytes
// start with "SHORT" is too short for a screenshot, one starting with "HUGE" gives a 21 MiB
// screenshot, any other gives one screenshot file holding kTinyPng.
ThumbnailMaker FakeThumbnails() {
  ThumbnailMaker m;
  // Reads the header from the file at path, so the route must have written the upload to disk
  // before it calls this.
  m.FromImage = [](const std::string& path, std::string* png) {
    std::ifstream in(path, std::ios::binary);
    std::string head(8, '\0');
    in.read(head.data(), 8);
    // A read of fewer than 8 bytes sets the stream's fail state, so a 3-byte body such as "GIF" is
    // refused here without relying on the comparison.
    if (!in || head != kPngSignature) return util::Status::InvalidArgument("not a decodable image");
    *png = kTinyPng;
    return util::Status::OK();
  };
  m.Screenshots = [](const std::string& video, const std::string& work_dir, const std::string& key, int64_t,
                     std::vector<std::string>* shots) {
    std::ifstream in(video, std::ios::binary);
    std::string head(5, '\0');
    in.read(head.data(), 5);
    // Success with shots left empty is how "too short" is reported. It is not an error, and the
    // upload goes on without a thumbnail.
    if (head == "SHORT") return util::Status::OK();
    // The folder is made here because Serve only names the work directory and does not create it.
    std::filesystem::create_directories(work_dir + "/" + key);
    const std::string shot = work_dir + "/" + key + "/shot-0001.png";
    std::ofstream out(shot, std::ios::binary);
    // Five bytes are read but the test's video is just the four letters "HUGE", so head ends in a
    // zero byte. A prefix test matches that, where a plain equality would not.
    if (head.starts_with("HUGE")) {
      // 21 * 1024 * 1024 is 22,020,096 filler bytes, just over the 20 MiB (20,971,520) that the
      // upload test expects to be refused. The signature keeps the file decodable to FromImage, so
      // size is its one fault.
      out << kPngSignature << std::string(21u * 1024 * 1024, 'x');
    } else {
      out << kTinyPng;
    }
    // The path is handed over while out is still open, but out is flushed and closed when the
    // lambda returns, before the caller can read the file.
    shots->push_back(shot);
    return util::Status::OK();
  };
  return m;
}

// Reads the code inside the JSON body, not the HTTP status. Parsing runs with exceptions off, so a
// body that is not a JSON object, or has no code, gives -1 and simply fails the comparison with
// 10200, 10400 or 10500.
int Code(const HttpAnswer& a) {
  auto j = nlohmann::json::parse(a.body, nullptr, false);
  return j.is_object() && j.contains("code") ? j["code"].get<int>() : -1;
}

class SocialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Open needs a pointer to the concrete store type, so the store is opened through a local and
    // then kept as the general DocumentStore.
    std::shared_ptr<store::EmbeddedStore> s;
    ASSERT_TRUE(store::EmbeddedStore::Open(dir_.str() + "/db.sqlite", &s).ok());
    store_ = s;
    ASSERT_TRUE(EnsureSocialIndexes(*store_).ok());
    fs_ = std::make_shared<content::FileSystem>(store_, dir_.str() + "/blocks");
  }
  void TearDown() override {
    // Consumers are stopped while the cloud and the store still exist, so none is left sending or
    // writing as the members are destroyed. queue_ is null in a test that never called Serve.
    if (queue_) queue_->Stop();
    front_.reset();
  }

  // The queue (not started) and the routes over it. options: base and token are filled in.
  void Serve(SocialQueueOptions options, std::string token = "social-token") {
    // The address and token are overwritten here whatever the caller set. An empty token is a case
    // of its own: files are recorded but not queued.
    options.base_url = cloud_.base_url();
    options.token = std::move(token);
    queue_ = std::make_shared<SocialQueue>(fs_, options);
    auto ctx = std::make_shared<SocialContext>();
    // The routes and the queue share one file system and one queue object, so an upload over HTTP
    // is visible at once through queue_ and store_ in the test.
    ctx->fs = fs_;
    ctx->queue = queue_;
    ctx->thumbnails = FakeThumbnails();
    ctx->work_dir = dir_.str() + "/work";
    auto router = std::make_shared<net::Router>();
    RegisterSocialRoutes(*router, ctx);
    front_ = std::make_unique<velmora::testing::LoopbackFront>(router, velmora::testing::LoopbackFrontOptions{1, 2, {}});
  }
  // Short waits keep the tests fast: an empty queue is looked at again after 10 ms, and a failed
  // attempt is retried without a pause, so fifteen attempts cost almost no time. stall_timeout
  // keeps its default unless a test sets it.
  static SocialQueueOptions Quick(int consumers) {
    SocialQueueOptions o;
    o.consumers = consumers;
    o.idle_sleep = std::chrono::milliseconds(10);
    o.retry_pause = std::chrono::milliseconds(0);
    return o;
  }

  HttpAnswer Upload(const std::string& kind, const std::vector<FormPart>& form) {
    return Fetch(HttpCall{"POST", front_->Url("/vl/social/upload/" + kind), {}, {}, form});
  }
  // Uploads and answers the new id (empty on failure).
  std::string Share(const std::string& kind, const std::string& name, const std::string& bytes,
                    const std::string& app = "app1", const std::string& album = "album1") {
    // kind serves twice, as the end of the URL and as the name of the file part, so "image" posts
    // a part called image to the image route.
    HttpAnswer a = Upload(kind, {{"appId", app, "", ""}, {"albumId", album, "", ""}, {kind, bytes, name, ""}});
    // A non-fatal check, because the fatal ASSERT macros cannot be used in a function that returns
    // a value. A failed upload therefore carries on with an empty id.
    EXPECT_EQ(Code(a), 10200) << a.body;
    auto j = nlohmann::json::parse(a.body, nullptr, false);
    return j.is_object() && j["data"].is_string() ? j["data"].get<std::string>() : "";
  }
  HttpAnswer Call(const std::string& method, const std::string& path_and_query) {
    return Fetch(HttpCall{method, front_->Url(path_and_query), {}, {}, {}});
  }
  // Reads the record from the store, not from the queue. A missing record marks the test failed
  // and yields a default File.
  File Stored(const std::string& id) {
    File f;
    EXPECT_TRUE(SocialFileStore(store_).Get(id, &f).ok()) << id;
    return f;
  }
  // A missing record gives false without failing the test, which makes this fit for polling in
  // WaitUntil, where Stored would report a failure on each early try.
  bool StatusIs(const std::string& id, int64_t status) {
    File f;
    return SocialFileStore(store_).Get(id, &f).ok() && f.status == status;
  }
  int64_t Records() {
    // Starting at -1 keeps a failed count from passing as an empty collection.
    int64_t n = -1;
    EXPECT_TRUE(store_->Count(kSocialCollection, nlohmann::json::object(), &n).ok());
    return n;
  }
  // Counts requests by file name whatever they were answered, so held and failed attempts count
  // too. Names must be unique within a test for the number to mean anything.
  int SendsOf(const std::string& name) {
    int n = 0;
    for (const auto& r : cloud_.Requests()) n += r.file_name == name;
    return n;
  }
  // With one consumer, a file queued behind everything else (priority 1000): once it has
  // arrived, whatever was queued before it has been sent too.
  void SendMarker() {
    // The record is built by hand and added straight to the queue, so it needs no thumbnail and
    // its content need not look like an image. The size of 6 is the length of "marker".
    File f;
    f.id = "marker";
    f.name = "marker.png";
    f.category = "image";
    ASSERT_TRUE(fs_->SaveContent("marker", &f.hash, &f.blocks).ok());
    f.size = 6;
    ASSERT_TRUE(SocialFileStore(store_).Save(f).ok());
    queue_->Add(QueueItem{f, 0, 1000});
    // Arrival of the request is enough: the single consumer must have finished its earlier send
    // before starting this one. With several consumers an earlier file could still be in flight.
    ASSERT_TRUE(cloud_.WaitUntil([&] { return SendsOf("marker.png") > 0; }));
  }

  velmora::testing::TempDir dir_;
  std::shared_ptr<store::DocumentStore> store_;
  std::shared_ptr<content::FileSystem> fs_;
  StandInSocial cloud_;
  std::shared_ptr<SocialQueue> queue_;
  std::unique_ptr<velmora::testing::LoopbackFront> front_;
};

TEST_F(SocialTest, ImageAndVideoArriveBitExactWithTheirFields) {
  Serve(Quick(10));
  queue_->Start();
  // Both files are larger than one block, the image by 8 + 12345 bytes and the video by a whole
  // block and 7 bytes, so the sender has to join blocks in order to reproduce them.
  const std::string image = kPngSignature + Bytes(content::kBlockSize + 12345, 1);
  const std::string video = Bytes(2 * content::kBlockSize + 7, 2);
  const std::string image_id = Share("image", "holiday photo.png", image, "app1", "album9");
  const std::string video_id = Share("video", "clip.mp4", video, "app2", "album8");
  // Waiting for both stored statuses, not just for the requests, lets the record checks below run
  // without racing the consumers.
  ASSERT_TRUE(cloud_.WaitUntil([&] { return StatusIs(image_id, kSent) && StatusIs(video_id, kSent); }));

  struct Want {
    std::string id, name, bytes, target, app, album;
  } wants[] = {{image_id, "holiday photo.png", image, "/private/image/commit", "app1", "album9"},
               {video_id, "clip.mp4", video, "/private/video/commit", "app2", "album8"}};
  auto got = cloud_.Requests();
  ASSERT_EQ(got.size(), 2u);
  for (const auto& w : wants) {
    SCOPED_TRACE(w.name);
    // With ten consumers the two requests may arrive in either order, so each is looked up by
    // name.
    auto it = std::find_if(got.begin(), got.end(), [&](const auto& r) { return r.file_name == w.name; });
    ASSERT_NE(it, got.end());
    EXPECT_EQ(it->target, w.target);
    EXPECT_EQ(it->xtoken, "social-token");
    using Fields = std::vector<std::pair<std::string, std::string>>;
    // The fields are compared as an ordered list, so order matters as well as content. The name
    // travels as videoName for images too.
    EXPECT_EQ(it->fields, (Fields{{"appId", w.app}, {"albumId", w.album}, {"videoName", w.name}}));
    EXPECT_EQ(it->file_field, "file");
    // Compared as a boolean so that a mismatch prints the received size instead of dumping
    // megabytes of binary data.
    EXPECT_TRUE(it->file_bytes == w.bytes) << it->file_bytes.size();
    EXPECT_EQ(it->answered, 200);

    File f = Stored(w.id);
    EXPECT_EQ(f.size, static_cast<int64_t>(w.bytes.size()));
    EXPECT_EQ(f.hash, content::HashBytes(w.bytes));
    EXPECT_EQ(f.appId, w.app);
    EXPECT_EQ(f.albumId, w.album);
    EXPECT_EQ(f.errMessage, "");
    EXPECT_GT(f.blocks.size(), 1u);
    // The thumbnail went into the image store of the same file system.
    std::optional<content::ImageMeta> meta;
    // f.thumbnail is an image id, not a content hash; the hash of the picture is reached through
    // the image's metadata.
    ASSERT_TRUE(content::GetImageMeta(*fs_, f.thumbnail, &meta).ok());
    ASSERT_TRUE(meta.has_value()) << f.thumbnail;
    EXPECT_EQ(meta->ImageHash, content::HashBytes(kTinyPng));
  }
  EXPECT_EQ(Stored(image_id).category, "image");
  EXPECT_EQ(Stored(video_id).category, "video");
  EXPECT_TRUE(queue_->Uploading().empty());
  // The screenshot and temporary copies are gone.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "work" / Stored(video_id).hash / "shot-0001.png"));
}

TEST_F(SocialTest, AnEmptyTokenRecordsFilesButNeverQueuesThem) {
  Serve(Quick(2), "");
  queue_->Start();
  const std::string id = Share("image", "a.png", kPngSignature + "abc");
  EXPECT_EQ(Stored(id).status, kWaiting);
  EXPECT_TRUE(queue_->Uploading().empty());
  // With no token the add route still answers success, though the queue stays empty. A caller
  // cannot tell from the code that nothing was queued.
  EXPECT_EQ(Code(Fetch({"POST", front_->Url("/vl/social/queue/add?id=" + id), {}, {}, {}})), 10200);
  HttpAnswer list = Call("GET", "/vl/social/queue/list");
  EXPECT_EQ(Code(list), 10200);
  EXPECT_EQ(nlohmann::json::parse(list.body)["data"], nlohmann::json::object());
  EXPECT_EQ(cloud_.RequestCount(), 0);
}

TEST_F(SocialTest, ACloudThatAlwaysFailsGetsFifteenAttemptsThenTheFileFailsForGood) {
  cloud_.SetScript([](int, const StandInSocial::Received&) { return 500; });
  Serve(Quick(3));
  queue_->Start();
  const std::string id = Share("image", "x.png", kPngSignature + "x");
  // The failed status is stored once the attempts are used up, so the request count can be checked
  // right after it appears.
  ASSERT_TRUE(cloud_.WaitUntil([&] { return StatusIs(id, kFailed); }));
  // The limit belongs to the file, not to the consumer: three consumers together still make 15
  // requests, not 45.
  EXPECT_EQ(cloud_.RequestCount(), 15);
  EXPECT_EQ(Stored(id).errMessage, "File x.png upload failed,http status: 500");
  EXPECT_TRUE(queue_->Uploading().empty());
}

TEST_F(SocialTest, AFileReQueuedTwiceIsQueuedAndSentOnce) {
  Serve(Quick(1));  // not started yet: the queue only fills
  const std::string id = Share("image", "once.png", kPngSignature + "once");
  // The upload has already queued the file, so these two requests make three attempts to queue one
  // id. The id and priority go in a form body here; other tests pass the id in the query.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Code(Fetch({"POST", front_->Url("/vl/social/queue/add"),
                          {"Content-Type: application/x-www-form-urlencoded"}, "id=" + id + "&priority=3", {}})),
              10200);
  }
  HttpAnswer list = Call("GET", "/vl/social/queue/list");
  EXPECT_EQ(nlohmann::json::parse(list.body)["data"], (nlohmann::json{{id, true}}));
  queue_->Start();
  ASSERT_TRUE(cloud_.WaitUntil([&] { return StatusIs(id, kSent); }));
  // A sent status alone would not rule out a second copy still waiting. The marker sorts behind
  // it, so once the marker arrives any duplicate would have been counted.
  SendMarker();
  EXPECT_EQ(SendsOf("once.png"), 1);
}

TEST_F(SocialTest, AReQueueDuringASendResetsTheStatusOnlyAndTheFileIsSentOnce) {
  // The script receives the request's number, counted from 1, and returns the status to answer.
  // Returning 0 leaves the request unanswered until Speak is called.
  cloud_.SetScript([](int n, const StandInSocial::Received&) { return n == 1 ? 0 : 200; });  // first send held
  SocialQueueOptions o = Quick(1);
  // Long enough that the held send does not time out; a timeout would cause a retry and a second
  // request for the same file.
  o.stall_timeout = std::chrono::minutes(5);
  Serve(o);
  queue_->Start();
  const std::string id = Share("image", "held.png", kPngSignature + "held");
  // The re-queue must come while the send is in flight, so the test waits until the cloud has the
  // request.
  ASSERT_TRUE(cloud_.WaitUntil([&] { return cloud_.RequestCount() == 1; }));
  ASSERT_EQ(Code(Fetch({"POST", front_->Url("/vl/social/queue/add?id=" + id), {}, {}, {}})), 10200);
  EXPECT_EQ(Stored(id).status, kWaiting);
  EXPECT_TRUE(queue_->Uploading().empty()) << "an id being sent is not queued again";
  cloud_.Speak();
  // The outcome of the held send replaces the waiting status that the re-queue wrote, so the file
  // ends as sent without another request.
  ASSERT_TRUE(cloud_.WaitUntil([&] { return StatusIs(id, kSent); }));
  SendMarker();
  EXPECT_EQ(SendsOf("held.png"), 1);
}

TEST_F(SocialTest, ASilentCloudFailsTheAttemptWhichIsRetried) {
  cloud_.SetScript([](int n, const StandInSocial::Received&) { return n == 1 ? 0 : 200; });  // first send unanswered
  SocialQueueOptions o = Quick(1);
  // Speak is not called in this test, so the one-second stall timeout is what ends the first
  // attempt and lets the second be made.
  o.stall_timeout = std::chrono::seconds(1);
  Serve(o);
  queue_->Start();
  const std::string id = Share("video", "quiet.mp4", Bytes(1000, 5));
  ASSERT_TRUE(cloud_.WaitUntil([&] { return StatusIs(id, kSent); }));
  auto got = cloud_.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].answered, 0);
  EXPECT_EQ(got[1].answered, 200);
}

// A record of a small image in the store, ready to be queued.
File SavedImage(content::FileSystem& fs, const std::shared_ptr<store::DocumentStore>& store, const std::string& name,
                const std::string& bytes) {
  // Bypasses the upload route: no thumbnail is made and nothing is queued, so the caller decides
  // when to call Add. The id comes from the name, so names must differ within a test.
  File f;
  f.id = "id-" + name;
  f.name = name;
  f.appId = "app1";
  f.albumId = "album1";
  f.category = "image";
  f.size = static_cast<int64_t>(bytes.size());
  EXPECT_TRUE(fs.SaveContent(bytes, &f.hash, &f.blocks).ok());
  EXPECT_TRUE(SocialFileStore(store).Save(f).ok());
  return f;
}

TEST_F(SocialTest, AnItemQueuedWhileConsumersSleepIsTakenWithoutWaitingOutTheSleep) {
  // The consumers would sleep for an hour on an empty queue: the item only gets through when
  // queueing it wakes one of them, and likewise a failed attempt whose pause ends first.
  cloud_.SetScript([](int n, const StandInSocial::Received&) { return n == 1 ? 500 : 200; });
  SocialQueueOptions o = Quick(3);
  o.idle_sleep = std::chrono::hours(1);
  o.retry_pause = std::chrono::milliseconds(50);
  Serve(o);
  queue_->Start();
  // All three consumers must already be asleep. Otherwise one could find the item by its normal
  // check of the queue and the test would pass without any wake-up.
  ASSERT_TRUE(cloud_.WaitUntil([&] { return queue_->IdleConsumers() == 3; }));
  const File f = SavedImage(*fs_, store_, "late.png", kPngSignature + "late");
  queue_->Add(QueueItem{f, 0, 0});
  // The limit of 60 seconds is far below the one-hour sleep, so a missed wake-up fails the test,
  // whether it is the one for the new item or the one after the 50 ms retry pause.
  ASSERT_TRUE(cloud_.WaitUntil([&] { return StatusIs(f.id, kSent); }, std::chrono::seconds(60)));
  auto got = cloud_.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].answered, 500);
  EXPECT_EQ(got[1].answered, 200);
}

TEST_F(SocialTest, TenConsumersSendAtOnceAndNothingTwice) {
  // The cloud holds the first ten requests unanswered: all ten are in flight together only
  // when no consumer waits for another's send. Twenty files, each sent exactly once.
  cloud_.SetScript([](int n, const StandInSocial::Received&) { return n <= 10 ? 0 : 200; });
  SocialQueueOptions o = Quick(10);
  o.stall_timeout = std::chrono::minutes(5);
  Serve(o);
  std::vector<File> files;
  for (int i = 0; i < 20; ++i) {
    // Size and seed both change with i (5000 to 5019 bytes, seeds 30 to 49), so a file sent with
    // another's content shows up in the size and hash checks below.
    files.push_back(SavedImage(*fs_, store_, Sprintf("many-%02d.png", i), kPngSignature + Bytes(5000 + i, 30 + i)));
  }
  queue_->Start();
  for (const File& f : files) queue_->Add(QueueItem{f, 0, 0});
  // If sends ran one after another, the count would stop at 1, since the first request is not
  // answered before Speak, and this wait would fail.
  ASSERT_TRUE(cloud_.WaitUntil([&] { return cloud_.RequestCount() >= 10; }));
  for (const auto& r : cloud_.Requests()) EXPECT_EQ(r.answered, 0) << "the first ten are all held at once";
  cloud_.Speak();
  ASSERT_TRUE(cloud_.WaitUntil([&] {
    for (const File& f : files) {
      if (!StatusIs(f.id, kSent)) return false;
    }
    return true;
  }));
  // Every file is sent and none is queued or in flight any more: no later send can come.
  EXPECT_TRUE(queue_->Uploading().empty());
  auto got = cloud_.Requests();
  EXPECT_EQ(got.size(), files.size());
  for (const File& f : files) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(SendsOf(f.name), 1);
    auto it = std::find_if(got.begin(), got.end(), [&](const auto& r) { return r.file_name == f.name; });
    ASSERT_NE(it, got.end());
    EXPECT_EQ(it->file_hash, f.hash);
    EXPECT_EQ(it->file_size, static_cast<uint64_t>(f.size));
  }
}

TEST_F(SocialTest, SendsEndingTogetherAllStoreTheirOutcomeAndADeletedFileIsNotMadeAgain) {
  // Four sends held and let go at once: their outcomes reach the store together. The record
  // of one is deleted during its send: the other three are stored as sent, the deleted one
  // is logged and stays deleted.
  velmora::testing::LogFile log;
  cloud_.SetScript([](int n, const StandInSocial::Received&) { return n <= 4 ? 0 : 200; });
  SocialQueueOptions o = Quick(10);
  o.stall_timeout = std::chrono::minutes(5);
  Serve(o);
  std::vector<File> files;
  for (int i = 0; i < 4; ++i) files.push_back(SavedImage(*fs_, store_, Sprintf("together-%d.png", i), kPngSignature + Bytes(100, i)));
  queue_->Start();
  for (const File& f : files) queue_->Add(QueueItem{f, 0, 0});
  ASSERT_TRUE(cloud_.WaitUntil([&] { return cloud_.RequestCount() == 4; }));
  // Deleted after all four requests have arrived, so the consumer already holds the file and only
  // its later status update meets the missing record.
  ASSERT_TRUE(SocialFileStore(store_).Delete(files[0].id).ok());
  cloud_.Speak();
  // The deleted file has no status to poll, so its log line is the sign that its outcome was
  // handled.
  ASSERT_TRUE(cloud_.WaitUntil([&] {
    return StatusIs(files[1].id, kSent) && StatusIs(files[2].id, kSent) && StatusIs(files[3].id, kSent) &&
           log.Text().find("Update File together-0.png status failed, error: ") != std::string::npos;
  }));
  EXPECT_EQ(Records(), 3);
  // Counting again after the stop shows that no late write by a consumer brought the record back.
  queue_->Stop();
  EXPECT_EQ(Records(), 3);
}

TEST_F(SocialTest, UpdateManySetsEveryListedFileAndNamesTheMissingOnes) {
  SocialFileStore files(store_);
  const File a = SavedImage(*fs_, store_, "a.png", kPngSignature + "a");
  const File b = SavedImage(*fs_, store_, "b.png", kPngSignature + "b");
  const File c = SavedImage(*fs_, store_, "c.png", kPngSignature + "c");
  std::vector<std::string> missing;
  // The unknown id stands between two real ones, so the checks on c show that a missing record
  // does not cut the update short. The call still succeeds and reports the id through missing.
  ASSERT_TRUE(files.UpdateMany({a.id, "no-such-id", c.id}, kFailed, "gone wrong", &missing).ok());
  EXPECT_EQ(missing, std::vector<std::string>{"no-such-id"});
  EXPECT_EQ(Stored(a.id).status, kFailed);
  EXPECT_EQ(Stored(a.id).errMessage, "gone wrong");
  EXPECT_EQ(Stored(c.id).status, kFailed);
  EXPECT_EQ(Stored(b.id).status, kWaiting) << "a file not listed is left alone";
  EXPECT_EQ(Stored(b.id).errMessage, "");
  EXPECT_EQ(Records(), 3) << "a missing id is not made";
}

TEST_F(SocialTest, UploadsCheckTheirValuesAndStoreNothingOnFailure) {
  // The queue is not started, so anything queued by mistake would stay in Uploading for the last
  // check instead of being sent away.
  Serve(Quick(1));
  const std::string png = kPngSignature + "img";
  struct Case {
    const char* name;
    std::string kind;
    std::vector<FormPart> form;
  } cases[] = {
      {"no albumId", "image", {{"appId", "a", "", ""}, {"image", png, "a.png", ""}}},
      {"blank albumId", "image", {{"appId", "a", "", ""}, {"albumId", "  ", "", ""}, {"image", png, "a.png", ""}}},
      {"no appId", "image", {{"albumId", "b", "", ""}, {"image", png, "a.png", ""}}},
      {"no image part", "image", {{"appId", "a", "", ""}, {"albumId", "b", "", ""}, {"video", png, "a.png", ""}}},
      {"undecodable image", "image", {{"appId", "a", "", ""}, {"albumId", "b", "", ""}, {"image", "GIF", "a.png", ""}}},
      {"no video part", "video", {{"appId", "a", "", ""}, {"albumId", "b", "", ""}, {"image", png, "a.png", ""}}},
      {"video without appId", "video", {{"albumId", "b", "", ""}, {"video", png, "a.mp4", ""}}},
      {"screenshot over 20 MiB", "video", {{"appId", "a", "", ""}, {"albumId", "b", "", ""}, {"video", "HUGE", "a.mp4", ""}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Code(Upload(c.kind, c.form)), 10400) << c.name;
  }
  // Here appId and albumId are valid in the query, but the body is not multipart and so carries no
  // image part.
  HttpAnswer plain = Fetch({"POST", front_->Url("/vl/social/upload/image?appId=a&albumId=b"),
                            {"Content-Type: application/x-www-form-urlencoded"}, "x=1", {}});
  EXPECT_EQ(Code(plain), 10400);
  // Checked once after all the cases, so a record left by any one of them would show.
  EXPECT_EQ(Records(), 0);
  EXPECT_TRUE(queue_->Uploading().empty());
}

TEST_F(SocialTest, AVideoTooShortForAScreenshotHasNoThumbnail) {
  Serve(Quick(1));
  const std::string id = Share("video", "short.mp4", "SHORT video");
  EXPECT_EQ(Stored(id).thumbnail, "");
  HttpAnswer list = Call("GET", "/vl/social/file/list");
  auto data = nlohmann::json::parse(list.body)["data"]["data"];
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0]["thumbnail"], "");
  // No thumbnail does not keep a video from being queued. The consumers are not running, so the id
  // is still there to be seen.
  EXPECT_EQ(queue_->Uploading(), std::vector<std::string>{id});
}

TEST_F(SocialTest, DownloadAndDelete) {
  Serve(Quick(1));
  // The signature adds 8 bytes, so the content is 11 bytes over one block and the download has to
  // join blocks.
  const std::string bytes = kPngSignature + Bytes(content::kBlockSize + 3, 9);
  const std::string id = Share("image", "d.png", bytes);
  HttpAnswer a = Call("GET", "/vl/social/file/download?id=" + id);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.Header("content-length"), std::to_string(bytes.size()));
  EXPECT_TRUE(a.body == bytes);
  // An empty or absent id is a bad request (10400), while an id with no record is a server failure
  // (10500), as the calls after the delete show.
  EXPECT_EQ(Code(Call("GET", "/vl/social/file/download?id=")), 10400);
  EXPECT_EQ(Code(Call("GET", "/vl/social/file/delete")), 10400);
  EXPECT_EQ(Code(Call("GET", "/vl/social/file/delete?id=" + id)), 10200);
  EXPECT_EQ(Records(), 0);
  EXPECT_EQ(Code(Call("GET", "/vl/social/file/delete?id=" + id)), 10500);
  EXPECT_EQ(Code(Call("GET", "/vl/social/file/download?id=" + id)), 10500);
  EXPECT_EQ(Code(Call("POST", "/vl/social/queue/add?id=" + id)), 10500);
  EXPECT_EQ(Code(Call("POST", "/vl/social/queue/add")), 10400);
}

TEST_F(SocialTest, UnsupportedCategoryFailsBeforeAnythingIsSent) {
  Serve(Quick(1));
  File f;
  f.id = "x";
  f.name = "n";
  f.category = "doc";
  // Calls the sender directly with a record that is in neither the store nor the queue, so the
  // category check is tested without retries or status updates.
  util::Status st = queue_->Upload(f);
  EXPECT_EQ(st.message(), "Unsupported category: doc");
  EXPECT_EQ(cloud_.RequestCount(), 0);
}

TEST_F(SocialTest, ListingFiltersPagesAndSorts) {
  Serve(Quick(1));
  SocialFileStore files(store_);
  // 25 records: appId "a" for even i (13 of them), status i % 3, size falling as i grows,
  // lastModifyTime rising with i; the odd ones have a thumbnail.
  for (int i = 0; i < 25; ++i) {
    // Saved straight to the store so that the times, sizes and statuses are exact. Size and time
    // run in opposite directions, so a sort on the wrong one of them gives a visibly different
    // order.
    File f;
    f.id = Sprintf("id%02d", i);
    f.name = Sprintf("f%02d", i);
    f.appId = i % 2 == 0 ? "a" : "b";
    f.status = i % 3;
    f.size = 1000 - i;
    f.lastModifyTime = 100 + i;
    f.createTime = 100;
    f.category = "image";
    // A recognisable value that the listing must leave out; every returned entry is checked for it
    // below.
    f.blocks = {"secret-block-hash"};
    if (i % 2) f.thumbnail = "img" + std::to_string(i);
    ASSERT_TRUE(files.Save(f).ok());
  }
  // Expected values follow from the records. For appId "a", 13 hits at 5 per page make 3 pages,
  // and page 3 holds the last three, 04, 02 and 00. Unusable values fall back to defaults (page 1,
  // 15 per page, newest first), perPage is capped at 100, and a page past the end keeps its number
  // with no data.
  struct Case {
    const char* query;
    int64_t page, perPage, totalPage, totalHits;
    std::vector<std::string> first;  // ids at the start of data
    size_t count;
  } cases[] = {
      {"", 1, 15, 2, 25, {"id24", "id23"}, 15},
      {"appId=a", 1, 15, 1, 13, {"id24", "id22"}, 13},
      {"appId=%20a%20&perPage=5&page=3", 3, 5, 3, 13, {"id04", "id02", "id00"}, 3},
      {"status=abc", 1, 15, 2, 25, {"id24"}, 15},
      {"status=1", 1, 15, 1, 8, {"id22", "id19"}, 8},
      {"page=0", 1, 15, 2, 25, {"id24"}, 15},
      {"page=x&perPage=-4", 1, 15, 2, 25, {"id24"}, 15},
      {"perPage=500", 1, 100, 1, 25, {"id24"}, 25},
      {"sortBy=-size", 1, 15, 2, 25, {"id00", "id01"}, 15},
      {"sortBy=size&perPage=2", 1, 2, 13, 25, {"id24", "id23"}, 2},
      {"sortBy=%24where", 1, 15, 2, 25, {"id24", "id23"}, 15},
      {"sortBy=blocks", 1, 15, 2, 25, {"id24", "id23"}, 15},
      {"sortBy=-blocks", 1, 15, 2, 25, {"id24", "id23"}, 15},
      {"category=video", 1, 15, 1, 0, {}, 0},
      {"page=9", 9, 15, 2, 25, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    HttpAnswer a = Call("GET", std::string("/vl/social/file/list?") + c.query);
    ASSERT_EQ(Code(a), 10200) << a.body;
    auto d = nlohmann::json::parse(a.body)["data"];
    EXPECT_EQ(d["page"], c.page);
    EXPECT_EQ(d["perPage"], c.perPage);
    EXPECT_EQ(d["totalPage"], c.totalPage);
    EXPECT_EQ(d["totalHits"], c.totalHits);
    ASSERT_TRUE(d["data"].is_array());
    EXPECT_EQ(d["data"].size(), c.count);
    // Just the leading ids are compared, enough to fix the sort order; the number of entries is
    // checked separately.
    for (size_t i = 0; i < c.first.size() && i < d["data"].size(); ++i) EXPECT_EQ(d["data"][i]["id"], c.first[i]);
    for (const auto& f : d["data"]) {
      EXPECT_FALSE(f.contains("blocks")) << f.dump();
      const std::string thumb = f["thumbnail"];
      // The record's number is recovered from its id, "id07" giving 7, to tell whether it was
      // saved with a thumbnail.
      const int n = std::stoi(f["id"].get<std::string>().substr(2));
      // The store holds a bare image id, and the listing turns it into a full link on the front's
      // own port. An empty thumbnail must stay empty and not become a link without an id.
      EXPECT_EQ(thumb, n % 2 ? "http://127.0.0.1:" + std::to_string(front_->port()) + "/vl/image/get?id=img" +
                                   std::to_string(n)
                             : "");
    }
  }
}

}  // namespace
}  // namespace velmora::exchange::social
