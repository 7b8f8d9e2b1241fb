// The outbound HTTP(S) client (libcurl underneath): calls to the cloud server, the social
// cloud service and the headsets' Device Portal. One call is one blocking function call with
// its own time limits; bodies stream both ways so a file of gigabytes never sits in memory.
//
// Calls block the calling thread for as long as the peer takes (up to the call's time
// limits), so they belong on the worker pool or a job pool, never on an I/O loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/request.h"
#include "core/response.h"
#include "util/status.h"

namespace velmora::net {

// One part of a multipart/form-data body: a field, a file held in memory, or a file read
// from disk piece by piece while the body is sent.
struct FormPart {
  std::string name;          // the form field's name
  std::string value;         // a field's value, or the bytes of an in-memory file part
  std::string filename;      // the file name the peer sees; set for file parts
  std::string path;          // set for a file part streamed from disk (value unused)
  std::string content_type;  // a file part's type; empty: guessed from the file name's
                             // extension, else application/octet-stream

  static FormPart Field(std::string name, std::string value);
  static FormPart File(std::string name, std::string filename, std::string data,
                       std::string content_type = {});
  // The file at path, read while the body is sent. An empty filename sends the last part
  // of path. A file that cannot be read fails the call with IOError.
  static FormPart FileFromDisk(std::string name, std::string path, std::string filename = {},
                               std::string content_type = {});
};

// How a call treats the peer's certificate on https. By default the peer's chain is
// verified against the system's trust store and its name against the URL's host.
struct TlsOptions {
  // A host (name or address as written in the URL) whose self-signed certificate is
  // accepted: a headset's Device Portal makes its own. Only when the call's URL names exactly
  // this host are the chain and the name left unchecked; calls to any other host are
  // verified as usual. Such a relaxed call never follows redirects. Empty (the default):
  // every peer is verified.
  std::string self_signed_peer;
  // When set ("sha256//<base64 of the SHA-256 of the public key>", several joined by ';'),
  // the peer's public key must be one of these, verified or not: pins a self-signed peer to
  // the key seen when it was paired.
  std::string pinned_public_key;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;           // http:// or https:// only
  // Sent as given. A header with an empty value is not sent and takes libcurl's own header
  // of that name away (Accept: */*, Expect: 100-continue for large bodies).
  Headers headers;

  // The body, at most one of these three:
  std::string body;                         // held in memory
  std::unique_ptr<BodySource> body_source;  // read piece by piece while sending; a known
                                            // Size() goes out as Content-Length, an unknown
                                            // one as chunked encoding. Read once: a request
                                            // with a source can be sent once.
  std::vector<FormPart> form;               // multipart/form-data (sets the Content-Type)
  // A POST always carries a body (an empty one has Content-Length: 0). Without a
  // Content-Type header none is sent (no form type is made up for a plain body).

  // Where the answer's body goes. When set, each piece as it arrives (the answer's status
  // and headers are in the HttpResponse before the first piece); returning false stops the
  // call with Aborted. When empty, the body is collected in HttpResponse::body, and an
  // answer longer than max_body_bytes fails the call with IOError.
  std::function<bool(std::string_view piece)> body_sink;
  size_t max_body_bytes = 64 * 1024 * 1024;

  // Asked while the call goes on (at least about once a second, more often while bytes
  // move); returning true stops the call with Aborted. May be empty.
  std::function<bool()> cancelled;

  // Time limits; each one that strikes fails the call with TimedOut.
  std::chrono::milliseconds connect_timeout{10'000};  // to open the connection (and TLS)
  std::chrono::milliseconds total_timeout{0};         // the whole call; 0: no limit
  // The idle bound: fewer than idle_min_bytes a second moving for this long (rounded up to
  // whole seconds) ends the call; 0: no bound.
  std::chrono::milliseconds idle_timeout{60'000};
  long idle_min_bytes = 1;

  bool follow_redirects = false;   // up to 5; a streamed body is not sent again
  bool proxy_from_environment = true;  // http_proxy/https_proxy/no_proxy; false: direct
  TlsOptions tls;
};

struct HttpResponse {
  int status = 0;   // the HTTP status of the (last) answer
  std::string reason;  // the reason phrase of its status line as sent ("Not Found"); may be empty
  Headers headers;  // its headers in wire order; lookup by name ignores case
  std::string body; // the body as sent (no Accept-Encoding is asked for, so a compressed
                    // body only comes when the caller asked for one), unless the request
                    // had a body_sink
};

// A thread-safe, stateless client: any number of threads may call Do at once. Each call uses
// a connection of its own (no connection is kept between calls).
class HttpClient {
 public:
  // Sets up libcurl for the process the first time a client is made (once, thread-safe).
  HttpClient();

  // Sends the request and receives the answer into *response.
  //
  // Returns OK when an answer came, whatever its HTTP status (404 and 500 are answers: read
  // response->status). Otherwise the status kind says what went wrong, with libcurl's text:
  //   Unavailable      the peer could not be reached (connection refused, unknown host)
  //   TimedOut         connect_timeout, total_timeout or the idle bound struck
  //   Aborted          the cancelled hook or the body sink stopped the call
  //   InvalidArgument  a malformed or non-http(s) URL, or two kinds of body given
  //   IOError          anything else: TLS verification failed, the peer broke the
  //                    connection, the body source failed, the answer was too long, ...
  // The message names the method and the URL without its query or credentials.
  // The body source, sink and cancel hook run on the calling thread, inside Do; a sink or
  // source that throws fails the call with IOError carrying the exception's text.
  util::Status Do(const HttpRequest& request, HttpResponse* response) const;
};

// A body source over a stream (the stream is read to its end, a piece at a time); size is
// announced when given. The source owns the stream.
std::unique_ptr<BodySource> StreamBodySource(std::unique_ptr<std::istream> in,
                                             std::optional<uint64_t> size = std::nullopt);

// Opens the file at path as a body source of its size into *source. NotFound when nothing
// is there, IOError when it cannot be opened. A read failure later fails the call.
util::Status OpenFileBodySource(const std::string& path, std::unique_ptr<BodySource>* source);

// A body source over a function that fills up to cap bytes and returns how many (0: the
// end), like BodySource::Read.
std::unique_ptr<BodySource> CallbackBodySource(std::function<size_t(char* buf, size_t cap)> read,
                                               std::optional<uint64_t> size = std::nullopt);

}  // namespace velmora::net
