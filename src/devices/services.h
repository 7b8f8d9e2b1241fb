// Device management: the headsets' Device Portal client (portal_client), the device registry
// (registry), the application package catalogue (catalogue), the per-device application
// manager (app_mgr) and the /vl/mgr services (device_routes). DeviceServices is what they
// share: the document store, the local block file system, the password box and the limits,
// built once by start-up (or a test) and passed in.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "core/config.h"
#include "devices/password_box.h"

namespace velmora::store {
class DocumentStore;
}
namespace velmora::content {
class FileSystem;
}

namespace velmora::metrics {
class ProgressRegistry;
}

namespace velmora::devices {

struct DeviceOptions {
  int portal_port = 443;                               // the portals' HTTPS port
  std::chrono::milliseconds portal_timeout{15'000};    // one ordinary portal request
  std::string packages_dir = "../portal/packages/";    // working folders of uploads and installs
  std::chrono::milliseconds install_wait{600'000};     // longest wait for an installation to end
  std::chrono::milliseconds config_wait{120'000};      // longest wait for an app's configuration file
  std::chrono::milliseconds poll_interval{1'000};      // between two looks at either
  std::string server_address;                          // written into the INI; empty: GetLocalIP()

  static DeviceOptions FromConfigs(const ServiceConfigs& cfg);
};

struct DeviceServices {
  std::shared_ptr<store::DocumentStore> documents;   // "PORTAL_DEVICE", "PORTAL_APPLICATION"
  std::shared_ptr<content::FileSystem> local_files;  // package archives
  std::shared_ptr<PasswordBox> passwords;
  DeviceOptions options;
  mutable std::mutex insert_mu;  // catalogue inserts take their app id and insert as one step
  // Where installs record their progress (kind "install"); null: nowhere.
  std::shared_ptr<metrics::ProgressRegistry> progress;

  // The address this server tells the devices (options.server_address or GetLocalIP()).
  std::string ServerAddress() const;
};

// Builds the services from the settings: the password key from DevicePasswordKey, or the key
// file "device-password.key" in the folder of DbDir's parent made at first start.
util::Status MakeDeviceServices(const ServiceConfigs& cfg, std::shared_ptr<store::DocumentStore> documents,
                                std::shared_ptr<content::FileSystem> local_files,
                                std::shared_ptr<DeviceServices>* out);

}  // namespace velmora::devices
