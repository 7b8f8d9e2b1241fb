/*
 * Turns the server's counters into Prometheus metric families each time they are asked for.
 * Exposition() calls Collect(), which passes through the Collector to the Add functions; each
 * appends its families to one shared vector, and the text serializer prints the result. Nothing is
 * kept between scrapes: cells are read one after another, so figures in one answer can be from
 * slightly different moments. Registered levels come last, and the mutex guards only their list.
 */
#include "metrics/server_metrics.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <prometheus/client_metric.h>
#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>
#include <prometheus/metric_type.h>
#include <prometheus/text_serializer.h>

namespace velmora::metrics {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Uptime is measured on the steady clock, so a change of the system time cannot make it jump or
// run backwards. Both start values are taken when the statics are initialised.
const auto kStartedSteady = std::chrono::steady_clock::now();
// Read once from the wall clock: the reported start time must stay the same from scrape to scrape.
const double kStartedUnix =
    std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

MetricFamily Family(std::string name, std::string help, MetricType type) {
  MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  return f;
}

// Only Counter is told apart; every other type lands in the gauge field. A histogram therefore has
// to be built with HistogramMetric.
ClientMetric Value(MetricType type, double v, std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric m;
  m.label = std::move(labels);
  if (type == MetricType::Counter) {
    m.counter.value = v;
  } else {
    m.gauge.value = v;
  }
  return m;
}

// A family with a single sample and no labels, for figures that exist once per server.
MetricFamily One(std::string name, std::string help, MetricType type, double v) {
  MetricFamily f = Family(std::move(name), std::move(help), type);
  f.metric.push_back(Value(type, v));
  return f;
}

// Count, sum and buckets all come from one Read(), not from separate reads of the live histogram.
ClientMetric HistogramMetric(const Histogram& h, std::vector<ClientMetric::Label> labels = {}) {
  const Histogram::Reading r = h.Read();
  ClientMetric m;
  m.label = std::move(labels);
  m.histogram.sample_count = r.count;
  m.histogram.sample_sum = r.sum;
  for (size_t i = 0; i < r.upper_bounds.size(); ++i) {
    // Prometheus buckets are cumulative: with 3 observations in the first range and 2 in the
    // second, the counts are 3 and 5. The count comes before the bound in the initialiser.
    m.histogram.bucket.push_back({r.cumulative[i], r.upper_bounds[i]});
  }
  // The serializer writes the "+Inf" bucket itself from the sample count.
  return m;
}

// Process figures from /proc: resident bytes and threads from status, descriptors from fd/.
void AddProcess(std::vector<MetricFamily>& out) {
  // Figures that cannot be read stay 0, and their families are still written.
  double rss = 0, threads = 0;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // A line such as "VmRSS: 2048 kB" gives the key "VmRSS:", colon included, and v = 2048, which
    // becomes 2097152 bytes. Lines whose second word is no number fail to parse into v, which does
    // no harm as their keys match nothing below.
    std::istringstream in(line);
    std::string key;
    double v = 0;
    in >> key >> v;
    if (key == "VmRSS:") rss = v * 1024;  // kB
    if (key == "Threads:") threads = v;
  }
  // The error_code overloads keep a failure to open or step through the directory from throwing
  // out of the scrape; it just ends the count.
  std::error_code ec;
  double fds = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // One entry per descriptor, including the one this listing holds and that of the status
    // stream, which is open until the function returns.
    ++fds;
  }
  const double uptime = std::chrono::duration<double>(std::chrono::steady_clock::now() - kStartedSteady).count();
  out.push_back(One("process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge, rss));
  out.push_back(One("process_open_fds", "Number of open file descriptors.", MetricType::Gauge, fds));
  out.push_back(One("process_threads", "Number of threads of the process.", MetricType::Gauge, threads));
  out.push_back(One("process_start_time_seconds", "Start time of the process since the Unix epoch in seconds.",
                    MetricType::Gauge, kStartedUnix));
  out.push_back(One("process_uptime_seconds", "Seconds since the process started.", MetricType::Gauge, uptime));
}

// Fills four families in one pass over the routes, so each route adds its samples to all of them.
// They are moved into out only after the pass, since the lambda appends to them by reference.
void AddHttp(const HttpMetrics& http, std::vector<MetricFamily>& out) {
  MetricFamily requests = Family("velmora_http_requests_total",
                                 "HTTP requests answered, by method, route pattern and status class.",
                                 MetricType::Counter);
  MetricFamily latency = Family("velmora_http_request_duration_seconds",
                                "Time from a request's header to the end of its answer, by route.",
                                MetricType::Histogram);
  MetricFamily in = Family("velmora_http_received_bytes_total", "Bytes of requests (header and body), by route.",
                           MetricType::Counter);
  MetricFamily outb = Family("velmora_http_sent_bytes_total", "Bytes of answers (header and body), by route.",
                             MetricType::Counter);
  // Indexed in step with by_class: entry 0 is 1xx, entry 4 is 5xx. A change to the number or order
  // of classes must be made in both.
  static const char* const kClasses[] = {"1xx", "2xx", "3xx", "4xx", "5xx"};
  http.ForEach([&](const HttpMetrics::Route& r) {
    uint64_t total = 0;
    for (const auto& c : r.by_class) total += c.Value();
    // Routes no request has reached (the fall-back entries) are left out.
    if (total == 0) return;
    const std::vector<ClientMetric::Label> labels = {{"method", r.method}, {"route", r.pattern}};
    for (size_t i = 0; i < r.by_class.size(); ++i) {
      const uint64_t v = r.by_class[i].Value();
      // Classes with no answers get no series: counts of 0, 3, 0, 1, 0 give only 2xx with 3 and
      // 4xx with 1.
      if (v == 0) continue;
      // A copy, because the status label belongs to this sample alone; the latency and byte
      // samples below use the plain labels.
      auto l = labels;
      l.push_back({"status", kClasses[i]});
      requests.metric.push_back(Value(MetricType::Counter, static_cast<double>(v), std::move(l)));
    }
    latency.metric.push_back(HistogramMetric(r.latency, labels));
    in.metric.push_back(Value(MetricType::Counter, static_cast<double>(r.bytes_in.Value()), labels));
    outb.metric.push_back(Value(MetricType::Counter, static_cast<double>(r.bytes_out.Value()), labels));
  });
  out.push_back(std::move(requests));
  out.push_back(std::move(latency));
  out.push_back(std::move(in));
  out.push_back(std::move(outb));
  out.push_back(One("velmora_http_connections_open", "HTTP connections open (WebSockets are counted apart).",
                    MetricType::Gauge, static_cast<double>(http.connections_open.Value())));
}

// The two lambdas differ in what they take: gauge reads the cell itself, counter is given a value
// already read.
void AddRealtime(const RealtimeMetrics& rt, std::vector<MetricFamily>& out) {
  auto gauge = [&](const char* name, const char* help, const Gauge& g) {
    out.push_back(One(name, help, MetricType::Gauge, static_cast<double>(g.Value())));
  };
  auto counter = [&](const char* name, const char* help, uint64_t v) {
    out.push_back(One(name, help, MetricType::Counter, static_cast<double>(v)));
  };
  gauge("velmora_live_rooms", "Rooms in memory (live and director).", rt.rooms);
  gauge("velmora_live_clients", "Clients in a room.", rt.clients);
  gauge("velmora_live_connections", "WebSocket connections open.", rt.connections);
  counter("velmora_live_frames_in_total", "Data frames read from WebSocket clients.", rt.frames_in.Value());
  counter("velmora_live_frames_out_total", "Data frames queued to WebSocket clients.", rt.frames_out.Value());
  counter("velmora_live_frame_bytes_in_total", "Payload bytes of the frames read.", rt.bytes_in.Value());
  counter("velmora_live_frame_bytes_out_total", "Payload bytes of the frames queued.", rt.bytes_out.Value());
  counter("velmora_live_frames_dropped_total", "Frames refused by a full send queue.", rt.frames_dropped.Value());
  counter("velmora_live_clients_thrown_out_total", "Clients closed for falling too far behind.",
          rt.thrown_out.Value());
  out.push_back(One("velmora_live_send_queue_high_water", "Most data frames ever waiting in one send queue.",
                    MetricType::Gauge, static_cast<double>(rt.queue_high_water.Value())));
  MetricFamily cp = Family("velmora_live_checkpoint_encode_seconds", "Time to build one scene checkpoint.",
                           MetricType::Histogram);
  cp.metric.push_back(HistogramMetric(rt.checkpoint_encode));
  out.push_back(std::move(cp));
}

void AddContent(const ContentMetrics& c, std::vector<MetricFamily>& out) {
  out.push_back(One("velmora_content_blocks_stored_total", "Blocks new to the block store.", MetricType::Counter,
                    static_cast<double>(c.blocks_stored.Value())));
  out.push_back(One("velmora_content_blocks_read_total", "Blocks read from the block store.", MetricType::Counter,
                    static_cast<double>(c.blocks_read.Value())));
  out.push_back(One("velmora_content_ingested_bytes_total", "Bytes of content saved into the block store.",
                    MetricType::Counter, static_cast<double>(c.bytes_ingested.Value())));
  // Built by hand because One() carries a single number and cannot hold buckets.
  MetricFamily t = Family("velmora_content_ingest_seconds", "Time to save one file's content.",
                          MetricType::Histogram);
  t.metric.push_back(HistogramMetric(c.ingest_time));
  out.push_back(std::move(t));
}

void AddTasks(const ProgressRegistry& progress, std::vector<MetricFamily>& out) {
  MetricFamily tasks = Family("velmora_tasks", "Long work running now, by kind and state.", MetricType::Gauge);
  MetricFamily finished = Family("velmora_tasks_finished_total", "Long work ended, by kind and outcome.",
                                 MetricType::Counter);
  MetricFamily units = Family("velmora_task_units_total",
                              "Units of long work done (bytes pushed, steps), by kind and unit.",
                              MetricType::Counter);
  for (const auto& [kind, k] : progress.Summary()) {
    // The usual states are always present, so a dashboard sees zeros rather than gaps.
    std::map<std::string, uint64_t> states = {{kStateQueued, 0}, {kStateRunning, 0}};
    // Reported states overwrite the zeros and add further ones: running = 2 alone yields queued 0
    // and running 2.
    for (const auto& [state, n] : k.by_state) states[state] = n;
    for (const auto& [state, n] : states) {
      tasks.metric.push_back(Value(MetricType::Gauge, static_cast<double>(n), {{"kind", kind}, {"state", state}}));
    }
    // Both outcomes are written even at zero, so a failure rate can be computed before the first
    // failure.
    finished.metric.push_back(
        Value(MetricType::Counter, static_cast<double>(k.finished_ok), {{"kind", kind}, {"outcome", "done"}}));
    finished.metric.push_back(
        Value(MetricType::Counter, static_cast<double>(k.finished_failed), {{"kind", kind}, {"outcome", "failed"}}));
    // The unit is a label because kinds count different things, and their sums would mean nothing
    // across units.
    units.metric.push_back(
        Value(MetricType::Counter, static_cast<double>(k.done_units), {{"kind", kind}, {"unit", k.unit}}));
  }
  out.push_back(std::move(tasks));
  out.push_back(std::move(finished));
  out.push_back(std::move(units));
}

}  // namespace

