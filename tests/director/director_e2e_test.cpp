// Director rooms end to end: the HTTP front with the /vl/director/room routes on a loopback
// port, scripts in the embedded store of a temporary folder, devices as real WebSocket
// clients.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <filesystem>

#include "../content/content_fixture.h"
#include "auth/records.h"
#include "content/content_models.h"
#include "core/envelope.h"
#include "director/director_routes.h"
#include "director/manager.h"
#include "director/wire.h"
#include "net/router.h"
#include "store/embedded_store.h"
#include "support/eventually.h"
#include "support/loopback_front.h"
#include "support/server_process.h"
#include "support/test_support.h"
#include "support/ws_client.h"
#include "util/encoding.h"

namespace velmora::director {
namespace {

using velmora::testing::Eventually;
using velmora::testing::Fetch;
using velmora::testing::HttpCall;
using velmora::testing::RawWsPeer;
using velmora::testing::WsClient;

constexpr const char* kAdminToken = "console-admin-token";

// Three stages: A (head) -> B -> C on the presenter's next step; C ends the script.
constexpr const char* kScript = R"({"stages": {
  "A": {"id": "A", "isHead": true,
        "transitionList": [{"fromStateId": "A", "toStateId": "B", "conditionList": [{"conditionType": 1}]}]},
  "B": {"id": "B",
        "transitionList": [{"fromStateId": "B", "toStateId": "C", "conditionList": [{"conditionType": 1}]}]},
  "C": {"id": "C", "transitionList": []}}})";

std::string ControlFrame(int64_t action, const std::string& content = "") {
  return EncodeControlFrame(util::NowNanos(), action, content);
}

// A frame with a broadcast and a control part: only the broadcast counts.
std::string BroadcastFrame(const std::string& content, bool with_control = false) {
  DirectorSyncProto p;
  p.set_msg_id(util::NowNanos());
  p.mutable_brd_msg()->set_sender("dev");
  p.mutable_brd_msg()->set_content(content);
  if (with_control) p.mutable_control_msg()->set_action(3);  // would be answered with a notice
  return p.SerializeAsString();
}

// "<action>:<content>" for a control frame, "brd:<content>" for a broadcast; "none" when
// nothing came (close code then tells why).
std::string NextEvent(WsClient& c, std::chrono::milliseconds wait = std::chrono::seconds(15)) {
  auto frame = c.Read(wait);
  if (!frame) return "none";
  DirectorSyncProto p;
  if (!p.ParseFromString(*frame)) return "undecodable";
  if (p.has_brd_msg()) return "brd:" + p.brd_msg().content();
  if (p.has_control_msg()) return std::to_string(p.control_msg().action()) + ":" + p.control_msg().content();
  return "other";
}

// The same for a raw peer, which can tell that nothing came while the connection stays open.
std::string NextEvent(RawWsPeer& c) {
  auto frame = c.ReadFrame();
  if (!frame) return "none";
  DirectorSyncProto p;
  if (!p.ParseFromString(*frame)) return "undecodable";
  if (p.has_brd_msg()) return "brd:" + p.brd_msg().content();
  if (p.has_control_msg()) return std::to_string(p.control_msg().action()) + ":" + p.control_msg().content();
  return "other";
}

// Answer of a POST sent from a socket bound to source_ip (another loopback address).
struct RawAnswer {
  int status = 0;
  std::string body;
};
RawAnswer PostFrom(const std::string& source_ip, uint16_t port, const std::string& path, const std::string& form,
                   const std::string& extra_headers = "") {
  RawAnswer out;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return out;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, source_ip.c_str(), &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return out;
  }
  const std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra_headers +
                          "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                          std::to_string(form.size()) + "\r\n\r\n" + form;
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) {
    ::close(fd);
    return out;
  }
  std::string in;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 15000) <= 0) break;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, size_t(n));
  }
  ::close(fd);
  if (in.rfind("HTTP/1.1 ", 0) == 0) out.status = std::atoi(in.c_str() + 9);
  const size_t head_end = in.find("\r\n\r\n");
  if (head_end != std::string::npos) out.body = in.substr(head_end + 4);
  return out;
}

