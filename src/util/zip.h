// Zip packing of local files and folders, and extraction that never writes outside its
// destination.
#pragma once

#include <string>
#include <vector>

#include "util/status.h"

namespace velmora::util {

// Writes a zip archive at zip_path holding each given file or folder. A file becomes one
// entry "/<name>" with its size, modification time and content; a folder adds its entries
// recursively under "/<folder name>", so a file f in a given folder d is stored as "/d/f".
// The first failure is returned and no archive is left at zip_path then.
Status Compress(const std::vector<std::string>& paths, const std::string& zip_path);

// Extracts the archive at zip_path: each entry goes to destination followed directly by the
// entry's name (end destination with "/" to extract into that folder), missing folders are
// created, existing files truncated. An entry whose target, once "." and ".." parts are
// resolved, would lie outside destination is refused with InvalidArgument and nothing after
// it is extracted; entries extracted before it stay. Names ending in "/" create folders.
// The first failure is returned.
Status DeCompress(const std::string& zip_path, const std::string& destination);

// Whether destination + name, normalised without touching the disk, lies inside destination
// (the test DeCompress applies to every entry).
bool ZipTargetInside(const std::string& destination, const std::string& name);

}  // namespace velmora::util
