// The origin check of the WebSocket routes.
#pragma once

#include <string>

namespace velmora::live::ws {

// True when origin matches the allowed pattern (unanchored regular-expression search) after
// every "{{word}}" placeholder in the pattern has been replaced by the request's Host. The
// default ".*" lets any origin, and a missing one, through. An unusable pattern lets nothing
// through.
bool OriginAllowed(const std::string& allowed, const std::string& host, const std::string& origin);

}  // namespace velmora::live::ws