class DirectorE2E : public content::testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    fs_ = content::NewFileSystem(store_);
    DirectorSettings settings;
    settings.loader = std::make_shared<StoreScriptLoader>(fs_);
    // Stands in for the account store: one token of the Administrator role.
    settings.is_administrator = [](const std::string&, const std::string& token) { return token == kAdminToken; };
    manager_ = SyncManager::Create(front_.runtime().Loops(), settings);
    auto router = std::make_shared<net::Router>();
    RegisterDirectorRoutes(*router, manager_);
    front_.Start(router);
    port_ = front_.port();
  }
  void TearDown() override {
    front_.StopServer();
    manager_.reset();
  }

  // Stores content as a single file of that category under id.
  void Put(const std::string& id, const std::string& category, const std::string& content) {
    std::string hash;
    std::vector<std::string> blocks;
    ASSERT_TRUE(fs_->SaveContent(content, &hash, &blocks).ok());
    content::SingleFile f;
    f.engine = store_;
    f.ID = id;
    f.AppId = "demo";
    f.Category = category;
    f.Name = id + ".json";
    f.Hash = hash;
    f.Size = int64_t(content.size());
    ASSERT_TRUE(f.Save().ok());
  }

  nlohmann::json Call(const std::string& method, const std::string& path, const std::string& form = "") {
    return velmora::testing::EnvelopeCall(method, front_.Url("/vl/director/room" + path), form);
  }
  int Code(const std::string& method, const std::string& path, const std::string& form = "") {
    return Call(method, path, form).value("code", -1);
  }
  nlohmann::json Clients(const std::string& room) { return Call("GET", "/client/query?room=" + room)["data"]; }
  bool InRoom(const std::string& room, const std::string& name) {
    nlohmann::json c = Clients(room);
    return c.is_object() && c.contains(name);
  }
  bool FinishedInit(const std::string& room, const std::string& name) {
    nlohmann::json c = Clients(room);
    return c.is_object() && c.contains(name) && c[name].value("FinishedInit", -1) == 1;
  }
  void Join(WsClient& c, const std::string& room, const std::string& name) {
    ASSERT_TRUE(c.Connect(port_, "/vl/director/room/client/join/" + room + "/" + name)) << c.status << " " << c.body;
    ASSERT_TRUE(Eventually([&] { return InRoom(room, name); })) << name;
  }
  // Joins, reports the scene loaded and waits until the room knows it.
  void JoinLoaded(WsClient& c, const std::string& room, const std::string& name) {
    Join(c, room, name);
    ASSERT_TRUE(c.Send(ControlFrame(kActionFinishedLoading)));
    ASSERT_TRUE(Eventually([&] { return FinishedInit(room, name); })) << name;
  }
  // A raw device: joins, reports the scene loaded and waits until the room knows it.
  void JoinLoaded(RawWsPeer& c, const std::string& room, const std::string& name) {
    ASSERT_TRUE(c.Connect(port_));
    ASSERT_EQ(c.Upgrade("/vl/director/room/client/join/" + room + "/" + name), 101);
    ASSERT_TRUE(Eventually([&] { return InRoom(room, name); })) << name;
    ASSERT_TRUE(c.Write(RawWsPeer::Frame(ControlFrame(kActionFinishedLoading))));
    ASSERT_TRUE(Eventually([&] { return FinishedInit(room, name); })) << name;
  }
  // A room "r" with the script stored as "s1", ready to start.
  void PrepareRoom(const std::string& room) {
    Put("s1", "script", kScript);
    ASSERT_EQ(Code("POST", "/create", "room=" + room), cons::SUCCEEDED);
    ASSERT_EQ(Code("POST", "/setscene", "room=" + room + "&scene=s1%7C%7COpening&client=p"), cons::SUCCEEDED);
  }

  velmora::testing::LoopbackFront front_{velmora::testing::LoopbackFrontOptions{2, 4, {}}};
  std::shared_ptr<content::FileSystem> fs_;
  std::shared_ptr<SyncManager> manager_;
  uint16_t port_ = 0;
};

