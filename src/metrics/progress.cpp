/*
 * Tracks long work: each handle counts its own units and adds them to totals shared by its kind,
 * while the registry lists live handles through weak pointers and keeps JSON copies of ended ones.
 * Finish, Fail and the destructor all lead to End, which closes the record once and passes it to
 * Ended. Handle and registry each have a mutex, and this path takes them in turn, not nested.
 */
#include "metrics/progress.h"

#include <chrono>

namespace velmora::metrics {

namespace {
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
}  // namespace

Progress::Progress(std::weak_ptr<ProgressRegistry> registry, std::shared_ptr<Totals> totals, std::string kind,
                   std::string id, uint64_t total, std::string unit, int64_t started_ms)
    : registry_(std::move(registry)),
      totals_(std::move(totals)),
      kind_(std::move(kind)),
      id_(std::move(id)),
      unit_(std::move(unit)),
      started_ms_(started_ms),
      total_(total) {}

Progress::~Progress() {
  // Weak pointers to this record have expired by now, so Ended matches it by the raw address kept
  // beside them in the running list.
  if (!finished_.load()) End(kStateFailed, "abandoned");
}

void Progress::Advance(uint64_t n) {
  done_.fetch_add(n, std::memory_order_relaxed);
  totals_->units.fetch_add(n, std::memory_order_relaxed);
}

void Progress::SetDone(uint64_t n) {
  const uint64_t before = done_.exchange(n, std::memory_order_relaxed);
  // Only a rise reaches the shared units: 100 to 150 adds 50, but 150 to 120 adds nothing, as the
  // unsigned difference would wrap.
  if (n > before) totals_->units.fetch_add(n - before, std::memory_order_relaxed);
}

void Progress::ResumeAt(uint64_t n) { done_.store(n, std::memory_order_relaxed); }

void Progress::SetTotal(uint64_t n) { total_.store(n, std::memory_order_relaxed); }

void Progress::SetState(std::string state) {
  std::lock_guard lock(mu_);
  if (!finished_.load()) state_ = std::move(state);
}

void Progress::NoteError(std::string error) {
  std::lock_guard lock(mu_);
  error_ = std::move(error);
}

std::string Progress::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

void Progress::Finish() { End(kStateDone, ""); }

void Progress::Fail(std::string error) { End(kStateFailed, std::move(error)); }

void Progress::End(const char* state, std::string error) {
  {
    std::lock_guard lock(mu_);
    // Tested under the mutex, so when Finish and Fail race, one gets past and the record is
    // counted and filed once.
    if (finished_.load()) return;
    state_ = state;
    if (!error.empty()) error_ = std::move(error);
    ended_ms_ = NowMs();
    finished_.store(true);
  }
  (std::string(state) == kStateDone ? totals_->ok : totals_->failed).fetch_add(1, std::memory_order_relaxed);
  // Called with mu_ released, because Ended calls ToJson, which locks mu_ again and would
  // deadlock.
  if (auto registry = registry_.lock()) registry->Ended(this);
}

nlohmann::json Progress::ToJson() const {
  std::lock_guard lock(mu_);
  return {{"kind", kind_},   {"id", id_},         {"state", state_},      {"done", done()},
          {"total", total()}, {"unit", unit_},     {"started", started_ms_}, {"ended", ended_ms_},
          {"error", error_}};
}

std::shared_ptr<Progress> ProgressRegistry::Start(std::string kind, std::string id, uint64_t total,
                                                  std::string unit) {
  std::lock_guard lock(mu_);
  // The first Start of a kind fixes the unit its summary shows; later ones share these totals.
  auto& totals = totals_[kind];
  if (!totals) {
    totals = std::make_shared<Progress::Totals>();
    totals->unit = unit;
  }
  std::shared_ptr<Progress> p(
      new Progress(weak_from_this(), totals, std::move(kind), std::move(id), total, std::move(unit), NowMs()));
  active_.remove_if([](const auto& entry) { return entry.second.expired(); });
  active_.emplace_back(p.get(), p);
  return p;
}

void ProgressRegistry::Ended(const Progress* p) {
  nlohmann::json record = p->ToJson();
  std::lock_guard lock(mu_);
  active_.remove_if([p](const auto& entry) { return entry.first == p; });
  finished_.push_front(std::move(record));
  while (finished_.size() > kKeepFinished) finished_.pop_back();
}

nlohmann::json ProgressRegistry::ToJson() const {
  // Declared outside the locked block: if one of these becomes the last reference, the record's
  // destructor calls Ended, which needs the registry's mutex.
  std::vector<std::shared_ptr<Progress>> running;
  nlohmann::json out = nlohmann::json::array();
  {
    std::lock_guard lock(mu_);
    for (const auto& entry : active_) {
      if (auto p = entry.second.lock()) running.push_back(std::move(p));
    }
    for (const auto& r : finished_) out.push_back(r);
  }
  nlohmann::json result = nlohmann::json::array();
  for (const auto& p : running) {
    // End marks a record finished before Ended takes it off the running list; skipping it here
    // avoids listing it twice.
    if (!p->finished()) result.push_back(p->ToJson());
  }
  for (auto& r : out) result.push_back(std::move(r));
  return result;
}

std::map<std::string, ProgressRegistry::KindSummary> ProgressRegistry::Summary() const {
  std::map<std::string, KindSummary> out;
  std::vector<std::shared_ptr<Progress>> running;
  {
    std::lock_guard lock(mu_);
    // Totals outlive their records, so a kind with nothing running still gets an entry.
    for (const auto& [kind, t] : totals_) {
      KindSummary& k = out[kind];
      k.unit = t->unit;
      k.done_units = t->units.load(std::memory_order_relaxed);
      k.finished_ok = t->ok.load(std::memory_order_relaxed);
      k.finished_failed = t->failed.load(std::memory_order_relaxed);
    }
    for (const auto& entry : active_) {
      if (auto p = entry.second.lock()) running.push_back(std::move(p));
    }
  }
  for (const auto& p : running) {
    if (!p->finished()) ++out[p->kind()].by_state[p->state()];
  }
  return out;
}

}  // namespace velmora::metrics
