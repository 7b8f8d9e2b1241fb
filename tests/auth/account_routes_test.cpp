// The account routes and the access check over real HTTP on loopback: the newcomer's path
// from the administrator's login to a guarded call, the forms' answers, the lockout and
// which client address it counts.
#include <nlohmann/json.hpp>

#include <thread>

#include "auth/forms.h"
#include "auth_fixture.h"
#include "core/log.h"
#include "core/strings.h"
#include "support/loopback_front.h"
#include "net/request_helpers.h"

namespace velmora::auth {
namespace {

using nlohmann::json;
using testing::AuthFixture;
using testing::kAdminEmail;
using testing::kAdminPassword;
using velmora::testing::Fetch;
using velmora::testing::HttpAnswer;
using velmora::testing::HttpCall;

// Puts the fixture's AuthService behind an HTTP front on loopback and adds helpers that send forms
// and read answers. The routes are bound to the svc_ of the moment, so a test that calls Start
// with new settings must call Serve after it. No cookies are kept between requests: each one
// carries just the headers it is given.
class AccountRoutesTest : public AuthFixture {
 protected:
  void SetUp() override {
    AuthFixture::SetUp();
    Serve();
  }
  // (Re)builds the front on the current AuthService, with one guarded content route.
  void Serve() {
    // The previous front goes first, so two of them never exist side by side.
    front_.reset();
    auto router = std::make_shared<net::Router>();
    const Handler guard = MakeAuthRequired(svc_);
    RegisterAccountRoutes(*router, svc_, guard);
    // The body "inside" can only come from behind the guard, so seeing it proves that the request
    // was let through.
    router->Root().POST("/apps/list", guard, [](Request&, Response& res) { res.Text(200, "inside"); });
    // Needs neither credential nor password check, so it shows whether HTTP workers are still
    // free.
    router->Root().GET("/ping", [](Request&, Response& res) { res.Text(200, "pong"); });
    // The 4 is the number of HTTP workers; the password pool test relies on sending more logins
    // than that.
    front_ = std::make_unique<velmora::testing::LoopbackFront>(router, velmora::testing::LoopbackFrontOptions{1, 4, {}});
    base_ = front_->base_url();
  }

  // Fields are sent in the given order. Only values are escaped, so field names must be plain
  // text; headers is taken by value because the content type is appended to it.
  HttpAnswer Post(const std::string& path, const std::vector<std::pair<std::string, std::string>>& form,
                  std::vector<std::string> headers = {}) {
    std::string body;
    for (const auto& [k, v] : form) {
      if (!body.empty()) body += "&";
      body += k + "=" + Escape(v);
    }
    headers.push_back("Content-Type: application/x-www-form-urlencoded");
    return Fetch(HttpCall{"POST", base_ + path, headers, body, {}});
  }
  // Percent-encodes everything but letters, digits and ". _ -", so "a@b" becomes "a%40b". The
  // unsigned char keeps isalnum within its allowed range and gives bytes above 127 two hex digits.
  static std::string Escape(const std::string& v) {
    std::string out;
    for (unsigned char c : v) {
      if (std::isalnum(c) || c == '.' || c == '_' || c == '-') out += static_cast<char>(c);
      else out += Sprintf("%%%02X", c);
    }
    return out;
  }
  // The envelope of an answer (HTTP status 200 is part of the envelope's contract).
  static json Envelope(const HttpAnswer& a) {
    // Refusals such as 10400 or 20602 also travel with HTTP 200, so tests tell them apart by
    // "code". Answers with another status must be parsed without this helper.
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.Header("content-type"), "application/json; charset=utf-8");
    // With exceptions off, a body that is not JSON yields a discarded value instead of throwing
    // here.
    return json::parse(a.body, nullptr, false);
  }
  // Gives the session id, or an empty string when the answer set no session cookie. For
  // "vlsession=abc; Path=/" start becomes 10, the ';' is at 13, and the 3 characters between are
  // returned; without a ';' the rest of the header is taken.
  static std::string SessionOf(const HttpAnswer& a) {
    std::string c = a.Header("set-cookie");
    size_t start = c.find("vlsession=");
    if (start == std::string::npos) return "";
    start += 10;
    return c.substr(start, c.find(';', start) - start);
  }
  // The unrelated cookie in front makes the server find its own by name, not by position.
  static std::string Cookie(const std::string& session) { return "Cookie: theme=dark; vlsession=" + session; }

