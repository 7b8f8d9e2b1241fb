// What real traffic does to the exposition: requests over the HTTP front and frames through a
// live room, scraped from the diagnostics listener and read back by the independent parser.
// Counters must move by exactly the traffic the test makes.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "live/live_routes.h"
#include "live/manager.h"
#include "live/wire.h"
#include "support/ws_client.h"
#include "metrics/exposition_check.h"
#include "metrics/server_metrics.h"
#include "net/router.h"
#include "server/diagnostics.h"
#include "support/loopback_front.h"
#include "support/test_support.h"

namespace velmora::metrics {
namespace {

using velmora::testing::WsClient;
using testing::ParseExposition;
using testing::Parsed;
using velmora::testing::Fetch;
using velmora::testing::Get;

// Returns the serialized bytes, so callers can count traffic by the size of the frame itself
// instead of working out the encoding.
std::string BroadcastFrame(const std::string& sender, const std::string& content) {
  ::SyncProto p;
  p.set_msg_id(live::NowNanos());
  p.mutable_brd_msg()->set_sender(sender);
  p.mutable_brd_msg()->set_content(content);
  return p.SerializeAsString();
}

// The front and the diagnostics listener share one ServerMetrics: traffic sent to front_ is
// counted there, and Scrape reads it back through the other port. Tests mostly compare a scrape
// from before the traffic with one from after it.
class Traffic : public ::testing::Test {
 protected:
  void SetUp() override {
    live::LiveSettings settings;
    // StalledClientThrownOutShowsInTheThrownOutCounter relies on this bound: 64 payloads of 256
    // KiB fill it.
    settings.max_queued_bytes = 16 * 1024 * 1024;
    manager_ = live::SyncManager::Create(front_.runtime().Loops(), settings);
    auto router = std::make_shared<net::Router>();
    live::RegisterLiveRoutes(*router, manager_);
    front_.CountInto(metrics_->http);
    router->Root().GET("/things/:id", [](Request& req, Response& res) { res.Text(200, "thing " + req.params["id"]); });
    router->Root().GET("/broken", [](Request&, Response& res) { res.Text(500, "no"); });
    front_.Start(router);
    server::DiagnosticsOptions options;
    options.metrics = metrics_;
    options.probe_period = std::chrono::milliseconds(0);
    diagnostics_ = server::StartDiagnostics("127.0.0.1:0", options);
    ASSERT_NE(diagnostics_->port(), 0);
  }
  // Scraping ends first, then the server that feeds the rooms, and the fixture lets go of the
  // manager last. The manager was created on the loops of front_, which as a member outlives this
  // function.
  void TearDown() override {
    diagnostics_.reset();
    front_.StopServer();
    manager_.reset();
  }

  // GET /metrics on the diagnostics listener, parsed.
  Parsed Scrape() {
    auto answer = Get("http://127.0.0.1:" + std::to_string(diagnostics_->port()) + "/metrics");
    // These are EXPECTs because ASSERT needs a function returning void. After a failed parse the
    // samples are empty, and each Value the test then asks for is -1.
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.Header("content-type"), ServerMetrics::kContentType);
    Parsed p = ParseExposition(answer.body);
    EXPECT_TRUE(p.ok) << p.error << "\n" << answer.body;
    return p;
  }

  // Creates the room over HTTP, as the tests do before any client joins it. The scene is the
  // URL-encoded form of {}. A status of 200 is not enough, the body has to carry 10200 as well. A
  // failed ASSERT leaves only this helper, and the calling test runs on.
  void InitRoom(const std::string& room, int fps) {
    velmora::testing::HttpCall call;
    call.method = "POST";
    call.url = front_.Url("/vl/live/init");
    call.headers.push_back("Content-Type: application/x-www-form-urlencoded");
    call.body = "app=demo&room=" + room + "&scene=%7B%7D&fps=" + std::to_string(fps);
    auto answer = Fetch(call);
    ASSERT_EQ(answer.status, 200) << answer.body;
    ASSERT_NE(answer.body.find("10200"), std::string::npos) << answer.body;
  }
  // Connects a device and reads its first frame (the scene).
  void Join(WsClient& c, const std::string& room, const std::string& name) {
    ASSERT_TRUE(c.Connect(front_.port(), "/vl/live/register/demo/" + room + "/" + name)) << c.body;
    // Taking the scene off the socket here means that the next Read in a test returns a broadcast.
    ASSERT_TRUE(c.Read().has_value());
  }
  // The manager's key joins app and room, so room "pair" is looked up as "demo::pair". A room that
  // does not exist counts as the client not being in it.
  bool InRoom(const std::string& room, const std::string& name) {
    auto r = manager_->FindRoom("demo::" + room);
    if (!r) return false;
    auto names = r->ClientNames();
    return std::find(names.begin(), names.end(), name) != names.end();
  }

