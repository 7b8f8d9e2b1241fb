// The JSON envelope {code, msg, data} most answers travel in, and the application status
// codes with their English messages. An envelope always goes out with HTTP status 200 and
// "application/json; charset=utf-8"; the body is indented with four blanks, keys in the order
// code, msg, data, no line feed at the end, and <, > and & written as themselves.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "core/response.h"
#include "util/status.h"

namespace velmora::cons {

// Application status codes.
enum Code : int {
  SUCCEEDED = 10200,
  BAD_REQUEST = 10400,
  UNAUTHORIZED = 10401,
  INVALID_CREDENTIAL = 10402,
  PERMISSION_DENIED = 10403,
  NOT_FOUND = 10404,
  INTERNAL_SERVER_ERROR = 10500,
  SERVICE_UNAVAILABLE = 10503,
  TIMEOUT = 10504,
  TOO_MANY_REQUESTS = 10505,
  CONFLICT = 10506,
  UNKNOWN_ERROR = 10600,
  NETWORK_FAILURE = 10601,
  COOKIE_EXPIRED = 10700,
  RUNTIME_ERROR = 10800,
  MISSING_BLOCKS = 20502,
  LOGIN_FAILED = 20601,
  USER_NOT_EXISTS_OR_INVALID_PASSWORD = 20602,
  TOO_MANY_FAILED_LOGIN_ATTEMPTS = 20603,
  USER_LOCKED = 20604,
  RESET_PASSWORD_ERROR = 20606,
  OLD_PASSWORD_NOT_CORRECT = 20607,
  ROOM_ALREADY_EXIST = 40201,
  ROOM_NOT_EXIST = 40202,
  CLIENT_NOT_REGISTER = 40203,
  CLIENT_TYPE_ERROR = 40204,
  CLIENT_PERMISSION_DENIED = 40205,
  SOCKET_CONNECTION_FAIL = 40206,
  ROOM_NOT_ALLOW_JOIN = 40207,
  ROOM_SCENE_NOT_INIT = 40208,
  NOTIFY_CLIENT_START_FAIL = 40209,
  SCENARIO_ALREADY_STARTED = 40300,
  FSM_INIT_FAIL = 40301,
  CLIENT_UNFINISHED_INIT = 40302,
  CLIENT_ALREADY_EXIST = 40303,
  SCENE_ALREADY_INITIALIZED = 80201,
  SCENE_NOT_INITIALIZED = 80202,
  ROOM_NOT_INITIALIZED = 80203,
  LIVE_ROOM_NOT_INITIALIZED = 6003,
  LIVE_GAME_ALREADY_STARTED = 6005,
};

// English message of a code; empty for a code that has none.
std::string statusTextEN(int code);

inline constexpr const char* kJsonContentType = "application/json; charset=utf-8";

// The envelope's exact bytes.
std::string EncodeEnvelope(int code, const std::string& msg, const nlohmann::ordered_json& data);

// The four writers; each is the last thing a handler does.
void WriteJson(Response& res, int code);
void WriteJsonRaw(Response& res, int code, const std::string& msg);
void WriteJsonData(Response& res, int code, const nlohmann::ordered_json& data);
void WriteJsonRawData(Response& res, int code, const std::string& msg, const nlohmann::ordered_json& data);

// The one way a handler reports a failure it cannot answer more precisely: logs
// "<context>: <status message>" at ERROR and answers the envelope 10500 ("Internal server
// error"). The status text goes to the log only, never to the client.
void WriteInternalError(Response& res, const std::string& context, const util::Status& status);

}  // namespace velmora::cons
