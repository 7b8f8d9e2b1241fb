// The upload manager pushing one large file from the local block store to a cloud on
// loopback that hashes every block it receives (SHA-1 + SHA-256, as a server of this kind
// does) and then discards it. Prints the push rate beside this process's own SHA-1 + SHA-256
// rate over 4 MiB blocks measured in the same run (the cloud must hash every byte once, so
// that rate is the ceiling on a machine where both sides share the cores).
//
//   upload_mgr_bench
//   VELMORA_BENCH_MB    file size in MiB (default 1024)
//   VELMORA_BENCH_DIR   where the local store is made (default: the system's temporary folder)
//   VELMORA_BENCH_CLOUD base address of a running server of this kind to push to instead of
//                       the stand-in (upload_mgr_run starts a second instance), with its token
//                       in VELMORA_BENCH_XTOKEN; only the push is measured then, and it counts
//                       as done only when that server's mark accepted the file (its hash check
//                       read every block back)
//
// Output lines (key value), read by upload_mgr_run:
//   hash_mb_s <rate>     SHA-1 + SHA-256 over 4 MiB blocks, one thread
//   push_mb_s <rate>     submission to outcome, by file hash
//   push_seconds <t>
//   push_cpu_seconds <t> processor time of the whole process (client and cloud) during the push
//   single_block_ms <t>  one 4 MiB block upload at a time to the cloud, mean of 8 (and its
//                        processor time, single_block_cpu_ms)
//   bare_peer_block_ms   the same to a bare socket peer that neither parses nor hashes
//   block_<n>_ms         smaller uploads to the cloud, for the fixed cost of a request
// On a machine whose cores are busy with other work the wall-clock rates fall with the share
// of the cores this process gets; the processor times do not.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <streambuf>
#include <string>

#include "content/block_file_system.h"
#include "content/hashing.h"
#include "exchange/upload_mgr.h"
#include "fixtures/stand_in_cloud.h"
#include "fixtures/stand_in_peer.h"
#include "store/embedded_store.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Pseudo-random content of a given length, made as it is read (nothing held whole).
class GeneratedContent : public std::streambuf {
 public:
  explicit GeneratedContent(uint64_t size) : left_(size), buf_(1 << 20, '\0') {}

 protected:
  int_type underflow() override {
    if (left_ == 0) return traits_type::eof();
    size_t n = static_cast<size_t>(std::min<uint64_t>(left_, buf_.size()));
    for (size_t i = 0; i + 8 <= n; i += 8) {
      uint64_t v = gen_();
      std::memcpy(&buf_[i], &v, 8);
    }
    left_ -= n;
    setg(buf_.data(), buf_.data(), buf_.data() + n);
    return traits_type::to_int_type(buf_[0]);
  }