TEST_F(DirectorE2E, APresentationRunsFromCreationToTheEnd) {
  PrepareRoom("r1");
  EXPECT_EQ(Code("POST", "/create", "room=r1"), cons::ROOM_ALREADY_EXIST);
  EXPECT_EQ(Code("GET", "/checkstatus?room=r1"), cons::ROOM_ALREADY_EXIST);
  nlohmann::json scene = Call("GET", "/getscene?room=r1");
  EXPECT_EQ(scene.value("code", -1), cons::SUCCEEDED);
  EXPECT_EQ(scene["data"], "s1||Opening");

  WsClient p, a, b;
  Join(p, "r1", "p");
  Join(a, "r1", "a");
  Join(b, "r1", "b");
  EXPECT_EQ(Code("GET", "/iscanjoin?room=r1&client=a"), cons::CLIENT_ALREADY_EXIST);
  EXPECT_EQ(Code("GET", "/iscanjoin?room=r1&client=z"), cons::SUCCEEDED);

  // Nobody, then not everybody, has loaded the scene.
  EXPECT_EQ(Code("POST", "/start", "room=r1&client=p"), cons::CLIENT_UNFINISHED_INIT);
  for (WsClient* c : {&p, &a}) ASSERT_TRUE(c->Send(ControlFrame(kActionFinishedLoading)));
  ASSERT_TRUE(Eventually([&] { return FinishedInit("r1", "p") && FinishedInit("r1", "a"); }));
  EXPECT_EQ(Code("POST", "/start", "room=r1&client=p"), cons::CLIENT_UNFINISHED_INIT);
  ASSERT_TRUE(b.Send(ControlFrame(kActionFinishedLoading)));
  ASSERT_TRUE(Eventually([&] { return FinishedInit("r1", "b"); }));

  // Starting broadcasts the head stage to everyone (from inside the start step).
  EXPECT_EQ(Code("POST", "/start", "room=r1&client=p"), cons::SUCCEEDED);
  for (WsClient* c : {&p, &a, &b}) EXPECT_EQ(NextEvent(*c), "0:A");
  EXPECT_EQ(Clients("r1")["p"]["ClientType"], "master");
  EXPECT_EQ(Clients("r1")["a"]["ClientType"], "slave");
  EXPECT_EQ(Code("POST", "/start", "room=r1&client=p"), cons::SCENARIO_ALREADY_STARTED);

  // A running room takes nobody new.
  EXPECT_EQ(Code("GET", "/checkstatus?room=r1"), cons::ROOM_NOT_ALLOW_JOIN);
  EXPECT_EQ(Code("GET", "/iscanjoin?room=r1&client=z"), cons::ROOM_NOT_ALLOW_JOIN);
  WsClient late;
  EXPECT_FALSE(late.Connect(port_, "/vl/director/room/client/join/r1/late"));
  EXPECT_EQ(nlohmann::json::parse(late.body, nullptr, false).value("code", -1), cons::ROOM_NOT_ALLOW_JOIN) << late.body;

  // A participant asking for the next step is not the presenter; an unknown action is
  // answered with an empty notice; a broadcast with a control part is only relayed.
  ASSERT_TRUE(a.Send(ControlFrame(kActionNext)));
  for (WsClient* c : {&p, &a, &b}) EXPECT_EQ(NextEvent(*c), "9:client is not master");
  ASSERT_TRUE(a.Send(ControlFrame(3)));
  for (WsClient* c : {&p, &a, &b}) EXPECT_EQ(NextEvent(*c), "7:");
  ASSERT_TRUE(b.Send(BroadcastFrame("hello", /*with_control=*/true)));
  for (WsClient* c : {&p, &a, &b}) EXPECT_EQ(NextEvent(*c), "brd:hello");

  // The presenter steps through the script; the last step finishes it and reopens the room.
  ASSERT_TRUE(p.Send(ControlFrame(kActionNext)));
  for (WsClient* c : {&p, &a, &b}) EXPECT_EQ(NextEvent(*c), "2:B");
  ASSERT_TRUE(p.Send(ControlFrame(kActionNext)));
  for (WsClient* c : {&p, &a, &b}) EXPECT_EQ(NextEvent(*c), "2:C");
  ASSERT_TRUE(p.Send(ControlFrame(kActionNext)));
  for (WsClient* c : {&p, &a, &b}) EXPECT_EQ(NextEvent(*c), "4:finished");
  EXPECT_EQ(Code("GET", "/checkstatus?room=r1"), cons::ROOM_ALREADY_EXIST);

  // Everyone leaves: the room goes.
  for (WsClient* c : {&p, &a, &b}) c->Close();
  EXPECT_TRUE(Eventually([&] { return Code("GET", "/checkstatus?room=r1") == cons::ROOM_NOT_EXIST; }));
}

TEST_F(DirectorE2E, ANewSceneMakesEveryParticipantReportAgain) {
  PrepareRoom("r1");
  WsClient a, b;
  JoinLoaded(a, "r1", "a");
  JoinLoaded(b, "r1", "b");
  ASSERT_EQ(Code("POST", "/setscene", "room=r1&scene=s1%7C%7Cagain&client=a"), cons::SUCCEEDED);
  EXPECT_FALSE(FinishedInit("r1", "a"));
  EXPECT_FALSE(FinishedInit("r1", "b"));
  EXPECT_EQ(Code("POST", "/start", "room=r1&client=a"), cons::CLIENT_UNFINISHED_INIT);
  EXPECT_EQ(Call("GET", "/getscene?room=r1")["data"], "s1||again");
  for (WsClient* c : {&a, &b}) ASSERT_TRUE(c->Send(ControlFrame(kActionFinishedLoading)));
  ASSERT_TRUE(Eventually([&] { return FinishedInit("r1", "a") && FinishedInit("r1", "b"); }));
  EXPECT_EQ(Code("POST", "/start", "room=r1&client=a"), cons::SUCCEEDED);
  for (WsClient* c : {&a, &b}) EXPECT_EQ(NextEvent(*c), "0:A");
}

