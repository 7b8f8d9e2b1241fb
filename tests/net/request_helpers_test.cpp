// The request readers shared by route families: the client address behind trusted proxies,
// cookie values and address lists, as tables of cases on plain Requests.
#include "net/request_helpers.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace velmora::net {
namespace {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Headers are added one by one in list order, so a table row can repeat a name, as the row with
// two Cookie headers does, and the reader under test has to look through both.
Request WithHeaders(const std::string& peer, const HeaderList& headers) {
  Request req;
  req.remote_ip = peer;
  for (const auto& [name, value] : headers) req.headers.Add(name, value);
  return req;
}

TEST(ClientAddressTest, PeerUnlessATrustedProxyNamesTheClient) {
  const std::vector<std::string> proxy = {"10.1.1.1"};
  const std::vector<std::string> two_proxies = {"10.1.1.1", "9.9.9.9"};
  struct Case {
    const char* what;
    HeaderList headers;
    // An empty list trusts nobody, so the peer address comes back whatever the headers say.
    std::vector<std::string> trusted;
    const char* client;
  };
  const Case cases[] = {
      {"untrusted peer: its headers are ignored", {{"X-Real-Ip", "1.2.3.4"}, {"X-Forwarded-For", "5.6.7.8"}}, {}, "10.1.1.1"},
      {"untrusted peer, other proxies trusted", {{"X-Real-Ip", "1.2.3.4"}}, {"10.9.9.9"}, "10.1.1.1"},
      {"trusted peer without headers", {}, proxy, "10.1.1.1"},
      {"X-Real-Ip first", {{"X-Real-Ip", "1.2.3.4"}, {"X-Forwarded-For", "5.6.7.8"}}, proxy, "1.2.3.4"},
      {"X-Real-Ip trimmed", {{"x-real-ip", "  1.2.3.4 "}}, proxy, "1.2.3.4"},
      {"blank X-Real-Ip falls back to the forwarded list", {{"X-Real-Ip", " "}, {"X-Forwarded-For", "5.6.7.8"}}, proxy, "5.6.7.8"},
      {"right-most forwarded entry", {{"X-Forwarded-For", " 5.6.7.8 , 9.9.9.9"}}, proxy, "9.9.9.9"},
      {"trusted hops on the right are skipped", {{"X-Forwarded-For", "5.6.7.8, 9.9.9.9"}}, two_proxies, "5.6.7.8"},
      {"entries left of the client are the client's own", {{"X-Forwarded-For", "6.6.6.6, 5.6.7.8, 9.9.9.9"}}, two_proxies, "5.6.7.8"},
      {"every entry a proxy: the left-most", {{"X-Forwarded-For", "9.9.9.9, 10.1.1.1"}}, two_proxies, "9.9.9.9"},
      {"only the proxy itself", {{"X-Forwarded-For", "10.1.1.1"}}, proxy, "10.1.1.1"},
      {"empty entries dropped", {{"X-Forwarded-For", " , 7.7.7.7 ,"}}, proxy, "7.7.7.7"},
      {"empty forwarded list", {{"X-Forwarded-For", ""}}, proxy, "10.1.1.1"},
  };
  for (const auto& c : cases) {
    // The peer is the same in every row, so whether it is trusted depends on the row's list alone.
    EXPECT_EQ(ClientAddress(WithHeaders("10.1.1.1", c.headers), c.trusted), c.client) << c.what;
  }
}

TEST(CookieValueTest, NamedCookieAcrossCookieHeaders) {
  struct Case {
    const char* what;
    HeaderList headers;
    const char* name;
    // An empty string stands both for a missing cookie and for one sent with an empty value; the
    // result does not tell them apart.
    const char* value;
  };
  const Case cases[] = {
      {"second header, quotes removed", {{"Cookie", "a=1; vlsessionx=2"}, {"Cookie", "vlsession=\"abc\"; b=3"}}, "vlsession", "abc"},
      {"a longer name is another cookie", {{"Cookie", "vlsessionx=2"}}, "vlsession", ""},
      {"after another cookie", {{"Cookie", "a=1; b=3"}}, "b", "3"},
      {"header name in any case, blanks trimmed", {{"cookie", "  b =  3 ;a=1"}}, "b", "3"},
      {"the first match wins", {{"Cookie", "b=1; b=2"}}, "b", "1"},
      {"an empty value", {{"Cookie", "b=; c=1"}}, "b", ""},
      {"a lone quote is kept", {{"Cookie", "b=\""}}, "b", "\""},
      {"a part without '=' is skipped", {{"Cookie", "b; b=4"}}, "b", "4"},
      {"not a Cookie header", {{"Set-Cookie", "b=5"}}, "b", ""},
      {"no headers", {}, "b", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CookieValue(WithHeaders("127.0.0.1", c.headers), c.name), c.value) << c.what;
  }
}

// Only commas separate entries, so the colons of "::1,,fe80::1 " stay inside the addresses, and
// the double comma adds no empty entry. Order is kept.
TEST(ParseAddressListTest, TrimsAndDropsEmptyEntries) {
  struct Case {
    const char* text;
    std::vector<std::string> addresses;
  };
  const Case cases[] = {
      {"", {}},
      {" , ,", {}},
      {"10.0.0.1", {"10.0.0.1"}},
      {" 10.9.9.9 , 127.0.0.1,", {"10.9.9.9", "127.0.0.1"}},
      {"::1,,fe80::1 ", {"::1", "fe80::1"}},
  };
  // The brackets make leading and trailing blanks of the input visible in a failure message.
  for (const auto& c : cases) EXPECT_EQ(ParseAddressList(c.text), c.addresses) << "[" << c.text << "]";
}

}  // namespace
}  // namespace velmora::net
