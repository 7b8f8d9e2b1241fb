// The /vl/mgr services end to end: the real HTTP front on loopback with the access check, an
// embedded store and block file system in a temporary folder, and stand-in Device Portals
// over HTTPS on loopback addresses of their own (port 443, so the tests run as root).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <set>
#include <thread>
#include <nlohmann/json.hpp>

#include "auth/account_routes.h"
#include "auth/auth.h"
#include "content/content_startup.h"
#include "core/envelope.h"
#include "devices/app_mgr.h"
#include "devices/device_routes.h"
#include "devices/registry.h"
#include "fixtures/device_portal.h"
#include "store/document_store.h"
#include "store/embedded_store.h"
#include "support/loopback_front.h"
#include "support/test_support.h"
#include "util/encoding.h"
#include "util/net_addr.h"

namespace velmora::devices {
namespace {

using nlohmann::json;
using testing::DevicePortal;
using testing::DevicePortalOptions;
using testing::Fetch;
using testing::HttpAnswer;
using testing::HttpCall;
namespace fs = std::filesystem;

// Only a text handed to the services as this server's address. The front itself listens on
// loopback, so finding this value in a configuration file shows that it came from the options.
constexpr const char* kServerAddress = "10.20.30.40";
constexpr const char* kNobodyThere = "127.0.49.250";  // no portal ever listens here

// Starts a portal on a loopback address no other test process holds: the addresses
// 127.0.<k>.<n> are tried from a start that depends on the process, skipping taken ones.
std::unique_ptr<DevicePortal> StartPortal(DevicePortalOptions o) {
  // Kept across the tests of the process, so a later portal goes on from the last address tried
  // instead of starting over. Each third number gets 250 last numbers, 2 to 251: with next at 260
  // the address ends in base + 1 and 12. The base is at least 50, which keeps the address reserved
  // for nobody out of reach.
  static int next = 0;
  const int base = 50 + static_cast<int>(::getpid() % 150);
  for (int tries = 0; tries < 4000; ++tries, ++next) {
    o.address = "127.0." + std::to_string(base + next / 250 % 150) + "." + std::to_string(2 + next % 250);
    try {
      auto portal = std::make_unique<DevicePortal>(o);
      // The return skips the loop's own step, so the counter is moved on by hand; otherwise the
      // next call would begin with the address just taken.
      ++next;
      return portal;
    } catch (const std::runtime_error&) {
    }
  }
  throw std::runtime_error("no free loopback address for a device portal");
}

// The same seed and size give the same bytes, which the tests of repeated uploads rely on. Each
// line carries its own offset: "v12" gives "v120", "v125", "v1210" and so on, so the content does
// not simply repeat. The last line is cut to reach exactly n bytes.
std::string PackageBytes(const std::string& seed, size_t n) {
  std::string out;
  while (out.size() < n) out += seed + std::to_string(out.size()) + "\n";
  out.resize(n);
  return out;
}

// Each test gets a new fixture and with it its own folder, store, front and login, so application
// ids start at 1 in every test. Tests act through HTTP with Post, Get and Upload, then look behind
// the answers with Stored and Catalogue, which read the store directly.
class DeviceServicesTest : public ::testing::Test {
 protected:
  // The order matters: the services need the store, the routes need the services and the guard,
  // and the login needs the running front. A failed ASSERT here ends the set-up and the test body
  // is not run.
  void SetUp() override {
    std::shared_ptr<store::EmbeddedStore> embedded;
    ASSERT_TRUE(store::EmbeddedStore::Open((dir_.path() / "db.sqlite").string(), &embedded).ok());
    documents_ = embedded;
    ServiceConfigs cfg = DefaultConfigs(dir_.str());
    cfg.LedisDir = (dir_.path() / "cache").string();
    cfg.DbDir = (dir_.path() / "data").string();
    cfg.DevicePackagesDir = (dir_.path() / "packages").string();
    // The folder has to exist for PackagesFolderEmpty too, since is_empty throws on a missing
    // path.
    fs::create_directories(cfg.DevicePackagesDir);
    ASSERT_TRUE(MakeDeviceServices(cfg, documents_, content::OpenLocalFileSystem(documents_), &services_).ok());
    // Short polls keep the tests quick. The 20-second waits are upper limits, not delays, and a
    // test that wants a time-out lowers them later through the same services object the routes
    // hold.
    services_->options.poll_interval = std::chrono::milliseconds(10);
    services_->options.install_wait = std::chrono::seconds(20);
    services_->options.config_wait = std::chrono::seconds(20);
    services_->options.portal_timeout = std::chrono::seconds(10);
    services_->options.server_address = kServerAddress;

    auth::AuthSettings accounts = auth::AuthSettings::FromConfigs(cfg);
    // The lowest cost bcrypt allows, so that hashing and checking passwords takes little of each
    // test's time.
    accounts.bcrypt_cost = 4;
    util::Status st = auth::StartAuth(documents_, accounts, &accounts_);
    ASSERT_TRUE(st.ok()) << st.message();
    auto router = std::make_shared<net::Router>();
    // One guard serves the account routes and the management routes, so the session from the login
    // below opens both.
    Handler guard = auth::MakeAuthRequired(accounts_);
    auth::RegisterAccountRoutes(*router, accounts_, guard);
    InitManagementRouters(*router, services_, guard);
    front_.Start(router);

    HttpAnswer login = Fetch(HttpCall{"POST", front_.Url("/login"), {"Content-Type: application/x-www-form-urlencoded"},
                                      "email=" + cfg.AdminEmail + "&password=" + cfg.AdminPassword, {}});
    ASSERT_EQ(json::parse(login.body)["code"], cons::SUCCEEDED) << login.body;
    const std::string cookie = login.Header("set-cookie");
    const size_t start = cookie.find("vlsession=");
    ASSERT_NE(start, std::string::npos) << cookie;
    // Keeps only "vlsession=value" and drops the cookie's attributes after the semicolon. Without
    // a semicolon the length becomes huge and substr stops at the end of the text.
    session_ = "Cookie: " + cookie.substr(start, cookie.find(';', start) - start);
  }

