// The account logic: logins and the failed-login counter, the access check, sessions and
// their renewal, password changes and resets, and creating users. Time moves through the
// fixture's manual clock.
#include "auth/password.h"
#include "auth_fixture.h"

namespace velmora::auth {
namespace {

using testing::AuthFixture;
using testing::kAdminEmail;
using testing::kAdminPassword;
using testing::kTestToken;

class AuthServiceTest : public AuthFixture {
 protected:
  // Logs in and answers the session id (empty on failure).
  std::string LoginAs(const std::string& email, const std::string& password, Status* err = nullptr) {
    User user;
    std::string cookie;
    Status e = svc_->Login(email, password, "192.0.2.1", &user, &cookie);
    if (err) *err = e;
    if (!e.ok()) return "";
    EXPECT_EQ(cookie.rfind("vlsession=", 0), 0u);
    EXPECT_TRUE(user.password.empty());
    return cookie.substr(std::string("vlsession=").size());
  }
  bool Granted(const std::string& path, const std::string& session, const std::string& token) {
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
  bool Valid(const std::string& session) {
    bool valid = false;
    EXPECT_TRUE(svc_->ValidateCookie(session, &valid).ok());
    return valid;
  }
  // A new user that has completed the first-login reset.
  std::string ReadyUser(const std::string& email, const std::string& password) {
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
  ASSERT_TRUE(svc_->kv().Get(kSessionKeyPrefix + session, &user_id).ok());
  EXPECT_EQ(user_id, AdministratorUserId());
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
  ASSERT_TRUE(svc_->store().InsertUser(u).IsDuplicateKey());
  nlohmann::json doc = u.ToDoc();
  doc.erase("_id");
  ASSERT_TRUE(db_->Update(kUserCollection, id, doc).ok());
  User got;
  std::string cookie;
  e = svc_->Login("off@velmora.test", "Right.pass1", "192.0.2.1", &got, &cookie);
  EXPECT_TRUE(e.Is(UserLockedError));
  EXPECT_EQ(got.id, id);
  EXPECT_TRUE(got.password.empty());
  EXPECT_TRUE(cookie.empty());
}

TEST_F(AuthServiceTest, OnlyWrongPasswordsOfStoredUsersCount) {
  const std::string addr = "198.51.100.4";
  User u;
  std::string cookie;
  for (int i = 0; i < 25; ++i) {
    EXPECT_TRUE(svc_->Login("ghost@velmora.test", "whatever1", addr, &u, &cookie).Is(UserNotFoundError));
  }
  bool blocked = true;
  ASSERT_TRUE(svc_->attempts().IsBlocked(addr, &blocked).ok());
  EXPECT_FALSE(blocked) << "unknown e-mail addresses never block";

  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(svc_->Login(kAdminEmail, "bad.pass", addr, &u, &cookie).Is(LoginBadError));
  }
  ASSERT_TRUE(svc_->attempts().IsBlocked(addr, &blocked).ok());
  EXPECT_TRUE(blocked);
  // A successful login (checked by the service before Login) leaves the count alone.
  EXPECT_TRUE(svc_->Login(kAdminEmail, kAdminPassword, addr, &u, &cookie).ok());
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
  EXPECT_FALSE(Granted("/apps/list", "orphan", "")) << "the empty set is cached for 600 s";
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
  clock_->AdvanceSeconds(599);
  EXPECT_TRUE(Granted("/apps/list", session, ""));
  EXPECT_TRUE(Granted("/apps/list", "", kTestToken));
  clock_->AdvanceSeconds(600);
  EXPECT_FALSE(Granted("/apps/list", session, ""));
  EXPECT_FALSE(Granted("/apps/list", "", kTestToken));
}

TEST_F(AuthServiceTest, RenewalIsTrackedPerSession) {
  const std::string a = LoginAs(kAdminEmail, kAdminPassword);
  clock_->AdvanceSeconds(1801);
  const std::string b = LoginAs(kAdminEmail, kAdminPassword);

  EXPECT_TRUE(Valid(a));
  EXPECT_EQ(SessionTtlMs(a), kSessionSeconds * 1000) << "more than 1800 s since its login: renewed";
  EXPECT_TRUE(Valid(b));
  EXPECT_EQ(SessionTtlMs(b), kSessionSeconds * 1000) << "fresh from its login";

  clock_->AdvanceSeconds(10);
  EXPECT_TRUE(Valid(a));
  EXPECT_TRUE(Valid(b));
  EXPECT_EQ(SessionTtlMs(a), (kSessionSeconds - 10) * 1000) << "renewed 10 s ago: left alone";
  EXPECT_EQ(SessionTtlMs(b), (kSessionSeconds - 10) * 1000);

  clock_->AdvanceSeconds(1790);  // b: exactly 1800 s since login, not more
  EXPECT_TRUE(Valid(b));
  EXPECT_EQ(SessionTtlMs(b), (kSessionSeconds - 1800) * 1000);
  clock_->AdvanceMs(1);
  EXPECT_TRUE(Valid(b));
  EXPECT_EQ(SessionTtlMs(b), kSessionSeconds * 1000);
  EXPECT_FALSE(Valid("never-issued"));
}

TEST_F(AuthServiceTest, SessionsSurviveARestartAndExpireOnTime) {
  const std::string session = LoginAs(kAdminEmail, kAdminPassword);
  Start();  // a new AuthService on the same folders
  EXPECT_TRUE(Granted("/apps/list", session, ""));
  EXPECT_TRUE(Valid(session));
  clock_->AdvanceMs(kSessionSeconds * 1000 - 1);
  EXPECT_TRUE(Granted("/apps/list", session, "")) << "the access check does not renew";
  clock_->AdvanceMs(1);
  EXPECT_FALSE(Granted("/apps/list", session, ""));
  EXPECT_FALSE(Valid(session));
  User u;
  EXPECT_TRUE(svc_->PopUser(session, &u).Is(UserNotFoundError));
}

TEST_F(AuthServiceTest, UpdatePasswordRules) {
  const std::string session = LoginAs(kAdminEmail, kAdminPassword);
  EXPECT_TRUE(svc_->UpdatePassword("no-such-session", "same.pass", "same.pass").Is(ResetPasswordError))
      << "same old and new is refused before the session is looked at";
  EXPECT_TRUE(svc_->UpdatePassword("no-such-session", kAdminPassword, "New.pass1").Is(UserNotFoundError));
  EXPECT_TRUE(svc_->UpdatePassword(session, "wrong.old", "New.pass1").Is(ResetPasswordBadError));
  ASSERT_TRUE(svc_->UpdatePassword(session, kAdminPassword, "New.pass1").ok());
  Status e;
  LoginAs(kAdminEmail, kAdminPassword, &e);
  EXPECT_TRUE(e.Is(LoginBadError));
  EXPECT_FALSE(LoginAs(kAdminEmail, "New.pass1").empty());

  clock_->AdvanceSeconds(kSessionSeconds);
  EXPECT_TRUE(svc_->UpdatePassword(session, "New.pass1", "Newer.pass2").Is(UserNotFoundError))
      << "an expired session";
}

TEST_F(AuthServiceTest, ResetTokensAreSingleUseAndExpire) {
  User u;
  ASSERT_TRUE(svc_->AddUser("new@velmora.test", AdministratorRoleId(), &u).ok());
  std::string t1, t2;
  ASSERT_TRUE(svc_->IssueResetToken(u.id, &t1).ok());
  ASSERT_TRUE(svc_->IssueResetToken(u.id, &t2).ok());
  EXPECT_EQ(t1.size(), 64u);
  EXPECT_NE(t1, t2);
  EXPECT_TRUE(svc_->ResetPassword("no-such-token", "First.pass1").Is(XtokenNotfound));
  ASSERT_TRUE(svc_->ResetPassword(t1, "First.pass1").ok());
  EXPECT_TRUE(svc_->ResetPassword(t1, "Other.pass1").Is(XtokenNotfound)) << "used up";
  User stored;
  ASSERT_TRUE(svc_->store().FindUserById(u.id, &stored).ok());
  EXPECT_FALSE(stored.needUpdatePassword);
  EXPECT_TRUE(stored.initPassword.empty());
  EXPECT_TRUE(CheckPassword("First.pass1", stored.password));

  clock_->AdvanceMs(kResetTokenSeconds * 1000 - 1);
  ASSERT_TRUE(svc_->ResetPassword(t2, "Second.pass2").ok()) << "the other token stays usable";
  std::string t3;
  ASSERT_TRUE(svc_->IssueResetToken(u.id, &t3).ok());
  clock_->AdvanceSeconds(kResetTokenSeconds);
  EXPECT_TRUE(svc_->ResetPassword(t3, "Third.pass3").Is(XtokenNotfound)) << "expired after 30 hours";
}

TEST_F(AuthServiceTest, AddUserValidatesRolesBeforeWriting) {
  const int64_t users = CountDocs(kUserCollection);
  const int64_t relations = CountDocs(kUserRelationCollection);
  const std::string admin_role = AdministratorRoleId();
  struct Case {
    std::string roles;
    const char* error;
  };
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
  EXPECT_EQ(u.id.size(), 52u);
  EXPECT_EQ(u.name, "new@velmora.test");
  EXPECT_TRUE(u.password.empty());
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
  EXPECT_TRUE(e.Is(LoginNeedResetPasswordError));
  EXPECT_TRUE(cookie.empty());
  EXPECT_EQ(got.id, u.id);

  // A taken address: refused, and the attempt leaves no role relation behind.
  const int64_t relations = CountDocs(kUserRelationCollection);
  User dup;
  e = svc_->AddUser("new@velmora.test", AdministratorRoleId(), &dup);
  EXPECT_TRUE(e.IsDuplicateKey());
  EXPECT_EQ(CountDocs(kUserRelationCollection), relations);
}

}  // namespace
}  // namespace velmora::auth