TEST_F(DirectorE2E, AClosedRoomKeepsItsParticipantsButIgnoresThem) {
  PrepareRoom("r1");
  WsClient p;
  auto a = std::make_unique<RawWsPeer>();
  JoinLoaded(p, "r1", "p");
  JoinLoaded(*a, "r1", "a");
  ASSERT_EQ(Code("POST", "/start", "room=r1&client=p"), cons::SUCCEEDED);
  ASSERT_EQ(NextEvent(p), "0:A");
  ASSERT_EQ(NextEvent(*a), "0:A");

  ASSERT_EQ(Code("GET", "/close?room=r1"), cons::SUCCEEDED);
  EXPECT_EQ(Code("GET", "/checkstatus?room=r1"), cons::ROOM_NOT_ALLOW_JOIN);
  WsClient late;
  EXPECT_FALSE(late.Connect(port_, "/vl/director/room/client/join/r1/late"));
  EXPECT_EQ(nlohmann::json::parse(late.body, nullptr, false).value("code", -1), cons::ROOM_NOT_ALLOW_JOIN);

  // Frames are dropped and nothing is sent (the presenter's next step included), but nobody
  // is disconnected.
  ASSERT_TRUE(p.Send(BroadcastFrame("after close")));
  ASSERT_TRUE(p.Send(ControlFrame(kActionNext)));
  ASSERT_TRUE(p.Send(ControlFrame(3)));
  ASSERT_TRUE(a->Write(RawWsPeer::Frame(BroadcastFrame("from a"))));
  EXPECT_FALSE(a->Readable(std::chrono::milliseconds(500)));  // no byte and no end
  EXPECT_TRUE(InRoom("r1", "p"));
  EXPECT_TRUE(InRoom("r1", "a"));
  EXPECT_EQ(Code("GET", "/close?room=r1"), cons::SUCCEEDED);  // closing again changes nothing

  // The room goes with its last participant.
  p.Close();
  EXPECT_TRUE(Eventually([&] { return !InRoom("r1", "p"); }));
  EXPECT_EQ(Code("GET", "/checkstatus?room=r1"), cons::ROOM_NOT_ALLOW_JOIN);
  a.reset();  // the device drops its connection
  EXPECT_TRUE(Eventually([&] { return Code("GET", "/checkstatus?room=r1") == cons::ROOM_NOT_EXIST; }));
  EXPECT_TRUE(Clients("r1").is_null());
}

TEST_F(DirectorE2E, OnlyThePresentersDeviceOrAnAdministratorRemovesParticipants) {
  PrepareRoom("r1");
  WsClient master, c;
  RawWsPeer a, b;
  JoinLoaded(master, "r1", "master");
  JoinLoaded(a, "r1", "a");
  JoinLoaded(b, "r1", "b");
  JoinLoaded(c, "r1", "c");
  ASSERT_EQ(Code("POST", "/start", "room=r1&client=master"), cons::SUCCEEDED);
  for (WsClient* d : {&master, &c}) ASSERT_EQ(NextEvent(*d), "0:A");
  for (RawWsPeer* d : {&a, &b}) ASSERT_EQ(NextEvent(*d), "0:A");

  struct Case {
    const char* source;  // the caller's address
    const char* master_client;
    const char* slave_client;
    const char* headers;
    int code;
  };
  const Case cases[] = {
      {"127.0.0.1", "Master", "a", "", cons::CLIENT_PERMISSION_DENIED},  // no participant of that name
      {"127.0.0.1", "b", "a", "", cons::CLIENT_PERMISSION_DENIED},       // not the presenter
      {"127.0.0.1", "nobody", "a", "", cons::CLIENT_PERMISSION_DENIED},
      // The presenter's name from another device.
      {"127.0.0.2", "master", "a", "", cons::CLIENT_PERMISSION_DENIED},
      {"127.0.0.2", "master", "a", "xtoken: not-an-admin\r\n", cons::CLIENT_PERMISSION_DENIED},
      // A logged-in Administrator, from anywhere.
      {"127.0.0.2", "master", "b", "xtoken: console-admin-token\r\n", cons::SUCCEEDED},
      // The presenter's own device.
      {"127.0.0.1", "master", "a", "", cons::SUCCEEDED},
      {"127.0.0.1", "master", "gone-already", "", cons::SUCCEEDED},
  };
  for (const Case& k : cases) {
    RawAnswer ans = PostFrom(k.source, port_, "/vl/director/room/client/remove",
                             std::string("room=r1&slave_client=") + k.slave_client + "&master_client=" + k.master_client,
                             k.headers);
    ASSERT_EQ(ans.status, 200) << k.source << " " << k.master_client;
    EXPECT_EQ(nlohmann::json::parse(ans.body, nullptr, false).value("code", -1), k.code)
        << k.source << " " << k.master_client << " " << k.headers << " " << ans.body;
  }
  EXPECT_FALSE(InRoom("r1", "a"));
  EXPECT_FALSE(InRoom("r1", "b"));
  EXPECT_TRUE(InRoom("r1", "c"));

  // The removed keep their sockets but receive nothing more, and what they send is dropped.
  ASSERT_TRUE(a.Write(RawWsPeer::Frame(BroadcastFrame("from a removed device"))));
  ASSERT_TRUE(master.Send(ControlFrame(3)));
  for (WsClient* d : {&master, &c}) EXPECT_EQ(NextEvent(*d), "7:");
  for (RawWsPeer* d : {&a, &b}) EXPECT_FALSE(d->Readable(std::chrono::milliseconds(300)));  // open, silent

  // A participant leaves by the exit service the same way.
  EXPECT_EQ(Code("POST", "/client/exit", "room=r1&client=c"), cons::SUCCEEDED);
  EXPECT_FALSE(InRoom("r1", "c"));
  EXPECT_EQ(Code("POST", "/client/exit", "room=r1&client=c"), cons::SUCCEEDED);
}

