// The machine's IPv4 addresses and the IPv4 text check.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::util {

// The interface addresses that are IPv4 and global unicast (not unspecified, loopback,
// link-local, multicast or broadcast; private ranges count), in dotted-decimal text in the
// order the system lists them. An empty list when the list cannot be read.
std::vector<std::string> GetAllLocalIp();

// The addresses of GetAllLocalIp sorted in descending text order, the first of them; the
// empty string when there is none.
std::string GetLocalIP();

// True when text, with blanks (" ") removed from both ends, is four decimal numbers 0..255
// separated by dots, each written without leading zeros.
bool ValidIP4(const std::string& text);

// Whether the IPv4 address (host byte order) is global unicast in the sense above.
bool IsGlobalUnicastV4(uint32_t addr);

// The filter and order GetLocalIP applies, on a given list (exposed for tests).
std::string PickLocalIP(std::vector<std::string> addresses);

}  // namespace velmora::util
