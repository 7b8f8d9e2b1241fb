// The metric cells and the progress registry on their own: exact sums under concurrent bumps,
// bucket edges, the route table's identity and overflow, and how progress records end.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "metrics/counters.h"
#include "metrics/families.h"
#include "metrics/progress.h"

namespace velmora::metrics {
namespace {

// Counting is process-wide: every test leaves it on.
struct CountingOn {
  // Doing this in a destructor covers a test that returns early from a failed ASSERT.
  ~CountingOn() { SetCounting(true); }
};

TEST(Cells, ConcurrentBumpsSumExactly) {
  Counter sharded;
  PlainCounter plain;
  Gauge level;
  HighWater mark;
  // Eight threads with 20000 rounds make 160000 bumps. kBumps must stay even, because the gauge
  // check expects exactly half of the rounds to be taken back.
  constexpr int kThreads = 8, kBumps = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value; by reference every thread would read the loop variable while it
    // changes.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kBumps; ++i) {
        sharded.Add();
        plain.Add(2);
        level.Add();
        if (i % 2) level.Sub();
        // Each thread observes its own range, so the maximum is known: 7 * 20000 + 19999 = 159999,
        // one less than the number of bumps.
        mark.Observe(static_cast<uint64_t>(t * kBumps + i));
      }
    });
  }
  // Joining makes every bump finished and visible, which the exact comparisons below depend on.
  for (auto& t : threads) t.join();
  EXPECT_EQ(sharded.Value(), uint64_t(kThreads) * kBumps);
  EXPECT_EQ(plain.Value(), uint64_t(kThreads) * kBumps * 2);
  EXPECT_EQ(level.Value(), int64_t(kThreads) * kBumps / 2);
  EXPECT_EQ(mark.Value(), uint64_t(kThreads) * kBumps - 1);
}

TEST(Cells, HistogramBucketsAreCumulativeAndBoundsInclusive) {
  const std::array<uint64_t, 3> bounds = {10, 100, 1000};
  // Values and bounds are recorded in raw units; the factor is applied when reading, so the bound
  // 10 comes out as 0.01.
  Histogram h(bounds, 0.001);
  struct Case {
    uint64_t value;
    size_t bucket;  // the first bucket whose bound it does not exceed (3: +Inf)
  };
  // Each bound is tested with the value on it and the next one: 10 stays in the first bucket, 11
  // goes to the second.
  const Case cases[] = {{0, 0}, {10, 0}, {11, 1}, {100, 1}, {101, 2}, {1000, 2}, {1001, 3}, {5'000'000, 3}};
  uint64_t sum = 0;
  for (const Case& c : cases) {
    h.Observe(c.value);
    sum += c.value;
  }
  const Histogram::Reading r = h.Read();
  ASSERT_EQ(r.upper_bounds.size(), 3u);
  EXPECT_DOUBLE_EQ(r.upper_bounds[0], 0.01);
  EXPECT_DOUBLE_EQ(r.upper_bounds[2], 1.0);
  std::vector<uint64_t> expected(4, 0);
  for (const Case& c : cases) {
    // A value counts in its own bucket and in all above it. Two values per bucket give 2, 4, 6 and
    // 8, the last being the total.
    for (size_t b = c.bucket; b < 4; ++b) ++expected[b];
  }
  EXPECT_EQ(r.cumulative, expected);
  EXPECT_EQ(r.count, std::size(cases));
  EXPECT_DOUBLE_EQ(r.sum, static_cast<double>(sum) * 0.001);
}

TEST(Cells, CountingOffFreezesCountersButKeepsLevels) {
  // The guard comes first so that counting is switched on again however the test ends.
  CountingOn restore;
  Counter c;
  Gauge g;
  Histogram h(kLatencyBoundsUs, 1e-6);
  HttpMetrics http;
  SetCounting(false);
  c.Add(5);
  g.Add(3);
  h.Observe(10);
  http.Count(&c, "GET", "/x", 200, 1, 1, 1);
  SetCounting(true);
  EXPECT_EQ(c.Value(), 0u);
  EXPECT_EQ(g.Value(), 3);  // a level whose ups were skipped would go negative on the downs
  EXPECT_EQ(h.Read().count, 0u);
  // Adding up all classes of all routes gives zero whether or not the skipped request left an
  // empty route entry.
  size_t counted = 0;
  http.ForEach([&](const HttpMetrics::Route& r) {
    for (const auto& cls : r.by_class) counted += cls.Value();
  });
  EXPECT_EQ(counted, 0u);
}

