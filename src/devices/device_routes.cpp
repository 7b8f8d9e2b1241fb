/*
 * Answers the management requests for headsets and their applications. InitManagementRouters puts
 * a guard in front of each handler; a handler reads its trimmed parameters, builds a Device or
 * AppMgr that lives for this request only, runs the operation and writes the answer. What handlers
 * share is the DeviceServices object. Failures go mostly through Internal, or through PortalError
 * when the headset's own reason should reach the client. An upload is staged in a folder, packed,
 * stored as blocks and only then recorded; an installation is started, checked, waited for and
 * then configured, in that order.
 */
#include "devices/device_routes.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "content/hashing.h"
#include "core/envelope.h"
#include "core/log.h"
#include "core/strings.h"
#include "devices/app_mgr.h"
#include "devices/catalogue.h"
#include "devices/registry.h"
#include "util/net_addr.h"
#include "util/zip.h"

namespace velmora::devices {

using util::Status;
namespace fs = std::filesystem;

namespace {

using Services = std::shared_ptr<DeviceServices>;

// Text of blanks only is caught first, since substr would throw on npos. For " 12\r\n" b is 1 and
// e is 2, which gives the two characters "12".
std::string Trim(std::string s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// A parameter holding only blanks comes back empty, so the handlers' empty checks refuse it too.
std::string Val(const Request& req, std::string_view name) { return Trim(req.Value(name)); }

// The whole text must be one number that fits: "12x" stops at the x, and empty or overflowing text
// sets an error, so all three give 0. Catalogue ids start at 1, so 0 matches no record numbered by
// Insert.
int64_t Num(const std::string& text) {
  int64_t n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || p != text.data() + text.size()) return 0;
  return n;
}

void BadRequest(Response& res) { cons::WriteJson(res, cons::BAD_REQUEST); }

// A timeout gets its own answer code, so the client can tell a slow device or store from other
// failures.
void Internal(Response& res, const std::string& context, const Status& st) {
  if (st.IsTimedOut()) {
    log::Error(context + ": " + st.message());
    cons::WriteJson(res, cons::TIMEOUT);
    return;
  }
  cons::WriteInternalError(res, context, st);
}

// The portal's reason outranks the timeout code: a timeout with a reason answers
// INTERNAL_SERVER_ERROR carrying that reason, and one without answers TIMEOUT. The status message
// itself goes to the log only.
void PortalError(Response& res, const std::string& context, const Status& st, const std::string& reason) {
  log::Error(context + ": " + st.message());
  if (st.IsTimedOut() && reason.empty()) {
    cons::WriteJson(res, cons::TIMEOUT);
  } else if (!reason.empty()) {
    cons::WriteJsonRaw(res, cons::INTERNAL_SERVER_ERROR, reason);
  } else {
    cons::WriteJson(res, cons::INTERNAL_SERVER_ERROR);
  }
}

// Replaces *d with a fresh Device bound to the services, so callers may pass a default one. On
// false the answer has already been written and the caller must only return. With log_failure off,
// nothing is logged and a timeout gets the general error code.
bool LoadDevice(const Services& s, const std::string& id, Device* d, Response& res, bool log_failure = true) {
  *d = Device(s.get());
  d->Id = id;
  Status st = d->Get();
  if (st.ok()) return true;
  if (log_failure) {
    Internal(res, "load device " + id, st);
  } else {
    cons::WriteJson(res, cons::INTERNAL_SERVER_ERROR);
  }
  return false;
}

// Parses the portal's answer body as a JSON object and answers it.
void AnswerBodyObject(Response& res, const Device& d, const std::string& context) {
  // Call this only after a successful portal request on d, because that request sets the
  // PortalClient read here. The ordered type keeps the keys in the portal's order.
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(d.PortalClient->RespBody, nullptr, false);
  // Parsing does not throw; broken text arrives as a discarded value and is reported like a body
  // that is an array or a plain value.
  if (j.is_discarded() || !j.is_object()) {
    Internal(res, context, Status::InvalidArgument("portal answer is not a JSON object"));
    return;
  }
  cons::WriteJsonData(res, cons::SUCCEEDED, j);
}

nlohmann::ordered_json DevicesJson(const Devices& list) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& d : list) out.push_back(d.ToJson());
  return out;
}

nlohmann::ordered_json AppsJson(const Applications& list) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& a : list) out.push_back(a.ToJson());
  return out;
}

// --- devices -------------------------------------------------------------------------------

void ListDevicesService(const Services& s, Request&, Response& res) {
  Devices list;
  Status st = GetDevicesState(*s, &list);
  if (!st.ok()) return Internal(res, "list devices", st);
  nlohmann::ordered_json data;
  data["devices"] = DevicesJson(list);
  data["device_count"] = list.size();
  cons::WriteJsonData(res, cons::SUCCEEDED, data);
}

void ListDevicesDefaultService(const Services& s, Request&, Response& res) {
  Devices list;
  Status st = GetDevices(*s, &list);
  if (!st.ok()) return Internal(res, "list devices", st);
  // Changes only the copies in this answer; nothing is written back to the registry.
  for (auto& d : list) d.Status = kStatusConnecting;
  cons::WriteJsonData(res, cons::SUCCEEDED, DevicesJson(list));
}

