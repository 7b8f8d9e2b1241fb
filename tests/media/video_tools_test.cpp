// The video tools with the real ffmpeg: command lines that no file name can bend, the HLS
// layout and publishing, thumbnails, and the transcode workers.
#include "media/video_tools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <thread>

#include "media/media_fixture.h"
#include "media/thumbnail.h"
#include "media/transcode.h"
#include "support/test_support.h"

namespace velmora::media {
namespace {

namespace fs = std::filesystem;
using velmora::testing::ReadFile;
using velmora::testing::TempDir;

// One clip is made for the whole suite and shared by every TEST_F as input that no test writes to.
// What a test produces goes into dir_, which is new for each test because gtest builds a fresh
// fixture object every time.
class VideoToolsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fixtures_ = new TempDir();
    clip_ = testing::MakeClip(fixtures_->path());
  }
  // The folder is held by pointer so that it ends here, with the suite, and not during static
  // destruction. Setting it to null leaves no dangling pointer, and a later SetUpTestSuite assigns
  // both statics again.
  static void TearDownTestSuite() {
    delete fixtures_;
    fixtures_ = nullptr;
  }

  static TempDir* fixtures_;
  static std::string clip_;
  TempDir dir_;
};
TempDir* VideoToolsTest::fixtures_ = nullptr;
std::string VideoToolsTest::clip_;

// The codec of the first video stream, by ffprobe.
std::string VideoCodec(const std::string& path) {
  TempDir out;
  // The path is passed as $0 of the script, so the shell never parses it and blanks or quotes in
  // it stay one argument. The command runs in the temporary folder, where the redirect puts
  // codec.txt, so the path has to be absolute.
  velmora::testing::ProcessResult r = velmora::testing::RunProcess(
      "sh", {"-c", "ffprobe -v error -select_streams v:0 -show_entries stream=codec_name -of csv=p=0 \"$0\" > codec.txt", path},
      out.str());
  // The error text takes the place of the codec name, so a failed comparison with "h264" prints
  // the reason.
  if (r.exit_status != 0) return "ffprobe failed: " + r.stderr_text;
  std::string text = ReadFile(out.path() / "codec.txt");
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

TEST(HlsLayoutTest, SubLocationsFollowTheFnv1aHash) {
  // The folder is "s" followed by 1000 plus the hash modulo 1000: 440920331 leaves 331, hence
  // s1331. The empty name keeps the FNV-1a starting value 2166136261, hence s1261. Joining "s1"
  // and the remainder works for "a" because its remainder, 220, has three digits; a smaller one
  // would need leading zeros.
  struct Case {
    std::string name;
    uint32_t hash;
    std::string sub;
  } cases[] = {{"abc", 440920331u, "s1331"}, {"", 2166136261u, "s1261"}, {"a", 0xe40c292cu, "s1" + std::to_string(0xe40c292cu % 1000)}};
  for (const Case& c : cases) {
    EXPECT_EQ(FNV1aHashCode(c.name), c.hash) << c.name;
    EXPECT_EQ(CalHLSSubDir(c.name), c.sub) << c.name;
  }
  std::vector<std::string> all = ListHLSSubDirs();
  ASSERT_EQ(all.size(), 1000u);
  EXPECT_EQ(all.front(), "s1000");
  EXPECT_EQ(all.back(), "s1999");
}

TEST(HlsLayoutTest, MakeHlsSublocationsCreatesEveryMissingFolder) {
  TempDir dir;
  // Neither "a" nor "hls" exists yet, so the call has to create the parents as well as the 1000
  // folders.
  const fs::path root = dir.path() / "a" / "hls";
  ASSERT_TRUE(MakeHlsSublocations(root.string()).ok());
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(root)) n += e.is_directory() ? 1 : 0;
  EXPECT_EQ(n, 1000u);
  EXPECT_TRUE(fs::is_directory(root / "s1999"));
  // Again: nothing to do, nothing lost.
  dir.Write("a/hls/s1331/keep.ts", "x");
  ASSERT_TRUE(MakeHlsSublocations(root.string()).ok());
  EXPECT_EQ(ReadFile(root / "s1331" / "keep.ts"), "x");
  // A file where a sub-location should be is an error.
  TempDir other;
  other.Write("hls/s1000", "not a folder");
  EXPECT_FALSE(MakeHlsSublocations((other.path() / "hls").string()).ok());
}

