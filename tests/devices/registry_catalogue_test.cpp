// The device registry's and the application catalogue's store operations on the embedded
// store in a temporary folder (no portal involved): lookups by address, the one-record-per-
// address rule, sealed passwords, app ids in upload order, the newest version of a name and
// the "DELETED" marks.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "content/content_startup.h"
#include "devices/catalogue.h"
#include "devices/registry.h"
#include "store/document_store.h"
#include "store/embedded_store.h"
#include "support/test_support.h"
#include "util/encoding.h"

namespace velmora::devices {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Each test gets its own empty store and its own services, so app ids begin at 1 and counts at
// zero. The tests set the key fields of a Device or Application, call one of its operations and
// check what the object holds afterwards. Where the stored form matters, they read or write the
// raw document through documents_, the same store the services use. Helpers that answer a value
// report failures softly, while the test bodies stop at a step that later checks depend on.
class StoreOperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::shared_ptr<store::EmbeddedStore> embedded;
    ASSERT_TRUE(store::EmbeddedStore::Open((dir_.path() / "db.sqlite").string(), &embedded).ok());
    // Open fills a pointer to the concrete type, and the assignment shares ownership through the
    // interface type that the services and helpers take.
    documents_ = embedded;
    ServiceConfigs cfg = DefaultConfigs(dir_.str());
    cfg.DbDir = (dir_.path() / "data").string();
    cfg.DevicePackagesDir = (dir_.path() / "packages").string();
    fs::create_directories(cfg.DevicePackagesDir);
    ASSERT_TRUE(MakeDeviceServices(cfg, documents_, content::OpenLocalFileSystem(documents_), &services_).ok());
  }

  // Builds the device in memory only, with Id left unset so that a test can see Insert fill it in.
  // The password is given as plain text.
  Device NewDevice(const std::string& ip, const std::string& user, const std::string& password) {
    Device d(services_.get());
    d.IP = ip;
    d.DeviceName = "HL-" + ip;
    d.Username = user;
    d.Password = password;
    d.Status = kStatusEnabled;
    return d;
  }
  // Reads the document past Device, so the password comes back as it is stored, not opened.
  json StoredDevice(const std::string& ip) {
    json doc;
    EXPECT_TRUE(documents_->FindOne(kDeviceCollection, json{{"ip", ip}}, &doc).ok()) << ip;
    return doc;
  }
  int64_t Count(const char* collection, const json& selector = json::object()) {
    // Starting at -1 keeps a failed count from passing for an empty collection.
    int64_t n = -1;
    EXPECT_TRUE(documents_->Count(collection, selector, &n).ok());
    return n;
  }

  // Inserts a catalogue record through Insert (which numbers it); answers its app id.
  int64_t Upload(const std::string& name, const std::string& version, std::vector<std::string> deps = {}) {
    Application app(services_.get());
    app.AppName = name;
    app.Version = version;
    app.GzipName = name + "_" + version;
    app.PackageName = name + "_" + version + "_x86.appx";
    // The hash is only a text made from the name, and no archive is stored under it; the refused
    // download in the listing test depends on that.
    app.FileHash = "hash-of-" + app.GzipName;
    for (auto& d : deps) app.Dependences.push_back({d});
    app.Meta = app.MakeMeta(1700000000);
    // This is an EXPECT because the ASSERT forms return without a value and so fit only void
    // functions. The id is read after Insert, which assigns it.
    EXPECT_TRUE(app.Insert().ok());
    return app.AppId;
  }
  std::string StateOf(int64_t app_id) {
    json doc;
    EXPECT_TRUE(documents_->FindOne(kApplicationCollection, json{{"appId", app_id}}, &doc).ok()) << app_id;
    // The "?" tells a record with no state field from one whose state is the empty string, which
    // is what a fresh upload stores.
    return doc.value("state", std::string("?"));
  }

  // Members are destroyed in reverse order, so the services and the store handle are released
  // before the folder object.
  velmora::testing::TempDir dir_;
  std::shared_ptr<store::DocumentStore> documents_;
  std::shared_ptr<DeviceServices> services_;
};