  // Stops the front while the services, accounts and store behind its routes still exist; the
  // members are destroyed only after this.
  void TearDown() override { front_.StopServer(); }

  // The path is the part after /vl/mgr, and the form must already be encoded, because it is sent
  // as it stands.
  HttpAnswer Post(const std::string& path, const std::string& form) {
    return Fetch(HttpCall{"POST", front_.Url("/vl/mgr" + path),
                          {session_, "Content-Type: application/x-www-form-urlencoded"}, form, {}});
  }
  HttpAnswer Get(const std::string& path) { return Fetch(HttpCall{"GET", front_.Url("/vl/mgr" + path), {session_}, {}, {}}); }
  // A body that is not JSON becomes an empty object, so a check fails with its own message instead
  // of an exception ending the test.
  static json Envelope(const HttpAnswer& a) {
    json j = json::parse(a.body, nullptr, false);
    return j.is_discarded() ? json::object() : j;
  }
  // Gives 0 when the answer has no code, as with the empty body of a repeated upload. Tests of
  // such answers therefore look at status and body directly.
  static int Code(const HttpAnswer& a) { return Envelope(a).value("code", 0); }

  // Pairs the portal with the given credentials; answers the pairing's envelope code.
  int PairWith(const DevicePortal& portal, const std::string& pin, const std::string& user = "operator",
               const std::string& password = "operator-pass") {
    const std::string ip = portal.options().address;
    // Pairing takes two requests. When the first does not succeed the second is not sent, and -1
    // marks that case.
    if (Code(Post("/device/startPair", "ip=" + ip)) != cons::SUCCEEDED) return -1;
    return Code(Post("/device/pair", "ip=" + ip + "&pin=" + pin + "&username=" + user + "&password=" + password));
  }
  // Uses the PIN the portal was started with and returns the id of the stored record, which most
  // later requests need. The check is an EXPECT because ASSERT cannot be used in a function that
  // returns a value.
  std::string Pair(const DevicePortal& portal) {
    EXPECT_EQ(PairWith(portal, portal.options().pin), cons::SUCCEEDED);
    return IdOf(portal.options().address);
  }
  // Reads the record past the services, so the password and key show as they are stored and not as
  // the routes present them.
  json Stored(const std::string& ip) {
    json doc;
    EXPECT_TRUE(documents_->FindOne(kDeviceCollection, json{{"ip", ip}}, &doc).ok()) << ip;
    return doc;
  }
  std::string IdOf(const std::string& ip) { return Stored(ip).value("_id", std::string()); }

  // Each dependency is a pair of file name and bytes. The count field normally follows from the
  // list and is left out when there are no dependencies; a count given by the caller is sent
  // unchanged, so a test can send one that is not a number.
  HttpAnswer Upload(const std::string& file_name, const std::string& bytes,
                    std::vector<std::pair<std::string, std::string>> deps = {}, std::string count = "") {
    std::vector<testing::FormPart> form{{"package", bytes, file_name, "application/octet-stream"}};
    if (count.empty() && !deps.empty()) count = std::to_string(deps.size());
    if (!count.empty()) form.push_back({"dependency_count", count, "", ""});
    for (size_t i = 0; i < deps.size(); ++i) {
      // The part names count from 1, and a form part takes its content before its file name, so
      // the two halves of the pair change places here.
      form.push_back({"dependency_" + std::to_string(i + 1), deps[i].second, deps[i].first, "application/octet-stream"});
    }
    return Fetch(HttpCall{"POST", front_.Url("/vl/mgr/application/upload"), {session_}, {}, form});
  }
  // Returns every record, those marked DELETED included, which the list route does not show.
  // Sorting by appId puts them in upload order, so back() is the newest.
  std::vector<json> Catalogue() {
    std::vector<json> docs;
    EXPECT_TRUE(documents_->Find(kApplicationCollection, std::nullopt, &docs).ok());
    std::sort(docs.begin(), docs.end(), [](const json& a, const json& b) { return a["appId"] < b["appId"]; });
    return docs;
  }
  bool PackagesFolderEmpty() { return fs::is_empty(services_->options.packages_dir); }

