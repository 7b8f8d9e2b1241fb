// Account start-up and the process-wide AuthService.
#include "auth/auth.h"

#include <mutex>

#include "auth/forms.h"
#include "auth/password.h"
#include "core/log.h"
#include "core/strings.h"

namespace velmora::auth {

namespace {

std::mutex g_mu;
std::shared_ptr<AuthService> g_service;
Handler g_guard;

}  // namespace

AuthSettings AuthSettings::FromConfigs(const ServiceConfigs& cfg) {
  AuthSettings s;
  s.kv_dir = cfg.LedisDir;
  s.seeds.admin_email = cfg.AdminEmail;
  s.seeds.admin_password = cfg.AdminPassword;
  s.seeds.test_token = cfg.TestToken;
  s.seeds.x_token = cfg.XToken;
  s.builtin_admin_password = DefaultConfigs("/").AdminPassword;
  s.trusted_proxies = ParseAddressList(cfg.TrustedProxies);
  return s;
}

Status AdminHasPassword(AccountStore& store, const std::string& password, bool* matches) {
  *matches = false;
  User admin;
  Status s = store.FindUserById(AdministratorUserId(), &admin);
  if (!s.ok()) return s;
  *matches = CheckPassword(password, admin.password);
  return Status::OK();
}

Status StartAuth(std::shared_ptr<store::DocumentStore> db, const AuthSettings& settings,
                 std::shared_ptr<AuthService>* out) {
  std::shared_ptr<const util::Clock> clock = settings.clock ? settings.clock : std::make_shared<util::SystemClock>();

  std::unique_ptr<KvStore> kv;
  Status s = KvStore::Open(settings.kv_dir, 0, clock, &kv);
  if (!s.ok()) {
    log::Error("open key-value store: " + s.message());
    return s;
  }

  auto store = std::make_shared<AccountStore>(std::move(db), clock, settings.bcrypt_cost);
  AuthService::Options options;
  options.clock = clock;
  options.bcrypt_cost = settings.bcrypt_cost;
  options.trusted_proxies = settings.trusted_proxies;
  auto service = std::make_shared<AuthService>(store, std::move(kv), options);  // builds the caches

  bool admin_was_stored = false;
  s = store->db().CheckDoc(kUserCollection, AdministratorUserId(), &admin_was_stored);
  if (!s.ok()) return Status::IOError("account seed data: " + s.message());
  s = PrepareAuthData(*store, settings.seeds);
  if (!s.ok()) return Status::IOError("account seed data: " + s.message());

  if (!admin_was_stored && !ValidPassword(settings.seeds.admin_password)) {
    log::Warn("The admin_password setting does not pass the login form's rule (6 to 20 letters, digits, "
              "'.' or '_'): the administrator cannot log in until it is stored with a password that does.");
  }
  if (!settings.builtin_admin_password.empty()) {
    bool is_default = false;
    if (AdminHasPassword(*store, settings.builtin_admin_password, &is_default).ok() && is_default) {
      log::Warn("The administrator account still has the built-in default password: change it "
                "(POST /password/update), or set admin_password before the first start.");
    }
  }
  *out = std::move(service);
  return Status::OK();
}

std::optional<std::string> OpenAuth(std::shared_ptr<store::DocumentStore> db, const ServiceConfigs& cfg) {
  std::shared_ptr<AuthService> service;
  Status s = StartAuth(std::move(db), AuthSettings::FromConfigs(cfg), &service);
  if (!s.ok()) return s.message();
  std::lock_guard lock(g_mu);
  g_service = service;
  g_guard = MakeAuthRequired(service);
  return std::nullopt;
}

std::shared_ptr<AuthService> Instance() {
  std::lock_guard lock(g_mu);
  return g_service;
}

void AuthRequired(Request& req, Response& res) {
  Handler guard;
  {
    std::lock_guard lock(g_mu);
    guard = g_guard;
  }
  if (!guard) {
    log::Error("access check called before the account start-up");
    res.Status(500);
    return;
  }
  guard(req, res);
}

void RegisterAccountRoutes(net::Router& router) {
  std::shared_ptr<AuthService> service = Instance();
  if (!service) {
    log::Error("account routes registered before the account start-up: they answer 500");
  }
  if (service) {
    RegisterAccountRoutes(router, service);
    return;
  }
  net::Group g = router.Root();
  auto unavailable = [](Request&, Response& res) { res.Status(500); };
  for (const char* path : {"/login", "/password/reset", "/logout", "/cookieValidate", "/password/update", "/users/add"}) {
    g.POST(path, unavailable);
  }
}

}  // namespace velmora::auth
