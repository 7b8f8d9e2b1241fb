// Memory for the bytes of an upload part kept in memory (UploadedFile): one piece that grows
// by doubling. Pieces of 64 KiB and more are page-aligned, so a block store can hand them to
// direct disk writes as they are, and they are taken from and given back to a small
// process-wide pool: block uploads (4 MiB each, one request after another) then reuse memory
// the process already has instead of having the system fault in fresh zeroed pages for every
// request, which on the machines measured cost more processor time than hashing the bytes.
#pragma once

#include <cstddef>
#include <string_view>

namespace velmora {

class UploadMemory {
 public:
  UploadMemory() = default;
  ~UploadMemory() { Clear(); }
  UploadMemory(UploadMemory&& other) noexcept;
  UploadMemory& operator=(UploadMemory&& other) noexcept;
  UploadMemory(const UploadMemory&) = delete;
  UploadMemory& operator=(const UploadMemory&) = delete;

  // Makes room for n bytes in all, so appends up to that size move nothing. Throws
  // std::bad_alloc when there is no memory.
  void Reserve(size_t n);
  // Appends, growing as needed (doubling). Throws std::bad_alloc.
  void Append(std::string_view bytes);
  // Moves the bytes into a piece of their own size when the piece holds far more room than
  // bytes (a part that turned out much smaller than the room reserved for it).
  void ShrinkToFit();
  // Gives the memory back (to the pool); empty afterwards.
  void Clear();

  std::string_view View() const { return {data_, size_}; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }

  // Free memory the pool holds now, in bytes (for tests and diagnostics). Thread-safe.
  static size_t PooledBytes();

 private:
  void Move(size_t capacity);

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace velmora