  HttpAnswer Login(const std::string& email, const std::string& password, std::vector<std::string> headers = {}) {
    return Post("/login", {{"email", email}, {"password", password}}, std::move(headers));
  }

  std::unique_ptr<velmora::testing::LoopbackFront> front_;
  std::string base_;
};

// One story in which each step needs the one before: the administrator's session creates the user,
// the first password yields only reset tokens, a reset makes a real login possible, and logout
// ends that session again.
TEST_F(AccountRoutesTest, NewcomerPathFromAdministratorToGuardedCall) {
  // The administrator logs in.
  HttpAnswer a = Login(kAdminEmail, kAdminPassword);
  json env = Envelope(a);
  ASSERT_EQ(env["code"], 10200) << a.body;
  EXPECT_EQ(env["msg"], "Succeeded");
  const std::string admin_session = SessionOf(a);
  ASSERT_EQ(admin_session.size(), 52u);
  const std::string set_cookie = a.Header("set-cookie");
  for (const char* attr : {"; HttpOnly", "; SameSite=Lax", "; Path=/"}) {
    EXPECT_NE(set_cookie.find(attr), std::string::npos) << attr;
  }
  // A reference into env: read it only until env receives the next answer.
  const json& admin = env["data"];
  EXPECT_EQ(admin["email"], kAdminEmail);
  EXPECT_FALSE(admin.contains("password"));
  // The flag is absent, not false, for an account that needs no reset; the new user below has it
  // set to true.
  EXPECT_FALSE(admin.contains("needUpdatePassword"));
  EXPECT_EQ(admin["enabled"], true);
  EXPECT_EQ(admin["description"], "");
  ASSERT_EQ(admin["extra"]["Roles"].size(), 1u);
  EXPECT_EQ(admin["extra"]["Roles"][0]["name"], "Administrator");
  EXPECT_EQ(admin["extra"]["Roles"][0]["id"], AdministratorRoleId());

  // It creates a user.
  a = Post("/users/add", {{"email", "newcomer@velmora.test"}, {"roleIds", AdministratorRoleId()}},
           {Cookie(admin_session)});
  env = Envelope(a);
  ASSERT_EQ(env["code"], 10200) << a.body;
  const json& created = env["data"];
  // Copied out because env is overwritten by the logins that need this password.
  const std::string first_password = created["initPassword"];
  EXPECT_EQ(first_password.size(), 8u);
  EXPECT_EQ(created["needUpdatePassword"], true);
  EXPECT_EQ(created["enabled"], true);
  EXPECT_EQ(created["extra"], json::object());
  EXPECT_FALSE(created.contains("password"));

  // The user's first login asks for a reset, twice, each time with a new token.
  std::string tokens[2];
  for (auto& token : tokens) {
    a = Login("newcomer@velmora.test", first_password);
    env = Envelope(a);
    // The password is right, yet this is no login: the answer carries a reset token and no session
    // cookie.
    ASSERT_EQ(env["code"], 20601) << a.body;
    EXPECT_EQ(a.Header("set-cookie"), "");
    token = env["data"]["extra"]["XUpdateToken"];
    EXPECT_EQ(token.size(), 64u);
  }
  EXPECT_NE(tokens[0], tokens[1]);

  // Each token works once, also after the other one was used.
  a = Post("/password/reset", {{"x_update_token", tokens[0]}, {"password", "Interim.pass1"}});
  EXPECT_EQ(Envelope(a)["code"], 10200) << a.body;
  a = Post("/password/reset", {{"x_update_token", tokens[0]}, {"password", "Again.pass1"}});
  EXPECT_EQ(Envelope(a)["code"], 10500) << "a used token";
  // The second token still works although the first has already changed the password, and the last
  // reset decides which password counts.
  a = Post("/password/reset", {{"x_update_token", tokens[1]}, {"password", "Final.pass_2"}});
  EXPECT_EQ(Envelope(a)["code"], 10200) << a.body;

  // The user logs in and calls a guarded route with the cookie; a token works as well.
  a = Login("newcomer@velmora.test", "Final.pass_2");
  env = Envelope(a);
  ASSERT_EQ(env["code"], 10200) << a.body;
  const std::string session = SessionOf(a);
  ASSERT_FALSE(session.empty());
  a = Post("/apps/list", {}, {Cookie(session)});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "inside");
  // Sent without a cookie, so the token alone opens the route.
  a = Post("/apps/list", {}, {std::string("xtoken: ") + testing::kPeerToken});
  EXPECT_EQ(a.body, "inside");

