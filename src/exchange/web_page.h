// Outbound requests of the server: the WebPage record. A caller fills in a fresh record
// (address, method, headers, body, time-out, a few switches), calls one send operation, and
// reads status, headers, cookies and body back from the same record. Every request the
// server sends to the cloud server, the social cloud, its own loopback routes and the
// headsets' Device Portal goes through here; the transfer itself is net::HttpClient
// (libcurl), one exchange per hop, with the redirects followed here so that credentials can
// be kept from other hosts.
//
// A record serves one request and belongs to the thread that made it. The calls block for as
// long as the peer takes (within the time limits below), so they run on worker or job
// threads, never on an I/O loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/request.h"
#include "core/response.h"
#include "util/status.h"

namespace velmora::exchange {

// A cookie set by an answer ("Set-Cookie"), its attributes as sent.
struct Cookie {
  std::string Name;
  std::string Value;
  std::string Path;
  std::string Domain;
  std::string Expires;   // the attribute's text, unparsed
  int MaxAge = 0;        // 0: no Max-Age given; negative: delete now
  bool Secure = false;
  bool HttpOnly = false;
  std::string SameSite;
  std::string Raw;       // the whole header value
};

// Parses one "Set-Cookie" value; false when it has no "name=value" pair.
bool ParseSetCookie(std::string_view header, Cookie* cookie);

// The open body of an answer (DoRequestFile). Read pulls the bytes as the peer sends them;
// nothing is held beyond a small buffer. Destroying the reader closes it.
class ResponseReader {
 public:
  virtual ~ResponseReader() = default;
  // Up to cap bytes into buf, *got of them; *got == 0 with OK at the end of the body. A
  // transfer that broke off (peer gone, time-out, stop) answers its error.
  virtual util::Status Read(char* buf, size_t cap, size_t* got) = 0;
  // Reads the rest of the body into *out (appending).
  util::Status ReadAll(std::string* out);
  // Ends the transfer when the body is not read to its end. Safe to call more than once.
  virtual void Close() = 0;
};

// The answer status text for a code when the peer sent no reason phrase ("404 Not Found").
std::string StatusText(int code);

// Escapes a name for a quoted parameter of a part header: backslash and double quote get a
// backslash, CR and LF become %0D and %0A, so no name can end the header line or the quotes.
std::string EscapePartName(std::string_view name);

// A random multipart boundary (60 hexadecimal digits).
std::string NewBoundary();

struct WebPage {
  // --- filled by the caller ---
  std::string Url;
  std::string Method = "GET";
  // Limit for the whole exchange (connecting, redirects and the body included); zero or
  // negative: none, in which case ConnectTimeout and StallTimeout still apply.
  std::chrono::milliseconds Timeout{0};
  std::string User;       // basic authentication, sent only when both are non-empty
  std::string Password;
  // "no": a single exchange that does not follow redirects; anything else follows up to 10.
  std::string FollowRedirects;
  // When set, it becomes the request's header set.
  std::unique_ptr<Headers> Header;
  std::string BodyType;   // sent as "Content-Type" when non-empty
  // The request body, read while it is sent (absent: none). A body made by MemoryBody can be
  // sent again on a 307/308 redirect; any other one is sent once, and such a redirect is
  // answered as it is.
  std::unique_ptr<BodySource> Body;
  // The content of the file part of PostFile; its Read throws on a read failure. Closed
  // (destroyed) when PostFile ends.
  std::unique_ptr<BodySource> File;
  std::string FieldName;
  std::string FileName;
  std::map<std::string, std::string> Fields;  // plain fields sent before the file part
  bool InsecureSkipVerify = false;  // true: the peer's certificate is not checked (this request only)

  // Bounds of a request sent without Timeout: the time to open a connection, and the stall
  // bound (no byte moving either way for this long ends the request). A silent peer can
  // therefore never hold a thread. The stall bound is far above the time a cloud server
  // takes to check a 4 GiB mark.
  std::chrono::milliseconds ConnectTimeout{30'000};
  std::chrono::milliseconds StallTimeout{300'000};
  // Asked while a request goes on; true ends it with Aborted (the orderly stop). May be empty.
  std::function<bool()> Cancelled;

  // --- filled by the send operations (after a successful send) ---
  int StatusCode = 0;
  std::string Status;     // "200 OK": code and reason phrase
  std::vector<Cookie> Cookies;
  Headers RespHeader;
  std::unique_ptr<ResponseReader> RespReader;  // DoRequestFile only; the caller closes it
  std::string RespBody;   // DoRequest only

  // Sends the request and reads the whole answer body into RespBody. Any answer, 4xx and 5xx
  // included, is a successful send (OK); errors are of building or sending the request or of
  // reading the body (Unavailable: refused or unknown host; TimedOut; Aborted; IOError: TLS,
  // a broken connection, a body that could not be read; InvalidArgument: a bad URL).
  util::Status DoRequest();
  // Like DoRequest but leaves the answer body open in RespReader, read as the peer sends it.
  util::Status DoRequestFile();
  // Sends Fields and one file part (FieldName, FileName, content from File) as
  // multipart/form-data, made while it is sent, with DoRequestFile. Fails before connecting
  // with InvalidArgument "invalid multipart file." (no File), "FieldName can not be empty." or
  // "FileName can not be empty." (blank after trimming). A File that fails to read ends the
  // request with that failure.
  util::Status PostFile();
  // Sends one file part per entry (field name and file name both the key, content the file at
  // the path) as multipart/form-data with DoRequest. Every file is opened before connecting;
  // one that cannot be opened fails the call at once and nothing is sent. The parts are read
  // from the files while they are sent.
  util::Status PostMultiformSync(const std::map<std::string, std::string>& files);
};

// A request body over bytes in memory; it can be sent again after a 307/308 redirect.
std::unique_ptr<BodySource> MemoryBody(std::string bytes);

}  // namespace velmora::exchange
