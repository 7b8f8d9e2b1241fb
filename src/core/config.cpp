/*
 * Builds the service configuration in layers: defaults derived from a base directory, then an
 * optional TOML or JSON file, then environment variables, with later layers overriding earlier
 * ones. The file loaders and the environment step share the same field tables, which pair a
 * field's names with a typed pointer into one ServiceConfigs object, so a new row makes a field
 * settable from all of them. Their setters check a value against the pointer's type and report a
 * mismatch as a Status. Loading stops at the first error, and settings a source does not mention
 * keep their earlier value.
 */
#include "core/config.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "core/strings.h"

namespace velmora {

namespace fs = std::filesystem;

using util::Status;

// Resolves the running binary through Linux's /proc link and drops two path levels, so
// /opt/app/bin/server gives /opt/app. The binary therefore has to sit one directory below the
// base. *out is written only on success.
Status BaseDirectory(std::string* out) {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Status::IOError(ec.message());
  *out = exe.parent_path().parent_path().string();
  return Status::OK();
}

// Sets only the paths that depend on base_dir; the other fields keep the initial values
// ServiceConfigs gives them. With base_dir /opt/app the database directory becomes
// /opt/app/data/db. Nothing is created on disk.
ServiceConfigs DefaultConfigs(const std::string& base_dir) {
  ServiceConfigs c;
  fs::path base(base_dir);
  c.HlsConfig.WorkDir = (base / "tmp" / "work_dir").string();
  c.HlsConfig.HlsDir = (base / "data" / "stream").string();
  c.LedisDir = (base / "data" / "cache").string();
  c.DbDir = (base / "data" / "db").string();
  c.RecordingsDir = (base / "data" / "recordings").string();
  return c;
}

namespace {

// One settable field of a record: its TOML key, its field name and where it lives.
struct FieldRef {
  std::string_view toml_key;
  std::string_view name;
  // The alternative held is the field's type, and the setters pick their conversion by it. The
  // pointers aim into the ServiceConfigs the table was built from, so a table must not be used
  // after that object is gone.
  std::variant<std::string*, int64_t*, bool*> target;
};

// A nested record: its TOML table name, its field name and its fields.
struct TableRef {
  std::string_view toml_key;
  std::string_view name;
  std::vector<FieldRef> fields;
};

// The first name is the key in TOML files; the second serves as the JSON key and, in upper case,
// in the environment variable. Renaming either one changes what existing configurations must say.
std::vector<FieldRef> TopFields(ServiceConfigs& c) {
  return {
      {"service_port", "ServicePort", &c.ServicePort},
      {"xToken", "XToken", &c.XToken},
      {"cloud_server", "CloudServer", &c.CloudServer},
      {"ledis_dir", "LedisDir", &c.LedisDir},
      {"locale", "Locale", &c.Locale},
      {"is_local", "IsLocal", &c.IsLocal},
      {"db_engine", "DbEngine", &c.DbEngine},
      {"db_dir", "DbDir", &c.DbDir},
      {"diag_addr", "DiagAddr", &c.DiagAddr},
      {"admin_email", "AdminEmail", &c.AdminEmail},
      {"admin_password", "AdminPassword", &c.AdminPassword},
      {"test_token", "TestToken", &c.TestToken},
      {"trusted_proxies", "TrustedProxies", &c.TrustedProxies},
      {"max_connections", "MaxConnections", &c.MaxConnections},
      {"body_memory_mb", "BodyMemoryMB", &c.BodyMemoryMB},
      {"body_timeout", "BodyTimeout", &c.BodyTimeout},
      {"live_room_idle_timeout", "LiveRoomIdleTimeout", &c.LiveRoomIdleTimeout},
      {"ws_max_queued_bytes", "WsMaxQueuedBytes", &c.WsMaxQueuedBytes},
      {"permission_cache_entries", "PermissionCacheEntries", &c.PermissionCacheEntries},
      {"password_threads", "PasswordThreads", &c.PasswordThreads},
      {"password_queue_depth", "PasswordQueueDepth", &c.PasswordQueueDepth},
      {"social_cloud_base", "SocialCloudBase", &c.SocialCloudBase},
      {"social_cloud_token", "SocialCloudToken", &c.SocialCloudToken},
      {"device_password_key", "DevicePasswordKey", &c.DevicePasswordKey},
      {"device_portal_port", "DevicePortalPort", &c.DevicePortalPort},
      {"device_packages_dir", "DevicePackagesDir", &c.DevicePackagesDir},
      {"device_install_wait", "DeviceInstallWait", &c.DeviceInstallWait},
      {"device_config_wait", "DeviceConfigWait", &c.DeviceConfigWait},
      {"recordings_dir", "RecordingsDir", &c.RecordingsDir},
      {"metrics", "Metrics", &c.Metrics},
  };
}

// The rows must point into the nested records of c itself, hence the references; copies would take
// the values and then be lost on return.
std::vector<TableRef> Tables(ServiceConfigs& c) {
  HlsConf& h = c.HlsConfig;
  Mongo& m = c.MongoConfig;
  return {
      {"hls_conf",
       "HlsConfig",
       {
           {"hls_time", "HlsTime", &h.HlsTime},
           {"screenshot_interval", "ScreenshotInterval", &h.ScreenshotInterval},
           {"work_dir", "WorkDir", &h.WorkDir},
           {"hls_dir", "HlsDir", &h.HlsDir},
           {"use_gpu", "UseGPU", &h.UseGPU},
           {"trans_video_rate", "TransVideoRate", &h.TransVideoRate},
           {"trans_video_scale", "TransVideoScale", &h.TransVideoScale},
       }},
      {"mongo_config",
       "MongoConfig",
       {
           {"host", "Host", &m.Host},
           {"port", "Port", &m.Port},
           {"username", "Username", &m.Username},
           {"password", "Password", &m.Password},
       }},
  };
}

// The last return needs no test because the variant has just three alternatives; a fourth would be
// reported as bool until it is added here.
const char* KindName(const FieldRef& f) {
  if (std::holds_alternative<std::string*>(f.target)) return "string";
  if (std::holds_alternative<int64_t*>(f.target)) return "integer";
  return "bool";
}

// The %.*s form takes a length with the pointer, since a string_view need not end in a null
// character. Text given for the port reads "config: cannot load string value into field
// service_port of type integer".
Status TypeError(std::string_view where, std::string_view got, const FieldRef& f) {
  return Status::InvalidArgument(Sprintf("config: cannot load %.*s value into field %.*s of type %s",
                 static_cast<int>(got.size()), got.data(), static_cast<int>(where.size()),
                 where.data(), KindName(f)));
}

// --- TOML ---------------------------------------------------------------------------------

Status SetFromToml(const FieldRef& f, const toml::node& node,
                                       std::string_view where) {
  // value_exact converts nothing, so the integer 1 is refused for a bool field. A value of the
  // wrong type falls out of its branch to the TypeError at the end.
  if (auto* s = std::get_if<std::string*>(&f.target)) {
    if (auto v = node.value_exact<std::string>()) {
      **s = *v;
      return Status::OK();
    }
  } else if (auto* i = std::get_if<int64_t*>(&f.target)) {
    if (auto v = node.value_exact<int64_t>()) {
      **i = *v;
      return Status::OK();
    }
  } else if (auto* b = std::get_if<bool*>(&f.target)) {
    if (auto v = node.value_exact<bool>()) {
      **b = *v;
      return Status::OK();
    }
  }
  std::ostringstream type;
  type << node.type();
  return TypeError(where, type.str(), f);
}

// Looks up the known fields instead of walking the file, so keys without a row in the tables are
// ignored. On an error the fields set so far stay changed in cfg, which is why LoadConfigs passes
// in a copy.
Status LoadToml(ServiceConfigs& cfg, const std::string& path) {
  toml::table root;
  try {
    root = toml::parse_file(path);
  } catch (const toml::parse_error& e) {
    std::ostringstream out;
    out << "config: " << path << ": " << e.description() << " (line " << e.source().begin.line
        << ", column " << e.source().begin.column << ")";
    return Status::InvalidArgument(out.str());
  }
  for (const FieldRef& f : TopFields(cfg)) {
    if (const toml::node* n = root.get(f.toml_key)) {
      if (Status s = SetFromToml(f, *n, f.toml_key); !s.ok()) return s;
    }
  }
  for (const TableRef& t : Tables(cfg)) {
    const toml::node* n = root.get(t.toml_key);
    if (!n) continue;
    const toml::table* tbl = n->as_table();
    if (!tbl) {
      return Status::InvalidArgument(
          Sprintf("config: %.*s must be a table", static_cast<int>(t.toml_key.size()), t.toml_key.data()));
    }
    for (const FieldRef& f : t.fields) {
      if (const toml::node* v = tbl->get(f.toml_key)) {
        std::string where = std::string(t.toml_key) + "." + std::string(f.toml_key);
        if (Status s = SetFromToml(f, *v, where); !s.ok()) return s;
      }
    }
  }
  return Status::OK();
}

// --- JSON ---------------------------------------------------------------------------------

// Keys are the field names; like the usual JSON decoders, a key matches its field
// regardless of letter case.
const nlohmann::json* FindKey(const nlohmann::json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(std::string(name)); it != obj.end()) return &*it;
  // Reached only without an exact match. Keys are visited in sorted order, so if a file has both
  // SERVICEPORT and serviceport, the upper-case one is taken for ServicePort.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualsIgnoreCase(it.key(), name)) return &*it;
  }
  return nullptr;
}

