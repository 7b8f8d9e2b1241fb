// Anchor maps and the social upload queue over the real HTTP front on loopback, each figure
// beside a reference measured in the same process and run:
//   - anchor upload and download of one file (VELMORA_BENCH_ANCHOR_MB, default 256) beside
//     the block store's own ingest of the same file (SaveLocalFile into a fresh store);
//   - the ten consumers sending VELMORA_BENCH_SOCIAL_FILES (default 200) queued files of 4 MiB
//     to a stand-in social cloud that hashes what it receives, beside /vl/storage/files/download
//     of the same files by ten parallel clients;
//   - /vl/social/file/list over VELMORA_BENCH_LIST_RECORDS (default 20000) records: p50 and
//     p99 of page 1 and page 200 with perPage 100 (VELMORA_BENCH_LIST_CALLS calls each).
// VELMORA_BENCH_DIR: where the stores are made (default the system's temporary folder).
// The anchor download is also put beside /vl/storage/files/download of the same stored bytes
// (both with the blocks in the page cache; the first anchor download, from the disk, is shown
// on its own).
// One argument picks a part: "anchors", "sends" or "listing"; none (or "all") runs all three.
// Output lines are "key value"; bench/social/run prints them with the openssl reference.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "content/anchor_routes.h"
#include "content/block_file_system.h"
#include "content/block_routes.h"
#include "content/content_models.h"
#include "exchange/social_queue.h"
#include "exchange/social_routes.h"
#include "exchange/web_page.h"
#include "fixtures/stand_in_social.h"
#include "net/http_server.h"
#include "net/router.h"
#include "net/runtime.h"
#include "store/embedded_store.h"