void StartPairService(const Services& s, Request& req, Response& res) {
  const std::string ip = Val(req, "ip");
  // Refused before any Device is built, so a request without an address in it never reaches the
  // network.
  if (!HasDottedQuad(ip)) {
    log::Error("Invalid ip format: " + ip);
    return BadRequest(res);
  }
  Device d(s.get());
  d.IP = ip;
  Status st = d.StartPair();
  if (!st.ok()) return PortalError(res, "start pairing " + ip, st, d.Reason());
  cons::WriteJson(res, cons::SUCCEEDED);
}

void PairService(const Services& s, Request& req, Response& res) {
  std::string values[4];
  // The order of the names fixes the indexes used below: 0 is the address, 1 the pin, 2 the user
  // name and 3 the password. Change both together.
  const char* names[4] = {"ip", "pin", "username", "password"};
  for (int i = 0; i < 4; ++i) {
    values[i] = Val(req, names[i]);
    if (values[i].empty()) {
      log::Error(std::string("missing required parameter: ") + names[i]);
      return BadRequest(res);
    }
  }
  Device d(s.get());
  d.IP = values[0];
  Status st = d.Pair(values[1], values[2], values[3]);
  if (!st.ok()) return PortalError(res, "pair " + values[0], st, d.Reason());
  cons::WriteJson(res, cons::SUCCEEDED);
}

void AddDevicesService(const Services& s, Request& req, Response& res) {
  Device d(s.get());
  d.IP = Val(req, "ip");
  d.Username = Val(req, "username");
  d.Password = Val(req, "password");
  // Asking for the machine name shows that the address and credentials work before anything is
  // stored, and it fills in DeviceName for the record.
  Status st = d.GetMachineName();
  if (!st.ok()) return PortalError(res, "add device " + d.IP, st, d.Reason());
  // Must follow the request above, which creates the client. A pin learned during that exchange is
  // preferred; otherwise the one the client already held is kept.
  d.Pin = d.PortalClient->LearnedPin.empty() ? d.PortalClient->Pin : d.PortalClient->LearnedPin;
  d.Status = kStatusEnabled;
  st = d.Insert();
  if (!st.ok()) return Internal(res, "add device " + d.IP, st);
  cons::WriteJson(res, cons::SUCCEEDED);
}

// The Device handed to op carries only its Id; unlike PassOnService, nothing is loaded here, so op
// must work from the Id alone.
template <class Op>
void PowerService(const Services& s, Request& req, Response& res, const char* what, Op op) {
  Device d(s.get());
  d.Id = Val(req, "id");
  Status st = op(d);
  if (!st.ok()) return PortalError(res, std::string(what) + " device " + d.Id, st, d.Reason());
  cons::WriteJson(res, cons::SUCCEEDED);
}

void DeleteDeviceService(const Services& s, Request& req, Response& res) {
  Device d(s.get());
  d.Id = Val(req, "id");
  Status st = d.Delete();
  if (!st.ok()) return Internal(res, "delete device " + d.Id, st);
  cons::WriteJson(res, cons::SUCCEEDED);
}

void BatteryService(const Services& s, Request& req, Response& res) {
  Device d;
  if (!LoadDevice(s, Val(req, "id"), &d, res)) return;
  Status st = d.GetBatteryState();
  if (!st.ok()) return PortalError(res, "battery of device " + d.Id, st, d.Reason());
  AnswerBodyObject(res, d, "battery of device " + d.Id);
}

void GetMachineNameService(const Services& s, Request& req, Response& res) {
  Device d;
  if (!LoadDevice(s, Val(req, "id"), &d, res, false)) return;
  Status st = d.GetMachineName();
  if (!st.ok()) return PortalError(res, "machine name of device " + d.Id, st, d.Reason());
  nlohmann::ordered_json data;
  data["ComputerName"] = d.DeviceName;
  cons::WriteJsonData(res, cons::SUCCEEDED, data);
}

void ChangeNameService(const Services& s, Request& req, Response& res) {
  Device d;
  if (!LoadDevice(s, Val(req, "id"), &d, res)) return;
  const std::string name = Val(req, "machinename");
  // The headset is renamed before the registry, so a name it refuses is never recorded.
  Status st = d.SetMachineName(name);
  if (!st.ok()) return PortalError(res, "rename device " + d.Id, st, d.Reason());
  d.DeviceName = name;
  st = d.Update();
  if (!st.ok()) return Internal(res, "rename device " + d.Id, st);
  cons::WriteJson(res, cons::SUCCEEDED);
}

void SleepConfigureService(const Services& s, Request& req, Response& res) {
  Device d;
  if (!LoadDevice(s, Val(req, "id"), &d, res)) return;
  const std::string ac = Val(req, "ValueAC"), dc = Val(req, "ValueDC");
  Status st = d.SleepConfigure(ac, dc);
  // Each step runs only if the one before it succeeded, so activation comes after both settings
  // were accepted, and st holds the first failure.
  if (st.ok()) st = d.SleepConfigure2(ac, dc);
  if (st.ok()) st = d.ActiveConfigure();
  if (!st.ok()) return PortalError(res, "sleep settings of device " + d.Id, st, d.Reason());
  cons::WriteJson(res, cons::SUCCEEDED);
}