Status SetFromJson(const FieldRef& f, const nlohmann::json& v,
                                       std::string_view where) {
  // A null counts as not given, so the default or earlier value stays.
  if (v.is_null()) return Status::OK();
  if (auto* s = std::get_if<std::string*>(&f.target)) {
    if (v.is_string()) {
      **s = v.get<std::string>();
      return Status::OK();
    }
  } else if (auto* i = std::get_if<int64_t*>(&f.target)) {
    // Neither 8080.0 nor "8080" passes this test; both end in the TypeError below.
    if (v.is_number_integer()) {
      **i = v.get<int64_t>();
      return Status::OK();
    }
  } else if (auto* b = std::get_if<bool*>(&f.target)) {
    if (v.is_boolean()) {
      **b = v.get<bool>();
      return Status::OK();
    }
  }
  return TypeError(where, v.type_name(), f);
}

Status LoadJson(ServiceConfigs& cfg, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Status::IOError(Sprintf("config: open %s: %s", path.c_str(), std::strerror(errno)));
  nlohmann::json root;
  try {
    root = nlohmann::json::parse(in);
  } catch (const nlohmann::json::exception& e) {
    return Status::InvalidArgument(Sprintf("config: %s: %s", path.c_str(), e.what()));
  }
  // FindKey finds nothing in a non-object, so without this check a file holding an array would
  // load as if it simply set no fields.
  if (!root.is_object()) {
    return Status::InvalidArgument(Sprintf("config: %s: the top level must be an object", path.c_str()));
  }
  for (const FieldRef& f : TopFields(cfg)) {
    if (const auto* v = FindKey(root, f.name)) {
      if (Status s = SetFromJson(f, *v, f.name); !s.ok()) return s;
    }
  }
  for (const TableRef& t : Tables(cfg)) {
    const auto* sub = FindKey(root, t.name);
    if (!sub || sub->is_null()) continue;
    if (!sub->is_object()) {
      return Status::InvalidArgument(
          Sprintf("config: %.*s must be an object", static_cast<int>(t.name.size()), t.name.data()));
    }
    for (const FieldRef& f : t.fields) {
      if (const auto* v = FindKey(*sub, f.name)) {
        std::string where = std::string(t.name) + "." + std::string(f.name);
        if (Status s = SetFromJson(f, *v, where); !s.ok()) return s;
      }
    }
  }
  return Status::OK();
}

