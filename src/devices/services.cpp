/*
 * Assembles what the device code runs on: options from the configuration, the document store and
 * file system handed in by the caller, and the password box.
 */
#include "devices/services.h"

#include <filesystem>

#include "util/net_addr.h"

namespace velmora::devices {

DeviceOptions DeviceOptions::FromConfigs(const ServiceConfigs& cfg) {
  DeviceOptions o;
  o.portal_port = static_cast<int>(cfg.DevicePortalPort);
  o.packages_dir = cfg.DevicePackagesDir;
  o.install_wait = std::chrono::seconds(cfg.DeviceInstallWait);
  o.config_wait = std::chrono::seconds(cfg.DeviceConfigWait);
  return o;
}

// A configured address wins; otherwise the local IP is asked for again on each call.
std::string DeviceServices::ServerAddress() const {
  return options.server_address.empty() ? util::GetLocalIP() : options.server_address;
}

// out is assigned only after the password key has opened, so a failure leaves the caller's pointer
// as it was.
util::Status MakeDeviceServices(const ServiceConfigs& cfg, std::shared_ptr<store::DocumentStore> documents,
                                std::shared_ptr<content::FileSystem> local_files,
                                std::shared_ptr<DeviceServices>* out) {
  auto services = std::make_shared<DeviceServices>();
  services->documents = std::move(documents);
  services->local_files = std::move(local_files);
  services->options = DeviceOptions::FromConfigs(cfg);
  // Matters only when DevicePasswordKey is empty. Passwords sealed under this file's key cannot be
  // opened without it.
  const std::string key_path = (std::filesystem::path(cfg.DbDir) / "device-password.key").string();
  util::Status st = PasswordBox::Open(cfg.DevicePasswordKey, key_path, &services->passwords);
  if (!st.ok()) return st;
  *out = std::move(services);
  return util::Status::OK();
}

}  // namespace velmora::devices
