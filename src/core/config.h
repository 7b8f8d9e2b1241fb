// The configuration record CONFIGS: built-in defaults, then the TOML (or JSON) file, then the
// SERVICECONFIGS_* environment variables, then the user settings stored in the database.
// Written during start-up only; every subsystem reads it afterwards without a lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velmora {

struct HlsConf {
  int64_t HlsTime = 10;
  int64_t ScreenshotInterval = 60;
  std::string WorkDir;   // default: <base>/tmp/work_dir
  std::string HlsDir;    // default: <base>/data/stream
  bool UseGPU = true;
  int64_t TransVideoRate = 1000;
  std::string TransVideoScale = "-1:720";
};

struct Mongo {
  std::string Host = "127.0.0.1";
  int64_t Port = 27017;
  std::string Username;
  std::string Password;
};

struct ServiceConfigs {
  std::string ServicePort = ":80";
  HlsConf HlsConfig;
  Mongo MongoConfig;
  std::string XToken;
  std::string CloudServer = "http://127.0.0.1:80";
  std::string LedisDir;  // default: <base>/data/cache
  std::string Locale = "en-us";
  bool IsLocal = true;
  // Document store engine: "embedded" (SQLite files under DbDir) or "mongodb" (MongoConfig).
  std::string DbEngine = "embedded";
  std::string DbDir;     // default: <base>/data/db
  // Address of the diagnostics listener; loopback unless an operator opens it up.
  std::string DiagAddr = "127.0.0.1:8765";
  // The built-in administrator seeded into the account store: its e-mail (also its name)
  // and initial password. A start that finds the default password still in place warns.
  std::string AdminEmail = "admin@velmora.local";
  std::string AdminPassword = "Velmora.Admin1";
  // A 15-character access token for testing; empty means none is seeded.
  std::string TestToken;
  // Comma-separated peer addresses of reverse proxies whose X-Real-Ip / X-Forwarded-For
  // headers are believed; empty means the socket's peer address is always the client.
  std::string TrustedProxies;
};

// The process-wide configuration record.
extern ServiceConfigs CONFIGS;

// Parent of the folder holding the running executable (X for X/bin/server). Throws
// std::runtime_error with the system's message when the executable path is unavailable.
std::string BaseDirectory();

// A record holding every default, directories derived from base_dir.
ServiceConfigs DefaultConfigs(const std::string& base_dir);

// Overlays cfg with the file at path (TOML when the path ends in "toml", JSON when it ends in
// "json"; unknown keys ignored) and then with the SERVICECONFIGS_* environment variables.
// A relative path is tried against the working directory, then unchanged. Returns the
// loader's error text on failure (missing or unreadable file, a value of the wrong type).
std::optional<std::string> LoadConfigs(ServiceConfigs& cfg, const std::string& path);

// Only the environment overrides (exposed for tests).
std::optional<std::string> ApplyEnvironment(ServiceConfigs& cfg);

}  // namespace velmora
