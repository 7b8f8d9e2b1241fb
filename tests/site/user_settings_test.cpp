// The user settings document over the embedded store: settings accumulate under the fixed
// id, names that would become update paths are refused, and the record's forms.
#include "site/user_settings.h"

#include <gtest/gtest.h>

#include <memory>

#include "content/content_fixture.h"
#include "store/embedded_store.h"
#include "support/test_support.h"

namespace velmora::site {
namespace {

using nlohmann::json;
using util::Status;

class UserSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Open fills a pointer of the concrete type, so a local one is needed before the store can be
    // kept as the general interface.
    std::shared_ptr<store::EmbeddedStore> s;
    ASSERT_TRUE(store::EmbeddedStore::Open(dir_.str() + "/db.sqlite", &s).ok());
    store_ = s;
  }

  int64_t CountDocs() {
    // The start value of -1 is no possible count, so a Count that reports success without writing
    // a result does not pass for an empty collection.
    int64_t n = -1;
    EXPECT_TRUE(store_->Count(kUserConfigsCollection, json::object(), &n).ok());
    return n;
  }

  // The folder is declared before the store and is therefore destroyed after it, once this fixture
  // has let go of the database file.
  velmora::testing::TempDir dir_;
  std::shared_ptr<store::DocumentStore> store_;
};

TEST_F(UserSettingsTest, SettingsAccumulateUnderTheFixedId) {
  UserSettings uc;
  uc.engine = store_;
  // Nothing is stored yet. The first Update below has to create the document itself, since no
  // Insert comes before it.
  EXPECT_TRUE(uc.Get().IsNotFound());
  ASSERT_TRUE(uc.Update("locale", "zh-cn").ok());
  ASSERT_TRUE(uc.Update("use_gpu", "false").ok());
  // The record has no field for this name, yet it is accepted and kept in the document.
  ASSERT_TRUE(uc.Update("other_setting", "kept").ok());
  ASSERT_TRUE(uc.Get().ok());
  EXPECT_EQ(uc.Id, kUserConfigsId);
  EXPECT_EQ(uc.Locale, "zh-cn");
  EXPECT_EQ(uc.UseGPU, "false");
  EXPECT_TRUE(uc.XToken.empty());
  json j = uc.ToJson();
  // A setting that was never stored is left out of the JSON, not sent as empty text.
  EXPECT_FALSE(j.contains("xtoken"));
  EXPECT_EQ(j["use_gpu"], "false");
  // The raw document is read because the record has no member that would show other_setting.
  json stored;
  ASSERT_TRUE(store_->Get(kUserConfigsCollection, kUserConfigsId, &stored).ok());
  EXPECT_EQ(stored["other_setting"], "kept");
  // Three updates went to the same id, so there is one document and not three.
  EXPECT_EQ(CountDocs(), 1);
}

TEST_F(UserSettingsTest, NamesNeverBecomeUpdatePaths) {
  UserSettings uc;
  uc.engine = store_;
  // A dot would address a nested field, a leading dollar sign an operator, and "_id" the
  // document's identity. The empty name is refused with them.
  for (const char* name : {"a.b", "$set", "$where", "", "_id", "locale.x"}) {
    Status s = uc.Update(name, "v");
    EXPECT_TRUE(s.IsInvalidArgument()) << name;
  }
  // A refused name must not create the document either, not even an empty one.
  EXPECT_EQ(CountDocs(), 0);
  ASSERT_TRUE(uc.Update("xtoken", "t").ok());
  // The path is refused even though its first part now exists, and the token stored there stays
  // "t".
  EXPECT_TRUE(uc.Update("xtoken.inner", "v").IsInvalidArgument());
  ASSERT_TRUE(uc.Get().ok());
  EXPECT_EQ(uc.XToken, "t");
}

TEST_F(UserSettingsTest, InsertWritesTheStoredForm) {
  UserSettings uc;
  uc.engine = store_;
  uc.Id = kUserConfigsId;
  uc.XToken = "tok";
  ASSERT_TRUE(uc.Insert().ok());
  json stored;
  ASSERT_TRUE(store_->Get(kUserConfigsCollection, kUserConfigsId, &stored).ok());
  // The id is stored as "_id", and the empty locale and GPU settings are left out.
  EXPECT_EQ(stored, (json{{"_id", kUserConfigsId}, {"xtoken", "tok"}}));
  // The id is already taken, so a second Insert fails where Update would change the document.
  EXPECT_TRUE(uc.Insert().IsDuplicateKey());
}