TEST(FfmpegCommandTest, PathsAreSingleFileArgumentsAndTheLineIsOnlyForTheLog) {
  FfmpegCommand c = seg_m3u8_cmd("/in/a b.mp4", "/w", "N", 10);
  // Each path is one element with a "file:" prefix, which makes ffmpeg open it as a local file
  // whatever it looks like. The blank in "a b.mp4" therefore needs no quoting here. ffmpeg
  // replaces %d with the segment number.
  std::vector<std::string> want = {"-y", "-i", "file:/in/a b.mp4", "-codec", "copy", "-map", "0", "-bsf:v",
                                   "h264_mp4toannexb", "-f", "segment", "-segment_list", "file:/w/N.m3u8",
                                   "-segment_format", "mpegts", "-segment_time", "10", "-segment_list_type", "m3u8",
                                   "file:/w/N%d.ts"};
  EXPECT_EQ(c.args, want);
  // Line() drops the "file:" prefixes and puts quotes round the paths. It differs from what is
  // run, so it must not be split back into arguments.
  EXPECT_EQ(c.Line(),
            "ffmpeg -y -i \"/in/a b.mp4\" -codec copy -map 0 -bsf:v h264_mp4toannexb -f segment -segment_list "
            "\"/w/N.m3u8\" -segment_format mpegts -segment_time 10 -segment_list_type m3u8 \"/w/N%d.ts\"");

  // The buffer size is four times the bit rate: 1000k gives 4000k here and 500k gives 2000k below.
  FfmpegCommand cpu = onePass("in.mp4", "/w/o.mp4", false, 3, 1000, "-1:720");
  EXPECT_EQ(cpu.Line(),
            "ffmpeg -y -i \"in.mp4\" -codec:v libx264 -profile:v high -preset slow -b:v 1000k -bufsize 4000k -vf "
            "scale=-1:720 -threads 3 -codec:a aac -b:a 128k -f mp4 \"/w/o.mp4\"");
  // The GPU variant swaps the encoder and leaves out -threads, although a thread count of 3 is
  // passed.
  FfmpegCommand gpu = onePass("in.mp4", "/w/o.mp4", true, 3, 500, "640:-1");
  EXPECT_EQ(gpu.Line(),
            "ffmpeg -y -i \"in.mp4\" -codec:v h264_nvenc -profile:v high -preset slow -b:v 500k -bufsize 2000k -vf "
            "scale=640:-1 -codec:a aac -b:a 128k -f mp4 \"/w/o.mp4\"");

  // The mark is U+202A, three bytes in UTF-8, and is removed wherever it stands. The literal is
  // split before "b.mp4" because b is a hex digit and would otherwise be read as part of the \xAA
  // escape.
  EXPECT_EQ(StripLeftToRightEmbedding("\xE2\x80\xAA/a/\xE2\x80\xAA" "b.mp4"), "/a/b.mp4");
}

