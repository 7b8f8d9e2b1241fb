// Text digests, URL-safe base64 and the JSON encoding used for answers and loopback calls.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "util/status.h"

namespace velmora::util {

// The lower-case hexadecimal MD5 digest of the bytes of text (32 characters).
std::string MD5Encode(std::string_view text);

// Base64 with the URL- and filename-safe alphabet ("-" and "_"), trailing "=" removed.
std::string Base64EncodeSafe(std::string_view bytes);

// Decodes text in the URL-safe alphabet; "=" is appended up to a multiple of 4 first. On
// success *out holds the bytes; InvalidArgument for a character outside the alphabet or a
// length that no encoding produces (*out is then unspecified).
Status Base64DecodeSafe(std::string_view text, std::string* out);

// The JSON text of value.
//  - a null value gives "{}" unless allow_null, then "null";
//  - pretty indents with four blanks per level, otherwise the text is compact;
//  - "<", ">" and "&" inside strings are written as \u003c, \u003e and \u0026 unless
//    plain_html, which leaves them as they are.
// Invalid UTF-8 in strings is replaced by U+FFFD. Throws nlohmann::json::exception for a
// value that cannot be encoded (a programming fault; the request fails as an internal error).
std::string JsonEncode(const nlohmann::json& value, bool pretty, bool allow_null, bool plain_html);

}  // namespace velmora::util
