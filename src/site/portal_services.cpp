/*
 * Answers server information requests from the process-wide CONFIGS and the machine itself: a
 * liveness text, a GPU check, the configuration as JSON and the local addresses. The handlers keep
 * no state of their own, and EffectiveConfigsJson works purely on the configuration it is given.
 */
#include "site/portal_services.h"

#include <algorithm>

#include "core/envelope.h"
#include "media/gpu_probe.h"
#include "util/net_addr.h"

namespace velmora::site {

void PingPongService(Request&, Response& res) { res.Text(200, "pong"); }

void QueryGpuStatusService(Request&, Response& res) {
  nlohmann::json out;
  // Runs a detection within this call and blocks until it answers; nothing is kept here between
  // requests.
  out["gpu_available"] = media::DetectGPU();
  out["current_gpu_status"] = CONFIGS.HlsConfig.UseGPU;
  res.Write(200, cons::kJsonContentType, out.dump());
}

nlohmann::ordered_json EffectiveConfigsJson(const ServiceConfigs& cfg) {
  nlohmann::ordered_json hls;
  hls["HlsTime"] = cfg.HlsConfig.HlsTime;
  hls["ScreenshotInterval"] = cfg.HlsConfig.ScreenshotInterval;
  hls["WorkDir"] = cfg.HlsConfig.WorkDir;
  hls["HlsDir"] = cfg.HlsConfig.HlsDir;
  hls["UseGPU"] = cfg.HlsConfig.UseGPU;
  hls["TransVideoRate"] = cfg.HlsConfig.TransVideoRate;
  hls["TransVideoScale"] = cfg.HlsConfig.TransVideoScale;
  nlohmann::ordered_json mongo;
  mongo["Host"] = cfg.MongoConfig.Host;
  mongo["Port"] = cfg.MongoConfig.Port;
  mongo["Username"] = cfg.MongoConfig.Username;
  // Blanked, not left out, so the key is still present; Username goes out as configured.
  mongo["Password"] = "";
  nlohmann::ordered_json out;
  out["ServicePort"] = cfg.ServicePort;
  out["HlsConfig"] = hls;
  out["MongoConfig"] = mongo;
  out["XToken"] = "";
  out["CloudServer"] = cfg.CloudServer;
  out["LedisDir"] = cfg.LedisDir;
  out["Locale"] = cfg.Locale;
  out["IsLocal"] = cfg.IsLocal;
  out["DbEngine"] = cfg.DbEngine;
  out["DbDir"] = cfg.DbDir;
  out["DiagAddr"] = cfg.DiagAddr;
  out["AdminEmail"] = cfg.AdminEmail;
  out["AdminPassword"] = "";
  out["TestToken"] = "";
  out["TrustedProxies"] = cfg.TrustedProxies;
  return out;
}

void GetEffectiveConfigsService(Request&, Response& res) {
  // Invalid UTF-8 in a setting becomes U+FFFD instead of making dump() throw.
  res.Write(200, cons::kJsonContentType,
            EffectiveConfigsJson(CONFIGS).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void GetServerIpListService(Request&, Response& res) {
  std::vector<std::string> ips = util::GetAllLocalIp();
  std::sort(ips.begin(), ips.end(), std::greater<>());
  cons::WriteJsonData(res, cons::SUCCEEDED, ips);
}

}  // namespace velmora::site
