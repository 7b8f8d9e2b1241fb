// Shared videos and pictures with the real thumbnail path: real ffmpeg screenshots and the
// libvips thumbnailer (the same two calls the server wires in at start-up), clips made by
// ffmpeg in set-up, through the social queue to a stand-in social cloud on loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "content/block_file_system.h"
#include "content/hashing.h"
#include "content/image_store.h"
#include "exchange/social_queue.h"
#include "exchange/social_routes.h"
#include "fixtures/stand_in_social.h"
#include "media/thumbnail.h"
#include "media/video_tools.h"
#include "store/embedded_store.h"
#include "support/loopback_front.h"
#include "support/test_support.h"

namespace velmora::exchange::social {
namespace {

namespace fs = std::filesystem;
using velmora::testing::Fetch;
using velmora::testing::FormPart;
using velmora::testing::HttpAnswer;
using velmora::testing::HttpCall;
using velmora::testing::ReadFile;
using velmora::testing::StandInSocial;
using velmora::testing::TempDir;

// Runs ffmpeg quietly in dir; the test fails when it does not succeed.
void Ffmpeg(std::vector<std::string> args, const fs::path& dir) {
  std::vector<std::string> all = {"-hide_banner", "-loglevel", "error", "-y"};
  all.insert(all.end(), args.begin(), args.end());
  velmora::testing::ProcessResult r = velmora::testing::RunProcess("ffmpeg", all, dir.string());
  ASSERT_EQ(r.exit_status, 0) << r.stderr_text;
}

// The thumbnails of the running server: GenThumbnail of the picture's bytes, TakeScreenshots
// of the video.
ThumbnailMaker RealThumbnails() {
  ThumbnailMaker m;
  m.FromImage = [](const std::string& path, std::string* png) { return media::GenThumbnail(ReadFile(path), png); };
  m.Screenshots = [](const std::string& video, const std::string& work_dir, const std::string& key, int64_t interval_s,
                     std::vector<std::string>* shots) {
    return media::TakeScreenshots(video, work_dir, key, interval_s, shots);
  };
  return m;
}

// Width and height of a PNG from its header ({0, 0} when it is not one).
std::pair<uint32_t, uint32_t> PngSize(const std::string& png) {
  auto be32 = [&](size_t at) {
    return (uint32_t(uint8_t(png[at])) << 24) | (uint32_t(uint8_t(png[at + 1])) << 16) |
           (uint32_t(uint8_t(png[at + 2])) << 8) | uint32_t(uint8_t(png[at + 3]));
  };
  if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return {0, 0};
  return {be32(16), be32(20)};
}

int Code(const HttpAnswer& a) {
  auto j = nlohmann::json::parse(a.body, nullptr, false);
  return j.is_object() && j.contains("code") ? j["code"].get<int>() : -1;
}

class SocialMediaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    media_ = new TempDir();
    const fs::path d = media_->path();
    // A 3 s clip (picture and sound), a 2 s picture-only clip, a 2 s sound-only MP4 and a
    // picture.
    Ffmpeg({"-f", "lavfi", "-i", "testsrc=duration=3:size=320x240:rate=25", "-f", "lavfi", "-i",
            "sine=frequency=440:duration=3", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-pix_fmt",
            "yuv420p", "-c:a", "aac", "-shortest", "file:clip.mp4"},
           d);
    Ffmpeg({"-f", "lavfi", "-i", "testsrc=duration=2:size=320x240:rate=25", "-c:v", "libx264", "-preset",
            "ultrafast", "-pix_fmt", "yuv420p", "file:short.mp4"},
           d);
    Ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-c:a", "aac", "file:sound.mp4"}, d);
    Ffmpeg({"-f", "lavfi", "-i", "testsrc=size=640x480:rate=1", "-frames:v", "1", "file:picture.png"}, d);
    clip_ = ReadFile(d / "clip.mp4");
    short_ = ReadFile(d / "short.mp4");
    sound_ = ReadFile(d / "sound.mp4");
    picture_ = ReadFile(d / "picture.png");
  }
  static void TearDownTestSuite() {
    delete media_;
    media_ = nullptr;
  }

  void SetUp() override {
    std::shared_ptr<store::EmbeddedStore> s;
    ASSERT_TRUE(store::EmbeddedStore::Open(dir_.str() + "/db.sqlite", &s).ok());
    store_ = s;
    ASSERT_TRUE(EnsureSocialIndexes(*store_).ok());
    fs_ = std::make_shared<content::FileSystem>(store_, dir_.str() + "/blocks");
    fs::create_directories(dir_.path() / "work");
  }
  void TearDown() override {
    if (queue_) queue_->Stop();
    front_.reset();
  }

  // The queue (started) and the routes with the real thumbnails; screenshots every
  // interval_s seconds.
  void Serve(int64_t interval_s) {
    SocialQueueOptions o;
    o.consumers = 2;
    o.idle_sleep = std::chrono::milliseconds(10);
    o.retry_pause = std::chrono::milliseconds(0);
    o.base_url = cloud_.base_url();
    o.token = "social-token";
    queue_ = std::make_shared<SocialQueue>(fs_, o);
    auto ctx = std::make_shared<SocialContext>();
    ctx->fs = fs_;
    ctx->queue = queue_;
    ctx->thumbnails = RealThumbnails();
    ctx->work_dir = (dir_.path() / "work").string();
    ctx->screenshot_interval = interval_s;
    auto router = std::make_shared<net::Router>();
    RegisterSocialRoutes(*router, ctx);
    front_ = std::make_unique<velmora::testing::LoopbackFront>(router, velmora::testing::LoopbackFrontOptions{1, 2, {}});
    queue_->Start();
  }

