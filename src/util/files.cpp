/*
 * Reports size, existence and kind of paths, opens and writes files, and creates directories,
 * turning failed system calls into Status values. The kind checks go through one stat wrapper, and
 * OpenReadFile chains the existence and kind checks before it touches the caller's stream.
 * WriteFile copies a stream to disk and hands back a fresh read stream on the result. The
 * functions share no state, but errno has to be picked up straight after the call that failed.
 */
#include "util/files.h"

#include <cxxabi.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <typeinfo>

namespace velmora::util {

namespace {

// "op path: reason" with the reason in lower case, the form every system error here takes.
Status SystemError(const char* op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  // tolower is undefined for negative values, which a plain char may hold, hence the unsigned char
  // cast.
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return Status::IOError(std::string(op) + " " + path + ": " + reason);
}

Status StatPath(const std::string& path, struct stat* st) {
  // errno is copied into the argument before SystemError builds any string, since those steps may
  // change it.
  if (::stat(path.c_str(), st) != 0) return SystemError("stat", path, errno);
  return Status::OK();
}

std::string TypeName(const std::type_info& type) {
  int rc = 0;
  // The demangler returns a malloc'd buffer, so it is owned with free as the deleter. When
  // demangling fails, the raw mangled name is used.
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &rc), &std::free);
  return rc == 0 && name ? std::string(name.get()) : std::string(type.name());
}

}  // namespace

Status GetFileSize(const std::string& path, int64_t* size) {
  struct stat st;
  if (Status s = StatPath(path, &st); !s.ok()) return s;
  if (S_ISDIR(st.st_mode)) return Status::InvalidArgument("not a file");
  *size = static_cast<int64_t>(st.st_size);
  return Status::OK();
}

Status FileSize(std::istream& stream, int64_t* size) {
  std::streambuf* buf = stream.rdbuf();
  if (buf != nullptr) {
    // Seeks on the buffer rather than the stream, so the stream's own state flags stay as they
    // are. With the read position at 3 in a 10-byte stream, here is 3, end is 10, and the position
    // goes back to 3.
    auto here = buf->pubseekoff(0, std::ios::cur, std::ios::in);
    if (here != std::streampos(-1)) {
      auto end = buf->pubseekoff(0, std::ios::end, std::ios::in);
      // The position is restored before end is checked, so a failed seek to the end still goes
      // through the restore.
      buf->pubseekpos(here, std::ios::in);
      if (end != std::streampos(-1)) {
        *size = static_cast<int64_t>(end);
        return Status::OK();
      }
    }
  }
  return Status::NotSupported("Can not assert reader(type " + TypeName(typeid(stream)) +
                              ") to Size or Stat.");
}

Status IsFileOrDirExists(const std::string& path, bool* exists) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    *exists = true;
    return Status::OK();
  }
  // Only ENOENT proves absence. Other errors, such as EACCES, leave the question open and are
  // reported.
  if (errno == ENOENT) {
    *exists = false;
    return Status::OK();
  }
  *exists = true;
  return SystemError("stat", path, errno);
}

Status IsDir(const std::string& path, bool* is_dir) {
  struct stat st;
  *is_dir = false;
  if (Status s = StatPath(path, &st); !s.ok()) return s;
  *is_dir = S_ISDIR(st.st_mode);
  return Status::OK();
}

Status IsRegularFile(const std::string& path, bool* regular) {
  struct stat st;
  *regular = false;
  if (Status s = StatPath(path, &st); !s.ok()) return s;
  *regular = S_ISREG(st.st_mode);
  return Status::OK();
}

Status OpenReadFile(const std::string& path, std::ifstream* out) {
  bool exists = false;
  if (Status s = IsFileOrDirExists(path, &exists); !s.ok()) return s;
  if (!exists) return Status::NotFound("File " + path + " dose not exists.");
  bool regular = false;
  if (Status s = IsRegularFile(path, &regular); !s.ok()) return s;
  if (!regular) return Status::InvalidArgument("File " + path + " is not a regular file");
  // An ifstream that is already open refuses another open. Closing one that is not open sets
  // failbit, so clear has to follow close.
  out->close();
  out->clear();
  // The stream library need not set errno, so it is zeroed to keep a stale value out of the
  // message; EIO stands in when it stays zero.
  errno = 0;
  out->open(path, std::ios::binary | std::ios::in);
  if (!out->is_open()) return SystemError("open", path, errno != 0 ? errno : EIO);
  return Status::OK();
}

Status WriteFile(const std::string& path, std::istream& in, std::ifstream* out) {
  constexpr size_t kPiece = 4 << 20;  // at most one block in memory at a time
  {
    errno = 0;
    std::ofstream file(path, std::ios::binary | std::ios::trunc | std::ios::out);
    if (!file.is_open()) return SystemError("open", path, errno != 0 ? errno : EIO);
    std::unique_ptr<char[]> buf(new char[kPiece]);
    while (in) {
      // The last read usually comes up short and sets failbit, yet gcount still tells how much
      // arrived. A 9 MiB input gives pieces of 4, 4 and 1 MiB, then the loop ends.
      in.read(buf.get(), static_cast<std::streamsize>(kPiece));
      std::streamsize got = in.gcount();
      if (got > 0 && !file.write(buf.get(), got)) return SystemError("write", path, errno != 0 ? errno : EIO);
    }
    // Reaching the end also leaves the stream failed, so only badbit marks a real read error.
    if (in.bad()) return Status::IOError("read " + path + ": input stream failed");
    // Closing flushes what is still buffered, so a late write error shows up here, before the file
    // is reopened.
    file.close();
    if (file.fail()) return SystemError("close", path, errno != 0 ? errno : EIO);
  }
  // The caller's stream is first touched here, after the copy has succeeded.
  out->close();
  out->clear();
  out->open(path, std::ios::binary | std::ios::in);
  if (!out->is_open()) return SystemError("open", path, errno != 0 ? errno : EIO);
  return Status::OK();
}

Status MakeDirsIfNotExist(const std::vector<std::string>& paths) {
  for (const std::string& p : paths) {
    std::error_code ec;
    // The error_code overload reports failure through ec, and a directory that already exists is
    // no error.
    std::filesystem::create_directories(p, ec);
    if (ec) return Status::IOError("mkdir " + p + ": " + ec.message());
  }
  return Status::OK();
}

}  // namespace velmora::util
