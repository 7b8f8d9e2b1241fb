// The GPU probe behind /vl/portal/gpu is shared: ten parallel requests over the real HTTP
// front never run two probes at once. The probe is the real ffmpeg, reached through a
// wrapper put first on PATH that logs when each run starts and ends.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "content/block_file_system.h"
#include "site/portal_gpu.h"
#include "site/portal_routes.h"
#include "store/embedded_store.h"
#include "support/loopback_front.h"
#include "support/test_support.h"

namespace velmora::site {
namespace {

namespace fs = std::filesystem;

// The first ffmpeg on PATH, or empty.
std::string RealFfmpeg() {
  // An unset PATH is read as an empty string, which yields no directories, so the loop is skipped
  // and the result is empty.
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty PATH entry means the current directory. "/usr/bin::/bin" has one in the middle and
    // is searched as /usr/bin, then ".", then /bin.
    fs::path candidate = fs::path(dir.empty() ? "." : dir) / "ffmpeg";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return "";
}

TEST(PortalGpuProbe, ParallelRequestsNeverOverlapTwoProbes) {
  // The lookup has to come before PATH is changed below. Done later it would find the wrapper, and
  // the wrapper would then run itself.
  const std::string ffmpeg = RealFfmpeg();
  ASSERT_FALSE(ffmpeg.empty()) << "ffmpeg is needed on PATH";
  velmora::testing::TempDir dir;
  const fs::path log = dir.path() / "probes.log";
  // The shell writes its process id for "$$", so the log holds pairs such as "start 812" and "end
  // 812". The exit status goes into rc at once because the next echo overwrites "$?". Exiting with
  // rc passes ffmpeg's own result on to the probe.
  const fs::path wrapper = dir.Write("bin/ffmpeg", "#!/bin/sh\necho \"start $$\" >> '" + log.string() + "'\n'" +
                                                       ffmpeg + "' \"$@\"\nrc=$?\necho \"end $$\" >> '" +
                                                       log.string() + "'\nexit $rc\n");
  ASSERT_EQ(::chmod(wrapper.c_str(), 0755), 0);
  velmora::testing::ScopedEnv path("PATH", (dir.path() / "bin").string() + ":" + std::getenv("PATH"));

  std::shared_ptr<store::EmbeddedStore> embedded;
  ASSERT_TRUE(store::EmbeddedStore::Open((dir.path() / "db.sqlite").string(), &embedded).ok());
  auto files = std::make_shared<content::FileSystem>(embedded);
  auto settings = std::make_shared<const ServiceConfigs>(DefaultConfigs(dir.str()));
  auto router = std::make_shared<net::Router>();
  RegisterPortalRoutes(*router, settings, files, [](Request&, Response&) {});
  velmora::testing::LoopbackFront front(router, velmora::testing::LoopbackFrontOptions{2, 10, {}});

  // The vector gets its full size before the threads start and each thread writes its own element,
  // so no lock is needed.
  std::vector<std::string> answers(10);
  std::vector<std::thread> callers;
  for (size_t i = 0; i < answers.size(); ++i) {
    callers.emplace_back([&, i] { answers[i] = velmora::testing::Get(front.Url("/vl/portal/gpu")).body; });
  }
  // Both the answers and the log are read after the last join, when no caller is still writing an
  // answer.
  for (auto& t : callers) t.join();

  for (const auto& a : answers) {
    // With exceptions off, a body that is not JSON gives a discarded value. That is no object, so
    // the assertion prints the body instead of the test ending in an exception.
    auto j = nlohmann::json::parse(a, nullptr, false);
    ASSERT_TRUE(j.is_object()) << a;
    EXPECT_EQ(j["gpu_available"], nlohmann::json::parse(answers[0])["gpu_available"]);
  }
  std::istringstream lines(velmora::testing::ReadFile(log));
  int running = 0, probes = 0;
  // The log is replayed in order: a start adds one to running and an end takes one away. Two
  // overlapping probes would log start, start and bring running to 2.
  for (std::string word, pid; lines >> word >> pid;) {
    if (word == "start") {
      ++probes;
      EXPECT_EQ(++running, 1) << "a probe started while another ran:\n" << velmora::testing::ReadFile(log);
    } else {
      --running;
    }
  }
  EXPECT_EQ(running, 0);
  // How many requests share a probe depends on timing, so the count has bounds: one when all ten
  // share, ten when each runs its own.
  EXPECT_GE(probes, 1);
  EXPECT_LE(probes, 10);
}

TEST(PortalGpuProbe, SequentialCallsProbeAnewEachTime) {
  int calls = 0;
  // The answer alternates: call 1 gives true, call 2 false, call 3 true. A probe that kept its
  // first answer would fail at the second Detect.
  SharedGpuProbe probe([&] { return ++calls % 2 == 1; });
  EXPECT_TRUE(probe.Detect());
  EXPECT_FALSE(probe.Detect());
  EXPECT_TRUE(probe.Detect());
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace velmora::site
