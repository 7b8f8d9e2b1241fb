/*
 * Keeps a flat list of routes and picks one by method and path segments. Group calls prepend their
 * prefix and, like the static helpers, end in Router::Add, which splits the pattern once, checks
 * it and stores it. Find splits the request path with the same SplitPath, so both sides compare
 * piece by piece, and scans the list in registration order. Find reads the list without a lock, so
 * routes must not be added while lookups run.
 */
#include "net/router.h"

#include <stdexcept>

#include "core/strings.h"
#include "net/static_files.h"

namespace velmora::net {

namespace {

std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  return Split(path, '/');
}

// The guard has to stay first in the chain: the guarded flag describes the first handler.
Route Guarded(std::string method, std::string pattern, Handler guard, Handler h) {
  Route r;
  r.method = std::move(method);
  r.pattern = std::move(pattern);
  r.chain = {std::move(guard), std::move(h)};
  r.guarded = true;
  return r;
}

}  // namespace

Route& Group::GET(std::string_view path, Handler h) const {
  return router_.Handle("GET", prefix_ + std::string(path), {std::move(h)});
}
Route& Group::POST(std::string_view path, Handler h) const {
  return router_.Handle("POST", prefix_ + std::string(path), {std::move(h)});
}
void Group::GET(std::string_view path, Handler guard, Handler h) const {
  router_.Add(Guarded("GET", prefix_ + std::string(path), std::move(guard), std::move(h)));
}
void Group::POST(std::string_view path, Handler guard, Handler h) const {
  router_.Add(Guarded("POST", prefix_ + std::string(path), std::move(guard), std::move(h)));
}
void Group::Upgrade(std::string_view path, UpgradeHandler h) const {
  for (std::string_view method : kSocketMethods) {
    Route r;
    r.method = std::string(method);
    r.pattern = prefix_ + std::string(path);
    // Copied rather than moved, because every method's route needs its own handler.
    r.upgrade = h;
    router_.Add(std::move(r));
  }
}

Route& Router::Add(Route route) {
  Entry e;
  e.segments = SplitPath(route.pattern);
  for (size_t i = 0; i < e.segments.size(); ++i) {
    const std::string& s = e.segments[i];
    if (s.starts_with(':') || s.starts_with('*')) e.has_wildcards = true;
    if (s.starts_with('*') && i + 1 != e.segments.size()) {
      throw std::invalid_argument("catch-all segment must be last: " + route.pattern);
    }
  }
  // Compares pattern text, so "/a/:x" and "/a/:y" can both be added; Find then picks the earlier
  // one. Both checks throw before the list changes.
  for (const Entry& other : routes_) {
    if (other.route.method == route.method && other.route.pattern == route.pattern) {
      throw std::invalid_argument("route registered twice: " + route.method + " " + route.pattern);
    }
  }
  e.route = std::move(route);
  routes_.push_back(std::move(e));
  return routes_.back().route;
}

Route& Router::Handle(std::string method, std::string pattern, std::vector<Handler> chain) {
  Route r;
  r.method = std::move(method);
  r.pattern = std::move(pattern);
  r.chain = std::move(chain);
  return Add(std::move(r));
}

void Router::StaticFolder(const std::string& prefix, std::string dir) {
  Handler h = MakeStaticFolderHandler(std::move(dir));
  // The flag is set through the returned reference at once, since the next Handle call may
  // reallocate the list and leave the reference dangling.
  Handle("GET", prefix + "/*filepath", {h}).on_loop = true;
  Handle("HEAD", prefix + "/*filepath", {h}).on_loop = true;
}

void Router::StaticFile(const std::string& path, std::string file) {
  Handler h = MakeStaticFileHandler(std::move(file));
  Handle("GET", path, {h}).on_loop = true;
  Handle("HEAD", path, {h}).on_loop = true;
}

const Route* Router::Find(std::string_view method, std::string_view path,
                          std::map<std::string, std::string>& params) const {
  std::vector<std::string> segs = SplitPath(path);
  // Literal routes win over routes with parameters; among the latter the first registered.
  const Entry* best = nullptr;
  for (const Entry& e : routes_) {
    if (e.route.method != method) continue;
    if (!e.has_wildcards) {
      if (e.segments == segs) return &e.route;
      continue;
    }
    // With a wildcard match in hand, the scan goes on only to look for a literal route, which
    // would still win.
    if (best) continue;
    bool catch_all = !e.segments.empty() && e.segments.back().starts_with('*');
    size_t fixed = catch_all ? e.segments.size() - 1 : e.segments.size();
    if (catch_all ? segs.size() < fixed : segs.size() != fixed) continue;
    bool ok = true;
    for (size_t i = 0; i < fixed && ok; ++i) {
      const std::string& p = e.segments[i];
      if (p.starts_with(':')) {
        ok = !segs[i].empty();
      } else {
        ok = p == segs[i];
      }
    }
    if (ok) best = &e;
  }
  if (!best) return nullptr;
  params.clear();
  const auto& pat = best->segments;
  for (size_t i = 0; i < pat.size(); ++i) {
    if (pat[i].starts_with(':')) {
      params[pat[i].substr(1)] = segs[i];
    } else if (pat[i].starts_with('*')) {
      std::string rest;
      for (size_t j = i; j < segs.size(); ++j) rest += "/" + segs[j];
      params[pat[i].substr(1)] = rest.empty() ? "/" : rest;
    }
  }
  return &best->route;
}

void NotFound(Response& res) { res.Write(404, "text/plain", "404 page not found"); }

}  // namespace velmora::net
