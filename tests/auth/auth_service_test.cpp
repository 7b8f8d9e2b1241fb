// The account logic: logins and the failed-login counter, the access check, sessions and
// their renewal, password changes and resets, and creating users. Time moves through the
// fixture's manual clock.
#include <latch>
#include <map>
#include <mutex>
#include <thread>

#include "auth/password.h"
#include "auth_fixture.h"

namespace velmora::auth {
namespace {

using testing::AuthFixture;
using testing::kAdminEmail;
using testing::kAdminPassword;
using testing::kTestToken;

// Drives the account service through its public calls and checks the effects in the key-value
// store, the document store and the cache tables behind it. A login writes a session key that maps
// to a user id, and the access check goes from a session or token to a cached set of paths. Failed
// logins are counted per client address, so tests use another address where counts must not mix.
// The later suite restarts the service with a spy in place of the password check, which can hold
// checks at a gate and must be opened again before waiting threads can be joined.
constexpr const char* kClient = "192.0.2.1";

class AuthServiceTest : public AuthFixture {
 protected:
  // Logs in and answers the session id (empty on failure).
  std::string LoginAs(const std::string& email, const std::string& password, Status* err = nullptr) {
    User user;
    std::string cookie;
    // The same address as kClient, so wrong passwords tried through this helper count towards the
    // same lockout.
    Status e = svc_->Login(email, password, "192.0.2.1", &user, &cookie);
    if (err) *err = e;
    if (!e.ok()) return "";
    EXPECT_EQ(cookie.rfind("vlsession=", 0), 0u);
    // The record handed to the caller carries no password hash.
    EXPECT_TRUE(user.password.empty());
    return cookie.substr(std::string("vlsession=").size());
  }
  bool Granted(const std::string& path, const std::string& session, const std::string& token) {
    // Starts as true, so a call that leaves it untouched cannot pass for a refusal. The status
    // must be ok too, which is why tests that expect an error call Authorize directly.
    bool granted = true;
    Status e = svc_->Authorize(path, session, token, &granted);
    EXPECT_TRUE(e.ok()) << e.message();
    return granted;
  }
  int64_t SessionTtlMs(const std::string& session) {
    int64_t ms = -2;
    EXPECT_TRUE(svc_->kv().TtlMs(kSessionKeyPrefix + session, &ms).ok());
    return ms;
  }
  // Has a side effect: ValidateCookie renews a session whose last renewal is more than 1800 s old,
  // so calling this can change the time left.
  bool Valid(const std::string& session) {
    bool valid = false;
    EXPECT_TRUE(svc_->ValidateCookie(session, &valid).ok());
    return valid;
  }
  // A new user that has completed the first-login reset.
  std::string ReadyUser(const std::string& email, const std::string& password) {
    // A user fresh from AddUser cannot log in until a reset has cleared needUpdatePassword. The
    // reset also sets the password the test wants.
    User u;
    EXPECT_TRUE(svc_->AddUser(email, AdministratorRoleId(), &u).ok());
    std::string token;
    EXPECT_TRUE(svc_->IssueResetToken(u.id, &token).ok());
    EXPECT_TRUE(svc_->ResetPassword(token, password).ok());
    return u.id;
  }
};

TEST_F(AuthServiceTest, LoginOutcomes) {
  Status e;
  std::string session = LoginAs(kAdminEmail, kAdminPassword, &e);
  ASSERT_TRUE(e.ok()) << e.message();
  EXPECT_EQ(session.size(), 52u);
  std::string user_id;
  // The session's key holds the user id as its value. The access check and the session calls find
  // the user through it.
  ASSERT_TRUE(svc_->kv().Get(kSessionKeyPrefix + session, &user_id).ok());
  EXPECT_EQ(user_id, AdministratorUserId());
  // The manual clock has not moved since the login, so the full lifetime can be compared exactly.
  EXPECT_EQ(SessionTtlMs(session), kSessionSeconds * 1000);

  LoginAs(kAdminEmail, "wrong.pass", &e);
  EXPECT_TRUE(e.Is(LoginBadError));
  LoginAs("nobody@velmora.test", kAdminPassword, &e);
  EXPECT_TRUE(e.Is(UserNotFoundError));

  // A disabled user with the right password.
  std::string id = ReadyUser("off@velmora.test", "Right.pass1");
  User u;
  ASSERT_TRUE(svc_->store().FindUserById(id, &u).ok());
  u.enabled = false;
  // Inserting cannot overwrite an existing user, so the change goes to the collection directly.
  ASSERT_TRUE(svc_->store().InsertUser(u).IsDuplicateKey());
  nlohmann::json doc = u.ToDoc();
  // The id is passed to Update separately, so it is taken out of the document.
  doc.erase("_id");
  ASSERT_TRUE(db_->Update(kUserCollection, id, doc).ok());
  User got;
  std::string cookie;
  e = svc_->Login("off@velmora.test", "Right.pass1", "192.0.2.1", &got, &cookie);
  EXPECT_TRUE(e.Is(UserLockedError));
  // A refused login still names the user it concerns, but gives neither a hash nor a cookie.
  EXPECT_EQ(got.id, id);
  EXPECT_TRUE(got.password.empty());
  EXPECT_TRUE(cookie.empty());
}

TEST_F(AuthServiceTest, OnlyWrongPasswordsOfStoredUsersCount) {
  const std::string addr = "198.51.100.4";
  User u;
  std::string cookie;
  // Well above the ten failures that block an address below, so counting even some of these would
  // show.
  for (int i = 0; i < 25; ++i) {
    EXPECT_TRUE(svc_->Login("ghost@velmora.test", "whatever1", addr, &u, &cookie).Is(UserNotFoundError));
  }
  bool blocked = true;
  ASSERT_TRUE(svc_->attempts().IsBlocked(addr, &blocked).ok());
  EXPECT_FALSE(blocked) << "unknown e-mail addresses never block";

  for (int i = 0; i < 10; ++i) {
    // All ten are still answered as wrong passwords. The block applies from the next attempt on.
    EXPECT_TRUE(svc_->Login(kAdminEmail, "bad.pass", addr, &u, &cookie).Is(LoginBadError));
  }
  ASSERT_TRUE(svc_->attempts().IsBlocked(addr, &blocked).ok());
  EXPECT_TRUE(blocked);
  // A blocked address is refused before its password is looked at; the count stays.
  EXPECT_TRUE(svc_->Login(kAdminEmail, kAdminPassword, addr, &u, &cookie).Is(LoginIpBlockedError));
  int64_t count = 0;
  ASSERT_TRUE(svc_->attempts().GetValue(addr, &count).ok());
  EXPECT_EQ(count, 10);
}

TEST_F(AuthServiceTest, AuthorizeJudgesExactPathsAndTokenAlone) {
  const std::string session = LoginAs(kAdminEmail, kAdminPassword);
  ASSERT_FALSE(session.empty());
  struct Case {
    const char* what;
    std::string path, session, token;
    bool granted;
  };
  // Paths are compared as they stand, with no trimming of slashes or folding of case. When a token
  // is given it decides alone: a bad one is not rescued by a good session, nor a good one spoilt
  // by an unknown session.
  const Case cases[] = {
      {"session, granted path", "/apps/list", session, "", true},
      {"session, account creation", "/users/add", session, "", true},
      {"token, granted path", "/apps/list", "", kTestToken, true},
      {"trailing slash", "/apps/list/", session, "", false},
      {"trailing slash, token", "/apps/list/", "", kTestToken, false},
      {"path not seeded", "/apps/listing", session, "", false},
      {"case differs", "/Apps/list", session, "", false},
      {"unknown token beats a good session", "/apps/list", session, "not-a-token", false},
      {"good token beats an unknown session", "/apps/list", "no-such-session", kTestToken, true},
      {"unknown session", "/apps/list", "no-such-session", "", false},
      {"nothing", "/apps/list", "", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Granted(c.path, c.session, c.token), c.granted) << c.what;
}

TEST_F(AuthServiceTest, LogoutRefusesACachedSessionAtOnce) {
  const std::string session = LoginAs(kAdminEmail, kAdminPassword);
  ASSERT_TRUE(Granted("/apps/list", session, ""));  // now cached
  EXPECT_TRUE(svc_->tables().Table(kCookieCacheTable)->Exists(session));
  ASSERT_TRUE(svc_->Logout(session).ok());
  // Logout leaves the cached set in place. The refusal below therefore shows that a cached set is
  // not enough and the session itself must still exist.
  EXPECT_TRUE(svc_->tables().Table(kCookieCacheTable)->Exists(session));
  EXPECT_FALSE(Granted("/apps/list", session, ""));
  EXPECT_FALSE(Valid(session));
}

TEST_F(AuthServiceTest, FailedLookupAnswersErrorOnceThenCachedEmptySet) {
  // A session whose user has no relation: the lookup fails with not-found.
  ASSERT_TRUE(svc_->kv().Expire(std::string(kSessionKeyPrefix) + "orphan", "user-without-relation", kSessionSeconds).ok());
  bool granted = true;
  Status e = svc_->Authorize("/apps/list", "orphan", "", &granted);
  EXPECT_TRUE(e.IsNotFound());
  EXPECT_FALSE(granted);
  // Granted also requires an ok status, so this differs from the first answer: the same refusal,
  // but no longer an error.
  EXPECT_FALSE(Granted("/apps/list", "orphan", "")) << "the empty set is cached for 600 s";
  // The clock has stood still since the last use, so the entry reaches exactly its full lifetime,
  // at which point it counts as expired.
  clock_->AdvanceSeconds(kPermissionCacheSeconds);
  e = svc_->Authorize("/apps/list", "orphan", "", &granted);
  EXPECT_TRUE(e.IsNotFound()) << "looked up again once the cached entry expired";
}

TEST_F(AuthServiceTest, PermissionCacheLivesSixHundredSecondsFromLastUse) {
  const std::string session = LoginAs(kAdminEmail, kAdminPassword);
  ASSERT_TRUE(Granted("/apps/list", session, ""));
  ASSERT_TRUE(Granted("/apps/list", "", kTestToken));
  // Grants removed from the store are seen only once the cached sets expire.
  ASSERT_TRUE(db_->Remove(kRoleFunctionCollection, nlohmann::json::object()).ok());
  // One second short of the lifetime, so the removed grants are still served from the cache.
  clock_->AdvanceSeconds(599);
  EXPECT_TRUE(Granted("/apps/list", session, ""));
  EXPECT_TRUE(Granted("/apps/list", "", kTestToken));
  // Measured from the checks just made at 599 s, this is a full lifetime even if each use restarts
  // it. The next look-up goes to the store and finds no grants.
  clock_->AdvanceSeconds(600);
  EXPECT_FALSE(Granted("/apps/list", session, ""));
  EXPECT_FALSE(Granted("/apps/list", "", kTestToken));
}

TEST_F(AuthServiceTest, RenewalIsTrackedPerSession) {
  const std::string a = LoginAs(kAdminEmail, kAdminPassword);
  clock_->AdvanceSeconds(1801);
  // This login happens just before the first session is validated. If renewal were tracked in one
  // shared time, it would make that session look fresh and leave it unrenewed.
  const std::string b = LoginAs(kAdminEmail, kAdminPassword);

  EXPECT_TRUE(Valid(a));
  EXPECT_EQ(SessionTtlMs(a), kSessionSeconds * 1000) << "more than 1800 s since its login: renewed";
  EXPECT_TRUE(Valid(b));
  EXPECT_EQ(SessionTtlMs(b), kSessionSeconds * 1000) << "fresh from its login";

  clock_->AdvanceSeconds(10);
  EXPECT_TRUE(Valid(a));
  EXPECT_TRUE(Valid(b));
  // Both sessions were last set at 1801 s and it is now 1811 s, so each has lost 10 s and
  // validating them changed nothing.
  EXPECT_EQ(SessionTtlMs(a), (kSessionSeconds - 10) * 1000) << "renewed 10 s ago: left alone";
  EXPECT_EQ(SessionTtlMs(b), (kSessionSeconds - 10) * 1000);

  clock_->AdvanceSeconds(1790);  // b: exactly 1800 s since login, not more
  EXPECT_TRUE(Valid(b));
  // 10 + 1790 = 1800 s since the login. The limit must be exceeded, so reaching it renews nothing,
  // and the single millisecond that follows is enough.
  EXPECT_EQ(SessionTtlMs(b), (kSessionSeconds - 1800) * 1000);
  clock_->AdvanceMs(1);
  EXPECT_TRUE(Valid(b));
  EXPECT_EQ(SessionTtlMs(b), kSessionSeconds * 1000);
  // An unknown session is a plain "not valid" and not an error, since the helper also expects an
  // ok status.
  EXPECT_FALSE(Valid("never-issued"));
}

TEST_F(AuthServiceTest, SessionsSurviveARestartAndExpireOnTime) {
  const std::string session = LoginAs(kAdminEmail, kAdminPassword);
  Start();  // a new AuthService on the same folders
  EXPECT_TRUE(Granted("/apps/list", session, ""));
  // The clock still stands at the login, so the expiry time is the same whether or not this call
  // renews the session.
  EXPECT_TRUE(Valid(session));
  clock_->AdvanceMs(kSessionSeconds * 1000 - 1);
  EXPECT_TRUE(Granted("/apps/list", session, "")) << "the access check does not renew";
  clock_->AdvanceMs(1);
  // The check one millisecond earlier was granted, so this shows that a permission set cached by
  // then does not outlive its session.
  EXPECT_FALSE(Granted("/apps/list", session, ""));
  EXPECT_FALSE(Valid(session));
  User u;
  EXPECT_TRUE(svc_->PopUser(session, &u).Is(UserNotFoundError));
}

TEST_F(AuthServiceTest, UpdatePasswordRules) {
  const std::string session = LoginAs(kAdminEmail, kAdminPassword);
  EXPECT_TRUE(svc_->UpdatePassword("no-such-session", "same.pass", "same.pass", kClient).Is(ResetPasswordError))
      << "same old and new is refused before the session is looked at";
  // Here the passwords differ, so the unknown session is what gets refused. The old password is
  // the right one and plays no part.
  EXPECT_TRUE(svc_->UpdatePassword("no-such-session", kAdminPassword, "New.pass1", kClient).Is(UserNotFoundError));
  // A wrong old password has its own error, distinct from the one for a failed login.
  EXPECT_TRUE(svc_->UpdatePassword(session, "wrong.old", "New.pass1", kClient).Is(ResetPasswordBadError));
  ASSERT_TRUE(svc_->UpdatePassword(session, kAdminPassword, "New.pass1", kClient).ok());
  Status e;
  LoginAs(kAdminEmail, kAdminPassword, &e);
  EXPECT_TRUE(e.Is(LoginBadError));
  EXPECT_FALSE(LoginAs(kAdminEmail, "New.pass1").empty());

  clock_->AdvanceSeconds(kSessionSeconds);
  // The old password given is the current one, so only the expiry can cause the refusal.
  EXPECT_TRUE(svc_->UpdatePassword(session, "New.pass1", "Newer.pass2", kClient).Is(UserNotFoundError))
      << "an expired session";
}

TEST_F(AuthServiceTest, ResetTokensAreSingleUseAndExpire) {
  User u;
  ASSERT_TRUE(svc_->AddUser("new@velmora.test", AdministratorRoleId(), &u).ok());
  std::string t1, t2;
  ASSERT_TRUE(svc_->IssueResetToken(u.id, &t1).ok());
  // Issuing a second token does not cancel the first. Both stay open for the same user until used
  // or expired.
  ASSERT_TRUE(svc_->IssueResetToken(u.id, &t2).ok());
  EXPECT_EQ(t1.size(), 64u);
  EXPECT_NE(t1, t2);
  EXPECT_TRUE(svc_->ResetPassword("no-such-token", "First.pass1").Is(XtokenNotfound));
  ASSERT_TRUE(svc_->ResetPassword(t1, "First.pass1").ok());
  EXPECT_TRUE(svc_->ResetPassword(t1, "Other.pass1").Is(XtokenNotfound)) << "used up";
  User stored;
  ASSERT_TRUE(svc_->store().FindUserById(u.id, &stored).ok());
  // The reset is what completes the first login: it clears the flag that makes Login refuse, and
  // stores the chosen password as a hash.
  EXPECT_FALSE(stored.needUpdatePassword);
  EXPECT_TRUE(stored.initPassword.empty());
  EXPECT_TRUE(CheckPassword("First.pass1", stored.password));

  // t2 was issued at the start, so this is the last millisecond of its life. The reset made with
  // t1 did not shorten it.
  clock_->AdvanceMs(kResetTokenSeconds * 1000 - 1);
  ASSERT_TRUE(svc_->ResetPassword(t2, "Second.pass2").ok()) << "the other token stays usable";
  std::string t3;
  ASSERT_TRUE(svc_->IssueResetToken(u.id, &t3).ok());
  clock_->AdvanceSeconds(kResetTokenSeconds);
  EXPECT_TRUE(svc_->ResetPassword(t3, "Third.pass3").Is(XtokenNotfound)) << "expired after 30 hours";
}

TEST_F(AuthServiceTest, AddUserValidatesRolesBeforeWriting) {
  // Taken before the refused calls, so that comparing afterwards shows no user or relation was
  // written, even when the first role in the list was good.
  const int64_t users = CountDocs(kUserCollection);
  const int64_t relations = CountDocs(kUserRelationCollection);
  const std::string admin_role = AdministratorRoleId();
  struct Case {
    std::string roles;
    const char* error;
  };
  // The list is split at commas, and an entry that is empty or blank is invalid: "admin,,admin"
  // fails on its middle part. Other entries are looked up as written, so an unknown role gives the
  // second message.
  const Case cases[] = {
      {admin_role + ",," + admin_role, "invalid role"},
      {" ", "invalid role"},
      {admin_role + ", ", "invalid role"},
      {"no-such-role", "role not found"},
      {admin_role + ",no-such-role", "role not found"},
      {" " + admin_role, "role not found"},  // looked up untrimmed
  };
  for (const auto& c : cases) {
    User u;
    Status e = svc_->AddUser("x@velmora.test", c.roles, &u);
    EXPECT_EQ(e.message(), c.error) << "[" << c.roles << "]";
  }
  EXPECT_EQ(CountDocs(kUserCollection), users);
  EXPECT_EQ(CountDocs(kUserRelationCollection), relations);
}

TEST_F(AuthServiceTest, AddUserMakesAUserWhoMustResetFirst) {
  User u;
  ASSERT_TRUE(svc_->AddUser("new@velmora.test", AdministratorRoleId(), &u).ok());
  // Made users have ids of 52 characters, whereas the seeded administrator's has 36. Code must not
  // assume one length.
  EXPECT_EQ(u.id.size(), 52u);
  EXPECT_EQ(u.name, "new@velmora.test");
  EXPECT_TRUE(u.password.empty());
  // The first password is given out only in this returned record, as eight letters. Further down,
  // the stored user holds just its hash.
  ASSERT_EQ(u.initPassword.size(), 8u);
  for (char ch : u.initPassword) EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(u.enabled && u.needUpdatePassword);
  EXPECT_EQ(u.createTime, clock_->UnixSeconds());

  User stored;
  ASSERT_TRUE(svc_->store().FindUserById(u.id, &stored).ok());
  EXPECT_TRUE(stored.initPassword.empty()) << "the first password is never stored";
  EXPECT_TRUE(CheckPassword(u.initPassword, stored.password));
  UserRelation rel;
  ASSERT_TRUE(svc_->store().GetRoles(u.id, &rel).ok());
  EXPECT_EQ(rel.roleIds, std::vector<std::string>{AdministratorRoleId()});

  Status e;
  User got;
  std::string cookie;
  e = svc_->Login("new@velmora.test", u.initPassword, "192.0.2.1", &got, &cookie);
  // The first password is correct, yet it opens no session. It only leads to the demand for a
  // reset, and the user is still filled in for the caller.
  EXPECT_TRUE(e.Is(LoginNeedResetPasswordError));
  EXPECT_TRUE(cookie.empty());
  EXPECT_EQ(got.id, u.id);

  // A taken address: refused, and the attempt leaves no role relation behind.
  const int64_t relations = CountDocs(kUserRelationCollection);
  User dup;
  e = svc_->AddUser("new@velmora.test", AdministratorRoleId(), &dup);
  EXPECT_TRUE(e.IsDuplicateKey());
  // The user insert is what fails on the taken address, so an unchanged count shows that no
  // relation for the refused user remained.
  EXPECT_EQ(CountDocs(kUserRelationCollection), relations);
}

// ---- Credentials that can fill the permission caches ----

TEST_F(AuthServiceTest, UnknownTokensLeaveNothingCached) {
  // The cache holds a limited number of entries, so if unknown tokens were kept, a stream of them
  // could push out sets that are in use. Each token below is different for that reason.
  auto cache = svc_->tables().Table(kXtokenCacheTable);
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(Granted("/apps/list", "", "unknown-token-" + std::to_string(i)));
  EXPECT_EQ(cache->Count(), 0u) << "a token stored nowhere is not cached";
  EXPECT_TRUE(Granted("/apps/list", "", kTestToken));
  EXPECT_EQ(cache->Count(), 1u) << "a stored token is";
}

TEST_F(AuthServiceTest, CredentialsLongerThanAnyKnownAreRefusedUnlooked) {
  // Stored anyway (as an older installation might have), these would grant: refusing them
  // shows the length is judged before any look-up.
  const std::string long_token(kLongestIssuedCredential + 1, 't');
  AuthXtoken record;
  record.id = "long-token-record";
  record.xtoken = long_token;
  record.roleIds = {AdministratorRoleId()};
  ASSERT_TRUE(svc_->store().InsertXtoken(record).ok());
  const std::string long_session(kLongestIssuedCredential + 1, 's');
  ASSERT_TRUE(svc_->kv().Expire(kSessionKeyPrefix + long_session, AdministratorUserId(), kSessionSeconds).ok());
  const std::string long_reset(kLongestIssuedCredential + 1, 'r');
  ASSERT_TRUE(svc_->kv().Expire(kResetTokenKeyPrefix + long_reset, AdministratorUserId(), kResetTokenSeconds).ok());

  EXPECT_FALSE(Granted("/apps/list", "", long_token));
  EXPECT_FALSE(Granted("/apps/list", long_session, ""));
  EXPECT_FALSE(Valid(long_session));
  User u;
  EXPECT_TRUE(svc_->PopUser(long_session, &u).Is(UserNotFoundError));
  EXPECT_TRUE(svc_->ResetPassword(long_reset, "Other.pass1").Is(XtokenNotfound));
  // Empty caches confirm that the refusals were made before any permission set was fetched.
  EXPECT_EQ(svc_->tables().Table(kXtokenCacheTable)->Count(), 0u);
  EXPECT_EQ(svc_->tables().Table(kCookieCacheTable)->Count(), 0u);

  // A credential of the longest length the server makes is still looked up.
  const std::string session = std::string(kLongestIssuedCredential, 's');
  ASSERT_TRUE(svc_->kv().Expire(kSessionKeyPrefix + session, AdministratorUserId(), kSessionSeconds).ok());
  EXPECT_TRUE(Granted("/apps/list", session, ""));
}

TEST_F(AuthServiceTest, LongSeededTokensRaiseTheBound) {
  AuthSettings settings = Settings();
  // The bound follows the configured tokens, so a long token from the settings keeps working. One
  // character more is refused.
  settings.seeds.test_token = std::string(100, 'k');
  Start(settings);
  EXPECT_TRUE(Granted("/apps/list", "", settings.seeds.test_token));
  EXPECT_FALSE(Granted("/apps/list", "", std::string(101, 'k')));
}

TEST_F(AuthServiceTest, PermissionCachesKeepTheMostRecentlyUsed) {
  AuthSettings settings = Settings();
  settings.permission_cache_entries = 2;
  Start(settings);
  std::vector<std::string> sessions;
  // All three sessions belong to the same user, yet each takes its own entry, because the cache is
  // keyed by session and not by user.
  for (int i = 0; i < 3; ++i) sessions.push_back(LoginAs(kAdminEmail, kAdminPassword));
  // Fetched after Start, since a restart replaces the service and its tables.
  auto cache = svc_->tables().Table(kCookieCacheTable);
  EXPECT_TRUE(Granted("/apps/list", sessions[0], ""));
  EXPECT_TRUE(Granted("/apps/list", sessions[1], ""));
  EXPECT_TRUE(Granted("/apps/list", sessions[0], ""));  // [1] is now the least recently used
  EXPECT_TRUE(Granted("/apps/list", sessions[2], ""));
  EXPECT_EQ(cache->Count(), 2u);
  EXPECT_TRUE(cache->Exists(sessions[0]));
  EXPECT_FALSE(cache->Exists(sessions[1]));
  EXPECT_TRUE(cache->Exists(sessions[2]));
  // Eviction costs a new look-up, not access.
  EXPECT_TRUE(Granted("/apps/list", sessions[1], "")) << "an evicted session is looked up again";
}

// ---- Password checks and the lockout ----

class PasswordCheckTest : public AuthServiceTest {
 protected:
  // Settings are read when the service starts, so the spy and the pool sizes take effect through a
  // restart. The stored users, sessions and tokens stay.
  void StartWithSpy(size_t threads, size_t queue_depth) {
    AuthSettings settings = Settings();
    settings.check_password = spy_.Hook();
    settings.password_threads = threads;
    settings.password_queue_depth = queue_depth;
    Start(settings);
  }
  // Destroyed before svc_, which belongs to the base fixture. The hook kept by the service still
  // works then, as it shares ownership of the spy's state.
  testing::CheckSpy spy_;
};

TEST_F(PasswordCheckTest, UnknownAddressCostsOneCheckOfTheSameCost) {
  StartWithSpy(1, 4);
  User admin;
  ASSERT_TRUE(svc_->store().FindUserById(AdministratorUserId(), &admin).ok());
  // The first seven characters of a bcrypt hash give its scheme and cost, and the cost sets how
  // long a check takes.
  const std::string cost_prefix = admin.password.substr(0, 7);  // "$2b$04$"
  ASSERT_EQ(cost_prefix, "$2b$04$");

  User u;
  std::string cookie;
  EXPECT_TRUE(svc_->Login("ghost@velmora.test", "whatever1", kClient, &u, &cookie).Is(UserNotFoundError));
  // With equal work in both cases, the time an answer takes does not tell whether the address is
  // stored.
  ASSERT_EQ(spy_.Checks(), 1u) << "an unknown address is checked as a stored one is";
  const std::string dummy = spy_.Hashes()[0];
  EXPECT_EQ(dummy.substr(0, 7), cost_prefix) << "against a hash of the same cost";
  EXPECT_NE(dummy, admin.password);
  EXPECT_EQ(dummy.size(), admin.password.size());

  EXPECT_TRUE(svc_->Login(kAdminEmail, "wrong.pass", kClient, &u, &cookie).Is(LoginBadError));
  ASSERT_EQ(spy_.Checks(), 2u);
  EXPECT_EQ(spy_.Hashes()[1], admin.password);

  // The counting rules stay: unknown addresses never count.
  for (int i = 0; i < 12; ++i) svc_->Login("ghost@velmora.test", "whatever1", kClient, &u, &cookie);
  int64_t count = 0;
  ASSERT_TRUE(svc_->attempts().GetValue(kClient, &count).ok());
  EXPECT_EQ(count, 1);
  // One check for the first unknown address, one for the wrong password and twelve in the loop
  // make 14, while only the wrong password was counted.
  EXPECT_EQ(spy_.Checks(), 14u);
  // Attempts under way are tracked apart from failures. This one must return to zero, or finished
  // logins would go on using up the allowance.
  EXPECT_EQ(svc_->attempts().UnderWay(kClient), 0);
}

TEST_F(PasswordCheckTest, ParallelTriesCheckNoMoreThanTheAllowance) {
  constexpr int kTries = 64;
  // With the gate closed, up to four admitted checks wait in the threads and the rest in the
  // queue, which has room for every try.
  StartWithSpy(4, kTries);  // the pool refuses nothing here: only the lockout limits
  spy_.Close();
  std::mutex mu;
  std::map<std::string, int> outcomes;
  testing::Counter refused;
  std::vector<std::thread> tries;
  for (int i = 0; i < kTries; ++i) {
    tries.emplace_back([&] {
      User u;
      std::string cookie;
      Status e = svc_->Login(kAdminEmail, "wrong.pass", kClient, &u, &cookie);
      // Tries beyond the allowance are answered as busy and not as blocked: the admitted ones have
      // not failed yet, so there are no failures to block on.
      std::string what = e.Is(LoginBadError) ? "bad password" : e.IsUnavailable() ? "busy"
                         : e.Is(LoginIpBlockedError) ? "blocked" : "other: " + e.message();
      {
        std::lock_guard lock(mu);
        ++outcomes[what];
      }
      // Counts every outcome other than a checked wrong password, unexpected ones included, so the
      // wait below does not hang on them.
      if (!e.Is(LoginBadError)) refused.Add();
    });
  }
  // Every try beyond the allowance is answered while the admitted ones are still held.
  const bool answered = refused.WaitFor(kTries - kMaxFailedLogins);
  // The gate must open before the joins, or the admitted threads would wait at it for good. The
  // result is asserted only after the joins, because leaving the test with unjoined threads would
  // end the process.
  spy_.Open();
  for (auto& t : tries) t.join();
  ASSERT_TRUE(answered) << "tries beyond the allowance waited for the checks under way";

  EXPECT_EQ(spy_.Checks(), static_cast<size_t>(kMaxFailedLogins));
  EXPECT_EQ(outcomes["bad password"], kMaxFailedLogins);
  EXPECT_EQ(outcomes["busy"], kTries - kMaxFailedLogins);
  EXPECT_EQ(svc_->attempts().UnderWay(kClient), 0);

  User u;
  std::string cookie;
  // By now the failures are recorded, so even the right password is refused, and the error is the
  // block and no longer busy.
  EXPECT_TRUE(svc_->Login(kAdminEmail, kAdminPassword, kClient, &u, &cookie).Is(LoginIpBlockedError));
  EXPECT_EQ(spy_.Checks(), static_cast<size_t>(kMaxFailedLogins)) << "a blocked address is not checked";
}

TEST_F(PasswordCheckTest, WrongOldPasswordsCountAgainstTheLoginLockout) {
  StartWithSpy(1, 4);
  const std::string session = LoginAs(kAdminEmail, kAdminPassword);
  ASSERT_FALSE(session.empty());
  User u;
  std::string cookie;
  // Five wrong logins and five wrong old passwords reach ten together, which neither group would
  // do alone.
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(svc_->Login(kAdminEmail, "wrong.pass", kClient, &u, &cookie).Is(LoginBadError));
  }
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(svc_->UpdatePassword(session, "wrong.old", "New.pass1", kClient).Is(ResetPasswordBadError));
  }
  // Noted before the two refused calls. Both use the right password, so only the block can stop
  // them.
  const size_t checks = spy_.Checks();
  EXPECT_TRUE(svc_->UpdatePassword(session, kAdminPassword, "New.pass1", kClient).Is(LoginIpBlockedError));
  EXPECT_TRUE(svc_->Login(kAdminEmail, kAdminPassword, kClient, &u, &cookie).Is(LoginIpBlockedError));
  EXPECT_EQ(spy_.Checks(), checks) << "nothing checked for a blocked address";

