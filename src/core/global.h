// Read-only lookup tables shared by several subsystems: supported locales, file categories,
// accepted upload extensions and the extension-to-MIME-type table.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velmora::global {

extern const std::vector<std::string> SUPPORTED_LOCALES;
extern const std::vector<std::string> FILE_CATEGORIES;
extern const std::vector<std::string> AUDIO_FILE_EXTENSIONS;
extern const std::vector<std::string> VIDEO_FILE_EXTENSIONS;
extern const std::vector<std::string> IMAGE_FILE_EXTENSIONS;
extern const std::vector<std::string> SCRIPT_FILE_EXTENSIONS;

// Extension (dot included, lower case) to MIME type; 176 entries.
extern const std::unordered_map<std::string, std::string> MIME_MAPPING;

// Exact lookup in MIME_MAPPING: ".mp4" -> "video/mp4", ".MP4" -> "".
std::string MimeTypeOf(std::string_view extension);

bool Contains(const std::vector<std::string>& set, std::string_view value);

}  // namespace velmora::global
