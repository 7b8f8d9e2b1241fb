/*
 * Runs a program to its end with its standard streams on /dev/null and reduces the outcome to
 * whether it exited with 0, which the GPU probe applies to a short ffmpeg test encode.
 */
#include "media/gpu_probe.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace velmora::media {

bool RunQuietly(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    // A signal may interrupt the wait; trying again makes sure the child is still reaped.
    if (errno != EINTR) return false;
  }
  // An exit code exists only after a normal exit, so a child killed by a signal counts as a
  // failure.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool DetectGPU() {
  return RunQuietly("ffmpeg", {"-f", "lavfi", "-i", "nullsrc=s=1280x1280:d=1", "-map", "0:v:0", "-c:v",
                               "h264_nvenc", "-f", "null", "-"});
}

}  // namespace velmora::media