TEST_F(DirectorE2E, StartRefusals) {
  Put("video", "video", kScript);
  Put("broken", "script", "{ not json");
  Put("s1", "script", kScript);
  struct Case {
    const char* scene;  // empty: none set
    const char* client;
    int code;
  };
  const Case cases[] = {
      {"", "a", cons::ROOM_SCENE_NOT_INIT},          // no script named
      {"missing", "a", cons::ROOM_SCENE_NOT_INIT},   // no such file
      {"video", "a", cons::ROOM_SCENE_NOT_INIT},     // not a script
      {"broken", "a", cons::FSM_INIT_FAIL},          // not a script document
      {"s1", "stranger", cons::CLIENT_NOT_REGISTER}, // the presenter must take part
  };
  int n = 0;
  for (const Case& k : cases) {
    const std::string room = "room" + std::to_string(n++);
    ASSERT_EQ(Code("POST", "/create", "room=" + room), cons::SUCCEEDED);
    if (*k.scene) {
      ASSERT_EQ(Code("POST", "/setscene", "room=" + room + "&scene=" + k.scene + "&client=a"), cons::SUCCEEDED);
    }
    WsClient a;
    JoinLoaded(a, room, "a");
    EXPECT_EQ(Code("POST", "/start", "room=" + room + "&client=" + k.client), k.code) << k.scene;
    // Nothing started: the room is still open and nobody was told anything.
    EXPECT_EQ(Code("GET", "/checkstatus?room=" + room), cons::ROOM_ALREADY_EXIST) << k.scene;
    EXPECT_EQ(Clients(room)["a"]["ClientType"], "slave");
    ASSERT_TRUE(a.Send(ControlFrame(3)));
    EXPECT_EQ(NextEvent(a), "7:") << k.scene;
  }
}

