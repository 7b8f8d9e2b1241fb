#include "devices/catalogue.h"

#include <algorithm>
#include <chrono>

#include "content/block_file_system.h"
#include "store/document_store.h"

namespace velmora::devices {

using util::Status;

namespace {

// Starting from an explicit array makes an empty list come out as [] and not as null.
nlohmann::ordered_json DependenceJson(const std::vector<Dependence>& deps) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& d : deps) list.push_back(nlohmann::ordered_json{{"name", d.Name}});
  return list;
}

// Entries without a text "name" are skipped and anything but an array gives an empty list, so a
// malformed record still loads.
std::vector<Dependence> DependencesOf(const nlohmann::json& list) {
  std::vector<Dependence> out;
  if (!list.is_array()) return out;
  for (const auto& d : list) {
    if (d.is_object() && d.contains("name") && d["name"].is_string()) out.push_back({d["name"].get<std::string>()});
  }
  return out;
}

// Lower ranks sort first; a state other than running or installed gets rank 2.
int StateRank(const std::string& state) {
  if (state == kStateRunning) return 0;
  if (state == kStateInstalled) return 1;
  return 2;
}

}  // namespace

nlohmann::ordered_json Application::ToJson() const {
  nlohmann::ordered_json j;
  j["appId"] = AppId;
  j["appName"] = AppName;
  j["gzipName"] = GzipName;
  j["packageName"] = PackageName;
  j["version"] = Version;
  j["createTime"] = CreateTime;
  j["dependence"] = DependenceJson(Dependences);
  if (!Meta.empty()) j["meta"] = Meta;
  if (!Detail.empty()) j["detail"] = Detail;
  if (!State.empty()) j["state"] = State;
  if (IsLatestVersion) j["isLatestVersion"] = true;
  return j;
}

// Copies the fields as they stand at the call, so the names, version and dependencies must be set
// before it.
std::string Application::MakeMeta(int64_t create_seconds) const {
  nlohmann::ordered_json j;
  j["appId"] = 0;
  j["appName"] = AppName;
  j["gzipName"] = GzipName;
  j["packageName"] = PackageName;
  j["version"] = Version;
  j["createTime"] = create_seconds;
  j["dependence"] = DependenceJson(Dependences);
  return j.dump();
}

// Detail and IsLatestVersion are not stored, and FromDoc leaves both untouched.
nlohmann::json Application::ToDoc() const {
  nlohmann::json deps = nlohmann::json::array();
  for (const auto& d : Dependences) deps.push_back(nlohmann::json{{"name", d.Name}});
  return nlohmann::json{{"appId", AppId},         {"appName", AppName},   {"fileHash", FileHash},
                        {"gzipName", GzipName},   {"packageName", PackageName}, {"version", Version},
                        {"createTime", CreateTime}, {"dependence", deps},   {"meta", Meta},
                        {"state", State}};
}

// A missing field, or one of another type, becomes an empty text or 0 instead of raising an error,
// so the result is OK for whatever document comes in.
Status Application::FromDoc(const nlohmann::json& doc) {
  auto text = [&](const char* key) {
    auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto number = [&](const char* key) {
    auto it = doc.find(key);
    return it != doc.end() && it->is_number() ? it->get<int64_t>() : int64_t{0};
  };
  AppId = number("appId");
  AppName = text("appName");
  FileHash = text("fileHash");
  GzipName = text("gzipName");
  PackageName = text("packageName");
  Version = text("version");
  CreateTime = number("createTime");
  Dependences = DependencesOf(doc.contains("dependence") ? doc["dependence"] : nlohmann::json());
  Meta = text("meta");
  State = text("state");
  // The dependency list of the upload's own record wins when it can be read.
  nlohmann::json meta = nlohmann::json::parse(Meta, nullptr, false);
  // Empty or broken Meta text parses to a discarded value without throwing, and the list read from
  // the record itself then stays.
  if (!meta.is_discarded() && meta.is_object() && meta.contains("dependence")) {
    Dependences = DependencesOf(meta["dependence"]);
  }
  return Status::OK();
}

Status Application::GetById() {
  nlohmann::json doc;
  Status st = services_->documents->FindOne(kApplicationCollection, nlohmann::json{{"appId", AppId}}, &doc);
  if (!st.ok()) return st;
  return FromDoc(doc);
}

// The highest appId counts as the newest; version texts are not compared. With records 2, 5 and 9
// under one name, 9 is loaded.
Status Application::FindLatestVersion() {
  std::vector<nlohmann::json> docs;
  Status st = services_->documents->PagingFindAndSort(kApplicationCollection, nlohmann::json{{"appName", AppName}}, 0,
                                                      1, &docs, "-appId");
  if (!st.ok()) return st;
  if (docs.empty()) return Status::NotFound("no application named " + AppName);
  return FromDoc(docs.front());
}

Status Application::CheckIsLatestVersion() {
  // Kept aside first, because FindLatestVersion overwrites Version and the other stored fields
  // with those of the newest record.
  const std::string version = Version;
  Status st = FindLatestVersion();
  if (!st.ok()) return st;
  IsLatestVersion = Version == version;
  return Status::OK();
}

// Records marked as deleted count too, so their ids are not handed out again: a highest id of 7
// gives 8, and an empty collection gives 1.
Status Application::GetMaxAppId(int64_t* next) {
  std::vector<nlohmann::json> docs;
  Status st = services_->documents->PagingFindAndSort(kApplicationCollection, nlohmann::json::object(), 0, 1, &docs,
                                                      "-appId");
  if (!st.ok()) {
    *next = -1;
    return st;
  }
  *next = docs.empty() ? 1 : docs.front().value("appId", int64_t{0}) + 1;
  return Status::OK();
}

Status Application::Insert() {
  // Held from reading the highest id until the record is stored; otherwise two uploads at once
  // could both read 7 and both insert 8.
  std::lock_guard<std::mutex> lock(services_->insert_mu);
  int64_t next = 0;
  Status st = GetMaxAppId(&next);
  if (!st.ok()) return st;
  AppId = next;
  CreateTime = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch()).count();
  return services_->documents->Insert(kApplicationCollection, ToDoc());
}

