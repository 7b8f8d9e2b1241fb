// Scrape time and bump cost of the server's metrics, beside prometheus-cpp's own registry as
// the reference, in one run.
//
//   metrics_scrape [--rooms 1000] [--routes 200] [--tasks 200] [--scrapes 50] [--bumps 20000000]
//
// Rooms are real live rooms of a sync manager (they count themselves); routes fill the HTTP
// route table with three status classes each; tasks are progress records. The reference
// registry holds the same number of series (counters per route and class, one latency
// histogram per route) and is serialized with the same text serializer.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include "live/manager.h"
#include "metrics/server_metrics.h"
#include "net/runtime.h"

namespace {

using Clock = std::chrono::steady_clock;

// Fractional milliseconds since t on the steady clock, so changes to the wall clock cannot distort
// a measurement.
double MsSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Average cost of one call to fn in nanoseconds, the loop's own overhead included. Milliseconds
// times 1e6 give nanoseconds, so 100 ms over 20,000,000 calls is 5 ns. n is the divisor and must
// be positive.
template <typename Fn>
double NsPerOp(long n, Fn fn) {
  const auto t = Clock::now();
  for (long i = 0; i < n; ++i) fn();
  return MsSince(t) * 1e6 / double(n);
}

}  // namespace

int main(int argc, char** argv) {
  long rooms = 1000, routes = 200, tasks = 200, scrapes = 50, bumps = 20'000'000;
  // Flags are read in pairs: a last flag with no value is ignored, an unknown one is skipped
  // together with its value, and text that is not a number reads as 0.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const long v = std::atol(argv[i + 1]);
    if (k == "--rooms") rooms = v;
    else if (k == "--routes") routes = v;
    else if (k == "--tasks") tasks = v;
    else if (k == "--scrapes") scrapes = v;
    else if (k == "--bumps") bumps = v;
  }

  velmora::net::Runtime runtime(2, 1);
  auto manager = velmora::live::SyncManager::Create(runtime.Loops());
  for (long r = 0; r < rooms; ++r) manager->GetRoom("bench::room" + std::to_string(r));

  velmora::metrics::ServerMetrics ours;
  // One int per route, starting at 0 and passed by address to Count; the three statuses of a route
  // share it. The vector gets its full size here, so those addresses stay valid.
  std::vector<int> keys(static_cast<size_t>(routes));
  prometheus::Registry reference;
  auto& ref_requests = prometheus::BuildCounter().Name("ref_http_requests_total").Help("requests").Register(reference);
  auto& ref_latency =
      prometheus::BuildHistogram().Name("ref_http_request_duration_seconds").Help("latency").Register(reference);
  prometheus::Histogram::BucketBoundaries seconds;
  // The reference histogram gets the same bucket bounds, turned from microseconds into seconds;
  // likewise 1500 below is observed as 0.0015.
  for (uint64_t b : velmora::metrics::kLatencyBoundsUs) seconds.push_back(double(b) * 1e-6);
  for (long r = 0; r < routes; ++r) {
    const std::string pattern = "/bench/route" + std::to_string(r) + "/:id";
    for (int status : {200, 404, 500}) {
      ours.http->Count(&keys[size_t(r)], "GET", pattern, status, 1500, 300, 900);
      // Integer division gives the status class: 404 / 100 is 4, hence "4xx". The default 200
      // routes make 600 counters.
      ref_requests.Add({{"method", "GET"}, {"route", pattern}, {"status", std::to_string(status / 100) + "xx"}})
          .Increment();
    }
    ref_latency.Add({{"method", "GET"}, {"route", pattern}}, seconds).Observe(0.0015);
  }
  // Holding the pointers keeps the records alive through the scrapes below.
  std::vector<std::shared_ptr<velmora::metrics::Progress>> records;
  for (long t = 0; t < tasks; ++t) records.push_back(ours.progress->Start("upload", "task" + std::to_string(t), 1000));

  size_t ours_bytes = 0, ref_bytes = 0;
  auto t = Clock::now();
  for (long i = 0; i < scrapes; ++i) ours_bytes = ours.Exposition().size();
  const double ours_ms = MsSince(t) / double(scrapes);
  const prometheus::TextSerializer serializer;
  t = Clock::now();
  // Collect() is inside the timed loop, so gathering the reference's values counts as well as
  // writing the text.
  for (long i = 0; i < scrapes; ++i) ref_bytes = serializer.Serialize(reference.Collect()).size();
  const double ref_ms = MsSince(t) / double(scrapes);
  std::printf("scrape: rooms=%ld routes=%ld tasks=%ld | velmora %.3f ms (%zu bytes) | prometheus-cpp registry %.3f ms "
              "(%zu bytes) | ratio %.2f\n",
              rooms, routes, tasks, ours_ms, ours_bytes, ref_ms, ref_bytes, ref_ms > 0 ? ours_ms / ref_ms : 0.0);

  velmora::metrics::Counter frames;
  // Registered only after the scrape loops, so it adds no series to the scraped text. The counter
  // is looked up once, leaving just Increment() in the timed loop.
  auto& ref_frames = prometheus::BuildCounter().Name("ref_frames_total").Help("frames").Register(reference).Add({});
  const double ours_ns = NsPerOp(bumps, [&] { frames.Add(); });
  const double ref_ns = NsPerOp(bumps, [&] { ref_frames.Increment(); });
  velmora::metrics::SetCounting(false);
  // Same counter and same loop as for ours_ns, so the difference between the two is what counting
  // itself costs.
  const double off_ns = NsPerOp(bumps, [&] { frames.Add(); });
  velmora::metrics::SetCounting(true);
  std::printf("bump: velmora %.2f ns | off %.2f ns | prometheus-cpp counter %.2f ns | ratio velmora/library %.2f "
              "(frames=%llu)\n",
              ours_ns, off_ns, ref_ns, ref_ns > 0 ? ours_ns / ref_ns : 0.0,
              static_cast<unsigned long long>(frames.Value()));
  // Releases main's reference to the manager while the runtime whose loops it was given still
  // exists.
  manager.reset();
  return 0;
}