// Names that would be options, URLs or several arguments to a shell-split line: ffmpeg reads
// exactly that file (relative to the working folder, the hardest case) and writes only the
// screenshots asked for.
TEST_F(VideoToolsTest, HostileFileNamesAreReadAsThemselves) {
  // The first name closes a quoted argument and adds a second input, the next looks like a URL,
  // the third like an option, and the last falls apart at its blanks.
  const std::vector<std::string> names = {"a\" -i \"b.mp4", "http:x.mp4", "-y.mp4", "with blanks in it.mp4"};
  const fs::path in = dir_.path() / "in";
  fs::create_directories(in);
  for (const std::string& n : names) fs::copy_file(clip_, in / n);
  // A file ffmpeg would read instead if the quoting broke ("b.mp4" of the first name).
  const fs::path old_cwd = fs::current_path();
  // From here the bare names resolve without a folder in front, so "-y.mp4" and "http:x.mp4" reach
  // TakeScreenshots with their misleading part first.
  fs::current_path(in);
  for (const std::string& n : names) {
    SCOPED_TRACE(n);
    // The output folder is named by a hash since the name itself holds quotes and blanks. One
    // folder per name keeps the listing below to the pictures of that name.
    const fs::path out = dir_.path() / ("out-" + std::to_string(std::hash<std::string>()(n)));
    fs::create_directories(out);
    std::vector<std::string> shots;
    Status st = TakeScreenshots(n, out.string(), "shot", 1, &shots);
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_GE(shots.size(), 3u);
    for (const std::string& s : shots) EXPECT_EQ(fs::path(s).parent_path(), out);
    // The returned paths alone would not reveal an extra output, so the folder itself is listed
    // too.
    for (const std::string& f : testing::Listing(out)) EXPECT_TRUE(f.starts_with("shot_") && f.ends_with(".jpg")) << f;
  }
  fs::current_path(old_cwd);
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(testing::Listing(in), sorted);  // nothing written beside the inputs
}

TEST_F(VideoToolsTest, ScreenshotsComeEarliestFirstAndAStrayEmbeddingMarkIsIgnored) {
  std::vector<std::string> shots;
  // No file has a name with the mark in front, so this succeeds only if the mark is stripped
  // before ffmpeg gets the path.
  const std::string marked = "\xE2\x80\xAA" + clip_;
  Status st = TakeScreenshots(marked, dir_.str(), "N", 1, &shots);
  ASSERT_TRUE(st.ok()) << st.message();
  ASSERT_GE(shots.size(), 3u);
  EXPECT_EQ(fs::path(shots[0]).filename(), "N_1.jpg");
  EXPECT_EQ(fs::path(shots[1]).filename(), "N_2.jpg");

  // An interval longer than the clip: no picture, no error.
  TempDir other;
  // shots still holds the pictures of the first call, so finding it empty also proves that the
  // call replaces the old contents.
  ASSERT_TRUE(TakeScreenshots(clip_, other.str(), "N", 60, &shots).ok());
  EXPECT_TRUE(shots.empty());
}

TEST_F(VideoToolsTest, FailuresCarryTheExitAndStandardError) {
  std::vector<std::string> shots;
  Status st = TakeScreenshots((dir_.path() / "missing.mp4").string(), dir_.str(), "N", 1, &shots);
  ASSERT_FALSE(st.ok());
  // The exit number is left open; only the wording around it is fixed. The file name checked below
  // shows that ffmpeg's own explanation reaches the caller.
  EXPECT_TRUE(st.message().starts_with("FFMpeg error: exit status ")) << st.message();
  EXPECT_NE(st.message().find(", Stderr: "), std::string::npos);
  EXPECT_NE(st.message().find("missing.mp4"), std::string::npos) << st.message();
}

TEST(FilterFilesTest, KeepsPrefixAndExtensionsOldestFirstAcrossSubfolders) {
  TempDir dir;
  const auto t0 = fs::file_time_type::clock::now() - std::chrono::hours(1);
  struct F {
    std::string rel;
    int age;
  } files[] = {{"N2.ts", 3}, {"N.m3u8", 1}, {"sub/N10.ts", 5}, {"N1.ts", 2}, {"M1.ts", 0}, {"N1.tsx", 0}, {"N_1.jpg", 0}};
  for (const F& f : files) {
    fs::path p = dir.Write(f.rel, "x");
    // Times are set explicitly because files written in quick succession may get equal timestamps,
    // which would leave the order undefined.
    fs::last_write_time(p, t0 + std::chrono::seconds(f.age));
  }
  // Its name passes both the prefix and the extension test, so only the file type can exclude it.
  fs::create_directories(dir.path() / "N3.ts");  // a folder, not a file
  std::vector<std::string> out;
  ASSERT_TRUE(filterFiles(dir.str(), "N", {".m3u8", ".ts"}, &out).ok());
  std::vector<std::string> names;
  for (const auto& p : out) names.push_back(fs::relative(p, dir.path()).string());
  EXPECT_EQ(names, (std::vector<std::string>{"N.m3u8", "N1.ts", "N2.ts", "sub/N10.ts"}));
  EXPECT_FALSE(filterFiles((dir.path() / "nothing").string(), "N", {".ts"}, &out).ok());
}

