// What a director room does with the frames its clients send: relays broadcasts, drives the
// stage machine with control frames, drops object updates, answers the wrong sender or a
// machine in the wrong state with control broadcasts.
#include <gtest/gtest.h>

#include "director/inbound.h"
#include "director_fixture.h"

namespace velmora::director {
namespace {

using testing::LogFile;
using testing::RecordingRoom;

// Head stage "A" goes to "B" on the presenter's next step; "B" is the end.
const char* kScript = R"({"stages": {"A": {"id": "A", "isHead": true, "transitionList": [
    {"toStateId": "B", "conditionList": [{"conditionType": 1}]}]}, "B": {"id": "B"}}})";

FramePtr Control(int64_t action, const std::string& content = "") {
  DirectorSyncProto p;
  p.set_msg_id(1);
  p.mutable_control_msg()->set_action(action);
  p.mutable_control_msg()->set_content(content);
  return std::make_shared<const std::string>(p.SerializeAsString());
}

class InboundTest : public ::testing::Test {
 protected:
  InboundTest() : fsm_(room_, clock_) {
    room_.clients = {{"pres", "master"}, {"pres2", "Master"}, {"dev", "slave"}};
    EXPECT_TRUE(fsm_.InitFSM(kScript));
  }

  InboundResult Send(const std::string& sender, const FramePtr& frame) {
    return HandleInboundFrame(fsm_, room_, sender, frame);
  }

  util::ManualClock clock_;
  RecordingRoom room_;
  FSM fsm_;
};