  // Another address is not blocked, and a right old password there is not counted.
  EXPECT_TRUE(svc_->UpdatePassword(session, kAdminPassword, "New.pass1", "192.0.2.99").ok());
  int64_t count = 0;
  // Not found means that no counter was ever made for this address, not that it stands at zero.
  EXPECT_TRUE(svc_->attempts().GetValue("192.0.2.99", &count).IsNotFound());

  clock_->AdvanceSeconds(kBlockSeconds);
  // The old password is now the one set from the other address.
  EXPECT_TRUE(svc_->UpdatePassword(session, "New.pass1", "Newer.pass2", kClient).ok()) << "the block ends";
}

TEST_F(PasswordCheckTest, FullPoolRefusesAtOnceAndCountsNothing) {
  StartWithSpy(1, 1);
  PasswordPool& pool = svc_->passwords();
  std::latch gate(1);
  ASSERT_TRUE(pool.TryPost([&] { gate.wait(); }));  // holds the one thread
  ASSERT_TRUE(pool.TryPost([&] { gate.wait(); }));  // takes the one queue slot
  // The probe confirms that the pool is full before any service call relies on it.
  EXPECT_FALSE(pool.TryPost([] {}));

  User u;
  std::string cookie;
  // The four calls are made while the pool is held and their answers kept. They return without
  // waiting for a free thread, otherwise the gate would never be reached.
  const Status busy = svc_->Login(kAdminEmail, kAdminPassword, kClient, &u, &cookie);
  const Status busy_wrong = svc_->Login(kAdminEmail, "wrong.pass", kClient, &u, &cookie);
  std::string token;
  ASSERT_TRUE(svc_->IssueResetToken(AdministratorUserId(), &token).ok());
  const Status busy_reset = svc_->ResetPassword(token, "Other.pass1");
  const Status busy_add = svc_->AddUser("later@velmora.test", AdministratorRoleId(), &u);
  gate.count_down();

  EXPECT_TRUE(busy.IsUnavailable()) << busy.message();
  EXPECT_TRUE(busy_wrong.IsUnavailable()) << busy_wrong.message();
  EXPECT_TRUE(busy_reset.IsUnavailable()) << busy_reset.message();
  EXPECT_TRUE(busy_add.IsUnavailable()) << busy_add.message();
  // None of the refused calls got as far as a check. The right password and the wrong one were
  // turned away alike.
  EXPECT_EQ(spy_.Checks(), 0u);
  int64_t count = 0;
  EXPECT_TRUE(svc_->attempts().GetValue(kClient, &count).IsNotFound()) << "a refused login is not counted";
  EXPECT_EQ(svc_->attempts().UnderWay(kClient), 0);
  // Only the seeded administrator is there: AddUser gave up before writing a user or a relation.
  EXPECT_EQ(CountDocs(kUserCollection), 1) << "nothing half-made";
  EXPECT_EQ(CountDocs(kUserRelationCollection), 1);

  // Nothing was used up: on a service whose pool has room (the stores stay), the same
  // token works.
  StartWithSpy(1, 1);
  EXPECT_TRUE(svc_->ResetPassword(token, "Other.pass1").ok()) << "the token was not used up";
  EXPECT_FALSE(LoginAs(kAdminEmail, "Other.pass1").empty());
}

}  // namespace
}  // namespace velmora::auth