void SchemeCurrentService(const Services& s, Request& req, Response& res) {
  Device d;
  if (!LoadDevice(s, Val(req, "id"), &d, res, false)) return;
  nlohmann::json scheme;
  Status st = d.SchemeCurrentInfo(&scheme);
  if (!st.ok()) return Internal(res, "power scheme of device " + d.Id, st);
  // The round trip through text converts the plain json into the ordered type. The keys come out
  // sorted by name, as the plain type holds them.
  cons::WriteJsonData(res, cons::SUCCEEDED, nlohmann::ordered_json::parse(scheme.dump()));
}

// op must leave the portal's answer in the device's PortalClient, since that body, not a field of
// the Device, is what gets answered. The Device is loaded before op runs.
template <class Op>
void PassOnService(const Services& s, Request& req, Response& res, const char* what, Op op) {
  Device d;
  if (!LoadDevice(s, Val(req, "id"), &d, res)) return;
  Status st = op(d);
  if (!st.ok()) return PortalError(res, std::string(what) + " of device " + d.Id, st, d.Reason());
  AnswerBodyObject(res, d, std::string(what) + " of device " + d.Id);
}

void ListAppsByIp(const Services& s, Request& req, Response& res) {
  Device d(s.get());
  d.Id = Val(req, "id");
  Applications apps;
  // The flag leaves out records marked as deleted. The call also leaves its client in d, which is
  // where d.Reason() finds the portal's text after a failure.
  Status st = GetAppsStateByDeviceId(&d, true, &apps);
  if (!st.ok()) return PortalError(res, "applications of device " + d.Id, st, d.Reason());
  cons::WriteJsonData(res, cons::SUCCEEDED, AppsJson(apps));
}

// Needs no services, so it is registered directly and not through bind.
void LocalIpsService(Request&, Response& res) {
  cons::WriteJsonData(res, cons::SUCCEEDED, util::GetAllLocalIp());
}

// --- applications --------------------------------------------------------------------------

void ListAllAppsService(const Services& s, Request&, Response& res) {
  Applications apps;
  Status st = GetApplications(*s, &apps);
  if (!st.ok()) return Internal(res, "list applications", st);
  cons::WriteJsonData(res, cons::SUCCEEDED, AppsJson(apps));
}

void ListDetail(const Services& s, Request& req, Response& res) {
  AppMgr mgr(s.get());
  // An unreadable appId arrives here as 0. A successful call sets mgr.Devices, which the lines
  // below dereference, so the check must stay between them.
  Status st = mgr.GetAppStateByAppId(Num(Val(req, "appId")));
  if (!st.ok()) return Internal(res, "application states", st);
  res.SetHeader("deviceCount", std::to_string(mgr.Devices->size()));
  cons::WriteJsonData(res, cons::SUCCEEDED, DevicesJson(*mgr.Devices));
}

