// Live rooms end to end: the HTTP front with the /vl/live routes on a loopback port, devices
// as real WebSocket clients.
#include <gtest/gtest.h>

#include <thread>

#include "live/live_routes.h"
#include "live/manager.h"
#include "live/wire.h"
#include "support/eventually.h"
#include "support/ws_client.h"
#include "support/loopback_front.h"
#include "net/router.h"
#include "support/test_support.h"

namespace velmora::live {
namespace {

using velmora::testing::Eventually;
using velmora::testing::RawWsPeer;
using velmora::testing::WsClient;
using velmora::testing::Fetch;
using velmora::testing::HttpCall;

std::string UrlEncode(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += char(c);
    } else {
      char buf[4];
      snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

MsgEntry Entry(const std::string& id, float x, const std::string& owner, int op = MsgEntry::UPD) {
  MsgEntry e;
  e.set_op_type(static_cast<MsgEntry::OP_TYPE>(op));
  e.set_show_id(id);
  e.add_pr(x);
  if (!owner.empty()) e.mutable_info()->set_owner_id(owner);
  return e;
}

std::string UpdateFrame(const std::vector<MsgEntry>& entries) {
  SyncProto p;
  p.set_msg_id(NowNanos());
  for (const auto& e : entries) *p.mutable_sync_msg()->add_msg_entry() = e;
  return p.SerializeAsString();
}

std::string BroadcastFrame(const std::string& sender, const std::string& content) {
  SyncProto p;
  p.set_msg_id(NowNanos());
  p.mutable_brd_msg()->set_sender(sender);
  p.mutable_brd_msg()->set_content(content);
  return p.SerializeAsString();
}

class LiveE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.clock = clock_;
    manager_ = SyncManager::Create(front_.runtime().Loops(), settings_);
    auto router = std::make_shared<net::Router>();
    RegisterLiveRoutes(*router, manager_);
    front_.Start(router);
    port_ = front_.port();
    base_ = front_.Url("/vl/live");
  }
  void TearDown() override {
    front_.StopServer();
    manager_.reset();  // ends every room and client while the I/O threads still run
  }

  nlohmann::json Call(const std::string& method, const std::string& path, const std::string& form = "") {
    return velmora::testing::EnvelopeCall(method, base_ + path, form);
  }
  int Code(const std::string& method, const std::string& path, const std::string& form = "") {
    return Call(method, path, form).value("code", -1);
  }
  nlohmann::json Init(const std::string& app, const std::string& room, const std::string& scene,
                      const std::string& fps = "") {
    std::string form = "app=" + app + "&room=" + room + "&scene=" + UrlEncode(scene);
    if (!fps.empty()) form += "&fps=" + UrlEncode(fps);
    return Call("POST", "/init", form);
  }
  // Connects a device; the first frame (the full scene) is read and given back.
  SyncProto Join(WsClient& c, const std::string& app, const std::string& room, const std::string& name) {
    EXPECT_TRUE(c.Connect(port_, "/vl/live/register/" + app + "/" + room + "/" + name)) << c.body;
    return NextSync(c);
  }
  static SyncProto NextSync(WsClient& c) {
    SyncProto p;
    auto frame = c.Read();
    EXPECT_TRUE(frame.has_value()) << "close code " << c.close_code;
    if (frame) {
      EXPECT_TRUE(p.ParseFromString(*frame));
    }
    return p;
  }
  // Reads frames until one carries an entry for show_id; gives that entry.
  static std::optional<MsgEntry> WaitForEntry(WsClient& c, const std::string& show_id, int op) {
    for (int i = 0; i < 200; ++i) {
      auto frame = c.Read();
      if (!frame) return std::nullopt;
      SyncProto p;
      if (!p.ParseFromString(*frame) || !p.has_sync_msg()) continue;
      for (const auto& e : p.sync_msg().msg_entry())
        if (e.show_id() == show_id && int(e.op_type()) == op) return e;
    }
    return std::nullopt;
  }

