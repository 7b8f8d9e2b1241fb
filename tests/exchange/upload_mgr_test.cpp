// The upload manager against a scriptable stand-in cloud on loopback, with a real embedded
// block store on a temporary folder as the local side. Pauses are made short and counted
// through the options' hook, so nothing here depends on timing.
#include "exchange/upload_mgr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <random>

#include "content/block_file_system.h"
#include "content/hashing.h"
#include "fixtures/stand_in_cloud.h"
#include "store/embedded_store.h"
#include "support/test_support.h"

namespace velmora::exchange {
namespace {

using ::testing::HasSubstr;
using velmora::testing::StandInCloud;
using namespace std::chrono_literals;

constexpr size_t kBlock = content::kBlockSize;

// The C++ standard fixes the output of mt19937 for a given seed, so a failing case can be repeated
// with the same bytes. The low eight bits of each draw are kept, and n = 0 gives an empty string.
std::string Bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

// Block hashes listed in a recorded mark body ("blockHashes=a%2Cb&fileHash=f").
std::vector<std::string> MarkedBlocks(const std::string& body) {
  // 12 is the length of "blockHashes=", so the body must contain that field.
  std::string list = body.substr(body.find("blockHashes=") + 12);
  // If no '&' follows, find gives npos and substr keeps the whole rest, so the field may also
  // stand last.
  list = list.substr(0, list.find('&'));
  std::vector<std::string> out;
  // For "a%2Cb" the separator is found at 1, "a" is stored and start becomes 4. The next search
  // finds nothing, so the rest, "b", is stored and the loop returns. An empty list gives one empty
  // string.
  for (size_t start = 0;;) {
    size_t comma = list.find("%2C", start);
    out.push_back(list.substr(start, comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 3;
  }
}

// GoogleTest makes a new fixture object for each test, so the store and the record of pauses start
// out empty.
class UploadMgrTest : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, so the tests can use files_ without
  // checking it for null.
  void SetUp() override {
    std::shared_ptr<store::EmbeddedStore> s;
    ASSERT_TRUE(store::EmbeddedStore::Open(dir_.str() + "/db.sqlite", &s).ok());
    files_ = content::NewFileSystem(s);
  }

  // A started manager for cloud_.
  std::shared_ptr<UploadMgr> Manager(const std::string& base, const std::string& token = "cloud-token") {
    UploadMgrOptions options;
    options.retry_pause = 20ms;
    options.read_retry_pause = 10ms;
    // The hook keeps a pointer to the fixture, so a manager must not outlive it; the tests hold
    // theirs as locals. Tasks run while the test body goes on, hence the lock around the record.
    options.on_pause = [this](std::string_view what, std::chrono::milliseconds) {
      std::lock_guard lock(pauses_mu_);
      pauses_.emplace_back(what);
    };
    return InitFileUploadMgr(files_, base, token, options);
  }

  // Submits and waits for the outcome.
  util::Status Push(UploadMgr& mgr, const std::string& hash, const std::string& path,
                    std::shared_ptr<const std::string> content) {
    // One slot is enough because a task reports at most one outcome, and the channel is private to
    // this call.
    auto results = std::make_shared<ResultChannel>(1);
    // EXPECT is used since ASSERT can only be placed in functions that return void.
    EXPECT_TRUE(mgr.SubmitFileTask(hash, path, std::move(content), results));
    // The preset error is what the caller gets when the wait runs out, so a lost outcome cannot
    // pass for success.
    util::Status outcome = util::Status::IOError("no outcome");
    EXPECT_TRUE(results->ReceiveFor(120s, &outcome)) << "no outcome in time";
    return outcome;
  }

  // Counts over all managers that Manager() made in this test, as the record is not cleared
  // between them. A test that builds its own options does not show up here.
  int Pauses(const std::string& what) {
    std::lock_guard lock(pauses_mu_);
    return static_cast<int>(std::count(pauses_.begin(), pauses_.end(), what));
  }

  // Members are destroyed in reverse order, so the folder is declared first to outlast the file
  // system whose database lies in it.
  velmora::testing::TempDir dir_;
  std::shared_ptr<content::FileSystem> files_;
  std::mutex pauses_mu_;
  std::vector<std::string> pauses_;
};

// Sends the same content from the store, from a path and from memory, and expects the same three
// blocks and the same list from each. Saving it first gives the reference hash and block list, and
// lets the hash case find its blocks locally.
TEST_F(UploadMgrTest, EverySourceArrivesBitExact) {
  const std::string data = Bytes(9 * 1024 * 1024, 7);  // 3 blocks, the last one short
  std::string file_hash;
  std::vector<std::string> blocks;
  ASSERT_TRUE(files_->SaveContent(data, &file_hash, &blocks).ok());
  auto path = dir_.Write("nine.bin", data);

  struct Source {
    const char* name;
    std::string hash;
    std::string path;
    std::shared_ptr<const std::string> content;
  } sources[] = {
      {"hash", file_hash, "", nullptr},
      {"path", "", path.string(), nullptr},
      {"memory", "", "", std::make_shared<const std::string>(data)},
      // The first source that applies wins: a blank hash and path fall through.
      {"memory after blanks", "  ", " \t", std::make_shared<const std::string>(data)},
  };
  for (const Source& s : sources) {
    // A new cloud per source starts the counters at zero and holds no blocks from the previous
    // round.
    StandInCloud fresh;
    auto m = Manager(fresh.base_url());
    ASSERT_TRUE(Push(*m, s.hash, s.path, s.content).ok()) << s.name;
    std::string back;
    ASSERT_TRUE(fresh.FileContent(file_hash, &back)) << s.name;
    // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of binary data.
    EXPECT_TRUE(back == data) << s.name;
    EXPECT_EQ(fresh.BlockRequests(), 3) << s.name;
    ASSERT_EQ(fresh.MarkRequests(), 1) << s.name;
    // The comparison covers order as well as content: the cloud needs the list in file order to
    // put the file together.
    EXPECT_EQ(MarkedBlocks(fresh.MarkBodies()[0]), blocks) << s.name;
    for (const std::string& t : fresh.Tokens()) EXPECT_EQ(t, "cloud-token");
  }
}

// An empty file still travels as one block of zero bytes, a file of exactly one block gets no
// empty second one, and one byte more makes two. Both the path and the memory source are checked,
// as the end of the data must be found in each.
TEST_F(UploadMgrTest, BlockCountsAtTheEdges) {
  struct Case {
    size_t size;
    int blocks;
  } cases[] = {{0, 1}, {kBlock, 1}, {kBlock + 1, 2}};
  for (const Case& c : cases) {
    const std::string data = Bytes(c.size, 3);
    auto path = dir_.Write("edge.bin", data);
    for (bool from_path : {true, false}) {
      StandInCloud cloud;
      auto mgr = Manager(cloud.base_url());
      util::Status st = from_path ? Push(*mgr, "", path.string(), nullptr)
                                  : Push(*mgr, "", "", std::make_shared<const std::string>(data));
      ASSERT_TRUE(st.ok()) << st.ToString();
      EXPECT_EQ(cloud.BlockRequests(), c.blocks) << c.size << " path " << from_path;
      std::string back;
      ASSERT_TRUE(cloud.FileContent(content::HashBytes(data), &back)) << c.size;
      EXPECT_EQ(back.size(), c.size);
      EXPECT_TRUE(back == data);
    }
  }
}

// Walks through the ways the local side can fail for good. The status must be marked
// irrecoverable, which separates these failures from those that are repeated after a pause.
TEST_F(UploadMgrTest, LocalFailuresAreIrrecoverable) {
  StandInCloud cloud;
  auto mgr = Manager(cloud.base_url());
  std::string file_hash;
  std::vector<std::string> blocks;
  ASSERT_TRUE(files_->SaveContent("only in the list", &file_hash, &blocks).ok());
  // A list whose block is not stored.
  const std::string ghost_block = content::HashBytes("never stored");
  const std::string ghost_file = content::HashBytes("ghost file");
  // The store accepts the list although its second block was never saved. The first block is real,
  // so reading fails in the middle of the file and not at its start.
  ASSERT_TRUE(files_->SaveFile(ghost_file, {blocks[0], ghost_block}).ok());

  struct Case {
    std::string hash;
    std::string path;
    std::string starts;
  } cases[] = {
      {"", "", "file not exists"},
      {content::HashBytes("unknown"), "", "fetch block list from OSS failed, error: "},
      {ghost_file, "", "read file block from OSS failed, error: "},
      {"", dir_.str() + "/absent.bin", "can not open file for read, error: File " + dir_.str() + "/absent.bin dose not exists."},
      {"", dir_.str(), "can not open file for read, error: File " + dir_.str() + " is not a regular file"},
  };
  for (const Case& c : cases) {
    util::Status st = Push(*mgr, c.hash, c.path, nullptr);
    EXPECT_FALSE(st.ok());
    EXPECT_TRUE(content::IsIrrecoverable(st)) << st.ToString();
    // Only the beginning is compared, because the store's own error text may follow it.
    EXPECT_TRUE(st.message().starts_with(c.starts)) << st.message();
  }
  // The cloud is shared by the cases, so this one check covers them all. Blocks are not counted,
  // since the ghost file's first block can be sent before the second fails.
  EXPECT_EQ(cloud.MarkRequests(), 0);
}

// A block that cannot be read for a while (not missing) is read again after a pause.
TEST_F(UploadMgrTest, AnUnreadableLocalBlockIsReadAgain) {
  namespace fs = std::filesystem;
  const std::string data = Bytes(kBlock + 77, 21);
  std::string file_hash;
  std::vector<std::string> blocks;
  ASSERT_TRUE(files_->SaveContent(data, &file_hash, &blocks).ok());
  ASSERT_FALSE(files_->block_dir().empty());
  // Stored blocks lie in a subfolder named after the first two characters of their hash. Index 1
  // is the short last block, with 77 bytes.
  const fs::path block = fs::path(files_->block_dir()) / blocks[1].substr(0, 2) / blocks[1];
  const fs::path aside = block.string() + ".aside";
  ASSERT_TRUE(fs::exists(block));
  fs::rename(block, aside);
  fs::create_directory(block);  // opens, but reading it fails
  StandInCloud cloud;
  UploadMgrOptions options;
  options.read_retry_pause = 10ms;
  std::atomic<int> read_pauses{0};
  options.on_pause = [&](std::string_view what, std::chrono::milliseconds) {
    // The first read pause puts the real block back, so the second attempt succeeds. Later read
    // pauses would only raise the counter, which the check for exactly one below would notice.
    if (what == "read" && read_pauses++ == 0) {
      fs::remove(block);
      fs::rename(aside, block);
    }
  };
  auto mgr = InitFileUploadMgr(files_, cloud.base_url(), "cloud-token", options);
  ASSERT_TRUE(Push(*mgr, file_hash, "", nullptr).ok());
  EXPECT_EQ(read_pauses.load(), 1);
  std::string back;
  ASSERT_TRUE(cloud.FileContent(file_hash, &back));
  EXPECT_TRUE(back == data);
}

// A 401 is a refusal, not an outage: the task ends with an irrecoverable status instead of
// pausing, and the three-block file is never marked.
TEST_F(UploadMgrTest, AWrongTokenEndsTheTaskWithoutAMark) {
  StandInCloud cloud;
  auto mgr = Manager(cloud.base_url(), "wrong-token");
  util::Status st = Push(*mgr, "", "", std::make_shared<const std::string>(Bytes(kBlock * 2 + 5, 1)));
  EXPECT_EQ(st.message(), "upload block failed, error: 401 Unauthorized");
  EXPECT_TRUE(content::IsIrrecoverable(st));
  EXPECT_EQ(cloud.MarkRequests(), 0);
}

TEST_F(UploadMgrTest, ARefusalAtTheThirdBlockStopsTheTask) {
  StandInCloud cloud;
  // The script's counter starts at 1, so two blocks are taken before the refusal. A default
  // Scripted leaves the answer to the cloud's normal handling.
  cloud.SetBlockScript([](int n, const std::string&) {
    return n == 3 ? StandInCloud::Scripted{401, "no"} : StandInCloud::Scripted{};
  });
  auto mgr = Manager(cloud.base_url());
  const std::string data = Bytes(kBlock * 4 + 10, 5);
  std::string file_hash;
  std::vector<std::string> blocks;
  ASSERT_TRUE(files_->SaveContent(data, &file_hash, &blocks).ok());
  util::Status st = Push(*mgr, file_hash, "", nullptr);
  EXPECT_EQ(st.message(), "upload block failed, error: 401 Unauthorized");
  EXPECT_EQ(cloud.MarkRequests(), 0);
  // The reader hands out no block after the refusal beyond those the senders already held.
  EXPECT_LE(cloud.BlockRequests(), 5);
}

// A 503 is treated as passing. The 1000 bytes form a single block, so the requests must be 503,
// 503 and success for one hash, with the mark sent only after the success.
TEST_F(UploadMgrTest, UnavailableCloudGetsTheSameBlockAgainAfterAPause) {
  StandInCloud cloud;
  cloud.SetBlockScript([](int n, const std::string&) {
    return n <= 2 ? StandInCloud::Scripted{503, "busy"} : StandInCloud::Scripted{};
  });
  auto mgr = Manager(cloud.base_url());
  const std::string data = Bytes(1000, 9);
  ASSERT_TRUE(Push(*mgr, "", "", std::make_shared<const std::string>(data)).ok());
  auto hashes = cloud.UploadedHashes();
  // Refused attempts are recorded too, which is why one block gives three entries.
  ASSERT_EQ(hashes.size(), 3u);
  EXPECT_EQ(hashes[0], content::HashBytes(data));
  EXPECT_EQ(hashes[1], hashes[0]);
  EXPECT_EQ(hashes[2], hashes[0]);
  EXPECT_EQ(Pauses("block"), 2);  // one pause before each repeat
  EXPECT_EQ(cloud.MarkRequests(), 1);
}

// A 202 answer to a mark carries the hashes the cloud still lacks. The sender must fetch such a
// block again by its hash, so the hash, path and memory sources are each tried.
TEST_F(UploadMgrTest, AMarkAnsweredWithMissingBlocksSendsThemAndMarksAgain) {
  const std::string data = Bytes(kBlock * 2 + 100, 11);
  std::string file_hash;
  std::vector<std::string> blocks;
  ASSERT_TRUE(files_->SaveContent(data, &file_hash, &blocks).ok());
  auto path = dir_.Write("f.bin", data);
  for (const auto& [hash, file, content] :
       {std::tuple<std::string, std::string, std::shared_ptr<const std::string>>{file_hash, "", nullptr},
        {"", path.string(), nullptr},
        {"", "", std::make_shared<const std::string>(data)}}) {
    StandInCloud fresh;
    // The cloud "lost" the second block: its first mark lists it as missing.
    fresh.SetMarkScript([&](int n) {
      return n == 1 ? StandInCloud::Scripted{202, blocks[1]} : StandInCloud::Scripted{};
    });
    auto mgr = Manager(fresh.base_url());
    ASSERT_TRUE(Push(*mgr, hash, file, content).ok());
    EXPECT_EQ(fresh.MarkRequests(), 2);
    auto uploaded = fresh.UploadedHashes();
    // Three blocks from the first pass plus the one sent again; the repeat must come last.
    ASSERT_EQ(uploaded.size(), 4u);
    EXPECT_EQ(uploaded.back(), blocks[1]);
    std::string back;
    ASSERT_TRUE(fresh.FileContent(file_hash, &back));
    EXPECT_TRUE(back == data);
  }
  EXPECT_EQ(Pauses("mark"), 0);  // a 202 is answered at once
}

// A 500 is retried after a pause, so two of them give three marks and two pauses. A 400 is final
// and ends the task after a single mark.
TEST_F(UploadMgrTest, MarkErrorsArePacedAndRefusalsEndTheTask) {
  {
    StandInCloud cloud;
    cloud.SetMarkScript([](int n) { return n <= 2 ? StandInCloud::Scripted{500, "oops"} : StandInCloud::Scripted{}; });
    auto mgr = Manager(cloud.base_url());
    ASSERT_TRUE(Push(*mgr, "", "", std::make_shared<const std::string>("abc")).ok());
    EXPECT_EQ(cloud.MarkRequests(), 3);
    EXPECT_EQ(Pauses("mark"), 2);
  }
  {
    StandInCloud cloud;
    cloud.SetMarkScript([](int) { return StandInCloud::Scripted{400, "bad"}; });
    auto mgr = Manager(cloud.base_url());
    util::Status st = Push(*mgr, "", "", std::make_shared<const std::string>("abc"));
    EXPECT_EQ(st.message(), "mark file failed, error: 400 Bad Request");
    EXPECT_EQ(cloud.MarkRequests(), 1);
  }
}

// Holding the block requests at the cloud keeps the tasks unfinished, so the limit is tested
// without a race.
TEST_F(UploadMgrTest, AtMostFiveTasksInFlight) {
  StandInCloud cloud;
  cloud.HoldBlocks();
  auto mgr = Manager(cloud.base_url());
  // Room for more than the six outcomes, so none is dropped for lack of space.
  auto results = std::make_shared<ResultChannel>(10);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(mgr->SubmitFileTask("", "", std::make_shared<const std::string>(Bytes(100, i)), results)) << i;
  }
  // Each task has one small block, so five held requests prove that all five tasks are running at
  // once.
  ASSERT_TRUE(cloud.WaitUntil([&] { return cloud.HeldWaiting() == 5; }));
  auto sixth = std::make_shared<const std::string>(Bytes(100, 99));
  EXPECT_FALSE(mgr->SubmitFileTask("", "", sixth, results));
  cloud.ReleaseBlocks();
  util::Status first;
  ASSERT_TRUE(results->ReceiveFor(60s, &first));
  EXPECT_TRUE(first.ok());
  // This works right after the first outcome only if a task gives up its place before it reports.
  EXPECT_TRUE(mgr->SubmitFileTask("", "", sixth, results));
  // Four outcomes remain from the first group, and the sixth task adds the fifth.
  for (int i = 0; i < 5; ++i) {
    util::Status st;
    ASSERT_TRUE(results->ReceiveFor(60s, &st));
    EXPECT_TRUE(st.ok());
  }
  std::string back;
  EXPECT_TRUE(cloud.FileContent(content::HashBytes(*sixth), &back));
}

// Reporting must neither block nor fail a task: one task meets a channel without space, the other
// has no channel at all. WaitIdle stands in for the missing outcomes, and the two marks prove that
// both uploads finished.
TEST_F(UploadMgrTest, AFullResultChannelLosesTheOutcomeOnly) {
  StandInCloud cloud;
  auto mgr = Manager(cloud.base_url());
  auto full = std::make_shared<ResultChannel>(1);
  ASSERT_TRUE(full->TryPut(util::Status::Aborted("placeholder")));
  ASSERT_TRUE(mgr->SubmitFileTask("", "", std::make_shared<const std::string>("content"), full));
  ASSERT_TRUE(mgr->SubmitFileTask("", "", std::make_shared<const std::string>("no channel"), nullptr));
  ASSERT_TRUE(mgr->WaitIdle(60s));
  EXPECT_EQ(cloud.MarkRequests(), 2);
  ASSERT_EQ(full->size(), 1u);
  EXPECT_TRUE(full->Receive().IsAborted());  // still the placeholder
}

// An untrimmed base would make the first target "//blocks/upload". One byte of content gives
// exactly one block request and one mark, in that order.
TEST_F(UploadMgrTest, ATrailingSlashIsTrimmed) {
  StandInCloud cloud;
  auto mgr = Manager(cloud.base_url() + "/");
  EXPECT_EQ(mgr->cloud_server(), cloud.base_url());
  ASSERT_TRUE(Push(*mgr, "", "", std::make_shared<const std::string>("x")).ok());
  auto targets = cloud.Targets();
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0], "/blocks/upload");
  EXPECT_EQ(targets[1], "/files/mark");
}

TEST_F(UploadMgrTest, StopEndsWaitingTasksAndRefusesNewOnes) {
  StandInCloud cloud;
  cloud.SetBlockScript([](int, const std::string&) { return StandInCloud::Scripted{503, "busy"}; });
  UploadMgrOptions options;
  options.retry_pause = 1h;  // the stop must cut the pause short
  auto mgr = InitFileUploadMgr(files_, cloud.base_url(), "cloud-token", options);
  auto results = std::make_shared<ResultChannel>(1);
  ASSERT_TRUE(mgr->SubmitFileTask("", "", std::make_shared<const std::string>("stuck"), results));
  // Waiting for a first request makes sure the task has begun, so Stop meets a task in progress
  // and not one yet to start.
  ASSERT_TRUE(cloud.WaitUntil([&] { return cloud.BlockRequests() >= 1; }));
  mgr->Stop();
  EXPECT_FALSE(mgr->SubmitFileTask("", "", std::make_shared<const std::string>("late"), results));
  EXPECT_EQ(results->size(), 0u);  // a task cut short is not reported
}

}  // namespace
}  // namespace velmora::exchange