// A folder removed with everything in it when the handler ends.
struct ScopedPath {
  // Set only once this request owns what is there; while it is empty nothing is removed. It serves
  // for the archive file as well as the folder.
  std::string path;
  ~ScopedPath() {
    if (path.empty()) return;
    // The error code form keeps the removal from throwing out of a destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Both separators count, since a client on Windows may send backslashes: "dir\a.appx" gives
// "a.appx". A name ending in a separator gives an empty text, which the later name checks refuse.
std::string BaseName(const std::string& name) {
  size_t slash = name.find_last_of("/\\");
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

bool EndsWith(const std::string& s, const std::string& suffix) {
  // The size test comes first because the subtraction is unsigned and would wrap for a text
  // shorter than the suffix.
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Both paths are resolved first, links and ".." included, and the candidate need not exist yet. An
// error while resolving counts as outside.
bool InsideFolder(const fs::path& folder, const fs::path& candidate) {
  std::error_code ec;
  fs::path base = fs::weakly_canonical(folder, ec);
  if (ec) return false;
  fs::path full = fs::weakly_canonical(candidate, ec);
  if (ec) return false;
  // Compares whole path components, so a folder "packages2" does not pass as lying in "packages".
  // The base must be used up and the candidate must have something left, so the base itself is
  // refused.
  auto [b, c] = std::mismatch(base.begin(), base.end(), full.begin(), full.end());
  return b == base.end() && c != full.end();
}

// The file hash of the file at path, read a piece at a time.
Status HashFile(const std::string& path, std::string* hash) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Status::IOError("cannot read " + path);
  content::HashState state;
  std::string buf(1 << 20, '\0');
  while (in) {
    // The last read usually hits the end and sets the fail flag, yet still delivers bytes; gcount
    // tells how many. A file of 2.5 MiB takes reads of 1, 1 and 0.5 MiB.
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0) state.Update(std::string_view(buf.data(), static_cast<size_t>(in.gcount())));
  }
  // Reaching the end also stops the loop, so only bad() marks a real read error. Without this test
  // a partly read file would yield a hash.
  if (in.bad()) return Status::IOError("cannot read " + path);
  *hash = state.Final();
  return Status::OK();
}

// The file is narrowed to owner read and write after saving.
bool SavePart(const UploadedFile& part, const fs::path& dest) {
  if (!part.SaveTo(dest)) return false;
  ::chmod(dest.c_str(), 0600);
  return true;
}

// Each return removes the staging folder and the archive through the ScopedPath objects, so after
// success only the block store and the catalogue hold the package. The checks on the name come
// before anything is written to disk.
void UploadAppService(const Services& s, Request& req, Response& res) {
  const UploadedFile* package = req.File("package");
  if (!package) {
    log::Error("upload application: no package file part");
    return BadRequest(res);
  }
  // Only the base name is used: it becomes a file and folder name on this server.
  const std::string file_name = BaseName(package->filename);
  const size_t first = file_name.find('_');
  if (!(EndsWith(file_name, ".appxbundle") || EndsWith(file_name, ".appx")) || first == std::string::npos) {
    log::Error("upload application: package file error: " + file_name);
    return cons::WriteJsonData(res, cons::BAD_REQUEST, "package file error.");
  }
  const size_t second = file_name.find('_', first + 1);
  const std::string app_name = file_name.substr(0, first);
  const std::string version =
      file_name.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  // Name and version may not contain an underscore, because one joins them in the folder name; the
  // full file name does contain underscores and so has its own check.
  if (!SafePackagePart(app_name) || !SafePackagePart(version) || !SafeFileName(file_name)) {
    log::Error("upload application: package file error: " + file_name);
    return cons::WriteJsonData(res, cons::BAD_REQUEST, "package file error.");
  }
  const std::string gzip_name = app_name + "_" + version;
  const fs::path packages = s->options.packages_dir;
  const fs::path folder = packages / gzip_name;
  // The character checks look at the text only; this one looks at where the path really leads once
  // links are resolved.
  if (!InsideFolder(packages, folder)) {
    log::Error("upload application: package folder outside the packages folder: " + gzip_name);
    return cons::WriteJsonData(res, cons::BAD_REQUEST, "package file error.");
  }
  ScopedPath dir;
  // mkdir fails when the folder exists, so of two uploads of the same version at once only one
  // goes on. The path is handed to dir only after success; set earlier, the losing request would
  // delete the other one's files.
  if (::mkdir(folder.c_str(), 0700) != 0) {
    log::Error("upload application: cannot make " + folder.string() + ": " + std::strerror(errno));
    return cons::WriteJson(res, cons::INTERNAL_SERVER_ERROR);
  }
  dir.path = folder.string();
  if (!SavePart(*package, folder / file_name)) {
    log::Error("upload application: cannot write " + file_name);
    return cons::WriteJson(res, cons::INTERNAL_SERVER_ERROR);
  }

  Application app(s.get());
  const std::string count_text = Val(req, "dependency_count");
  // Without a count the package is taken to have no dependencies. A count of 0 or below runs no
  // round of the loop either.
  if (!count_text.empty()) {
    int64_t count = 0;
    auto [p, ec] = std::from_chars(count_text.data(), count_text.data() + count_text.size(), count);
    if (ec != std::errc() || p != count_text.data() + count_text.size()) {
      log::Error("upload application: dependency_count " + count_text + " is not a number");
      return cons::WriteJsonData(res, cons::INTERNAL_SERVER_ERROR, count_text + "is not a num");
    }
    // The parts are numbered from 1: a count of 2 asks for dependency_1 and dependency_2. A
    // missing part ends the upload, so the record never lists a file that did not arrive.
    for (int64_t n = 1; n <= count; ++n) {
      const std::string field = "dependency_" + std::to_string(n);
      const UploadedFile* dep = req.File(field);
      if (!dep) {
        log::Error("upload application: missing " + field);
        return cons::WriteJson(res, cons::INTERNAL_SERVER_ERROR);
      }
      const std::string dep_name = BaseName(dep->filename);
      // A dependency named like the main package would overwrite it in the staging folder, so it
      // is refused.
      if (!EndsWith(dep_name, ".appx") || !SafeFileName(dep_name) || dep_name == file_name) {
        log::Error("upload application: dependency file error: " + dep_name);
        return cons::WriteJsonData(res, cons::BAD_REQUEST, "package file error.");
      }
      if (!SavePart(*dep, folder / dep_name)) {
        log::Error("upload application: cannot write " + dep_name);
        return cons::WriteJson(res, cons::INTERNAL_SERVER_ERROR);
      }
      app.Dependences.push_back({dep_name});
    }
  }

  // Archive entries carry their files' times: one fixed time makes the archive, and so its
  // hash, depend on the files' contents only, so the same package uploaded again later is
  // recognised as stored.
  {
    // Midnight UTC at the start of 2000, converted because the file clock may count from another
    // epoch than the system clock.
    const auto fixed = std::filesystem::file_time_type::clock::from_sys(
        std::chrono::sys_seconds{std::chrono::sys_days{std::chrono::year{2000} / std::chrono::January / 1}});
    std::error_code ec;
    // This has to run after the last part is saved and before packing, since a later write would
    // give the file a current time again.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
      std::filesystem::last_write_time(entry.path(), fixed, ec);
      if (ec) {
        log::Error("upload application: cannot set the time of " + entry.path().string() + ": " + ec.message());
        return cons::WriteJson(res, cons::INTERNAL_SERVER_ERROR);
      }
    }
  }

  ScopedPath archive;
  // The archive lies beside the staging folder and not in it, so it cannot be packed into itself.
  archive.path = (packages / (gzip_name + ".zip")).string();
  Status st = util::Compress({folder.string()}, archive.path);
  if (!st.ok()) {
    archive.path.clear();  // no archive is left on failure; one of a parallel upload is not ours
    return Internal(res, "upload application: pack " + gzip_name, st);
  }

  // An archive already in the block store is in the catalogue already: nothing changes.
  std::string hash;
  // The hash is needed before anything is stored, to ask the block store whether it already has
  // this archive.
  st = HashFile(archive.path, &hash);
  if (!st.ok()) {
    log::Error("upload application: " + st.message());
    return res.Status(500);
  }
  bool stored = false;
  st = s->local_files->CheckFile(hash, &stored);
  if (!st.ok()) {
    log::Error("upload application: " + st.message());
    return res.Status(500);
  }
  if (stored) return res.Status(200);
  std::vector<std::string> blocks;
  // Blocks go in first, then the file entry that names them, then the catalogue record, so a
  // record is made only for an archive that was stored. The helper sets hash anew, and that value
  // is the one saved and recorded.
  st = spliceBlocksHelper(*s->local_files, archive.path, &hash, &blocks);
  if (st.ok()) st = s->local_files->SaveFile(hash, blocks);
  if (!st.ok()) {
    log::Error("upload application: " + st.message());
    return res.Status(500);
  }

  app.AppName = app_name;
  app.GzipName = gzip_name;
  app.PackageName = file_name;
  app.Version = version;
  app.FileHash = hash;
  // Comes after the name, version and dependency assignments because it copies them into the text.
  // The id is still unknown at this point; Insert assigns it.
  app.Meta = app.MakeMeta(std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch()).count());
  st = app.Insert();
  if (!st.ok()) return Internal(res, "upload application: store " + gzip_name, st);
  // Older versions are marked only once the new one is stored, so a failed upload never
  // leaves the application without a live version.
  st = app.DeleteOthersByName();
  // Insert has set AppId by now, which is how the call above spares the new record. On this
  // failure the new version is already stored.
  if (!st.ok()) {
    log::Error("upload application: mark older versions of " + app_name + ": " + st.message());
    return cons::WriteJson(res, cons::UNKNOWN_ERROR);
  }
  cons::WriteJson(res, cons::SUCCEEDED);
}