  velmora::testing::LoopbackFront front_{velmora::testing::LoopbackFrontOptions{2, 4, {}}};
  // Rooms are dated by this clock; the idle sweep is called directly after moving it.
  std::shared_ptr<util::ManualClock> clock_ = std::make_shared<util::ManualClock>();
  LiveSettings settings_;
  std::shared_ptr<SyncManager> manager_;
  uint16_t port_ = 0;
  std::string base_;
};

TEST_F(LiveE2E, RoomLifecycleOverHttpAndRegistrationChecks) {
  // A room never seen: the query creates it uninitialised, registration is refused.
  EXPECT_EQ(Code("GET", "/query?app=demo&room=r1"), 6003);
  EXPECT_EQ(manager_->GetAllRooms().count("demo::r1"), 0u);  // a look-up creates no room
  WsClient early;
  EXPECT_FALSE(early.Connect(port_, "/vl/live/register/demo/r1/dev1"));
  EXPECT_EQ(early.status, 200);
  EXPECT_EQ(nlohmann::json::parse(early.body)["code"], 10400);
  EXPECT_EQ(Code("GET", "/query"), 10400);

  nlohmann::json init = Init("demo", "r1", R"({"a":{"op_type":1,"show_id":"a","pr":[1.5]}})");
  ASSERT_EQ(init["code"], 10200);
  ASSERT_TRUE(init["data"].is_number_integer());
  nlohmann::json t = Call("GET", "/roomInitTime?app=demo&room=r1");
  EXPECT_EQ(t["data"], std::to_string(init["data"].get<int64_t>()));
  EXPECT_EQ(Code("GET", "/query?app=demo&room=r1"), 10200);
  EXPECT_EQ(Init("demo", "r1", "{}")["code"], 10506);
  nlohmann::json scene = Call("GET", "/scene?app=demo&room=r1");
  EXPECT_EQ(scene["data"].dump(), R"({"a":{"op_type":1,"pr":[1.5],"show_id":"a"}})");

  struct Step {
    const char* st;
    int switch_code;
    int query_code;
    bool can_register;
  } steps[] = {
      {"start", 10200, 6005, false}, {"pause", 10200, 10200, true},
      {"stop", 10200, 6005, false},  {"Start", 10400, 6005, false},
      {"pause", 10200, 10200, true},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(Code("GET", std::string("/room/switch?app=demo&room=r1&st=") + s.st), s.switch_code) << s.st;
    EXPECT_EQ(Code("GET", "/query?app=demo&room=r1"), s.query_code) << s.st;
    WsClient c;
    bool joined = c.Connect(port_, "/vl/live/register/demo/r1/probe");
    EXPECT_EQ(joined, s.can_register) << s.st;
    if (!joined) {
      EXPECT_EQ(nlohmann::json::parse(c.body)["code"], 10400) << s.st;
    }
    if (joined) {
      SyncProto full = NextSync(c);
      EXPECT_TRUE(full.sync_msg().is_full());
      c.Close();
      // The probe was the room's only client: the room is discarded when it leaves.
      EXPECT_TRUE(Eventually([&] { return manager_->GetAllRooms().count("demo::r1") == 0; }));
      ASSERT_EQ(Init("demo", "r1", "{}")["code"], 10200);
    }
  }
}

TEST_F(LiveE2E, InitialisationClampsFpsAndValidatesInput) {
  struct Case {
    const char* fps;
    int want;
  } cases[] = {{"", 10}, {"0", 10}, {"-5", 10}, {"abc", 10}, {"250", 100}, {"60", 60}, {"1", 1}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string room = "f" + std::to_string(n++);
    ASSERT_EQ(Init("demo", room, "{}", c.fps)["code"], 10200) << c.fps;
    EXPECT_EQ(manager_->GetRoom("demo::" + room).room->Fps(), c.want) << c.fps;
  }
  // A second initialisation changes nothing, the fps included.
  EXPECT_EQ(Init("demo", "f5", "{}", "5")["code"], 10506);
  EXPECT_EQ(manager_->GetRoom("demo::f5").room->Fps(), 60);

  EXPECT_EQ(Code("POST", "/init", "app=demo&room=x"), 10400);            // no scene
  EXPECT_EQ(Code("POST", "/init", "app=+&room=x&scene=%7B%7D"), 10400);  // blank app
  EXPECT_EQ(Init("demo", "bad", "[1,2]")["code"], 10400);
  EXPECT_EQ(Init("demo", "bad", R"({"a":{"pr":"x"}})")["code"], 10400);
  EXPECT_EQ(Call("GET", "/scene?app=demo&room=bad")["data"].dump(), "{}");
  EXPECT_EQ(Code("GET", "/scene?app=demo"), 10400);
  EXPECT_EQ(Code("GET", "/roomInitTime?room=x"), 10400);
  EXPECT_EQ(Code("GET", "/room/switch?app=demo&room=x"), 10400);
}

TEST_F(LiveE2E, FullSceneFirstThenCheckpointsAndDepartureRemovals) {
  ASSERT_EQ(Init("demo", "s", R"({"a":{"op_type":1,"show_id":"a"}})", "50")["code"], 10200);
  WsClient alice, bob;
  SyncProto first = Join(alice, "demo", "s", "alice");
  ASSERT_TRUE(first.has_sync_msg());
  EXPECT_TRUE(first.sync_msg().is_full());
  EXPECT_GT(first.sync_msg().version(), 0);
  ASSERT_EQ(first.sync_msg().msg_entry_size(), 1);
  EXPECT_EQ(first.sync_msg().msg_entry(0).show_id(), "a");

  // Two updates of one object back to back, then a second object: the peer sees them as
  // change sets in order, the later value winning in the scene.
  ASSERT_TRUE(alice.Send(UpdateFrame({Entry("x", 1, "alice")})));
  ASSERT_TRUE(alice.Send(UpdateFrame({Entry("x", 2, "alice"), Entry("y", 3, "alice")})));
  auto y = WaitForEntry(alice, "y", MsgEntry::UPD);
  ASSERT_TRUE(y.has_value());
  nlohmann::json scene = Call("GET", "/scene?app=demo&room=s")["data"];
  EXPECT_EQ(scene["x"]["pr"][0], 2.0);

  SyncProto bob_first = Join(bob, "demo", "s", "bob");
  EXPECT_TRUE(bob_first.sync_msg().is_full());
  EXPECT_EQ(bob_first.sync_msg().msg_entry_size(), 3);

  // Malformed frames are dropped and the sender stays connected.
  ASSERT_TRUE(bob.Send("\xff\xff\xff not a frame"));
  ASSERT_TRUE(bob.Send(UpdateFrame({Entry("z", 4, "bob")})));
  auto z = WaitForEntry(bob, "z", MsgEntry::UPD);
  ASSERT_TRUE(z.has_value());
  EXPECT_FALSE(z->has_info() && z->info().owner_id() != "bob");

  // Alice leaves: her objects become removals carrying their last data.
  alice.Close();
  auto rx = WaitForEntry(bob, "x", MsgEntry::REM);
  ASSERT_TRUE(rx.has_value());
  EXPECT_EQ(rx->pr(0), 2.0f);
  scene = Call("GET", "/scene?app=demo&room=s")["data"];
  EXPECT_FALSE(scene.contains("x"));
  EXPECT_FALSE(scene.contains("y"));
  EXPECT_TRUE(scene.contains("z"));
  EXPECT_TRUE(scene.contains("a"));
}

TEST_F(LiveE2E, BevSuffixes) {
  ASSERT_EQ(Init("demo", "b", "{}", "50")["code"], 10200);
  WsClient main, tablet, viewer;
  Join(main, "demo", "b", "main");
  SyncProto tablet_first = Join(tablet, "demo", "b", "tablet_BEV");
  EXPECT_TRUE(tablet_first.sync_msg().is_full());
  ASSERT_TRUE(viewer.Connect(port_, "/vl/live/register/demo/b/viewer_bev"));

  // tablet_BEV's changes are ignored; viewer_bev's changes reach the others.
  ASSERT_TRUE(tablet.Send(UpdateFrame({Entry("t", 1, "tablet_BEV")})));
  ASSERT_TRUE(viewer.Send(UpdateFrame({Entry("v", 1, "viewer_bev")})));
  ASSERT_TRUE(WaitForEntry(main, "v", MsgEntry::UPD).has_value());
  ASSERT_TRUE(WaitForEntry(tablet, "v", MsgEntry::UPD).has_value());
  EXPECT_FALSE(Call("GET", "/scene?app=demo&room=b")["data"].contains("t"));

  // Broadcasts reach tablet_BEV; viewer_bev is sent nothing at all.
  ASSERT_TRUE(main.Send(BroadcastFrame("main", "hello")));
  for (WsClient* c : {&main, &tablet}) {
    SyncProto p = NextSync(*c);
    EXPECT_EQ(p.brd_msg().content(), "hello");
  }
  EXPECT_FALSE(viewer.Read(std::chrono::milliseconds(300)).has_value());
  EXPECT_TRUE(viewer.timed_out);
}

TEST_F(LiveE2E, StalledClientIsThrownOutWhileOthersKeepReceiving) {
  ASSERT_EQ(Init("demo", "slow", "{}", "10")["code"], 10200);
  WsClient sender, other, stalled;
  Join(sender, "demo", "slow", "sender");
  Join(other, "demo", "slow", "other");
  ASSERT_TRUE(stalled.Connect(port_, "/vl/live/register/demo/slow/stalled", {}, 4096));
  auto in_room = [&](const std::string& name) {
    auto room = manager_->GetRoom("demo::slow").room;
    auto names = room->ClientNames();
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  ASSERT_TRUE(Eventually([&] { return in_room("stalled"); }));

  // Large broadcasts fill the stalled device's socket, the layer's buffer and its queue of
  // 10 x fps frames; the next broadcast throws it out.
  const std::string payload(64 * 1024, 'p');
  int sent = 0;
  const auto started = std::chrono::steady_clock::now();
  auto elapsed_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  };
  for (; sent < 3000 && in_room("stalled"); ++sent) {
    ASSERT_TRUE(sender.Send(BroadcastFrame("sender", payload + std::to_string(sent))));
    for (WsClient* c : {&sender, &other}) {
      SyncProto p = NextSync(*c);
      ASSERT_EQ(p.brd_msg().content(), payload + std::to_string(sent));
    }
  }
  EXPECT_FALSE(in_room("stalled"));
  EXPECT_GT(sent, 100);
  // The others still receive.
  ASSERT_TRUE(sender.Send(BroadcastFrame("sender", "after")));
  EXPECT_EQ(NextSync(other).brd_msg().content(), "after");

  // The stalled device finds the frames that were already on their way, then a close frame
  // with code 1008.
  const auto thrown_out_ms = elapsed_ms();
  int drained = 0;
  while (stalled.Read().has_value()) ++drained;
  EXPECT_GT(drained, 0);
  EXPECT_EQ(stalled.close_code, 1008) << "sent " << sent << ", thrown out after " << thrown_out_ms
                                      << " ms, drained " << drained << " frames by " << elapsed_ms() << " ms";
}

TEST_F(LiveE2E, DuplicateNameIsClosedAndTheFirstKeepsItsPlace) {
  ASSERT_EQ(Init("demo", "dup", "{}", "50")["code"], 10200);
  WsClient first, second;
  Join(first, "demo", "dup", "same");
  ASSERT_TRUE(second.Connect(port_, "/vl/live/register/demo/dup/same"));
  EXPECT_FALSE(second.Read().has_value());
  EXPECT_EQ(second.close_code, 4409);
  ASSERT_TRUE(first.Send(UpdateFrame({Entry("k", 1, "same")})));
  EXPECT_TRUE(WaitForEntry(first, "k", MsgEntry::UPD).has_value());
}

TEST_F(LiveE2E, ClockEcho) {
  WsClient c;
  ASSERT_TRUE(c.Connect(port_, "/vl/live/time", {{"Origin", "http://anything.example"}}));
  for (std::string sent : {"12345", "not digits", ""}) {
    ASSERT_TRUE(c.Send(sent));
    auto reply = c.Read();
    ASSERT_TRUE(reply.has_value());
    ASSERT_GT(reply->size(), sent.size() + 1);
    EXPECT_EQ(reply->substr(0, sent.size() + 1), sent + ":");
    const std::string digits = reply->substr(sent.size() + 1);
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << digits;
    EXPECT_GT(std::stoll(digits), 1600000000000000000LL);
  }
}

TEST_F(LiveE2E, SocketRoutesRefuseWrongRequests) {
  ASSERT_EQ(Init("demo", "open", "{}")["code"], 10200);
  struct Case {
    const char* method;
    const char* path;
    std::vector<std::string> headers;
    long status;
    std::string body_part;
  } cases[] = {
      {"POST", "/vl/live/time", {}, 405, "Method not allowed"},
      {"PATCH", "/vl/live/time", {}, 405, "Method not allowed"},
      // A room that takes registrations: the method is checked by the WebSocket layer.
      {"DELETE", "/vl/live/register/demo/open/dev", {}, 405, "Method not allowed"},
      {"OPTIONS", "/vl/live/register/demo/open/dev", {}, 405, "Method not allowed"},
      {"GET", "/vl/live/register/demo/open/dev", {}, 400, ""},
      {"GET", "/vl/live/time", {}, 400, ""},
      {"GET", "/vl/live/time", {"Connection: Upgrade", "Upgrade: websocket"}, 400, ""},
  };
  for (const auto& c : cases) {
    HttpCall call;
    call.method = c.method;
    call.url = "http://127.0.0.1:" + std::to_string(port_) + c.path;
    call.headers = c.headers;
    auto ans = Fetch(call);
    EXPECT_EQ(ans.status, c.status) << c.method << " " << c.path;
    // Refusals carry the cross-origin header of every other answer.
    EXPECT_EQ(ans.Header("access-control-allow-origin"), "*") << c.method << " " << c.path;
    if (!c.body_part.empty()) {
      EXPECT_EQ(ans.body, c.body_part);
    } else {
      EXPECT_FALSE(ans.body.empty());  // the handshake error's text
    }
  }
}

TEST_F(LiveE2E, RegistrationRefusedBeforeTheUpgradeCarriesTheCrossOriginHeader) {
  HttpCall call;
  call.url = "http://127.0.0.1:" + std::to_string(port_) + "/vl/live/register/demo/nowhere/dev";
  call.headers = {"Connection: Upgrade", "Upgrade: websocket", "Sec-WebSocket-Version: 13",
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="};
  auto ans = Fetch(call);
  EXPECT_EQ(ans.status, 200);
  EXPECT_EQ(nlohmann::json::parse(ans.body, nullptr, false).value("code", -1), 10400);
  EXPECT_EQ(ans.Header("access-control-allow-origin"), "*");
}

TEST_F(LiveE2E, LookupsOfUnknownRoomsLeaveNothingBehind) {
  EXPECT_EQ(Code("GET", "/query?app=ghost&room=q"), 6003);
  EXPECT_EQ(Call("GET", "/scene?app=ghost&room=s")["data"].dump(), "{}");
  nlohmann::json t = Call("GET", "/roomInitTime?app=ghost&room=t");
  EXPECT_EQ(t["code"], 10200);
  EXPECT_TRUE(t["data"].is_string());
  WsClient c;
  EXPECT_FALSE(c.Connect(port_, "/vl/live/register/ghost/r/dev"));
  EXPECT_EQ(nlohmann::json::parse(c.body, nullptr, false).value("code", -1), 10400);
  EXPECT_TRUE(manager_->GetAllRooms().empty());
  // The keys still work as new rooms.
  EXPECT_EQ(Init("ghost", "q", "{}")["code"], 10200);
  EXPECT_EQ(Code("GET", "/query?app=ghost&room=q"), 10200);
  EXPECT_EQ(manager_->GetAllRooms().size(), 1u);
}

TEST_F(LiveE2E, RoomsNobodyJoinsRunNothingAndGoAfterTheIdleTimeOut) {
  const int64_t kMinute = 60 * 1000;
  ASSERT_EQ(Init("demo", "idle", "{}", "100")["code"], 10200);
  ASSERT_EQ(Code("GET", "/room/switch?app=demo&room=paused&st=pause"), 10200);  // made by a switch
  ASSERT_EQ(Init("demo", "busy", "{}")["code"], 10200);
  auto idle = manager_->GetRoom("demo::idle").room;
  EXPECT_FALSE(idle->Running());  // initialised, never joined: no task, no ticker
  WsClient dev;
  Join(dev, "demo", "busy", "dev");
  EXPECT_TRUE(manager_->GetRoom("demo::busy").room->Running());

  clock_->AdvanceMs(29 * kMinute);
  EXPECT_EQ(manager_->SweepIdleRooms(), 0u);
  EXPECT_EQ(manager_->GetAllRooms().size(), 3u);
  clock_->AdvanceMs(1 * kMinute);
  EXPECT_EQ(manager_->SweepIdleRooms(), 2u);
  // Discarded like a room whose last client left: the key must be initialised again.
  EXPECT_TRUE(idle->Discarded());
  EXPECT_EQ(idle->Status(), kRoomClosed);
  EXPECT_EQ(manager_->GetAllRooms().count("demo::idle"), 0u);
  EXPECT_EQ(manager_->GetAllRooms().count("demo::paused"), 0u);
  EXPECT_EQ(Code("GET", "/query?app=demo&room=idle"), 6003);
  WsClient late;
  EXPECT_FALSE(late.Connect(port_, "/vl/live/register/demo/idle/late"));
  EXPECT_EQ(nlohmann::json::parse(late.body, nullptr, false).value("code", -1), 10400);
  EXPECT_EQ(Init("demo", "idle", "{}")["code"], 10200);

  // A room with a client stays, however long; the client keeps being served.
  clock_->AdvanceMs(120 * kMinute);
  manager_->SweepIdleRooms();
  EXPECT_EQ(manager_->GetAllRooms().count("demo::busy"), 1u);
  ASSERT_TRUE(dev.Send(UpdateFrame({Entry("still", 1, "dev")})));
  EXPECT_TRUE(WaitForEntry(dev, "still", MsgEntry::UPD).has_value());
}

// A small bound of queued bytes per connection.
class LiveE2ESmallBound : public LiveE2E {
 protected:
  LiveE2ESmallBound() { settings_.max_queued_bytes = 256 * 1024; }
};

TEST_F(LiveE2ESmallBound, SceneChangesWaitForASlowClientInsteadOfThrowingItOut) {
  // Scene changes for a client that does not read wait for room in its bound, as they wait
  // for room in its queue: the client falls behind, stays, and catches up once it reads.
  ASSERT_EQ(Init("demo", "slowsync", "{}", "10")["code"], 10200);
  WsClient writer, slow;
  Join(writer, "demo", "slowsync", "writer");
  ASSERT_TRUE(slow.Connect(port_, "/vl/live/register/demo/slowsync/slow", {}, 4096));
  const int kObjects = 100;
  for (int i = 0; i < kObjects; ++i) {
    MsgEntry e = Entry("o" + std::to_string(i), float(i), "writer");
    for (int k = 0; k < 32 * 1024; ++k) e.add_pr(float(k));  // 128 KiB per object
    ASSERT_TRUE(writer.Send(UpdateFrame({e})));
  }
  const std::string last = "o" + std::to_string(kObjects - 1);
  ASSERT_TRUE(WaitForEntry(writer, last, MsgEntry::UPD).has_value());
  auto names = manager_->GetRoom("demo::slowsync").room->ClientNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "slow"), names.end());
  auto caught_up = WaitForEntry(slow, last, MsgEntry::UPD);
  ASSERT_TRUE(caught_up.has_value()) << "close code " << slow.close_code;
  EXPECT_EQ(caught_up->pr(0), float(kObjects - 1));
  EXPECT_EQ(slow.close_code, -1);
}

