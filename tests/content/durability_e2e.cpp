// The block store across a crash: the server executable is killed with SIGKILL while
// clients upload blocks and mark files, then started again on the same data. Every block
// and file it acknowledged must be there and intact, no partly written block may be
// visible, and the store must open cleanly. Also checks the real access check in front of
// the transfer routes.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "content/block_file_system.h"
#include "content/hashing.h"
#include "store/embedded_store.h"
#include "support/test_support.h"

namespace velmora::content {
namespace {

namespace fs = std::filesystem;
using velmora::testing::Fetch;
using velmora::testing::FormPart;
using velmora::testing::HttpAnswer;
using velmora::testing::HttpCall;
using velmora::testing::TempDir;

const std::string kServer = VELMORA_SERVER_EXE;

using velmora::testing::FreePort;

// A server process in run's folder on port; killed (SIGKILL) if a test leaves it running.
class ServerProcess {
 public:
  ServerProcess(const TempDir& run, uint16_t port) : port_(port) {
    std::vector<std::string> env = {"SERVICECONFIGS_DIAGADDR=127.0.0.1:" + std::to_string(FreePort()),
                                    "SERVICECONFIGS_DBDIR=" + run.str() + "/data/db",
                                    "SERVICECONFIGS_LEDISDIR=" + run.str() + "/data/cache",
                                    "SERVICECONFIGS_HLSCONFIG_WORKDIR=" + run.str() + "/tmp/work_dir",
                                    "SERVICECONFIGS_HLSCONFIG_HLSDIR=" + run.str() + "/data/stream"};
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(run.str().c_str()) != 0) ::_exit(127);
      for (auto& e : env) ::putenv(e.data());
      ::execl(kServer.c_str(), kServer.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~ServerProcess() { Kill(); }

  // Waits (up to about 15 s) until the server answers ping.
  bool WaitReady() {
    for (int i = 0; i < 300; ++i) {
      try {
        if (testing::Get(Url("/vl/portal/ping")).status == 200) return true;
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // An orderly stop; the exit status.
  int Stop() {
    int status = -1;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // Logs the built-in administrator in; the "vlsession=..." cookie, or "" on failure.
  std::string Login() {
    HttpAnswer a = Fetch({"POST", Url("/login"), {"Content-Type: application/x-www-form-urlencoded"},
                          "email=admin%40velmora.local&password=Velmora.Admin1", {}});
    const std::string cookie = a.Header("set-cookie");
    const size_t start = cookie.find("vlsession=");
    return start == std::string::npos ? "" : cookie.substr(start, cookie.find(';', start) - start);
  }

 private:
  uint16_t port_;
  pid_t pid_ = -1;
};

std::string Bytes(size_t n, std::mt19937& gen) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

struct Acknowledged {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::string> blocks;  // hash -> bytes
  std::map<std::string, std::string> files;   // hash -> content
};

// Stores files by mark / upload / mark until the server stops answering; records every
// block and file the server acknowledged.
void Writer(const ServerProcess& server, const std::string& cookie, uint32_t seed, Acknowledged* ack) {
  std::mt19937 gen(seed);
  const std::vector<std::string> auth = {"Cookie: " + cookie};
  std::vector<std::string> form_headers = auth;
  form_headers.push_back("Content-Type: application/x-www-form-urlencoded");
  try {
    for (;;) {
      const std::string content = Bytes(kBlockSize + gen() % (1 << 20), gen);
      std::vector<std::string> blocks, hashes;
      for (size_t at = 0; at < content.size(); at += kBlockSize) {
        blocks.push_back(content.substr(at, kBlockSize));
        hashes.push_back(HashBytes(blocks.back()));
      }
      const std::string file_hash = HashBytes(content);
      const std::string mark = "fileHash=" + file_hash + "&blockHashes=" + hashes[0] + "," + hashes[1];
      if (Fetch({"POST", server.Url("/files/mark"), form_headers, mark, {}}).status != 202) return;
      for (size_t i = 0; i < blocks.size(); ++i) {
        HttpAnswer up = Fetch({"POST", server.Url("/blocks/upload"), auth, {}, {FormPart{"block", blocks[i], "b", ""}}});
        if (up.status != 200) return;
        std::lock_guard<std::mutex> lock(ack->mu);
        ack->blocks[hashes[i]] = blocks[i];
      }
      if (Fetch({"POST", server.Url("/files/mark"), form_headers, mark, {}}).status != 200) return;
      std::lock_guard<std::mutex> lock(ack->mu);
      ack->files[file_hash] = content;
      ack->cv.notify_all();
    }
  } catch (const std::exception&) {
    // The server is gone.
  }
}

TEST(Durability, AcknowledgedBlocksAndFilesSurviveAKillAndNoPartialBlockIsVisible) {
  TempDir run;
  const uint16_t port = FreePort();
  run.Write("service_conf.toml", "service_port = \"127.0.0.1:" + std::to_string(port) + "\"\n");
  Acknowledged ack;
  {
    ServerProcess server(run, port);
    ASSERT_TRUE(server.WaitReady());
    // The real access check stands in front of every guarded transfer route.
    const std::string h = HashBytes("x");
    for (const char* path : {"/blocks/upload", "/blocks/check", "/files/blocks", "/files/mark", "/single/commit",
                             "/single/list", "/single/remove"})
      EXPECT_EQ(Fetch({"POST", server.Url(path), {}, {}, {}}).status, 401) << path;
    for (const std::string& path : std::vector<std::string>{"/blocks/download?blockHash=" + h, "/files/download?hash=" + h,
                                                            "/single/get?id=x", "/single/download?id=x"})
      EXPECT_EQ(Fetch({"GET", server.Url(path), {}, {}, {}}).status, 401) << path;
    const std::string cookie = server.Login();
    ASSERT_FALSE(cookie.empty());
    EXPECT_EQ(Fetch({"POST", server.Url("/blocks/check?blockHash=" + h), {"Cookie: " + cookie}, {}, {}}).status, 404);

    std::vector<std::thread> writers;
    for (uint32_t seed = 1; seed <= 3; ++seed) writers.emplace_back(Writer, std::cref(server), cookie, seed, &ack);
    {
      // Kill once a few files are stored, while the writers are in the middle of more.
      std::unique_lock<std::mutex> lock(ack.mu);
      ack.cv.wait_for(lock, std::chrono::seconds(120), [&] { return ack.files.size() >= 4; });
    }
    server.Kill();
    for (auto& t : writers) t.join();
  }
  ASSERT_GE(ack.files.size(), 4u);

  const fs::path block_dir = run.path() / "data" / "db" / "VelmoraDB.sqlite.blocks";
  {
    ServerProcess server(run, port);
    ASSERT_TRUE(server.WaitReady());
    const std::string cookie = server.Login();
    ASSERT_FALSE(cookie.empty());
    for (const auto& [hash, bytes] : ack.blocks) {
      HttpAnswer a = Fetch({"GET", server.Url("/blocks/download?blockHash=" + hash), {"Cookie: " + cookie}, {}, {}});
      EXPECT_EQ(a.status, 200) << hash;
      EXPECT_TRUE(a.body == bytes) << hash;
    }
    for (const auto& [hash, content] : ack.files) {
      HttpAnswer a = Fetch({"GET", server.Url("/vl/storage/files/download?hash=" + hash), {}, {}, {}});
      EXPECT_EQ(a.status, 200) << hash;
      EXPECT_TRUE(a.body == content) << hash;
    }
    // Temporary block files of the cut uploads are gone; every named block file is whole.
    size_t named = 0;
    for (const auto& entry : fs::recursive_directory_iterator(block_dir)) {
      const std::string name = entry.path().filename().string();
      EXPECT_FALSE(name.starts_with(".staged-")) << entry.path();
      if (!entry.is_regular_file()) continue;
      ++named;
      EXPECT_EQ(HashBytes(testing::ReadFile(entry.path())), name) << entry.path();
    }
    EXPECT_GE(named, ack.blocks.size());
    const int status = server.Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  // The store opens cleanly, and every block it records is readable and matches its name.
  std::shared_ptr<store::EmbeddedStore> db;
  ASSERT_TRUE(store::EmbeddedStore::Open((run.path() / "data" / "db" / "VelmoraDB.sqlite").string(), &db).ok());
  FileSystem files(db, block_dir.string());
  std::vector<store::Document> docs;
  ASSERT_TRUE(db->Find(kBlockCollection, std::nullopt, &docs).ok());
  EXPECT_GE(docs.size(), ack.blocks.size());
  for (const auto& d : docs) {
    const std::string hash = d["_id"];
    std::string bytes;
    ASSERT_TRUE(files.GetBlock(hash, &bytes).ok()) << hash;
    EXPECT_EQ(HashBytes(bytes), hash);
  }
  std::vector<store::Document> lists;
  ASSERT_TRUE(db->Find(kFileBlocksCollection, std::nullopt, &lists).ok());
  for (const auto& l : lists) {
    std::string actual;
    ASSERT_TRUE(files.HashBlocks(l["blocks"].get<std::vector<std::string>>(), &actual).ok());
    EXPECT_EQ(actual, l["_id"]);
  }
}

}  // namespace
}  // namespace velmora::content