// --- environment --------------------------------------------------------------------------

std::string Upper(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

Status SetFromEnv(const FieldRef& f, const std::string& var) {
  const char* raw = std::getenv(var.c_str());
  if (!raw || !*raw) return Status::OK();  // an empty variable changes nothing
  std::string value = raw;
  if (auto* s = std::get_if<std::string*>(&f.target)) {
    **s = value;
    return Status::OK();
  }
  if (auto* i = std::get_if<int64_t*>(&f.target)) {
    // strtoll signals overflow through errno and does not clear it on success, hence the reset.
    // The test below then rejects numbers out of range, text without digits ("abc") and trailing
    // text ("80x", where end stops at the x).
    errno = 0;
    char* end = nullptr;
    long long n = std::strtoll(value.c_str(), &end, 10);
    if (errno != 0 || end == value.c_str() || *end != '\0') {
      return Status::InvalidArgument(Sprintf("config: environment variable %s: cannot parse %s as integer",
                                             var.c_str(), Quote(value).c_str()));
    }
    **i = n;
    return Status::OK();
  }
  // String and integer are ruled out by now, so this is the bool pointer and b cannot be null.
  // Spellings must match exactly: "True" is accepted, while "tRUE" and "yes" are errors.
  auto* b = std::get_if<bool*>(&f.target);
  static const char* kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    if (value == t) {
      **b = true;
      return Status::OK();
    }
  }
  for (const char* t : kFalse) {
    if (value == t) {
      **b = false;
      return Status::OK();
    }
  }
  return Status::InvalidArgument(
      Sprintf("config: environment variable %s: cannot parse %s as bool", var.c_str(), Quote(value).c_str()));
}

}  // namespace

