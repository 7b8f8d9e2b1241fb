/*
 * Builds the runtime first and puts a server on it later, so teardown goes the other way: server,
 * then runtime.
 */
#include "support/loopback_front.h"

#include <stdexcept>

namespace velmora::testing {

LoopbackFront::LoopbackFront(LoopbackFrontOptions options)
    : options_(options), runtime_(options.io_threads, options.workers) {}

// The delegated constructor has finished by the time Start runs, so the destructor still cleans up
// if Start throws.
LoopbackFront::LoopbackFront(std::shared_ptr<const net::Router> router, LoopbackFrontOptions options)
    : LoopbackFront(options) {
  Start(std::move(router));
}

LoopbackFront::~LoopbackFront() {
  StopServer();
  runtime_.Stop();
}

void LoopbackFront::Start(std::shared_ptr<const net::Router> router) {
  if (server_) throw std::logic_error("LoopbackFront started twice");
  server_ = std::make_unique<net::HttpServer>(runtime_, std::move(router), options_.limits, metrics_);
  // Port 0 lets the system choose; Listen returns the real one.
  port_ = server_->Listen("127.0.0.1:0");
  base_ = "http://127.0.0.1:" + std::to_string(port_);
}

void LoopbackFront::StopServer() {
  if (!server_) return;
  server_->Close();
  server_.reset();
}

}  // namespace velmora::testing
