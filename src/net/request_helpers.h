// Small readers of a plain Request that several route families share: a cookie's value,
// the client's address behind trusted proxies, and the address lists of the settings. No
// network types: they work on the Request the front has already filled in. Pure functions,
// safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/request.h"

namespace velmora::net {

// The value of the named cookie among the request's Cookie headers (surrounding double
// quotes removed), or empty when no Cookie header carries it. The first match wins.
std::string CookieValue(const Request& req, std::string_view name);

// The address of the client that sent the request, for counting and blocking by address.
// When the socket's peer is not one of trusted_proxies, that peer. From a trusted proxy:
// its "X-Real-Ip" header when not blank (trimmed); else the right-most entry of
// "X-Forwarded-For" that is not itself a trusted proxy (each proxy appends the address it
// received from, so entries further left are whatever the client chose to send); else,
// when every entry is a trusted proxy, the left-most entry; else (no entries) the peer.
std::string ClientAddress(const Request& req, const std::vector<std::string>& trusted_proxies);

// Splits a comma-separated list of addresses, trimming each and dropping empty ones.
std::vector<std::string> ParseAddressList(std::string_view text);

}  // namespace velmora::net
