/*
 * Tests IPv4 text checking, address classification and the choice of a local address. Fixed tables
 * cover the pure functions; the last test looks at the real interfaces, so it checks properties
 * and not values.
 */
#include "util/net_addr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace velmora::util {
namespace {

// Spaces around the address are accepted, but a tab or line end is not, nor is a leading zero.
TEST(ValidIP4, Table) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"10.0.0.1", true},      {" 10.0.0.1 ", true},   {"0.0.0.0", true},
      {"255.255.255.255", true}, {"10.0.0.01", false}, {"256.1.1.1", false},
      {"1.2.3", false},        {"1.2.3.4.5", false},   {"1.2.3.4 x", false},
      {"\t1.2.3.4", false},    {"", false},            {"   ", false},
      {"1..2.3", false},       {"a.b.c.d", false},     {"1.2.3.4\n", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ValidIP4(text), want) << '"' << text << '"';
}

uint32_t Addr(const char* text) {
  in_addr a;
  EXPECT_EQ(inet_pton(AF_INET, text, &a), 1);
  return ntohl(a.s_addr);
}

// Private ranges count as global unicast; loopback, link-local 169.254, multicast and broadcast do
// not.
TEST(IsGlobalUnicastV4, Table) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"0.0.0.0", false},   {"127.0.0.1", false},   {"127.255.0.9", false},
      {"169.254.3.4", false}, {"224.0.0.251", false}, {"239.1.1.1", false},
      {"255.255.255.255", false}, {"10.1.2.3", true}, {"192.168.0.10", true},
      {"172.16.0.1", true}, {"8.8.8.8", true},        {"169.253.0.1", true},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(IsGlobalUnicastV4(Addr(text)), want) << text;
}

TEST(PickLocalIP, DescendingTextOrderWithoutLoopback) {
  EXPECT_EQ(PickLocalIP({}), "");
  EXPECT_EQ(PickLocalIP({"127.0.0.1"}), "");
  EXPECT_EQ(PickLocalIP({"10.0.0.2", "192.168.1.4", "9.1.1.1"}), "9.1.1.1");  // text order
  EXPECT_EQ(PickLocalIP({"10.0.0.2", "127.0.0.1", "10.0.0.10"}), "10.0.0.2");
}

TEST(GetAllLocalIp, OnlyGlobalUnicastV4) {
  for (const std::string& a : GetAllLocalIp()) {
    EXPECT_TRUE(ValidIP4(a)) << a;
    EXPECT_TRUE(IsGlobalUnicastV4(Addr(a.c_str()))) << a;
  }
  std::string pick = GetLocalIP();
  // A machine may have no such address, and then the empty text is correct.
  if (!pick.empty()) {
    EXPECT_TRUE(ValidIP4(pick));
  }
}

}  // namespace
}  // namespace velmora::util
