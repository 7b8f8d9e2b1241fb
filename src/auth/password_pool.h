// PasswordPool: the few threads that run bcrypt for the account services. One hash or check
// at cost 10 holds a processor for about 58 ms; run on the HTTP worker pool, a burst of logins
// took every worker and every core, and nothing else was answered until it had passed. Here
// the hashing has its own threads (about one per core) and a bounded number of waiting
// requests: work beyond that is refused at once (Unavailable), so a burst of logins holds at
// most threads + queue_depth HTTP workers (each waits for its own check) and the other routes
// keep theirs.
//
// Refused rather than queued without bound: the caller of Run is an HTTP worker, and a
// login waiting for a hashing thread holds that worker; queueing every login would give the
// starvation back by another road. The account services answer a refusal with 503 and a
// Retry-After, which clients retry.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

#include "util/executor.h"
#include "util/status.h"

namespace velmora::auth {

class PasswordPool {
 public:
  // threads 0: one per processor (at least one). queue_depth: how many admitted pieces of
  // work may wait for a thread beyond the ones running (0: none wait).
  PasswordPool(size_t threads, size_t queue_depth);
  // Runs what was admitted, then joins the threads. Work must not be admitted any more.
  ~PasswordPool();
  PasswordPool(const PasswordPool&) = delete;
  PasswordPool& operator=(const PasswordPool&) = delete;

  // Runs fn on a pool thread and waits until it has run and its place in the pool is free
  // again. Unavailable (fn not run) when
  // threads + queue_depth pieces of work are admitted already. fn must not throw. Never call
  // it from a pool thread (it would wait for itself when the pool is full).
  util::Status Run(const std::function<void()>& fn);

  // Admits fn to run on a pool thread without waiting for it; false (fn dropped) when the
  // pool is full, as for Run. fn must not throw. Thread-safe.
  bool TryPost(std::function<void()> fn);

  size_t threads() const { return threads_; }
  size_t queue_depth() const { return queue_depth_; }
  // Work admitted and not yet finished (running or waiting).
  size_t Admitted() const { return admitted_.load(); }

 private:
  bool Admit();
  // Admits fn; on a pool thread runs fn, frees its place, then runs then (may be null).
  bool Submit(std::function<void()> fn, std::function<void()> then);

  const size_t threads_;
  const size_t queue_depth_;
  std::atomic<size_t> admitted_{0};
  std::unique_ptr<util::ThreadPoolExecutor> executor_;
};

}  // namespace velmora::auth
