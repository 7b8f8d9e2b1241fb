// g++ 12 reports a false -Wmaybe-uninitialized inside <regex>'s own std::function members when
// optimising; it concerns the library's code, not ours, and is silenced for this file only.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "net/ws_origin.h"

#include <regex>

namespace velmora::net::ws {

bool OriginAllowed(const std::string& allowed, const std::string& host, const std::string& origin) {
  static const std::regex placeholder(R"(\{\{\w+\}\})");
  std::string literal;  // "$" would start a back-reference in the replacement text
  for (char c : host) literal += (c == '$') ? std::string("$$") : std::string(1, c);
  try {
    return std::regex_search(origin, std::regex(std::regex_replace(allowed, placeholder, literal)));
  } catch (const std::regex_error&) {
    return false;
  }
}

}  // namespace velmora::net::ws