  a = Post("/cookieValidate", {}, {Cookie(session)});
  EXPECT_EQ(Envelope(a)["data"], true);
  a = Post("/logout", {}, {Cookie(session)});
  EXPECT_EQ(Envelope(a)["code"], 10200);
  // Logout ends the session on the server and leaves the client's cookie alone; the same cookie is
  // sent again below to show that it no longer counts.
  EXPECT_EQ(a.Header("set-cookie"), "");
  a = Post("/cookieValidate", {}, {Cookie(session)});
  EXPECT_EQ(Envelope(a)["data"], false);
  a = Post("/apps/list", {}, {Cookie(session)});
  EXPECT_EQ(a.status, 401);
}

// The guard answers with a plain HTTP status and an empty body, not with the JSON envelope of the
// account routes.
TEST_F(AccountRoutesTest, AccessCheckAnswersBareStatuses) {
  const std::string session = SessionOf(Login(kAdminEmail, kAdminPassword));
  ASSERT_FALSE(session.empty());
  // Plants a session whose user has no role relation: the session itself is found, but looking up
  // its permissions fails.
  ASSERT_TRUE(svc_->kv().Expire(std::string(kSessionKeyPrefix) + "orphan", "user-without-relation", kSessionSeconds).ok());
  struct Case {
    const char* what;
    std::vector<std::string> headers;
    long status;
  };
  // The order matters for the last two rows: the first "orphan" request fails in the lookup with
  // 500, the second finds the cached empty permission set and gets 401. The token row shows that a
  // bad xtoken is final, with no fallback to the valid cookie.
  const Case cases[] = {
      {"no credential", {}, 401},
      {"blank credentials", {"xtoken:  ", "Cookie: vlsession= "}, 401},
      {"unknown session", {Cookie("nope")}, 401},
      {"unknown token beats a good session", {"xtoken: nope", Cookie(session)}, 401},
      {"good token", {std::string("xtoken: ") + testing::kTestToken}, 200},
      {"good session", {Cookie(session)}, 200},
      {"failed permission lookup", {Cookie("orphan")}, 500},
      {"then its empty set is cached", {Cookie("orphan")}, 401},
  };
  for (const auto& c : cases) {
    HttpAnswer a = Post("/apps/list", {}, c.headers);
    EXPECT_EQ(a.status, c.status) << c.what;
    if (c.status != 200) {
      EXPECT_EQ(a.body, "") << c.what;
    }
  }
  // The account creation route is guarded the same way.
  HttpAnswer a = Post("/users/add", {{"email", "x@velmora.test"}, {"roleIds", AdministratorRoleId()}});
  EXPECT_EQ(a.status, 401);
  // Only the administrator exists, so the refused call created no user.
  EXPECT_EQ(CountDocs(kUserCollection), 1);
}

