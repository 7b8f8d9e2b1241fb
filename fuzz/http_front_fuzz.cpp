// The HTTP front on one connection: the input is the byte stream a client sends. It is
// written into one end of an in-process socket pair whose other end is served by the real
// connection code (header and framing checks, routing, body and multipart reading with
// spooling, the handler run behind the middleware, the answer in one piece or streamed), with
// small limits so every limit is within reach of a short input. The client reads everything
// the server answers until the server ends the connection.
//
// A socket pair rather than a TCP listener: nothing to bind, no port left in TIME_WAIT after
// thousands of connections a second, and the same connection code runs on it.
//
// Checked: no exception escapes the connection, the connection always ends, what the server
// writes is HTTP answers, nothing outside the static folder is ever served, and no spooled
// upload is left behind.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "fuzz_check.h"
#include "net/http_front.h"
#include "net/http_session.h"
#include "net/router.h"
#include "net/runtime.h"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using velmora::BodySource;
using velmora::Request;
using velmora::Response;

namespace {

// Text of a file next to the static folder, never inside it: no answer may carry it.
constexpr std::string_view kSecret = "outside-the-static-folder-4f1d9c";

// A streamed answer of a given length, known in advance or not (chunked).
class Counting : public BodySource {
 public:
  Counting(uint64_t total, bool sized) : left_(total), total_(total), sized_(sized) {}
  std::optional<uint64_t> Size() const override {
    return sized_ ? std::optional<uint64_t>(total_) : std::nullopt;
  }
  size_t Read(char* buf, size_t cap) override {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(cap, left_));
    for (size_t i = 0; i < n; ++i) buf[i] = static_cast<char>('a' + (left_ - i) % 26);
    left_ -= n;
    return n;
  }

 private:
  uint64_t left_, total_;
  bool sized_;
};

void WriteFile(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// What the echo route answers: every value the request carries, as the handlers read them.
void Echo(Request& req, Response& res) {
  std::string out = req.method + " " + req.path + "?" + req.raw_query + "\n";
  for (const auto& [k, v] : req.params) out += "param " + k + "=" + v + "\n";
  for (const auto& v : req.Values("a")) out += "a=" + v + "\n";
  out += "body " + std::to_string(req.body.size()) + "\n";
  if (req.form) {
    for (const auto& [k, v] : req.form->values) out += "field " + std::string(k) + "=" + std::string(v) + "\n";
    for (const auto& f : req.form->files) {
      auto in = f->Open();
      std::string head(16, '\0');
      in->read(head.data(), static_cast<std::streamsize>(head.size()));
      head.resize(static_cast<size_t>(in->gcount()));
      out += "file " + f->field + " " + f->filename + " " + std::to_string(f->Size()) + " " + head + "\n";
    }
  }
  res.Text(200, std::move(out));
}

struct Fixture {
  fs::path root;
  fs::path spool;
  velmora::net::Runtime runtime{1, 1};
  std::shared_ptr<const velmora::net::FrontContext> front;
};

Fixture& Setup() {
  static Fixture* fx = [] {
    std::string tmpl = (fs::temp_directory_path() / "velmora-fuzz-front-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    const fs::path root = tmpl;
    fs::create_directories(root / "web" / "sub");
    fs::create_directories(root / "spool");
    WriteFile(root / "web" / "index.html", "<html>index</html>");
    WriteFile(root / "web" / "a.txt", "hello");
    WriteFile(root / "web" / "sub" / "index.html", "<html>sub</html>");
    WriteFile(root / "secret.txt", kSecret);
    WriteFile(root / "web.txt", kSecret);  // a sibling whose name starts like the folder's
    // Multipart uploads are spooled to the temporary folder: this one, to see it emptied.
    ::setenv("TMPDIR", (root / "spool").c_str(), 1);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(Setup().root, ec);
    });

    auto router = std::make_shared<velmora::net::Router>();
    auto root_group = router->Root();
    router->Sub("/vl/portal").GET("/ping", [](Request&, Response& res) { res.Text(200, "pong"); });
    root_group.POST("/echo", Echo);
    root_group.GET("/echo", Echo);
    root_group.GET("/p/:id/*rest", Echo);
    root_group.POST(
        "/guarded",
        [](Request& req, Response& res) {
          if (req.headers.Get("Cookie") != "vlsession=ok") res.Text(401, "unauthorized");
        },
        Echo);
    root_group.GET("/stream", [](Request& req, Response& res) {
      const uint64_t n = std::strtoull(req.Query("n").c_str(), nullptr, 10) % (600 * 1024);
      res.Stream(200, "text/plain", std::make_unique<Counting>(n, req.Query("sized") == "1"));
    });
    router->StaticFolder("/cloud", (root / "web").string());
    router->StaticFile("/favicon.ico", (root / "web" / "a.txt").string());

    auto* f = new Fixture;
    f->root = root;
    f->spool = root / "spool";
    velmora::net::ServerLimits limits;
    limits.header_limit = 4096;
    limits.body_limit = 16 * 1024;
    limits.multipart_limit = 64 * 1024;
    limits.multipart_memory = 256;
    limits.header_timeout_s = 10;
    limits.body_idle_timeout_s = 10;
    limits.write_timeout_s = 10;
    limits.keepalive_timeout_s = 10;
    limits.body_memory_budget = 32 * 1024;  // small, so bodies wait for one another
    f->front = std::make_shared<const velmora::net::FrontContext>(velmora::net::FrontContext{
        f->runtime, router, limits, std::make_shared<velmora::net::BodyBudget>(limits.body_memory_budget),
        std::make_shared<velmora::net::ConnectionSlots>(0), nullptr});
    return f;
  }();
  return *fx;
}