  HttpAnswer Share(const std::string& kind, const std::string& name, const std::string& bytes) {
    return Fetch(HttpCall{"POST", front_->Url("/vl/social/upload/" + kind), {}, {},
                          {{"appId", "app1", "", ""}, {"albumId", "album1", "", ""}, {kind, bytes, name, ""}}});
  }
  static std::string IdOf(const HttpAnswer& a) {
    auto j = nlohmann::json::parse(a.body, nullptr, false);
    return j.is_object() && j["data"].is_string() ? j["data"].get<std::string>() : "";
  }
  File Stored(const std::string& id) {
    File f;
    EXPECT_TRUE(SocialFileStore(store_).Get(id, &f).ok()) << id;
    return f;
  }
  bool StatusIs(const std::string& id, int64_t status) {
    File f;
    return SocialFileStore(store_).Get(id, &f).ok() && f.status == status;
  }
  // The thumbnail image's bytes, read back from the image store.
  std::string ThumbnailBytes(const std::string& image_id) {
    std::optional<content::ImageMeta> meta;
    EXPECT_TRUE(content::GetImageMeta(*fs_, image_id, &meta).ok());
    if (!meta) return "";
    std::vector<std::string> blocks;
    EXPECT_TRUE(fs_->GetFileBlocks(meta->ImageHash, &blocks).ok());
    std::string bytes, block;
    for (const auto& b : blocks) {
      EXPECT_TRUE(fs_->GetBlock(b, &block).ok());
      bytes += block;
    }
    return bytes;
  }
  // The request the stand-in cloud received for a file name (nullopt when none).
  std::optional<StandInSocial::Received> Received(const std::string& name) {
    for (auto& r : cloud_.Requests()) {
      if (r.file_name == name) return r;
    }
    return std::nullopt;
  }
  int64_t Records() {
    int64_t n = -1;
    EXPECT_TRUE(store_->Count(kSocialCollection, nlohmann::json::object(), &n).ok());
    return n;
  }
  bool WorkFolderEmpty() { return fs::is_empty(dir_.path() / "work"); }

  inline static TempDir* media_ = nullptr;
  inline static std::string clip_, short_, sound_, picture_;
  TempDir dir_;
  std::shared_ptr<store::DocumentStore> store_;
  std::shared_ptr<content::FileSystem> fs_;
  StandInSocial cloud_;
  std::shared_ptr<SocialQueue> queue_;
  std::unique_ptr<velmora::testing::LoopbackFront> front_;
};

TEST_F(SocialMediaTest, RealVideoAndPictureGetThumbnailsAndArriveBitExact) {
  Serve(1);
  struct Case {
    std::string kind, name, bytes, target;
  } cases[] = {{"video", "clip.mp4", clip_, "/private/video/commit"},
               {"image", "picture.png", picture_, "/private/image/commit"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpAnswer a = Share(c.kind, c.name, c.bytes);
    ASSERT_EQ(Code(a), 10200) << a.body;
    const std::string id = IdOf(a);
    ASSERT_TRUE(cloud_.WaitUntil([&] { return StatusIs(id, kSent); }));

    File f = Stored(id);
    EXPECT_EQ(f.category, c.kind);
    EXPECT_EQ(f.hash, content::HashBytes(c.bytes));
    ASSERT_FALSE(f.thumbnail.empty());
    EXPECT_EQ(PngSize(ThumbnailBytes(f.thumbnail)), std::make_pair(280u, 158u));

    auto got = Received(c.name);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->target, c.target);
    EXPECT_EQ(got->xtoken, "social-token");
    using Fields = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(got->fields, (Fields{{"appId", "app1"}, {"albumId", "album1"}, {"videoName", c.name}}));
    EXPECT_TRUE(got->file_bytes == c.bytes) << got->file_bytes.size() << " of " << c.bytes.size();
  }
  // The screenshots and temporary copies are gone.
  EXPECT_TRUE(WorkFolderEmpty());
}

TEST_F(SocialMediaTest, RealVideosWithoutAScreenshot) {
  // Every 60 s: a 2 s clip gives no screenshot, so it is recorded and sent without a
  // thumbnail.
  Serve(60);
  HttpAnswer a = Share("video", "short.mp4", short_);
  ASSERT_EQ(Code(a), 10200) << a.body;
  const std::string id = IdOf(a);
  EXPECT_EQ(Stored(id).thumbnail, "");
  ASSERT_TRUE(cloud_.WaitUntil([&] { return StatusIs(id, kSent); }));
  auto got = Received("short.mp4");
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->file_bytes == short_);
  HttpAnswer list = Fetch(HttpCall{"GET", front_->Url("/vl/social/file/list"), {}, {}, {}});
  auto data = nlohmann::json::parse(list.body)["data"]["data"];
  ASSERT_EQ(data.size(), 1u) << list.body;
  EXPECT_EQ(data[0]["thumbnail"], "");

  // A sound-only MP4 has no picture to take: the screenshot step fails, which is a server
  // failure (10500); nothing is recorded or sent and no work file is left.
  HttpAnswer sound = Share("video", "sound.mp4", sound_);
  EXPECT_EQ(Code(sound), 10500) << sound.body;
  EXPECT_EQ(Records(), 1);
  EXPECT_FALSE(Received("sound.mp4").has_value());
  EXPECT_TRUE(WorkFolderEmpty());
  EXPECT_TRUE(queue_->Uploading().empty());
}

}  // namespace
}  // namespace velmora::exchange::social