// Copies the address and credentials of a loaded device into a new manager. Handlers make one per
// step because Reason() reads the manager's own client, so the text belongs to that step and is
// empty before its first request.
AppMgr ManagerFor(const Services& s, const Device& d) {
  AppMgr mgr(s.get());
  mgr.Device = d;
  mgr.DeviceId = d.Id;
  mgr.IP = d.IP;
  mgr.Username = d.Username;
  mgr.Password = d.Password;
  mgr.Pin = d.Pin;
  return mgr;
}

// Configures the catalogue application app_id, installed on device, with this server's address.
Status ConfigureInstalled(const Services& s, Device& device, int64_t app_id) {
  Applications apps;
  // With the flag off, records marked as deleted are listed too, so an application is still found
  // if a newer upload marks it while it is being installed.
  Status st = GetAppsStateByDeviceId(&device, false, &apps);
  if (!st.ok()) return st;
  for (const auto& app : apps) {
    if (app.AppId != app_id) continue;
    std::string full;
    // The full name is known only from the device's own package record. If the device does not
    // report the application as installed there is no such record, and the InvalidArgument from
    // here becomes the result.
    if (st = DetailField(app.Detail, "PackageFullName", &full); !st.ok()) return st;
    AppMgr mgr = ManagerFor(s, device);
    if (st = mgr.Configure(full, s->ServerAddress()); !st.ok()) return st;
  }
  return Status::OK();
}

