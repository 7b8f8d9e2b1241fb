#include "auth/seed_data.h"

#include "auth/password.h"
#include "core/log.h"
#include "core/strings.h"
#include "util/ids.h"

namespace velmora::auth {

namespace {

// Namespace of the seeded ids; never change it, or a restart would seed everything again.
constexpr util::UuidBytes kSeedNamespace = {0x6f, 0x1c, 0x2a, 0x9e, 0x5d, 0x43, 0x4b, 0x8f,
                                            0x9a, 0x27, 0x3c, 0x0e, 0x8b, 0x1d, 0x7f, 0x45};

// Fixed creation time of the seeded records (2022-01-01T00:00:00Z).
constexpr int64_t kSeedTime = 1640995200;

// Runs the type's insert for each record of a seed set, ignoring duplicate keys.
template <typename R, typename InsertFn>
Status Execute(const char* set, const Json& records, InsertFn insert) {
  if (!records.is_array()) return Status::InvalidArgument(Sprintf("seed set %s is not an array", set));
  for (const auto& j : records) {
    R record;
    Status s = R::FromJson(j, &record);
    if (!s.ok()) return Status::InvalidArgument(Sprintf("seed set %s: %s", set, s.message().c_str()));
    s = insert(record);
    if (s.IsDuplicateKey()) continue;
    if (!s.ok()) return s;
  }
  return Status::OK();
}

}  // namespace

std::string SeedId(std::string_view name) {
  return util::UuidToString(util::NameUuidSha1(kSeedNamespace, std::string(name)));
}

const std::vector<std::string>& SeededApiPaths() {
  static const std::vector<std::string> paths = {
      "/apps/list", "/apps/add", "/apps/remove", "/files/mark", "/files/blocks", "/files/download",
      "/blocks/upload", "/blocks/download", "/blocks/check", "/single/get", "/single/update",
      "/single/commit", "/single/list", "/single/remove", "/audios/upload", "/videos/upload",
      "/images/upload", "/others/upload", "/recordings/commit", "/imagestore/get", "/tags/list",
      "/tags/add", "/tags/remove", "/tags/file/add", "/tags/file/remove", "/assets/upload",
      "/single/download", "/assets/list", "/assets/remove", "/assets/tag/update",
      "/assets/content/remove", "/assets/content/add", "/assets/cover/remove", "/assets/cover/add",
      "/recordings/list", "/recordings/remove", "/resources/meta/update", "/director/scripts/upload",
      "/director/scripts/list", "/director/scripts/remove", "/director/scripts/download",
      "/director/scripts/update", "/users/add", "/vl/portal/updateUserConfigs",
      // Device management.
      "/vl/mgr/device/list", "/vl/mgr/device/listDefault", "/vl/mgr/device/startPair", "/vl/mgr/device/pair",
      "/vl/mgr/device/add", "/vl/mgr/device/shutdown", "/vl/mgr/device/restart", "/vl/mgr/device/delete",
      "/vl/mgr/device/battery", "/vl/mgr/device/getMachineName", "/vl/mgr/device/changeMachineName",
      "/vl/mgr/device/sleepConfigure", "/vl/mgr/device/schemeCurrent", "/vl/mgr/device/ipConfig",
      "/vl/mgr/device/interfaces", "/vl/mgr/device/networks", "/vl/mgr/device/listAppsByIp",
      "/vl/mgr/device/localIps", "/vl/mgr/application/list", "/vl/mgr/application/listDetail",
      "/vl/mgr/application/upload", "/vl/mgr/application/install", "/vl/mgr/application/update",
      "/vl/mgr/application/updateById", "/vl/mgr/application/uninstall", "/vl/mgr/application/start",
      "/vl/mgr/application/stop", "/vl/mgr/application/restart", "/vl/mgr/application/delete",
      "/vl/mgr/application/configure", "/vl/mgr/application/checkConfigure",
      // Cover editing of single files.
      "/single/cover/add", "/single/cover/remove"};
  return paths;
}

std::string AdministratorRoleId() { return SeedId("role:Administrator"); }
std::string AdministratorUserId() { return SeedId("user:administrator"); }

namespace {

// The seeded tokens follow their settings on every start: inserting skips a record that is
// already stored, so without this a changed peer token would stay refused while the old one
// kept its rights, and a test token whose setting was emptied would stay valid for good. A
// changed value is written into the seeded record; an empty setting removes the record.
Status FollowTokenSettings(AccountStore& store, const SeedSettings& settings) {
  const std::pair<std::string, const std::string*> seeds[] = {{SeedId("xtoken:test"), &settings.test_token},
                                                              {SeedId("xtoken:peer"), &settings.x_token}};
  for (const auto& [id, value] : seeds) {
    Status s;
    if (value->empty()) {
      s = store.db().Delete(kXtokenCollection, id);
      if (s.IsNotFound()) s = Status::OK();
    } else {
      s = store.db().Update(kXtokenCollection, id, Json{{"$set", Json{{"xtoken", *value}}}});
      if (s.IsDuplicateKey() || s.IsNotFound()) {
        // Another token record already holds this value (so the seed was not inserted or
        // cannot take it): that record keeps its own rights.
        log::Warn("Seeded access token " + id + " not set: its value is already another token's.");
        s = Status::OK();
      }
    }
    if (!s.ok()) return s;
  }
  return Status::OK();
}

}  // namespace

Status PrepareAuthData(AccountStore& store, const SeedSettings& settings) {
  Status s = store.EnsureIndexes();
  if (!s.ok()) return s;

  // "Api" and "FunctionApi".
  Json apis = Json::array();
  Json api_ids = Json::array();
  for (const auto& path : SeededApiPaths()) {
    std::string id = SeedId("api:" + path);
    apis.push_back(Json{{"id", id}, {"api", path}, {"name", path}, {"createTime", kSeedTime}});
    api_ids.push_back(id);
  }
  Json functions = Json::array({Json{{"id", SeedId("function:02")}, {"bizCode", kAdminBizCode}, {"apiId", api_ids}}});

  // "Role" and "RoleFunction".
  const std::string role_id = AdministratorRoleId();
  Json roles = Json::array({Json{{"id", role_id},
                                 {"name", "Administrator"},
                                 {"description", "System Administration Group"},
                                 {"createTime", kSeedTime}}});
  Json grants = Json::array({Json{{"id", SeedId("rolefunction:02")}, {"bizCode", kAdminBizCode}, {"roleId", {role_id}}}});

  // "User" and "UserRelation". The hash is made only when the administrator is not stored
  // yet: a stored one is kept as it is either way, and a hash costs ~58 ms.
  const std::string admin_id = AdministratorUserId();
  bool admin_stored = false;
  s = store.db().CheckDoc(kUserCollection, admin_id, &admin_stored);
  if (!s.ok()) return s;
  Json users = Json::array();
  if (!admin_stored) {
    std::string hash;
    s = HashPassword(settings.admin_password, store.bcrypt_cost(), &hash);
    if (!s.ok()) return s;
    users.push_back(Json{{"id", admin_id},
                         {"name", settings.admin_email},
                         {"password", hash},
                         {"email", settings.admin_email},
                         {"phone", ""},
                         {"createTime", 0},
                         {"description", ""},
                         {"initPassword", ""},
                         {"needUpdatePassword", false},
                         {"enabled", true}});
  }
  Json relations = Json::array({Json{{"id", SeedId("relation:administrator")}, {"userId", admin_id}, {"roleId", {role_id}}}});

  // "Xtoken": an empty setting is not seeded.
  Json tokens = Json::array();
  if (!settings.test_token.empty()) {
    tokens.push_back(Json{{"id", SeedId("xtoken:test")}, {"xtoken", settings.test_token},
                          {"createTime", kSeedTime}, {"roleIds", {role_id}}});
  }
  if (!settings.x_token.empty()) {
    tokens.push_back(Json{{"id", SeedId("xtoken:peer")}, {"xtoken", settings.x_token},
                          {"createTime", kSeedTime + 1}, {"roleIds", {role_id}}});
  }

  if (s = Execute<AuthApi>("Api", apis, [&](const AuthApi& r) { return store.InsertApi(r); }); !s.ok()) return s;
  if (s = Execute<AuthFunctionApi>("FunctionApi", functions, [&](const AuthFunctionApi& r) { return store.InsertFunction(r); }); !s.ok()) return s;
  if (s = Execute<AuthRole>("Role", roles, [&](const AuthRole& r) { return store.InsertRole(r); }); !s.ok()) return s;
  if (s = Execute<AuthRoleFunction>("RoleFunction", grants, [&](const AuthRoleFunction& r) { return store.InsertRoleFunction(r); }); !s.ok()) return s;
  if (s = Execute<User>("User", users, [&](const User& r) { return store.InsertUser(r); }); !s.ok()) return s;
  if (s = Execute<UserRelation>("UserRelation", relations, [&](const UserRelation& r) { return store.InsertRelation(r); }); !s.ok()) return s;
  if (s = Execute<AuthXtoken>("Xtoken", tokens, [&](const AuthXtoken& r) { return store.InsertXtoken(r); }); !s.ok()) return s;
  return FollowTokenSettings(store, settings);
}

}  // namespace velmora::auth
