// The configuration loader on a fuzzed file. Text whose first non-blank byte is '{' is read
// as a .json file, anything else as a .toml file. Checked: a file that fails leaves the record
// exactly as it was and says why (InvalidArgument); a TOML file that loads has put every
// documented key of the right type into its field, and one holding a documented key of
// another type does not load.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <toml++/toml.h>

#include "core/config.h"
#include "fuzz_check.h"

// Each input is written to a file in a private temporary directory, loaded over a copy of the
// defaults, and judged against a second reading of the same bytes by toml++. The key table drives
// that judgement: each row ties a TOML name to a pointer to member, from which the expected node
// type and the field to compare are both derived at compile time. The directory is made on first
// use and reused, so its one-time setup has to come before the first load. JSON input gets only
// the failure checks, as the key comparison needs a TOML tree.
extern char** environ;

namespace fs = std::filesystem;
using velmora::ServiceConfigs;

namespace {

using Target = std::variant<std::string ServiceConfigs::*, int64_t ServiceConfigs::*, bool ServiceConfigs::*,
                            std::string velmora::HlsConf::*, int64_t velmora::HlsConf::*, bool velmora::HlsConf::*,
                            std::string velmora::Mongo::*, int64_t velmora::Mongo::*>;

// The pointer type in field carries both the owning struct and the value type. FieldEquals finds
// the owner from that type and not from table, so the two must agree in every row.
struct Key {
  const char* table;  // nullptr at the top level
  const char* name;
  Target field;
};

// The documented keys of the TOML file.
const std::vector<Key>& Keys() {
  // Built once, on the first call. A row added here extends the type and value checks, but Same
  // has its own list of fields and must be extended separately.
  static const std::vector<Key> keys = {
      {nullptr, "service_port", &ServiceConfigs::ServicePort},
      {nullptr, "xToken", &ServiceConfigs::XToken},
      {nullptr, "cloud_server", &ServiceConfigs::CloudServer},
      {nullptr, "ledis_dir", &ServiceConfigs::LedisDir},
      {nullptr, "locale", &ServiceConfigs::Locale},
      {nullptr, "is_local", &ServiceConfigs::IsLocal},
      {nullptr, "db_engine", &ServiceConfigs::DbEngine},
      {nullptr, "db_dir", &ServiceConfigs::DbDir},
      {nullptr, "diag_addr", &ServiceConfigs::DiagAddr},
      {nullptr, "admin_email", &ServiceConfigs::AdminEmail},
      {nullptr, "admin_password", &ServiceConfigs::AdminPassword},
      {nullptr, "test_token", &ServiceConfigs::TestToken},
      {nullptr, "trusted_proxies", &ServiceConfigs::TrustedProxies},
      {"hls_conf", "hls_time", &velmora::HlsConf::HlsTime},
      {"hls_conf", "screenshot_interval", &velmora::HlsConf::ScreenshotInterval},
      {"hls_conf", "work_dir", &velmora::HlsConf::WorkDir},
      {"hls_conf", "hls_dir", &velmora::HlsConf::HlsDir},
      {"hls_conf", "use_gpu", &velmora::HlsConf::UseGPU},
      {"hls_conf", "trans_video_rate", &velmora::HlsConf::TransVideoRate},
      {"hls_conf", "trans_video_scale", &velmora::HlsConf::TransVideoScale},
      {"mongo_config", "host", &velmora::Mongo::Host},
      {"mongo_config", "port", &velmora::Mongo::Port},
      {"mongo_config", "username", &velmora::Mongo::Username},
      {"mongo_config", "password", &velmora::Mongo::Password},
  };
  return keys;
}

// Left undefined, so only pointers to members, matched by the specialization below, compile.
template <typename M>
struct Member;
template <typename C, typename V>
struct Member<V C::*> {
  using Owner = C;
  using Value = V;
};

// The TOML type a field takes.
toml::node_type TypeOf(const Target& t) {
  return std::visit(
      [](auto member) {
        using V = typename Member<decltype(member)>::Value;
        // Whatever is neither string nor int64_t ends up as boolean, so a new value type in Target
        // needs its own branch here.
        if constexpr (std::is_same_v<V, std::string>) return toml::node_type::string;
        else if constexpr (std::is_same_v<V, int64_t>) return toml::node_type::integer;
        else return toml::node_type::boolean;
      },
      t);
}

// Compares the field of cfg with a TOML value of the field's type.
bool FieldEquals(const ServiceConfigs& cfg, const Target& t, const toml::node& n) {
  return std::visit(
      [&](auto member) {
        using Owner = typename Member<decltype(member)>::Owner;
        using V = typename Member<decltype(member)>::Value;
        // Chosen at compile time for each alternative of Target. A further owner struct would
        // reach the last branch and fail to compile, because the pointer types differ.
        const Owner* owner;
        if constexpr (std::is_same_v<Owner, ServiceConfigs>) owner = &cfg;
        else if constexpr (std::is_same_v<Owner, velmora::HlsConf>) owner = &cfg.HlsConfig;
        else owner = &cfg.MongoConfig;
        // value_exact does no conversion: a node of another type gives an empty optional, and the
        // comparison is then false.
        auto got = n.value_exact<V>();
        return got && *got == owner->*member;
      },
      t);
}

bool Same(const ServiceConfigs& a, const ServiceConfigs& b) {
  const auto& ha = a.HlsConfig;
  const auto& hb = b.HlsConfig;
  const auto& ma = a.MongoConfig;
  const auto& mb = b.MongoConfig;
  // A field left out of this chain could be changed by a failed load without being noticed.
  return a.ServicePort == b.ServicePort && a.XToken == b.XToken && a.CloudServer == b.CloudServer &&
         a.LedisDir == b.LedisDir && a.Locale == b.Locale && a.IsLocal == b.IsLocal && a.DbEngine == b.DbEngine &&
         a.DbDir == b.DbDir && a.DiagAddr == b.DiagAddr && a.AdminEmail == b.AdminEmail &&
         a.AdminPassword == b.AdminPassword && a.TestToken == b.TestToken && a.TrustedProxies == b.TrustedProxies &&
         ha.HlsTime == hb.HlsTime && ha.ScreenshotInterval == hb.ScreenshotInterval && ha.WorkDir == hb.WorkDir &&
         ha.HlsDir == hb.HlsDir && ha.UseGPU == hb.UseGPU && ha.TransVideoRate == hb.TransVideoRate &&
         ha.TransVideoScale == hb.TransVideoScale && ma.Host == mb.Host && ma.Port == mb.Port &&
         ma.Username == mb.Username && ma.Password == mb.Password;
}

const fs::path& Dir() {
  static const fs::path dir = [] {
    // The loader applies SERVICECONFIGS_* variables after the file: none may be set here.
    std::vector<std::string> names;
    // Names are collected first and removed afterwards, because unsetenv alters the array this
    // loop walks.
    for (char** e = environ; *e; ++e) {
      // 15 is the length of the prefix. The copy stops before the '=', as unsetenv wants a bare
      // name: "SERVICECONFIGS_X=1" yields "SERVICECONFIGS_X".
      if (std::strncmp(*e, "SERVICECONFIGS_", 15) == 0) names.emplace_back(*e, std::strcspn(*e, "="));
    }
    for (const auto& n : names) ::unsetenv(n.c_str());
    std::string tmpl = (fs::temp_directory_path() / "velmora-fuzz-config-XXXXXX").string();
    // mkdtemp replaces the X's in place, so tmpl holds the real directory name from here on.
    if (!::mkdtemp(tmpl.data())) std::abort();
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(Dir(), ec);
    });
    return fs::path(tmpl);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // For " \n{" first is 2 and the input counts as JSON. Empty or all-blank input gives npos, which
  // must be tested before indexing, and goes the TOML way.
  const size_t first = text.find_first_not_of(" \t\r\n");
  const bool json = first != std::string_view::npos && text[first] == '{';
  const fs::path file = Dir() / (json ? "service_conf.json" : "service_conf.toml");
  {
    // The file name is reused between runs, so truncation keeps the tail of a longer earlier input
    // out. The enclosing block closes the stream, flushing it before the loader opens the file.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    FUZZ_CHECK(out.good());
  }

