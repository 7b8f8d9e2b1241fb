// The application package catalogue: one record per uploaded version of a headset
// application in "PORTAL_APPLICATION", its package archive in the local block file system
// under FileHash. Records are never removed; deleting marks them "DELETED". Identity is
// AppId (1, 2, 3 ... in upload order).
//
// The archive is a zip with one entry "/<GzipName>/<file>" for the main package and each
// dependency package.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "devices/services.h"
#include "util/status.h"

namespace velmora::devices {

inline constexpr const char* kApplicationCollection = "PORTAL_APPLICATION";
inline constexpr const char* kStateDeleted = "DELETED";
inline constexpr const char* kStateNotInstalled = "Not Installed";
inline constexpr const char* kStateInstalled = "Installed";
inline constexpr const char* kStateRunning = "In Operatioin";

struct Dependence {
  std::string Name;
};

class Application {
 public:
  explicit Application(const DeviceServices* services = nullptr) : services_(services) {}

  int64_t AppId = 0;
  std::string AppName;
  std::string FileHash;
  std::string GzipName;
  std::string PackageName;
  std::string Version;
  int64_t CreateTime = 0;
  std::vector<Dependence> Dependences;
  std::string Meta;
  std::string Detail;
  std::string State;
  bool IsLatestVersion = false;

  // The answer form (fileHash never sent, empty optional keys left out).
  nlohmann::ordered_json ToJson() const;
  // The JSON text of the record as an upload makes it: appId 0, createTime in seconds.
  std::string MakeMeta(int64_t create_seconds) const;

  util::Status GetById();
  util::Status FindLatestVersion();
  util::Status CheckIsLatestVersion();
  util::Status GetMaxAppId(int64_t* next);
  util::Status Insert();
  bool IsUpload();
  // Writes the archive into a new temporary file (*path; the caller removes it, also after a
  // failure). "Check fileHash error." when the block store does not hold FileHash.
  util::Status Download(std::string* path);
  util::Status Delete();
  util::Status DeleteByName();
  // Marks every record of AppName but this one (AppId) "DELETED".
  util::Status DeleteOthersByName();
  util::Status Exist(bool* exists);

  util::Status FromDoc(const nlohmann::json& doc);

 private:
  nlohmann::json ToDoc() const;
  const DeviceServices* services_;
};

using Applications = std::vector<Application>;

// Every record, each with State "Not Installed".
util::Status GetAllApplications(const DeviceServices& services, Applications* out);
// The records not marked "DELETED", each with State "Not Installed".
util::Status GetApplications(const DeviceServices& services, Applications* out);
// "In Operatioin" first, then "Installed", then the rest.
void SortByState(Applications& apps);

}  // namespace velmora::devices
