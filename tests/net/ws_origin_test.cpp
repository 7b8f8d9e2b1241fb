// The origin pattern of the WebSocket routes as a table: placeholders, unanchored search, the
// default, unusable patterns.
#include <gtest/gtest.h>

#include <string>

#include "net/ws_origin.h"

namespace velmora::net::ws {
namespace {

TEST(OriginAllowed, PatternTable) {
  struct Case {
    const char* allowed;
    const char* host;
    const char* origin;
    bool want;
  } cases[] = {
      // The default lets everything through, a missing origin included.
      {".*", "site.local", "", true},
      {".*", "site.local", "http://anything.example", true},
      // "{{word}}" stands for the Host header, whatever the word.
      {"^https?://{{host}}$", "site.local:8080", "http://site.local:8080", true},
      {"^https?://{{host}}$", "site.local:8080", "https://site.local:8080", true},
      {"^https?://{{host}}$", "site.local:8080", "http://other.local:8080", false},
      {"^https?://{{host}}$", "site.local:8080", "", false},
      {"^{{a}}-{{Host_2}}$", "h", "h-h", true},
      {"^{{a}}-{{Host_2}}$", "h", "h-{{Host_2}}", false},
      // The search is unanchored: a pattern without anchors matches inside the origin.
      {"{{host}}", "site.local", "http://site.local.elsewhere.example", true},
      // The Host becomes part of the pattern: its dots match any character.
      {"^http://{{host}}$", "a.b", "http://axb", true},
      // A "$" in the Host is a character of the pattern, not a back-reference.
      {"^[{{host}}]+$", "$1", "1$1", true},
      // An unusable pattern lets nothing through.
      {"([", "h", "([", false},
      {"([", "h", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OriginAllowed(c.allowed, c.host, c.origin), c.want)
        << "allowed " << c.allowed << ", host " << c.host << ", origin " << c.origin;
  }
}

}  // namespace
}  // namespace velmora::net::ws
