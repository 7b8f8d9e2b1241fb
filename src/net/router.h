// Method-and-path router of the HTTP front. Paths are matched segment by segment; a segment
// written ":name" is a path parameter. Groups only add a prefix. Unknown paths and known paths
// called with another method both get the plain-text 404.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/response.h"
#include "util/executor.h"

namespace velmora::net {

struct UpgradeRequest;  // net/upgrade.h: the socket and request handed to a WebSocket route
using UpgradeHandler = std::function<void(std::shared_ptr<UpgradeRequest>)>;

// The methods a WebSocket route is registered for. Only GET upgrades; the others reach the
// route too, so that the WebSocket layer refuses them with its 405 "Method not allowed"
// instead of the router answering 404. HEAD is left to the router: an answer to it could not
// carry the refusal's text.
inline constexpr std::array<std::string_view, 6> kSocketMethods = {"GET",    "POST",  "PUT",
                                                                   "DELETE", "PATCH", "OPTIONS"};

// What a route does with a request. A pattern's segments are literal, ":name" (one segment
// handed over as a parameter) or, as the last one, "*name" (the rest of the path, possibly
// empty).
struct Route {
  std::string method;
  std::string pattern;
  std::vector<Handler> chain;  // run in order until one writes an answer
  UpgradeHandler upgrade;      // set for WebSocket routes (chain empty)
  // The first handler of the chain is an access check that reads only the request header
  // (method, path, query, headers, cookies, peer). The front runs it before it invites or
  // reads any body byte, so a refused request costs no body.
  bool guarded = false;
  // The chain needs no blocking work (it reads memory only, or files from the page cache
  // through a body source that can tell when a read would wait): the front runs it on the
  // connection's own executor instead of handing it to the worker pool, saving two thread
  // hops per request. A streamed answer is still read on the workers whenever a read would
  // wait for a disk. Never set it for a chain that touches the store, runs a process or may
  // wait on a lock held across such work.
  bool on_loop = false;
  // Where the handler chain runs when set (long jobs such as media uploads, on a bounded
  // pool of their own); the worker pool otherwise. The access check stays on the workers.
  std::shared_ptr<util::Executor> runner;
};

class Router;

class Group {
 public:
  Group(Router& router, std::string prefix) : router_(router), prefix_(std::move(prefix)) {}
  Group Sub(std::string_view prefix) const { return Group(router_, prefix_ + std::string(prefix)); }
  // The route made is returned for flags set at registration (Route::on_loop); the
  // reference is valid until the next route is added.
  Route& GET(std::string_view path, Handler h) const;
  Route& POST(std::string_view path, Handler h) const;
  // A guard (such as the account check) followed by the handler. The guard sees the request
  // header only: it runs before the body is read (Route::guarded).
  void GET(std::string_view path, Handler guard, Handler h) const;
  void POST(std::string_view path, Handler guard, Handler h) const;
  // A WebSocket route: h owns the connection of every request to path, whatever its method
  // (kSocketMethods), and is expected to refuse a method other than GET (the WebSocket
  // layer's Accept does). Throws std::invalid_argument when the path is taken already.
  void Upgrade(std::string_view path, UpgradeHandler h) const;

 private:
  Router& router_;
  std::string prefix_;
};

class Router {
 public:
  // Both return the route as stored, valid until the next route is added.
  Route& Add(Route route);
  Route& Handle(std::string method, std::string pattern, std::vector<Handler> chain);
  Group Root() { return Group(*this, ""); }
  Group Sub(std::string prefix) { return Group(*this, std::move(prefix)); }
  // Serves the files below dir under prefix ("/cloud"): GET and HEAD of prefix/x/y answer
  // dir/x/y; a folder answers its index.html or 404; nothing outside dir is ever reached.
  // Static routes run on the connection's executor (Route::on_loop): a file's bytes come
  // from the page cache there, and only a read that would wait for the disk goes to the
  // workers.
  void StaticFolder(const std::string& prefix, std::string dir);
  // Serves one file under one path (GET and HEAD).
  void StaticFile(const std::string& path, std::string file);

  // Finds the route for a method and a decoded path and fills params (name -> value).
  // nullptr when nothing matches (unknown path, or known path with another method).
  const Route* Find(std::string_view method, std::string_view path,
                    std::map<std::string, std::string>& params) const;

 private:
  struct Entry {
    Route route;
    std::vector<std::string> segments;
    bool has_wildcards = false;
  };
  std::vector<Entry> routes_;
};

// The router's answer for an unknown path or method.
void NotFound(Response& res);

}  // namespace velmora::net
