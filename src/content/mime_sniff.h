// Content sniffing: the MIME type of some bytes by the rules for identifying an unknown
// MIME type of the WHATWG MIME Sniffing standard (scriptable types included), used to
// label stored images.
#pragma once

#include <string>
#include <string_view>

namespace velmora::content {

// Looks at no more than the first 512 bytes and answers the type's essence ("image/png",
// "text/html", "text/plain", ...), or "application/octet-stream" when nothing matches and
// the bytes look binary. MP3 frames without an ID3 tag are not recognised. Thread-safe.
std::string SniffContentType(std::string_view bytes);

// Whether a sniffed type is one of the image types.
bool IsImageType(std::string_view mime);

}  // namespace velmora::content
