/*
 * Sends one HTTPS request to a Device Portal and turns the answer into a Status and a reason text.
 * Send builds the URL and headers, settles which key to pin, hands the request to the HTTP client
 * and sorts the answer by its status code. Without a Pin, FetchPeerPin first opens a connection of
 * its own to read the peer's key. setCSRFToken sends a battery query through a second client and
 * has to run before the request that carries the token. Both start with validate, which creates
 * the Response that Send's later failure paths write to.
 */
#include "devices/portal_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "net/http_client.h"
#include "util/encoding.h"
#include "util/net_addr.h"

namespace velmora::devices {

namespace {

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  // Nothing but blanks: without this return, npos would reach substr as a start position and throw
  // std::out_of_range.
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Ignores case, so "code" and "CODE" both fill Code in ParsePortalResponse.
bool SameKey(const std::string& a, const char* b) {
  std::string_view bv(b);
  if (a.size() != bv.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values other than EOF, and a plain char may be negative;
    // hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(bv[i]))) return false;
  }
  return true;
}


// The two deleters let unique_ptr release the OpenSSL objects on each early return of
// FetchPeerPin.
struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

}  // namespace

// Fills a local value and moves it to out at the end, so out is untouched when the result is
// false. Unknown keys are skipped, null keeps the default, and a known key of the wrong type
// rejects the whole body: {"code":null} gives Code 0, {"Code":"5"} fails.
bool ParsePortalResponse(const std::string& text, PortalResponse* out) {
  // The last argument turns exceptions off; malformed text comes back as a discarded value.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  PortalResponse r;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const nlohmann::json& v = it.value();
    if (SameKey(it.key(), "Code")) {
      if (!v.is_number_integer() && !v.is_null()) return false;
      if (v.is_number_integer()) r.Code = v.get<int>();
    } else if (SameKey(it.key(), "CodeText")) {
      if (!v.is_string() && !v.is_null()) return false;
      if (v.is_string()) r.CodeText = v.get<std::string>();
    } else if (SameKey(it.key(), "Reason")) {
      if (!v.is_string() && !v.is_null()) return false;
      if (v.is_string()) r.Reason = v.get<std::string>();
    } else if (SameKey(it.key(), "Success")) {
      if (!v.is_boolean() && !v.is_null()) return false;
      if (v.is_boolean()) r.Success = v.get<bool>();
    }
  }
  *out = std::move(r);
  return true;
}

std::string EncodeParams(const std::map<std::string, std::string>& params, bool base64) {
  std::string out;
  for (const auto& [key, value] : params) {
    if (!out.empty()) out += '&';
    out += util::FormEscape(key);
    out += '=';
    // Escaping comes after base64, whose "+", "/" and "=" have meanings of their own in a form.
    // Keys are escaped but not put in base64.
    out += util::FormEscape(base64 ? util::Base64Encode(value) : value);
  }
  return out;
}

bool TokenOfCookie(const std::string& set_cookie, std::string* token) {
  size_t eq = set_cookie.find('=');
  if (eq == std::string::npos) return false;
  // For "CSRF-Token=abc;Path=/" eq is 10 and end is 14, so the token is the 3 characters from 11.
  // With nothing after the "=" the token is empty and the result still true.
  size_t end = set_cookie.find_first_of("=;", eq + 1);
  *token = set_cookie.substr(eq + 1, end == std::string::npos ? std::string::npos : end - eq - 1);
  return true;
}

// Connects without blocking so that poll can bound the wait, then switches the socket back for
// OpenSSL. pin is written only on success.
Status FetchPeerPin(const std::string& host, int port, std::chrono::milliseconds timeout, std::string* pin) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return Status::InvalidArgument("bad address " + host);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Status::IOError("socket failed");
  // Closes the socket on every return from here on. Being declared before ctx and ssl, it is
  // destroyed after them, so the SSL object goes while its descriptor is still open.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const std::string where = host + ":" + std::to_string(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return Status::Unavailable("connect to " + where + " failed");
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (n == 0) return Status::TimedOut("connect to " + where + " timed out");
    // poll also reports a refused connection as ready, so only SO_ERROR tells whether the connect
    // succeeded.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (n < 0 || err != 0) return Status::Unavailable("connect to " + where + " failed");
  }
  // The handshake runs blocking with a bound on every read and write.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // Milliseconds split into seconds and microseconds: 2500 ms becomes 2 s and 500000 us.
  timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return Status::IOError("TLS set-up failed");
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  if (!ssl) return Status::IOError("TLS set-up failed");
  SSL_set_fd(ssl.get(), fd);
  if (SSL_connect(ssl.get()) != 1) return Status::IOError("TLS handshake with " + where + " failed");
  // This reference is ours to free, while X509_get0_pubkey only lends the key, so the certificate
  // must live until i2d_PUBKEY has run.
  X509* cert = SSL_get1_peer_certificate(ssl.get());
  if (!cert) return Status::IOError("no certificate from " + where);
  // A null pointer makes i2d_PUBKEY allocate the buffer, released with OPENSSL_free below. Only
  // the public key is hashed, so a renewed certificate with the same key keeps its pin.
  unsigned char* der = nullptr;
  int der_len = i2d_PUBKEY(X509_get0_pubkey(cert), &der);
  X509_free(cert);
  if (der_len <= 0) return Status::IOError("unreadable public key from " + where);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  EVP_Digest(der, static_cast<size_t>(der_len), md, &md_len, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  SSL_shutdown(ssl.get());
  *pin = "sha256//" + util::Base64Encode(std::string_view(reinterpret_cast<char*>(md), md_len));
  return Status::OK();
}

