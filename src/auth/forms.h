// Field rules of the account forms and the request helpers the account services share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/request.h"

namespace velmora::auth {

// 6 to 20 characters from letters, digits, "." and "_".
bool ValidPassword(std::string_view password);

// An e-mail address: a local part of the usual unquoted characters, "@", and a host name
// of dot-separated labels.
bool ValidEmail(std::string_view email);

// The value of the named cookie among the request's Cookie headers (surrounding double
// quotes removed), or empty.
std::string CookieValue(const Request& req, std::string_view name);

// The client address the failed-login counter is kept for: the socket's peer address,
// unless that peer is one of the trusted proxies; then the "X-Real-Ip" header if it is not
// blank, else the first entry of "X-Forwarded-For" if not blank (both trimmed), else the
// peer address.
std::string ClientAddress(const Request& req, const std::vector<std::string>& trusted_proxies);

// Splits a comma-separated list of addresses, trimming each and dropping empty ones.
std::vector<std::string> ParseAddressList(std::string_view text);

}  // namespace velmora::auth
