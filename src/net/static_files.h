// Static content: a folder served under a prefix and single files under fixed paths.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/response.h"

namespace velmora::net {

// Resolves a request path below a folder: the path is cleaned as an absolute path ("..",
// "." and repeated slashes resolved, never above "/"), then joined to root. nullopt for a
// path holding a NUL byte.
std::optional<std::string> ResolveBelow(const std::string& root, std::string_view request_path);

// Handler for a folder route: reads the "filepath" parameter. A file answers 200 with a type
// from its extension; a folder answers its index.html, or 404 when it has none (never a
// listing); anything else 404.
Handler MakeStaticFolderHandler(std::string dir);
Handler MakeStaticFileHandler(std::string file);

// Content type for a static file: the shared extension table, else octet-stream.
std::string StaticContentType(const std::string& path);

}  // namespace velmora::net
