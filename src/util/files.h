// Local file helpers shared by the content, media and device subsystems. Errors come back as
// Status values whose message is the text callers log or answer.
#pragma once

#include <cstdint>
#include <fstream>
#include <istream>
#include <string>
#include <vector>

#include "util/status.h"

namespace velmora::util {

// The size of the regular file at path in *size. "not a file" for a directory; the system's
// error (e.g. "stat /x: no such file or directory") when path cannot be examined.
Status GetFileSize(const std::string& path, int64_t* size);

// The total size of a seekable stream (an in-memory part or a file) in *size; the stream's
// read position is left where it was. A stream that cannot seek gives
// "Can not assert reader(type T) to Size or Stat." with T the stream's type name.
Status FileSize(std::istream& stream, int64_t* size);

// *exists = whether anything is at path. OK with false when nothing is; when the check
// itself fails *exists is true and the system's error comes back.
Status IsFileOrDirExists(const std::string& path, bool* exists);

// *is_dir = whether path (links followed) is a directory; the system's error when path
// cannot be examined.
Status IsDir(const std::string& path, bool* is_dir);

// *regular = whether path (links followed) is a regular file, not a directory, pipe, socket
// or device; the system's error when path cannot be examined.
Status IsRegularFile(const std::string& path, bool* regular);

// Opens path for reading into *out. "File <path> dose not exists.", "File <path> is not a
// regular file", or the system's error.
Status OpenReadFile(const std::string& path, std::ifstream* out);

// Creates or truncates path, copies in into it in pieces of up to 4 MiB until in ends,
// closes it and opens it again for reading into *out. A read or write failure comes back
// (the file may then hold part of the data).
Status WriteFile(const std::string& path, std::istream& in, std::ifstream* out);

// Creates each missing directory of paths with all missing parents; the first failure comes
// back and the remaining paths are not tried.
Status MakeDirsIfNotExist(const std::vector<std::string>& paths);

}  // namespace velmora::util
