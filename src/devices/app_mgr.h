// The application manager: installs, uninstalls, starts and stops the product's applications
// on headsets through their Device Portal, works out which catalogue applications are
// installed or running on a device, and writes the configuration file that tells an
// installed application this server's address. One device at a time, or every online
// device at once (one thread per device, joined) for batch operations.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "devices/catalogue.h"
#include "devices/registry.h"

namespace velmora::devices {

inline constexpr const char* kNetworkIniName = "VLConfigNetwork.ini";
inline constexpr const char* kLiveAgentIniName = "VLConfigLiveAgent.ini";
inline constexpr const char* kLiveAgentPort = "8099";  // QuarnixLiveAgentPort

// The two configuration files with every placeholder replaced.
std::string genVLConfigNetworkINI(const std::string& address);
std::string genVLConfigSpectatorViewINI(const std::string& address, const std::string& port);

// A catalogue package unpacked in a working folder of its own under the packages folder:
// the part map of an installation (file name to unpacked path). The folder is removed when
// the object goes away. Read-only once made, so the devices of one batch share it.
class UnpackedPackage {
 public:
  UnpackedPackage() = default;
  ~UnpackedPackage();
  UnpackedPackage(const UnpackedPackage&) = delete;
  UnpackedPackage& operator=(const UnpackedPackage&) = delete;

  // Loads record app_id, writes its archive and unpacks it.
  util::Status Make(const DeviceServices& services, int64_t app_id);

  std::string package_name;                  // the main package's file name
  std::map<std::string, std::string> files;  // every part: file name to unpacked path

 private:
  std::string dir_;
};

class AppMgr {
 public:
  explicit AppMgr(const DeviceServices* services) : services_(services), Device(services) {}

 private:
  const DeviceServices* services_;

 public:
  std::shared_ptr<devices::Devices> Devices;
  devices::Device Device;
  std::string DeviceId;
  std::string IP;
  std::string Username;
  std::string Password;
  std::string Pin;
  std::shared_ptr<devices::PortalClient> PortalClient;

  std::string Reason() const { return PortalClient ? PortalClient->Reason() : std::string(); }

  util::Status StartApp(const std::string& package_relative_id);
  util::Status StartModernApp(const std::string& package_relative_id);
  util::Status StopApp(const std::string& package_full_name);
  util::Status StopModernApp(const std::string& package_full_name, bool force = false);
  util::Status UninstallApp(const std::string& device_id, const std::string& package_full_name);
  util::Status InstallApp(const std::map<std::string, std::string>& files, const std::string& package_name);
  util::Status InstallOneApp(int64_t app_id);
  // InstallApp of an unpacked package.
  util::Status InstallUnpacked(const UnpackedPackage& package) { return InstallApp(package.files, package.package_name); }
  util::Status InstallOneAppBatch(int64_t app_id);
  util::Status UnistallOneAppBatch();
  util::Status GetAppStateByAppId(int64_t app_id);
  // The HTTP status of the installation state as decimal text ("204", "200", "404").
  util::Status CheckInstallState(std::string* status);
  util::Status GrabAppsStat();
  // Waits (bounded by the install wait) while the installation runs; TimedOut past it.
  util::Status WaitInstallEnd(std::string* status);
  util::Status ChangeConfig(int64_t app_id);
  util::Status Configure(const std::string& package_full_name, const std::string& address);
  util::Status GetSysConfigure(const std::string& package_full_name, std::string* content);
  util::Status CheckFileExists(const std::string& known_folder, const std::string& package_full_name,
                               const std::string& path, const std::string& file_name, bool* exists);
  util::Status GetFileDetail(const std::string& known_folder, const std::string& package_full_name,
                             const std::string& path);
  util::Status GetKnownFolders();
  util::Status RemoveFile(const std::string& known_folder, const std::string& file_name,
                          const std::string& package_full_name, const std::string& path);
  util::Status GetSystemStat();
  util::Status GetOsInfo();
  util::Status CheckPowerIsLow();
  util::Status DeleteApp(const std::string& package_full_name) { return UninstallApp(DeviceId, package_full_name); }

  // Loads the device of DeviceId and takes its address, credentials and pin.
  util::Status LoadDevice();

 private:
  devices::PortalClient& NewClient(const std::string& router);
  util::Status Request(const std::string& method, const std::string& router, std::map<std::string, std::string> params,
                       bool token, bool base64 = false);
};

// The catalogue (all records, or with for_list_by_ip those not "DELETED") with each
// application's state on the device: running, installed (with the device's package record
// in Detail and its version), or not installed; sorted by state. The device's client is
// left in device->PortalClient.
util::Status GetAppsStateByDeviceId(devices::Device* device, bool for_list_by_ip, Applications* out);

// PackageFullName / PackageRelativeId of a Detail text; InvalidArgument when missing.
util::Status DetailField(const std::string& detail, const char* key, std::string* out);

}  // namespace velmora::devices