void InstallAppService(const Services& s, Request& req, Response& res) {
  const std::string device_id = Val(req, "device_id"), app_text = Val(req, "app_id");
  if (device_id.empty() || app_text.empty()) return BadRequest(res);
  const int64_t app_id = Num(app_text);
  Device d;
  if (!LoadDevice(s, device_id, &d, res)) return;
  AppMgr installer = ManagerFor(s, d);
  Status st = installer.InstallOneApp(app_id);
  if (!st.ok()) return Internal(res, "install application " + app_text, st);

  // A second manager, so that the status and reason tested below come from the state request and
  // not from the installation request.
  AppMgr checker = ManagerFor(s, d);
  std::string status;
  st = checker.CheckInstallState(&status);
  if (!st.ok()) {
    // A device that refused the package before this first look answers 200 with the
    // refusal: its reason is the answer, as when the refusal comes while waiting.
    if (checker.PortalClient && checker.PortalClient->HttpStatus == 200 && !checker.Reason().empty()) {
      return PortalError(res, "installation state", st, checker.Reason());
    }
    return Internal(res, "installation state", st);
  }
  if (status.empty()) {
    log::Error(Sprintf("get install code  error : %lld error", static_cast<long long>(app_id)));
    return cons::WriteJson(res, cons::INTERNAL_SERVER_ERROR);
  }
  // A 404 means the portal knows of no installation, so there is nothing to wait for.
  if (status == "404") {
    log::Error(Sprintf("install appId : %lld error", static_cast<long long>(app_id)));
    return cons::WriteJson(res, cons::INTERNAL_SERVER_ERROR);
  }
  // Uses the same manager as the first look, so its Reason() covers a refusal that arrives during
  // the wait.
  st = checker.WaitInstallEnd(&status);
  if (!st.ok()) return PortalError(res, "installation state", st, checker.Reason());

  // Must follow the wait, because the package's full name can be read from the device only once it
  // is installed.
  st = ConfigureInstalled(s, d, app_id);
  if (!st.ok()) return Internal(res, "configure application " + app_text, st);
  cons::WriteJson(res, cons::SUCCEEDED);
}

void UpdateAppService(const Services& s, Request& req, Response& res) {
  const std::string id = Val(req, "id"), full = Val(req, "PackageFullName"), name = Val(req, "appName");
  if (id.empty() || full.empty() || name.empty()) return BadRequest(res);
  const size_t first = full.find('_');
  if (first == std::string::npos) return BadRequest(res);
  const size_t second = full.find('_', first + 1);
  const std::string installed = full.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);

  Application latest(s.get());
  latest.AppName = name;
  Status st = latest.FindLatestVersion();
  if (!st.ok()) return Internal(res, "newest version of " + name, st);
  // Compared as plain text, so any difference leads to a replacement. Equal versions answer
  // success without contacting the headset.
  if (latest.Version == installed) return cons::WriteJson(res, cons::SUCCEEDED);

  Device d;
  if (!LoadDevice(s, id, &d, res)) return;
  AppMgr remover = ManagerFor(s, d);
  st = remover.UninstallApp(id, full);
  if (!st.ok()) return PortalError(res, "uninstall " + full, st, remover.Reason());

  // Read again because the uninstall takes time, and a version uploaded meanwhile should be the
  // one installed.
  st = latest.FindLatestVersion();
  if (!st.ok()) return Internal(res, "newest version of " + name, st);
  AppMgr installer = ManagerFor(s, d);
  st = installer.InstallOneApp(latest.AppId);
  if (!st.ok()) return Internal(res, "install " + latest.GzipName, st);
  AppMgr configurer = ManagerFor(s, d);
  st = configurer.ChangeConfig(latest.AppId);
  if (!st.ok()) return Internal(res, "configure " + latest.GzipName, st);
  cons::WriteJson(res, cons::SUCCEEDED);
}

void UpdateAppByIdService(const Services& s, Request& req, Response& res) {
  const int64_t app_id = Num(Val(req, "appId"));
  AppMgr mgr(s.get());
  // The same manager is used for the whole batch. The uninstall below takes no arguments and works
  // from what the manager holds, so this call has to come first.
  Status st = mgr.GetAppStateByAppId(app_id);
  if (!st.ok()) return Internal(res, "application states", st);
  mgr.UnistallOneAppBatch();
  Application app(s.get());
  app.AppId = app_id;
  st = app.GetById();
  if (!st.ok()) return Internal(res, "application " + std::to_string(app_id), st);
  // Overwrites app with the newest record of the same name, so the installation below uses that
  // id: a request for 3 installs 7 when 7 is the newest.
  st = app.FindLatestVersion();
  if (!st.ok()) return Internal(res, "newest version of " + app.AppName, st);
  st = mgr.InstallOneAppBatch(app.AppId);
  if (!st.ok()) return Internal(res, "install " + app.GzipName, st);
  cons::WriteJson(res, cons::SUCCEEDED);
}

// The manager starts with only its DeviceId, and op calls one of its methods; the callers' lambdas
// carry the package name or id they need.
template <class Op>
void ManagerService(const Services& s, Request& req, Response& res, const char* what, Op op) {
  AppMgr mgr(s.get());
  mgr.DeviceId = Val(req, "id");
  Status st = op(mgr);
  if (!st.ok()) return Internal(res, std::string(what) + " on device " + mgr.DeviceId, st);
  cons::WriteJson(res, cons::SUCCEEDED);
}

