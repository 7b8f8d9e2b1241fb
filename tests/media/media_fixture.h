// The media tests' fixtures, made by ffmpeg: a 3 s clip (testsrc + sine, H.264 with a
// keyframe every 25 frames, AAC) and small pictures of each thumbnail format.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace velmora::media::testing {

// Runs ffmpeg (quietly) and fails the test when it does not succeed.
inline void Ffmpeg(const std::vector<std::string>& args, const std::string& cwd) {
  std::vector<std::string> all = {"-hide_banner", "-loglevel", "error", "-y"};
  all.insert(all.end(), args.begin(), args.end());
  velmora::testing::ProcessResult r = velmora::testing::RunProcess("ffmpeg", all, cwd);
  ASSERT_EQ(r.exit_status, 0) << r.stderr_text;
}

// The 3 s clip at dir/clip.mp4.
inline std::string MakeClip(const std::filesystem::path& dir) {
  const std::string out = (dir / "clip.mp4").string();
  Ffmpeg({"-f", "lavfi", "-i", "testsrc=duration=3:size=320x240:rate=25", "-f", "lavfi", "-i",
          "sine=frequency=440:duration=3", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-pix_fmt",
          "yuv420p", "-c:a", "aac", "-shortest", "file:" + out},
         dir.string());
  return out;
}

// One picture of testsrc in the format of the extension (".jpg", ".png", ".gif", ".bmp", ".tif").
inline std::string MakePicture(const std::filesystem::path& dir, const std::string& ext) {
  const std::string out = (dir / ("picture" + ext)).string();
  Ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=1", "-frames:v", "1", "file:" + out}, dir.string());
  return out;
}

// Width and height of a PNG from its header.
inline std::pair<uint32_t, uint32_t> PngSize(const std::string& png) {
  auto be32 = [&](size_t at) {
    return (uint32_t(uint8_t(png[at])) << 24) | (uint32_t(uint8_t(png[at + 1])) << 16) |
           (uint32_t(uint8_t(png[at + 2])) << 8) | uint32_t(uint8_t(png[at + 3]));
  };
  if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return {0, 0};
  return {be32(16), be32(20)};
}

// Files directly in dir, by name.
inline std::vector<std::string> Listing(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace velmora::media::testing
