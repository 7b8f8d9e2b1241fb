// The account services: each reads its form fields, checks them, calls the auth logic and
// answers in the envelope.
#include "auth/account_routes.h"

#include "auth/forms.h"
#include "core/envelope.h"
#include "core/log.h"
#include "core/strings.h"

namespace velmora::auth {

namespace {

using cons::WriteJson;
using cons::WriteJsonData;

// The session cookie carries no expiry (a browser session cookie); the session itself ends
// with its time to live in the key-value store. Scripts cannot read it, and cross-site
// sub-requests do not carry it.
constexpr const char* kCookieAttributes = "; Path=/; HttpOnly; SameSite=Lax";

void LoginService(AuthService& svc, Request& req, Response& res) {
  const std::string email = req.Value("email");
  const std::string password = req.Value("password");
  if (email.empty() || password.empty()) {
    log::Error(Sprintf("login form: field %s is required", email.empty() ? "email" : "password"));
    WriteJsonData(res, cons::BAD_REQUEST, "email and password must be present.");
    return;
  }
  if (!ValidEmail(email) || !ValidPassword(password)) {
    WriteJsonData(res, cons::BAD_REQUEST, "Invalid email or password.");
    return;
  }
  const std::string client = ClientAddress(req, svc.options().trusted_proxies);
  bool blocked = false;
  if (Error e = svc.attempts().IsBlocked(client, &blocked); !e.ok()) {
    log::Error("login attempts check failed: " + e.message());
    WriteJson(res, cons::INTERNAL_SERVER_ERROR);
    return;
  }
  if (blocked) {
    WriteJson(res, cons::TOO_MANY_FAILED_LOGIN_ATTEMPTS);
    return;
  }

  User user;
  std::string cookie;
  Error e = svc.Login(email, password, client, &user, &cookie);
  if (e.Is(LoginNeedResetPasswordError)) {
    std::string token;
    if (Error te = svc.IssueResetToken(user.id, &token); !te.ok()) {
      log::Error("reset token not stored: " + te.message());
      WriteJson(res, cons::INTERNAL_SERVER_ERROR);
      return;
    }
    user.extra["XUpdateToken"] = token;
    WriteJsonData(res, cons::LOGIN_FAILED, user.ToJson());
    return;
  }
  if (!e.ok()) {
    log::Error(Sprintf("login of %s from %s failed: %s", email.c_str(), client.c_str(), e.message().c_str()));
    if (e.Is(UserNotFoundError) || e.Is(LoginBadError)) {
      WriteJson(res, cons::USER_NOT_EXISTS_OR_INVALID_PASSWORD);
    } else {
      WriteJson(res, cons::INTERNAL_SERVER_ERROR);
    }
    return;
  }

  UserRelation relation;
  if (Status s = svc.store().GetRoles(user.id, &relation); !s.ok()) {
    log::Error(Sprintf("roles of user %s: %s", user.id.c_str(), s.message().c_str()));
    WriteJson(res, cons::INTERNAL_SERVER_ERROR);
    return;
  }
  OrderedJson roles = OrderedJson::array();
  for (const auto& role_id : relation.roleIds) {
    AuthRole role;
    Status s = svc.store().FindRoleById(role_id, &role);
    if (s.IsNotFound()) continue;
    if (!s.ok()) {
      log::Error("role find error: " + s.message());
      WriteJson(res, cons::INTERNAL_SERVER_ERROR);
      return;
    }
    roles.push_back(role.ToJson());
  }
  user.extra["Roles"] = std::move(roles);
  user.description.clear();
  user.initPassword.clear();
  res.headers.Add("Set-Cookie", cookie + kCookieAttributes);
  WriteJsonData(res, cons::SUCCEEDED, user.ToJson());
}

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
  if (Error e = svc.ResetPassword(token, password); !e.ok()) {
    log::Error("password reset failed: " + e.message());
    WriteJson(res, cons::INTERNAL_SERVER_ERROR);
    return;
  }
  WriteJson(res, cons::SUCCEEDED);
}

void LogoutService(AuthService& svc, Request& req, Response& res) {
  const std::string session = CookieValue(req, kCookieName);
  if (session.empty()) {
    WriteJsonData(res, cons::BAD_REQUEST, RequestParameterError.text);
    return;
  }
  if (Error e = svc.Logout(session); !e.ok()) {
    log::Error("logout failed: " + e.message());
    WriteJson(res, cons::INTERNAL_SERVER_ERROR);
    return;
  }
  WriteJson(res, cons::SUCCEEDED);
}

void ValidateCookieService(AuthService& svc, Request& req, Response& res) {
  const std::string session = CookieValue(req, kCookieName);
  if (session.empty()) {
    WriteJsonData(res, cons::SUCCEEDED, false);
    return;
  }
  bool valid = false;
  if (Error e = svc.ValidateCookie(session, &valid); !e.ok()) {
    log::Error("session check failed: " + e.message());
    WriteJson(res, cons::INTERNAL_SERVER_ERROR);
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
  if (!ValidPassword(old_password) || !ValidPassword(new_password)) {
    WriteJsonData(res, cons::BAD_REQUEST, "Invalid parameters.");
    return;
  }
  const std::string session = CookieValue(req, kCookieName);
  if (session.empty()) {
    WriteJsonData(res, cons::BAD_REQUEST, "missing credential.");
    return;
  }
  Error e = svc.UpdatePassword(session, old_password, new_password);
  if (e.ok()) {
    WriteJson(res, cons::SUCCEEDED);
  } else if (e.Is(ResetPasswordBadError)) {
    WriteJson(res, cons::OLD_PASSWORD_NOT_CORRECT);
  } else if (e.Is(ResetPasswordError)) {
    WriteJson(res, cons::RESET_PASSWORD_ERROR);
  } else {
    log::Error("password update failed: " + e.message());
    WriteJson(res, cons::INTERNAL_SERVER_ERROR);
  }
}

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
  Error e = svc.AddUser(email, role_ids, &user);
  if (e.IsDuplicateKey()) {
    WriteJsonData(res, cons::CONFLICT, Sprintf("User '%s' already exists.", email.c_str()));
    return;
  }
  if (!e.ok()) {
    log::Error(Sprintf("adding user %s failed: %s", email.c_str(), e.message().c_str()));
    WriteJson(res, cons::INTERNAL_SERVER_ERROR);
    return;
  }
  WriteJsonData(res, cons::SUCCEEDED, user.ToJson());
}

// Binds a service to the instance.
template <typename Fn>
Handler Bind(std::shared_ptr<AuthService> svc, Fn fn) {
  return [svc = std::move(svc), fn](Request& req, Response& res) { fn(*svc, req, res); };
}

}  // namespace

Handler MakeAuthRequired(std::shared_ptr<AuthService> service) {
  return [svc = std::move(service)](Request& req, Response& res) {
    const std::string token = req.headers.Get("xtoken");
    const std::string session = CookieValue(req, kCookieName);
    if (TrimSpace(token).empty() && TrimSpace(session).empty()) {
      res.Status(401);
      return;
    }
    bool granted = false;
    if (Error e = svc->Authorize(req.path, session, token, &granted); !e.ok()) {
      log::Error(Sprintf("access check of %s failed: %s", req.path.c_str(), e.message().c_str()));
      res.Status(500);
      return;
    }
    if (!granted) res.Status(401);
  };
}

void RegisterAccountRoutes(net::Router& router, std::shared_ptr<AuthService> service) {
  net::Group g = router.Root();
  g.POST("/login", Bind(service, LoginService));
  g.POST("/password/reset", Bind(service, ResetPasswordService));
  g.POST("/logout", Bind(service, LogoutService));
  g.POST("/cookieValidate", Bind(service, ValidateCookieService));
  g.POST("/password/update", Bind(service, UpdatePasswordService));
  g.POST("/users/add", MakeAuthRequired(service), Bind(service, AddUserService));
}

}  // namespace velmora::auth
