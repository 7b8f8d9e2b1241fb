// Server information services under /vl/portal: whether the server is alive, its IPv4
// addresses, GPU status, the effective configuration, and stored user settings.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/request.h"
#include "core/response.h"

namespace velmora::site {

// GET /vl/portal/ping: 200 "pong".
void PingPongService(Request& req, Response& res);

// GET /vl/portal/gpu: {"current_gpu_status": UseGPU, "gpu_available": probe run now}.
void QueryGpuStatusService(Request& req, Response& res);

// GET /vl/portal/effectiveConfigs: CONFIGS as JSON with the field names as keys, secrets
// (MongoDB password, xToken, administrator password, test token) sent as empty strings.
void GetEffectiveConfigsService(Request& req, Response& res);
nlohmann::ordered_json EffectiveConfigsJson(const ServiceConfigs& cfg);

// POST /vl/portal/updateUserConfigs (values name, value): stores one user setting for the
// next start. 400 when either is empty or use_gpu is not "true"/"false"; 409 for an
// unsupported locale or use_gpu "true" without a usable GPU; 500 when storing fails.
void UpdateUserConfigsService(Request& req, Response& res);

// GET /vl/portal/ip: envelope 10200 with the machine's IPv4 addresses, descending text order.
void GetServerIpListService(Request& req, Response& res);
// The addresses in descending text order ("192.168.1.20" before "10.0.0.5").
std::vector<std::string> SortedIpList(std::vector<std::string> ips);

}  // namespace velmora::site