TEST_F(DirectorE2E, QueriesAndBadRequests) {
  // Unknown rooms: created by none of these.
  EXPECT_TRUE(Call("GET", "/client/query?room=nope")["data"].is_null());
  EXPECT_EQ(Call("GET", "/client/query?room=nope").value("code", -1), cons::SUCCEEDED);
  nlohmann::json rooms = Call("GET", "/query");
  EXPECT_EQ(rooms.value("code", -1), cons::SUCCEEDED);
  EXPECT_EQ(rooms["data"], nlohmann::json::array());
  struct Case {
    const char* method;
    const char* path;
    const char* form;
    int code;
  };
  const Case cases[] = {
      {"GET", "/checkstatus?room=nope", "", cons::ROOM_NOT_EXIST},
      {"GET", "/iscanjoin?room=nope&client=a", "", cons::ROOM_NOT_EXIST},
      {"POST", "/setscene", "room=nope&scene=s1&client=a", cons::ROOM_NOT_EXIST},
      {"GET", "/getscene?room=nope", "", cons::ROOM_NOT_EXIST},
      {"POST", "/client/remove", "room=nope&slave_client=a&master_client=b", cons::ROOM_NOT_EXIST},
      {"POST", "/client/exit", "room=nope&client=a", cons::ROOM_NOT_EXIST},
      {"GET", "/close?room=nope", "", cons::ROOM_NOT_EXIST},
      {"POST", "/create", "", cons::BAD_REQUEST},
      {"GET", "/checkstatus", "", cons::BAD_REQUEST},
      {"GET", "/iscanjoin?room=r", "", cons::BAD_REQUEST},
      {"POST", "/setscene", "room=r&scene=s1", cons::BAD_REQUEST},
      {"GET", "/getscene", "", cons::BAD_REQUEST},
      {"POST", "/start", "room=r", cons::BAD_REQUEST},
      {"GET", "/client/query", "", cons::BAD_REQUEST},
      {"POST", "/client/remove", "room=r&slave_client=a", cons::BAD_REQUEST},
      {"POST", "/client/exit", "room=r", cons::BAD_REQUEST},
      {"GET", "/close", "", cons::BAD_REQUEST},
  };
  for (const Case& k : cases) EXPECT_EQ(Code(k.method, k.path, k.form), k.code) << k.method << " " << k.path;
  EXPECT_EQ(Call("GET", "/query")["data"], nlohmann::json::array());

  ASSERT_EQ(Code("POST", "/create", "room=r1"), cons::SUCCEEDED);
  ASSERT_EQ(Code("POST", "/create", "room=r2"), cons::SUCCEEDED);
  nlohmann::json names = Call("GET", "/query")["data"];
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, nlohmann::json::array({"r1", "r2"}));
  EXPECT_EQ(Call("GET", "/getscene?room=r1")["data"], "");  // "undefined" reads as empty
  EXPECT_EQ(Call("GET", "/client/query?room=r1")["data"], nlohmann::json::object());

  // Joining: no room, and the socket routes on other methods.
  WsClient c;
  EXPECT_FALSE(c.Connect(port_, "/vl/director/room/client/join/nope/a"));
  EXPECT_EQ(nlohmann::json::parse(c.body, nullptr, false).value("code", -1), cons::ROOM_NOT_EXIST) << c.body;
  HttpCall post;
  post.method = "POST";
  post.url = front_.Url("/vl/director/room/client/join/r1/a");
  EXPECT_EQ(Fetch(post).status, 405);
  post.url = front_.Url("/vl/director/room/time");
  EXPECT_EQ(Fetch(post).status, 405);

  // The clock echo.
  WsClient clock;
  ASSERT_TRUE(clock.Connect(port_, "/vl/director/room/time"));
  ASSERT_TRUE(clock.Send("t1"));
  auto echo = clock.Read();
  ASSERT_TRUE(echo.has_value());
  EXPECT_EQ(echo->rfind("t1:", 0), 0u) << *echo;
  EXPECT_GT(echo->size(), 3u);
}

TEST_F(DirectorE2E, AParticipantNamedTwiceIsClosedAndTheFirstStays) {
  PrepareRoom("r1");
  WsClient a, again;
  JoinLoaded(a, "r1", "a");
  ASSERT_TRUE(again.Connect(port_, "/vl/director/room/client/join/r1/a"));
  EXPECT_EQ(NextEvent(again), "none");
  EXPECT_EQ(again.close_code, 4409);
  ASSERT_TRUE(a.Send(BroadcastFrame("still here")));
  EXPECT_EQ(NextEvent(a), "brd:still here");
}

// Joins and leaves beside scene changes and closes of the same room, from several threads:
// every request is answered and nothing hangs; once everyone has left, the room is gone.
TEST_F(DirectorE2E, JoinsAndLeavesBesideSceneChangesAndCloses) {
  Put("s1", "script", kScript);
  constexpr int kDevices = 3;
  constexpr int kRounds = 8;
  std::atomic<bool> stop{false};
  std::thread admin([&] {
    int i = 0;
    while (!stop) {
      Code("POST", "/create", "room=busy");
      Code("POST", "/setscene", "room=busy&scene=s1&client=a");
      if (++i % 3 == 0) Code("GET", "/close?room=busy");
      Call("GET", "/client/query?room=busy");
    }
  });
  std::vector<std::thread> devices;
  for (int d = 0; d < kDevices; ++d) {
    devices.emplace_back([&, d] {
      for (int r = 0; r < kRounds; ++r) {
        WsClient c;
        const std::string name = "dev" + std::to_string(d);
        if (!c.Connect(port_, "/vl/director/room/client/join/busy/" + name)) continue;  // closed or gone: refused
        c.Send(ControlFrame(kActionFinishedLoading));
        c.Send(BroadcastFrame("x"));
        if (r % 2 == 0) {
          c.Close();
        } else {
          c.Abort();
        }
      }
    });
  }
  for (auto& t : devices) t.join();
  stop = true;
  admin.join();
  // Everybody has gone: the room is either gone or empty.
  EXPECT_TRUE(Eventually([&] {
    nlohmann::json c = Clients("busy");
    return c.is_null() || c.empty();
  }));
}

