// One request to one headset's Device Portal (HTTPS with basic authentication): the client
// checks its set-up, form-encodes the parameters (each in base64 first when asked), adds the
// anti-forgery token when it has one, sends the request and keeps the answer. A failure
// comes back as a Status and, for the user, as a reason text in Response.
//
// The portal's certificate is self-signed, so the chain is not checked; instead the peer's
// public key is pinned. A client given a Pin accepts only that key (another key fails as a
// network error). A client without one learns the key the peer shows: the key is read in a
// separate handshake first and the request itself is then pinned to it, so the key left in
// LearnedPin is the one that answered.
//
// A client serves one request of one thread and is not shared. Calls block (15 s at most,
// package uploads: bounded by the connect and stall limits), so they run on worker or
// per-device threads, never on an I/O loop.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "core/request.h"
#include "util/status.h"

namespace velmora::devices {

using util::Status;

inline constexpr const char* kNetworkErrorReason =
    "HoloLens network error, please check your HoloLens network and retry later.";
inline constexpr const char* kUnknownErrorReason = "HoloLens Portal: Unknown error.";

// The portal's error body; Reason also carries the client's own failure texts.
struct PortalResponse {
  int Code = 0;
  std::string CodeText;
  std::string Reason;
  bool Success = false;
};

// Parses a PortalResponse from JSON; false when the text is not a JSON object.
bool ParsePortalResponse(const std::string& text, PortalResponse* out);

// Form-encodes the parameters in key order (application/x-www-form-urlencoded, blanks as
// "+"); with base64 each value is encoded in standard base64 first.
std::string EncodeParams(const std::map<std::string, std::string>& params, bool base64);

// The public key pin ("sha256//<base64>") of the certificate the TLS peer at host:port shows,
// read in one handshake that checks nothing. Unavailable/IOError/TimedOut when there is no
// handshake within timeout.
Status FetchPeerPin(const std::string& host, int port, std::chrono::milliseconds timeout, std::string* pin);

class PortalClient {
 public:
  std::string Host;
  std::string Username;
  std::string Password;
  bool BasicEncode = false;
  std::string CSRFToken;
  std::string Router;
  std::map<std::string, std::string> Param;
  std::shared_ptr<PortalResponse> Response;
  int HttpStatus = 0;
  Headers RespHeader;
  std::string RespBody;

  // Transport settings (not part of the portal's protocol).
  int Port = 443;                                  // the portal's HTTPS port
  std::chrono::milliseconds Timeout{15'000};       // whole exchange of an ordinary request
  std::chrono::milliseconds ConnectTimeout{30'000};  // package and file uploads: opening
  std::chrono::milliseconds StallTimeout{300'000};   // and no byte moving for this long
  std::string Pin;          // the key the peer must show; empty: learn it (see above)
  std::string LearnedPin;   // the key an answered request without Pin was pinned to

  // Makes Response when missing; true when Username and Password are set, Host (trimmed)
  // is a dotted IPv4 address and Router begins with "/".
  bool validate();

  Status PortalGet() { return Do("GET"); }
  Status Post() { return Do("POST"); }
  Status PortalDelete() { return Do("DELETE"); }
  // POST of a multipart body with one file part per entry (field and file name: the key;
  // content: the file at the value's path), read from the files while it is sent.
  Status DoMultiFiles(const std::map<std::string, std::string>& files);
  // Fetches the anti-forgery token (from the first "Set-Cookie" of a battery query made by
  // a second client with the same host and credentials) into CSRFToken.
  Status setCSRFToken();

  // The Reason of Response, empty when there is none.
  std::string Reason() const { return Response ? Response->Reason : std::string(); }

 private:
  Status Do(const std::string& method);
  Status Send(const std::string& method, const std::map<std::string, std::string>* files);
};

// The token of a "Set-Cookie" value: the text between its first "=" and the next "=" or
// ";" (or the end). False when the value holds no "=".
bool TokenOfCookie(const std::string& set_cookie, std::string* token);

}  // namespace velmora::devices
