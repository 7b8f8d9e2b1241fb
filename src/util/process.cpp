#include "util/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern char** environ;

namespace velmora::util {

namespace {

using Clock = std::chrono::steady_clock;

// How often a cancel hook is asked while nothing else happens.
constexpr std::chrono::milliseconds kCancelTick{20};
// How often the child's end is looked for when the kernel offers no process descriptor.
constexpr std::chrono::milliseconds kExitTick{10};

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

std::string Errno(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// The last `limit` bytes of a stream. Trims in batches so that a chatty child costs one
// erase per `limit` bytes, not one per read.
class Tail {
 public:
  Tail(size_t limit, std::string* text, uint64_t* dropped) : limit_(limit), text_(text), dropped_(dropped) {}
  void Append(const char* data, size_t n) {
    text_->append(data, n);
    if (text_->size() > 2 * limit_ + 65536) Trim();
  }
  void Trim() {
    if (text_->size() <= limit_) return;
    size_t cut = text_->size() - limit_;
    text_->erase(0, cut);
    *dropped_ += cut;
  }

 private:
  size_t limit_;
  std::string* text_;
  uint64_t* dropped_;
};

// A pipe end the child writes to, read without blocking until its end.
struct Stream {
  Fd fd;
  Tail tail;
  // Reads what is there now; closes the descriptor at the end of the stream.
  void Drain() {
    char buf[65536];
    while (fd.valid()) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n > 0) {
        tail.Append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
        fd.Reset();
      } else if (errno != EINTR) {
        return;  // nothing more right now
      }
    }
  }
};

std::string_view NameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The child's environment: the server's, then the additions in order, each replacing an
// entry of the same name (so of a name given twice, the last one counts).
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& additions) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const std::string& a : additions) {
    std::erase_if(env, [&](const std::string& entry) { return NameOf(entry) == NameOf(a); });
    env.push_back(a);
  }
  return env;
}

std::string SearchPath(const std::vector<std::string>& env) {
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    if (NameOf(*it) == "PATH") return it->substr(5);
  }
  return "/usr/local/bin:/usr/bin:/bin";
}

std::vector<char*> Pointers(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Spawn settings: stdin from /dev/null, stdout and stderr into the pipes, nothing else
// inherited, a process group of its own (so a time-out reaches the child's own children),
// no blocked signals and default handling (the server ignores SIGPIPE; a child must not).
class SpawnSetup {
 public:
  SpawnSetup(int out_fd, int err_fd, const std::string& cwd) {
    posix_spawn_file_actions_init(&actions_);
    posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions_, out_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions_, err_fd, STDERR_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions_, cwd.c_str());
    posix_spawnattr_init(&attr_);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr_, 0);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &all);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

bool MakePipe(Fd* read_end, Fd* write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end->Reset(fds[0]);
  write_end->Reset(fds[1]);
  return ::fcntl(fds[0], F_SETFL, O_NONBLOCK) == 0;
}

// Whether the child has ended, without reaping it: until it is reaped its process id (and
// so its group id) cannot be reused, which keeps a later kill of the group safe.
bool HasEnded(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

int MillisUntil(Clock::time_point t, Clock::time_point now) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - now).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 0, 1'000'000));
}

}  // namespace

std::string FindProgram(const std::string& name, const std::string& path) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return name;
  size_t start = 0;
  for (;;) {
    size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat st{};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (end == std::string::npos) return {};
    start = end + 1;
  }
}