// Each row is one request, and all rows share one server and one session. A row must therefore
// neither change an account nor add more failed attempts, or the two counts at the end no longer
// hold.
TEST_F(AccountRoutesTest, FormAnswers) {
  const std::string session = SessionOf(Login(kAdminEmail, kAdminPassword));
  ASSERT_FALSE(session.empty());
  const std::string role = AdministratorRoleId();
  struct Case {
    const char* what;
    std::string path;
    std::vector<std::pair<std::string, std::string>> form;
    std::vector<std::string> headers;
    int code;
    json data;
  };
  // The rows also fix the order of the checks. Equal passwords give 20606 even with an unknown
  // session, so they are compared before the session is looked up; with different passwords the
  // same session gives 10500. Malformed input is refused with 10400 and a text in data, while most
  // later failures leave data null.
  const Case cases[] = {
      {"login without password", "/login", {{"email", kAdminEmail}}, {}, 10400, "email and password must be present."},
      {"login with 5-character password", "/login", {{"email", kAdminEmail}, {"password", "abcde"}}, {}, 10400, "Invalid email or password."},
      {"login with a bad e-mail", "/login", {{"email", "not-an-email"}, {"password", "abcdef"}}, {}, 10400, "Invalid email or password."},
      {"login with a symbol in the password", "/login", {{"email", kAdminEmail}, {"password", "abc@def"}}, {}, 10400, "Invalid email or password."},
      {"login with unknown e-mail", "/login", {{"email", "who@velmora.test"}, {"password", "abcdef"}}, {}, 20602, nullptr},
      {"reset without token", "/password/reset", {{"password", "abcdef"}}, {}, 10400, "Missing parameters."},
      {"reset with short password", "/password/reset", {{"password", "abc"}, {"x_update_token", "t"}}, {}, 10400, "Invalid parameters."},
      {"reset with unknown token", "/password/reset", {{"password", "abcdef"}, {"x_update_token", "t"}}, {}, 10500, nullptr},
      {"logout without cookie", "/logout", {}, {}, 10400, "Request param is null."},
      {"cookie check without cookie", "/cookieValidate", {}, {}, 10200, false},
      {"update without new password", "/password/update", {{"originalPass", "abcdef"}}, {Cookie(session)}, 10400, "Missing parameters."},
      {"update with long password", "/password/update", {{"originalPass", "abcdef"}, {"newPass", std::string(21, 'a')}}, {Cookie(session)}, 10400, "Invalid parameters."},
      {"update without cookie", "/password/update", {{"originalPass", "abcdef"}, {"newPass", "abcdefg"}}, {}, 10400, "missing credential."},
      {"update to the same password", "/password/update", {{"originalPass", "abcdef"}, {"newPass", "abcdef"}}, {Cookie("unknown")}, 20606, nullptr},
      {"update with a wrong old password", "/password/update", {{"originalPass", "abcdef"}, {"newPass", "abcdefg"}}, {Cookie(session)}, 20607, nullptr},
      {"update with an unknown session", "/password/update", {{"originalPass", "abcdef"}, {"newPass", "abcdefg"}}, {Cookie("unknown")}, 10500, nullptr},
      {"add without roles", "/users/add", {{"email", "n@velmora.test"}}, {Cookie(session)}, 10400, "email and roleIds must be present."},
      {"add with a bad e-mail", "/users/add", {{"email", "n@"}, {"roleIds", role}}, {Cookie(session)}, 10400, "Invalid email or roleIds."},
      {"add with an empty role", "/users/add", {{"email", "n@velmora.test"}, {"roleIds", role + ",,"}}, {Cookie(session)}, 10500, nullptr},
      {"add with an unknown role", "/users/add", {{"email", "n@velmora.test"}, {"roleIds", "r0"}}, {Cookie(session)}, 10500, nullptr},
      {"add the administrator again", "/users/add", {{"email", kAdminEmail}, {"roleIds", role}}, {Cookie(session)}, 10506,
       Sprintf("User '%s' already exists.", kAdminEmail)},
  };
  for (const auto& c : cases) {
    HttpAnswer a = Post(c.path, c.form, c.headers);
    json env = Envelope(a);
    EXPECT_EQ(env["code"], c.code) << c.what << ": " << a.body;
    EXPECT_EQ(env["data"], c.data) << c.what;
  }
  int64_t count = 0;
  // Failures are counted per client address, here loopback. Logins with malformed input or an
  // unknown e-mail must leave the counter alone.
  ASSERT_TRUE(svc_->attempts().GetValue("127.0.0.1", &count).ok());
  EXPECT_EQ(count, 1) << "the wrong old password alone counts as a failed login";
  // None of the refused add rows stored a user, not even the one whose role list starts with a
  // valid id.
  EXPECT_EQ(CountDocs(kUserCollection), 1);
}

TEST_F(AccountRoutesTest, UpdatePasswordOverHttp) {
  const std::string session = SessionOf(Login(kAdminEmail, kAdminPassword));
  HttpAnswer a = Post("/password/update", {{"originalPass", kAdminPassword}, {"newPass", "Brand.new_1"}}, {Cookie(session)});
  EXPECT_EQ(Envelope(a)["code"], 10200) << a.body;
  // A login with the old password must fail, which shows that it was replaced and not merely
  // joined by the new one.
  EXPECT_EQ(Envelope(Login(kAdminEmail, kAdminPassword))["code"], 20602);
  EXPECT_EQ(Envelope(Login(kAdminEmail, "Brand.new_1"))["code"], 10200);
}

// The login uses the correct first password, which would give 20601 for an enabled user, so 10500
// can only come from the disabled flag.
TEST_F(AccountRoutesTest, DisabledUserGetsInternalError) {
  User u;
  ASSERT_TRUE(svc_->AddUser("off@velmora.test", AdministratorRoleId(), &u).ok());
  // Written straight to the database; $set changes this one field and leaves the rest of the user
  // as AddUser stored it.
  ASSERT_TRUE(db_->Update(kUserCollection, u.id, json{{"$set", {{"enabled", false}}}}).ok());
  json env = Envelope(Login("off@velmora.test", u.initPassword));
  EXPECT_EQ(env["code"], 10500);
}