// ServicePort is read from SERVICECONFIGS_SERVICEPORT, and HlsTime inside HlsConfig from
// SERVICECONFIGS_HLSCONFIG_HLSTIME. Values go straight into cfg, so on an error the variables
// handled before it have already taken effect.
Status ApplyEnvironment(ServiceConfigs& cfg) {
  const std::string prefix = "SERVICECONFIGS_";
  for (const FieldRef& f : TopFields(cfg)) {
    if (Status s = SetFromEnv(f, prefix + Upper(f.name)); !s.ok()) return s;
  }
  for (const TableRef& t : Tables(cfg)) {
    for (const FieldRef& f : t.fields) {
      if (Status s = SetFromEnv(f, prefix + Upper(t.name) + "_" + Upper(f.name)); !s.ok()) return s;
    }
  }
  return Status::OK();
}

// An empty path skips the file and applies only the environment. The environment step must stay
// last, because that is what lets a variable override the file. The messages built here name the
// path as the caller gave it.
Status LoadConfigs(ServiceConfigs& cfg, const std::string& path) {
  if (!path.empty()) {
    fs::path chosen(path);
    if (chosen.is_relative()) {
      std::error_code ec;
      fs::path in_cwd = fs::current_path(ec) / chosen;
      if (!ec && fs::exists(in_cwd, ec)) chosen = in_cwd;
    }
    std::error_code ec;
    if (!fs::exists(chosen, ec)) {
      return Status::NotFound(Sprintf("config: open %s: no such file or directory", path.c_str()));
    }
    // Opening a directory for reading can succeed on Linux, so the probe below would not catch
    // one.
    if (!fs::is_regular_file(chosen, ec)) {
      return Status::IOError(Sprintf("config: read %s: not a regular file", path.c_str()));
    }
    // Tells a file that cannot be opened from one that cannot be parsed; LoadToml alone would
    // report both as an invalid argument.
    std::ifstream probe(chosen, std::ios::binary);
    if (!probe) return Status::IOError(Sprintf("config: open %s: %s", path.c_str(), std::strerror(errno)));
    // Work on a copy so a failed load leaves the defaults untouched.
    ServiceConfigs next = cfg;
    Status loaded;
    if (EndsWith(path, "toml")) {
      loaded = LoadToml(next, chosen.string());
    } else if (EndsWith(path, "json")) {
      loaded = LoadJson(next, chosen.string());
    } else {
      loaded = Status::NotSupported(
          Sprintf("config: %s: unsupported file type (want .toml or .json)", path.c_str()));
    }
    if (!loaded.ok()) return loaded;
    // Happens before the environment step, so a variable that fails afterwards does not undo the
    // values from the file.
    cfg = std::move(next);
  }
  return ApplyEnvironment(cfg);
}

}  // namespace velmora
