#include "net/upload_memory.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace velmora::net {

namespace {

// Pieces from this size on are page-aligned, whole multiples of it, and pooled; smaller ones
// come from the ordinary heap at their own size.
constexpr size_t kGrain = 64 * 1024;
constexpr size_t kPage = 4096;
// Free memory the pool keeps: the pieces of a few block uploads at once (a block upload's
// part is 4 MiB plus the request's few hundred bytes of form, one piece of 4 MiB + 64 KiB).
constexpr size_t kPoolBytes = 48ull << 20;

struct Pool {
  std::mutex mu;
  std::vector<std::pair<size_t, char*>> free;  // (capacity, piece)
  size_t bytes = 0;
};

Pool& ThePool() {
  static Pool* pool = new Pool();  // never destroyed: pieces may come back during exit
  return *pool;
}

// A piece of at least n bytes; *capacity = its size. Throws std::bad_alloc.
char* Take(size_t n, size_t* capacity) {
  if (n < kGrain) {
    char* p = static_cast<char*>(std::malloc(n));
    if (p == nullptr) throw std::bad_alloc();
    *capacity = n;
    return p;
  }
  const size_t want = (n + kGrain - 1) / kGrain * kGrain;
  {
    // The smallest free piece that fits and is not more than twice the size asked for.
    Pool& pool = ThePool();
    std::lock_guard lock(pool.mu);
    auto best = pool.free.end();
    for (auto it = pool.free.begin(); it != pool.free.end(); ++it) {
      if (it->first >= want && it->first <= 2 * want && (best == pool.free.end() || it->first < best->first)) best = it;
    }
    if (best != pool.free.end()) {
      *capacity = best->first;
      char* p = best->second;
      pool.bytes -= best->first;
      pool.free.erase(best);
      return p;
    }
  }
  char* p = static_cast<char*>(std::aligned_alloc(kPage, want));
  if (p == nullptr) throw std::bad_alloc();
  *capacity = want;
  return p;
}

void Give(char* p, size_t capacity) {
  if (p == nullptr) return;
  if (capacity >= kGrain) {
    Pool& pool = ThePool();
    std::lock_guard lock(pool.mu);
    if (pool.bytes + capacity <= kPoolBytes) {
      pool.free.emplace_back(capacity, p);
      pool.bytes += capacity;
      return;
    }
  }
  std::free(p);
}

}  // namespace

UploadMemory::UploadMemory(UploadMemory&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

UploadMemory& UploadMemory::operator=(UploadMemory&& other) noexcept {
  if (this != &other) {
    Clear();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void UploadMemory::Move(size_t capacity) {
  size_t got = 0;
  char* p = Take(capacity, &got);
  if (size_ > 0) std::memcpy(p, data_, size_);
  Give(data_, capacity_);
  data_ = p;
  capacity_ = got;
}

void UploadMemory::Reserve(size_t n) {
  if (n > capacity_) Move(n);
}

void UploadMemory::Append(std::string_view bytes) {
  if (bytes.empty()) return;
  if (bytes.size() > capacity_ - size_) Move(std::max(size_ + bytes.size(), std::max<size_t>(2 * capacity_, 256)));
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

void UploadMemory::Clear() {
  Give(data_, capacity_);
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

size_t UploadMemory::PooledBytes() {
  Pool& pool = ThePool();
  std::lock_guard lock(pool.mu);
  return pool.bytes;
}

}  // namespace velmora::net
