/*
 * Runs a small TLS server on the loopback interface that gives the same 200 response to a complete
 * request head. The constructor prepares the key, certificate, pin, TLS context and listening
 * socket in turn, and starts the thread last so that Serve finds those fields ready. Serve handles
 * one connection at a time and looks at stop_ between connections. The destructor sets stop_ and
 * joins the thread before it releases the socket and context that Serve uses.
 */
#include "support/tls_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>

namespace velmora::testing {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

std::string Base64(const unsigned char* data, size_t n) {
  // EVP_EncodeBlock writes four characters for each started group of three bytes, plus a NUL. A
  // 32-byte digest therefore needs 4 * 11 + 1 = 45 bytes, and the resize below drops the NUL to
  // leave 44.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

// "sha256//" + base64 of the SHA-256 of the DER SubjectPublicKeyInfo.
std::string PinOf(EVP_PKEY* key) {
  // A null pointer makes i2d_PUBKEY allocate the buffer itself, so it has to be released with
  // OPENSSL_free.
  unsigned char* der = nullptr;
  int der_len = i2d_PUBKEY(key, &der);
  if (der_len <= 0) throw std::runtime_error("i2d_PUBKEY");
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  EVP_Digest(der, static_cast<size_t>(der_len), md, &md_len, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  return "sha256//" + Base64(md, md_len);
}

std::unique_ptr<X509, X509Free> SelfSigned(EVP_PKEY* key, const std::string& common_name) {
  std::unique_ptr<X509, X509Free> cert(X509_new());
  // X.509 versions count from zero on the wire: 2 means v3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Validity begins an hour back, so a slightly slow clock still accepts the certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  // Issuer equal to subject makes the certificate self-issued. Signing follows because the
  // signature covers the fields set above.
  X509_set_issuer_name(cert.get(), name);
  if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) throw std::runtime_error("X509_sign");
  return cert;
}

}  // namespace

TlsPeer::TlsPeer(std::string body, const std::string& common_name) : body_(std::move(body)) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) throw std::runtime_error("EC key generation failed");
  auto cert = SelfSigned(key.get(), common_name);
  pin_ = PinOf(key.get());

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  // The context takes its own references to both objects, so the local owners can free theirs. The
  // certificate goes first, which lets the key call check that the two match.
  if (!ctx || SSL_CTX_use_certificate(ctx, cert.get()) != 1 || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
    SSL_CTX_free(ctx);
    throw std::runtime_error("TLS context set-up failed");
  }
  ctx_ = ctx;

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so bind picks a free one and getsockname writes it back into addr for
  // port_.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    // The destructor does not run when a constructor throws, so the socket and context are
    // released by hand here.
    SSL_CTX_free(ctx);
    throw std::runtime_error("cannot listen on loopback");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

TlsPeer::~TlsPeer() {
  stop_ = true;
  thread_.join();
  ::close(listen_fd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void TlsPeer::Serve() {
  // A client that hangs up early turns the answer's write into SIGPIPE, which would end the
  // whole test process: keep it pending on this thread and let the write fail instead.
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms bound is how soon an idle thread notices stop_; a timeout and a poll error both
    // lead back to that check.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // A client that stalls must not hold the peer for ever.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      // Reads the request head; the answer is the same whatever was asked.
      std::string request;
      char buf[4096];
      // The search covers all the text gathered so far, so a blank line split across two reads is
      // still found.
      while (request.find("\r\n\r\n") == std::string::npos) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      if (request.find("\r\n\r\n") != std::string::npos) {
        std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                             std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
        SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
        ++answered_;
      }
      SSL_shutdown(ssl);
    }
    // SSL_set_fd leaves the descriptor with the caller, so freeing the SSL object does not close
    // it.
    SSL_free(ssl);
    ::close(fd);
  }
}

}  // namespace velmora::testing