TEST(UserSettingsForms, KeysAreLeftOutWhenEmpty) {
  UserSettings all;
  all.Id = "i";
  all.UseGPU = "true";
  all.Locale = "en-us";
  all.XToken = "x";
  // Each record has two forms that differ in the name of the id: "_id" when stored and "id" when
  // sent.
  struct Case {
    const char* name;
    UserSettings record;
    const char* want_stored;
    const char* want_sent;
  } cases[] = {
      {"every setting", all, R"({"_id":"i","locale":"en-us","use_gpu":"true","xtoken":"x"})",
       R"({"id":"i","locale":"en-us","use_gpu":"true","xtoken":"x"})"},
      {"none", UserSettings(), "{}", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.record.ToDocument().dump(), c.want_stored);
    EXPECT_EQ(c.record.ToJson().dump(), c.want_sent);
  }
  // Reading is lenient: a setting of another type reads as empty, a missing one too.
  UserSettings read = all;
  // The record starts with every setting filled, so old values must be cleared. The boolean
  // use_gpu and the missing xtoken both become empty, which leaves the id and the new locale.
  read.FromDocument({{"_id", "i"}, {"use_gpu", true}, {"locale", "zh-cn"}});
  EXPECT_EQ(read.ToDocument().dump(), R"({"_id":"i","locale":"zh-cn"})");
}

TEST_F(UserSettingsTest, StoredSettingsOverrideTheConfiguration) {
  ServiceConfigs base;
  base.XToken = "file-token";
  base.Locale = "en-us";
  base.HlsConfig.UseGPU = true;
  // A stored value replaces the configured one when it is usable. The token counts unless it is
  // blank and keeps its blanks, the locale is trimmed and must be supported, and the GPU switch
  // accepts exact lower case text. An unusable value leaves the configuration as it was and is not
  // an error.
  struct Case {
    const char* name;
    json settings;  // null: no settings document
    std::string xtoken, locale;
    bool use_gpu;
  } cases[] = {
      {"no document", nullptr, "file-token", "en-us", true},
      {"empty document", json::object(), "file-token", "en-us", true},
      {"token replaced", {{"xtoken", " stored-token "}}, " stored-token ", "en-us", true},
      {"blank token ignored", {{"xtoken", " \t"}}, "file-token", "en-us", true},
      {"gpu off", {{"use_gpu", "false"}}, "file-token", "en-us", false},
      {"gpu upper case ignored", {{"use_gpu", "FALSE"}}, "file-token", "en-us", true},
      {"gpu yes ignored", {{"use_gpu", "no"}}, "file-token", "en-us", true},
      {"locale trimmed", {{"locale", " zh-cn "}}, "file-token", "zh-cn", true},
      {"unsupported locale ignored", {{"locale", "fr-fr"}}, "file-token", "en-us", true},
      {"all three", {{"xtoken", "t"}, {"use_gpu", "false"}, {"locale", "zh-cn"}, {"extra", "x"}}, "t", "zh-cn", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case's document is removed first, because an insert under the same fixed id
    // would clash.
    ASSERT_TRUE(store_->Remove(kUserConfigsCollection, json::object()).ok());
    if (!c.settings.is_null()) {
      json doc = c.settings;
      doc["_id"] = kUserConfigsId;
      ASSERT_TRUE(store_->Insert(kUserConfigsCollection, doc).ok());
    }
    ServiceConfigs cfg = base;
    // A missing settings document is also a success, as the first case shows: it means there is
    // nothing to override.
    ASSERT_TRUE(ApplyUserSettings(store_, cfg).ok());
    EXPECT_EQ(cfg.XToken, c.xtoken);
    EXPECT_EQ(cfg.Locale, c.locale);
    EXPECT_EQ(cfg.HlsConfig.UseGPU, c.use_gpu);
  }
  // With the GPU off in the file, "true" turns it on.
  ASSERT_TRUE(store_->Remove(kUserConfigsCollection, json::object()).ok());
  ASSERT_TRUE(store_->Insert(kUserConfigsCollection, {{"_id", kUserConfigsId}, {"use_gpu", "true"}}).ok());
  // The cases above can only show the switch going off, since their base has it on. Here it starts
  // off, so the stored "true" has to make the change.
  ServiceConfigs cfg = base;
  cfg.HlsConfig.UseGPU = false;
  ASSERT_TRUE(ApplyUserSettings(store_, cfg).ok());
  EXPECT_TRUE(cfg.HlsConfig.UseGPU);
}

TEST_F(UserSettingsTest, AStoreFailureStopsStartUpAndLeavesTheConfiguration) {
  ServiceConfigs cfg;
  cfg.XToken = "file-token";
  Status s = ApplyUserSettings(std::make_shared<content::testing::FailingStore>(), cfg);
  EXPECT_FALSE(s.ok());
  // Not found would mean that no settings were saved, which start-up accepts. A store failure has
  // to look different, or it would be taken for that.
  EXPECT_FALSE(s.IsNotFound());
  EXPECT_EQ(cfg.XToken, "file-token");
}

}  // namespace
}  // namespace velmora::site