Status RunProcess(const ProcessSpec& spec, ProcessOutcome* outcome) {
  *outcome = ProcessOutcome{};
  if (spec.program.empty()) return Status::InvalidArgument("no program to run");
  if (!spec.cwd.empty()) {
    struct stat st{};
    if (::stat(spec.cwd.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return Status::InvalidArgument("working folder " + spec.cwd + " is not a folder");
    }
  }
  std::vector<std::string> env = ChildEnvironment(spec.env);
  const std::string path = FindProgram(spec.program, SearchPath(env));
  if (path.empty()) return Status::NotFound("program " + spec.program + " not found on PATH");

  Fd out_write, err_write;
  Stream out{Fd(), Tail(spec.output_limit, &outcome->stdout_text, &outcome->stdout_dropped)};
  Stream err{Fd(), Tail(spec.output_limit, &outcome->stderr_text, &outcome->stderr_dropped)};
  if (!MakePipe(&out.fd, &out_write) || !MakePipe(&err.fd, &err_write)) {
    return Status::IOError(Errno("cannot make pipes for " + spec.program, errno));
  }

  std::vector<std::string> argv_text;
  argv_text.reserve(spec.args.size() + 1);
  argv_text.push_back(spec.program);
  argv_text.insert(argv_text.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv = Pointers(argv_text);
  std::vector<char*> envp = Pointers(env);

  pid_t pid = -1;
  {
    SpawnSetup setup(out_write.get(), err_write.get(), spec.cwd);
    int rc = ::posix_spawn(&pid, path.c_str(), setup.actions(), setup.attr(), argv.data(), envp.data());
    if (rc == ENOENT) return Status::NotFound(Errno("cannot start " + path, rc));
    if (rc != 0) return Status::IOError(Errno("cannot start " + path, rc));
  }
  out_write.Reset();
  err_write.Reset();
  // A descriptor that becomes readable when the child ends, where the kernel has them
  // (called directly: the C library's declaration of pidfd_open is not usable from C++).
  Fd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  const auto start = Clock::now();
  const bool has_limit = spec.timeout.count() > 0;
  const auto deadline = start + spec.timeout;
  Status result;
  bool stopping = false, killed = false;
  Clock::time_point kill_at;
  for (;;) {
    if (HasEnded(pid)) {
      out.Drain();  // everything the child wrote is in the pipes by now
      err.Drain();
      break;
    }
    auto now = Clock::now();
    if (!stopping) {
      if (spec.cancelled && spec.cancelled()) {
        stopping = true;
        result = Status::Aborted(spec.program + " was cancelled");
      } else if (has_limit && now >= deadline) {
        stopping = true;
        result = Status::TimedOut(spec.program + " did not end within " +
                                  std::to_string(spec.timeout.count()) + " ms");
      }
      if (stopping) {
        ::kill(-pid, SIGTERM);
        kill_at = now + spec.kill_grace;
      }
    }
    if (stopping && !killed && now >= kill_at) {
      ::kill(-pid, SIGKILL);
      killed = true;
    }

    // Sleep until output comes, the child ends, or the next thing to check is due.
    int wait_ms = -1;
    auto bound = [&](int ms) { wait_ms = wait_ms < 0 ? ms : std::min(wait_ms, ms); };
    if (!exit_fd.valid()) bound(static_cast<int>(kExitTick.count()));
    if (spec.cancelled && !stopping) bound(static_cast<int>(kCancelTick.count()));
    if (has_limit && !stopping) bound(MillisUntil(deadline, now));
    if (stopping && !killed) bound(MillisUntil(kill_at, now));
    pollfd fds[3];
    nfds_t n = 0;
    for (Stream* s : {&out, &err}) {
      if (s->fd.valid()) fds[n++] = pollfd{s->fd.get(), POLLIN, 0};
    }
    if (exit_fd.valid()) fds[n++] = pollfd{exit_fd.get(), POLLIN, 0};
    ::poll(fds, n, wait_ms);
    out.Drain();
    err.Drain();
  }
  // After a stop, whatever is left of the child's group goes too; the child is not reaped
  // yet, so its group id still names its own group.
  if (stopping) ::kill(-pid, SIGKILL);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  out.tail.Trim();
  err.tail.Trim();
  if (WIFEXITED(wstatus)) {
    outcome->exited = true;
    outcome->exit_code = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    outcome->term_signal = WTERMSIG(wstatus);
  }
  return result;
}

}  // namespace velmora::util
