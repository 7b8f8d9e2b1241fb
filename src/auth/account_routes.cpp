// The account services: each reads its form fields, checks them, calls the auth logic and
// answers in the envelope.
#include "auth/account_routes.h"

#include "auth/forms.h"
#include "core/envelope.h"
#include "core/log.h"
#include "core/strings.h"
#include "net/request_helpers.h"

namespace velmora::auth {

namespace {

using cons::WriteInternalError;
using cons::WriteJson;
using cons::WriteJsonData;
using net::ClientAddress;
using net::CookieValue;

// The session cookie carries no expiry (a browser session cookie); the session itself ends
// with its time to live in the key-value store. Scripts cannot read it, and cross-site
// sub-requests do not carry it.
constexpr const char* kCookieAttributes = "; Path=/; HttpOnly; SameSite=Lax";

// When the password checks are busy (the pool is full, or the address's allowance is taken by
// checks under way) the answer is HTTP 503 with Retry-After and the envelope 10503: the
// client may simply try again. True when s was that and the answer is written.
bool AnsweredBusy(Response& res, const Status& s) {
  // Only an unavailable status is handled here. Anything else, success included, returns false
  // with the response untouched, so the caller goes on to its own checks.
  if (!s.IsUnavailable()) return false;
  WriteJson(res, cons::SERVICE_UNAVAILABLE);
  // Set after WriteJson, so 503 is what stands whatever status the envelope writer leaves.
  res.status = 503;
  res.SetHeader("Retry-After", "1");
  return true;
}

// Answers a login in stages: form checks, the login itself, the roles, then the cookie. Each stage
// that fails writes its own answer and returns, so exactly one envelope is written per request.
void LoginService(AuthService& svc, Request& req, Response& res) {
  const std::string email = req.Value("email");
  const std::string password = req.Value("password");
  if (email.empty() || password.empty()) {
    log::Error(Sprintf("login form: field %s is required", email.empty() ? "email" : "password"));
    WriteJsonData(res, cons::BAD_REQUEST, "email and password must be present.");
    return;
  }
  // A malformed email and a malformed password get the same text, so the reply does not say which
  // of the two was refused. Neither reaches Login.
  if (!ValidEmail(email) || !ValidPassword(password)) {
    WriteJsonData(res, cons::BAD_REQUEST, "Invalid email or password.");
    return;
  }
  const std::string client = ClientAddress(req, svc.options().trusted_proxies);
  User user;
  std::string cookie;
  // Login checks the address's block and books the password check in one step.
  Status s = svc.Login(email, password, client, &user, &cookie);
  if (s.Is(LoginIpBlockedError)) {
    WriteJson(res, cons::TOO_MANY_FAILED_LOGIN_ATTEMPTS);
    return;
  }
  // Has to run before the general failure branch below, which would turn a busy answer into an
  // internal error.
  if (AnsweredBusy(res, s)) return;
  // This outcome is an error status, yet it relies on Login having filled user: the id is needed
  // to issue the token and the record goes into the reply. No session cookie is set on this path.
  if (s.Is(LoginNeedResetPasswordError)) {
    std::string token;
    if (Status ts = svc.IssueResetToken(user.id, &token); !ts.ok()) {
      WriteInternalError(res, "reset token not stored", ts);
      return;
    }
    // The token travels inside the user's JSON. The client hands it back as the x_update_token
    // field, which ResetPasswordService reads.
    user.extra["XUpdateToken"] = token;
    WriteJsonData(res, cons::LOGIN_FAILED, user.ToJson());
    return;
  }
  if (!s.ok()) {
    const std::string context = Sprintf("login of %s from %s failed", email.c_str(), client.c_str());
    // An unknown user and a wrong password share one envelope code. Only the log line, through the
    // status message, keeps them apart.
    if (s.Is(UserNotFoundError) || s.Is(LoginBadError)) {
      log::Error(context + ": " + s.message());
      WriteJson(res, cons::USER_NOT_EXISTS_OR_INVALID_PASSWORD);
    } else {
      WriteInternalError(res, context, s);
    }
    return;
  }

  UserRelation relation;
  // NotFound is not singled out here: a user without a relation record gets the internal error and
  // no cookie, although Login has succeeded.
  if (s = svc.store().GetRoles(user.id, &relation); !s.ok()) {
    WriteInternalError(res, "roles of user " + user.id, s);
    return;
  }
  OrderedJson roles = OrderedJson::array();
  for (const auto& role_id : relation.roleIds) {
    AuthRole role;
    s = svc.store().FindRoleById(role_id, &role);
    // A role id whose record is gone is left out and does not fail the login: with ids a, b and c
    // and no record for b, the reply lists a and c.
    if (s.IsNotFound()) continue;
    if (!s.ok()) {
      WriteInternalError(res, "role find error", s);
      return;
    }
    roles.push_back(role.ToJson());
  }
  user.extra["Roles"] = std::move(roles);
  // Emptied before ToJson, so this reply carries neither the description nor the initial password.
  // Only the local copy changes, not the stored record.
  user.description.clear();
  user.initPassword.clear();
  // Added only once every role lookup has passed, so a login answered with an error sends no
  // cookie. The attributes are appended to the string Login produced.
  res.headers.Add("Set-Cookie", cookie + kCookieAttributes);
  WriteJsonData(res, cons::SUCCEEDED, user.ToJson());
}

// Needs no session: the token alone tells the auth logic whose password to set.
void ResetPasswordService(AuthService& svc, Request& req, Response& res) {
  const std::string password = req.Value("password");
  const std::string token = req.Value("x_update_token");
  if (password.empty() || token.empty()) {
    WriteJsonData(res, cons::BAD_REQUEST, "Missing parameters.");
    return;
  }
  if (!ValidPassword(password)) {
    WriteJsonData(res, cons::BAD_REQUEST, "Invalid parameters.");
    return;
  }
  if (Status s = svc.ResetPassword(token, password); !s.ok()) {
    // Busy is asked first, as the one failure the client may simply repeat. All others share the
    // internal error answer.
    if (AnsweredBusy(res, s)) return;
    WriteInternalError(res, "password reset failed", s);
    return;
  }
  WriteJson(res, cons::SUCCEEDED);
}

// A missing cookie is a bad request here, whereas ValidateCookieService takes it as an ordinary
// "not logged in".
void LogoutService(AuthService& svc, Request& req, Response& res) {
  const std::string session = CookieValue(req, kCookieName);
  if (session.empty()) {
    WriteJsonData(res, cons::BAD_REQUEST, RequestParameterError.text);
    return;
  }
  if (Status s = svc.Logout(session); !s.ok()) {
    WriteInternalError(res, "logout failed", s);
    return;
  }
  WriteJson(res, cons::SUCCEEDED);
}

// The answer is the boolean in the envelope's data. A check that could not be made is reported as
// an error and not as false, so a store failure does not look like an ended session.
void ValidateCookieService(AuthService& svc, Request& req, Response& res) {
  const std::string session = CookieValue(req, kCookieName);
  if (session.empty()) {
    WriteJsonData(res, cons::SUCCEEDED, false);
    return;
  }
  bool valid = false;
  if (Status s = svc.ValidateCookie(session, &valid); !s.ok()) {
    WriteInternalError(res, "session check failed", s);
    return;
  }
  WriteJsonData(res, cons::SUCCEEDED, valid);
}

void UpdatePasswordService(AuthService& svc, Request& req, Response& res) {
  const std::string old_password = req.Value("originalPass");
  const std::string new_password = req.Value("newPass");
  if (old_password.empty() || new_password.empty()) {
    WriteJsonData(res, cons::BAD_REQUEST, "Missing parameters.");
    return;
  }
  // The old password goes through the same form check, so one that does not fit the rules is
  // refused before any password check is booked.
  if (!ValidPassword(old_password) || !ValidPassword(new_password)) {
    WriteJsonData(res, cons::BAD_REQUEST, "Invalid parameters.");
    return;
  }
  const std::string session = CookieValue(req, kCookieName);
  if (session.empty()) {
    WriteJsonData(res, cons::BAD_REQUEST, "missing credential.");
    return;
  }
  // The address goes along because the per-address limits apply here too: the call can come back
  // busy or with LoginIpBlockedError, just as Login can.
  const std::string client = ClientAddress(req, svc.options().trusted_proxies);
  Status s = svc.UpdatePassword(session, old_password, new_password, client);
  if (AnsweredBusy(res, s)) return;
  if (s.ok()) {
    WriteJson(res, cons::SUCCEEDED);
  } else if (s.Is(LoginIpBlockedError)) {
    WriteJson(res, cons::TOO_MANY_FAILED_LOGIN_ATTEMPTS);
  } else if (s.Is(ResetPasswordBadError)) {
    WriteJson(res, cons::OLD_PASSWORD_NOT_CORRECT);
  } else if (s.Is(ResetPasswordError)) {
    WriteJson(res, cons::RESET_PASSWORD_ERROR);
  } else {
    WriteInternalError(res, "password update failed", s);
  }
}

// Only the presence of roleIds is checked here. The raw string is handed to the auth logic, which
// fills user for the reply.
void AddUserService(AuthService& svc, Request& req, Response& res) {
  const std::string email = req.Value("email");
  const std::string role_ids = req.Value("roleIds");
  if (email.empty() || role_ids.empty()) {
    WriteJsonData(res, cons::BAD_REQUEST, "email and roleIds must be present.");
    return;
  }
  if (!ValidEmail(email)) {
    WriteJsonData(res, cons::BAD_REQUEST, "Invalid email or roleIds.");
    return;
  }
  User user;
  Status s = svc.AddUser(email, role_ids, &user);
  // Told apart before the general failure branch, so an email already taken answers a conflict and
  // not an internal error.
  if (s.IsDuplicateKey()) {
    WriteJsonData(res, cons::CONFLICT, Sprintf("User '%s' already exists.", email.c_str()));
    return;
  }
  if (AnsweredBusy(res, s)) return;
  if (!s.ok()) {
    WriteInternalError(res, Sprintf("adding user %s failed", email.c_str()), s);
    return;
  }
  WriteJsonData(res, cons::SUCCEEDED, user.ToJson());
}

// Binds a service to the instance.
template <typename Fn>
Handler Bind(std::shared_ptr<AuthService> svc, Fn fn) {
  // The closure shares ownership of the service and holds fn by value, so it can outlive the
  // registration call. svc must not be null: it is dereferenced on each request.
  return [svc = std::move(svc), fn](Request& req, Response& res) { fn(*svc, req, res); };
}

}  // namespace

Handler MakeAuthRequired(std::shared_ptr<AuthService> service) {
  return [svc = std::move(service)](Request& req, Response& res) {
    const std::string token = req.headers.Get("xtoken");
    const std::string session = CookieValue(req, kCookieName);
    // Blank credentials count as absent, so a header of spaces is a 401 without a store lookup.
    // One credential is enough to go on, and both are passed on untrimmed.
    if (TrimSpace(token).empty() && TrimSpace(session).empty()) {
      res.Status(401);
      return;
    }
    bool granted = false;
    // The guard answers bare statuses, not the envelope: it is not an account service.
    if (Status s = svc->Authorize(req.path, session, token, &granted); !s.ok()) {
      // Logs the path and the reason, but neither the token nor the session.
      log::Error(Sprintf("access check of %s failed: %s", req.path.c_str(), s.message().c_str()));
      res.Status(500);
      return;
    }
    if (!granted) res.Status(401);
  };
}

void RegisterAccountRoutes(net::Router& router, std::shared_ptr<AuthService> service, Handler guard) {
  net::Group g = router.Root();
  // Each Bind gets its own copy of the service pointer, so service must not be moved from before
  // the last route is added.
  g.POST("/login", Bind(service, LoginService));
  g.POST("/password/reset", Bind(service, ResetPasswordService));
  g.POST("/logout", Bind(service, LogoutService));
  g.POST("/cookieValidate", Bind(service, ValidateCookieService));
  g.POST("/password/update", Bind(service, UpdatePasswordService));
  // Handlers run in the order given, so the guard has to stand before the service. It is used once
  // and can be moved.
  g.POST("/users/add", std::move(guard), Bind(service, AddUserService));
}

}  // namespace velmora::auth