// Writes the whole input (or until the server stops reading), half-closes, and reads until
// the server closes its side.
std::string Exchange(int fd, std::string_view input) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string answer;
  size_t sent = 0;
  bool writing = true;
  if (input.empty()) {
    ::shutdown(fd, SHUT_WR);
    writing = false;
  }
  char buf[64 * 1024];
  for (;;) {
    pollfd p{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    if (writing && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) sent = input.size();  // the server closed
      if (sent == input.size()) {
        ::shutdown(fd, SHUT_WR);
        writing = false;
      }
    }
    if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        answer.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        break;
      }
    }
  }
  return answer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fixture& fx = Setup();
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();

  asio::ip::tcp::socket socket(asio::make_strand(fx.runtime.Io()));
  socket.assign(asio::ip::tcp::v4(), fds[0]);
  const auto executor = socket.get_executor();
  std::promise<void> ended;
  auto serve = [front = fx.front, s = std::move(socket)]() mutable -> asio::awaitable<void> {
    velmora::net::HttpConnection connection(front, std::move(s), nullptr);
    co_await connection.Run();
  };
  asio::co_spawn(executor, std::move(serve), [&ended](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        std::fprintf(stderr, "exception escaped the connection: %s\n", x.what());
      } catch (...) {
        std::fprintf(stderr, "exception escaped the connection\n");
      }
      std::abort();
    }
    ended.set_value();
  });

  const std::string answer = Exchange(fds[1], std::string_view(reinterpret_cast<const char*>(data), size));
  ended.get_future().wait();
  ::close(fds[1]);
  // Replaying one input with VELMORA_FUZZ_SHOW=1 prints what the server answered.
  static const bool show = std::getenv("VELMORA_FUZZ_SHOW") != nullptr;
  if (show) std::fwrite(answer.data(), 1, answer.size(), stderr);

  FUZZ_CHECK(answer.empty() || answer.starts_with("HTTP/1."));
  // The file outside the static folder is never served. The echo route sends back what it was
  // sent, so an input that carries the file's text itself proves nothing either way.
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  FUZZ_CHECK(answer.find(kSecret) == std::string::npos || input.find(kSecret) != std::string_view::npos);
  std::error_code ec;
  FUZZ_CHECK(fs::is_empty(fx.spool, ec) && !ec);
  return 0;
}
