// Server information routes under /vl/portal: whether the server is alive, its IPv4
// addresses, GPU status, the effective configuration, and stored user settings. The
// handlers get the settings snapshot and the file system they use from the registration,
// never from process-wide state.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "content/block_file_system.h"
#include "core/config.h"
#include "core/request.h"
#include "core/response.h"
#include "net/router.h"
#include "site/portal_gpu.h"

namespace velmora::site {

// GET /vl/portal/ping: 200 "pong".
void PingPongService(Request& req, Response& res);

// GET /vl/portal/gpu: {"current_gpu_status": cfg.HlsConfig.UseGPU, "gpu_available": the
// probe run now, or the one running when the request came}. Runs ffmpeg: blocking, worker
// pool only.
void QueryGpuStatusService(const ServiceConfigs& cfg, SharedGpuProbe& gpu, Request& req, Response& res);
void QueryGpuStatusService(const ServiceConfigs& cfg, Request& req, Response& res);  // a probe of its own

// GET /vl/portal/effectiveConfigs: cfg as JSON (EffectiveConfigsJson).
void GetEffectiveConfigsService(const ServiceConfigs& cfg, Request& req, Response& res);
// cfg with the field names as keys in the record's order, secrets (MongoDB password, xToken,
// administrator password, test token, social cloud token) as empty strings.
nlohmann::ordered_json EffectiveConfigsJson(const ServiceConfigs& cfg);

// POST /vl/portal/updateUserConfigs (values name, value): stores one user setting through
// fs's document store for the next start; the running settings do not change. 400 when
// either is empty, the name cannot be a field, or use_gpu is not "true"/"false"; 409 for an
// unsupported locale or use_gpu "true" without a usable GPU; 500 when storing fails
// (logged at ERROR).
void UpdateUserConfigsService(content::FileSystem& fs, SharedGpuProbe& gpu, Request& req, Response& res);
void UpdateUserConfigsService(content::FileSystem& fs, Request& req, Response& res);  // a probe of its own

// GET /vl/portal/ip: envelope 10200 with the machine's IPv4 addresses, descending text order.
void GetServerIpListService(Request& req, Response& res);
// The addresses in descending text order ("192.168.1.20" before "10.0.0.5").
std::vector<std::string> SortedIpList(std::vector<std::string> ips);

// Adds the five /vl/portal routes: gpu and effectiveConfigs answer from settings,
// updateUserConfigs stores through fs behind guard (the account check: a stored setting
// such as xtoken becomes the next start's administrator token, so only a logged-in caller
// may write one); the other four are open. The handlers keep settings and fs alive;
// neither may be null. gpu and updateUserConfigs share one GPU probe (gpu; a new one when
// null), so at most one probe runs at a time.
void RegisterPortalRoutes(net::Router& router, std::shared_ptr<const ServiceConfigs> settings,
                          std::shared_ptr<content::FileSystem> fs, Handler guard,
                          std::shared_ptr<SharedGpuProbe> gpu = nullptr);

}  // namespace velmora::site