// The tenth failure is still answered as a wrong password; the block shows from the next attempt
// on. Each attempt claims another address in its headers, so if those were believed, ten addresses
// would have one failure each and nothing would be blocked.
TEST_F(AccountRoutesTest, TenthWrongPasswordBlocksEvenTheRightOne) {
  // Headers from an untrusted peer do not change the counted address.
  for (int i = 0; i < 10; ++i) {
    json env = Envelope(Login(kAdminEmail, "wrong.pass", {Sprintf("X-Real-Ip: 203.0.113.%d", i),
                                                          Sprintf("X-Forwarded-For: 198.51.100.%d", i)}));
    EXPECT_EQ(env["code"], 20602) << "attempt " << i + 1;
  }
  EXPECT_EQ(Envelope(Login(kAdminEmail, kAdminPassword))["code"], 20603);
  EXPECT_EQ(Envelope(Login(kAdminEmail, kAdminPassword, {"X-Real-Ip: 203.0.113.200"}))["code"], 20603);

  // Each refused attempt restarts the 600 second block. Blocked at 0, the login at 599 is refused
  // and extends it, so the one at 1198 is refused as well; 600 quiet seconds later, at 1798, the
  // login succeeds.
  clock_->AdvanceSeconds(599);
  EXPECT_EQ(Envelope(Login(kAdminEmail, kAdminPassword))["code"], 20603) << "and the block is extended";
  clock_->AdvanceSeconds(599);
  EXPECT_EQ(Envelope(Login(kAdminEmail, kAdminPassword))["code"], 20603);
  clock_->AdvanceSeconds(600);
  EXPECT_EQ(Envelope(Login(kAdminEmail, kAdminPassword))["code"], 10200);
}

TEST_F(AccountRoutesTest, TrustedProxyHeadersNameTheClient) {
  AuthSettings s = Settings();
  // Loopback is the address the test client connects from, so listing it makes the server believe
  // the client's headers. The blanks and the trailing comma check that the list is parsed
  // leniently.
  s.trusted_proxies = net::ParseAddressList(" 10.9.9.9 , 127.0.0.1,");
  Start(s);
  Serve();
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(Envelope(Login(kAdminEmail, "wrong.pass", {"X-Forwarded-For: 203.0.113.7, 10.9.9.9"}))["code"], 20602);
  }
  // The block follows the client's address whichever header names it, and the neighbouring address
  // .8 stays free.
  EXPECT_EQ(Envelope(Login(kAdminEmail, kAdminPassword, {"X-Real-Ip: 203.0.113.7"}))["code"], 20603);
  EXPECT_EQ(Envelope(Login(kAdminEmail, kAdminPassword, {"X-Real-Ip: 203.0.113.8"}))["code"], 10200);
  EXPECT_EQ(Envelope(Login(kAdminEmail, kAdminPassword, {"X-Real-Ip:  ", "X-Forwarded-For: 203.0.113.7"}))["code"], 20603)
      << "a blank X-Real-Ip falls back to X-Forwarded-For";
  EXPECT_EQ(Envelope(Login(kAdminEmail, kAdminPassword))["code"], 10200) << "the proxy itself is not blocked";
}