TEST(Cells, RouteTableKeepsOneEntryPerRouteAndFallsBackWhenFull) {
  HttpMetrics http;
  // Only the addresses of a and b matter: they identify the routes. Both use the same pattern, so
  // the entries must be told apart by key and not by pattern alone.
  const int a = 0, b = 0;
  http.Count(&a, "GET", "/x/:id", 200, 10, 100, 1000);
  http.Count(&a, "GET", "/x/:id", 404, 10, 100, 1000);
  http.Count(&b, "POST", "/x/:id", 503, 10, 1, 2);
  // A request without a route has no key; its empty method and pattern are shown as "none".
  http.Count(nullptr, "", "", 404, 10, 1, 2);
  http.Count(&a, "GET", "/x/:id", 0, 10, 0, 0);  // no status written: a server fault
  std::map<std::string, std::vector<uint64_t>> seen;
  http.ForEach([&](const HttpMetrics::Route& r) {
    std::vector<uint64_t> v;
    for (const auto& cls : r.by_class) v.push_back(cls.Value());
    v.push_back(r.bytes_in.Value());
    v.push_back(r.bytes_out.Value());
    seen[r.method + " " + r.pattern] = v;
  });
  // The first five numbers are the status classes from 1xx to 5xx, then come bytes in and out.
  // Status 0 lands in the fifth, and 100 + 100 + 0 gives the 200 bytes in.
  EXPECT_EQ(seen["GET /x/:id"], (std::vector<uint64_t>{0, 1, 0, 1, 1, 200, 2000}));
  EXPECT_EQ(seen["POST /x/:id"], (std::vector<uint64_t>{0, 0, 0, 0, 1, 1, 2}));
  EXPECT_EQ(seen["none none"], (std::vector<uint64_t>{0, 0, 0, 1, 0, 1, 2}));

  // Beyond the table's capacity every new route lands in one "other" entry.
  std::vector<int> keys(HttpMetrics::kCapacity + 5);
  for (size_t i = 0; i < keys.size(); ++i) http.Count(&keys[i], "GET", "/k/" + std::to_string(i), 200, 1, 0, 0);
  uint64_t other = 0, distinct = 0;
  http.ForEach([&](const HttpMetrics::Route& r) {
    if (r.pattern == "other") other = r.by_class[1].Value();
    if (r.pattern.starts_with("/k/")) ++distinct;
  });
  // Two slots went to the routes above; every request is still counted somewhere.
  EXPECT_EQ(distinct, HttpMetrics::kCapacity - 2);
  // The entry without a key takes no slot, so kCapacity - 2 keys fit and the other 7 of kCapacity
  // + 5 share "other".
  EXPECT_EQ(other, keys.size() - distinct);
}

