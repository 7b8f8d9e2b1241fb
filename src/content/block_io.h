// Low-level file helpers of the block file system: descriptors closed on every way out,
// whole reads and writes that survive interruptions, and page-aligned block buffers (the
// source direct writes need).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "content/block_file_system.h"

namespace velmora::content::blockio {

inline Status SysError(const std::string& what, const std::string& path) {
  return Status::IOError(what + " " + path + ": " + std::strerror(errno));
}

// Closes a descriptor on every way out.
struct Fd {
  int fd = -1;
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Writes n bytes; *done (when given) counts what was written, also after a failure.
inline bool WriteAll(int fd, const char* p, size_t n, size_t* done = nullptr) {
  size_t local = 0;
  size_t& written = done ? *done : local;
  written = 0;
  while (written < n) {
    ssize_t w = ::write(fd, p + written, n - written);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    written += static_cast<size_t>(w);
  }
  return true;
}

// Reads until cap bytes are in buf or the file ends; *got = how many. false on an error.
inline bool ReadFull(int fd, char* buf, size_t cap, size_t* got) {
  *got = 0;
  while (*got < cap) {
    ssize_t r = ::read(fd, buf + *got, cap - *got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) break;
    *got += static_cast<size_t>(r);
  }
  return true;
}

// Direct writes need their source address, length and file offset in whole pages.
inline constexpr size_t kPage = 4096;

inline bool IsPageAligned(const void* p) { return reinterpret_cast<uintptr_t>(p) % kPage == 0; }

struct FreeBuffer {
  void operator()(char* p) const { std::free(p); }
};
using BlockBuffer = std::unique_ptr<char[], FreeBuffer>;

// A page-aligned buffer of one block.
inline BlockBuffer NewBlockBuffer() {
  void* p = std::aligned_alloc(kPage, static_cast<size_t>(kBlockSize));
  if (p == nullptr) throw std::bad_alloc();
  return BlockBuffer(static_cast<char*>(p));
}

}  // namespace velmora::content::blockio
