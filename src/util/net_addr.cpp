/*
 * Lists the machine's usable IPv4 addresses, picks one of them, and checks IPv4 text.
 * GetAllLocalIp walks the system's interface list and keeps what IsGlobalUnicastV4 accepts;
 * GetLocalIP passes that list to PickLocalIP. ValidIP4 stands apart and parses by hand, without
 * the socket library.
 */
#include "util/net_addr.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <functional>

namespace velmora::util {

bool IsGlobalUnicastV4(uint32_t addr) {
  if (addr == 0) return false;                       // 0.0.0.0
  if (addr == 0xffffffffU) return false;             // limited broadcast
  if ((addr >> 24) == 127) return false;             // loopback 127/8
  if ((addr >> 16) == 0xa9fe) return false;          // link-local 169.254/16
  if ((addr >> 28) == 0xe) return false;             // multicast 224/4, link-local multicast included
  return true;
}

std::vector<std::string> GetAllLocalIp() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    // The socket structure holds the address in network byte order, while the check expects host
    // order.
    if (!IsGlobalUnicastV4(ntohl(in->sin_addr.s_addr))) continue;
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) out.emplace_back(text);
  }
  freeifaddrs(list);
  return out;
}

std::string PickLocalIP(std::vector<std::string> addresses) {
  std::erase_if(addresses, [](const std::string& a) {
    in_addr parsed;
    // Text that does not parse is kept, and parsed is read only after a successful conversion.
    return inet_pton(AF_INET, a.c_str(), &parsed) == 1 && (ntohl(parsed.s_addr) >> 24) == 127;
  });
  if (addresses.empty()) return std::string();
  std::sort(addresses.begin(), addresses.end(), std::greater<>());
  return addresses.front();
}

std::string GetLocalIP() { return PickLocalIP(GetAllLocalIp()); }

bool ValidIP4(const std::string& text) {
  // Same language as ^(([0-9]|[1-9][0-9]|1[0-9]{2}|2[0-4][0-9]|25[0-5])\.){3}(same)$ on the
  // text trimmed of blanks: four parts of 1-3 digits, no leading zero, each at most 255.
  size_t b = text.find_first_not_of(' ');
  if (b == std::string::npos) return false;
  size_t e = text.find_last_not_of(' ') + 1;
  int parts = 0;
  size_t i = b;
  while (true) {
    size_t start = i;
    int value = 0;
    while (i < e && text[i] >= '0' && text[i] <= '9' && i - start < 3) value = value * 10 + (text[i++] - '0');
    size_t len = i - start;
    // At most three digits are consumed, so value cannot pass 999. "0" is fine, but "01" and "256"
    // are refused.
    if (len == 0 || (len > 1 && text[start] == '0') || value > 255) return false;
    ++parts;
    if (i == e) return parts == 4;
    // A fourth digit lands here and fails as a non-dot. A trailing dot fails too: here after four
    // parts, or as an empty part in the next round for "1.2.3.".
    if (text[i] != '.' || parts == 4) return false;
    ++i;
  }
}

}  // namespace velmora::util
