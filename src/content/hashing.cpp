/*
 * Turns bytes into the combined SHA-1 and SHA-256 hex name, either in one call or block by block
 * for a whole file. Each HashState drives two OpenSSL contexts through reset, update and final.
 * FileHasher keeps one state for the file and one for the current block, and lets a helper thread
 * update the file state while the caller hashes the block. Waiting on that helper before the file
 * state is touched again keeps the blocks in order.
 */
#include "content/hashing.h"

#include <stdexcept>
#include <system_error>

namespace velmora::content {

namespace {

const EVP_MD* Sha1() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  return md;
}
const EVP_MD* Sha256() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

// Writes the high half of each byte first: 0x2f gives index 2, then 15, so "2f".
void AppendHex(std::string& out, const unsigned char* p, unsigned n) {
  static const char kDigits[] = "0123456789abcdef";
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
}

// Blocks from this size on are fed to the running digests on a helper thread.
constexpr size_t kParallelFrom = 256 * 1024;

}  // namespace

HashState::HashState() : sha1_(EVP_MD_CTX_new()), sha256_(EVP_MD_CTX_new()) {
  if (sha1_ == nullptr || sha256_ == nullptr) {
    EVP_MD_CTX_free(sha1_);
    EVP_MD_CTX_free(sha256_);
    throw std::runtime_error("digest: out of memory");
  }
  Reset();
}

HashState::~HashState() {
  EVP_MD_CTX_free(sha1_);
  EVP_MD_CTX_free(sha256_);
}

void HashState::Reset() {
  if (EVP_DigestInit_ex(sha1_, Sha1(), nullptr) != 1 || EVP_DigestInit_ex(sha256_, Sha256(), nullptr) != 1)
    throw std::runtime_error("digest: init failed");
}

void HashState::Update(std::string_view bytes) {
  if (EVP_DigestUpdate(sha1_, bytes.data(), bytes.size()) != 1 ||
      EVP_DigestUpdate(sha256_, bytes.data(), bytes.size()) != 1)
    throw std::runtime_error("digest: update failed");
}

void HashState::CopyFrom(const HashState& other) {
  if (EVP_MD_CTX_copy_ex(sha1_, other.sha1_) != 1 || EVP_MD_CTX_copy_ex(sha256_, other.sha256_) != 1)
    throw std::runtime_error("digest: copy failed");
}

std::string HashState::Final() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  std::string out;
  out.reserve(kHashLength);
  if (EVP_DigestFinal_ex(sha1_, md, &n) != 1) throw std::runtime_error("digest: final failed");
  AppendHex(out, md, n);
  if (EVP_DigestFinal_ex(sha256_, md, &n) != 1) throw std::runtime_error("digest: final failed");
  AppendHex(out, md, n);
  return out;
}

std::string HashBytes(std::string_view bytes) {
  HashState h;
  h.Update(bytes);
  return h.Final();
}

bool IsValidHash(std::string_view value) {
  if (value.size() != kHashLength) return false;
  for (char c : value)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

FileHasher::FileHasher() = default;

FileHasher::~FileHasher() {
  // Uses wait rather than get, since get would rethrow a helper's failure out of the destructor.
  if (pending_.valid()) pending_.wait();
}

std::string FileHasher::Add(std::string_view block) {
  WaitFile();
  if (blocks_++ == 0) {
    // The running digests of a file start like those of its first block: take them over
    // instead of reading the block twice.
    block_.Reset();
    block_.Update(block);
    // Must come before Final, which ends the digests in block_ and leaves nothing to continue
    // from.
    file_.CopyFrom(block_);
    return block_.Final();
  }
  HashState* file = &file_;
  if (block.size() >= kParallelFrom) {
    try {
      pending_ = std::async(std::launch::async, [file, block] { file->Update(block); });
    } catch (const std::system_error&) {
      // No helper thread to be had: hash here instead.
    }
  }
  // WaitFile emptied pending_ above, so a valid future here means that the helper has this very
  // block; feeding it again would count it twice.
  if (!pending_.valid()) file->Update(block);  // small block (a helper costs more than it saves)
  block_.Reset();
  block_.Update(block);
  return block_.Final();
}

void FileHasher::WaitFile() {
  // get also rethrows a failed update from the helper, so that error surfaces in the next Add,
  // WaitFile or Finish.
  if (pending_.valid()) pending_.get();
}

std::string FileHasher::Finish() {
  WaitFile();
  if (blocks_ == 0) file_.Reset();
  return file_.Final();
}

}  // namespace velmora::content