// The Administrator check of participant removal against the real account store: the built
// server on its own port and data folder (embedded store), the script stored through the
// content routes, an administrator and an account of another role logged in through the
// login route. The room's devices connect from 127.0.0.1; removals come from 127.0.0.2, so
// only a credential can make them count.
class DirectorAccountsE2E : public ::testing::Test {
 protected:
  static constexpr const char* kPeerToken = "5f0c9a7e3b214d6c8e9f0a1b2c3d4e5f";
  static constexpr const char* kViewerRole = "viewer-role";

  void SetUp() override {
    // A role without the Administrator's rights, stored before the server first starts (it
    // seeds only its own records beside it).
    const std::filesystem::path db_dir = server_.dir().path() / "data" / "db";
    std::filesystem::create_directories(db_dir);
    {
      std::shared_ptr<store::EmbeddedStore> db;
      ASSERT_TRUE(store::EmbeddedStore::Open((db_dir / "VelmoraDB.sqlite").string(), &db).ok());
      auth::AuthRole viewer;
      viewer.id = kViewerRole;
      viewer.name = "Viewer";
      viewer.description = "Watches presentations";
      ASSERT_TRUE(db->Insert(auth::kRoleCollection, viewer.ToDoc()).ok());
    }
    server_.Start();
    ASSERT_TRUE(server_.WaitReady()) << server_.LogText();
  }

  nlohmann::json Call(const std::string& method, const std::string& path, const std::string& form = "",
                      const std::vector<std::string>& headers = {}) {
    return velmora::testing::EnvelopeCall(method, server_.Url(path), form, headers);
  }
  // Logs in through the login route; the session cookie's value, empty when none was set.
  std::string Login(const std::string& email, const std::string& password, nlohmann::json* envelope = nullptr) {
    velmora::testing::HttpAnswer a =
        Fetch(HttpCall{"POST", server_.Url("/login"), {"Content-Type: application/x-www-form-urlencoded"},
                       "email=" + util::FormEscape(email) + "&password=" + util::FormEscape(password), {}});
    EXPECT_EQ(a.status, 200) << a.body;
    if (envelope) *envelope = nlohmann::json::parse(a.body, nullptr, false);
    const std::string cookie = a.Header("set-cookie");
    const size_t at = cookie.find("vlsession=");
    if (at == std::string::npos) return "";
    return cookie.substr(at + 10, cookie.find(';', at) - at - 10);
  }
  static std::string Cookie(const std::string& session) { return "Cookie: vlsession=" + session; }
  nlohmann::json Clients(const std::string& room) { return Call("GET", "/vl/director/room/client/query?room=" + room)["data"]; }

  velmora::testing::ServerProcess server_{VELMORA_SERVER_EXE, kPeerToken,
                                          "admin_email = \"console@velmora.test\"\n"
                                          "admin_password = \"Console.pass1\"\n"};
};