TEST_F(LiveE2E, OversizedFrameEndsTheConnectionWith1009) {
  ASSERT_EQ(Init("demo", "big", "{}")["code"], 10200);
  WsClient c;
  Join(c, "demo", "big", "big");
  // The header of a masked binary frame announcing 21 MiB is enough: the limit is checked
  // before the payload is read.
  std::string header = {char(0x82), char(0xFF)};
  const uint64_t size = 21ull * 1024 * 1024;
  for (int i = 7; i >= 0; --i) header += char((size >> (8 * i)) & 0xFF);
  header += std::string("\x01\x02\x03\x04", 4);
  ASSERT_TRUE(c.SendRaw(header + std::string(1024, 'x')));
  while (c.Read().has_value()) {
  }
  EXPECT_EQ(c.close_code, 1009);
}

TEST_F(LiveE2E, FrameSentWithTheUpgradeRequestIsNotLost) {
  {
    SCOPED_TRACE("clock echo");
    RawWsPeer peer;
    ASSERT_TRUE(peer.Connect(port_));
    ASSERT_EQ(peer.Upgrade("/vl/live/time", RawWsPeer::Frame("early") + RawWsPeer::Frame("second")), 101);
    for (const std::string sent : {"early", "second"}) {
      auto reply = peer.ReadFrame();
      ASSERT_TRUE(reply.has_value()) << "close code " << peer.close_code;
      EXPECT_EQ(reply->substr(0, sent.size() + 1), sent + ":");
    }
  }
  {
    SCOPED_TRACE("room");
    ASSERT_EQ(Init("demo", "early", "{}", "50")["code"], 10200);
    WsClient watcher;
    Join(watcher, "demo", "early", "watcher");
    RawWsPeer peer;
    ASSERT_TRUE(peer.Connect(port_));
    ASSERT_EQ(peer.Upgrade("/vl/live/register/demo/early/eager",
                           RawWsPeer::Frame(UpdateFrame({Entry("e", 7, "eager")}))),
              101);
    auto e = WaitForEntry(watcher, "e", MsgEntry::UPD);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->pr(0), 7.0f);
  }
}