TEST_F(VideoToolsTest, PublishingMovesTheFilesIntoTheirSubLocationAndLeavesNoWork) {
  const fs::path work = dir_.path() / "work", hls = dir_.path() / "hls";
  // Neither folder exists beforehand. The clip is cut into one-second segments in work, then moved
  // to s1331, the sub-location that "abc" hashes to.
  Status st = helpPushHLSToLocal(hls.string(), clip_, "abc", work.string(), 1);
  ASSERT_TRUE(st.ok()) << st.message();
  const fs::path sub = hls / "s1331";
  const std::string playlist = ReadFile(sub / "abc.m3u8");
  ASSERT_NE(playlist.find("#EXTM3U"), std::string::npos);
  EXPECT_NE(playlist.find("\nabc0.ts"), std::string::npos) << playlist;  // bare names
  // A playlist entry with a folder in it would still point at work after the move. Bare names
  // resolve beside the playlist, wherever it lies.
  EXPECT_EQ(playlist.find('/'), std::string::npos) << playlist;
  EXPECT_TRUE(fs::is_regular_file(sub / "abc0.ts"));
  // Segment numbers start at 0, so abc2.ts is the third one.
  EXPECT_TRUE(fs::is_regular_file(sub / "abc2.ts"));
  EXPECT_TRUE(testing::Listing(work).empty());

  // Onto an existing playlist: the published files stay as they are, the new ones go.
  { std::ofstream(sub / "abc.m3u8", std::ios::trunc) << "published"; }
  // An existing playlist counts as success, not as an error, so publishing the same name twice is
  // harmless to the first result.
  st = helpPushHLSToLocal(hls.string(), clip_, "abc", work.string(), 1);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(ReadFile(sub / "abc.m3u8"), "published");
  EXPECT_TRUE(testing::Listing(work).empty());

  // A cutting failure is returned and leaves nothing behind.
  EXPECT_FALSE(helpPushHLSToLocal(hls.string(), (dir_.path() / "none.mp4").string(), "x", work.string(), 1).ok());
  EXPECT_TRUE(testing::Listing(work).empty());
}

TEST_F(VideoToolsTest, PublishingFromAnotherFileSystemCopiesThenRenames) {
  struct stat shm {}, tmp {};
  // A rename cannot cross file systems, so the copying path is reached only if the two device
  // numbers differ.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(dir_.str().c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  // The process id keeps test runs going on at the same time out of each other's folder.
  const fs::path work = fs::path("/dev/shm") / ("velmora-media-" + std::to_string(::getpid()));
  const fs::path hls = dir_.path() / "hls";
  Status st = helpPushHLSToLocal(hls.string(), clip_, "abc", work.string(), 1);
  // The listing is taken before the folder is removed, and the removal comes before the first
  // ASSERT, which would return early and leave the folder in /dev/shm.
  std::vector<std::string> left = testing::Listing(work);
  fs::remove_all(work);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_TRUE(left.empty());
  std::vector<std::string> published = testing::Listing(hls / "s1331");
  // The playlist and at least three segments.
  ASSERT_GE(published.size(), 4u);
  for (const std::string& f : published) EXPECT_FALSE(f.starts_with(".")) << f;  // no temporary left
  EXPECT_NE(ReadFile(hls / "s1331" / "abc.m3u8").find("abc0.ts"), std::string::npos);
}