TEST_F(DirectorAccountsE2E, OnlyAnAdministratorsCredentialRemovesParticipantsFromElsewhere) {
  // The administrator, and an account of the other role made by it: first login, new
  // password, login.
  const std::string admin = Login("console@velmora.test", "Console.pass1");
  ASSERT_FALSE(admin.empty());
  nlohmann::json env = Call("POST", "/users/add", "email=viewer%40velmora.test&roleIds=" + std::string(kViewerRole),
                            {Cookie(admin)});
  ASSERT_EQ(env.value("code", -1), cons::SUCCEEDED) << env.dump();
  const std::string first_password = env["data"]["initPassword"];
  ASSERT_TRUE(Login("viewer@velmora.test", first_password, &env).empty());
  const std::string reset_token = env["data"]["extra"]["XUpdateToken"];
  env = Call("POST", "/password/reset", "x_update_token=" + reset_token + "&password=Viewer.pass1");
  ASSERT_EQ(env.value("code", -1), cons::SUCCEEDED) << env.dump();
  const std::string viewer = Login("viewer@velmora.test", "Viewer.pass1", &env);
  ASSERT_FALSE(viewer.empty()) << env.dump();
  EXPECT_EQ(env["data"]["extra"]["Roles"][0]["id"], kViewerRole);
  // A session that has logged out.
  const std::string gone = Login("console@velmora.test", "Console.pass1");
  ASSERT_FALSE(gone.empty());
  ASSERT_EQ(Call("POST", "/logout", "", {Cookie(gone)}).value("code", -1), cons::SUCCEEDED);

  // The script through the content routes; the presentation started by "master".
  velmora::testing::HttpAnswer up = Fetch(HttpCall{"POST", server_.Url("/vl/director/script/upload"), {}, {},
                                                   {{"appId", "demo", "", ""}, {"file", kScript, "walk.json", ""}}});
  env = nlohmann::json::parse(up.body, nullptr, false);
  ASSERT_EQ(env.value("code", -1), cons::SUCCEEDED) << up.body;
  std::string committed;
  ASSERT_TRUE(util::Base64Decode(env["data"].get<std::string>(), &committed).ok());
  const std::string script = nlohmann::json::parse(committed, nullptr, false).value("id", "");
  ASSERT_FALSE(script.empty()) << committed;
  ASSERT_EQ(Call("POST", "/vl/director/room/create", "room=r1").value("code", -1), cons::SUCCEEDED);
  ASSERT_EQ(Call("POST", "/vl/director/room/setscene", "room=r1&scene=" + script + "&client=master").value("code", -1),
            cons::SUCCEEDED);
  const std::vector<std::string> names = {"master", "a", "b", "c", "d"};
  std::vector<std::unique_ptr<WsClient>> devices;
  for (const std::string& name : names) {
    devices.push_back(std::make_unique<WsClient>());
    ASSERT_TRUE(devices.back()->Connect(server_.port(), "/vl/director/room/client/join/r1/" + name))
        << devices.back()->status << " " << devices.back()->body;
    ASSERT_TRUE(Eventually([&] { return Clients("r1").contains(name); })) << name;
    ASSERT_TRUE(devices.back()->Send(ControlFrame(kActionFinishedLoading)));
    ASSERT_TRUE(Eventually([&] { return Clients("r1")[name].value("FinishedInit", -1) == 1; })) << name;
  }
  ASSERT_EQ(Call("POST", "/vl/director/room/start", "room=r1&client=master").value("code", -1), cons::SUCCEEDED);
  for (auto& d : devices) ASSERT_EQ(NextEvent(*d), "0:A");

  struct Case {
    const char* what;
    std::string master_client, slave_client, headers;
    int code;
  };
  const Case cases[] = {
      {"no credential", "master", "a", "", cons::CLIENT_PERMISSION_DENIED},
      {"an account of another role", "master", "a", Cookie(viewer) + "\r\n", cons::CLIENT_PERMISSION_DENIED},
      {"a session that logged out", "master", "a", Cookie(gone) + "\r\n", cons::CLIENT_PERMISSION_DENIED},
      {"an unknown access token", "master", "a", "xtoken: 00000000000000000000000000000000\r\n",
       cons::CLIENT_PERMISSION_DENIED},
      {"the other role's session as a token", "master", "a", "xtoken: " + viewer + "\r\n",
       cons::CLIENT_PERMISSION_DENIED},
      // An administrator still names the presenter.
      {"administrator naming no presenter", "b", "a", Cookie(admin) + "\r\n", cons::CLIENT_PERMISSION_DENIED},
      {"administrator's session", "master", "a", Cookie(admin) + "\r\n", cons::SUCCEEDED},
      // The access token the server was configured with holds the Administrator role.
      {"administrator's access token", "master", "b", std::string("xtoken: ") + kPeerToken + "\r\n",
       cons::SUCCEEDED},
      // The token is judged alone when given: an unknown one is not rescued by a session.
      {"unknown token beside the administrator's session", "master", "c",
       "xtoken: 00000000000000000000000000000000\r\n" + Cookie(admin) + "\r\n", cons::CLIENT_PERMISSION_DENIED},
  };
  for (const Case& k : cases) {
    RawAnswer ans = PostFrom("127.0.0.2", server_.port(), "/vl/director/room/client/remove",
                             "room=r1&slave_client=" + k.slave_client + "&master_client=" + k.master_client, k.headers);
    ASSERT_EQ(ans.status, 200) << k.what;
    EXPECT_EQ(nlohmann::json::parse(ans.body, nullptr, false).value("code", -1), k.code) << k.what << " " << ans.body;
  }
  nlohmann::json left = Clients("r1");
  EXPECT_FALSE(left.contains("a")) << left.dump();
  EXPECT_FALSE(left.contains("b")) << left.dump();
  for (const char* stays : {"master", "c", "d"}) EXPECT_TRUE(left.contains(stays)) << stays << " " << left.dump();
}

}  // namespace
}  // namespace velmora::director
