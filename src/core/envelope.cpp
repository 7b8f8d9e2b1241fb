/*
 * Turns an application status code, a message and optional data into the JSON body a handler
 * sends. The writers all funnel into WriteJsonRawData, which encodes the envelope and hands it to
 * the Response; they differ only in where the message comes from and whether data is given. The
 * code table is the only state kept between calls, and it is never modified.
 */
#include "core/envelope.h"

#include <unordered_map>

#include "core/log.h"

namespace velmora::cons {

std::string statusTextEN(int code) {
  // Built once, on the first call; later calls from any thread only read it, so no lock is needed.
  static const std::unordered_map<int, std::string> kText = {
      {10200, "Succeeded"},
      {10400, "Bad request"},
      {10401, "Unauthorized"},
      {10402, "Invalid credential"},
      {10403, "Permission denied"},
      {10404, "Not found"},
      {10500, "Internal server error"},
      {10503, "Service unavailable"},
      {10504, "Timeout"},
      {10505, "Too man requests"},
      {10506, "Conflict"},
      {10600, "Unknown error"},
      {10601, "Network failure"},
      {10700, "Cookie expired"},
      {10800, "Runtime error"},
      {20502, "Missing Blocks"},
      {20601, "Login failed"},
      {20602, "User not exists or invalid password"},
      {20603, "Too many failed login attempts, please retry 10 minutes later"},
      {20604, "User locked, please contact administrator"},
      {20606, "Reset password error"},
      {20607, "Old password is not correct"},
      {40201, "Room already exist"},
      {40202, "Room not exist"},
      {40203, "Client not register"},
      {40204, "Client Type Error"},
      {40205, "Client Permission Denied"},
      {40206, "Socket connection fail"},
      {40207, "RoomNotAllowJoin"},
      {40208, "Room scene is not init"},
      {40209, "Notify client start fail"},
      {40300, "Scenario already started"},
      {40301, "Finite-State Machine init fail"},
      {40302, "Client unfinished init"},
      {40303, "Client already exist"},
      {80201, "Scene already initialized"},
      {80202, "Scene not initialized"},
      {80203, "Room not initialized"},
      {6003, "Room not initialized."},
      {6005, "You can not enter the room now since the game is already started."},
  };
  auto it = kText.find(code);
  return it == kText.end() ? std::string() : it->second;
}

std::string EncodeEnvelope(int code, const std::string& msg, const nlohmann::ordered_json& data) {
  nlohmann::ordered_json env;
  // ordered_json keeps insertion order, so the sequence of these three assignments fixes the key
  // order in the body.
  env["code"] = code;
  env["msg"] = msg;
  env["data"] = data;
  // Invalid UTF-8 in a text becomes U+FFFD rather than failing the answer.
  return env.dump(4, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void WriteJsonRawData(Response& res, int code, const std::string& msg, const nlohmann::ordered_json& data) {
  // The HTTP status stays 200 for failures too, so a client has to look at code in the body to
  // tell them from successes.
  res.Write(200, kJsonContentType, EncodeEnvelope(code, msg, data));
}

// The nullptr becomes JSON null: the data key is still present, as in "data": null.
void WriteJson(Response& res, int code) { WriteJsonRawData(res, code, statusTextEN(code), nullptr); }

void WriteJsonRaw(Response& res, int code, const std::string& msg) {
  WriteJsonRawData(res, code, msg, nullptr);
}

void WriteJsonData(Response& res, int code, const nlohmann::ordered_json& data) {
  WriteJsonRawData(res, code, statusTextEN(code), data);
}

void WriteInternalError(Response& res, const std::string& context, const util::Status& status) {
  log::Error(context + ": " + status.message());
  WriteJson(res, INTERNAL_SERVER_ERROR);
}

}  // namespace velmora::cons