// Being nested, it can reach the private levels_ and mu_. Defining it here keeps the Prometheus
// collectable interface out of the header.
class ServerMetrics::Collector : public prometheus::Collectable {
 public:
  explicit Collector(const ServerMetrics& m) : m_(m) {}
  std::vector<MetricFamily> Collect() const override {
    std::vector<MetricFamily> out;
    AddProcess(out);
    AddHttp(*m_.http, out);
    AddRealtime(Realtime(), out);
    AddContent(*m_.content, out);
    AddTasks(*m_.progress, out);
    // Held while the readers run, so a reader must not call AddGauge on the same object: the mutex
    // is not recursive and the thread would wait for itself.
    std::lock_guard lock(m_.mu_);
    for (const Level& l : m_.levels_) {
      double v = 0;
      try {
        // An empty function throws std::bad_function_call, which is caught below as well, so such
        // a level is skipped.
        v = l.read();
      } catch (const std::exception&) {
        continue;  // a level that cannot be read now is left out of this scrape
      }
      out.push_back(One(l.name, l.help, MetricType::Gauge, v));
    }
    return out;
  }

 private:
  // Stays valid because the ServerMetrics owns this collector and can be neither copied nor moved.
  const ServerMetrics& m_;
};

// The collector receives *this before mu_ and levels_ are constructed, as they are declared after
// it. Its constructor may only store the reference.
ServerMetrics::ServerMetrics()
    : http(std::make_shared<HttpMetrics>()),
      content(std::make_shared<ContentMetrics>()),
      progress(ProgressRegistry::Create()),
      collector_(std::make_unique<Collector>(*this)) {}

// Defined here, where Collector is a complete type, as the unique_ptr needs that to delete it.
ServerMetrics::~ServerMetrics() = default;

// Waits while a scrape is reading the levels. Names are compared only with other registered
// levels, so the caller must not pick the name of a built-in family.
void ServerMetrics::AddGauge(const std::string& name, const std::string& help, std::function<double()> read) {
  std::lock_guard lock(mu_);
  for (Level& l : levels_) {
    // Replacing in place keeps one entry per name, so the exposition does not carry the same level
    // family twice.
    if (l.name == name) {
      l.help = help;
      l.read = std::move(read);
      return;
    }
  }
  levels_.push_back({name, help, std::move(read)});
}

std::vector<MetricFamily> ServerMetrics::Collect() const { return collector_->Collect(); }

// Takes a fresh reading on each call, so its figures can differ from those of an earlier
// Collect().
std::string ServerMetrics::Exposition() const {
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, Collect());
  return out.str();
}

}  // namespace velmora::metrics
