/*
 * Gives upload routes their own pool and turns stored content into a record by calling this server
 * over HTTP. helpCommitSingleFile joins the base address from self_url with the commit route,
 * posts the JSON that CommitBody builds and picks the credentials; LoopbackBaseUrl derives such an
 * address from a port setting. No state is kept here between calls.
 */
#include "media/upload_support.h"

#include <nlohmann/json.hpp>

#include <filesystem>

#include "core/global.h"
#include "core/strings.h"
#include "net/http_client.h"

namespace velmora::media {

using util::Status;

std::shared_ptr<util::ThreadPoolExecutor> MakeUploadPool(size_t threads) {
  return std::make_shared<util::ThreadPoolExecutor>(threads);
}

void AddPooledPost(net::Router& router, const std::string& path, Handler guard, Handler handler,
                   std::shared_ptr<util::Executor> pool) {
  net::Route r;
  r.method = "POST";
  r.pattern = path;
  r.chain = {std::move(guard), std::move(handler)};
  r.guarded = true;
  r.runner = std::move(pool);
  router.Add(std::move(r));
}

// Brackets are handled first because an IPv6 host has colons of its own. "[::1]:80" keeps its host
// in brackets, "[::]:80" and ":80" become the IPv4 loopback on port 80, and a bare "8080" is taken
// as the port.
std::string LoopbackBaseUrl(const std::string& service_port) {
  std::string text(TrimSpace(service_port));
  std::string host, port;
  if (!text.empty() && text.front() == '[') {  // "[v6]:port"
    const size_t close = text.find(']');
    host = close == std::string::npos ? "" : text.substr(1, close - 1);
    port = close == std::string::npos || close + 1 >= text.size() ? "" : text.substr(close + 2);
    if (host == "::" || host.empty()) return "http://127.0.0.1:" + port;
    return "http://[" + host + "]:" + port;
  }
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    port = text;
  } else {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
  return "http://" + host + ":" + port;
}

std::string CommitBody(const CommitRequest& c) {
  nlohmann::json tags = nlohmann::json::array();
  if (!TrimSpace(c.tags).empty()) {
    for (std::string& piece : Split(c.tags, ',')) tags.push_back(std::move(piece));
  }
  nlohmann::json meta = nlohmann::json::object();
  if (c.meta) {
    for (const auto& [k, v] : *c.meta) meta[k] = v;
  }
  const std::string ext = std::filesystem::path(c.fileName).extension().string();
  nlohmann::json doc = {
      {"appId", c.appId},
      {"fileName", c.fileName},
      {"description", c.description},
      {"fileSize", c.fileSize},
      {"fileHash", c.fileHash},
      {"contentType", global::MimeTypeOf(ext)},
      {"covers", c.covers},
      {"thumbnails", c.thumbnails},
      {"category", c.category},
      {"tags", tags},
      {"meta", meta},
  };
  // With the replace handler, invalid UTF-8 in a name or description becomes a replacement
  // character; the default handler would throw.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Status helpCommitSingleFile(const SelfUrl& self_url, const CommitRequest& c, std::string* answer) {
  net::HttpRequest req;
  req.method = "POST";
  req.url = self_url() + "/single/commit";
  req.body = CommitBody(c);
  // The target is this server itself, so a proxy set in the environment must not come in between.
  req.proxy_from_environment = false;
  if (!TrimSpace(c.xtoken).empty()) req.headers.Set("xtoken", c.xtoken);
  else if (TrimSpace(c.cookie).empty() && !TrimSpace(c.service_xtoken).empty()) req.headers.Set("xtoken", c.service_xtoken);
  if (!TrimSpace(c.cookie).empty()) req.headers.Set("Cookie", c.cookie);
  net::HttpResponse res;
  Status st = net::HttpClient().Do(req, &res);
  if (!st.ok()) return st;
  // Only 200 counts as success: even a 204 is an error here, and *answer then keeps its old value.
  if (res.status != 200) {
    std::string text = std::to_string(res.status);
    if (!res.reason.empty()) text += " " + res.reason;
    return Status::IOError(text);
  }
  *answer = std::move(res.body);
  return Status::OK();
}

}  // namespace velmora::media