  // Declared first and so destroyed last, after the members that work with files inside it.
  testing::TempDir dir_;
  std::shared_ptr<store::DocumentStore> documents_;
  std::shared_ptr<DeviceServices> services_;
  std::shared_ptr<auth::AuthService> accounts_;
  testing::LoopbackFront front_{testing::LoopbackFrontOptions{1, 4, {}}};
  std::string session_;
};

TEST_F(DeviceServicesTest, EveryManagementRouteNeedsALogin) {
  for (const std::string& path : ManagementPaths()) {
    // The paths that are asked with GET; every other path is sent as a POST. A new GET route has
    // to be entered here as well, or it would be called with the wrong method.
    static const std::set<std::string> gets = {
        "/vl/mgr/device/list", "/vl/mgr/device/listDefault", "/vl/mgr/device/battery",
        "/vl/mgr/device/getMachineName", "/vl/mgr/device/schemeCurrent", "/vl/mgr/device/ipConfig",
        "/vl/mgr/device/interfaces", "/vl/mgr/device/networks", "/vl/mgr/device/localIps", "/vl/mgr/application/list"};
    const bool get = gets.count(path) > 0;
    HttpAnswer a = Fetch(HttpCall{get ? "GET" : "POST", front_.Url(path), {}, {}, {}});
    EXPECT_EQ(a.status, 401) << path;
  }
  // Guards the loop above, which would pass over a list that had lost paths. Adding or removing a
  // management route means changing this number.
  EXPECT_EQ(ManagementPaths().size(), 31u);
}

// Two portals start without credentials and get them by pairing; the third already has some and is
// added with them. The steps build on each other: the ids and names set early on are used down to
// the end.
TEST_F(DeviceServicesTest, PairListRenameAndRestartThreeDevices) {
  auto a = StartPortal({.username = "", .password = "", .pin = "111111", .machine_name = "HL-A"});
  auto b = StartPortal({.username = "", .password = "", .pin = "222222", .machine_name = "HL-B"});
  auto c = StartPortal({.username = "admin", .password = "secret", .machine_name = "HL-C"});

  // A wrong PIN fails with the portal's reason; the right one pairs.
  HttpAnswer wrong;
  ASSERT_EQ(Code(Post("/device/startPair", "ip=" + a->options().address)), cons::SUCCEEDED);
  wrong = Post("/device/pair", "ip=" + a->options().address + "&pin=999999&username=operator&password=operator-pass");
  EXPECT_EQ(Code(wrong), cons::INTERNAL_SERVER_ERROR);
  EXPECT_EQ(Envelope(wrong)["msg"], "The PIN is not correct.");
  // This form has no password field, so it is turned down as a bad request even though the PIN is
  // right.
  EXPECT_EQ(Code(Post("/device/pair", "ip=" + a->options().address + "&pin=111111&username=operator")), cons::BAD_REQUEST);
  const std::string id_a = Pair(*a);
  EXPECT_EQ(a->Username(), "operator");
  const std::string id_b = Pair(*b);
  // An already paired device is added with its credentials.
  EXPECT_EQ(Code(Post("/device/add", "ip=" + c->options().address + "&username=admin&password=wrong")),
            cons::INTERNAL_SERVER_ERROR);
  ASSERT_EQ(Code(Post("/device/add", "ip=" + c->options().address + "&username=admin&password=secret")),
            cons::SUCCEEDED);
  const std::string id_c = IdOf(c->options().address);

  // Stored: the name the portal reports, the portal's key, never the plain password.
  json stored_a = Stored(a->options().address);
  EXPECT_EQ(stored_a["deviceName"], "HL-A");
  EXPECT_EQ(stored_a["status"], "ENABLED");
  // In the record "pin" is the portal's public key pin, not the PIN typed in when pairing.
  EXPECT_EQ(stored_a["pin"], a->PublicKeyPin());
  for (const auto& [ip, plain] : {std::pair{a->options().address, "operator-pass"}, {c->options().address, "secret"}}) {
    const std::string pw = Stored(ip)["password"];
    // Neither the plain password nor its plain base64 form may be what the store holds.
    EXPECT_EQ(pw.find(plain), std::string::npos);
    EXPECT_NE(pw, util::Base64Encode(plain));
  }

  // One device answers, one is gone, one cannot be loaded.
  b.reset();
  // Replaces the third device's password with a text that cannot be opened, so its record fails to
  // load while its portal is still running.
  ASSERT_TRUE(documents_->Update(kDeviceCollection, id_c, json{{"$set", {{"password", "gcm:broken"}}}}).ok());
  HttpAnswer list = Get("/device/list");
  json data = Envelope(list)["data"];
  ASSERT_EQ(data["device_count"], 3) << list.body;
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& d : data["devices"]) {
    seen.emplace_back(d["id"], d["status"]);
    EXPECT_EQ(d["password"], "");
  }
  // The devices were stored as a, b, c but are listed by state: those online first, then the one
  // that could not be loaded, then the one that failed to connect. The unloadable record keeps the
  // status it has in the store.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                      {id_a, "Online"}, {id_c, "ENABLED"}, {id_b, "Connection Failed"}}));
  EXPECT_EQ(list.body.find("operator-pass"), std::string::npos);
  const json quick = Envelope(Get("/device/listDefault"))["data"];
  ASSERT_EQ(quick.size(), 3u);
  // The quick list says "Connecting" for all three, even for the portal that is gone and the
  // record that cannot be loaded, so it does not depend on how the devices answer.
  for (const auto& d : quick) EXPECT_EQ(d["status"], "Connecting");

  // Renaming fetches the token with a battery query, then posts the name in base64.
  a->ClearRequests();
  ASSERT_EQ(Code(Post("/device/changeMachineName", "id=" + id_a + "&machinename=HL-01")), cons::SUCCEEDED);
  // "HL-01" is "SEwtMDE=" in base64, and the "=" has to be escaped as %3D inside the query.
  EXPECT_EQ(a->Requests(), (std::vector<std::string>{"GET /api/power/battery", "POST /api/os/machinename?name=SEwtMDE%3D"}));
  EXPECT_EQ(a->MachineName(), "HL-01");
  EXPECT_EQ(Stored(a->options().address)["deviceName"], "HL-01");
  EXPECT_EQ(Envelope(Get("/device/getMachineName?id=" + id_a))["data"]["ComputerName"], "HL-01");

  a->ClearRequests();
  ASSERT_EQ(Code(Post("/device/restart", "id=" + id_a)), cons::SUCCEEDED);
  EXPECT_EQ(a->Requests(), (std::vector<std::string>{"GET /api/power/battery", "POST /api/control/restart"}));
  EXPECT_EQ(a->Restarts(), 1);
  EXPECT_EQ(Code(Post("/device/shutdown", "id=no-such-device")), cons::INTERNAL_SERVER_ERROR);

  // Pass-through answers.
  EXPECT_EQ(Envelope(Get("/device/battery?id=" + id_a))["data"]["AcOnline"], 1);
  EXPECT_TRUE(Envelope(Get("/device/ipConfig?id=" + id_a))["data"].contains("Adapters"));
  EXPECT_EQ(Envelope(Get("/device/networks?id=" + id_a + "&guid=g1"))["data"]["AvailableNetworks"][0]["Interface"], "g1");
  EXPECT_EQ(Code(Post("/device/sleepConfigure", "id=" + id_a + "&ValueAC=60&ValueDC=30")), cons::SUCCEEDED);

