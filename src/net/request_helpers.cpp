#include "net/request_helpers.h"

#include <algorithm>

#include "core/strings.h"

namespace velmora::net {

std::string CookieValue(const Request& req, std::string_view name) {
  for (const auto& [header, value] : req.headers.All()) {
    if (!EqualsIgnoreCase(header, "Cookie")) continue;
    for (const auto& part : Split(value, ';')) {
      std::string_view pair = TrimSpace(part);
      size_t eq = pair.find('=');
      if (eq == std::string_view::npos || TrimSpace(pair.substr(0, eq)) != name) continue;
      std::string_view v = TrimSpace(pair.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return "";
}

std::string ClientAddress(const Request& req, const std::vector<std::string>& trusted_proxies) {
  auto is_trusted = [&](std::string_view ip) {
    return std::find(trusted_proxies.begin(), trusted_proxies.end(), ip) != trusted_proxies.end();
  };
  if (!is_trusted(req.remote_ip)) return req.remote_ip;
  const std::string real_header = req.headers.Get("X-Real-Ip");
  std::string_view real = TrimSpace(real_header);
  if (!real.empty()) return std::string(real);
  // Each proxy appends the address it received from, so only the entries from the right
  // are vouched for: the client is the right-most entry that is not one of our proxies
  // (anything left of it is whatever the client chose to send).
  const std::vector<std::string> hops = ParseAddressList(req.headers.Get("X-Forwarded-For"));
  for (auto it = hops.rbegin(); it != hops.rend(); ++it)
    if (!is_trusted(*it)) return *it;
  if (!hops.empty()) return hops.front();
  return req.remote_ip;
}

std::vector<std::string> ParseAddressList(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& part : Split(text, ',')) {
    std::string_view p = TrimSpace(part);
    if (!p.empty()) out.emplace_back(p);
  }
  return out;
}

}  // namespace velmora::net
