/*
 * Two ways for tests to reach outside their own code: a plain TCP exchange with a loopback port,
 * and a child process run to its end. The first reports setup failures by throwing, while the
 * second folds every outcome into an exit status and a text.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "support/test_support.h"
#include "util/process.h"

namespace velmora::testing {

std::string RawExchange(uint16_t port, const std::string& bytes, int timeout_ms) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("connect");
  }
  size_t sent = 0;
  while (sent < bytes.size()) {
    // send may take only part of the data, hence the offset. MSG_NOSIGNAL turns a write to a
    // closed connection into an error instead of a SIGPIPE that would end the test program.
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    // A failed send is not fatal: the server may have answered and closed early, and that answer
    // is still read below.
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string out;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The timeout starts afresh for each wait, so it limits silence and not the whole exchange.
    if (::poll(&p, 1, timeout_ms) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::string& cwd, const std::vector<std::string>& extra_env) {
  util::ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  spec.cwd = cwd;
  spec.env = extra_env;
  spec.output_limit = 16 * 1024 * 1024;  // tests search the whole of standard error
  spec.timeout = std::chrono::minutes(2);  // a child that never ends fails the test, not the run
  util::ProcessOutcome outcome;
  util::Status status = util::RunProcess(spec, &outcome);
  ProcessResult result;
  if (status.IsTimedOut()) {
    result.exit_status = 128 + outcome.term_signal;
    result.stderr_text = outcome.stderr_text + "\n" + status.message();
    return result;
  }
  if (!status.ok()) {
    // As a shell reports a program it could not start.
    result.exit_status = 127;
    result.stderr_text = status.message();
    return result;
  }
  // An exit code of 3 stays 3, while a child ended by signal 11 gives 139.
  result.exit_status = outcome.exited ? outcome.exit_code : 128 + outcome.term_signal;
  result.stderr_text = std::move(outcome.stderr_text);
  return result;
}

}  // namespace velmora::testing