// Sends known secrets through the account routes and the guard, on good and failing paths, and
// then searches the log file for each of them.
TEST_F(AccountRoutesTest, SecretsNeverReachTheLog) {
  const std::string log_path = (dir_.path() / "auth.log").string();
  // FINEST lets the most detailed messages through, so these are searched too.
  const std::string xml = "<logging><filter enabled=\"true\"><tag>file</tag><type>file</type><level>FINEST</level>"
                          "<property name=\"filename\">" + log_path + "</property></filter></logging>";
  ASSERT_TRUE(log::LoadConfiguration(dir_.Write("log.xml", xml).string()));
  // The destructor also runs when an ASSERT leaves the test early, so logging to this file does
  // not carry on into later tests.
  struct Restore {
    ~Restore() { log::Shutdown(); }
  } restore;

  // A restart where the stored administrator still has the built-in default password.
  AuthSettings settings = Settings();
  // Matching the stored password makes the start log its warning about the default password, one
  // of the texts expected below.
  settings.builtin_admin_password = kAdminPassword;
  Start(settings);
  Serve();

  // Grows along the way, as the session, first password and token are known only once the server
  // has issued them.
  std::vector<std::string> secrets = {kAdminPassword, "wrong.pass"};
  HttpAnswer a = Login(kAdminEmail, "wrong.pass");
  const std::string session = SessionOf(Login(kAdminEmail, kAdminPassword));
  secrets.push_back(session);
  a = Post("/users/add", {{"email", "n@velmora.test"}, {"roleIds", AdministratorRoleId()}}, {Cookie(session)});
  const std::string first = Envelope(a)["data"]["initPassword"];
  secrets.push_back(first);
  const std::string token = Envelope(Login("n@velmora.test", first))["data"]["extra"]["XUpdateToken"];
  secrets.push_back(token);
  Post("/password/reset", {{"x_update_token", token}, {"password", "Final.pass_2"}});
  Post("/password/reset", {{"x_update_token", token}, {"password", "Final.pass_3"}});  // used up: logged
  secrets.insert(secrets.end(), {"Final.pass_2", "Final.pass_3"});
  Post("/password/update", {{"originalPass", "Bad.old_1"}, {"newPass", "New.pass_1"}}, {Cookie("no-such-session")});
  Post("/apps/list", {}, {"xtoken: unknown-token-text"});
  // As in the access check test, a session without a role relation makes the permission lookup
  // fail, which writes a log line.
  ASSERT_TRUE(svc_->kv().Expire(std::string(kSessionKeyPrefix) + "orphan-session-id", "no-relation", 100).ok());
  Post("/apps/list", {}, {Cookie("orphan-session-id")});  // failed lookup: logged
  secrets.insert(secrets.end(), {"Bad.old_1", "New.pass_1", "no-such-session", "orphan-session-id", "unknown-token-text"});
  Post("/logout", {}, {Cookie(session)});

  // Records may still be buffered; without the flush the file could be read too early.
  log::Flush();
  const std::string text = velmora::testing::ReadFile(log_path);
  // These four texts prove that the failing paths did log something; an empty file would otherwise
  // pass the search for secrets.
  EXPECT_NE(text.find("built-in default password"), std::string::npos) << text;
  EXPECT_NE(text.find("Password is not correct."), std::string::npos) << text;
  EXPECT_NE(text.find("x_update_token is not found."), std::string::npos) << text;
  EXPECT_NE(text.find("access check of /apps/list failed"), std::string::npos) << text;
  for (const auto& secret : secrets) {
    // An empty string is found in every text, so it would be reported as logged; it means that an
    // earlier step failed.
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(text.find(secret), std::string::npos) << "logged: " << secret;
  }
  // "$2b$" is the opening of a bcrypt hash, so this one search covers the hashes of all accounts.
  EXPECT_EQ(text.find("$2b$"), std::string::npos) << "a hash was logged";
}

// Holds every password check so that the pool fills up, then expects two logins to wait, four to
// be refused at once with 503, and an unrelated route to answer meanwhile.
TEST_F(AccountRoutesTest, LoginsBeyondThePasswordPoolAnswer503AndOtherRoutesKeepWorking) {
  testing::CheckSpy spy;
  AuthSettings settings = Settings();
  settings.check_password = spy.Hook();
  // One running plus one queued check makes two places; six logins leave 6 - 2 = 4 without one.
  settings.password_threads = 1;
  settings.password_queue_depth = 1;
  Start(settings);
  Serve();  // four HTTP workers

  // More logins than workers, while every password check is held.
  spy.Close();
  constexpr int kLogins = 6;
  // Sized before the threads start, and each thread writes only its own element, so no lock is
  // needed.
  std::vector<HttpAnswer> answers(kLogins);
  testing::Counter answered;
  std::vector<std::thread> logins;
  for (int i = 0; i < kLogins; ++i) {
    logins.emplace_back([&, i] {
      // An exception leaving a thread's function would end the whole test program; its text goes
      // into the body, where the checks below print it.
      try {
        answers[i] = Login(kAdminEmail, kAdminPassword);
      } catch (const std::exception& e) {
        answers[i].body = e.what();
      }
      answered.Add();
    });
  }
  // The pool admits one running and one waiting check; the other logins are answered now.
  const bool refused_at_once = spy.WaitForChecks(1) && answered.WaitFor(kLogins - 2);
  HttpAnswer ping;
  if (refused_at_once) ping = Fetch(HttpCall{"GET", base_ + "/ping", {}, {}, {}});
  // Must come before the joins, since the two admitted logins cannot finish while their checks are
  // held.
  spy.Open();
  for (auto& t : logins) t.join();
  ASSERT_TRUE(refused_at_once) << "logins beyond the pool's queue were not answered while it was full";
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, "pong");

  int ok = 0, busy = 0;
  for (const auto& a : answers) {
    // Parsed directly because Envelope expects status 200.
    if (a.status == 503) {
      ++busy;
      EXPECT_EQ(a.Header("retry-after"), "1");
      json env = json::parse(a.body, nullptr, false);
      EXPECT_EQ(env["code"], 10503) << a.body;
      EXPECT_EQ(env["msg"], "Service unavailable");
      EXPECT_EQ(a.Header("set-cookie"), "");
    } else {
      json env = Envelope(a);
      EXPECT_EQ(env["code"], 10200) << a.body;
      ++ok;
    }
  }
  EXPECT_EQ(ok, 2);
  EXPECT_EQ(busy, kLogins - 2);
  // The refused logins never reached a password check; they were turned away at the queue.
  EXPECT_EQ(spy.Checks(), 2u);
}

