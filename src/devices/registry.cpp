/*
 * Keeps the headset records in the document store and runs portal operations on them. An operation
 * goes through Request, which builds a client from the record's fields, fetches an anti-forgery
 * token when asked and leaves the client in PortalClient for the caller to read. Pair and Add put
 * the credentials to the device first and reach the store through Insert. ShutDown and Restart
 * load the record themselves; the other operations work on the fields already in memory.
 * GetDevicesState queries the listed devices in parallel, each thread with a Device of its own.
 */
#include "devices/registry.h"

#include <algorithm>
#include <thread>

#include "core/log.h"
#include "store/document_store.h"
#include "util/ids.h"

namespace velmora::devices {


// appInfo is present even when it has no entries, as {}; empty texts are left out of it.
// ordered_json keeps the keys in the order written here.
nlohmann::ordered_json Device::ToJson() const {
  nlohmann::ordered_json info = nlohmann::ordered_json::object();
  if (!Info.AppName.empty()) info["appName"] = Info.AppName;
  if (!Info.AppState.empty()) info["appState"] = Info.AppState;
  if (!Info.AppDetail.empty()) info["appDetail"] = Info.AppDetail;
  if (!Info.AppVersion.empty()) info["appVersion"] = Info.AppVersion;
  nlohmann::ordered_json j;
  j["id"] = Id;
  j["ip"] = IP;
  j["deviceName"] = DeviceName;
  j["username"] = Username;
  j["password"] = "";
  j["status"] = Status;
  j["appInfo"] = info;
  return j;
}

// Password must be plain here: after FromDoc alone it still holds the stored form, which would be
// sealed a second time. Info is not stored.
nlohmann::json Device::ToDoc() const {
  return nlohmann::json{{"_id", Id},
                        {"ip", IP},
                        {"deviceName", DeviceName},
                        {"username", Username},
                        {"password", services_->passwords->Seal(Password)},
                        {"status", Status},
                        {"pin", Pin}};
}

// A missing or non-string field becomes empty, so an older record without "pin" loads with an
// empty Pin. Password receives the stored form; Get and GetByIP open it afterwards.
util::Status Device::FromDoc(const nlohmann::json& doc) {
  auto text = [&](const char* key) {
    auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  Id = text("_id");
  IP = text("ip");
  DeviceName = text("deviceName");
  Username = text("username");
  Status = text("status");
  Pin = text("pin");
  Password = text("password");
  return util::Status::OK();
}

// Drops the client of an earlier operation, so Reason() is empty after a load. If the password
// does not open, the fields are already replaced and Password holds the stored form, so the object
// must not be written back then.
util::Status Device::Get() {
  PortalClient.reset();
  nlohmann::json doc;
  util::Status st = services_->documents->Get(kDeviceCollection, Id, &doc);
  if (!st.ok()) return st;
  FromDoc(doc);
  std::string plain;
  st = services_->passwords->Open(Password, &plain);
  if (!st.ok()) return st;
  Password = std::move(plain);
  return util::Status::OK();
}

util::Status Device::Insert() {
  nlohmann::json stored;
  util::Status st = services_->documents->FindOne(kDeviceCollection, nlohmann::json{{"ip", IP}}, &stored);
  if (st.ok()) {
    // The credentials were just proven against the device: they, its name and its key
    // replace what was stored, so the record never keeps credentials that no longer work.
    Id = stored.value("_id", std::string());
    return Update();
  }
  // Only NotFound leads to a new record; inserting after another lookup error could duplicate an
  // IP that is already stored.
  if (!st.IsNotFound()) return st;
  Id = util::GenUniqueString(16);
  return services_->documents->Insert(kDeviceCollection, ToDoc());
}

util::Status Device::Update() { return services_->documents->Update(kDeviceCollection, Id, ToDoc()); }

util::Status Device::Delete() { return services_->documents->Delete(kDeviceCollection, Id); }

// A failed count also sets exists to false, so the Status has to be checked first.
util::Status Device::CheckExist(bool* exists) {
  int64_t n = 0;
  util::Status st = services_->documents->Count(kDeviceCollection, nlohmann::json{{"ip", IP}}, &n);
  *exists = st.ok() && n > 0;
  return st;
}

// Id comes from the document found, so Update and Delete work afterwards. Unlike Get, this leaves
// PortalClient as it is.
util::Status Device::GetByIP() {
  nlohmann::json doc;
  util::Status st = services_->documents->FindOne(kDeviceCollection, nlohmann::json{{"ip", IP}}, &doc);
  if (!st.ok()) return st;
  FromDoc(doc);
  std::string plain;
  st = services_->passwords->Open(Password, &plain);
  if (!st.ok()) return st;
  Password = std::move(plain);
  return util::Status::OK();
}

util::Status Device::IsPaired(bool* paired) { return CheckExist(paired); }

// Replaces the previous client and its answer, so read PortalClient before starting another
// operation.
devices::PortalClient& Device::NewClient(const std::string& router) {
  // The devices:: is needed because the member PortalClient hides the class name inside Device.
  PortalClient = std::make_shared<devices::PortalClient>();
  PortalClient->Host = IP;
  PortalClient->Username = Username;
  PortalClient->Password = Password;
  PortalClient->Router = router;
  PortalClient->Pin = Pin;
  // Without services the client keeps its own defaults, port 443 and 15 s.
  if (services_) {
    PortalClient->Port = services_->options.portal_port;
    PortalClient->Timeout = services_->options.portal_timeout;
  }
  return *PortalClient;
}

// Acts only when a key was learned, the record has none and there is an Id to store under. For a
// device without an Id, Pair and Add take the key over and Insert stores it.
void Device::KeepLearnedPin() {
  if (!PortalClient || PortalClient->LearnedPin.empty() || !Pin.empty() || Id.empty()) return;
  Pin = PortalClient->LearnedPin;
  // "$set" writes the pin alone and leaves the other stored fields as they are. A failed write is
  // only logged, because the portal request itself succeeded.
  util::Status st = services_->documents->Update(kDeviceCollection, Id, nlohmann::json{{"$set", {{"pin", Pin}}}});
  if (!st.ok()) log::Warn("device " + Id + ": cannot keep its portal key: " + st.message());
}

// A failed token query returns before the request is sent. Any method other than GET and POST goes
// out as DELETE.
util::Status Device::Request(const std::string& method, const std::string& router, std::map<std::string, std::string> params,
                       bool token, bool base64) {
  devices::PortalClient& c = NewClient(router);
  c.Param = std::move(params);
  c.BasicEncode = base64;
  if (token) {
    util::Status st = c.setCSRFToken();
    if (!st.ok()) return st;
  }
  util::Status st = method == "GET" ? c.PortalGet() : method == "POST" ? c.Post() : c.PortalDelete();
  if (st.ok()) KeepLearnedPin();
  return st;
}

// Changes Status in memory only. Send returns OK below 300, so a 204 gives "Not Online", while an
// answer of 300 or above ends as "Connection Failed", just like a network error.
util::Status Device::GetBatteryState() {
  util::Status st = Request("GET", "/api/power/battery");
  if (!st.ok()) {
    Status = kStatusConnectionFailed;
    return st;
  }
  Status = PortalClient->HttpStatus == 200 ? kStatusOnline : kStatusNotOnline;
  return st;
}

// Overwrites the credentials and key in memory; load the record again before using this object for
// anything else.
util::Status Device::StartPair() {
  Username = "RESET";
  Password = "RESET";
  Pin.clear();
  return Request("POST", "/api/authorize/startpair");
}

// The parameter pin is a value sent to the portal; the member Pin is the public key pin. A failure
// of either request returns before Insert.
util::Status Device::Pair(const std::string& pin, const std::string& username, const std::string& password) {
  Username = username;
  Password = password;
  Pin.clear();  // pairing learns the key the device shows now
  util::Status st = Request("GET", "/api/authorize/pair", {{"pin", pin}, {"username", username}, {"password", password}});
  if (!st.ok()) return st;
  // Must be read before GetMachineName, whose NewClient replaces this client. With Pin set, the
  // name request accepts only the key that answered the pairing.
  Pin = PortalClient->LearnedPin;
  st = GetMachineName();
  if (!st.ok()) return st;
  Status = kStatusEnabled;
  return Insert();
}

util::Status Device::Add() {
  Pin.clear();
  util::Status st = GetMachineName();
  if (!st.ok()) return st;
  // KeepLearnedPin has already set Pin when the record has an Id; without one, Pin is filled here,
  // in time for Insert.
  Pin = PortalClient->LearnedPin.empty() ? Pin : PortalClient->LearnedPin;
  Status = kStatusEnabled;
  return Insert();
}

util::Status Device::GetMachineName() {
  util::Status st = Request("GET", "/api/os/machinename");
  if (!st.ok()) return st;
  nlohmann::json j = nlohmann::json::parse(PortalClient->RespBody, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return util::Status::InvalidArgument("machine name answer is not a JSON object");
  auto it = j.find("ComputerName");
  // An answer without a ComputerName text leaves DeviceName as it was and still counts as success.
  if (it != j.end() && it->is_string()) DeviceName = it->get<std::string>();
  return util::Status::OK();
}

// The only request here with base64 values: "lab" is sent as "bGFi". DeviceName and the stored
// record do not change.
util::Status Device::SetMachineName(const std::string& name) {
  return Request("POST", "/api/os/machinename", {{"name", name}}, true, true);
}

// Needs only Id: Get replaces the other stored fields in memory before the request is built.
util::Status Device::ShutDown() {
  util::Status st = Get();
  if (!st.ok()) return st;
  return Request("POST", "/api/control/shutdown", {}, true);
}

util::Status Device::Restart() {
  util::Status st = Get();
  if (!st.ok()) return st;
  return Request("POST", "/api/control/restart", {}, true);
}

util::Status Device::SleepConfigure(const std::string& ac, const std::string& dc) {
  return Request("POST", "/api/power/cfg/SCHEME_CURRENT/SUB_SLEEP/STANDBYIDLE", {{"ValueAC", ac}, {"ValueDC", dc}}, true);
}

util::Status Device::SleepConfigure2(const std::string& ac, const std::string& dc) {
  return Request("POST", "/api/power/cfg/SCHEME_CURRENT/SUB_VIDEO/VIDEOIDLE", {{"ValueAC", ac}, {"ValueDC", dc}}, true);
}

util::Status Device::ActiveConfigure() {
  return Request("POST", "/api/power/activecfg", {{"scheme", "SCHEME_CURRENT"}}, true);
}

// out is reset first, so after a failure it is null and not an older answer.
util::Status Device::SchemeCurrentInfo(nlohmann::json* out) {
  *out = nlohmann::json();
  util::Status st = Request("GET", "/api/power/cfg/SCHEME_CURRENT");
  if (!st.ok()) return st;
  nlohmann::json j = nlohmann::json::parse(PortalClient->RespBody, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return util::Status::InvalidArgument("power scheme answer is not a JSON object");
  *out = std::move(j);
  return util::Status::OK();
}

// These three hand back only the Status; the body waits unparsed in PortalClient->RespBody.
util::Status Device::IpConfig() { return Request("GET", "/api/networking/ipconfig"); }
util::Status Device::Interfaces() { return Request("GET", "/api/wifi/interfaces"); }
util::Status Device::NewWorks(const std::string& guid) { return Request("GET", "/api/wifi/networks", {{"interface", guid}}); }

// Password and Pin are not filled in, so call Get on an entry before a portal operation or Update.
// When the query fails, out keeps its old content.
util::Status GetDevices(const DeviceServices& services, Devices* out) {
  std::vector<nlohmann::json> docs;
  util::Status st = services.documents->Find(kDeviceCollection, std::nullopt, &docs);
  if (!st.ok()) return st;
  out->clear();
  for (const auto& doc : docs) {
    Device d(&services);
    d.Id = doc.value("_id", std::string());
    d.IP = doc.value("ip", std::string());
    d.DeviceName = doc.value("deviceName", std::string());
    d.Username = doc.value("username", std::string());
    d.Status = doc.value("status", std::string());
    out->push_back(std::move(d));
  }
  return util::Status::OK();
}

// Length puts "Online" (6) before "ENABLED" (7), "Not Online" (10) and "Connection Failed" (17).
// The stable sort keeps the stored order among equal lengths.
void SortByStatus(Devices& devices) {
  std::stable_sort(devices.begin(), devices.end(),
                   [](const Device& a, const Device& b) { return a.Status.size() < b.Status.size(); });
}

util::Status GetDevicesState(const DeviceServices& services, Devices* out) {
  util::Status st = GetDevices(services, out);
  if (!st.ok()) return st;
  // One thread per device: a device that does not answer costs its own time-out only, and
  // the worker pool that runs the request is never asked for more threads.
  std::vector<std::thread> tasks;
  tasks.reserve(out->size());
  for (Device& entry : *out) {
    // Each thread writes only its own entry, and out is neither resized nor reordered before the
    // joins, so the references hold and the entries need no lock.
    tasks.emplace_back([&entry, &services] {
      // The listed entry has no password; a separate Device loads it and keeps the plain text out
      // of the result.
      Device d(&services);
      d.Id = entry.Id;
      util::Status s = d.Get();
      if (!s.ok()) {
        log::Error("device " + entry.Id + " load failed: " + s.message());
        return;
      }
      s = d.GetBatteryState();
      if (!s.ok()) log::Error("device " + entry.Id + " battery query failed: " + s.message());
      // Also runs after a failed query, when GetBatteryState has set "Connection Failed".
      entry.Status = d.Status;
    });
  }
  // Sorting moves the entries the threads refer to, so every thread must end first. Destroying an
  // unjoined std::thread would also end the process.
  for (auto& t : tasks) t.join();
  SortByStatus(*out);
  return util::Status::OK();
}

// Collects into a list of its own, so out is unchanged when the query fails.
util::Status GetOnlineDeivces(const DeviceServices& services, Devices* out) {
  Devices all;
  util::Status st = GetDevicesState(services, &all);
  if (!st.ok()) return st;
  out->clear();
  for (auto& d : all) {
    if (d.Status == kStatusOnline) out->push_back(std::move(d));
  }
  return util::Status::OK();
}

}  // namespace velmora::devices
