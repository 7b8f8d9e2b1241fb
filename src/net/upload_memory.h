// Memory in which the multipart reader gathers a file part kept in memory: one piece that
// grows by doubling, reserved at once when the body's length says how much may come. Pieces
// of 64 KiB and more are page-aligned whole multiples of 64 KiB, taken from and given back to
// a small process-wide pool: block uploads (4 MiB each, one request after another) then reuse
// memory the process already has instead of having the system fault in fresh zeroed pages
// for every request, which on the machines measured cost more processor time than hashing the
// bytes. Not thread-safe (the pool is).
#pragma once

#include <cstddef>
#include <string_view>

namespace velmora::net {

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

}  // namespace velmora::net
