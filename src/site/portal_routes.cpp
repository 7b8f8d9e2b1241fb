/*
 * Answers the /vl/portal requests from what registration hands in: the settings snapshot, a file
 * system and one GPU probe. RegisterPortalRoutes wraps the services in lambdas that copy the
 * shared pointers, so the objects live as long as the handlers. The configuration is rendered
 * straight from the snapshot, while updateUserConfigs checks its two values first and writes
 * through the storage engine only when they pass. The probe runs only for the GPU status and for a
 * request to turn the GPU on.
 */
#include "site/portal_routes.h"

#include <algorithm>

#include "site/user_settings.h"
#include "core/envelope.h"
#include "core/global.h"
#include "core/log.h"
#include "core/strings.h"
#include "util/net_addr.h"

namespace velmora::site {

void PingPongService(Request&, Response& res) { res.Text(200, "pong"); }

void QueryGpuStatusService(const ServiceConfigs& cfg, Request& req, Response& res) {
  // This probe object is local to the call, so its result is not shared with requests that run at
  // the same time.
  SharedGpuProbe gpu;
  QueryGpuStatusService(cfg, gpu, req, res);
}

void QueryGpuStatusService(const ServiceConfigs& cfg, SharedGpuProbe& gpu, Request&, Response& res) {
  nlohmann::json out;
  out["gpu_available"] = gpu.Detect();
  out["current_gpu_status"] = cfg.HlsConfig.UseGPU;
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
  // Secret keys stay in the object with an empty value, so a client sees the same set of keys
  // whether or not one is configured.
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
  out["SocialCloudBase"] = cfg.SocialCloudBase;
  out["SocialCloudToken"] = "";
  out["DevicePasswordKey"] = "";
  return out;
}

void GetEffectiveConfigsService(const ServiceConfigs& cfg, Request&, Response& res) {
  // The replace handler swaps invalid UTF-8, in a path for example, for U+FFFD; the default strict
  // handler would throw from dump().
  res.Write(200, cons::kJsonContentType,
            EffectiveConfigsJson(cfg).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void UpdateUserConfigsService(content::FileSystem& fs, Request& req, Response& res) {
  SharedGpuProbe gpu;
  UpdateUserConfigsService(fs, gpu, req, res);
}

void UpdateUserConfigsService(content::FileSystem& fs, SharedGpuProbe& gpu, Request& req, Response& res) {
  std::string name(TrimSpace(req.Value("name")));
  std::string value(TrimSpace(req.Value("value")));
  // Tested after trimming, so a value of blanks only counts as empty; the trimmed text is also
  // what gets stored.
  if (name.empty() || value.empty()) return res.Status(400);
  if (name == "locale" && !global::Contains(global::SUPPORTED_LOCALES, value)) {
    return res.Text(409, Sprintf("Locale '%s' is not supported.", value.c_str()));
  }
  if (name == "use_gpu") {
    if (value != "true" && value != "false") return res.Status(400);
    // The probe runs only for "true": turning the GPU off passes on a machine without one and
    // costs no ffmpeg run.
    if (value == "true" && !gpu.Detect()) return res.Text(409, "GPU can not be enabled. Please check.");
  }
  UserSettings configs;
  configs.engine = fs.GetStorageEngine();
  if (auto st = configs.Update(name, value); !st.ok()) {
    if (st.IsInvalidArgument()) return res.Status(400);  // a name that cannot be a field
    log::Error(Sprintf("storing the user setting %s: %s", name.c_str(), st.message().c_str()));
    return res.Text(500, "Failed to set the config value.");
  }
  res.Status(200);
}

std::vector<std::string> SortedIpList(std::vector<std::string> ips) {
  std::sort(ips.begin(), ips.end(), std::greater<>());
  return ips;
}

void GetServerIpListService(Request&, Response& res) {
  cons::WriteJsonData(res, cons::SUCCEEDED, SortedIpList(util::GetAllLocalIp()));
}

void RegisterPortalRoutes(net::Router& router, std::shared_ptr<const ServiceConfigs> settings,
                          std::shared_ptr<content::FileSystem> fs, Handler guard,
                          std::shared_ptr<SharedGpuProbe> gpu) {
  // The default must exist before the lambdas below copy gpu, since both of them dereference it.
  if (!gpu) gpu = std::make_shared<SharedGpuProbe>();
  net::Group portal = router.Sub("/vl/portal");
  // Left off the I/O loop because Detect blocks.
  portal.GET("/gpu", [settings, gpu](Request& req, Response& res) { QueryGpuStatusService(*settings, *gpu, req, res); });
  // Ping, the settings and the address list read memory only: answered on the I/O loop.
  portal.GET("/ping", PingPongService).on_loop = true;
  portal.GET("/effectiveConfigs",
             [settings](Request& req, Response& res) { GetEffectiveConfigsService(*settings, req, res); })
      .on_loop = true;
  portal.POST("/updateUserConfigs", std::move(guard),
              [fs, gpu](Request& req, Response& res) { UpdateUserConfigsService(*fs, *gpu, req, res); });
  portal.GET("/ip", GetServerIpListService).on_loop = true;
}

}  // namespace velmora::site
