/*
 * Packs local paths into a zip archive with libzip and unpacks archives again, turning each
 * failure into a Status. Packing walks the paths depth first and only registers names and sources;
 * libzip reads the contents when the archive is closed, so the source files must stay in place
 * until then. Unpacking takes entries in archive order and tests each target path before creating
 * anything for it. Both directions stop at the first failure and discard the open archive.
 */
#include "util/zip.h"

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>

namespace velmora::util {

namespace fs = std::filesystem;

namespace {

// The text comes from the error state inside archive, so call this before the archive is
// discarded.
Status ZipError(zip_t* archive, const std::string& what) {
  return Status::IOError(what + ": " + zip_strerror(archive));
}

Status AddFile(zip_t* archive, const fs::path& file, const std::string& name) {
  zip_source_t* src = zip_source_file(archive, file.c_str(), 0, -1);
  if (src == nullptr) return ZipError(archive, "open " + file.string());
  // On success the archive owns src, so it is freed here only when the add fails. With the
  // overwrite flag, x/a.txt and y/a.txt both become "/a.txt" and the later one wins.
  zip_int64_t index = zip_file_add(archive, name.c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(src);
    return ZipError(archive, "add " + name);
  }
  struct stat st;
  if (::stat(file.c_str(), &st) == 0 &&
      zip_file_set_mtime(archive, static_cast<zip_uint64_t>(index), st.st_mtime, 0) != 0) {
    return ZipError(archive, "set time of " + name);
  }
  return Status::OK();
}

Status AddPath(zip_t* archive, const fs::path& path, const std::string& prefix) {
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  if (ec) return Status::IOError("stat " + path.string() + ": " + ec.message());
  const std::string name = prefix + "/" + path.filename().string();
  if (!fs::is_directory(st)) return AddFile(archive, path, name);
  // Collecting first allows the sort, and closes the folder before the recursion, so a deep tree
  // does not hold one open handle per level.
  std::vector<fs::path> children;
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    children.push_back(it->path());
  }
  // An iteration error also ends the loop, so only ec tells a failed read from a finished one.
  if (ec) return Status::IOError("read dir " + path.string() + ": " + ec.message());
  std::sort(children.begin(), children.end());  // a stable archive layout
  for (const fs::path& child : children) {
    if (Status s = AddPath(archive, child, name); !s.ok()) return s;
  }
  return Status::OK();
}

Status ExtractEntry(zip_t* archive, zip_uint64_t index, const std::string& target) {
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> in(zip_fopen_index(archive, index, 0), &zip_fclose);
  if (!in) return ZipError(archive, "open entry for " + target);
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  if (!out.is_open()) return Status::IOError("open " + target + ": cannot create file");
  std::vector<char> buf(1 << 16);
  for (;;) {
    zip_int64_t n = zip_fread(in.get(), buf.data(), buf.size());
    // Read errors are kept in the entry handle, not in the archive, hence no ZipError here.
    if (n < 0) return Status::IOError("read entry for " + target + ": " + zip_file_strerror(in.get()));
    if (n == 0) break;
    if (!out.write(buf.data(), static_cast<std::streamsize>(n))) {
      return Status::IOError("write " + target + ": write failed");
    }
  }
  // Closing flushes the last buffered bytes; left to the destructor, a failure there would go
  // unnoticed.
  out.close();
  if (out.fail()) return Status::IOError("close " + target + ": write failed");
  return Status::OK();
}

}  // namespace

// With destination "/srv/out/", "../x" becomes /srv/x and is refused, while "/d/f" becomes
// /srv/out/d/f and passes. Comparing whole parts keeps /srv/out2/x from matching /srv/out.
bool ZipTargetInside(const std::string& destination, const std::string& name) {
  std::error_code ec;
  fs::path base = fs::absolute(destination.empty() ? fs::path(".") : fs::path(destination), ec);
  if (ec) return false;
  fs::path target = fs::absolute(fs::path(destination + name), ec);
  if (ec) return false;
  base = base.lexically_normal();
  target = target.lexically_normal();
  // Compare part by part; a trailing separator shows up as an empty last part.
  std::vector<fs::path> b(base.begin(), base.end());
  std::vector<fs::path> t(target.begin(), target.end());
  while (!b.empty() && b.back().empty()) b.pop_back();
  while (!t.empty() && t.back().empty()) t.pop_back();
  // Refuses the destination itself too, and guarantees that std::equal below never reads past the
  // end of t.
  if (t.size() <= b.size()) return false;
  return std::equal(b.begin(), b.end(), t.begin());
}

Status Compress(const std::vector<std::string>& paths, const std::string& zip_path) {
  int err = 0;
  zip_t* archive = zip_open(zip_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (archive == nullptr) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    Status s = Status::IOError("create " + zip_path + ": " + zip_error_strerror(&ze));
    zip_error_fini(&ze);
    return s;
  }
  for (const std::string& p : paths) {
    if (Status s = AddPath(archive, fs::path(p), ""); !s.ok()) {
      // Closing instead would write out a half-filled archive.
      zip_discard(archive);
      return s;
    }
  }
  // libzip copies the file contents here.
  if (zip_close(archive) != 0) {
    // A failed zip_close leaves the archive open, so its message is read first and the handle
    // released after.
    Status s = ZipError(archive, "write " + zip_path);
    zip_discard(archive);
    return s;
  }
  return Status::OK();
}

Status DeCompress(const std::string& zip_path, const std::string& destination) {
  int err = 0;
  zip_t* archive = zip_open(zip_path.c_str(), ZIP_RDONLY, &err);
  if (archive == nullptr) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    Status s = Status::IOError("open " + zip_path + ": " + zip_error_strerror(&ze));
    zip_error_fini(&ze);
    return s;
  }
  std::unique_ptr<zip_t, decltype(&zip_discard)> guard(archive, &zip_discard);
  zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* raw = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    if (raw == nullptr) return ZipError(archive, "read entry name");
    const std::string name(raw);
    if (!ZipTargetInside(destination, name)) {
      return Status::InvalidArgument("zip entry " + name + " would be extracted outside " + destination);
    }
    // Must stay the same concatenation that ZipTargetInside tested, or the check would cover
    // another path.
    const std::string target = destination + name;
    std::error_code ec;
    if (!name.empty() && name.back() == '/') {
      fs::create_directories(target, ec);
      if (ec) return Status::IOError("mkdir " + target + ": " + ec.message());
      continue;
    }
    // Archives need not list their folders: for "out/d/f" this creates "out/d" first. A slash at
    // position 0 means the parent is the root.
    const size_t slash = target.rfind('/');
    if (slash != std::string::npos && slash > 0) {
      const std::string dir = target.substr(0, slash);
      fs::create_directories(dir, ec);
      if (ec) return Status::IOError("mkdir " + dir + ": " + ec.message());
    }
    if (Status s = ExtractEntry(archive, static_cast<zip_uint64_t>(i), target); !s.ok()) return s;
  }
  return Status::OK();
}

}  // namespace velmora::util
