// The stages every request passes, in order: recovery (a throwing handler becomes a 500
// with no body, the failure and a stack trace on standard error), compression (gzip by the
// rules below, pooled compressors) and the cross-origin header ("*" on every answer).
#pragma once

#include <string>

#include "core/request.h"
#include "core/response.h"
#include "net/router.h"

namespace velmora::net {

// True when the answer goes out gzip-compressed: the request accepts gzip, the path's
// extension is none of .png .gif .jpg .jpeg (extensions shorter than four characters always
// pass), and the answer's Content-Type, compared as a whole string, is in the list of
// compressible types.
bool ShouldCompress(const Request& req, const Response& res);

// Compresses the answer's body (or wraps its stream) and sets Content-Encoding and Vary.
void CompressResponse(Response& res);

// Runs the route's handler chain behind the three stages; route may be null (404).
// guard_passed: the route's guard has run already (RunGuardWithMiddleware) and let the
// request through, so the chain starts after it.
void RunWithMiddleware(const Route* route, Request& req, Response& res, bool guard_passed = false);

// Runs only the guard of a guarded route, on the request header, behind the same stages.
// True when it answered: res is then the whole answer. False when the request may go on (res
// is left as the guard left it, for the rest of the chain); always false for a route without
// a guard.
bool RunGuardWithMiddleware(const Route* route, Request& req, Response& res);

// gzip of a whole buffer with a pooled compressor (exposed for tests and benchmarks).
std::string GzipBytes(std::string_view data);

}  // namespace velmora::net
