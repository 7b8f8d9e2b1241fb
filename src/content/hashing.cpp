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

// The SHA-1 and SHA-256 contexts of one running hash.
struct FileHasher::Digests {
  EVP_MD_CTX* sha1 = EVP_MD_CTX_new();
  EVP_MD_CTX* sha256 = EVP_MD_CTX_new();

  Digests() {
    if (sha1 == nullptr || sha256 == nullptr) throw std::runtime_error("digest: out of memory");
    Reset();
  }
  ~Digests() {
    EVP_MD_CTX_free(sha1);
    EVP_MD_CTX_free(sha256);
  }
  void Reset() {
    if (EVP_DigestInit_ex(sha1, Sha1(), nullptr) != 1 || EVP_DigestInit_ex(sha256, Sha256(), nullptr) != 1)
      throw std::runtime_error("digest: init failed");
  }
  void Update(std::string_view bytes) {
    if (EVP_DigestUpdate(sha1, bytes.data(), bytes.size()) != 1 ||
        EVP_DigestUpdate(sha256, bytes.data(), bytes.size()) != 1)
      throw std::runtime_error("digest: update failed");
  }
  void CopyFrom(const Digests& other) {
    if (EVP_MD_CTX_copy_ex(sha1, other.sha1) != 1 || EVP_MD_CTX_copy_ex(sha256, other.sha256) != 1)
      throw std::runtime_error("digest: copy failed");
  }
  std::string Final() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    std::string out;
    out.reserve(kHashLength);
    if (EVP_DigestFinal_ex(sha1, md, &n) != 1) throw std::runtime_error("digest: final failed");
    AppendHex(out, md, n);
    if (EVP_DigestFinal_ex(sha256, md, &n) != 1) throw std::runtime_error("digest: final failed");
    AppendHex(out, md, n);
    return out;
  }
};

std::string HashBytes(std::string_view bytes) {
  FileHasher h;
  h.Add(bytes);
  return h.Finish();
}

bool IsValidHash(std::string_view value) {
  if (value.size() != kHashLength) return false;
  for (char c : value)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

FileHasher::FileHasher() : file_(std::make_unique<Digests>()), block_(std::make_unique<Digests>()) {}

FileHasher::~FileHasher() {
  if (pending_.valid()) pending_.wait();
}

std::string FileHasher::Add(std::string_view block) {
  WaitFile();
  if (blocks_++ == 0) {
    // The running digests of a file start like those of its first block: take them over
    // instead of reading the block twice.
    block_->Reset();
    block_->Update(block);
    file_->CopyFrom(*block_);
    return block_->Final();
  }
  Digests* file = file_.get();
  if (block.size() >= kParallelFrom) {
    try {
      pending_ = std::async(std::launch::async, [file, block] { file->Update(block); });
    } catch (const std::system_error&) {
      // No helper thread to be had: hash here instead.
    }
  }
  if (!pending_.valid()) file->Update(block);  // small block (a helper costs more than it saves)
  block_->Reset();
  block_->Update(block);
  return block_->Final();
}

void FileHasher::WaitFile() {
  if (pending_.valid()) pending_.get();
}

std::string FileHasher::Finish() {
  WaitFile();
  if (blocks_ == 0) file_->Reset();
  return file_->Final();
}

}  // namespace velmora::content
