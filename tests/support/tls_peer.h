// A stand-in HTTPS peer on loopback with a self-signed certificate made at start, like the
// one a headset's Device Portal presents. It answers every request with one fixed 200 answer.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace velmora::testing {

class TlsPeer {
 public:
  // Makes a fresh EC key and a self-signed certificate for `common_name`, listens on
  // 127.0.0.1 (any free port) and serves on a thread of its own. Throws when any of that fails.
  explicit TlsPeer(std::string body, const std::string& common_name = "velmora-headset");
  ~TlsPeer();  // stops serving and joins the thread
  TlsPeer(const TlsPeer&) = delete;
  TlsPeer& operator=(const TlsPeer&) = delete;

  uint16_t port() const { return port_; }
  // "sha256//<base64>" of the certificate's public key (the form libcurl pins keys in).
  const std::string& PublicKeyPin() const { return pin_; }
  // Requests answered so far (completed handshakes that sent a request).
  int answered() const { return answered_.load(); }

 private:
  void Serve();

  std::string body_;
  std::string pin_;
  void* ctx_ = nullptr;  // SSL_CTX*
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

}  // namespace velmora::testing