TEST_F(VideoToolsTest, ConvertVideoMakesH264AndCleansUpAfterAFailure) {
  std::string out;
  // Software encoding with one thread at 300k. In "-2:120" the height is fixed and ffmpeg derives
  // the width from the aspect ratio, rounded to an even number, as H.264 with the usual 4:2:0
  // colour needs.
  Status st = ConvertVideo(clip_, dir_.str(), "enc", false, 1, 300, "-2:120", &out);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(out, (dir_.path() / "enc.mp4").string());
  EXPECT_EQ(VideoCodec(out), "h264");

  st = ConvertVideo((dir_.path() / "missing.mp4").string(), dir_.str(), "bad", false, 1, 300, "-2:120", &out);
  EXPECT_FALSE(st.ok());
  // A missing input must stay distinguishable from a GPU that has no session left.
  EXPECT_FALSE(st.Is(ERR_GPU_SESSION_LIMIT));
  EXPECT_FALSE(fs::exists(dir_.path() / "bad.mp4"));
}

// A PNG header (signature and IHDR with a valid CRC) claiming width x height.
std::string PngHeader(uint32_t w, uint32_t h) {
  // The chunk type is part of this string because a PNG CRC covers type and data, but not the
  // length before them.
  std::string ihdr = "IHDR";
  for (uint32_t v : {w, h}) {
    for (int s = 24; s >= 0; s -= 8) ihdr += static_cast<char>((v >> s) & 0xff);
  }
  // The explicit length is needed since a plain literal would end at the first zero byte. With two
  // 4-byte sizes the data comes to 13 bytes, the 0x0d written as the chunk length below.
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(ihdr.data()), static_cast<uInt>(ihdr.size()));
  std::string png = "\x89PNG\r\n\x1a\n";
  png += std::string("\x00\x00\x00\x0d", 4) + ihdr;
  for (int s = 24; s >= 0; s -= 8) png += static_cast<char>((crc >> s) & 0xff);
  return png;
}

TEST(ThumbnailTest, EveryKnownFormatGivesA280x158Png) {
  TempDir dir;
  for (const std::string ext : {".jpg", ".png", ".gif", ".bmp", ".tif"}) {
    SCOPED_TRACE(ext);
    const std::string path = testing::MakePicture(dir.path(), ext);
    // The output starts non-empty to show that the picture is added behind it; substr(6) then
    // skips the six letters of "prefix".
    std::string out = "prefix";
    Status st = GenThumbnail(ReadFile(path), &out);
    ASSERT_TRUE(st.ok()) << st.message();
    ASSERT_TRUE(out.starts_with("prefix"));  // appended
    EXPECT_EQ(testing::PngSize(out.substr(6)), std::make_pair(280u, 158u));
  }
}

TEST(ThumbnailTest, WhatIsNotADecodablePictureIsRefused) {
  std::string out;
  EXPECT_TRUE(GenThumbnail("just some text", &out).IsInvalidArgument());
  // These bytes begin like a JPEG, so recognising the format is not enough: a failed decode has to
  // give the same kind of error.
  EXPECT_TRUE(GenThumbnail(std::string("\xFF\xD8\xFF\xE0 broken jpeg"), &out).IsInvalidArgument());
  // A header of 33 bytes claims ten billion pixels. Its CRC is valid, so the size cannot be
  // dismissed as a damaged field.
  Status huge = GenThumbnail(PngHeader(100000, 100000), &out);
  EXPECT_TRUE(huge.IsInvalidArgument()) << huge.message();
  EXPECT_TRUE(out.empty());
}

TEST(TranscodePoolTest, SizeFollowsTheMachine) {
  struct Case {
    bool gpu;
    unsigned cpus;
    int sessions, threads;
  } cases[] = {{true, 2, 2, 2},  {true, 64, 2, 2},  {false, 1, 1, 1},  {false, 4, 1, 1}, {false, 5, 1, 2},
               {false, 6, 1, 2}, {false, 7, 2, 2},  {false, 8, 2, 2},  {false, 9, 2, 3}, {false, 12, 2, 3},
               {false, 13, 2, 5}, {false, 16, 2, 5}, {false, 17, 3, 5}, {false, 32, 3, 5}, {false, 33, 4, 6}};
  for (const Case& c : cases) {
    PoolSize p = TranscodePoolSize(c.gpu, c.cpus);
    EXPECT_EQ(p.maxSessions, c.sessions) << c.gpu << " " << c.cpus;
    EXPECT_EQ(p.threadPerTask, c.threads) << c.gpu << " " << c.cpus;
  }
}