TEST(Progress, RecordsMoveThroughTheirStatesAndEndOnce) {
  auto registry = ProgressRegistry::Create();
  // A total of 0 is allowed for work whose size is not known yet; SetTotal supplies it later.
  auto upload = registry->Start("upload", "u1", 0);
  auto failing = registry->Start("upload", "u2", 10);
  auto install = registry->Start("install", "dev pkg", 1, "steps");
  upload->SetTotal(300);
  upload->SetState(kStateRunning);
  upload->Advance(100);
  upload->Advance(200);
  // Noting an error does not end the record: it goes on, finishes as "done" and still shows the
  // text.
  upload->NoteError("block refused once");
  install->SetState(kStateRunning);

  auto summary = registry->Summary();
  EXPECT_EQ(summary["upload"].by_state[kStateRunning], 1u);
  // This is the second upload, which stays queued because nothing has set its state.
  EXPECT_EQ(summary["upload"].by_state[kStateQueued], 1u);
  EXPECT_EQ(summary["install"].by_state[kStateRunning], 1u);
  EXPECT_EQ(summary["upload"].done_units, 300u);
  EXPECT_EQ(summary["install"].unit, "steps");

  upload->Finish();
  upload->Fail("too late");  // the first end counts
  failing->Fail("cloud refused");
  install.reset();           // dropped unfinished: abandoned

  summary = registry->Summary();
  // Only unfinished records are counted by state; ended ones move to the two finished counters.
  EXPECT_TRUE(summary["upload"].by_state.empty());
  EXPECT_EQ(summary["upload"].finished_ok, 1u);
  // Just the refused upload. The late Fail on the finished one changes neither its state nor this
  // count.
  EXPECT_EQ(summary["upload"].finished_failed, 1u);
  EXPECT_EQ(summary["install"].finished_failed, 1u);

  const nlohmann::json list = registry->ToJson();
  ASSERT_EQ(list.size(), 3u);
  // Newest first.
  EXPECT_EQ(list[0]["id"], "dev pkg");
  EXPECT_EQ(list[0]["state"], "failed");
  EXPECT_EQ(list[0]["error"], "abandoned");
  EXPECT_EQ(list[1]["error"], "cloud refused");
  EXPECT_EQ(list[2]["id"], "u1");
  EXPECT_EQ(list[2]["state"], "done");
  EXPECT_EQ(list[2]["done"], 300);
  EXPECT_EQ(list[2]["total"], 300);
  EXPECT_EQ(list[2]["error"], "block refused once");
  EXPECT_GT(list[2]["ended"].get<int64_t>(), 0);
}

TEST(Progress, FinishedRecordsAreKeptUpToTheBound) {
  auto registry = ProgressRegistry::Create();
  // The handle is kept to the end of the test, since dropping it would end the record as
  // abandoned.
  auto running = registry->Start("transcode", "still-running", 1, "steps");
  for (size_t i = 0; i < ProgressRegistry::kKeepFinished + 20; ++i) {
    registry->Start("transcode", "job" + std::to_string(i), 1, "steps")->Finish();
  }
  const nlohmann::json list = registry->ToJson();
  // The bound applies to finished records only, so the running one comes on top of it.
  ASSERT_EQ(list.size(), ProgressRegistry::kKeepFinished + 1);
  // It was started before all the others and still leads the list: running records come before
  // finished ones.
  EXPECT_EQ(list[0]["id"], "still-running");
  EXPECT_EQ(list[1]["id"], "job" + std::to_string(ProgressRegistry::kKeepFinished + 19));
  // The counter includes the 20 records that are no longer listed.
  EXPECT_EQ(registry->Summary()["transcode"].finished_ok, ProgressRegistry::kKeepFinished + 20);
}

TEST(Progress, RecordsOutliveTheirRegistry) {
  auto registry = ProgressRegistry::Create();
  auto p = registry->Start("upload", "late", 10);
  // From here only p keeps the record alive, so its calls must cope with the registry being gone.
  registry.reset();
  p->Advance(10);
  p->Finish();  // nothing to report to: no fault
  EXPECT_EQ(p->state(), "done");
}

// Work resumed after a restart shows the steps it had done before, but the units counter
// counts only what this process did.
TEST(Progress, ResumedWorkShowsEarlierStepsWithoutCountingThem) {
  auto registry = ProgressRegistry::Create();
  auto p = registry->Start("recording", "resumed", 4, "steps");
  p->ResumeAt(2);
  // States are free text, so a job can name its own steps instead of just queued and running.
  p->SetState("upload");
  EXPECT_EQ(p->done(), 2u);
  EXPECT_EQ(registry->Summary()["recording"].done_units, 0u);
  p->Advance(1);
  p->SetState("commit");
  p->Advance(1);
  p->Finish();
  // Two of the four steps came from ResumeAt, so only the two Advance calls are counted here,
  // while the record itself shows 4 of 4.
  EXPECT_EQ(registry->Summary()["recording"].done_units, 2u);
  const nlohmann::json list = registry->ToJson();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["done"], 4);
  EXPECT_EQ(list[0]["total"], 4);
  EXPECT_EQ(list[0]["state"], "done");
}

}  // namespace
}  // namespace velmora::metrics
