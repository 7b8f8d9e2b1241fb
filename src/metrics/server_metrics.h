// Everything the server counts, and its Prometheus text exposition (format 0.0.4). Start-up
// makes one ServerMetrics, hands each subsystem its cells (the HTTP front its HttpMetrics,
// the block file systems their ContentMetrics, the long jobs the progress registry) and
// registers levels it can read from a subsystem at scrape time (queue lengths). The real-time
// cells are the process-wide Realtime().
//
// Families (all but the process ones prefixed "velmora_"):
//   process_*: resident memory, open descriptors, threads, start time, uptime
//   velmora_http_*: requests by route and status class, latency, bytes, connections open
//   velmora_live_*: rooms, clients, WebSocket connections, frames, drops, thrown out, queue
//     high-water mark, checkpoint encode time
//   velmora_content_*: blocks stored and read, bytes ingested, ingest time
//   velmora_tasks / velmora_tasks_finished_total / velmora_task_units_total: long work by kind
//     (upload, transcode, install, recording) and state
//   registered levels (velmora_social_queue_length, ...)
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "metrics/families.h"
#include "metrics/progress.h"

namespace prometheus {
struct MetricFamily;
}

namespace velmora::metrics {

class ServerMetrics {
 public:
  ServerMetrics();
  ~ServerMetrics();
  ServerMetrics(const ServerMetrics&) = delete;
  ServerMetrics& operator=(const ServerMetrics&) = delete;

  const std::shared_ptr<HttpMetrics> http;
  const std::shared_ptr<ContentMetrics> content;
  const std::shared_ptr<ProgressRegistry> progress;

  // A level read at each scrape: a gauge family `name` (a valid metric name) with one value
  // from read(). read runs on the scraping thread: it must be cheap and must not block for
  // long (a size under a lock is fine). Registering a name twice replaces the first reader.
  // Thread-safe.
  void AddGauge(const std::string& name, const std::string& help, std::function<double()> read);

  // The families as of now. Thread-safe.
  std::vector<prometheus::MetricFamily> Collect() const;
  // The same as Prometheus text (the content type is kContentType).
  std::string Exposition() const;
  static constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

 private:
  class Collector;
  std::unique_ptr<Collector> collector_;
  struct Level {
    std::string name, help;
    std::function<double()> read;
  };
  mutable std::mutex mu_;
  std::vector<Level> levels_;
};

}  // namespace velmora::metrics
