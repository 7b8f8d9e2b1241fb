// The upload manager against a second instance of this server as its cloud: the built server
// executable started as a process of its own, with its own port and data folder and the same
// access token as the manager. What the manager pushes is read back through the cloud's own
// routes.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "content/block_file_system.h"
#include "content/hashing.h"
#include "core/strings.h"
#include "exchange/upload_mgr.h"
#include "metrics/progress.h"
#include "store/embedded_store.h"
#include "support/server_process.h"
#include "support/test_support.h"

namespace velmora::exchange {
namespace {

using velmora::testing::Fetch;
using velmora::testing::FreePort;
using velmora::testing::HttpAnswer;
using velmora::testing::TempDir;
using namespace std::chrono_literals;

constexpr size_t kBlock = content::kBlockSize;
const std::string kServer = VELMORA_SERVER_EXE;
constexpr const char* kToken = "instance-cloud-token";

std::string Bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

// The server executable running in a folder of its own, on its own loopback port, with
// kToken as its access token. Killed when the test ends.
class CloudProcess : public velmora::testing::ServerProcess {
 public:
  CloudProcess() : ServerProcess(kServer, kToken) { Start(); }

  // The file's content as the cloud serves it; status 404 when it has no such file.
  HttpAnswer Download(const std::string& file_hash) const {
    return Fetch({"GET", Url("/vl/storage/files/download?hash=" + file_hash), {}, {}, {}});
  }
  // The file's block list as the cloud keeps it; empty when it has no such file.
  std::vector<std::string> FileBlocks(const std::string& file_hash) const {
    HttpAnswer a = Fetch({"POST", Url("/files/blocks"),
                          {std::string("xtoken: ") + kToken, "Content-Type: application/x-www-form-urlencoded"},
                          "fileHash=" + file_hash, {}});
    if (a.status != 200) return {};
    return Split(a.body, ',');
  }
  bool HasBlock(const std::string& block_hash) const {
    HttpAnswer a = Fetch({"POST", Url("/blocks/check"),
                          {std::string("xtoken: ") + kToken, "Content-Type: application/x-www-form-urlencoded"},
                          "blockHash=" + block_hash, {}});
    return a.status == 200;
  }
};

class CloudInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cloud_.WaitReady()) << "the cloud instance did not start";
    std::shared_ptr<store::EmbeddedStore> s;
    ASSERT_TRUE(store::EmbeddedStore::Open(dir_.str() + "/db.sqlite", &s).ok());
    files_ = content::NewFileSystem(s);
  }

  std::shared_ptr<UploadMgr> Manager(const std::string& token) {
    UploadMgrOptions options;
    // A refused or failed request is not expected here; should one be retried, the test
    // goes on without the ten-second pause.
    options.retry_pause = 20ms;
    options.read_retry_pause = 10ms;
    return InitFileUploadMgr(files_, cloud_.Url("/"), token, options);
  }

  util::Status Push(UploadMgr& mgr, const std::string& hash, const std::string& path,
                    std::shared_ptr<const std::string> content) {
    auto results = std::make_shared<ResultChannel>(1);
    EXPECT_TRUE(mgr.SubmitFileTask(hash, path, std::move(content), results));
    util::Status outcome = util::Status::IOError("no outcome");
    EXPECT_TRUE(results->ReceiveFor(300s, &outcome)) << "no outcome in time";
    return outcome;
  }

  CloudProcess cloud_;
  TempDir dir_;
  std::shared_ptr<content::FileSystem> files_;
};

TEST_F(CloudInstanceTest, NineMebibytesFromEverySourceComeBackBitExact) {
  auto mgr = Manager(kToken);
  struct Source {
    const char* name;
    uint32_t seed;
  } sources[] = {{"hash", 1}, {"path", 2}, {"memory", 3}};
  for (const Source& s : sources) {
    SCOPED_TRACE(s.name);
    // Different content per source, so each push stores a file the cloud did not have.
    const std::string data = Bytes(9 * 1024 * 1024, s.seed);
    const std::string file_hash = content::HashBytes(data);
    ASSERT_EQ(cloud_.Download(file_hash).status, 404);
    util::Status st;
    if (std::string(s.name) == "hash") {
      std::string local_hash;
      std::vector<std::string> blocks;
      ASSERT_TRUE(files_->SaveContent(data, &local_hash, &blocks).ok());
      ASSERT_EQ(local_hash, file_hash);
      st = Push(*mgr, local_hash, "", nullptr);
    } else if (std::string(s.name) == "path") {
      st = Push(*mgr, "", dir_.Write(std::string(s.name) + ".bin", data).string(), nullptr);
    } else {
      st = Push(*mgr, "", "", std::make_shared<const std::string>(data));
    }
    ASSERT_TRUE(st.ok()) << st.ToString();
    HttpAnswer back = cloud_.Download(file_hash);
    EXPECT_EQ(back.status, 200);
    EXPECT_EQ(back.body.size(), data.size());
    EXPECT_TRUE(back.body == data);
    EXPECT_EQ(cloud_.FileBlocks(file_hash).size(), 3u);
  }
}