void RestartAppService(const Services& s, Request& req, Response& res) {
  Device d;
  if (!LoadDevice(s, Val(req, "id"), &d, res)) return;
  AppMgr mgr = ManagerFor(s, d);
  // Stopping takes the package's full name while starting takes its relative id, so the request
  // has to bring both. The start is skipped if the stop fails.
  Status st = mgr.StopModernApp(Val(req, "PackageFullName"));
  if (st.ok()) st = mgr.StartModernApp(Val(req, "PackageRelativeId"));
  if (!st.ok()) return PortalError(res, "restart application on device " + d.Id, st, mgr.Reason());
  cons::WriteJson(res, cons::SUCCEEDED);
}

void DeleteAppService(const Services& s, Request& req, Response& res) {
  Application app(s.get());
  app.AppId = Num(Val(req, "id"));
  Status st = app.GetById();
  // Only marks the record; no headset is contacted here and the stored archive is not touched. If
  // loading fails, the marking is skipped.
  if (st.ok()) st = app.Delete();
  if (!st.ok()) {
    log::Error("delete application " + std::to_string(app.AppId) + ": " + st.message());
    return cons::WriteJson(res, cons::UNKNOWN_ERROR);
  }
  cons::WriteJson(res, cons::SUCCEEDED);
}

void ChangeConfigService(const Services& s, Request& req, Response& res) {
  const std::string device_id = Val(req, "device_id");
  if (device_id.empty()) return BadRequest(res);
  Device d;
  if (!LoadDevice(s, device_id, &d, res)) return;
  const std::string full = Val(req, "packagefullname"), ip = Val(req, "ip");
  if (full.empty() || ip.empty()) return BadRequest(res);
  // Unlike the configuration after an installation, the address written here is the one from the
  // request and not this server's own.
  AppMgr mgr = ManagerFor(s, d);
  Status st = mgr.Configure(full, ip);
  if (!st.ok()) return Internal(res, "configure " + full, st);
  cons::WriteJson(res, cons::SUCCEEDED);
}

void GetConfigService(const Services& s, Request& req, Response& res) {
  const std::string device_id = Val(req, "device_id"), full = Val(req, "packagefullname");
  if (device_id.empty() || full.empty()) return BadRequest(res);
  AppMgr mgr(s.get());
  // Only the id is set, so GetSysConfigure has to find the device's address and credentials
  // itself.
  mgr.DeviceId = device_id;
  std::string content;
  Status st = mgr.GetSysConfigure(full, &content);
  if (!st.ok()) return Internal(res, "configuration of " + full, st);
  cons::WriteJsonData(res, cons::SUCCEEDED, content);
}

}  // namespace

// Slashes and underscores are refused along with everything else outside letters, digits, dot and
// hyphen. The lambda takes unsigned char because isalnum is undefined for negative values.
bool SafePackagePart(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '-';
  });
}

// "." and ".." consist of permitted characters only, so they have to be excluded by name.
bool SafeFileName(const std::string& text) {
  return !text.empty() && text != "." && text != ".." && std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '-' || c == '_';
  });
}

namespace {

// Whether text at pos starts groups [group..4) of one to three digits separated by dots.
bool QuadAt(const std::string& text, size_t pos, int group) {
  // Tries one, two and three digits in turn, so a wrong length is simply followed by the next. For
  // text starting "12.3", length 1 fails because a 2 follows, length 2 finds the dot, and the
  // search goes on at the 3 with group 1.
  for (size_t len = 1; len <= 3 && pos + len <= text.size() && std::isdigit(static_cast<unsigned char>(text[pos + len - 1])); ++len) {
    const size_t next = pos + len;
    // The fourth group needs no dot after it, so its first digit settles the match.
    if (group == 3) return true;
    if (next < text.size() && text[next] == '.' && QuadAt(text, next + 1, group + 1)) return true;
  }
  return false;
}

}  // namespace

// Tries each position as a start, so the address may have other text around it. Only the shape is
// tested, not whether a group stays within 255.
bool HasDottedQuad(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (QuadAt(text, i, 0)) return true;
  }
  return false;
}

Status spliceBlocksHelper(content::FileSystem& files, const std::string& path, std::string* file_hash,
                          std::vector<std::string>* blocks) {
  Status st = files.SaveLocalFile(path, file_hash, blocks);
  if (!st.ok()) return st;
  // An empty file yields no blocks; it is refused here so that no file entry is saved for it.
  if (blocks->empty()) return Status::InvalidArgument("Upload file is empty.");
  return Status::OK();
}

// Full paths of the routes registered in InitManagementRouters. The two are kept in step by hand,
// so a route added there needs its line here. The list is built on the first call, and the
// reference stays valid until the program ends.
const std::vector<std::string>& ManagementPaths() {
  static const std::vector<std::string> paths = {
      "/vl/mgr/device/list", "/vl/mgr/device/listDefault", "/vl/mgr/device/startPair", "/vl/mgr/device/pair",
      "/vl/mgr/device/add", "/vl/mgr/device/shutdown", "/vl/mgr/device/restart", "/vl/mgr/device/delete",
      "/vl/mgr/device/battery", "/vl/mgr/device/getMachineName", "/vl/mgr/device/changeMachineName",
      "/vl/mgr/device/sleepConfigure", "/vl/mgr/device/schemeCurrent", "/vl/mgr/device/ipConfig",
      "/vl/mgr/device/interfaces", "/vl/mgr/device/networks", "/vl/mgr/device/listAppsByIp",
      "/vl/mgr/device/localIps", "/vl/mgr/application/list", "/vl/mgr/application/listDetail",
      "/vl/mgr/application/upload", "/vl/mgr/application/install", "/vl/mgr/application/update",
      "/vl/mgr/application/updateById", "/vl/mgr/application/uninstall", "/vl/mgr/application/start",
      "/vl/mgr/application/stop", "/vl/mgr/application/restart", "/vl/mgr/application/delete",
      "/vl/mgr/application/configure", "/vl/mgr/application/checkConfigure"};
  return paths;
}