  std::shared_ptr<ServerMetrics> metrics_ = std::make_shared<ServerMetrics>();
  velmora::testing::LoopbackFront front_{velmora::testing::LoopbackFrontOptions{2, 4, {}}};
  std::shared_ptr<live::SyncManager> manager_;
  std::unique_ptr<server::Diagnostics> diagnostics_;
};

TEST_F(Traffic, RequestsCountByRoutePatternAndStatusClass) {
  const Parsed before = Scrape();
  for (const char* id : {"1", "22", "333"}) EXPECT_EQ(Get(front_.Url(std::string("/things/") + id)).status, 200);
  EXPECT_EQ(Get(front_.Url("/broken")).status, 500);
  EXPECT_EQ(Get(front_.Url("/nowhere/at/all")).status, 404);
  const Parsed after = Scrape();

  const std::map<std::string, std::string> things = {{"method", "GET"}, {"route", "/things/:id"}};
  // Takes the labels by value, so things itself stays without a status and can serve for the
  // duration and byte series below, which are looked up without one.
  auto with_status = [](std::map<std::string, std::string> l, const char* s) {
    l["status"] = s;
    return l;
  };
  // The series does not exist before the first request, hence -1 and not 0. That is why the
  // absolute 3 below is exactly this test's traffic.
  EXPECT_EQ(before.Value("velmora_http_requests_total", with_status(things, "2xx")), -1);
  EXPECT_EQ(after.Value("velmora_http_requests_total", with_status(things, "2xx")), 3);
  EXPECT_EQ(after.Value("velmora_http_requests_total", {{"method", "GET"}, {"route", "/broken"}, {"status", "5xx"}}), 1);
  // A path that matches no route is counted with "none" for both method and route, so unknown
  // paths add no label values of their own.
  EXPECT_EQ(after.Value("velmora_http_requests_total", {{"method", "none"}, {"route", "none"}, {"status", "4xx"}}), 1);
  // The raw paths never become labels.
  for (const auto& [key, value] : after.samples.items()) EXPECT_EQ(key.find("/things/22"), std::string::npos) << key;
  EXPECT_EQ(after.Value("velmora_http_request_duration_seconds_count", things), 3);
  EXPECT_EQ(after.Value("velmora_http_request_duration_seconds_bucket",
                        {{"method", "GET"}, {"route", "/things/:id"}, {"le", "+Inf"}}),
            3);
  // Each answer carries its body and a header: more than the bodies, far less than a page each.
  const double out = after.Value("velmora_http_sent_bytes_total", things);
  // The three bodies are 7 + 8 + 9 = 24 bytes, so the total must lie between 24 and 3072, both
  // excluded.
  EXPECT_GT(out, double(std::string("thing 1thing 22thing 333").size()));
  EXPECT_LT(out, 3 * 1024);
  // The request line for id 1 is 24 bytes with its CRLF, so more than 72 bytes must have come in.
  EXPECT_GT(after.Value("velmora_http_received_bytes_total", things), 3 * double(std::string("GET /things/1 HTTP/1.1\r\n").size()));
  // The Python parser drops the _total ending from a counter's family name but keeps it on the
  // sample, so types and samples are looked up under different names.
  EXPECT_EQ(after.types["velmora_http_requests"], "counter");
  EXPECT_EQ(after.types["velmora_http_request_duration_seconds"], "histogram");
}

TEST_F(Traffic, TenBroadcastsBetweenTwoClientsMoveTheFrameCounters) {
  InitRoom("pair", 10);
  // Scraped after the room exists but before anyone joins: the base for the client and connection
  // gauges here and at the end of the test.
  const Parsed empty = Scrape();
  WsClient a, b;
  Join(a, "pair", "a");
  Join(b, "pair", "b");
  // Both scenes have been read by now, so the frames of joining fall before this scrape and not
  // into the differences below.
  const Parsed before = Scrape();
  EXPECT_EQ(before.Value("velmora_live_clients") - empty.Value("velmora_live_clients"), 2);
  EXPECT_EQ(before.Value("velmora_live_connections") - empty.Value("velmora_live_connections"), 2);
  EXPECT_GE(before.Value("velmora_live_rooms"), 1);

  uint64_t payload = 0;
  for (int i = 0; i < 10; ++i) {
    const std::string frame = BroadcastFrame("a", "hello " + std::to_string(i));
    payload += frame.size();
    ASSERT_TRUE(a.Send(frame));
    // A broadcast reaches every client of the room, its sender too.
    ASSERT_TRUE(a.Read().has_value());
    // Reading both copies before the next send keeps the exchange in step, and after the last
    // round all 20 deliveries have happened before the scrape.
    ASSERT_TRUE(b.Read().has_value());
  }
  const Parsed after = Scrape();
  auto moved = [&](const char* name) { return after.Value(name) - before.Value(name); };
  EXPECT_EQ(moved("velmora_live_frames_in_total"), 10);
  EXPECT_EQ(moved("velmora_live_frame_bytes_in_total"), double(payload));
  // Ten frames in, each delivered to two clients, make 20 out, and the bytes double in the same
  // way.
  EXPECT_EQ(moved("velmora_live_frames_out_total"), 20);
  EXPECT_EQ(moved("velmora_live_frame_bytes_out_total"), double(2 * payload));
  EXPECT_EQ(moved("velmora_live_frames_dropped_total"), 0);
  EXPECT_EQ(moved("velmora_live_clients_thrown_out_total"), 0);
  EXPECT_GE(after.Value("velmora_live_send_queue_high_water"), 1);

  a.Close();
  b.Close();
  // The server notices a closed connection some time later, so this polls for up to 1000 x 10 ms,
  // about 10 s, and then checks once more.
  ASSERT_TRUE([&] {
    for (int i = 0; i < 1000 && (InRoom("pair", "a") || InRoom("pair", "b")); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return !InRoom("pair", "a") && !InRoom("pair", "b");
  }());
  EXPECT_EQ(Scrape().Value("velmora_live_clients"), empty.Value("velmora_live_clients"));
}

TEST_F(Traffic, StalledClientThrownOutShowsInTheThrownOutCounter) {
  // At fps 100 a client's queue takes 1000 frames; 256 KiB broadcasts reach the 16 MiB bound
  // of queued bytes long before that.
  InitRoom("slow", 100);
  WsClient sender, stalled;
  Join(sender, "slow", "sender");
  // Connects without Join because Join would read the scene. This client never reads, so what is
  // sent to it piles up.
  ASSERT_TRUE(stalled.Connect(front_.port(), "/vl/live/register/demo/slow/stalled", {}, 4096));
  for (int i = 0; i < 1000 && !InRoom("slow", "stalled"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Had the client not arrived, the send loop below would stop at once with nothing sent, and the
  // check after it would pass for the wrong reason.
  ASSERT_TRUE(InRoom("slow", "stalled"));
  const Parsed before = Scrape();
  const std::string payload(256 * 1024, 'q');
  int sent = 0;
  for (; sent < 1000 && InRoom("slow", "stalled"); ++sent) {
    ASSERT_TRUE(sender.Send(BroadcastFrame("sender", payload + std::to_string(sent))));
    // The sender takes its own copy each round, so only the stalled client falls behind.
    ASSERT_TRUE(sender.Read().has_value());
  }
  // Tells the two ways out of the loop apart: the client was removed, or 1000 frames went out
  // without that happening.
  ASSERT_FALSE(InRoom("slow", "stalled"));
  const Parsed after = Scrape();
  EXPECT_EQ(after.Value("velmora_live_clients_thrown_out_total") - before.Value("velmora_live_clients_thrown_out_total"), 1);
  // The frame that found the queue full was refused, not queued.
  EXPECT_GE(after.Value("velmora_live_frames_dropped_total") - before.Value("velmora_live_frames_dropped_total"), 1);
  // The stalled client's queue held many frames before it was thrown out.
  EXPECT_GT(after.Value("velmora_live_send_queue_high_water"), 10);
}

TEST_F(Traffic, EveryFamilyIsPresentAndTyped) {
  metrics_->AddGauge("velmora_social_queue_length", "Shared files queued.", [] { return 4.0; });
  // The handle is a temporary that dies at the end of this statement. The abandoned task must then
  // show up as one failed upload and no longer as running, which the last two checks confirm.
  metrics_->progress->Start("upload", "t1", 100)->SetState(kStateRunning);  // dropped at once: abandoned
  const Parsed p = Scrape();
  const std::map<std::string, std::string> families = {
      {"process_resident_memory_bytes", "gauge"},   {"process_open_fds", "gauge"},
      {"process_threads", "gauge"},                 {"process_start_time_seconds", "gauge"},
      {"process_uptime_seconds", "gauge"},          {"velmora_http_connections_open", "gauge"},
      {"velmora_live_rooms", "gauge"},              {"velmora_live_clients", "gauge"},
      {"velmora_live_frames_in", "counter"},        {"velmora_live_frames_out", "counter"},
      {"velmora_live_frames_dropped", "counter"},   {"velmora_live_clients_thrown_out", "counter"},
      {"velmora_live_send_queue_high_water", "gauge"}, {"velmora_live_checkpoint_encode_seconds", "histogram"},
      {"velmora_content_blocks_stored", "counter"}, {"velmora_content_blocks_read", "counter"},
      {"velmora_content_ingested_bytes", "counter"}, {"velmora_content_ingest_seconds", "histogram"},
      {"velmora_tasks", "gauge"},                   {"velmora_tasks_finished", "counter"},
      {"velmora_task_units", "counter"},            {"velmora_social_queue_length", "gauge"},
  };
  for (const auto& [name, type] : families) {
    // A family that is absent compares as "missing", so the failure names it and the loop goes on
    // to the others.
    EXPECT_EQ(p.types.value(name, std::string("missing")), type) << name;
  }
  EXPECT_GT(p.Value("process_resident_memory_bytes"), 0);
  EXPECT_GT(p.Value("process_open_fds"), 0);
  EXPECT_EQ(p.Value("velmora_social_queue_length"), 4);
  EXPECT_EQ(p.Value("velmora_tasks_finished_total", {{"kind", "upload"}, {"outcome", "failed"}}), 1);
  // Zero, not -1: the running series is still exposed after its only task has gone.
  EXPECT_EQ(p.Value("velmora_tasks", {{"kind", "upload"}, {"state", "running"}}), 0);
}

}  // namespace
}  // namespace velmora::metrics