// Submits until a worker is idle to take the job (workers get idle on their own threads).
void SubmitWhenIdle(TranscodeMgr& mgr, const std::string& path, std::shared_ptr<NotifyChannel> ch) {
  while (!mgr.SubmitFileTask(path, TransConfig{300, "-2:120"}, ch)) std::this_thread::yield();
}

TEST_F(VideoToolsTest, TranscodeWorkersEncodeAndReportOnce) {
  auto mgr = TranscodeMgr::CreateTranscodeMgr(1, 1, (dir_.path() / "work").string(), [] { return false; });
  // The work folder is there as soon as the manager is created, before Start.
  EXPECT_TRUE(fs::is_directory(dir_.path() / "work"));
  auto ch = std::make_shared<NotifyChannel>(1);
  // Not started: nobody waits, nothing is kept.
  EXPECT_FALSE(mgr->SubmitFileTask(clip_, TransConfig{}, ch));
  mgr->Start();

  SubmitWhenIdle(*mgr, clip_, ch);
  Notify done = ch->Take();
  ASSERT_TRUE(done.Errmsg.ok()) << done.Errmsg.message();
  EXPECT_EQ(fs::path(done.VideoFile).parent_path(), dir_.path() / "work");
  EXPECT_EQ(VideoCodec(done.VideoFile), "h264");

  SubmitWhenIdle(*mgr, (dir_.path() / "gone.mp4").string(), ch);
  // Each job is matched by one Take. Had the first job reported twice, its second result would
  // turn up here instead of the error.
  Notify missing = ch->Take();
  EXPECT_EQ(missing.Errmsg.message(), "can not read the input video file.");
  EXPECT_TRUE(missing.VideoFile.empty());
}

TEST_F(VideoToolsTest, ABusyPoolRefusesAtOnceAndAFullChannelLosesTheResult) {
  // The manager is a local, so it is destroyed before dir_, the fixture member that holds its work
  // folder.
  auto mgr = TranscodeMgr::CreateTranscodeMgr(1, 1, dir_.str(), [] { return false; });
  mgr->Start();
  // The worker's ffmpeg blocks on a named pipe until this test writes to it.
  const std::string fifo = (dir_.path() / "pipe.mp4").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto full = std::make_shared<NotifyChannel>(1);
  // The sentinel takes the channel's only slot, so the worker's result for the pipe finds no room.
  ASSERT_TRUE(full->TryPut(Notify{"sentinel", Status::OK()}));
  // This returns once the worker has accepted the job, so from here on the pool is known to be
  // busy.
  SubmitWhenIdle(*mgr, fifo, full);

  auto other = std::make_shared<NotifyChannel>(1);
  EXPECT_FALSE(mgr->SubmitFileTask(clip_, TransConfig{}, other));  // the only worker is busy

  int fd = ::open(fifo.c_str(), O_WRONLY);  // waits for ffmpeg to open the pipe
  ASSERT_GE(fd, 0);
  ::close(fd);  // an empty input: the encode fails
  // The worker is free again once its result was offered (and dropped: the channel is full).
  SubmitWhenIdle(*mgr, (dir_.path() / "gone.mp4").string(), other);
  // The refused job left nothing in this channel, so the first message is the one for gone.mp4.
  EXPECT_EQ(other->Take().Errmsg.message(), "can not read the input video file.");
  std::optional<Notify> kept = full->TryTake();
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->VideoFile, "sentinel");
  // Taking the sentinel made room, yet nothing follows: the result was dropped, not kept waiting.
  EXPECT_FALSE(full->TryTake().has_value());
}

}  // namespace
}  // namespace velmora::media
