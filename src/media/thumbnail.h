// PNG thumbnails of covers and screenshots (280 x 158, the thumbnail profile), made with
// libvips.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/status.h"

namespace velmora::media {

inline constexpr int IMG_PROFILE_THUMBNAIL_WIDTH = 280;
inline constexpr int IMG_PROFILE_THUMBNAIL_HEIGHT = 158;

// Largest picture a thumbnail is made of: a header claiming more pixels is refused before
// any pixel is decoded (a small file can claim a huge picture).
inline constexpr uint64_t kMaxThumbnailSourcePixels = 250'000'000;

// Decodes image (JPEG, PNG, GIF, BMP or TIFF, told by its content; anything else is refused
// without reaching a decoder), scales it to exactly 280 x 158 pixels (the aspect ratio is not
// kept) with Lanczos-3 and appends it as a PNG to *out. Decoding shrinks on load where the
// format allows, so memory stays bounded by the picture, not by its claimed size.
// A picture that cannot be decoded answers InvalidArgument with the decoder's text: the
// caller treats it as a bad input. Thread-safe; blocking (call off the I/O loops).
util::Status GenThumbnail(std::string_view image, std::string* out);

}  // namespace velmora::media