  // Pairing a known address again stores the proven credentials under the same id.
  ASSERT_EQ(PairWith(*a, "111111", "second", "second-pass"), cons::SUCCEEDED);
  EXPECT_EQ(IdOf(a->options().address), id_a);
  EXPECT_EQ(Stored(a->options().address)["username"], "second");
  // The portal now expects the second user, so this succeeds only if the services use the new
  // credentials and not ones kept from the first pairing.
  EXPECT_EQ(Code(Get("/device/battery?id=" + id_a)), cons::SUCCEEDED);

  // The record can be deleted although its portal is gone. The second attempt fails because there
  // is no longer a record to delete.
  ASSERT_EQ(Code(Post("/device/delete", "id=" + id_b)), cons::SUCCEEDED);
  EXPECT_EQ(Code(Post("/device/delete", "id=" + id_b)), cons::INTERNAL_SERVER_ERROR);
}

TEST_F(DeviceServicesTest, ChangedCertificateIsRefusedUntilPairedAgain) {
  auto a = StartPortal({.username = "", .password = "", .pin = "424242"});
  const std::string id = Pair(*a);
  ASSERT_EQ(Code(Get("/device/battery?id=" + id)), cons::SUCCEEDED);

  // The portal keeps its address, credentials and PIN and changes only its key, so the mismatch
  // with the stored key alone explains the refusal. The caller gets the general network error, and
  // the list shows the device as not connected.
  a->RotateKey();
  HttpAnswer refused = Get("/device/battery?id=" + id);
  EXPECT_EQ(Code(refused), cons::INTERNAL_SERVER_ERROR);
  EXPECT_EQ(Envelope(refused)["msg"], kNetworkErrorReason);
  EXPECT_EQ(Envelope(Get("/device/list"))["data"]["devices"][0]["status"], "Connection Failed");

  ASSERT_EQ(PairWith(*a, "424242"), cons::SUCCEEDED);
  EXPECT_EQ(Code(Get("/device/battery?id=" + id)), cons::SUCCEEDED);
  // Pairing again replaced the stored key, which is what makes the battery query above work once
  // more.
  EXPECT_EQ(Stored(a->options().address)["pin"], a->PublicKeyPin());
}

TEST_F(DeviceServicesTest, OlderRecordsAreReadAndPinnedOnTheirFirstAnswer) {
  auto a = StartPortal({});
  // Written straight into the store to get the older shape: the password in plain base64 and no
  // "pin" field. The portal runs with its default options, so the record has to hold the
  // credentials those accept.
  ASSERT_TRUE(documents_->Insert(kDeviceCollection, json{{"_id", "older-record"}, {"ip", a->options().address},
                                                         {"deviceName", "old"}, {"username", "admin"},
                                                         {"password", util::Base64Encode("secret")},
                                                         {"status", "ENABLED"}}).ok());
  ASSERT_TRUE(documents_->Insert(kDeviceCollection, json{{"_id", "nowhere"}, {"ip", kNobodyThere}, {"username", "admin"},
                                                         {"password", util::Base64Encode("secret")},
                                                         {"status", "ENABLED"}}).ok());
  json devices = Envelope(Get("/device/list"))["data"]["devices"];
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0]["status"], "Online");
  EXPECT_EQ(devices[1]["status"], "Connection Failed");
  EXPECT_EQ(Stored(a->options().address)["pin"], a->PublicKeyPin());
  // A device that never answered has shown no key, so nothing is pinned for it. The default lets a
  // missing field and an empty one pass alike.
  EXPECT_EQ(Stored(kNobodyThere).value("pin", ""), "");

  // The next write of the record seals its password.
  ASSERT_EQ(Code(Post("/device/changeMachineName", "id=older-record&machinename=HL-9")), cons::SUCCEEDED);
  const std::string pw = Stored(a->options().address)["password"];
  // rfind from position 0 tests for a prefix: the password now begins with "gcm:" where it was
  // plain base64. The battery query below shows that the sealed form can still be opened and used.
  EXPECT_EQ(pw.rfind("gcm:", 0), 0u) << pw;
  EXPECT_EQ(Code(Get("/device/battery?id=older-record")), cons::SUCCEEDED);
}