  const ServiceConfigs defaults = velmora::DefaultConfigs("/base");
  // The loader works on a copy, leaving defaults untouched as the reference for Same.
  ServiceConfigs cfg = defaults;
  const velmora::util::Status s = velmora::LoadConfigs(cfg, file.string());
  if (!s.ok()) {
    FUZZ_CHECK(s.IsInvalidArgument());
    FUZZ_CHECK(!s.message().empty());
    FUZZ_CHECK(Same(cfg, defaults));
  }
  if (json) return 0;

  toml::table root;
  try {
    // Parsed from memory, independently of the loader, to serve as the reference.
    root = toml::parse(text);
  } catch (const toml::parse_error&) {
    // Text that toml++ rejects must have been refused by the loader too.
    FUZZ_CHECK(!s.ok());
    return 0;
  }
  bool wrong_type = false;
  for (const Key& k : Keys()) {
    const toml::node* n = nullptr;
    if (!k.table) {
      n = root.get(k.name);
    } else if (const toml::node* t = root.get(k.table)) {
      if (!t->is_table()) {
        // With "hls_conf = 1" no key can be looked up inside, so the load must fail just as for a
        // mistyped key.
        wrong_type = true;
        continue;
      }
      n = t->as_table()->get(k.name);
    }
    // An absent key or table is no error and sets no expectation about the field.
    if (!n) continue;
    if (n->type() != TypeOf(k.field)) {
      wrong_type = true;
      continue;
    }
    // After a failed load the fields still hold defaults, so comparing them with the file would be
    // meaningless.
    if (s.ok()) FUZZ_CHECK(FieldEquals(cfg, k.field, *n));
  }
  // Holds in both directions: a mistyped key must fail the load, and a file that parses with no
  // mistyped key must load. It has to follow the loop, since any row can set wrong_type.
  FUZZ_CHECK(s.ok() == !wrong_type);
  return 0;
}