// Response is created before the checks, so it is non-null even when the result is false. Host
// itself keeps its blanks; Send trims it again.
bool PortalClient::validate() {
  if (!Response) Response = std::make_shared<PortalResponse>();
  if (Username.empty() || Password.empty()) return false;
  if (!util::ValidIP4(Trim(Host))) return false;
  return !Router.empty() && Router[0] == '/';
}

Status PortalClient::Do(const std::string& method) { return Send(method, nullptr); }

Status PortalClient::DoMultiFiles(const std::map<std::string, std::string>& files) { return Send("POST", &files); }

Status PortalClient::Send(const std::string& method, const std::map<std::string, std::string>* files) {
  if (!validate()) return Status::InvalidArgument("Uninitialized PortalClient, Router: " + Router);
  const std::string host = Trim(Host);

  net::HttpRequest req;
  req.method = method;
  // Parameters travel in the query for every method, POST included. Port 443 adds nothing to the
  // host, 8443 adds ":8443".
  req.url = "https://" + host + (Port == 443 ? "" : ":" + std::to_string(Port)) + Router + "?" +
            EncodeParams(Param, BasicEncode);
  req.headers.Set("Authorization", "Basic " + util::Base64Encode(Username + ":" + Password));
  if (!CSRFToken.empty()) req.headers.Set("x-csrf-token", CSRFToken);
  req.proxy_from_environment = false;
  req.tls.self_signed_peer = host;
  if (files) {
    for (const auto& [name, path] : *files) req.form.push_back(net::FormPart::FileFromDisk(name, path, name));
    req.connect_timeout = ConnectTimeout;
    req.idle_timeout = StallTimeout;
    // Zero means no limit: an upload's duration depends on its size, so only a stall ends it.
    // Ordinary requests below do the reverse.
    req.total_timeout = std::chrono::milliseconds(0);
  } else {
    // Opening may not outlast the whole exchange: the defaults give min(15 s, 30 s) = 15 s.
    req.connect_timeout = std::min(Timeout, ConnectTimeout);
    req.total_timeout = Timeout;
    req.idle_timeout = std::chrono::milliseconds(0);
  }

  std::string pin = Pin;
  if (pin.empty()) {
    Status st = FetchPeerPin(host, Port, req.connect_timeout, &pin);
    if (!st.ok()) {
      Response->Reason = kNetworkErrorReason;
      return st;
    }
  }
  req.tls.pinned_public_key = pin;

  net::HttpResponse resp;
  Status st = net::HttpClient().Do(req, &resp);
  if (!st.ok()) {
    Response->Reason = kNetworkErrorReason;
    return st;
  }
  // Reached for error answers too, so a LearnedPin alone does not mean that the request succeeded.
  if (Pin.empty()) LearnedPin = pin;
  HttpStatus = resp.status;
  RespHeader = std::move(resp.headers);
  RespBody = std::move(resp.body);
  if (HttpStatus < 300) return Status::OK();

  PortalResponse parsed;
  if (!ParsePortalResponse(RespBody, &parsed)) {
    Response->Reason = kUnknownErrorReason;
    return Status::IOError("portal answer " + std::to_string(HttpStatus) + " is not a portal error body");
  }
  *Response = parsed;
  return Status::IOError(parsed.Reason);
}

Status PortalClient::setCSRFToken() {
  if (!validate()) return Status::InvalidArgument("Uninitialized PortalClient, Router: " + Router);
  PortalClient battery;
  battery.Host = Host;
  battery.Username = Username;
  battery.Password = Password;
  battery.Router = "/api/power/battery";
  battery.Port = Port;
  battery.Timeout = Timeout;
  battery.Pin = Pin;
  Status st = battery.PortalGet();
  if (!st.ok()) return st;
  if (Pin.empty()) {  // the request that follows goes to the same key
    Pin = battery.LearnedPin;
    // With Pin now set, Send will not fill LearnedPin, so it is set here for
    // Device::KeepLearnedPin to find.
    LearnedPin = Pin;
  }
  std::string token;
  if (!TokenOfCookie(battery.RespHeader.Get("Set-Cookie"), &token)) {
    return Status::InvalidArgument("the portal's Set-Cookie holds no token");
  }
  CSRFToken = token;
  return Status::OK();
}

}  // namespace velmora::devices
