// Ingest and read rates of the block file system on the embedded store, beside the
// combined SHA-1 + SHA-256 rate of this machine (the ceiling for ingest, which must hash
// every byte).
//
//   content_bench [--benchmark_filter=...]
//   VELMORA_BENCH_MB    content size in MiB (default 256)
//   VELMORA_BENCH_DIR   where the stores are made (default: the system's temporary folder;
//                       it should be on the disk the server's data lives on)
//
// Each case saves the whole content into a fresh store (so nothing is deduplicated) and
// reports bytes per second. "InDocuments" keeps block bytes inside the SQLite documents,
// "BlockFiles" in content-addressed files beside the database (the embedded default).
// BM_DiskDurableWrite is the other ceiling: the disk's own rate for writing the content as
// block-sized files, each flushed to disk, with no hashing at all. Run with
// VELMORA_BENCH_DIR on a RAM folder (/dev/shm) to see the ingest's processor-bound rate.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <streambuf>

#include "content/block_file_system.h"
#include "content/hashing.h"
#include "store/embedded_store.h"

namespace {

namespace fs = std::filesystem;
using velmora::content::FileSystem;

size_t ContentSize() {
  const char* mb = std::getenv("VELMORA_BENCH_MB");
  return static_cast<size_t>(mb && *mb ? std::atoll(mb) : 256) << 20;
}

const std::string& Content() {
  static const std::string data = [] {
    std::string s(ContentSize(), '\0');
    std::mt19937_64 gen(42);
    for (size_t i = 0; i + 8 <= s.size(); i += 8) {
      uint64_t v = gen();
      std::memcpy(&s[i], &v, 8);
    }
    return s;
  }();
  return data;
}

// A fresh folder with an embedded store in it, removed afterwards.
struct Scratch {
  fs::path dir;
  std::shared_ptr<velmora::store::EmbeddedStore> store;
  std::unique_ptr<FileSystem> fsys;

  explicit Scratch(bool block_files) {
    const char* base = std::getenv("VELMORA_BENCH_DIR");
    fs::path root = base && *base ? fs::path(base) : fs::temp_directory_path();
    fs::create_directories(root);
    std::string tmpl = (root / "content-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    if (!velmora::store::EmbeddedStore::Open((dir / "db.sqlite").string(), &store).ok()) std::abort();
    fsys = std::make_unique<FileSystem>(store, block_files ? (dir / "blocks").string() : std::string());
  }
  ~Scratch() {
    fsys.reset();
    store.reset();
    fs::remove_all(dir);
  }
};

// Reads a block of memory as a stream, without copying it first.
struct MemoryBuf : std::streambuf {
  MemoryBuf(const std::string& s) {
    char* p = const_cast<char*>(s.data());
    setg(p, p, p + s.size());
  }
};

void SetRate(benchmark::State& state, size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// SHA-1 then SHA-256 over the same 4 MiB, on one thread: the "openssl speed" combination.
void BM_Sha1PlusSha256(benchmark::State& state) {
  std::string block = Content().substr(0, velmora::content::kBlockSize);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  for (auto _ : state) {
    for (const char* name : {"SHA1", "SHA256"}) {
      EVP_DigestInit_ex(ctx, EVP_get_digestbyname(name), nullptr);
      EVP_DigestUpdate(ctx, block.data(), block.size());
      EVP_DigestFinal_ex(ctx, md, &n);
    }
    benchmark::DoNotOptimize(md);
  }
  EVP_MD_CTX_free(ctx);
  SetRate(state, block.size());
}
BENCHMARK(BM_Sha1PlusSha256)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// The hashing an ingest does (block hashes plus the running file hash), nothing stored.
void BM_FileHasherOnly(benchmark::State& state) {
  const std::string& data = Content();
  for (auto _ : state) {
    velmora::content::FileHasher h;
    for (size_t pos = 0; pos < data.size(); pos += velmora::content::kBlockSize)
      benchmark::DoNotOptimize(h.Add(std::string_view(data).substr(pos, velmora::content::kBlockSize)));
    benchmark::DoNotOptimize(h.Finish());
  }
  SetRate(state, data.size());
}
BENCHMARK(BM_FileHasherOnly)->Unit(benchmark::kMillisecond)->Iterations(3);

// The content written as 4 MiB files straight to the disk, each flushed before the next:
// what storing block files costs without hashing them.
void BM_DiskDurableWrite(benchmark::State& state) {
  const std::string& data = Content();
  const size_t block = static_cast<size_t>(velmora::content::kBlockSize);
  void* raw = std::aligned_alloc(4096, block);
  if (raw == nullptr) std::abort();
  std::unique_ptr<char, decltype(&std::free)> buf(static_cast<char*>(raw), &std::free);
  for (auto _ : state) {
    state.PauseTiming();
    {
      Scratch s(true);
      fs::create_directories(s.dir / "raw");
      state.ResumeTiming();
      for (size_t pos = 0, i = 0; pos < data.size(); pos += block, ++i) {
        const size_t n = std::min(block, data.size() - pos);
        std::memcpy(buf.get(), data.data() + pos, n);
        const std::string path = (s.dir / "raw" / std::to_string(i)).string();
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_DIRECT, 0644);
        if (fd < 0) fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);  // no direct writes here
        if (fd < 0 || ::write(fd, buf.get(), n) != static_cast<ssize_t>(n) || ::fdatasync(fd) != 0)
          state.SkipWithError("write failed");
        if (fd >= 0) ::close(fd);
      }
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  SetRate(state, data.size());
}
BENCHMARK(BM_DiskDurableWrite)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_SaveContent(benchmark::State& state) {
  const std::string& data = Content();
  for (auto _ : state) {
    state.PauseTiming();
    {
      Scratch s(state.range(0) != 0);
      std::string hash;
      std::vector<std::string> blocks;
      state.ResumeTiming();
      if (!s.fsys->SaveContent(data, &hash, &blocks).ok()) state.SkipWithError("save failed");
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  SetRate(state, data.size());
}
BENCHMARK(BM_SaveContent)->ArgName("block_files")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_SaveStreamFile(benchmark::State& state) {
  const std::string& data = Content();
  for (auto _ : state) {
    state.PauseTiming();
    {
      Scratch s(state.range(0) != 0);
      MemoryBuf buf(data);
      std::istream in(&buf);
      std::string hash;
      std::vector<std::string> blocks;
      state.ResumeTiming();
      if (!s.fsys->SaveStreamFile(in, &hash, &blocks).ok()) state.SkipWithError("save failed");
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  SetRate(state, data.size());
}
BENCHMARK(BM_SaveStreamFile)->ArgName("block_files")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_GetBlock(benchmark::State& state) {
  const std::string& data = Content();
  Scratch s(state.range(0) != 0);
  std::string hash;
  std::vector<std::string> blocks;
  if (!s.fsys->SaveContent(data, &hash, &blocks).ok()) {
    state.SkipWithError("save failed");
    return;
  }
  std::string bytes;
  for (auto _ : state) {
    for (const auto& b : blocks)
      if (!s.fsys->GetBlock(b, &bytes).ok()) state.SkipWithError("read failed");
  }
  SetRate(state, data.size());
}
BENCHMARK(BM_GetBlock)->ArgName("block_files")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