TEST_F(LiveE2E, ClockEchoAnswersOneMessageAtATime) {
  // A device that sends large messages and never reads: the echo writes one answer and reads
  // nothing more until that answer is out, so the device's writes stall after a few
  // messages (what the socket buffers take) instead of piling answers up in the server.
  RawWsPeer peer;
  // The device's receive buffer is far smaller than one answer, so an answer stays unwritten
  // while the device does not read.
  ASSERT_TRUE(peer.Connect(port_, 64 * 1024, 256 * 1024));
  ASSERT_EQ(peer.Upgrade("/vl/live/time"), 101);
  const size_t kSize = 8 * 1024 * 1024;
  const int kMessages = 12;
  auto message = [&](int i) { return RawWsPeer::Frame(std::string(kSize, char('a' + i))); };
  int complete = 0;
  size_t offset = 0;  // into the message being written
  std::string current = message(0);
  while (complete < kMessages) {
    // A second without progress: the server has stopped taking bytes (a slow server only
    // makes this stop earlier, which the bound below allows).
    const size_t n = peer.WriteSome(current, offset, std::chrono::seconds(1));
    offset += n;
    if (offset == current.size()) {
      offset = 0;
      if (++complete < kMessages) current = message(complete);
    } else if (n == 0) {
      break;  // the server has stopped taking bytes
    }
  }
  // Two messages in the server (one answered, one read) plus what the kernel's buffers
  // take; a server that keeps reading takes all twelve.
  EXPECT_LE(complete, 8) << "the server kept reading while its answers could not be written";
  RecordProperty("messages_taken_before_stall", complete);

  // Now the device reads: every message is answered, in order, and nothing is lost.
  int answered = 0;
  while (answered < complete || offset != 0) {
    if (offset != 0 && !peer.Readable(std::chrono::milliseconds(0))) {
      offset += peer.WriteSome(current, offset, std::chrono::milliseconds(50));
      if (offset == current.size()) {
        offset = 0;
        ++complete;
      }
      continue;
    }
    auto reply = peer.ReadFrame();
    ASSERT_TRUE(reply.has_value()) << "close code " << peer.close_code << " after " << answered;
    ASSERT_GT(reply->size(), kSize + 1);
    EXPECT_EQ(reply->find_first_not_of(char('a' + answered)), kSize) << answered;
    EXPECT_EQ((*reply)[kSize], ':');
    ++answered;
  }
  EXPECT_EQ(answered, complete);
}

