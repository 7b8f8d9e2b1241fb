// The metric cells of each subsystem, grouped as the scrape exposes them. Start-up makes one
// set per server and hands each subsystem its group; the real-time core (WebSocket layer and
// rooms) has no dependency it could carry them in, so its group is one process-wide object.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "metrics/counters.h"

namespace velmora::metrics {

// HTTP front: requests by route pattern (never the raw path: a path holds ids) and status
// class, their latency, the bytes of each exchange, and the connections open.
class HttpMetrics {
 public:
  // Cells of one route (method and pattern).
  struct Route {
    Route(const void* k, std::string m, std::string p);
    const void* const key;
    const std::string method;
    const std::string pattern;
    std::array<PlainCounter, 5> by_class;  // 1xx .. 5xx
    PlainCounter bytes_in;
    PlainCounter bytes_out;
    Histogram latency{kLatencyBoundsUs, 1e-6};
  };

  // Routes the table can tell apart; beyond them every route counts as one overflow entry.
  static constexpr size_t kCapacity = 1024;

  HttpMetrics();
  ~HttpMetrics();
  HttpMetrics(const HttpMetrics&) = delete;
  HttpMetrics& operator=(const HttpMetrics&) = delete;

  // Counts one answered request. key identifies the route (the router's route object: its
  // address is stable while the router lives); method and pattern are copied on the route's
  // first request only. key null: no route matched (the router's 404), counted under the
  // pattern "none". status outside 100..599 counts as 5xx. Lock-free; thread-safe.
  void Count(const void* key, std::string_view method, std::string_view pattern, int status,
             uint64_t micros, uint64_t bytes_in, uint64_t bytes_out);

  // Every route counted so far (order unspecified). Thread-safe.
  void ForEach(const std::function<void(const Route&)>& fn) const;

  Gauge connections_open;  // HTTP connections (not yet handed to a WebSocket route)

 private:
  Route& Find(const void* key, std::string_view method, std::string_view pattern);
  std::array<std::atomic<Route*>, kCapacity> slots_{};
  Route unmatched_;
  Route overflow_;
};

// Real-time core: live and director rooms and their WebSocket connections.
struct RealtimeMetrics {
  Gauge rooms;            // room objects alive
  Gauge clients;          // clients in a room
  Gauge connections;      // WebSocket connections open
  Counter frames_in;      // data frames read from devices
  Counter frames_out;     // data frames put on a send queue
  Counter bytes_in;       // payload bytes of frames_in
  Counter bytes_out;      // payload bytes of frames_out
  PlainCounter frames_dropped;  // frames refused by a full send queue
  PlainCounter thrown_out;      // clients closed for falling too far behind
  HighWater queue_high_water;   // most data frames ever waiting in one send queue
  // Time to build one checkpoint of a scene (microseconds, exposed in seconds): 10 us to 1 s.
  Histogram checkpoint_encode{std::array<uint64_t, 12>{10, 25, 50, 100, 250, 500, 1000, 2500, 5000, 10000, 100000,
                                                       1000000},
                              1e-6};

  // A data frame of `bytes` read from a client.
  void FrameIn(uint64_t bytes) {
    frames_in.Add();
    bytes_in.Add(bytes);
  }
  // A data frame of `bytes` queued to a client, which now has `waiting` frames queued.
  void FrameOut(uint64_t bytes, uint64_t waiting) {
    frames_out.Add();
    bytes_out.Add(bytes);
    queue_high_water.Observe(waiting);
  }
};

// The real-time core's cells: one per process (see the file comment).
RealtimeMetrics& Realtime();

// Block file system: blocks written and read, content bytes stored, time to store a file.
struct ContentMetrics {
  PlainCounter blocks_stored;   // blocks new to the store
  PlainCounter blocks_read;     // blocks opened or fetched for reading
  PlainCounter bytes_ingested;  // bytes of content saved (new or not)
  Histogram ingest_time{kLatencyBoundsUs, 1e-6};  // one content save, start to end
};

}  // namespace velmora::metrics
