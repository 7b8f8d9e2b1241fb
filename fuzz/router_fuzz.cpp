// The router's Find over a fixed route table shaped like the server's (literal routes, path
// parameters, a catch-all static folder, WebSocket routes on every socket method) with a
// fuzzed method and path. The input is "METHOD\nPATH". What Find answers is checked against
// the matching rule written out plainly: a literal route that matches wins, else the first
// registered route with parameters that matches, else nothing; the parameters put back into
// the pattern give the path again.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/strings.h"
#include "fuzz_check.h"
#include "net/router.h"

using velmora::Request;
using velmora::Response;
using velmora::net::Route;
using velmora::net::Router;

namespace {

struct Table {
  Router router;
  std::vector<std::pair<std::string, std::string>> routes;  // method, pattern; in order
};

void Nothing(Request&, Response&) {}

Table& Routes() {
  static Table* table = [] {
    auto* t = new Table;
    auto add = [&](std::string method, std::string pattern) {
      t->router.Handle(method, pattern, {Nothing});
      t->routes.emplace_back(std::move(method), std::move(pattern));
    };
    for (const char* p : {"/ping", "/ip", "/gpu", "/effectiveConfigs"}) add("GET", std::string("/vl/portal") + p);
    add("POST", "/vl/portal/updateUserConfigs");
    for (const char* p : {"/query", "/room/switch", "/roomInitTime", "/scene"}) add("GET", std::string("/vl/live") + p);
    add("POST", "/vl/live/init");
    for (std::string_view m : velmora::net::kSocketMethods) {
      add(std::string(m), "/vl/live/register/:app/:room/:client");
      add(std::string(m), "/vl/live/time");
    }
    for (const char* p : {"/login", "/logout", "/cookieValidate", "/password/reset", "/password/update",
                          "/users/add", "/apps/list"}) {
      add("POST", p);
    }
    for (const char* p : {"/vl/image/get", "/vl/imagestore/get", "/vl/storage/imagestore/get"}) add("GET", p);
    add("GET", "/cloud/*filepath");
    add("HEAD", "/cloud/*filepath");
    add("GET", "/favicon.ico");
    add("GET", "/debug/pprof/");
    // Shapes the server does not use yet but the router promises: a literal route beside a
    // parameter route of the same shape, two parameter routes that overlap, a parameter
    // before a catch-all, and a catch-all at the root of a prefix.
    add("GET", "/a/:x/b");
    add("GET", "/a/lit/b");
    add("GET", "/a/:x/:y");
    add("GET", "/files/:id/*rest");
    add("DELETE", "/:only");
    add("PUT", "/*all");
    return t;
  }();
  return *table;
}

std::vector<std::string> Segments(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return velmora::Split(path, '/');
}

// Does pattern match the path's segments by the documented rule?
bool Matches(const std::vector<std::string>& pat, const std::vector<std::string>& segs) {
  const bool catch_all = !pat.empty() && pat.back().starts_with('*');
  const size_t fixed = catch_all ? pat.size() - 1 : pat.size();
  if (catch_all ? segs.size() < fixed : segs.size() != fixed) return false;
  for (size_t i = 0; i < fixed; ++i) {
    if (pat[i].starts_with(':')) {
      if (segs[i].empty()) return false;
    } else if (pat[i] != segs[i]) {
      return false;
    }
  }
  return true;
}

bool HasWildcards(const std::vector<std::string>& pat) {
  for (const auto& s : pat) {
    if (s.starts_with(':') || s.starts_with('*')) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  const std::string_view method = nl == std::string_view::npos ? std::string_view("GET") : in.substr(0, nl);
  const std::string_view path = nl == std::string_view::npos ? in : in.substr(nl + 1);

  Table& t = Routes();
  std::map<std::string, std::string> params;
  const Route* found = t.router.Find(method, path, params);

  // The expected route, by the rule.
  const std::vector<std::string> segs = Segments(path);
  const std::pair<std::string, std::string>* literal = nullptr;
  const std::pair<std::string, std::string>* first_param = nullptr;
  for (const auto& r : t.routes) {
    if (r.first != method) continue;
    const auto pat = Segments(r.second);
    if (!Matches(pat, segs)) continue;
    if (!HasWildcards(pat)) {
      if (!literal) literal = &r;
    } else if (!first_param) {
      first_param = &r;
    }
  }
  const auto* expected = literal ? literal : first_param;
  if (!expected) {
    FUZZ_CHECK(found == nullptr);
    return 0;
  }
  FUZZ_CHECK(found != nullptr);
  FUZZ_CHECK(found->method == expected->first && found->pattern == expected->second);

  // The parameters are the path's segments, and only those of this route.
  const auto pat = Segments(found->pattern);
  std::vector<std::string> rebuilt;
  size_t named = 0;
  for (const auto& p : pat) {
    if (p.starts_with(':')) {
      auto it = params.find(p.substr(1));
      FUZZ_CHECK(it != params.end());
      FUZZ_CHECK(!it->second.empty());
      rebuilt.push_back(it->second);
      ++named;
    } else if (p.starts_with('*')) {
      auto it = params.find(p.substr(1));
      FUZZ_CHECK(it != params.end());
      FUZZ_CHECK(it->second.starts_with('/'));
      ++named;
      // "/" stands for no segment or one empty segment.
      if (it->second == "/") {
        if (segs.size() > rebuilt.size()) rebuilt.push_back("");
      } else {
        for (auto& s : Segments(it->second)) rebuilt.push_back(std::move(s));
      }
    } else {
      rebuilt.push_back(p);
    }
  }
  FUZZ_CHECK(params.size() == named);
  FUZZ_CHECK(rebuilt == segs);
  return 0;
}