TEST_F(LiveE2E, StalledClientIsThrownOutOnceItsQueuedBytesPassTheBound) {
  // At fps 100 a client's queue takes 1000 frames; 256 KiB broadcasts reach the 16 MiB bound
  // of queued bytes long before that.
  ASSERT_EQ(Init("demo", "bytes", "{}", "100")["code"], 10200);
  WsClient sender, stalled;
  Join(sender, "demo", "bytes", "sender");
  ASSERT_TRUE(stalled.Connect(port_, "/vl/live/register/demo/bytes/stalled", {}, 4096));
  auto in_room = [&](const std::string& name) {
    auto names = manager_->GetRoom("demo::bytes").room->ClientNames();
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  ASSERT_TRUE(Eventually([&] { return in_room("stalled"); }));
  const std::string payload(256 * 1024, 'q');
  int sent = 0;
  for (; sent < 1000 && in_room("stalled"); ++sent) {
    ASSERT_TRUE(sender.Send(BroadcastFrame("sender", payload + std::to_string(sent))));
    ASSERT_EQ(NextSync(sender).brd_msg().content(), payload + std::to_string(sent));
  }
  EXPECT_FALSE(in_room("stalled"));
  // 16 MiB of queued frames plus what the socket buffers hold (a few MiB).
  EXPECT_LT(sent, 400);
  while (stalled.Read().has_value()) {
  }
  EXPECT_EQ(stalled.close_code, 1008);
}

TEST_F(LiveE2E, CleanReconnectUnderTheSameNameIsAccepted) {
  ASSERT_EQ(Init("demo", "re", "{}", "50")["code"], 10200);
  WsClient keeper;
  Join(keeper, "demo", "re", "keeper");
  int refused = 0;
  for (int i = 0; i < 40; ++i) {
    WsClient dev;
    ASSERT_TRUE(dev.Connect(port_, "/vl/live/register/demo/re/dev")) << dev.body;
    auto first = dev.Read();
    if (!first) {
      ++refused;
      EXPECT_EQ(dev.close_code, 4409);
      continue;
    }
    dev.Close();
  }
  EXPECT_EQ(refused, 0);
  // A namesake that is alive is still refused.
  WsClient again;
  ASSERT_TRUE(again.Connect(port_, "/vl/live/register/demo/re/keeper"));
  EXPECT_FALSE(again.Read().has_value());
  EXPECT_EQ(again.close_code, 4409);
}

}  // namespace
}  // namespace velmora::live