// Password changes and logins feed the same counter per address, so ten wrong old passwords block
// both forms.
TEST_F(AccountRoutesTest, WrongOldPasswordsBlockLikeWrongLogins) {
  const std::string session = SessionOf(Login(kAdminEmail, kAdminPassword));
  ASSERT_FALSE(session.empty());
  for (int i = 0; i < 10; ++i) {
    HttpAnswer a = Post("/password/update", {{"originalPass", "Wrong.old_1"}, {"newPass", "Brand.new_1"}}, {Cookie(session)});
    EXPECT_EQ(Envelope(a)["code"], 20607) << "attempt " << i + 1;
  }
  HttpAnswer a = Post("/password/update", {{"originalPass", kAdminPassword}, {"newPass", "Brand.new_1"}}, {Cookie(session)});
  EXPECT_EQ(Envelope(a)["code"], 20603) << "even the right old password, once blocked";
  EXPECT_EQ(Envelope(Login(kAdminEmail, kAdminPassword))["code"], 20603) << "and the login of the same address";
  // The test clock stands still between advances, so the refused attempts above extended the block
  // from this same moment, and one full period is enough. The login then uses the old password,
  // which the blocked change left in place.
  clock_->AdvanceSeconds(kBlockSeconds);
  EXPECT_EQ(Envelope(Login(kAdminEmail, kAdminPassword))["code"], 10200);
}

TEST_F(AccountRoutesTest, HugeUnknownTokensAreRefusedAndNotCached) {
  for (int i = 0; i < 20; ++i) {
    // The letter runs from 'a' to 't', making 20 different tokens; repeating one would add at most
    // one cache entry and prove little.
    HttpAnswer a = Post("/apps/list", {}, {"xtoken: " + std::string(30000, static_cast<char>('a' + i))});
    EXPECT_EQ(a.status, 401);
  }
  HttpAnswer a = Post("/apps/list", {}, {"xtoken: short-but-unknown"});
  EXPECT_EQ(a.status, 401);
  // Unknown tokens leave no entry, neither long nor short, so made-up ones cannot make the cache
  // grow.
  EXPECT_EQ(svc_->tables().Table(kXtokenCacheTable)->Count(), 0u);
}

// The rows mark the limits. A password has 6 to 20 characters: 5 and 21 fail, 6 and 20 pass, and a
// blank or '@' is refused. An e-mail needs something before the '@'; a domain of one label is
// accepted, one with an empty label as in "b..c" is not.
TEST(FormRulesTest, EmailAndPassword) {
  struct Case {
    const char* text;
    bool email, password;
  };
  const Case cases[] = {
      {"a@b.c", true, false},       {"first.last+tag@mail.example.org", true, false},
      {"a@localhost", true, false}, {"a.b_c1", false, true},
      {"abcde", false, false},      {"12345678901234567890", false, true},
      {"123456789012345678901", false, false}, {"@b.c", false, false},
      {"a@b..c", false, false},     {"pass word", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidEmail(c.text), c.email) << c.text;
    EXPECT_EQ(ValidPassword(c.text), c.password) << c.text;
  }
}

}  // namespace
}  // namespace velmora::auth