TEST_F(DeviceServicesTest, UploadsKeepOneLiveVersionAndRefuseUnsafeNames) {
  HttpAnswer first = Upload("Viewer_1.2.0.0_x86.appx", PackageBytes("v12", 5000));
  ASSERT_EQ(Code(first), cons::SUCCEEDED) << first.status << " " << first.body;
  ASSERT_EQ(Code(Upload("Viewer_1.3.0.0_x86.appx", PackageBytes("v13", 5000), {{"VCLibs_x86.appx", "dep"}})),
            cons::SUCCEEDED);
  json list = Envelope(Get("/application/list"))["data"];
  ASSERT_EQ(list.size(), 1u) << list;
  EXPECT_EQ(list[0]["appId"], 2);
  EXPECT_EQ(list[0]["version"], "1.3.0.0");
  EXPECT_EQ(list[0]["gzipName"], "Viewer_1.3.0.0");
  EXPECT_EQ(list[0]["state"], "Not Installed");
  EXPECT_EQ(list[0]["dependence"], json::array({json{{"name", "VCLibs_x86.appx"}}}));
  EXPECT_FALSE(list[0].contains("fileHash"));
  // The meta field is a JSON text inside the JSON answer and has to be parsed a second time. Its
  // own appId is 0, while the record around it has 2.
  json meta = json::parse(std::string(list[0]["meta"]));
  EXPECT_EQ(meta["appId"], 0);
  EXPECT_EQ(meta["appName"], "Viewer");
  auto records = Catalogue();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["state"], "DELETED");
  EXPECT_EQ(records[1]["state"], "");

  // The same archive again changes nothing.
  HttpAnswer again = Upload("Viewer_1.3.0.0_x86.appx", PackageBytes("v13", 5000), {{"VCLibs_x86.appx", "dep"}});
  EXPECT_EQ(again.status, 200);
  // An archive already known is answered with status 200 and no envelope at all, so the raw body
  // is compared here.
  EXPECT_EQ(again.body, "");
  EXPECT_EQ(Catalogue().size(), 2u);

  // Each row breaks one thing: the extension, a character in the name, a dependency's name or the
  // count. No row may leave a record behind, which the catalogue size after the loop confirms.
  struct Case {
    std::string file;
    std::vector<std::pair<std::string, std::string>> deps;
    std::string count;
    int code;
    std::string data;
  } cases[] = {
      {"Viewer.msix", {}, "", cons::BAD_REQUEST, "package file error."},
      {"Viewer_1.0.appxx", {}, "", cons::BAD_REQUEST, "package file error."},
      {"Vi ewer_1.0_x86.appx", {}, "", cons::BAD_REQUEST, "package file error."},
      {"Viewer_1.0;rm_x86.appx", {}, "", cons::BAD_REQUEST, "package file error."},
      {"Viewer_2.0_x86.appx", {{"dep.msix", "x"}}, "", cons::BAD_REQUEST, "package file error."},
      {"Viewer_2.0_x86.appx", {{"a b.appx", "x"}}, "", cons::BAD_REQUEST, "package file error."},
      {"Viewer_2.0_x86.appx", {}, "two", cons::INTERNAL_SERVER_ERROR, "twois not a num"},
  };
  for (const auto& c : cases) {
    HttpAnswer a = Upload(c.file, "bytes", c.deps, c.count);
    EXPECT_EQ(Code(a), c.code) << c.file << " " << a.body;
    EXPECT_EQ(Envelope(a).value("data", json()), c.data) << c.file;
  }
  EXPECT_EQ(Catalogue().size(), 2u);

  // Folders in a client's file name are dropped: only the base name is used.
  ASSERT_EQ(Code(Upload("../../Evil_1.0.0.0_x86.appx", "evil", {{"../../../Lib.appx", "lib"}})), cons::SUCCEEDED);
  // The new upload has the highest appId and is therefore the last record. The name is stored
  // without the folders, for the package and its dependency alike.
  EXPECT_EQ(Catalogue().back()["packageName"], "Evil_1.0.0.0_x86.appx");
  EXPECT_EQ(Catalogue().back()["dependence"][0]["name"], "Lib.appx");
  EXPECT_FALSE(fs::exists(dir_.path() / "Evil_1.0.0.0_x86.appx"));
  EXPECT_FALSE(fs::exists(dir_.path() / "Lib.appx"));
  EXPECT_TRUE(PackagesFolderEmpty());

  ASSERT_EQ(Code(Post("/application/delete", "id=2")), cons::SUCCEEDED);
  EXPECT_EQ(Code(Post("/application/delete", "id=99")), cons::UNKNOWN_ERROR);
  EXPECT_EQ(Envelope(Get("/application/list"))["data"].size(), 1u);
}

// Follows one application through its whole life on a device: install, read the configuration,
// configure, start, stop and uninstall. The two uploads get the ids 1 and 2, which the install
// requests name.
TEST_F(DeviceServicesTest, InstallWritesThisServersAddressIntoTheApplication) {
  auto a = StartPortal({.username = "", .password = "", .pin = "777777"});
  const std::string id = Pair(*a);
  ASSERT_EQ(Code(Upload("Viewer_1.2.0.0_x86.appx", PackageBytes("v12", 6 << 20), {{"VCLibs_x86.appx", "dep"}})),
            cons::SUCCEEDED);
  ASSERT_EQ(Code(Upload("QuarnixLiveAgent_1.0.0.0_x86.appx", PackageBytes("agent", 1000))), cons::SUCCEEDED);

  HttpAnswer installed = Post("/application/install", "device_id=" + id + "&app_id=1");
  ASSERT_EQ(Code(installed), cons::SUCCEEDED) << installed.body;
  EXPECT_EQ(a->LastInstallParts(), (std::vector<std::string>{"VCLibs_x86.appx", "Viewer_1.2.0.0_x86.appx"}));
  // A snapshot that supplies the names for the later requests. Wherever the state may have
  // changed, the portal is asked again.
  auto packages = a->Packages();
  ASSERT_EQ(packages.size(), 1u);
  EXPECT_EQ(packages[0].full_name, "Viewer_1.2.0.0_x86__velmora0");
  EXPECT_EQ(packages[0].local_state.at("VLConfigNetwork.ini"), genVLConfigNetworkINI(kServerAddress));
  EXPECT_FALSE(packages[0].running) << "installing does not start the application";

  HttpAnswer config = Post("/application/checkConfigure", "device_id=" + id + "&packagefullname=" + packages[0].full_name);
  EXPECT_EQ(Envelope(config)["data"], genVLConfigNetworkINI(kServerAddress));

  ASSERT_EQ(Code(Post("/application/install", "device_id=" + id + "&app_id=2")), cons::SUCCEEDED);
  // The package is looked up by name, and the flag catches its absence, since the loop would
  // otherwise pass without checking anything. This application gets a configuration file of its
  // own, with a port beside the address.
  bool agent = false;
  for (const auto& p : a->Packages()) {
    if (p.name != "QuarnixLiveAgent") continue;
    agent = true;
    EXPECT_EQ(p.local_state.at("VLConfigLiveAgent.ini"), genVLConfigSpectatorViewINI(kServerAddress, "8099"));
  }
  EXPECT_TRUE(agent);

  json apps = Envelope(Post("/device/listAppsByIp", "id=" + id))["data"];
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_EQ(apps[0]["state"], "Installed");
  EXPECT_EQ(apps[1]["state"], "Installed");

  // Configure with a given address, start, stop.
  ASSERT_EQ(Code(Post("/application/configure", "device_id=" + id + "&packagefullname=" + packages[0].full_name +
                                                    "&ip=10.9.9.9")),
            cons::SUCCEEDED);
  // The address in the request takes the place of the one from the options, which the installation
  // had written.
  EXPECT_EQ(a->Packages()[0].local_state.at("VLConfigNetwork.ini"), genVLConfigNetworkINI("10.9.9.9"));
  // Starting goes by the package's relative id, stopping and uninstalling by its full name.
  ASSERT_EQ(Code(Post("/application/start", "id=" + id + "&PackageRelativeId=" + packages[0].relative_id)), cons::SUCCEEDED);
  EXPECT_TRUE(a->Packages()[0].running);
  ASSERT_EQ(Code(Post("/application/stop", "id=" + id + "&PackageFullName=" + packages[0].full_name)), cons::SUCCEEDED);
  EXPECT_FALSE(a->Packages()[0].running);
  EXPECT_TRUE(PackagesFolderEmpty());

  ASSERT_EQ(Code(Post("/application/uninstall", "id=" + id + "&PackageFullName=" + packages[0].full_name)),
            cons::SUCCEEDED);
  EXPECT_EQ(a->Packages().size(), 1u);
}

