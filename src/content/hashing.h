// Content hashes of the block file system: the lower-case hex SHA-1 digest of some bytes
// followed directly by their lower-case hex SHA-256 digest, 104 characters in all. A block
// is named by the hash of its bytes, a file by the hash of its whole content.
#pragma once

#include <openssl/evp.h>

#include <future>
#include <memory>
#include <string>
#include <string_view>

namespace velmora::content {

inline constexpr size_t kHashLength = 104;

// The hash of bytes (also defined for zero bytes).
std::string HashBytes(std::string_view bytes);

// Whether value is a well-formed hash: exactly 104 characters, each 0-9 or a-f. Stored
// hashes become file names and command arguments, so nothing may stand around the digits.
bool IsValidHash(std::string_view value);

// The running SHA-1 and SHA-256 digests of one hash. Failures of the digest library
// (out of memory) throw std::runtime_error.
class HashState {
 public:
  HashState();
  ~HashState();
  HashState(const HashState&) = delete;
  HashState& operator=(const HashState&) = delete;

  void Reset();
  void Update(std::string_view bytes);
  // Continues from where other stands.
  void CopyFrom(const HashState& other);
  // The hash of everything fed since the last Reset; Reset before feeding again.
  std::string Final();

 private:
  EVP_MD_CTX* sha1_;
  EVP_MD_CTX* sha256_;
};

// Hashes a file block by block in one pass over its bytes: Add answers each block's own
// hash and feeds the block to the running digests of the whole file; Finish answers the
// file hash. From the second block on, the running digests take in the block on a helper
// thread while the caller goes on (typically to hash and store the block), so Add's block
// must stay unchanged and alive until the next Add, WaitFile or Finish. Not thread-safe:
// one hasher per file.
class FileHasher {
 public:
  FileHasher();
  ~FileHasher();
  FileHasher(const FileHasher&) = delete;
  FileHasher& operator=(const FileHasher&) = delete;

  std::string Add(std::string_view block);
  // Waits until the running digests have taken in the last block given to Add.
  void WaitFile();
  // The file hash of everything added (the hash of zero bytes when nothing was).
  std::string Finish();

 private:
  HashState file_;
  HashState block_;
  std::future<void> pending_;
  size_t blocks_ = 0;
};

}  // namespace velmora::content
