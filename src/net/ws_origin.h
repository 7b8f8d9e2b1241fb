// The origin check of the WebSocket routes. Pure function, no network types.
#pragma once

#include <string>

namespace velmora::net::ws {

// True when origin matches the allowed pattern (unanchored regular-expression search) after
// every "{{word}}" placeholder in the pattern has been replaced by the request's Host. The
// Host becomes part of the pattern (its dots match any character, as the pattern's own do);
// a "$" in it stays a "$". The default ".*" lets any origin, and a missing one, through. An
// unusable pattern lets nothing through. Thread-safe.
bool OriginAllowed(const std::string& allowed, const std::string& host, const std::string& origin);

}  // namespace velmora::net::ws