TEST_F(DeviceServicesTest, InstallationFailuresAnswerThePortalsReasonOrATimeOut) {
  auto a = StartPortal({.username = "", .password = "", .pin = "1"});
  const std::string id = Pair(*a);
  ASSERT_EQ(Code(Upload("Viewer_1.2.0.0_x86.appx", "pkg")), cons::SUCCEEDED);

  a->SetRefuseInstall(true);
  HttpAnswer refused = Post("/application/install", "device_id=" + id + "&app_id=1");
  EXPECT_EQ(Code(refused), cons::INTERNAL_SERVER_ERROR);
  EXPECT_EQ(Envelope(refused)["msg"], "Invalid package, Portal: The package could not be installed.");

  a->SetRefuseInstall(false);
  a->SetEndlessInstall(true);
  // Lowered from 20 seconds so that the installation that never ends is given up quickly. With a
  // poll every 10 milliseconds there is still time for several looks at its state.
  services_->options.install_wait = std::chrono::milliseconds(200);
  EXPECT_EQ(Code(Post("/application/install", "device_id=" + id + "&app_id=1")), cons::TIMEOUT);

  EXPECT_EQ(Code(Post("/application/install", "device_id=" + id)), cons::BAD_REQUEST);
  EXPECT_EQ(Code(Post("/application/install", "device_id=" + id + "&app_id=9")), cons::INTERNAL_SERVER_ERROR);
  // The refused and the timed-out installation must clear their working files just as a successful
  // one does.
  EXPECT_TRUE(PackagesFolderEmpty());
}

TEST_F(DeviceServicesTest, UpdateBringsDevicesToTheNewestVersion) {
  // Batch installs do not wait for the devices: these installations end at once.
  auto a = StartPortal({.username = "", .password = "", .pin = "5", .install_time = std::chrono::milliseconds(0)});
  auto b = StartPortal({.username = "", .password = "", .pin = "6", .install_time = std::chrono::milliseconds(0)});
  const std::string id_a = Pair(*a);
  Pair(*b);
  ASSERT_EQ(Code(Upload("Viewer_1.2.0.0_x86.appx", "v12")), cons::SUCCEEDED);
  // Puts the old version on the portals directly, without an installation through the services, so
  // the install counts checked later start from nothing.
  a->AddPackage("Viewer", "1.2.0.0", false);
  b->AddPackage("Viewer", "1.2.0.0", false);

  // Already newest: the device is not asked.
  a->ClearRequests();
  ASSERT_EQ(Code(Post("/application/update", "id=" + id_a + "&PackageFullName=Viewer_1.2.0.0_x86__velmora0&appName=Viewer")),
            cons::SUCCEEDED);
  EXPECT_TRUE(a->Requests().empty());

  ASSERT_EQ(Code(Upload("Viewer_1.3.0.0_x86.appx", "v13")), cons::SUCCEEDED);
  HttpAnswer detail = Post("/application/listDetail", "appId=1");
  EXPECT_EQ(detail.Header("devicecount"), "2");
  json devices = Envelope(detail)["data"];
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0]["appInfo"]["appState"], "Installed");
  EXPECT_EQ(devices[0]["appInfo"]["appVersion"], "1.2.0.0");

  // One device refuses the new version; the other still gets it.
  b->SetRefuseInstall(true);
  // The request succeeds although one device refuses. That device ends up with no package at all,
  // because the old version is removed before the new one is installed.
  ASSERT_EQ(Code(Post("/application/updateById", "appId=1")), cons::SUCCEEDED);
  ASSERT_EQ(a->Packages().size(), 1u);
  EXPECT_EQ(a->Packages()[0].version, "1.3.0.0");
  EXPECT_EQ(b->Installs(), 1);
  EXPECT_TRUE(b->Packages().empty());

  // A single-device update uninstalls, installs the newest and configures it.
  auto c = StartPortal({.username = "", .password = "", .pin = "7"});
  const std::string id_c = Pair(*c);
  c->AddPackage("Viewer", "1.2.0.0", false);
  HttpAnswer updated =
      Post("/application/update", "id=" + id_c + "&PackageFullName=Viewer_1.2.0.0_x86__velmora0&appName=Viewer");
  ASSERT_EQ(Code(updated), cons::SUCCEEDED) << updated.body;
  // Exactly one package means that the old version was removed and not left beside the new one.
  ASSERT_EQ(c->Packages().size(), 1u);
  EXPECT_EQ(c->Packages()[0].version, "1.3.0.0");
  EXPECT_FALSE(c->Packages()[0].running);
  EXPECT_EQ(c->Packages()[0].local_state.at("VLConfigNetwork.ini"), genVLConfigNetworkINI(kServerAddress));
  // "Viewer" alone is not a package's full name and carries no version, so the request is turned
  // down.
  EXPECT_EQ(Code(Post("/application/update", "id=" + id_c + "&PackageFullName=Viewer&appName=Viewer")), cons::BAD_REQUEST);
}