 private:
  uint64_t left_;
  std::string buf_;
  std::mt19937_64 gen_{7};
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Processor time of the whole process (both sides of the loopback), user + system.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main() {
  const char* mb_env = std::getenv("VELMORA_BENCH_MB");
  const uint64_t mib = mb_env && *mb_env ? std::strtoull(mb_env, nullptr, 10) : 1024;
  const uint64_t size = mib << 20;
  const char* dir_env = std::getenv("VELMORA_BENCH_DIR");
  fs::path dir = fs::path(dir_env && *dir_env ? dir_env : fs::temp_directory_path().string()) /
                 ("velmora-upload-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);

  // The hash rate of this machine, on one thread.
  {
    std::string block(velmora::content::kBlockSize, 'a');
    std::mt19937_64 gen(1);
    for (size_t i = 0; i + 8 <= block.size(); i += 8) {
      uint64_t v = gen();
      std::memcpy(&block[i], &v, 8);
    }
    const int rounds = 64;
    auto t0 = Clock::now();
    for (int i = 0; i < rounds; ++i) {
      block[0] = static_cast<char>(i);
      volatile size_t keep = velmora::content::HashBytes(block).size();
      (void)keep;
    }
    std::printf("hash_mb_s %.1f\n", rounds * 4.0 / Seconds(Clock::now() - t0));
  }

  std::shared_ptr<velmora::store::EmbeddedStore> store;
  if (!velmora::store::EmbeddedStore::Open((dir / "db.sqlite").string(), &store).ok()) {
    std::fprintf(stderr, "cannot open the store in %s\n", dir.c_str());
    return 1;
  }
  auto files = velmora::content::NewFileSystem(store);
  std::string file_hash;
  std::vector<std::string> blocks;
  {
    GeneratedContent content(size);
    std::istream in(&content);
    auto t0 = Clock::now();
    if (auto st = files->SaveStreamFile(in, &file_hash, &blocks); !st.ok()) {
      std::fprintf(stderr, "saving the content failed: %s\n", st.message().c_str());
      return 1;
    }
    std::printf("local_save_seconds %.2f\n", Seconds(Clock::now() - t0));
  }

  if (const char* cloud_env = std::getenv("VELMORA_BENCH_CLOUD"); cloud_env && *cloud_env) {
    const char* token_env = std::getenv("VELMORA_BENCH_XTOKEN");
    auto mgr = velmora::exchange::InitFileUploadMgr(files, cloud_env, token_env ? token_env : "");
    auto results = std::make_shared<velmora::exchange::ResultChannel>(1);
    auto t0 = Clock::now();
    const double c0 = CpuSeconds();
    if (!mgr->SubmitFileTask(file_hash, "", nullptr, results)) {
      std::fprintf(stderr, "submission refused\n");
      return 1;
    }
    velmora::util::Status outcome = results->Receive();
    const double t = Seconds(Clock::now() - t0);
    const double cpu = CpuSeconds() - c0;
    mgr->Stop();
    if (!outcome.ok()) {
      std::fprintf(stderr, "push failed: %s\n", outcome.message().c_str());
      return 1;
    }
    std::printf("blocks %zu\n", blocks.size());
    std::printf("push_seconds %.2f\n", t);
    std::printf("push_cpu_seconds %.2f\n", cpu);
    std::printf("push_mb_s %.1f\n", static_cast<double>(mib) / t);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
  }

  velmora::testing::StandInCloud::Options options;
  options.keep_blocks = false;
  options.workers = 8;
  velmora::testing::StandInCloud cloud(options);
  {
    // One block at a time, for the cost of a single request.
    std::string block(velmora::content::kBlockSize, 'b');
    velmora::exchange::WebPage tune;
    auto t0 = Clock::now();
    const double c0 = CpuSeconds();
    const int n = 8;
    for (int i = 0; i < n; ++i) {
      velmora::exchange::WebPage page;
      auto st = velmora::exchange::HelpUploadOneBlock(cloud.base_url() + "/blocks/upload", options.xtoken, block, tune, &page);
      if (!st.ok() || page.StatusCode != 200) {
        std::fprintf(stderr, "single block upload failed: %s %d\n", st.message().c_str(), page.StatusCode);
        return 1;
      }
    }
    std::printf("single_block_ms %.1f\n", Seconds(Clock::now() - t0) * 1000 / n);
    std::printf("single_block_cpu_ms %.1f\n", (CpuSeconds() - c0) * 1000 / n);
  }
  {
    // The same block to a bare socket peer (no HTTP front, no hashing): the client's share.
    velmora::testing::StandInPeer peer([](const velmora::testing::PeerRequest&) { return velmora::testing::PeerAnswer{}; });
    std::string block(velmora::content::kBlockSize, 'p');
    velmora::exchange::WebPage tune;
    auto t0 = Clock::now();
    for (int i = 0; i < 8; ++i) {
      velmora::exchange::WebPage page;
      velmora::exchange::HelpUploadOneBlock(peer.Url("/blocks/upload"), options.xtoken, block, tune, &page);
    }
    std::printf("bare_peer_block_ms %.1f\n", Seconds(Clock::now() - t0) * 1000 / 8);
  }
  for (size_t bytes : {size_t{1000}, size_t{100'000}, size_t{1'000'000}}) {
    std::string small(bytes, 's');
    velmora::exchange::WebPage tune;
    auto t0 = Clock::now();
    for (int i = 0; i < 8; ++i) {
      velmora::exchange::WebPage page;
      velmora::exchange::HelpUploadOneBlock(cloud.base_url() + "/blocks/upload", options.xtoken, small, tune, &page);
    }
    std::printf("block_%zu_ms %.1f\n", bytes, Seconds(Clock::now() - t0) * 1000 / 8);
  }
  const uint64_t warmup_bytes = cloud.BytesReceived();
  auto mgr = velmora::exchange::InitFileUploadMgr(files, cloud.base_url(), options.xtoken);
  auto results = std::make_shared<velmora::exchange::ResultChannel>(1);
  auto t0 = Clock::now();
  const double c0 = CpuSeconds();
  if (!mgr->SubmitFileTask(file_hash, "", nullptr, results)) {
    std::fprintf(stderr, "submission refused\n");
    return 1;
  }
  velmora::util::Status outcome = results->Receive();
  const double t = Seconds(Clock::now() - t0);
  mgr->Stop();
  if (!outcome.ok()) {
    std::fprintf(stderr, "push failed: %s\n", outcome.message().c_str());
    return 1;
  }
  if (cloud.BytesReceived() - warmup_bytes != size) {
    std::fprintf(stderr, "the cloud received %llu bytes of %llu\n",
                 static_cast<unsigned long long>(cloud.BytesReceived()), static_cast<unsigned long long>(size));
    return 1;
  }
  std::printf("blocks %zu\n", blocks.size());
  std::printf("push_seconds %.2f\n", t);
  std::printf("push_cpu_seconds %.2f\n", CpuSeconds() - c0);
  std::printf("push_mb_s %.1f\n", static_cast<double>(mib) / t);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
