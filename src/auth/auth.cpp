// Account start-up: the settings from the configuration and the AuthService.
#include "auth/auth.h"

#include "auth/forms.h"
#include "auth/password.h"
#include "core/log.h"
#include "net/request_helpers.h"
#include "store/kv_store.h"

namespace velmora::auth {

// Fields not set here keep their defaults: the production bcrypt cost, a null clock and a null
// check_password, which later code replaces with the real ones.
AuthSettings AuthSettings::FromConfigs(const ServiceConfigs& cfg) {
  AuthSettings s;
  s.kv_dir = cfg.LedisDir;
  s.seeds.admin_email = cfg.AdminEmail;
  s.seeds.admin_password = cfg.AdminPassword;
  s.seeds.test_token = cfg.TestToken;
  s.seeds.x_token = cfg.XToken;
  // Kept beside the configured password so that StartAuth can compare the stored administrator
  // with it, whatever AdminPassword now says.
  s.builtin_admin_password = DefaultConfigs("/").AdminPassword;
  s.trusted_proxies = net::ParseAddressList(cfg.TrustedProxies);
  // Negative settings become 0 before the cast; cast directly, -1 would turn into the largest
  // size_t. For the cache size 0 then means no bound, and for the threads one per processor.
  auto count = [](int64_t v) { return static_cast<size_t>(std::max<int64_t>(v, 0)); };
  s.permission_cache_entries = count(cfg.PermissionCacheEntries);
  s.password_threads = count(cfg.PasswordThreads);
  s.password_queue_depth = count(cfg.PasswordQueueDepth);
  return s;
}

Status AdminHasPassword(AccountStore& accounts, const std::string& password, bool* matches) {
  *matches = false;
  User admin;
  Status s = accounts.FindUserById(AdministratorUserId(), &admin);
  if (!s.ok()) return s;
  *matches = CheckPassword(password, admin.password);
  return Status::OK();
}

Status StartAuth(std::shared_ptr<store::DocumentStore> db, const AuthSettings& settings,
                 std::shared_ptr<AuthService>* out) {
  // One clock serves the key-value store, the account store and the service, so a test clock moves
  // all of them together.
  std::shared_ptr<const util::Clock> clock = settings.clock ? settings.clock : std::make_shared<util::SystemClock>();

  std::unique_ptr<store::KvStore> kv;
  Status s = store::KvStore::Open(settings.kv_dir, 0, clock, &kv);
  if (!s.ok()) {
    log::Error("open key-value store: " + s.message());
    return s;
  }

  auto accounts = std::make_shared<AccountStore>(std::move(db), clock, settings.bcrypt_cost);
  AuthService::Options options;
  options.clock = clock;
  options.bcrypt_cost = settings.bcrypt_cost;
  options.trusted_proxies = settings.trusted_proxies;
  // No credential the server knows is longer than the ones it makes or the seeded tokens.
  options.max_credential_length =
      std::max({kLongestIssuedCredential, settings.seeds.test_token.size(), settings.seeds.x_token.size()});
  options.permission_cache_entries = settings.permission_cache_entries;
  options.password_threads = settings.password_threads;
  options.password_queue_depth = settings.password_queue_depth;
  options.check_password = settings.check_password;
  // The key-value store is handed over here, while accounts stays shared because the seeding below
  // still needs it.
  auto service = std::make_shared<AuthService>(accounts, std::move(kv), options);  // builds the caches

  bool admin_was_stored = false;
  // Asked before PrepareAuthData, which may store the administrator itself; asked afterwards, a
  // first start would look like any later one.
  s = accounts->db().CheckDoc(kUserCollection, AdministratorUserId(), &admin_was_stored);
  if (!s.ok()) return Status::IOError("account seed data: " + s.message());
  s = PrepareAuthData(*accounts, settings.seeds);
  if (!s.ok()) return Status::IOError("account seed data: " + s.message());

  if (!admin_was_stored && !ValidPassword(settings.seeds.admin_password)) {
    log::Warn("The admin_password setting does not pass the login form's rule (6 to 20 letters, digits, "
              "'.' or '_'): the administrator cannot log in until it is stored with a password that does.");
  }
  if (!settings.builtin_admin_password.empty()) {
    bool is_default = false;
    // The warning is advice only: when the check itself fails, start-up goes on without it.
    if (AdminHasPassword(*accounts, settings.builtin_admin_password, &is_default).ok() && is_default) {
      log::Warn("The administrator account still has the built-in default password: change it "
                "(POST /password/update), or set admin_password before the first start.");
    }
  }
  *out = std::move(service);
  return Status::OK();
}

}  // namespace velmora::auth