TEST_F(DeviceServicesTest, ApplicationStatesOnOneDevice) {
  auto a = StartPortal({.username = "", .password = "", .pin = "8"});
  const std::string id = Pair(*a);
  // Uploaded out of alphabetical order, so the order checked below cannot come from the uploads.
  // "Other" is put on the device but never uploaded, and the answer leaves it out: four
  // applications, not five.
  for (const char* name : {"Delta", "Gamma", "Alpha", "Beta"}) {
    ASSERT_EQ(Code(Upload(std::string(name) + "_1.0.0.0_x86.appx", name)), cons::SUCCEEDED);
  }
  a->AddPackage("Gamma", "1.0.2.3", false);
  a->AddPackage("Alpha", "1.0.0.0", true);
  a->AddPackage("Beta", "2.0.0.0", true);
  a->AddPackage("Other", "1.0.0.0", true);
  json apps = Envelope(Post("/device/listAppsByIp", "id=" + id))["data"];
  ASSERT_EQ(apps.size(), 4u);
  std::vector<std::string> states;
  for (const auto& app : apps) states.push_back(app["state"]);
  // Running applications come first, then installed ones that are stopped, then those the device
  // does not have.
  EXPECT_EQ(states, (std::vector<std::string>{"In Operatioin", "In Operatioin", "Installed", "Not Installed"}));
  EXPECT_EQ(apps[2]["appName"], "Gamma");
  EXPECT_EQ(apps[2]["version"], "1.0.2.3");
  // The plain json type sorts its keys, so the ordered type is needed to see the order in which
  // the fields were written.
  const nlohmann::ordered_json detail = nlohmann::ordered_json::parse(std::string(apps[2]["detail"]));
  std::vector<std::string> keys;
  for (auto it = detail.begin(); it != detail.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"Name", "PackageFamilyName", "PackageFullName", "PackageOrigin",
                                            "PackageRelativeId", "Publisher", "Version", "RegisteredUsers"}));
  EXPECT_EQ(apps[3]["appName"], "Delta");
  EXPECT_FALSE(apps[3].contains("detail"));
  EXPECT_EQ(Code(Post("/device/listAppsByIp", "id=nobody")), cons::INTERNAL_SERVER_ERROR);
}

TEST_F(DeviceServicesTest, PowerSchemeInterfacesAddressesAndApplicationRestart) {
  auto a = StartPortal({.username = "", .password = "", .pin = "9"});
  const std::string id = Pair(*a);
  // Reads the portal's log anew at each call, so ClearRequests has to come before the step under
  // test. Only the battery queries are dropped; a DELETE stays in the list.
  auto posts = [&] {
    std::vector<std::string> out;
    for (const auto& r : a->Requests()) {
      if (r.rfind("GET /api/power/battery", 0) != 0) out.push_back(r);  // token fetches left out
    }
    return out;
  };

  // Sleep times: standby idle, then video idle, then the current scheme made active.
  a->ClearRequests();
  ASSERT_EQ(Code(Post("/device/sleepConfigure", "id=" + id + "&ValueAC=60&ValueDC=30")), cons::SUCCEEDED);
  EXPECT_EQ(posts(), (std::vector<std::string>{
                         "POST /api/power/cfg/SCHEME_CURRENT/SUB_SLEEP/STANDBYIDLE?ValueAC=60&ValueDC=30",
                         "POST /api/power/cfg/SCHEME_CURRENT/SUB_VIDEO/VIDEOIDLE?ValueAC=60&ValueDC=30",
                         "POST /api/power/activecfg?scheme=SCHEME_CURRENT"}));

  // The current scheme as an object; the wireless interfaces passed on.
  HttpAnswer scheme = Get("/device/schemeCurrent?id=" + id);
  ASSERT_EQ(Code(scheme), cons::SUCCEEDED) << scheme.body;
  EXPECT_EQ(Envelope(scheme)["data"], (json{{"ActivePowerScheme", "SCHEME_CURRENT"}, {"StandbyIdle", 300}}));
  HttpAnswer wifi = Get("/device/interfaces?id=" + id);
  ASSERT_EQ(Code(wifi), cons::SUCCEEDED) << wifi.body;
  EXPECT_EQ(Envelope(wifi)["data"]["Interfaces"][0]["GUID"], "{0000-wifi}");
  for (const std::string path : {"/device/schemeCurrent?id=nobody", "/device/interfaces?id=nobody"}) {
    EXPECT_EQ(Code(Get(path)), cons::INTERNAL_SERVER_ERROR) << path;
  }

  // This server's addresses: IPv4 texts, none of them loopback.
  HttpAnswer ips = Get("/device/localIps");
  ASSERT_EQ(Code(ips), cons::SUCCEEDED) << ips.body;
  const json list = Envelope(ips)["data"];
  ASSERT_TRUE(list.is_array()) << ips.body;
  // A machine with nothing but loopback may give an empty list, and then the array check above is
  // all that is tested.
  for (const auto& ip : list) {
    ASSERT_TRUE(ip.is_string());
    EXPECT_TRUE(util::ValidIP4(ip.get<std::string>())) << ip;
    EXPECT_NE(ip.get<std::string>().rfind("127.", 0), 0u) << ip;
  }

  // Restarting an application stops it, then starts it.
  a->AddPackage("Viewer", "1.2.0.0", true);
  const testing::PortalPackage viewer = a->Packages()[0];
  a->ClearRequests();
  ASSERT_EQ(Code(Post("/application/restart", "id=" + id + "&PackageFullName=" + viewer.full_name +
                                                   "&PackageRelativeId=" + viewer.relative_id)),
            cons::SUCCEEDED);
  // The stop has to come before the start. It names the package by full name and the start by
  // relative id, each in base64 and then escaped for the query.
  EXPECT_EQ(posts(), (std::vector<std::string>{
                         "DELETE /api/taskmanager/app?package=" + util::FormEscape(util::Base64Encode(viewer.full_name)),
                         "POST /api/taskmanager/app?appid=" + util::FormEscape(util::Base64Encode(viewer.relative_id))}));
  EXPECT_TRUE(a->Packages()[0].running);
  HttpAnswer missing = Post("/application/restart", "id=" + id + "&PackageFullName=Nothing_1_x86__x&PackageRelativeId=x");
  EXPECT_EQ(Code(missing), cons::INTERNAL_SERVER_ERROR);
  EXPECT_EQ(Envelope(missing)["msg"], "No such application.");
  EXPECT_EQ(Code(Post("/application/restart", "id=nobody&PackageFullName=a&PackageRelativeId=b")),
            cons::INTERNAL_SERVER_ERROR);
}

