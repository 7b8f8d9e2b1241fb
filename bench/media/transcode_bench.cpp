// One transcode through the transcode workers (one worker, the software encoder), timed from
// submission to result: media_transcode_bench INPUT WORK_DIR THREADS RATE_KB SCALE.
// Prints "transcode_seconds <s>" and the output path; exit status 1 on failure.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "media/transcode.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s INPUT WORK_DIR THREADS RATE_KB SCALE\n", argv[0]);
    return 2;
  }
  using namespace velmora::media;
  auto mgr = TranscodeMgr::CreateTranscodeMgr(1, std::atoi(argv[3]), argv[2], [] { return false; });
  mgr->Start();
  auto ch = std::make_shared<NotifyChannel>(1);
  const auto start = std::chrono::steady_clock::now();
  while (!mgr->SubmitFileTask(argv[1], TransConfig{std::atoi(argv[4]), argv[5]}, ch)) {
  }
  Notify n = ch->Take();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!n.Errmsg.ok()) {
    std::fprintf(stderr, "transcode failed: %s\n", n.Errmsg.message().c_str());
    return 1;
  }
  std::printf("transcode_seconds %.3f\n%s\n", s, n.VideoFile.c_str());
  return 0;
}