// The guard comes before the handler on each route; a new route needs it passed in the same way.
// Paths given here are relative to the "/vl/mgr" group.
void InitManagementRouters(net::Router& router, Services services, Handler guard) {
  net::Group mgr = router.Sub("/vl/mgr");
  // Each handler holds its own copy of the shared pointer, so the services live at least as long
  // as the routes that use them.
  auto bind = [services](void (*fn)(const Services&, Request&, Response&)) {
    return [services, fn](Request& req, Response& res) { fn(services, req, res); };
  };
  mgr.GET("/device/list", guard, bind(ListDevicesService));
  mgr.GET("/device/listDefault", guard, bind(ListDevicesDefaultService));
  mgr.POST("/device/startPair", guard, bind(StartPairService));
  mgr.POST("/device/pair", guard, bind(PairService));
  mgr.POST("/device/add", guard, bind(AddDevicesService));
  // PowerService is a template over the operation, so it does not fit the plain function pointer
  // bind takes and gets a lambda of its own.
  mgr.POST("/device/shutdown", guard, [services](Request& req, Response& res) {
    PowerService(services, req, res, "shut down", [](Device& d) { return d.ShutDown(); });
  });
  mgr.POST("/device/restart", guard, [services](Request& req, Response& res) {
    PowerService(services, req, res, "restart", [](Device& d) { return d.Restart(); });
  });
  mgr.POST("/device/delete", guard, bind(DeleteDeviceService));
  mgr.GET("/device/battery", guard, bind(BatteryService));
  mgr.GET("/device/getMachineName", guard, bind(GetMachineNameService));
  mgr.POST("/device/changeMachineName", guard, bind(ChangeNameService));
  mgr.POST("/device/sleepConfigure", guard, bind(SleepConfigureService));
  mgr.GET("/device/schemeCurrent", guard, bind(SchemeCurrentService));
  mgr.GET("/device/ipConfig", guard, [services](Request& req, Response& res) {
    PassOnService(services, req, res, "ip configuration", [](Device& d) { return d.IpConfig(); });
  });
  mgr.GET("/device/interfaces", guard, [services](Request& req, Response& res) {
    PassOnService(services, req, res, "wireless interfaces", [](Device& d) { return d.Interfaces(); });
  });
  mgr.GET("/device/networks", guard, [services](Request& req, Response& res) {
    const std::string guid = Val(req, "guid");
    // Capturing guid by reference is fine because PassOnService runs the operation before it
    // returns.
    PassOnService(services, req, res, "wireless networks", [&guid](Device& d) { return d.NewWorks(guid); });
  });
  mgr.POST("/device/listAppsByIp", guard, bind(ListAppsByIp));
  mgr.GET("/device/localIps", guard, LocalIpsService);

  mgr.GET("/application/list", guard, bind(ListAllAppsService));
  mgr.POST("/application/listDetail", guard, bind(ListDetail));
  mgr.POST("/application/upload", guard, bind(UploadAppService));
  mgr.POST("/application/install", guard, bind(InstallAppService));
  mgr.POST("/application/update", guard, bind(UpdateAppService));
  mgr.POST("/application/updateById", guard, bind(UpdateAppByIdService));
  mgr.POST("/application/uninstall", guard, [services](Request& req, Response& res) {
    const std::string full = Val(req, "PackageFullName");
    // m.DeviceId is already filled from the "id" parameter when this runs, because ManagerService
    // sets it before calling the operation.
    ManagerService(services, req, res, "uninstall", [&full](AppMgr& m) { return m.UninstallApp(m.DeviceId, full); });
  });
  mgr.POST("/application/start", guard, [services](Request& req, Response& res) {
    const std::string relative = Val(req, "PackageRelativeId");
    ManagerService(services, req, res, "start", [&relative](AppMgr& m) { return m.StartApp(relative); });
  });
  mgr.POST("/application/stop", guard, [services](Request& req, Response& res) {
    const std::string full = Val(req, "PackageFullName");
    ManagerService(services, req, res, "stop", [&full](AppMgr& m) { return m.StopApp(full); });
  });
  mgr.POST("/application/restart", guard, bind(RestartAppService));
  mgr.POST("/application/delete", guard, bind(DeleteAppService));
  mgr.POST("/application/configure", guard, bind(ChangeConfigService));
  mgr.POST("/application/checkConfigure", guard, bind(GetConfigService));
}

}  // namespace velmora::devices
