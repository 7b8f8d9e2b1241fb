// The director scene and script loading: the scene's rules over a stand-in loader, and the
// loader over the embedded store in a temporary folder.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "../content/content_fixture.h"
#include "content/content_models.h"
#include "director/scene.h"
#include "director_fixture.h"

namespace velmora::director {
namespace {

using testing::LogFile;
using util::Status;

// Answers from a table and records the ids asked for.
class TableLoader : public ScriptLoader {
 public:
  // The id is recorded before the lookup, so an id that is not found still shows up in asked. On a
  // miss, content is left untouched, so a cleared output in these tests is the work of the code
  // that calls the loader.
  Status Load(const std::string& file_id, std::string* content) override {
    asked.push_back(file_id);
    auto it = scripts.find(file_id);
    if (it == scripts.end()) return Status::NotFound("no such file");
    *content = it->second;
    return Status::OK();
  }
  std::map<std::string, std::string> scripts;
  std::vector<std::string> asked;
};

// A script is stored under "undefined" on purpose: if the scene passed its starting name on, that
// load would succeed and Init would return true.
TEST(SceneTest, StartsUndefinedAndLoadsNothingWithoutAReference) {
  TableLoader loader;
  loader.scripts["undefined"] = "{}";
  Scene scene;
  EXPECT_EQ(scene.Name(), "undefined");
  EXPECT_FALSE(scene.IsInitialized());
  // The three spellings show that the placeholder name is matched without regard to case. An empty
  // name is treated the same way, and none of the four reaches the loader.
  for (const char* name : {"undefined", "UNDEFINED", "Undefined", ""}) {
    scene.SetName(name);
    EXPECT_FALSE(scene.Init(loader)) << name;
  }
  EXPECT_TRUE(loader.asked.empty());
  EXPECT_FALSE(scene.IsInitialized());
  EXPECT_EQ(scene.Version(), 0);
}

// The separator is two bars. "s1||a||b" is cut at the first pair and asks for "s1", while the
// single bar in "s1|x" separates nothing, so the whole text is asked for and not found. With
// nothing before the separator there is no id to ask for.
TEST(SceneTest, TheFileIdIsThePartBeforeTheFirstSeparator) {
  struct Case {
    const char* name;
    const char* asked;  // nullptr: the loader is not asked
    bool loads;
  };
  const Case cases[] = {
      {"s1", "s1", true},
      {"s1||Opening talk", "s1", true},
      {"s1||a||b", "s1", true},
      {"s1|x", "s1|x", false},
      {"||s1", nullptr, false},
      {"||", nullptr, false},
  };
  for (const Case& c : cases) {
    TableLoader loader;
    loader.scripts["s1"] = R"({"stages": {}})";
    // TableLoader writes nothing on a miss, so the empty content expected for failing cases has to
    // come from DownloadScene clearing it first.
    std::string content = "left over";
    EXPECT_EQ(Scene::DownloadScene(loader, c.name, &content), c.loads) << c.name;
    EXPECT_EQ(loader.asked, c.asked ? std::vector<std::string>{c.asked} : std::vector<std::string>{}) << c.name;
    EXPECT_EQ(content, c.loads ? R"({"stages": {}})" : "") << c.name;
  }
}

// One scene goes through failure, success and refusal in turn. Failed loads leave it uninitialized
// and open to another try; the first load that yields text fixes the content.
TEST(SceneTest, LoadsOnceAndKeepsTheLoadedScript) {
  LogFile log;
  TableLoader loader;
  loader.scripts["s1"] = "first";
  loader.scripts["s2"] = "second";
  // The loader answers OK for this id, so the scene has to check the text as well as the status.
  loader.scripts["empty"] = "";
  Scene scene;

  scene.SetName("missing||x");
  EXPECT_FALSE(scene.Init(loader));
  scene.SetName("empty");
  EXPECT_FALSE(scene.Init(loader)) << "an empty script does not count";
  EXPECT_FALSE(scene.IsInitialized());

  scene.SetName("s1||talk");
  ASSERT_TRUE(scene.Init(loader)) << "a failed load can be retried";
  EXPECT_TRUE(scene.IsInitialized());
  EXPECT_EQ(scene.Content(), "first");
  EXPECT_GT(scene.Version(), 0);

  // Name and content part ways here: the scene is now called "s2" but still holds the script of
  // "s1". Init also returns false when a script is already loaded, so only IsInitialized tells
  // that apart from a failed load.
  scene.SetName("s2");
  EXPECT_EQ(scene.Name(), "s2");
  EXPECT_FALSE(scene.Init(loader)) << "already loaded";
  EXPECT_EQ(scene.Content(), "first") << "a new reference leaves the loaded script";

  scene.SetName("undefined");
  // The text is taken before the last Init, so these lines come from the three refused calls
  // above. The missing file gives two of them, one from the download with its cause and one from
  // Init; the empty script is looked up by its Init line.
  const std::string text = log.Text();
  // The match is on exact text, including the full-width commas and colons and the double space
  // after "Init()." in some lines.
  for (const char* line : {
           "[method Init(). scenario already init]",
           "method DownloadSence(). download fail, scenario name:missing||x, cause:no such file",
           "[method Init().  download scene fail，scene name：missing||x]",
           "[method Init().  download scene fail，scene name：empty]",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  EXPECT_FALSE(scene.Init(loader));
  EXPECT_NE(log.Text().find("[method Init(). scenario already init]"), std::string::npos);
}

// The two failures are caught at different depths. The untouched scene still has its starting
// name, which Init reports as empty; "||label" is a usable name whose id part is empty, which
// DownloadScene reports.
TEST(SceneTest, LogsAnEmptyIdAndAnEmptyName) {
  LogFile log;
  TableLoader loader;
  Scene scene;
  EXPECT_FALSE(scene.Init(loader));
  scene.SetName("||label");
  EXPECT_FALSE(scene.Init(loader));
  const std::string text = log.Text();
  EXPECT_NE(text.find("[method Init(). scenario's name is empty]"), std::string::npos) << text;
  // The line break directly after "fileid:" shows that the id printed there was empty.
  EXPECT_NE(text.find("method DownloadScene(). file id error. fileid:\n"), std::string::npos) << text;
}

// The loader over the embedded store, with files saved as the content services save them.
class StoreScriptLoaderTest : public content::testing::StoreFixture {
 protected:
  // The file system sits on the same store_ that PutDocument saves into, so a loader built on fs_
  // finds both the documents and their blocks.
  void SetUp() override {
    StoreFixture::SetUp();
    fs_ = content::NewFileSystem(store_);
  }

  // Stores content as a single file of that category under id.
  void Put(const std::string& id, const std::string& category, const std::string& content) {
    // The document keeps the hash and the size; the block list is needed only for the call. A
    // failed ASSERT in this helper leaves the helper, not the test that called it.
    std::string hash;
    std::vector<std::string> blocks;
    ASSERT_TRUE(fs_->SaveContent(content, &hash, &blocks).ok());
    PutDocument(id, category, hash, int64_t(content.size()));
  }
  // Nothing checks that the hash has content behind it, which lets tests describe files whose
  // blocks do not exist.
  void PutDocument(const std::string& id, const std::string& category, const std::string& hash, int64_t size) {
    content::SingleFile f;
    f.engine = store_;
    f.ID = id;
    f.AppId = "demo";
    f.Category = category;
    f.Name = id + ".json";
    f.Hash = hash;
    f.Size = size;
    ASSERT_TRUE(f.Save().ok());
  }

  std::shared_ptr<content::FileSystem> fs_;
};

TEST_F(StoreScriptLoaderTest, LoadsScriptsWholeAndInBlockOrder) {
  const std::string small = R"({"stages": {"A": {"id": "A", "isHead": true}}})";
  Put("small", "script", small);
  // Two blocks and a bit: the blocks must be joined in order.
  const std::string big = content::testing::TestBytes(2 * content::kBlockSize + 123, 7);
  Put("big", "script", big);

  StoreScriptLoader loader(fs_);
  // The same string receives both scripts, so the comparison with big also shows that a load
  // replaces earlier text and does not append to it.
  std::string got;
  ASSERT_TRUE(loader.Load("small", &got).ok());
  EXPECT_EQ(got, small);
  ASSERT_TRUE(loader.Load("big", &got).ok());
  EXPECT_EQ(got.size(), big.size());
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both multi-block strings.
  EXPECT_TRUE(got == big);

  Scene scene;
  scene.SetName("small||Opening");
  ASSERT_TRUE(scene.Init(loader));
  EXPECT_EQ(scene.Content(), small);
}

// The category must be exactly "script": "Script" with a capital is refused although its content
// is a valid JSON object. The output is cleared on refusal too.
TEST_F(StoreScriptLoaderTest, OnlyScriptsLoad) {
  LogFile log;
  Put("video", "video", "not a script at all");
  Put("upper", "Script", "{}");
  // A non-script whose blocks are not even there: refused before any block is read.
  PutDocument("huge", "video", std::string(40, 'a') + std::string(64, 'b'), content::kMaxFileSize);

  StoreScriptLoader loader(fs_);
  for (const char* id : {"video", "upper", "huge"}) {
    std::string got = "left over";
    Status s = loader.Load(id, &got);
    EXPECT_TRUE(s.Is(NotAScriptFile)) << id << ": " << s.message();
    EXPECT_EQ(got, "") << id;
  }
  Scene scene;
  scene.SetName("video||clip");
  EXPECT_FALSE(scene.Init(loader));
  EXPECT_FALSE(scene.IsInitialized());
  // The log shows the full name with its label, although only "video" is the file id, and the
  // cause is the message of the loader's status.
  EXPECT_NE(log.Text().find("method DownloadSence(). download fail, scenario name:video||clip, cause:the file is not a script"),
            std::string::npos)
      << log.Text();
}

TEST_F(StoreScriptLoaderTest, MissingFilesAndContentFail) {
  // A script document whose blocks were never stored.
  PutDocument("orphan", "script", std::string(40, 'c') + std::string(64, 'd'), 10);
  StoreScriptLoader loader(fs_);
  std::string got;
  // An unknown id and a known document without its blocks both give NotFound, so the status alone
  // does not tell them apart.
  EXPECT_TRUE(loader.Load("nope", &got).IsNotFound());
  EXPECT_TRUE(loader.Load("orphan", &got).IsNotFound());
  EXPECT_EQ(got, "");

  // Over a store that fails, the store's error comes back.
  StoreScriptLoader failing(std::make_shared<content::FileSystem>(std::make_shared<content::testing::FailingStore>()));
  // No "small" was stored in this test, yet the answer is an I/O error and not NotFound: a failing
  // store must not look like a missing file.
  Status s = failing.Load("small", &got);
  EXPECT_TRUE(s.IsIOError()) << s.message();
}

}  // namespace
}  // namespace velmora::director
