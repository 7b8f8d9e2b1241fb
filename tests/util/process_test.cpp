// The child-process runner against small shell scripts put first on the child's PATH, and
// the real ffmpeg.
#include "util/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace velmora::util {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

class ProcessTest : public ::testing::Test {
 protected:
  // Writes an executable shell script called name into the scripts folder.
  void Script(const std::string& name, const std::string& body) {
    // The first line lets the kernel start the file as a program without the runner calling a
    // shell.
    fs::path p = bin_.Write(name, "#!/bin/sh\n" + body + "\n");
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  }

  // A ProcessSpec for a bare program name, found through the scripts folder put first on PATH.
  ProcessSpec Spec(const std::string& program, std::vector<std::string> args = {}) {
    ProcessSpec spec;
    spec.program = program;
    spec.args = std::move(args);
    const char* path = std::getenv("PATH");
    // The scripts folder comes first so that a script wins over a system tool of the same name.
    // The rest of PATH stays, because the scripts themselves need tools such as grep and sleep.
    spec.env = {"PATH=" + bin_.str() + ":" + (path ? path : "/usr/bin:/bin")};
    return spec;
  }

  // Whether process pid is gone (or a zombie nobody reaped yet), waiting a while for it.
  static bool Dies(pid_t pid) {
    // Up to 1000 tries, 10 ms apart: about ten seconds before giving up.
    for (int i = 0; i < 1000; ++i) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      // The line looks like "123 (sleep) S 1 ...". The name in parentheses may itself hold spaces
      // or a ')', so the last ')' is the sure mark, and the state letter stands two characters
      // after it.
      size_t close = text.rfind(')');
      if (text.empty() || (close != std::string::npos && text.substr(close + 2, 1) == "Z")) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  TempDir bin_;
  TempDir work_;
};

TEST_F(ProcessTest, ArgumentsReachTheProgramByteForByteWithoutAShell) {
  Script("show-args", "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done");
  const std::vector<std::string> args = {
      "two words", "it's \"quoted\"", "a;b", "x && touch pwned", "$(touch pwned)", "*", "", "back\\slash"};
  ProcessSpec spec = Spec("show-args", args);
  // Runs in an empty folder, so a "touch pwned" carried out by a shell would leave its file where
  // the last check looks.
  spec.cwd = work_.str();
  ProcessOutcome out;
  ASSERT_TRUE(RunProcess(spec, &out).ok());
  std::string expected;
  // The script puts brackets around each argument, so an empty one still shows, as a line with
  // "[]", and a split one would give two lines.
  for (const auto& a : args) expected += "[" + a + "]\n";
  EXPECT_EQ(out.stdout_text, expected);
  EXPECT_TRUE(out.Succeeded());
  EXPECT_FALSE(fs::exists(work_.path() / "pwned"));  // nothing was run by a shell
}

TEST_F(ProcessTest, ExitStatusAndBothStreamsAreReported) {
  Script("say-and-exit", "echo \"out $1\"; echo \"err $1\" >&2; exit $1");
  // 255 is the largest exit status a process can report. A nonzero status is not an error of the
  // run: RunProcess still returns ok, and only Succeeded() tells them apart.
  for (int code : {0, 1, 3, 255}) {
    SCOPED_TRACE(code);
    ProcessOutcome out;
    ASSERT_TRUE(RunProcess(Spec("say-and-exit", {std::to_string(code)}), &out).ok());
    EXPECT_TRUE(out.exited);
    EXPECT_EQ(out.exit_code, code);
    EXPECT_EQ(out.term_signal, 0);
    EXPECT_EQ(out.Succeeded(), code == 0);
    EXPECT_EQ(out.stdout_text, "out " + std::to_string(code) + "\n");
    EXPECT_EQ(out.stderr_text, "err " + std::to_string(code) + "\n");
    EXPECT_EQ(out.stdout_dropped + out.stderr_dropped, 0u);
  }
}

TEST_F(ProcessTest, ASignalThatEndsTheChildIsReported) {
  // $$ is the shell's own pid, and SIGKILL cannot be caught, so "after" is never printed. What was
  // written before the kill must still be delivered.
  Script("self-kill", "echo before; kill -KILL $$; echo after");
  ProcessOutcome out;
  ASSERT_TRUE(RunProcess(Spec("self-kill"), &out).ok());  // it ran to its own end
  EXPECT_FALSE(out.exited);
  EXPECT_EQ(out.term_signal, SIGKILL);
  EXPECT_FALSE(out.Succeeded());
  EXPECT_EQ(out.stdout_text, "before\n");
}

TEST_F(ProcessTest, EnvironmentAdditionsWorkingFolderAndStandardInput) {
  // The grep counts the HOME and VELMORA_PROBE entries in the child's environment. The expected 2
  // shows that each name occurs once, although one is given twice and the other may also be
  // inherited; looking at the values alone would not reveal a duplicate.
  Script("where", "echo \"probe=$VELMORA_PROBE\"; env | grep -c '^HOME=\\|^VELMORA_PROBE='; echo \"home=$HOME\"; pwd; cat");
  fs::create_directories(work_.path() / "sub dir");
  ProcessSpec spec = Spec("where");
  spec.env.push_back("VELMORA_PROBE=first");
  spec.env.push_back("VELMORA_PROBE=a b;c");  // the last of a name counts
  spec.env.push_back("HOME=/nowhere");  // replaces the server's own value
  spec.cwd = (work_.path() / "sub dir").string();
  ProcessOutcome out;
  ASSERT_TRUE(RunProcess(spec, &out).ok());  // `cat` ends at once: standard input is empty
  EXPECT_EQ(out.stdout_text, "probe=a b;c\n2\nhome=/nowhere\n" + fs::canonical(spec.cwd).string() + "\n");
  EXPECT_TRUE(out.Succeeded());
}

TEST_F(ProcessTest, OnlyTheTailOfAChattyChildIsKept) {
  // 20000 numbered lines on each stream, interleaved: the runner must drain both as they come.
  Script("chatty", "i=0; while [ $i -lt 20000 ]; do echo \"out line $i\"; echo \"err line $i\" >&2; i=$((i+1)); done");
  std::string all_out, all_err;
  for (int i = 0; i < 20000; ++i) {
    all_out += "out line " + std::to_string(i) + "\n";
    all_err += "err line " + std::to_string(i) + "\n";
  }
  ProcessSpec spec = Spec("chatty");
  // The limit is per stream and counts bytes, not lines, so the kept text may begin in the middle
  // of a line. Of 288890 bytes, 4096 are kept and 284794 are reported as dropped.
  spec.output_limit = 4096;
  ProcessOutcome out;
  ASSERT_TRUE(RunProcess(spec, &out).ok());
  EXPECT_TRUE(out.Succeeded());
  ASSERT_EQ(out.stdout_text.size(), 4096u);
  ASSERT_EQ(out.stderr_text.size(), 4096u);
  EXPECT_EQ(out.stdout_text, all_out.substr(all_out.size() - 4096));
  EXPECT_EQ(out.stderr_text, all_err.substr(all_err.size() - 4096));
  EXPECT_EQ(out.stdout_dropped, all_out.size() - 4096);
  EXPECT_EQ(out.stderr_dropped, all_err.size() - 4096);
}

// A child that outlives its time limit is stopped with its whole group: SIGTERM first, and
// SIGKILL when it ignores that. The grandchild records its pid so the test can see it went.
TEST_F(ProcessTest, TimeLimitStopsTheChildAndItsGroup) {
  struct Case {
    std::string what;
    std::string prologue;
    int signal;
  };
  const Case cases[] = {
      {"obeys SIGTERM", "", SIGTERM},
      {"ignores SIGTERM", "trap '' TERM; ", SIGKILL},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    const fs::path pid_file = work_.path() / "grandchild.pid";
    // The path is the same for both cases; without this the second could read the pid left by the
    // first.
    fs::remove(pid_file);
    // The background sleep is the grandchild, $! is its pid, and wait keeps the shell alive until
    // the limit. An ignored signal stays ignored in the programs a shell starts, so in the second
    // case the sleeper also survives SIGTERM, and only a SIGKILL sent to the whole group ends it.
    Script("linger", tc.prologue + "sleep 1000 & echo $! > '" + pid_file.string() + "'; echo started; wait");
    ProcessSpec spec = Spec("linger");
    spec.timeout = std::chrono::milliseconds(1000);  // ample for the script to start its sleeper
    // How long the child has between SIGTERM and SIGKILL. The second case runs through all of it.
    spec.kill_grace = std::chrono::milliseconds(200);
    ProcessOutcome out;
    Status s = RunProcess(spec, &out);
    EXPECT_TRUE(s.IsTimedOut()) << s.ToString();
    EXPECT_FALSE(out.exited);
    EXPECT_EQ(out.term_signal, tc.signal);
    EXPECT_EQ(out.stdout_text, "started\n");  // output up to the stop is kept
    ASSERT_TRUE(fs::exists(pid_file));
    pid_t grandchild = static_cast<pid_t>(std::stol(testing::ReadFile(pid_file)));
    EXPECT_TRUE(Dies(grandchild));
  }
}

TEST_F(ProcessTest, CancelHookStopsTheChild) {
  // With exec, sleep takes over the shell's process, so the signal reaches the very process the
  // runner waits for and leaves no child behind.
  Script("forever", "echo waiting; exec sleep 1000");
  ProcessSpec spec = Spec("forever");
  std::atomic<int> asked{0};
  // Says yes only from the third question on, so the runner has to keep asking while the child
  // runs; a single check at the start would let it sleep on.
  spec.cancelled = [&] { return ++asked >= 3; };
  ProcessOutcome out;
  Status s = RunProcess(spec, &out);
  EXPECT_TRUE(s.IsAborted()) << s.ToString();
  EXPECT_GE(asked.load(), 3);
  EXPECT_EQ(out.term_signal, SIGTERM);
}

TEST_F(ProcessTest, ProgramsThatCannotStartAreErrors) {
  bin_.Write("not-executable", "#!/bin/sh\necho hi\n");
  // Takes away the execute permission, so the file can be found but not started.
  fs::permissions(bin_.path() / "not-executable", fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    std::string what;
    std::string program;
    std::string cwd;
    Status::Code code;
  };
  // The same file gives two codes. As a bare name it is passed over by the search and counts as
  // not found; as a path there is no search, and the failed start is an I/O error.
  const Case cases[] = {
      {"bare name on no PATH folder", "velmora-no-such-tool", "", Status::Code::kNotFound},
      {"path to nothing", "/nonexistent/velmora-tool", "", Status::Code::kNotFound},
      {"bare name of a file that may not run", "not-executable", "", Status::Code::kNotFound},
      {"path to a file that may not run", (bin_.path() / "not-executable").string(), "", Status::Code::kIOError},
      {"no program", "", "", Status::Code::kInvalidArgument},
      {"working folder missing", "sh", (work_.path() / "missing").string(), Status::Code::kInvalidArgument},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    // With these arguments sh would end successfully at once, so the last case can fail only
    // because of its working folder.
    ProcessSpec spec = Spec(tc.program, {"-c", "true"});
    spec.cwd = tc.cwd;
    ProcessOutcome out;
    Status s = RunProcess(spec, &out);
    EXPECT_EQ(s.code(), tc.code) << s.ToString();
    EXPECT_FALSE(s.message().empty());
    EXPECT_FALSE(out.exited);
  }
}

TEST_F(ProcessTest, DescriptorsOfTheServerAreNotInherited) {
  // A descriptor opened without close-on-exec, as a library might leave one.
  int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  // dup2 leaves close-on-exec off on the copy, and 200 is a number the child would hardly use
  // itself, so finding it open there means that it was inherited.
  ASSERT_EQ(::dup2(fd, 200), 200);
  ::close(fd);
  Script("fds", "if [ -e /proc/self/fd/200 ]; then echo leaked; else echo closed; fi");
  ProcessOutcome out;
  // The result is looked at only after 200 is closed, because a failing ASSERT leaves the test at
  // once and would keep the descriptor open for later tests.
  Status s = RunProcess(Spec("fds"), &out);
  ::close(200);
  ASSERT_TRUE(s.ok()) << s.ToString();
  EXPECT_EQ(out.stdout_text, "closed\n");
}

TEST_F(ProcessTest, ManyRunsAtOnceKeepTheirOutputsApart) {
  Script("echo-arg", "echo \"$1\"; echo \"e$1\" >&2");
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes to its own element without a lock and
  // nothing is moved meanwhile.
  std::vector<ProcessOutcome> outs(kThreads);
  std::vector<Status> results(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    // i is captured by value, since the loop changes it while the threads run.
    threads.emplace_back([&, i] { results[i] = RunProcess(Spec("echo-arg", {"run" + std::to_string(i)}), &outs[i]); });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(results[i].ok()) << results[i].ToString();
    EXPECT_EQ(outs[i].stdout_text, "run" + std::to_string(i) + "\n");
    EXPECT_EQ(outs[i].stderr_text, "erun" + std::to_string(i) + "\n");
  }
}

TEST(ProcessRealTools, FfmpegReportsItsVersion) {
  const std::string ffmpeg = VELMORA_FFMPEG;
  // The path is fixed when the build is configured; an empty one skips the test instead of failing
  // it.
  if (ffmpeg.empty()) GTEST_SKIP() << "ffmpeg was not found when the build was configured";
  ProcessSpec spec;
  spec.program = ffmpeg;
  spec.args = {"-hide_banner", "-version"};
  spec.timeout = std::chrono::seconds(60);
  ProcessOutcome out;
  Status s = RunProcess(spec, &out);
  ASSERT_TRUE(s.ok()) << s.ToString();
  EXPECT_TRUE(out.Succeeded()) << out.stderr_text;
  // rfind with position 0 can match only at the start, so this checks a prefix.
  EXPECT_EQ(out.stdout_text.rfind("ffmpeg version", 0), 0u) << out.stdout_text;
}

TEST(FindProgram, LooksUpBareNamesOnly) {
  TempDir a, b;
  a.Write("tool", "x");  // not executable: skipped
  fs::path exe = b.Write("tool", "#!/bin/sh\n");
  fs::permissions(exe, fs::perms::owner_all);
  // The folder with the file that may not run comes first, so the search has to go on past it to
  // the second folder.
  const std::string path = a.str() + ":" + b.str();
  EXPECT_EQ(FindProgram("tool", path), exe.string());
  EXPECT_EQ(FindProgram("missing", path), "");
  EXPECT_EQ(FindProgram("./tool", path), "./tool");  // holds a '/': taken as it is
  EXPECT_EQ(FindProgram("", path), "");
}

}  // namespace
}  // namespace velmora::util