TEST_F(InboundTest, ControlActions) {
  struct Case {
    const char* name;
    bool started;         // the machine runs before the frame
    const char* sender;   // "gone": no longer a client of the room
    int64_t action;
    const char* trace;    // what the room sees after the start (if any)
    bool started_after;
    const char* current_after;
  };
  const Case cases[] = {
      {"0 starts the machine", false, "dev", 0, "0:A", true, "A"},
      {"0 from anyone, even a departed device", false, "gone", 0, "0:A", true, "A"},
      {"0 while running", true, "dev", 0, "7:FSM is started.", true, "A"},
      {"2 from the presenter: next step", true, "pres", 2, "", true, "A"},
      {"2 from the presenter in other case", true, "pres2", 2, "", true, "A"},
      {"2 from another device", true, "dev", 2, "9:client is not master", true, "A"},
      {"2 before the start", false, "pres", 2, "7:FSM not start work.", false, ""},
      {"2 from a departed device", true, "gone", 2, "", true, "A"},
      {"4 from the presenter stops the machine", true, "pres", 4, "", false, "A"},
      {"4 from another device", true, "dev", 4, "9:client is not master", true, "A"},
      {"4 from another device before the start", false, "dev", 4, "9:client is not master", false, ""},
      {"4 from the presenter before the start", false, "pres", 4, "7:FSM not start work.", false, ""},
      {"4 from a departed device", true, "gone", 4, "", true, "A"},
      {"8 is no broadcast", true, "dev", 8, "", true, "A"},
      {"3 is no action", true, "dev", 3, "7:", true, "A"},
      {"6 is not accepted from devices", true, "pres", 6, "7:", true, "A"},
      {"7 is not accepted from devices", false, "pres", 7, "7:", false, ""},
      {"9 is not accepted from devices", true, "pres", 9, "7:", true, "A"},
      {"1 is no action", true, "gone", 1, "7:", true, "A"},
      {"negative codes are no action", true, "pres", -2, "7:", true, "A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingRoom room;
    room.clients = room_.clients;
    FSM fsm(room, clock_);
    ASSERT_TRUE(fsm.InitFSM(kScript));
    if (c.started) {
      fsm.Enter();
      ASSERT_EQ(room.trace, "0:A");
      room.trace.clear();
    }
    EXPECT_EQ(HandleInboundFrame(fsm, room, c.sender, Control(c.action, "ignored")), InboundResult::kControl);
    EXPECT_EQ(room.trace, c.trace);
    EXPECT_EQ(fsm.IsStarted(), c.started_after);
    EXPECT_EQ(fsm.CurrentStageId(), c.current_after);
    EXPECT_EQ(room.status, kRoomOpen) << "no inbound action moves the room's status by itself";
  }
}

TEST_F(InboundTest, PresentersNextStepLeadsToTheTransitionAndTheEnd) {
  Send("dev", Control(0));
  Send("pres", Control(2));
  fsm_.CheckTransition();
  Send("dev", Control(2));
  Send("pres", Control(2));  // B has no transitions: the script ends
  Send("pres", Control(2));  // stopped now
  EXPECT_EQ(room_.trace, "0:A 2:B 9:client is not master 4:finished S0 7:FSM not start work.");
  EXPECT_FALSE(fsm_.IsStarted());
  // A stopped machine starts again at the head.
  Send("pres", Control(0));
  EXPECT_EQ(fsm_.CurrentStageId(), "A");
}

TEST_F(InboundTest, FinishedLoadingMarksOnlyPresentClients) {
  Send("dev", Control(8));
  Send("gone", Control(8));
  EXPECT_EQ(room_.finished_loading, (std::set<std::string>{"dev"}));
  EXPECT_EQ(room_.trace, "");
}

TEST_F(InboundTest, BroadcastWithControlIsRelayedRawAndNotActedOn) {
  DirectorSyncProto p;
  p.set_msg_id(5);
  p.mutable_brd_msg()->set_sender("dev");
  p.mutable_brd_msg()->set_content("hi");
  p.mutable_control_msg()->set_action(0);  // would start the machine if acted on
  auto frame = std::make_shared<const std::string>(p.SerializeAsString() + std::string("\x48\x01", 2));
  EXPECT_EQ(Send("dev", frame), InboundResult::kRelayed);
  ASSERT_EQ(room_.frames.size(), 1u);
  EXPECT_EQ(room_.frames[0], frame) << "the very bytes received, unknown field included";
  EXPECT_EQ(room_.trace, "brd:hi");
  EXPECT_FALSE(fsm_.IsStarted());

  // A departed sender's broadcast still goes out: relaying asks nothing of the sender.
  EXPECT_EQ(Send("gone", frame), InboundResult::kRelayed);
  EXPECT_EQ(room_.frames.size(), 2u);
}

TEST_F(InboundTest, ObjectUpdatesAndEmptyFramesAreDropped) {
  DirectorSyncProto p;
  for (int i = 0; i < 500; ++i) p.mutable_sync_msg()->add_msg_entry()->set_show_id("o" + std::to_string(i));
  auto updates = std::make_shared<const std::string>(p.SerializeAsString());
  // Many more entries than any buffer would hold: nothing waits, nothing is sent.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Send("dev", updates), InboundResult::kDropped);
  EXPECT_EQ(Send("dev", std::make_shared<const std::string>()), InboundResult::kDropped);
  EXPECT_TRUE(room_.frames.empty());
  // Control frames behind them are handled as usual.
  Send("dev", Control(0));
  EXPECT_EQ(room_.trace, "0:A");
}

TEST_F(InboundTest, LogsTheRefusals) {
  LogFile log;
  EXPECT_EQ(Send("dev", std::make_shared<const std::string>("\xff\xff\xff")), InboundResult::kBad);
  EXPECT_TRUE(room_.frames.empty());
  Send("dev", Control(2));
  Send("dev", Control(3));
  Send("dev", Control(4));
  Send("pres", Control(4));
  fsm_.Enter();
  Send("dev", Control(2));
  const std::string text = log.Text();
  for (const char* line : {
           "Bad incoming message: frame of 3 bytes from 'dev' is not a DirectorSyncProto",
           "[method start(). SCENENEXT, FSM not start work，action code:2]",
           "[method start(). 操作码未在接收范围内，action code:3]",
           "[method start(). SCENEFINISH, client is not master，action code:4]",
           "[method start(). SCENEFINISH, FSM not start work，action code:4]",
           "[method start(). SCENENEXT, client is not master，action code:2]",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  EXPECT_NE(text.find("[EROR]"), std::string::npos) << text;
}

}  // namespace
}  // namespace velmora::director
