// The child-process runner: starts a program (ffmpeg and friends) with an argument vector,
// never through a shell, waits for it while collecting the tail of its output, and ends it
// when a time limit passes or the caller cancels.
//
// RunProcess blocks until the child has ended, so it belongs on the worker pool or on a job
// pool of its own, never on an I/O loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "util/status.h"

namespace velmora::util {

struct ProcessSpec {
  // A path ("/usr/bin/ffmpeg", "./tool"), or a bare name looked up on the PATH the child
  // will see (so a PATH given in `env` takes part in the lookup).
  std::string program;
  // argv[1..]: each element reaches the program as one argument, byte for byte (blanks,
  // quotes and ';' included). argv[0] is `program` as given.
  std::vector<std::string> args;
  // "NAME=value" entries added to the server's environment for the child, in order; each
  // replaces an entry of the same name, the server's or an earlier addition's.
  std::vector<std::string> env;
  // Working folder of the child; empty keeps the server's.
  std::string cwd;
  // How much of each of standard output and standard error is kept: the last bytes written.
  size_t output_limit = 64 * 1024;
  // After this long the child is stopped and the run is reported as timed out; zero means
  // no limit.
  std::chrono::milliseconds timeout{0};
  // Stopping a child: SIGTERM to its process group, then SIGKILL to the group when the
  // child has not ended within this grace period.
  std::chrono::milliseconds kill_grace{2000};
  // Asked about every few tens of milliseconds while the child runs; returning true stops
  // the child as a time-out does and the run is reported as aborted. May be empty.
  std::function<bool()> cancelled;
};

struct ProcessOutcome {
  bool exited = false;   // ended by exit(): exit_code is meaningful
  int exit_code = -1;
  int term_signal = 0;   // the signal that ended the child, when it did not exit
  std::string stdout_text;  // the last output_limit bytes of each stream
  std::string stderr_text;
  uint64_t stdout_dropped = 0;  // bytes written before the kept tail
  uint64_t stderr_dropped = 0;

  // Exited with status 0.
  bool Succeeded() const { return exited && exit_code == 0; }
};

// Runs spec.program as a child in a process group of its own, standard input reading from
// /dev/null, standard output and error captured (bounded), no descriptor of the server
// inherited, signal handling reset to the defaults.
//
// Returns OK when the child ran to its own end, whatever its exit status: the caller reads
// *outcome (exit code or signal, output). Otherwise:
//   NotFound         the program does not exist (on PATH, for a bare name)
//   InvalidArgument  empty program, or a working folder that is not a folder
//   TimedOut         spec.timeout passed; the child's group was stopped (outcome filled)
//   Aborted          spec.cancelled said so; the child's group was stopped (outcome filled)
//   IOError          the system refused the pipes or the start (the message says why)
// Thread-safe: many runs may go on at once from different threads.
Status RunProcess(const ProcessSpec& spec, ProcessOutcome* outcome);

// The full path of a program: `name` itself when it holds a '/', else the first executable
// regular file called `name` in the folders of `path` (a PATH-style list; empty entries mean
// the current folder). Empty when none is found.
std::string FindProgram(const std::string& name, const std::string& path);

}  // namespace velmora::util
