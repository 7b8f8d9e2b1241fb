// The device registry: the site's headsets with the address and credentials of their Device
// Portal, in the collection "PORTAL_DEVICE". Every portal operation builds a fresh client
// from the record as it is in memory (load it with Get first) and leaves it in
// PortalClient, where the caller reads the answer and the failure reason.
//
// Stored passwords are sealed (password_box.h); records keep the portal's public key pin
// ("pin", never sent to clients): set when pairing or adding proves the credentials, and
// learned on the first answered request of an older record that has none.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "devices/portal_client.h"
#include "devices/services.h"

namespace velmora::devices {

inline constexpr const char* kDeviceCollection = "PORTAL_DEVICE";

inline constexpr const char* kStatusEnabled = "ENABLED";
inline constexpr const char* kStatusOnline = "Online";
inline constexpr const char* kStatusNotOnline = "Not Online";
inline constexpr const char* kStatusConnectionFailed = "Connection Failed";
inline constexpr const char* kStatusConnecting = "Connecting";

struct AppInfo {
  std::string AppName;
  std::string AppState;
  std::string AppDetail;
  std::string AppVersion;
};

class Device {
 public:
  explicit Device(const DeviceServices* services = nullptr) : services_(services) {}

  std::string Id;
  std::string IP;
  std::string DeviceName;
  std::string Username;
  std::string Password;  // plain in memory
  std::string Status;
  AppInfo Info;
  std::string Pin;       // the portal's public key pin
  std::shared_ptr<devices::PortalClient> PortalClient;

  const DeviceServices* services() const { return services_; }
  void set_services(const DeviceServices* s) { services_ = s; }

  // The answer form: password always empty, no pin.
  nlohmann::ordered_json ToJson() const;
  // The reason of the latest portal request (empty when none was made).
  std::string Reason() const { return PortalClient ? PortalClient->Reason() : std::string(); }

  // --- store ---
  // Loads the record of Id with the plain password; NotFound when there is none, an error
  // when the stored password opens neither way.
  util::Status Get();
  // Stores a new record under a new Id. A record of the same IP already stored takes this
  // one's credentials, name, pin and status instead (its Id kept, and copied into Id).
  util::Status Insert();
  // Replaces the stored record of Id by this one (password sealed afresh).
  util::Status Update();
  util::Status Delete();
  util::Status CheckExist(bool* exists);
  util::Status GetByIP();
  util::Status IsPaired(bool* paired);

  // --- portal ---
  util::Status GetBatteryState();
  util::Status StartPair();
  util::Status Pair(const std::string& pin, const std::string& username, const std::string& password);
  // Proves the typed credentials with GetMachineName and stores the device as Pair does.
  util::Status Add();
  util::Status GetMachineName();
  util::Status SetMachineName(const std::string& name);
  util::Status ShutDown();
  util::Status Restart();
  util::Status SleepConfigure(const std::string& ac, const std::string& dc);
  util::Status SleepConfigure2(const std::string& ac, const std::string& dc);
  util::Status ActiveConfigure();
  util::Status SchemeCurrentInfo(nlohmann::json* out);
  util::Status IpConfig();
  util::Status Interfaces();
  util::Status NewWorks(const std::string& guid);

  // A fresh client for router with this record's address, credentials and pin, left in
  // PortalClient.
  devices::PortalClient& NewClient(const std::string& router);
  // After an answered request: a record without a pin keeps the key that answered.
  void KeepLearnedPin();

 private:
  util::Status Request(const std::string& method, const std::string& router,
                       std::map<std::string, std::string> params = {}, bool token = false, bool base64 = false);
  nlohmann::json ToDoc() const;
  util::Status FromDoc(const nlohmann::json& doc);

  const DeviceServices* services_;
};

using Devices = std::vector<Device>;

// Every stored device, as stored (passwords sealed, not opened).
util::Status GetDevices(const DeviceServices& services, Devices* out);
// Every stored device with its current status, one thread per device, sorted by the length
// of the status (shorter first). A device that fails keeps its stored status (load failure)
// or becomes "Connection Failed"; statuses are not stored.
util::Status GetDevicesState(const DeviceServices& services, Devices* out);
// The devices of GetDevicesState whose status is "Online", in that order.
util::Status GetOnlineDeivces(const DeviceServices& services, Devices* out);
void SortByStatus(Devices& devices);

}  // namespace velmora::devices