TEST_F(DeviceServicesTest, ShutDownAndTheConfigurationStepsWaitBoundedOrNotAtAll) {
  auto a = StartPortal({.username = "", .password = "", .pin = "10"});
  const std::string id = Pair(*a);
  a->ClearRequests();
  ASSERT_EQ(Code(Post("/device/shutdown", "id=" + id)), cons::SUCCEEDED);
  EXPECT_EQ(a->Requests(), (std::vector<std::string>{"GET /api/power/battery", "POST /api/control/shutdown"}));

  // No installation known (the portal answers 404): configuring does nothing and succeeds.
  ASSERT_EQ(Code(Upload("Viewer_1.2.0.0_x86.appx", "v12")), cons::SUCCEEDED);
  a->ClearRequests();
  // Used directly and not over HTTP, because this step has no route of its own in the test. It
  // works on the fixture's services through a plain pointer, and the device id must be set before
  // the call.
  AppMgr idle(services_.get());
  idle.DeviceId = id;
  util::Status st = idle.ChangeConfig(1);
  EXPECT_TRUE(st.ok()) << st.message();
  // One look at the installation state is the whole exchange: no token is fetched and the question
  // is not repeated.
  EXPECT_EQ(a->Requests(), (std::vector<std::string>{"GET /api/app/packagemanager/state"}));

  // An update whose application never writes its configuration file ends after the set
  // wait with the time-out answer instead of polling for ever.
  a->AddPackage("Viewer", "1.1.0.0", false);
  a->SetAppWritesConfig(false);
  services_->options.config_wait = std::chrono::milliseconds(300);
  HttpAnswer update = Post("/application/update", "id=" + id + "&PackageFullName=Viewer_1.1.0.0_x86__velmora0&appName=Viewer");
  // The time-out does not undo the work: the new version stays on the device, only without its
  // configuration file, as the checks below show.
  EXPECT_EQ(Code(update), cons::TIMEOUT) << update.body;
  ASSERT_EQ(a->Packages().size(), 1u);
  EXPECT_EQ(a->Packages()[0].version, "1.2.0.0") << "installed before the wait";
  EXPECT_EQ(a->Packages()[0].local_state.count("VLConfigNetwork.ini"), 0u);
  EXPECT_TRUE(PackagesFolderEmpty());
}

TEST_F(DeviceServicesTest, APackageRefusedBeforeTheFirstLookStillAnswersThePortalsReason) {
  // The installation ends at once: the first look at its state already finds the refusal.
  auto a = StartPortal({.username = "", .password = "", .pin = "11", .install_time = std::chrono::milliseconds(0)});
  const std::string id = Pair(*a);
  ASSERT_EQ(Code(Upload("Viewer_1.2.0.0_x86.appx", "pkg")), cons::SUCCEEDED);
  a->SetRefuseInstall(true);
  // Repeated because a look that comes after the end of the installation must find the reason
  // every time, not just on the first try. The index in the message tells which attempt failed.
  for (int i = 0; i < 3; ++i) {
    HttpAnswer refused = Post("/application/install", "device_id=" + id + "&app_id=1");
    EXPECT_EQ(Code(refused), cons::INTERNAL_SERVER_ERROR);
    EXPECT_EQ(Envelope(refused)["msg"], "Invalid package, Portal: The package could not be installed.") << i;
  }
  EXPECT_TRUE(a->Packages().empty());
  EXPECT_TRUE(PackagesFolderEmpty());
}

TEST_F(DeviceServicesTest, TheSamePackageUploadedLaterIsStillKnown) {
  ASSERT_EQ(Code(Upload("Viewer_1.2.0.0_x86.appx", PackageBytes("v12", 3000), {{"VCLibs_x86.appx", "dep"}})),
            cons::SUCCEEDED);
  // Archive entries carry times in 2-second steps: the same files packed in a later step
  // must still make the same archive. (Waiting here lets the clock move on; nothing is
  // synchronised by it.)
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  // The same seed and size give the same bytes, so only the time of packing differs from the first
  // upload. If the entry times went into the archive, it would count as new and a second record
  // would appear.
  HttpAnswer again = Upload("Viewer_1.2.0.0_x86.appx", PackageBytes("v12", 3000), {{"VCLibs_x86.appx", "dep"}});
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, "") << "already stored: nothing changes";
  auto records = Catalogue();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["state"], "");
}

}  // namespace
}  // namespace velmora::devices
