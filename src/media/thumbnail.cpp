#include "media/thumbnail.h"

#include <vips/vips.h>

#include <cstring>
#include <mutex>

#include "core/strings.h"

namespace velmora::media {

namespace {

using util::Status;

// libvips is set up once for the process.
bool StartVips() {
  static bool ok = [] {
    if (VIPS_INIT("velmora") != 0) return false;
    // Each thumbnail is a one-off: no operation cache to grow.
    vips_cache_set_max(0);
    return true;
  }();
  return ok;
}

// The decoder's error text (the error buffer is shared by the process: taken and cleared).
std::string TakeVipsError() {
  std::string text = vips_error_buffer();
  vips_error_clear();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text.empty() ? "image decoding failed" : text;
}

bool HasPrefix(std::string_view data, std::string_view magic) {
  return data.size() >= magic.size() && std::memcmp(data.data(), magic.data(), magic.size()) == 0;
}

// The five formats thumbnails are made from, by their first bytes.
bool KnownImageFormat(std::string_view d) {
  return HasPrefix(d, "\xFF\xD8\xFF") ||                       // JPEG
         HasPrefix(d, "\x89PNG\r\n\x1A\n") ||                  // PNG
         HasPrefix(d, "GIF87a") || HasPrefix(d, "GIF89a") ||   // GIF
         HasPrefix(d, "BM") ||                                 // BMP
         HasPrefix(d, std::string_view("II*\0", 4)) || HasPrefix(d, std::string_view("MM\0*", 4));  // TIFF
}

struct ImageRef {
  VipsImage* image = nullptr;
  ~ImageRef() {
    if (image) g_object_unref(image);
  }
};

}  // namespace

Status GenThumbnail(std::string_view data, std::string* out) {
  if (!KnownImageFormat(data)) return Status::InvalidArgument("image: unknown format");
  if (!StartVips()) return Status::IOError("image: the image library could not start");
  {
    // The header alone: no pixel is decoded here.
    ImageRef header;
    header.image = vips_image_new_from_buffer(data.data(), data.size(), "", nullptr);
    if (!header.image) return Status::InvalidArgument(TakeVipsError());
    const uint64_t pixels =
        static_cast<uint64_t>(vips_image_get_width(header.image)) * static_cast<uint64_t>(vips_image_get_height(header.image));
    if (pixels > kMaxThumbnailSourcePixels) {
      return Status::InvalidArgument(Sprintf("image: %dx%d is too large for a thumbnail",
                                             vips_image_get_width(header.image), vips_image_get_height(header.image)));
    }
  }
  ImageRef thumb;
  if (vips_thumbnail_buffer(const_cast<char*>(data.data()), data.size(), &thumb.image, IMG_PROFILE_THUMBNAIL_WIDTH,
                            "height", IMG_PROFILE_THUMBNAIL_HEIGHT, "size", VIPS_SIZE_FORCE, nullptr) != 0) {
    return Status::InvalidArgument(TakeVipsError());
  }
  void* png = nullptr;
  size_t len = 0;
  if (vips_pngsave_buffer(thumb.image, &png, &len, nullptr) != 0) return Status::InvalidArgument(TakeVipsError());
  out->append(static_cast<const char*>(png), len);
  g_free(png);
  return Status::OK();
}

}  // namespace velmora::media