// On a hit the object is also filled from the record found. False covers a failed lookup as well.
bool Application::IsUpload() {
  nlohmann::json doc;
  Status st = services_->documents->FindOne(kApplicationCollection, nlohmann::json{{"appName", AppName}}, &doc);
  if (!st.ok()) return false;
  FromDoc(doc);
  return true;
}

Status Application::Download(std::string* path) {
  // Cleared first, so that after an early failure the caller sees an empty path and has no file to
  // remove.
  path->clear();
  bool exists = false;
  Status st = services_->local_files->CheckFile(FileHash, &exists);
  if (!st.ok()) return st;
  if (!exists) return Status::NotFound("Check fileHash error.");
  return services_->local_files->SaveOssFileToLocal(FileHash, path);
}

Status Application::Delete() {
  return services_->documents->UpdateBy(kApplicationCollection, "appId", AppId,
                                        nlohmann::json{{"$set", {{"state", kStateDeleted}}}});
}

Status Application::DeleteByName() {
  return services_->documents->UpdateAllBy(kApplicationCollection, "appName", AppName,
                                           nlohmann::json{{"$set", {{"state", kStateDeleted}}}});
}

Status Application::DeleteOthersByName() {
  std::vector<nlohmann::json> docs;
  Status st = services_->documents->FindFieldIn(kApplicationCollection, nlohmann::json{{"appName", AppName}}, &docs);
  if (!st.ok()) return st;
  for (const auto& doc : docs) {
    // Skipping records already marked lets a call that stopped at an error be repeated, carrying
    // on with those that remain.
    if (doc.value("appId", int64_t{0}) == AppId || doc.value("state", std::string()) == kStateDeleted) continue;
    st = services_->documents->Update(kApplicationCollection, doc.value("_id", std::string()),
                                      nlohmann::json{{"$set", {{"state", kStateDeleted}}}});
    if (!st.ok()) return st;
  }
  return Status::OK();
}

Status Application::Exist(bool* exists) {
  int64_t n = 0;
  Status st = services_->documents->Count(kApplicationCollection, nlohmann::json{{"appId", AppId}}, &n);
  *exists = st.ok() && n > 0;
  return st;
}

namespace {

Status Load(const DeviceServices& services, bool with_deleted, Applications* out) {
  std::vector<nlohmann::json> docs;
  Status st = services.documents->FindFieldIn(kApplicationCollection, nlohmann::json::object(), &docs);
  if (!st.ok()) return st;
  out->clear();
  for (const auto& doc : docs) {
    Application app(&services);
    app.FromDoc(doc);
    if (!with_deleted && app.State == kStateDeleted) continue;
    // The stored state has served its purpose in the test above; from here on State describes the
    // application on a device, so this must come after that test.
    app.State = kStateNotInstalled;
    out->push_back(std::move(app));
  }
  return Status::OK();
}

}  // namespace

Status GetAllApplications(const DeviceServices& services, Applications* out) { return Load(services, true, out); }
Status GetApplications(const DeviceServices& services, Applications* out) { return Load(services, false, out); }

void SortByState(Applications& apps) {
  // The stable sort keeps the order of the list among applications of equal rank.
  std::stable_sort(apps.begin(), apps.end(),
                   [](const Application& a, const Application& b) { return StateRank(a.State) < StateRank(b.State); });
}

}  // namespace velmora::devices