namespace {

namespace fs = std::filesystem;
using namespace velmora;
using Clock = std::chrono::steady_clock;

long EnvInt(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atol(v) : fallback;
}

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Processor seconds (user + system, every thread) the process has used so far: the server,
// the stand-in cloud and the clients all run here, so a phase's figure is its whole cost.
double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

void Fail(const std::string& what) {
  std::fprintf(stderr, "social_bench: %s\n", what.c_str());
  std::exit(1);
}

void WriteRandom(const fs::path& path, uint64_t bytes, uint32_t seed) {
  std::mt19937_64 gen(seed);
  std::ofstream out(path, std::ios::binary);
  std::vector<uint64_t> buf(1 << 17);
  for (uint64_t left = bytes; left > 0;) {
    for (auto& w : buf) w = gen();
    const uint64_t n = std::min<uint64_t>(left, buf.size() * 8);
    out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
}

std::shared_ptr<store::DocumentStore> OpenStore(const fs::path& dir) {
  fs::create_directories(dir);
  std::shared_ptr<store::EmbeddedStore> s;
  if (!store::EmbeddedStore::Open((dir / "db.sqlite").string(), &s).ok()) Fail("cannot open a store in " + dir.string());
  return s;
}

// GET url, the body read and discarded; answers its length.
uint64_t Download(const std::string& url) {
  exchange::WebPage page;
  page.Url = url;
  if (!page.DoRequestFile().ok() || page.StatusCode != 200) Fail("download " + url);
  std::vector<char> buf(1 << 20);
  uint64_t total = 0;
  for (;;) {
    size_t got = 0;
    if (!page.RespReader->Read(buf.data(), buf.size(), &got).ok()) Fail("download body " + url);
    if (got == 0) break;
    total += got;
  }
  return total;
}

std::string Get(const std::string& url) {
  exchange::WebPage page;
  page.Url = url;
  if (!page.DoRequest().ok() || page.StatusCode != 200) Fail("get " + url);
  return page.RespBody;
}

// A lean social cloud for the sender's own rate: a plain loopback HTTP/1.1 listener that
// takes each request's body in (Content-Length bytes, read into one reused buffer and
// dropped, as the download clients of the reference drop theirs) and answers 200. It parses
// no multipart and keeps nothing but counts, so what is measured is the sending side.
class LeanSink {
 public:
  LeanSink() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      Fail("lean sink: cannot listen");
    }
    base_ = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    accept_ = std::thread([this] { Accept(); });
  }
  ~LeanSink() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    accept_.join();
    ::close(fd_);
    std::lock_guard lock(mu_);
    for (auto& t : conns_) t.join();
  }
  const std::string& base_url() const { return base_; }
  int Requests() const { return requests_; }
  uint64_t BodyBytes() const { return body_bytes_; }

 private:
  void Accept() {
    while (!stopping_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard lock(mu_);
      conns_.emplace_back([this, c] { Serve(c); });
    }
  }
  void Serve(int c) {
    std::vector<char> buf(1 << 20);
    std::string head;
    size_t have = 0;  // bytes of buf past the head of the current request
    for (;;) {
      // The head, up to the blank line.
      size_t end;
      while ((end = head.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
        if (n <= 0) return ::close(c), void();
        head.append(buf.data(), static_cast<size_t>(n));
      }
      std::string lower = head.substr(0, end);
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      const size_t cl = lower.find("content-length:");
      uint64_t length = cl == std::string::npos ? 0 : std::strtoull(lower.c_str() + cl + 15, nullptr, 10);
      have = head.size() - end - 4;
      const size_t keep = have > length ? static_cast<size_t>(have - length) : 0;
      std::string rest = head.substr(head.size() - keep);
      for (uint64_t left = length - std::min<uint64_t>(have, length); left > 0;) {
        const ssize_t n = ::recv(c, buf.data(), static_cast<size_t>(std::min<uint64_t>(left, buf.size())), 0);
        if (n <= 0) return ::close(c), void();
        left -= static_cast<uint64_t>(n);
      }
      body_bytes_ += length;
      ++requests_;
      static const char kOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
      if (::send(c, kOk, sizeof kOk - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof kOk - 1)) return ::close(c), void();
      head = std::move(rest);
    }
  }

  int fd_ = -1;
  std::string base_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::atomic<uint64_t> body_bytes_{0};
  std::thread accept_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
};

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string part = argc > 1 ? argv[1] : "all";
  if (part != "all" && part != "anchors" && part != "sends" && part != "listing") {
    Fail("unknown part " + part + " (anchors, sends, listing or all)");
  }
  const bool anchors = part == "all" || part == "anchors";
  const bool sends = part == "all" || part == "sends";
  const bool listing = part == "all" || part == "listing";
  const fs::path root = fs::path(std::getenv("VELMORA_BENCH_DIR") ? std::getenv("VELMORA_BENCH_DIR")
                                                                  : fs::temp_directory_path().string()) /
                        ("velmora-social-bench-" + std::to_string(::getpid()));
  fs::create_directories(root);
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } cleanup{root};

  auto store = OpenStore(root / "server");
  if (!content::EnsureIndexes(*store).ok() || !exchange::social::EnsureSocialIndexes(*store).ok()) Fail("indexes");
  auto files = std::make_shared<content::FileSystem>(store, (root / "server" / "blocks").string());

  velmora::testing::StandInSocial::Options cloud_options;
  cloud_options.keep_bytes = false;
  // The stand-in is the far end of a send, on another machine in a real site: by default it
  // only takes the bytes in (as the download clients of the reference do) and does not hash
  // them. VELMORA_BENCH_SOCIAL_DIGEST=1 has it hash every file part too.
  cloud_options.digest = EnvInt("VELMORA_BENCH_SOCIAL_DIGEST", 0) != 0;
  velmora::testing::StandInSocial cloud(cloud_options);
  exchange::social::SocialQueueOptions qo;
  qo.base_url = cloud.base_url();
  qo.token = cloud_options.xtoken;
  auto queue = std::make_shared<exchange::social::SocialQueue>(files, qo);
  auto ctx = std::make_shared<exchange::social::SocialContext>();
  ctx->fs = files;
  ctx->queue = queue;

  auto router = std::make_shared<net::Router>();
  content::RegisterAnchorRoutes(*router, files);
  content::RegisterBlockRoutes(*router, [](Request&, Response& res) { res.Status(401); }, files);
  exchange::social::RegisterSocialRoutes(*router, ctx);
  net::Runtime runtime(2, 12);
  net::HttpServer server(runtime, router);
  const std::string base = "http://127.0.0.1:" + std::to_string(server.Listen("127.0.0.1:0"));

  // --- anchors
  const uint64_t anchor_bytes = static_cast<uint64_t>(EnvInt("VELMORA_BENCH_ANCHOR_MB", 256)) << 20;
  const fs::path anchor = root / "anchor.bin";
  if (anchors) WriteRandom(anchor, anchor_bytes, 1);
  if (anchors) {
    auto ingest_store = OpenStore(root / "ingest");
    content::FileSystem ingest(ingest_store, (root / "ingest" / "blocks").string());
    std::string hash;
    std::vector<std::string> blocks;
    auto t0 = Clock::now();
    if (!ingest.SaveLocalFile(anchor.string(), &hash, &blocks).ok()) Fail("ingest");
    std::printf("ingest_mb_s %.1f\n", anchor_bytes / 1e6 / Seconds(t0, Clock::now()));
  }
  if (anchors) {
    exchange::WebPage page;
    page.Url = base + "/vl/live/anchor/upload?app=benchApp&room=hall";
    page.Method = "POST";
    auto t0 = Clock::now();
    if (!page.PostMultiformSync({{"anchor", anchor.string()}}).ok() || page.RespBody.find("10200") == std::string::npos) {
      Fail("anchor upload: " + page.RespBody);
    }
    std::printf("anchor_upload_mb_s %.1f\n", anchor_bytes / 1e6 / Seconds(t0, Clock::now()));
    // The first download reads blocks just written past the page cache (from the disk); the
    // block store's download below and the second anchor download find them cached, so the
    // second one is the figure put beside it.
    t0 = Clock::now();
    if (Download(base + "/vl/live/anchor/download/benchApp/hall") != anchor_bytes) Fail("anchor download length");
    std::printf("anchor_download_first_mb_s %.1f\n", anchor_bytes / 1e6 / Seconds(t0, Clock::now()));
    // The block store's own download route over the same stored blocks (the file hash is
    // found by storing the file again, which only hashes: its blocks are there).
    std::string hash;
    std::vector<std::string> blocks;
    if (!files->SaveLocalFile(anchor.string(), &hash, &blocks).ok()) Fail("anchor hash");
    t0 = Clock::now();
    if (Download(base + "/vl/storage/files/download?hash=" + hash) != anchor_bytes) Fail("block download length");
    std::printf("block_download_mb_s %.1f\n", anchor_bytes / 1e6 / Seconds(t0, Clock::now()));
    t0 = Clock::now();
    if (Download(base + "/vl/live/anchor/download/benchApp/hall") != anchor_bytes) Fail("anchor download length");
    std::printf("anchor_download_mb_s %.1f\n", anchor_bytes / 1e6 / Seconds(t0, Clock::now()));
    fs::remove(anchor);
  }

  // --- social sends beside downloads of the same files
  const int count = sends ? static_cast<int>(EnvInt("VELMORA_BENCH_SOCIAL_FILES", 200)) : 0;
  const uint64_t each = 4u << 20;
  std::vector<exchange::social::File> shared(count);
  exchange::social::SocialFileStore records(store);
  {
    std::mt19937_64 gen(7);
    std::string bytes(each, '\0');
    for (int i = 0; i < count; ++i) {
      for (size_t at = 0; at + 8 <= bytes.size(); at += 8) {
        const uint64_t w = gen();
        std::memcpy(bytes.data() + at, &w, 8);
      }
      auto& f = shared[i];
      f.id = "bench-" + std::to_string(i);
      f.name = "image-" + std::to_string(i) + ".png";
      f.size = static_cast<int64_t>(each);
      f.appId = "benchApp";
      f.albumId = "album";
      f.category = "image";
      if (!files->SaveContent(bytes, &f.hash, &f.blocks).ok()) Fail("save shared file");
      if (!records.Save(f).ok()) Fail("save record");
    }
  }
  // The ten consumers run as in the server (idle sleep 3 s, woken by each queued item); the
  // files are queued once the clock runs. Waits until every file's outcome is stored.
  auto send_all = [&](exchange::social::SocialQueue& q, const char* key) {
    for (auto& f : shared) {
      if (!records.Update(f.id, exchange::social::kWaiting, "").ok()) Fail("reset status of " + f.id);
    }
    q.Start();
    const double c0 = CpuSeconds();
    auto t0 = Clock::now();
    for (auto& f : shared) q.Add(exchange::social::QueueItem{f, 0, 0});
    for (auto& f : shared) {
      if (!cloud.WaitUntil(
              [&] {
                exchange::social::File got;
                return records.Get(f.id, &got).ok() && got.status == exchange::social::kSent;
              },
              std::chrono::minutes(30))) {
        Fail(std::string(key) + ": status of " + f.id);
      }
    }
    const double s = Seconds(t0, Clock::now());
    std::printf("%s_mb_s %.1f\n", key, count * static_cast<double>(each) / 1e6 / s);
    std::printf("%s_cpu_s_per_gb %.2f\n", key, (CpuSeconds() - c0) / (count * static_cast<double>(each) / 1e9));
    q.Stop();
  };
  if (sends) {
    send_all(*queue, "social_send");
    // Each file reached the stand-in once, whole.
    auto got = cloud.Requests();
    if (static_cast<int>(got.size()) != count) Fail("the stand-in saw " + std::to_string(got.size()) + " sends");
    for (const auto& r : got) {
      if (r.file_size != each) Fail("a send of " + std::to_string(r.file_size) + " bytes");
    }
  }
  if (sends) {
    LeanSink sink;
    exchange::social::SocialQueueOptions lo = qo;
    lo.base_url = sink.base_url();
    exchange::social::SocialQueue lean(files, lo);
    send_all(lean, "social_send_lean");
    if (sink.Requests() != count || sink.BodyBytes() < count * each) Fail("the lean sink saw other sends");
  }
  if (sends) {
    std::atomic<int> next{0};
    const double c0 = CpuSeconds();
    auto t0 = Clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < 10; ++c) {
      clients.emplace_back([&] {
        for (int i; (i = next++) < count;) {
          if (Download(base + "/vl/storage/files/download?hash=" + shared[i].hash) != each) Fail("files download");
        }
      });
    }
    for (auto& t : clients) t.join();
    std::printf("files_download_mb_s %.1f\n", count * static_cast<double>(each) / 1e6 / Seconds(t0, Clock::now()));
    std::printf("files_download_cpu_s_per_gb %.2f\n", (CpuSeconds() - c0) / (count * static_cast<double>(each) / 1e9));
  }

  // --- listing
  const int records_n = listing ? static_cast<int>(EnvInt("VELMORA_BENCH_LIST_RECORDS", 20000)) : 0;
  const int calls = static_cast<int>(EnvInt("VELMORA_BENCH_LIST_CALLS", 50));
  {
    exchange::social::File f;
    f.name = "listed.png";
    f.appId = "listApp";
    f.category = "image";
    f.blocks = {shared.empty() ? std::string() : shared[0].blocks[0]};
    for (int i = 0; i < records_n; ++i) {
      f.id = "list-" + std::to_string(i);
      f.lastModifyTime = 1700000000 + i;
      f.thumbnail = i % 2 ? "img-" + std::to_string(i) : "";
      if (!records.Save(f).ok()) Fail("save listed record");
    }
  }
  for (int page : {1, 200}) {
    if (!listing) break;
    std::vector<double> ms;
    const std::string url = base + "/vl/social/file/list?appId=listApp&perPage=100&page=" + std::to_string(page);
    for (int i = 0; i < calls; ++i) {
      auto t0 = Clock::now();
      Get(url);
      ms.push_back(Seconds(t0, Clock::now()) * 1000);
    }
    std::printf("list_page%d_p50_ms %.2f\nlist_page%d_p99_ms %.2f\n", page, Percentile(ms, 0.5), page,
                Percentile(ms, 0.99));
  }
  server.Close();
  runtime.Stop();
  return 0;
}
