// Text digests, base64 (standard and URL-safe alphabets) and the JSON encoding used for answers
// and loopback calls.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "util/status.h"

namespace velmora::util {

// The lower-case hexadecimal MD5 digest of the bytes of text (32 characters).
std::string MD5Encode(std::string_view text);

// The four base64 functions below share one encoder and one decoder; they differ only in the
// alphabet and in what they ask of the "=" padding. None of them checks that the unused low
// bits of the last character are zero. A failed decoding gives InvalidArgument naming the
// offending input byte and leaves *out unspecified.

// Base64 with the standard alphabet ("+" and "/"), padded with "=" to a multiple of 4.
std::string Base64Encode(std::string_view bytes);

// Decodes standard base64 with its padding: the length must be a multiple of 4. On success
// *out holds the bytes; InvalidArgument for a character outside the alphabet, a misplaced "="
// or a length that no encoding produces.
Status Base64Decode(std::string_view text, std::string* out);

// Base64 with the URL- and filename-safe alphabet ("-" and "_"), trailing "=" removed.
std::string Base64EncodeSafe(std::string_view bytes);

// Decodes text in the URL-safe alphabet; "=" is appended up to a multiple of 4 first. On
// success *out holds the bytes; InvalidArgument for a character outside the alphabet or a
// length that no encoding produces (*out is then unspecified).
Status Base64DecodeSafe(std::string_view text, std::string* out);

// Decodes base64 from writers that do not say which variant they use: the standard and the
// URL-safe letters alike, with or without the trailing "=" (at most two of them, however
// many the length would call for). On success *out holds the bytes; InvalidArgument for a
// character outside both alphabets, data after "=", more than two "=" or a length that no
// encoding produces.
Status Base64DecodeLenient(std::string_view text, std::string* out);

// The JSON text of value.
//  - a null value gives "{}" unless allow_null, then "null";
//  - pretty indents with four blanks per level, otherwise the text is compact;
//  - "<", ">" and "&" inside strings are written as \u003c, \u003e and \u0026 unless
//    plain_html, which leaves them as they are.
// Invalid UTF-8 in strings is replaced by U+FFFD. Throws nlohmann::json::exception for a
// value that cannot be encoded (a programming fault; the request fails as an internal error).
std::string JsonEncode(const nlohmann::json& value, bool pretty, bool allow_null, bool plain_html);

// A value of an application/x-www-form-urlencoded body or URL query: letters, digits and
// "-_.~" kept, blank as "+", every other byte as %XX (upper-case hex).
std::string FormEscape(std::string_view text);

}  // namespace velmora::util