TEST_F(CloudInstanceTest, BlockCountsAtTheEdges) {
  auto mgr = Manager(kToken);
  struct Case {
    size_t size;
    size_t blocks;
  } cases[] = {{0, 1}, {kBlock, 1}, {kBlock + 1, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string data = Bytes(c.size, 40 + static_cast<uint32_t>(c.size % 97));
    const std::string file_hash = content::HashBytes(data);
    util::Status st = Push(*mgr, "", dir_.Write("edge-" + std::to_string(c.size), data).string(), nullptr);
    ASSERT_TRUE(st.ok()) << st.ToString();
    const std::vector<std::string> blocks = cloud_.FileBlocks(file_hash);
    ASSERT_EQ(blocks.size(), c.blocks);
    for (size_t i = 0; i < blocks.size(); ++i) {
      EXPECT_EQ(blocks[i], content::HashBytes(std::string_view(data).substr(i * kBlock, kBlock)));
    }
    HttpAnswer back = cloud_.Download(file_hash);
    EXPECT_EQ(back.status, 200);
    EXPECT_TRUE(back.body == data);
  }
}

TEST_F(CloudInstanceTest, AWrongTokenIsRefusedAndNothingIsMarked) {
  auto mgr = Manager("not-the-cloud-token");
  const std::string data = Bytes(kBlock * 2 + 5, 9);
  util::Status st = Push(*mgr, "", "", std::make_shared<const std::string>(data));
  EXPECT_EQ(st.message(), "upload block failed, error: 401 Unauthorized");
  EXPECT_TRUE(content::IsIrrecoverable(st));
  // The cloud holds neither the file nor any of its blocks.
  EXPECT_EQ(cloud_.Download(content::HashBytes(data)).status, 404);
  EXPECT_TRUE(cloud_.FileBlocks(content::HashBytes(data)).empty());
  for (size_t at = 0; at < data.size(); at += kBlock) {
    EXPECT_FALSE(cloud_.HasBlock(content::HashBytes(std::string_view(data).substr(at, kBlock)))) << at;
  }
}

TEST_F(CloudInstanceTest, TaskProgressGoesFromNothingToTheFileSize) {
  auto registry = metrics::ProgressRegistry::Create();
  UploadMgrOptions options;
  options.retry_pause = 20ms;
  options.progress = registry;
  struct Case {
    const char* source;
    uint32_t seed;
  } cases[] = {{"path", 61}, {"hash", 62}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    // Not started: the task waits in the queue until the test lets the workers run.
    auto mgr = std::make_shared<UploadMgr>(files_, cloud_.Url("/"), kToken, options);
    const std::string data = Bytes(2 * kBlock + 12345, c.seed);
    auto results = std::make_shared<ResultChannel>(1);
    if (std::string(c.source) == "path") {
      ASSERT_TRUE(mgr->SubmitFileTask("", dir_.Write("progress.bin", data).string(), nullptr, results));
    } else {
      std::string hash;
      std::vector<std::string> blocks;
      ASSERT_TRUE(files_->SaveContent(data, &hash, &blocks).ok());
      ASSERT_TRUE(mgr->SubmitFileTask(hash, "", nullptr, results));
    }
    nlohmann::json list = registry->ToJson();
    ASSERT_FALSE(list.empty());
    const std::string id = list[0]["id"];
    EXPECT_EQ(list[0]["kind"], "upload");
    EXPECT_EQ(list[0]["state"], "queued");
    EXPECT_EQ(list[0]["done"], 0);

    mgr->Start();
    util::Status outcome = util::Status::IOError("no outcome");
    ASSERT_TRUE(results->ReceiveFor(300s, &outcome));
    ASSERT_TRUE(outcome.ok()) << outcome.ToString();
    mgr->Stop();
    list = registry->ToJson();
    ASSERT_EQ(list[0]["id"], id);
    EXPECT_EQ(list[0]["state"], "done");
    EXPECT_EQ(list[0]["done"], data.size());
    EXPECT_EQ(list[0]["total"], data.size());
    EXPECT_EQ(list[0]["error"], "");
  }
  auto summary = registry->Summary();
  EXPECT_EQ(summary["upload"].finished_ok, 2u);
  EXPECT_EQ(summary["upload"].done_units, 2 * (2 * kBlock + 12345));
}

}  // namespace
}  // namespace velmora::exchange