TEST_F(StoreOperationsTest, DevicesAreFoundByAddressAndKeptOnePerAddress) {
  Device probe(services_.get());
  probe.IP = "10.0.0.7";
  // Both flags start as the opposite of the expected answer, so a call that leaves its output
  // untouched fails the test.
  bool exists = true, paired = true;
  ASSERT_TRUE(probe.CheckExist(&exists).ok());
  ASSERT_TRUE(probe.IsPaired(&paired).ok());
  EXPECT_FALSE(exists);
  EXPECT_FALSE(paired);
  // A missing address is a not-found status here, whereas CheckExist and IsPaired succeed and
  // answer false.
  EXPECT_TRUE(probe.GetByIP().IsNotFound());

  Device first = NewDevice("10.0.0.7", "operator", "first-pass");
  ASSERT_TRUE(first.Insert().ok());
  ASSERT_FALSE(first.Id.empty());
  Device other = NewDevice("10.0.0.8", "operator", "other-pass");
  ASSERT_TRUE(other.Insert().ok());
  EXPECT_NE(other.Id, first.Id);

  // The stored password is sealed, never the plain text or its base64.
  const std::string sealed = StoredDevice("10.0.0.7")["password"];
  EXPECT_EQ(sealed.find("first-pass"), std::string::npos);
  EXPECT_NE(sealed, util::Base64Encode("first-pass"));

  struct Case {
    std::string ip;
    bool stored;
    std::string id, password;
  } cases[] = {{"10.0.0.7", true, first.Id, "first-pass"},
               {"10.0.0.8", true, other.Id, "other-pass"},
               {"10.0.0.9", false, "", ""},
               {"10.0.0.70", false, "", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    Device d(services_.get());
    d.IP = c.ip;
    ASSERT_TRUE(d.CheckExist(&exists).ok());
    ASSERT_TRUE(d.IsPaired(&paired).ok());
    EXPECT_EQ(exists, c.stored);
    EXPECT_EQ(paired, c.stored);
    util::Status st = d.GetByIP();
    if (!c.stored) {
      EXPECT_TRUE(st.IsNotFound()) << st.message();
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(d.Id, c.id);
    EXPECT_EQ(d.Password, c.password);  // opened
    EXPECT_EQ(d.Username, "operator");
    EXPECT_EQ(d.Status, kStatusEnabled);
  }

  // A second record of a known address takes the place of the first: same id, the newer
  // credentials and name, still one record.
  Device again = NewDevice("10.0.0.7", "second", "second-pass");
  // NewDevice derives the name from the address and would give the old name again, so a different
  // one is set to show that the name is replaced too.
  again.DeviceName = "HL-renamed";
  ASSERT_TRUE(again.Insert().ok());
  EXPECT_EQ(again.Id, first.Id);
  EXPECT_EQ(Count(kDeviceCollection, json{{"ip", "10.0.0.7"}}), 1);
  Device loaded(services_.get());
  loaded.Id = first.Id;
  ASSERT_TRUE(loaded.Get().ok());
  EXPECT_EQ(loaded.Username, "second");
  EXPECT_EQ(loaded.Password, "second-pass");
  EXPECT_EQ(loaded.DeviceName, "HL-renamed");

  // Update replaces the record; Delete removes it, after which it is gone by id and address.
  loaded.DeviceName = "HL-updated";
  loaded.Password = "third-pass";
  ASSERT_TRUE(loaded.Update().ok());
  // A fresh object is used so that the values checked must come from the store and not from what
  // loaded still holds in memory.
  Device by_ip(services_.get());
  by_ip.IP = "10.0.0.7";
  ASSERT_TRUE(by_ip.GetByIP().ok());
  EXPECT_EQ(by_ip.DeviceName, "HL-updated");
  EXPECT_EQ(by_ip.Password, "third-pass");
  ASSERT_TRUE(by_ip.Delete().ok());
  ASSERT_TRUE(by_ip.CheckExist(&exists).ok());
  EXPECT_FALSE(exists);
  EXPECT_TRUE(loaded.Get().IsNotFound());
  EXPECT_EQ(Count(kDeviceCollection), 1);
}

TEST_F(StoreOperationsTest, OlderAndBrokenPasswordFormsByAddress) {
  // Both records go in as raw documents, because Device::Insert would seal the passwords and these
  // stored forms would never arise.
  ASSERT_TRUE(documents_->Insert(kDeviceCollection, json{{"_id", "old"}, {"ip", "10.1.0.1"}, {"username", "admin"},
                                                         {"password", util::Base64Encode("legacy")},
                                                         {"status", "ENABLED"}}).ok());
  ASSERT_TRUE(documents_->Insert(kDeviceCollection, json{{"_id", "broken"}, {"ip", "10.1.0.2"}, {"username", "admin"},
                                                         {"password", "gcm:not-a-sealed-value"},
                                                         {"status", "ENABLED"}}).ok());
  Device old(services_.get());
  old.IP = "10.1.0.1";
  ASSERT_TRUE(old.GetByIP().ok());
  EXPECT_EQ(old.Id, "old");
  EXPECT_EQ(old.Password, "legacy");
  Device broken(services_.get());
  broken.IP = "10.1.0.2";
  // Loading fails as a whole when the password cannot be opened, but IsPaired still answers for
  // the same address.
  EXPECT_FALSE(broken.GetByIP().ok());
  bool paired = false;
  ASSERT_TRUE(broken.IsPaired(&paired).ok());
  EXPECT_TRUE(paired) << "a record that cannot be opened is still a paired address";
}

TEST_F(StoreOperationsTest, AppIdsFollowUploadOrderPastDeletedAndDoubleDigitRecords) {
  Application probe(services_.get());
  int64_t next = 0;
  // GetMaxAppId answers the next free id, not the greatest one in use: 1 for an empty catalogue,
  // 13 after twelve records.
  ASSERT_TRUE(probe.GetMaxAppId(&next).ok());
  EXPECT_EQ(next, 1);

  // Twelve records, so that ids pass 9 (a text order would put 10 before 9).
  for (int i = 1; i <= 12; ++i) {
    // Odd numbers go to Viewer and even ones to Editor. The last part of the version equals the
    // id, which lets the checks below rebuild a version from an id.
    EXPECT_EQ(Upload(i % 2 ? "Viewer" : "Editor", "1.0.0." + std::to_string(i)), i);
  }
  Application twelve(services_.get());
  twelve.AppId = 12;
  ASSERT_TRUE(twelve.GetById().ok());
  ASSERT_TRUE(twelve.Delete().ok());
  ASSERT_TRUE(probe.GetMaxAppId(&next).ok());
  EXPECT_EQ(next, 13) << "the newest record counts although it is marked";

  // Inserts at the same moment never share an id.
  std::vector<std::thread> uploads;
  // The vector has its full size before the threads start, so each thread writes its own element
  // without a lock. Which upload gets which id is not fixed, hence the sort before comparing.
  std::vector<int64_t> ids(6);
  for (int i = 0; i < 6; ++i) uploads.emplace_back([&, i] { ids[i] = Upload("Para", "2.0.0." + std::to_string(i)); });
  for (auto& t : uploads) t.join();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int64_t>{13, 14, 15, 16, 17, 18}));

  struct Case {
    std::string name, version;
    bool found, latest;
    int64_t newest;
  } cases[] = {
      {"Viewer", "1.0.0.11", true, true, 11},   // 1, 3, ... 11: the greatest id
      {"Viewer", "1.0.0.9", true, false, 11},
      {"Editor", "1.0.0.12", true, true, 12},   // the newest although marked "DELETED"
      {"Editor", "1.0.0.10", true, false, 12},
      {"Nobody", "1.0.0.0", false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.version);
    Application app(services_.get());
    app.AppName = c.name;
    app.Version = c.version;
    util::Status st = app.CheckIsLatestVersion();
    if (!c.found) {
      EXPECT_TRUE(st.IsNotFound()) << st.message();
      EXPECT_FALSE(app.IsLatestVersion);
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(app.IsLatestVersion, c.latest);
    EXPECT_EQ(app.AppId, c.newest) << "the newest record is loaded into the application";
    EXPECT_EQ(app.Version, "1.0.0." + std::to_string(c.newest));
    EXPECT_TRUE(app.ToJson().value("isLatestVersion", false) == c.latest);
  }
}

TEST_F(StoreOperationsTest, ExistUploadedMarksAndListings) {
  const int64_t v1 = Upload("Viewer", "1.2.0.0", {"VCLibs.appx"});
  const int64_t v2 = Upload("Viewer", "1.3.0.0");
  const int64_t e1 = Upload("Editor", "1.0.0.0");

  struct ExistCase {
    int64_t id;
    bool exists;
  } exist_cases[] = {{v1, true}, {v2, true}, {e1, true}, {0, false}, {99, false}};
  for (const auto& c : exist_cases) {
    Application app(services_.get());
    app.AppId = c.id;
    bool exists = !c.exists;
    ASSERT_TRUE(app.Exist(&exists).ok());
    EXPECT_EQ(exists, c.exists) << c.id;
  }

  Application named(services_.get());
  named.AppName = "Viewer";
  EXPECT_TRUE(named.IsUpload());
  EXPECT_EQ(named.AppName, "Viewer");
  // IsUpload also loads a matching record. With two versions under one name the test accepts
  // either id, so callers should not count on getting the newest.
  EXPECT_TRUE(named.AppId == v1 || named.AppId == v2) << named.AppId;
  Application unknown(services_.get());
  unknown.AppName = "Nobody";
  EXPECT_FALSE(unknown.IsUpload());
  EXPECT_EQ(unknown.AppId, 0);

  // Marking by name touches that name only; marking is idempotent and removes nothing.
  ASSERT_TRUE(named.DeleteByName().ok());
  // The second call finds both records already marked and must still succeed.
  ASSERT_TRUE(named.DeleteByName().ok());
  EXPECT_EQ(StateOf(v1), kStateDeleted);
  EXPECT_EQ(StateOf(v2), kStateDeleted);
  EXPECT_EQ(StateOf(e1), "");
  EXPECT_EQ(Count(kApplicationCollection), 3);

  Applications live, all;
  ASSERT_TRUE(GetApplications(*services_, &live).ok());
  ASSERT_TRUE(GetAllApplications(*services_, &all).ok());
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].AppId, e1);
  EXPECT_EQ(all.size(), 3u);
  // The two marked records are listed as not installed as well, so State on a listed application
  // does not reveal the stored mark; StateOf reads that from the document.
  for (const auto& a : all) EXPECT_EQ(a.State, kStateNotInstalled) << a.AppId;

  // A record's dependencies come from its upload's own text, else from the stored list.
  Application first(services_.get());
  first.AppId = v1;
  // GetById still loads a record that is marked as deleted.
  ASSERT_TRUE(first.GetById().ok());
  ASSERT_EQ(first.Dependences.size(), 1u);
  EXPECT_EQ(first.Dependences[0].Name, "VCLibs.appx");
  // The new meta text cannot be parsed, and "Kept.appx" stands only in the stored list, so finding
  // that name proves the fallback was used.
  ASSERT_TRUE(documents_->UpdateBy(kApplicationCollection, "appId", e1,
                                   json{{"$set", {{"meta", "{not json"}, {"dependence", json::array({json{{"name", "Kept.appx"}}})}}}})
                  .ok());
  Application broken_meta(services_.get());
  broken_meta.AppId = e1;
  ASSERT_TRUE(broken_meta.GetById().ok());
  ASSERT_EQ(broken_meta.Dependences.size(), 1u);
  EXPECT_EQ(broken_meta.Dependences[0].Name, "Kept.appx");

  // A record whose archive is not in the block store cannot be downloaded.
  std::string path;
  util::Status st = first.Download(&path);
  EXPECT_EQ(st.message(), "Check fileHash error.");
  EXPECT_TRUE(path.empty());
  Application missing(services_.get());
  missing.AppId = 99;
  EXPECT_TRUE(missing.GetById().IsNotFound());
}

TEST_F(StoreOperationsTest, ApplicationsSortRunningThenInstalledThenTheRest) {
  Applications apps;
  // Each state appears twice and never beside itself, so the input is far from sorted.
  const char* states[] = {kStateNotInstalled, kStateInstalled, kStateRunning, kStateNotInstalled, kStateRunning,
                          kStateInstalled};
  for (int i = 0; i < 6; ++i) {
    Application a(services_.get());
    a.AppId = i + 1;
    a.State = states[i];
    apps.push_back(a);
  }
  SortByState(apps);
  // Only the states are compared, which leaves the order among applications of equal state open.
  std::vector<std::string> got;
  for (const auto& a : apps) got.push_back(a.State);
  EXPECT_EQ(got, (std::vector<std::string>{kStateRunning, kStateRunning, kStateInstalled, kStateInstalled,
                                           kStateNotInstalled, kStateNotInstalled}));
}

}  // namespace
}  // namespace velmora::devices
