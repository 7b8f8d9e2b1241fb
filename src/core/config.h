// The configuration record ServiceConfigs: built-in defaults, then the TOML (or JSON) file,
// then the SERVICECONFIGS_* environment variables, then the user settings stored in the
// database. Start-up builds one record through those layers and then hands every subsystem
// the same read-only snapshot (std::shared_ptr<const ServiceConfigs>); there is no
// process-wide record.
#pragma once

#include <cstdint>
#include <string>

#include "util/status.h"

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
  // The HTTP front's resource bounds. Connections open at once (WebSockets included); 0
  // derives the cap from the open-file limit, less a reserve for files, the store, the logs
  // and the listener.
  int64_t MaxConnections = 0;
  // MiB that request bodies held in memory may take across all connections together; a
  // request beyond it waits for memory before its body is read. 0 means no bound.
  int64_t BodyMemoryMB = 256;
  // Seconds a whole request body may take to arrive (waiting for memory included).
  int64_t BodyTimeout = 3600;
  // Live rooms: a room nobody has joined for this many seconds is discarded (0: never).
  int64_t LiveRoomIdleTimeout = 1800;
  // WebSocket connections: bound of the outbound bytes queued for one connection; a room
  // client beyond it is thrown out (close 1008).
  int64_t WsMaxQueuedBytes = 16 * 1024 * 1024;
  // Accounts: entries kept by each permission cache (sessions, access tokens), the least
  // recently used going first; 0 means no bound.
  int64_t PermissionCacheEntries = 1024;
  // Threads that run password hashing and checking (0: one per processor), and how many
  // password checks may wait for one of them; logins beyond that are answered 503.
  int64_t PasswordThreads = 0;
  int64_t PasswordQueueDepth = 4;
  // The social cloud that shared pictures and videos go to: its base address (scheme, host,
  // optional port, no trailing "/") and the access token sent with each upload. While the
  // token is empty, shared files are recorded but never sent.
  std::string SocialCloudBase;
  std::string SocialCloudToken;
  // Device management. The key that seals stored device portal passwords (base64 of 32
  // bytes, or any text, which is hashed); empty: a random key kept in the file
  // "device-password.key" under DbDir (mode 0600), made at first start.
  std::string DevicePasswordKey;
  // The headsets' portal port, the folder for package work files, and the longest waits
  // (seconds) for an installation to end and for an application's configuration file.
  int64_t DevicePortalPort = 443;
  std::string DevicePackagesDir = "../portal/packages/";
  int64_t DeviceInstallWait = 600;
  int64_t DeviceConfigWait = 120;
  // Recording pipeline: the folder a recorder on this machine leaves its finished videos and
  // model files in; a hand-over may only name regular files inside it. Default:
  // <base>/data/recordings.
  std::string RecordingsDir;
  // Operations: whether the server counts requests, frames, blocks and tasks for GET /metrics
  // on the diagnostics listener. Off, the counters stay where they are; levels (rooms,
  // connections, queue lengths, tasks running) are still shown.
  bool Metrics = true;
};

// Parent of the folder holding the running executable (X for X/bin/server) in *out. An
// IOError with the system's message when the executable path is unavailable (*out untouched).
util::Status BaseDirectory(std::string* out);

// A record holding every default, directories derived from base_dir.
ServiceConfigs DefaultConfigs(const std::string& base_dir);

// Overlays cfg with the file at path (TOML when the path ends in "toml", JSON when it ends in
// "json"; unknown keys ignored) and then with the SERVICECONFIGS_* environment variables; an
// empty path skips the file. A relative path is tried against the working directory, then
// unchanged. On failure the message is the text start-up prints (it names the file, key or
// variable) and the kind tells the cause apart: NotFound (no file at path), IOError (not a
// regular file, unreadable), NotSupported (neither .toml nor .json), InvalidArgument (a
// syntax error, or a value of the wrong type). A failing file leaves cfg untouched; a
// failing environment variable may leave the variables before it applied.
util::Status LoadConfigs(ServiceConfigs& cfg, const std::string& path);

// Only the environment overrides (exposed for tests). InvalidArgument naming the variable
// when a value does not parse as its field's type; an empty variable changes nothing.
util::Status ApplyEnvironment(ServiceConfigs& cfg);

}  // namespace velmora
