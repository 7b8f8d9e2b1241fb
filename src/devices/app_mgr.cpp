/*
 * Installs, starts, stops, configures and inspects applications on devices through the portal each
 * device offers. LoadDevice copies the address and credentials stored for DeviceId into the
 * object; NewClient builds a client from them for a request and leaves it in PortalClient, where
 * the status and body are read afterwards. Requests that change something call setCSRFToken first.
 * The batch methods run one thread per device, and since the connection fields and PortalClient
 * have no lock, a thread that needs them works on an AppMgr of its own.
 */
#include "devices/app_mgr.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/log.h"
#include "core/strings.h"
#include "metrics/progress.h"
#include "util/ids.h"
#include "util/zip.h"

namespace velmora::devices {

using util::Status;
namespace fs = std::filesystem;

namespace {

const std::string kHashes(47, '#');
constexpr const char* kKnownFolder = "LocalAppData";
constexpr const char* kStatePath = "////LocalState";

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, or the loop would find a match at every
// step.
void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// A folder removed with everything in it when the object goes away.
struct ScopedDir {
  std::string path;
  ~ScopedDir() {
    if (path.empty()) return;
    std::error_code ec;
    // The overload with an error code reports a failed removal there instead of throwing; an
    // exception that leaves a destructor would end the process.
    fs::remove_all(path, ec);
  }
};

// The same for a single file. An empty path means there is nothing to remove, so the object can be
// declared before the file exists and covers every return after that.
struct ScopedFile {
  std::string path;
  ~ScopedFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// Sets *out only once the folder exists, so a ScopedDir that receives the path has nothing to
// remove after a failure.
Status MakeTempDir(std::string* out) {
  std::string templ = (fs::temp_directory_path() / "velmora_XXXXXX").string();
  // mkdtemp overwrites the X characters in place; templ then holds the real name.
  if (::mkdtemp(templ.data()) == nullptr) return Status::IOError("cannot make a temporary folder");
  *out = templ;
  return Status::OK();
}

Status WritePrivateFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // Closing flushes the buffered bytes, so a write that fails only then, on a full disk for
  // example, still shows in the check below.
  out.close();
  if (!out) return Status::IOError("cannot write " + path);
  ::chmod(path.c_str(), 0600);
  return Status::OK();
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The device's package record in the key order clients read it in.
std::string PackageDetail(const nlohmann::json& p) {
  // A missing key or a value of another type becomes an empty string here and 0 in number, so the
  // record carries its full set of keys whatever the device sent.
  auto text = [](const nlohmann::json& o, const char* k) {
    auto it = o.find(k);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto number = [](const nlohmann::json& o, const char* k) {
    auto it = o.find(k);
    return it != o.end() && it->is_number() ? it->get<int64_t>() : int64_t{0};
  };
  // Without a usable Version object all four numbers come out as 0.
  nlohmann::json version = p.contains("Version") && p["Version"].is_object() ? p["Version"] : nlohmann::json::object();
  nlohmann::ordered_json v;
  v["Build"] = number(version, "Build");
  v["Major"] = number(version, "Major");
  v["Minor"] = number(version, "Minor");
  v["Revision"] = number(version, "Revision");
  nlohmann::ordered_json users = nlohmann::ordered_json::array();
  if (p.contains("RegisteredUsers") && p["RegisteredUsers"].is_array()) {
    for (const auto& u : p["RegisteredUsers"]) {
      nlohmann::ordered_json o;
      o["UserDisplayName"] = text(u, "UserDisplayName");
      o["UserSID"] = text(u, "UserSID");
      users.push_back(o);
    }
  }
  // ordered_json keeps the order of insertion, while plain json would sort the keys; the order of
  // these assignments is therefore part of the output.
  nlohmann::ordered_json d;
  d["Name"] = text(p, "Name");
  d["PackageFamilyName"] = text(p, "PackageFamilyName");
  d["PackageFullName"] = text(p, "PackageFullName");
  d["PackageOrigin"] = number(p, "PackageOrigin");
  d["PackageRelativeId"] = text(p, "PackageRelativeId");
  d["Publisher"] = text(p, "Publisher");
  d["Version"] = v;
  d["RegisteredUsers"] = users;
  return d.dump();
}

std::string VersionText(const nlohmann::json& p) {
  nlohmann::json v = p.contains("Version") && p["Version"].is_object() ? p["Version"] : nlohmann::json::object();
  auto n = [&](const char* k) { return v.contains(k) && v[k].is_number() ? v[k].get<int64_t>() : int64_t{0}; };
  return std::to_string(n("Major")) + "." + std::to_string(n("Minor")) + "." + std::to_string(n("Build")) + "." +
         std::to_string(n("Revision"));
}

}  // namespace

std::string genVLConfigNetworkINI(const std::string& address) {
  std::string text = "\n" + kHashes + "\n# config for network\n" + kHashes + "\n\nServer_Host = __YOUR_IP__\n";
  ReplaceAll(text, "__YOUR_IP__", address);
  return text;
}

// Differs from the network file in its key names and in carrying a port as well; Configure chooses
// between the two.
std::string genVLConfigSpectatorViewINI(const std::string& address, const std::string& port) {
  std::string text = "\n" + kHashes + "\n# config for Velmora\n" + kHashes +
                     "\n\n#### Live PC Address ####\nLive_Ip = __YOUR_IP__\nLive_Port = __YOUR_PORT__\n";
  ReplaceAll(text, "__YOUR_IP__", address);
  ReplaceAll(text, "__YOUR_PORT__", port);
  return text;
}

// Reads one string out of a record such as PackageDetail writes. An empty or malformed text, a
// missing key and a value that is not a string all give InvalidArgument, and *out is then left as
// it was.
Status DetailField(const std::string& detail, const char* key, std::string* out) {
  // With exceptions switched off, a parse error yields a discarded value, which the next line
  // tests.
  nlohmann::json j = nlohmann::json::parse(detail, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Status::InvalidArgument("application detail is not a JSON object");
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return Status::InvalidArgument(std::string("application detail has no ") + key);
  *out = it->get<std::string>();
  return Status::OK();
}

// Takes the connection fields as they are now, so LoadDevice or the caller must have filled them.
// The previous client is dropped from PortalClient: read its status and body before the next call,
// and do not keep the returned reference beyond it.
devices::PortalClient& AppMgr::NewClient(const std::string& router) {
  PortalClient = std::make_shared<devices::PortalClient>();
  PortalClient->Host = IP;
  PortalClient->Username = Username;
  PortalClient->Password = Password;
  PortalClient->Pin = Pin;
  PortalClient->Router = router;
  PortalClient->Port = services_->options.portal_port;
  PortalClient->Timeout = services_->options.portal_timeout;
  return *PortalClient;
}

// Sends one request with the current connection fields and leaves the answer in PortalClient. A
// method other than "GET" or "POST" is sent as a DELETE.
Status AppMgr::Request(const std::string& method, const std::string& router, std::map<std::string, std::string> params,
                       bool token, bool base64) {
  devices::PortalClient& c = NewClient(router);
  c.Param = std::move(params);
  c.BasicEncode = base64;
  if (token) {
    // The token is set on the same client that sends the request; if that fails, the request is
    // not sent.
    Status st = c.setCSRFToken();
    if (!st.ok()) return st;
  }
  return method == "GET" ? c.PortalGet() : method == "POST" ? c.Post() : c.PortalDelete();
}

// DeviceId must be set first. When the look-up fails, the connection fields keep the values of the
// device loaded before.
Status AppMgr::LoadDevice() {
  // A fresh Device, so nothing from an earlier load carries over.
  Device = devices::Device(services_);
  Device.Id = DeviceId;
  Status st = Device.Get();
  if (!st.ok()) return st;
  IP = Device.IP;
  Username = Device.Username;
  Password = Device.Password;
  Pin = Device.Pin;
  return Status::OK();
}

// Loads the device and then sends. StartModernApp skips the load and relies on connection fields
// that are already set; StopApp and StopModernApp are paired in the same way.
Status AppMgr::StartApp(const std::string& package_relative_id) {
  Status st = LoadDevice();
  if (!st.ok()) return st;
  return StartModernApp(package_relative_id);
}

Status AppMgr::StartModernApp(const std::string& package_relative_id) {
  return Request("POST", "/api/taskmanager/app", {{"appid", package_relative_id}}, true, true);
}

Status AppMgr::StopApp(const std::string& package_full_name) {
  Status st = LoadDevice();
  if (!st.ok()) return st;
  return StopModernApp(package_full_name);
}

Status AppMgr::StopModernApp(const std::string& package_full_name, bool) {
  return Request("DELETE", "/api/taskmanager/app", {{"package", package_full_name}}, true, true);
}

// Also points this object at device_id, so later calls act on that device.
Status AppMgr::UninstallApp(const std::string& device_id, const std::string& package_full_name) {
  DeviceId = device_id;
  Status st = LoadDevice();
  if (!st.ok()) return st;
  return Request("DELETE", "/api/app/packagemanager/package", {{"package", package_full_name}}, true);
}

// Sends the package files, given as a map from name to local path, with the connection fields
// already set. Success covers the sending only; CheckInstallState and WaitInstallEnd follow the
// installation itself.
Status AppMgr::InstallApp(const std::map<std::string, std::string>& files, const std::string& package_name) {
  // Stays null when the services have no progress tracker, hence the tests of record below.
  std::shared_ptr<metrics::Progress> record;
  if (services_->progress) {
    record = services_->progress->Start("install", DeviceId + " " + package_name, 1, "steps");
    record->SetState(metrics::kStateRunning);
  }
  devices::PortalClient& c = NewClient("/api/app/packagemanager/package");
  c.Param = {{"package", package_name}};
  Status st = c.setCSRFToken();
  // A failed token skips the upload, and st then carries that error to the progress record and the
  // caller.
  if (st.ok()) st = c.DoMultiFiles(files);
  if (record && st.ok()) record->Advance(1);
  if (record && st.ok()) record->Finish();
  if (record && !st.ok()) record->Fail(st.message());
  return st;
}

// Removes the unpacked files, so the object must outlive every upload that reads them. dir_ is
// empty when Make failed before creating the folder.
UnpackedPackage::~UnpackedPackage() {
  if (dir_.empty()) return;
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

// Downloads the application's archive and unpacks it into a new folder, then fills files for
// InstallApp. Call it once per object, because dir_ remembers a single folder.
Status UnpackedPackage::Make(const DeviceServices& services, int64_t app_id) {
  Application app(&services);
  app.AppId = app_id;
  Status st = app.GetById();
  if (!st.ok()) return st;
  // The archive is needed only for unpacking and is removed on every return from here on.
  ScopedFile archive;
  st = app.Download(&archive.path);
  if (!st.ok()) return st;

  // The random suffix keeps simultaneous installs of the same application in separate folders;
  // mkdir fails if the name is already taken.
  const std::string dir = (fs::path(services.options.packages_dir) / ("install_" + util::GenRandString(16))).string();
  if (::mkdir(dir.c_str(), 0700) != 0) return Status::IOError("cannot make install folder: " + std::string(std::strerror(errno)));
  // Set before unpacking, so that the destructor also clears away a half-unpacked archive.
  dir_ = dir;
  st = util::DeCompress(archive.path, dir_ + "/");
  if (!st.ok()) return st;

  // The archive is expected to hold a top folder named GzipName. With GzipName "demo" and
  // PackageName "demo.appx", the package is looked for at dir_/demo/demo.appx, and its dependences
  // lie beside it.
  const fs::path unpacked = fs::path(dir_) / app.GzipName;
  package_name = app.PackageName;
  files = {{app.PackageName, (unpacked / app.PackageName).string()}};
  for (const auto& d : app.Dependences) files[d.Name] = (unpacked / d.Name).string();
  return Status::OK();
}

// The unpacked folder lives until this method returns, which is after the upload.
Status AppMgr::InstallOneApp(int64_t app_id) {
  UnpackedPackage package;
  Status st = package.Make(*services_, app_id);
  if (!st.ok()) return st;
  return InstallUnpacked(package);
}

// The returned status tells only whether the online devices could be listed. Failures to prepare
// the package or to install it on a device are logged, and the result is still OK.
Status AppMgr::InstallOneAppBatch(int64_t app_id) {
  devices::Devices online;
  Status st = GetOnlineDeivces(*services_, &online);
  if (!st.ok()) return st;
  // With no device online, the download and unpacking are spared.
  if (online.empty()) return Status::OK();
  // One unpacked copy serves every device of the batch: each device reads the same files
  // while its body is sent, so the server holds no package in memory and writes it once.
  UnpackedPackage package;
  st = package.Make(*services_, app_id);
  if (!st.ok()) {
    log::Error(Sprintf("install appid[%lld]: %s", static_cast<long long>(app_id), st.message().c_str()));
    return Status::OK();
  }
  std::vector<std::thread> tasks;
  for (const auto& d : online) {
    log::Debug(Sprintf("start to install appid[%lld] to device [%s]", static_cast<long long>(app_id), d.Id.c_str()));
    // LoadDevice and the requests write to members, so each thread uses its own AppMgr and takes
    // only services_ from this one. The id is copied because d changes with the loop; package is
    // shared by reference and only read.
    tasks.emplace_back([this, id = d.Id, app_id, &package] {
      AppMgr mgr(services_);
      mgr.DeviceId = id;
      Status s = mgr.LoadDevice();
      if (s.ok()) s = mgr.InstallUnpacked(package);
      if (!s.ok()) {
        log::Error(Sprintf("install appid[%lld] to device [%s] failed: %s", static_cast<long long>(app_id), id.c_str(),
                           s.message().c_str()));
      } else {
        log::Debug(Sprintf("install appid[%lld] to device [%s] done", static_cast<long long>(app_id), id.c_str()));
      }
    });
  }
  // Joining must come before the return: leaving the scope removes the files the threads read, and
  // destroying a thread that was not joined ends the process.
  for (auto& t : tasks) t.join();
  return Status::OK();
}

// Works on the list left in Devices by GetAppStateByAppId, so the states are as old as that call.
// Without a list there is nothing to do, and failures on single devices are only logged.
Status AppMgr::UnistallOneAppBatch() {
  if (!Devices) return Status::OK();
  std::vector<std::thread> tasks;
  for (const auto& d : *Devices) {
    tasks.emplace_back([this, id = d.Id, info = d.Info] {
      if (info.AppState == kStateNotInstalled) return;
      std::string full;
      // The portal wants the full package name, which is kept only inside the stored detail
      // record.
      Status s = DetailField(info.AppDetail, "PackageFullName", &full);
      if (s.ok()) {
        AppMgr mgr(services_);
        s = mgr.UninstallApp(id, full);
      }
      if (!s.ok()) log::Error("uninstall from device " + id + " failed: " + s.message());
    });
  }
  for (auto& t : tasks) t.join();
  return Status::OK();
}

// Asks every online device for its applications in parallel and stores the state of app_id in that
// device's entry. A device that fails is logged and stays in the list with its entry unchanged.
Status AppMgr::GetAppStateByAppId(int64_t app_id) {
  auto online = std::make_shared<devices::Devices>();
  Status st = GetOnlineDeivces(*services_, online.get());
  if (!st.ok()) return st;
  std::vector<std::thread> tasks;
  for (auto& entry : *online) {
    // Each thread writes only to its own entry, and the list is not resized while they run, so the
    // references stay valid without a lock.
    tasks.emplace_back([this, &entry, app_id] {
      // The query uses a separate Device, so only the four application fields below reach the
      // entry.
      devices::Device d(services_);
      d.Id = entry.Id;
      Applications apps;
      Status s = GetAppsStateByDeviceId(&d, false, &apps);
      if (!s.ok()) {
        log::Error("application states of device " + entry.Id + " failed: " + s.message());
        return;
      }
      for (const auto& a : apps) {
        if (a.AppId != app_id) continue;
        entry.Info.AppState = a.State;
        entry.Info.AppVersion = a.Version;
        entry.Info.AppName = a.AppName;
        entry.Info.AppDetail = a.Detail;
      }
    });
  }
  for (auto& t : tasks) t.join();
  // Published after all threads have ended; if the listing failed, the former list stays in place.
  Devices = online;
  return Status::OK();
}

// Asks for the installation state and leaves the HTTP status in PortalClient for
// CheckInstallState. OK means that the portal gave a usable answer, not that an installation has
// ended.
Status AppMgr::GrabAppsStat() {
  devices::PortalClient& c = NewClient("/api/app/packagemanager/state");
  Status st = c.PortalGet();
  // No installation known is an answer, not a failure.
  if (!st.ok() && c.HttpStatus != 404) return st;
  // Only a 200 with a body is examined. It can still report a failed installation through Success,
  // which becomes an error here; other accepted statuses pass through as they are.
  if (c.HttpStatus == 200 && !c.RespBody.empty()) {
    PortalResponse r;
    if (!ParsePortalResponse(c.RespBody, &r)) return Status::InvalidArgument("installation state is not a portal answer");
    if (!r.Success) {
      // c is the client held in PortalClient, so a caller that reads its response sees the
      // extended reason.
      c.Response->Reason = "Invalid package, Portal: " + r.Reason;
      return Status::IOError(r.Reason);
    }
  }
  return Status::OK();
}

// Gives the HTTP status as decimal text, such as "204" while an installation is running. It stays
// empty when the device or its portal returned an error.
Status AppMgr::CheckInstallState(std::string* status) {
  status->clear();
  Status st = LoadDevice();
  if (!st.ok()) return st;
  st = GrabAppsStat();
  if (!st.ok()) return st;
  *status = std::to_string(PortalClient->HttpStatus);
  return Status::OK();
}

// Expects in *status the result of an earlier CheckInstallState and returns at once unless that is
// "204"; it is updated at each poll.
Status AppMgr::WaitInstallEnd(std::string* status) {
  // The steady clock is not moved by changes of the system time. The deadline is tested before the
  // sleep, so the wait can overrun: with a limit of 10 s, polls every 3 s and instant answers, the
  // last check comes at 12 s.
  const auto deadline = std::chrono::steady_clock::now() + services_->options.install_wait;
  while (*status == "204") {
    if (std::chrono::steady_clock::now() >= deadline) {
      return Status::TimedOut("the installation on device " + DeviceId + " did not end in time");
    }
    std::this_thread::sleep_for(services_->options.poll_interval);
    Status st = CheckInstallState(status);
    if (!st.ok()) return st;
  }
  return Status::OK();
}

// Waits for the installation to end, starts the application so that it creates its files, replaces
// the configuration and stops it again. The first failing step ends the sequence.
Status AppMgr::ChangeConfig(int64_t app_id) {
  std::string status;
  Status st = CheckInstallState(&status);
  if (!st.ok()) return st;
  // No installation is known, so there is nothing to configure, and this counts as success.
  if (status.empty() || status == "404") return Status::OK();
  st = WaitInstallEnd(&status);
  if (!st.ok()) return st;

  devices::Device device(services_);
  device.Id = DeviceId;
  Applications apps;
  st = GetAppsStateByDeviceId(&device, false, &apps);
  // Taken over before the status is tested, so PortalClient shows the listing's last exchange
  // after a failure too.
  PortalClient = device.PortalClient;
  if (!st.ok()) return st;
  for (const auto& app : apps) {
    if (app.AppId != app_id) continue;
    std::string relative, full;
    // Two names are needed: the relative id starts the application, the full name addresses its
    // files and stops it.
    if (st = DetailField(app.Detail, "PackageRelativeId", &relative); !st.ok()) return st;
    if (st = DetailField(app.Detail, "PackageFullName", &full); !st.ok()) return st;
    if (st = StartApp(relative); !st.ok()) return st;
    // The application writes its configuration file when it first runs; wait for it
    // (bounded), then replace it.
    const auto deadline = std::chrono::steady_clock::now() + services_->options.config_wait;
    for (;;) {
      bool exists = false;
      // An error in the listing ends the wait at once; only a listing without the file leads to
      // another round.
      st = CheckFileExists(kKnownFolder, full, kStatePath, kNetworkIniName, &exists);
      if (!st.ok()) return st;
      if (exists) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        return Status::TimedOut("application " + full + " wrote no configuration file in time");
      }
      std::this_thread::sleep_for(services_->options.poll_interval);
    }
    // Configure does not load the device itself; it uses the fields that CheckFileExists has just
    // loaded.
    if (st = Configure(full, services_->ServerAddress()); !st.ok()) return st;
    if (st = StopApp(full); !st.ok()) return st;
  }
  return Status::OK();
}

// Writes the configuration to a temporary folder and uploads it into the package's state folder.
// The connection fields must be set.
Status AppMgr::Configure(const std::string& package_full_name, const std::string& address) {
  ScopedDir dir;
  Status st = MakeTempDir(&dir.path);
  if (!st.ok()) return st;
  std::string name = kNetworkIniName;
  std::string content = genVLConfigNetworkINI(address);
  // Compared in lower case, so the spelling of the package name does not matter. A match changes
  // both the file name and the content; they must stay paired.
  if (Lower(package_full_name).find("quarnixliveagent") != std::string::npos) {
    name = kLiveAgentIniName;
    content = genVLConfigSpectatorViewINI(address, kLiveAgentPort);
  }
  const std::string path = dir.path + "/" + name;
  if (st = WritePrivateFile(path, content); !st.ok()) return st;
  devices::PortalClient& c = NewClient("/api/filesystem/apps/file");
  c.Param = {{"knownfolderid", kKnownFolder}, {"packagefullname", package_full_name}, {"path", kStatePath}};
  if (st = c.setCSRFToken(); !st.ok()) return st;
  // The local file must exist until this call returns; dir removes it afterwards.
  return c.DoMultiFiles({{name, path}});
}

// The answer is left in PortalClient->RespBody for the caller to parse.
Status AppMgr::GetKnownFolders() { return Request("GET", "/api/filesystem/apps/knownfolders", {}, false); }

// Checks that the device offers the known folder before asking for the network configuration file
// in it. *content is set only on success.
Status AppMgr::GetSysConfigure(const std::string& package_full_name, std::string* content) {
  Status st = LoadDevice();
  if (!st.ok()) return st;
  if (st = GetKnownFolders(); !st.ok()) return st;
  // Parsed before the next Request, which replaces PortalClient and with it this body.
  nlohmann::json j = nlohmann::json::parse(PortalClient->RespBody, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Status::InvalidArgument("known folders answer is not a JSON object");
  bool found = false;
  if (j.contains("KnownFolders") && j["KnownFolders"].is_array()) {
    // The type is tested before the value is read, since get would throw on an entry that is not a
    // string.
    for (const auto& f : j["KnownFolders"]) found = found || (f.is_string() && f.get<std::string>() == kKnownFolder);
  }
  if (!found) return Status::NotFound("LocalAppData not exist.");
  st = Request("GET", "/api/filesystem/apps/file",
               {{"filename", kNetworkIniName}, {"knownfolderid", kKnownFolder}, {"packagefullname", package_full_name},
                {"path", kStatePath}},
               false);
  if (!st.ok()) return st;
  *content = PortalClient->RespBody;
  return Status::OK();
}

// Lists a folder of the package with the connection fields already set; CheckFileExists loads the
// device first and then reads the listing.
Status AppMgr::GetFileDetail(const std::string& known_folder, const std::string& package_full_name,
                             const std::string& path) {
  return Request("GET", "/api/filesystem/apps/files",
                 {{"knownfolderid", known_folder}, {"packagefullname", package_full_name}, {"path", path}}, false);
}

// Looks for the exact name, case included, in the folder's listing. A failed request or unreadable
// listing returns an error, so *exists means something only when the status is OK.
Status AppMgr::CheckFileExists(const std::string& known_folder, const std::string& package_full_name,
                               const std::string& path, const std::string& file_name, bool* exists) {
  *exists = false;
  Status st = LoadDevice();
  if (!st.ok()) return st;
  if (st = GetFileDetail(known_folder, package_full_name, path); !st.ok()) return st;
  nlohmann::json j = nlohmann::json::parse(PortalClient->RespBody, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Status::InvalidArgument("file listing is not a JSON object");
  if (j.contains("Items") && j["Items"].is_array()) {
    for (const auto& item : j["Items"]) {
      if (item.is_object() && item.value("Name", std::string()) == file_name) *exists = true;
    }
  }
  return Status::OK();
}

// Does not load the device; the caller must have set the connection fields.
Status AppMgr::RemoveFile(const std::string& known_folder, const std::string& file_name,
                          const std::string& package_full_name, const std::string& path) {
  return Request("DELETE", "/api/filesystem/apps/file",
                 {{"knownfolderid", known_folder}, {"filename", file_name}, {"packagefullname", package_full_name},
                  {"path", path}},
                 true);
}

// These three queries also rely on connection fields already set, and leave their answer in
// PortalClient.
Status AppMgr::GetSystemStat() { return Request("GET", "/api/resourcemanager/systemperf", {}, false); }
Status AppMgr::GetOsInfo() { return Request("GET", "/api/os/info", {}, false); }
Status AppMgr::CheckPowerIsLow() { return Request("GET", "/api/power/state", {}, false); }

// Fills *out with the known applications and then marks what the device reports: first the running
// processes, then the installed packages. An application found in neither keeps the state it was
// listed with. device needs its Id set.
Status GetAppsStateByDeviceId(devices::Device* device, bool for_list_by_ip, Applications* out) {
  const DeviceServices& services = *device->services();
  Status st = device->Get();
  if (!st.ok()) {
    // No portal was asked yet, so an empty client and response are put in place and callers can
    // read them without a null test.
    device->PortalClient = std::make_shared<devices::PortalClient>();
    device->PortalClient->Response = std::make_shared<PortalResponse>();
    return st;
  }
  // The flag picks which application list is the starting point; the device's answers only update
  // entries and add none.
  st = for_list_by_ip ? GetApplications(services, out) : GetAllApplications(services, out);
  if (!st.ok()) {
    device->PortalClient = std::make_shared<devices::PortalClient>();
    device->PortalClient->Response = std::make_shared<PortalResponse>();
    return st;
  }

  devices::PortalClient& processes = device->NewClient("/api/resourcemanager/processes");
  if (st = processes.PortalGet(); !st.ok()) return st;
  device->KeepLearnedPin();
  nlohmann::json pj = nlohmann::json::parse(processes.RespBody, nullptr, false);
  if (pj.is_discarded() || !pj.is_object()) return Status::InvalidArgument("process list is not a JSON object");
  std::vector<std::string> running;
  if (pj.contains("Processes") && pj["Processes"].is_array()) {
    for (const auto& p : pj["Processes"]) {
      if (!p.is_object() || !p.value("IsRunning", false)) continue;
      const std::string name = p.value("AppName", std::string());
      for (auto& app : *out) {
        if (app.AppName == name) app.State = kStateRunning;
      }
      // Remembered for the package pass, which must not turn a running application back into an
      // installed one.
      running.push_back(name);
    }
  }

  devices::PortalClient& packages = device->NewClient("/api/app/packagemanager/packages");
  if (st = packages.PortalGet(); !st.ok()) return st;
  nlohmann::json kj = nlohmann::json::parse(packages.RespBody, nullptr, false);
  if (kj.is_discarded() || !kj.is_object()) return Status::InvalidArgument("package list is not a JSON object");
  if (kj.contains("InstalledPackages") && kj["InstalledPackages"].is_array()) {
    for (const auto& p : kj["InstalledPackages"]) {
      if (!p.is_object()) continue;
      const std::string name = p.value("Name", std::string());
      const bool is_running = std::find(running.begin(), running.end(), name) != running.end();
      for (auto& app : *out) {
        // Packages unknown to the application list are passed over; several entries of the same
        // name are all updated.
        if (app.AppName != name) continue;
        app.Detail = PackageDetail(p);
        app.Version = VersionText(p);
        // With A running and both A and B installed, A keeps kStateRunning and B becomes
        // kStateInstalled; both get their detail and version.
        if (!is_running) app.State = kStateInstalled;
      }
    }
  }
  // Sorting comes last because both passes above change the states.
  SortByState(*out);
  return Status::OK();
}

}  // namespace velmora::devices
