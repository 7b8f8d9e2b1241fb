// The stage machine, driven step by step: checker passes are called directly and time moves
// only on a manual clock.
#include <gtest/gtest.h>

#include <sstream>

#include "director/fsm.h"
#include "director_fixture.h"

namespace velmora::director {
namespace {

using testing::LogFile;
using testing::RecordingRoom;

// A whole second, so that "+N" below moves whole seconds exactly.
constexpr int64_t kStartMs = 1'700'000'000'000;

// Runs ops against the machine: "E" Enter, "N" NextAction, "X" Stop, "P" one checker pass (traced as
// "P" before whatever the pass broadcasts), "+<ms>" moves the clock.
void RunOps(FSM& fsm, RecordingRoom& room, util::ManualClock& clock, const std::string& ops) {
  // Blanks separate the steps and the reading skips runs of them, so op is never empty and op[0]
  // below can be read without a check. An empty ops string runs nothing.
  std::istringstream in(ops);
  std::string op;
  while (in >> op) {
    if (op == "E") {
      fsm.Enter();
    } else if (op == "N") {
      fsm.NextAction();
    } else if (op == "X") {
      fsm.Stop();
    } else if (op == "P") {
      // Recorded before the pass so that its broadcasts stand after their own P. In "P 2:B P" the
      // first pass made the move and the second did nothing.
      room.Add("P");
      fsm.CheckTransition();
    } else if (op[0] == '+') {
      clock.AdvanceMs(std::stoll(op.substr(1)));
    } else {
      // FAIL returns from this helper alone: the remaining steps are skipped, but the calling row
      // still goes on to its expectations.
      FAIL() << "unknown op " << op;
    }
  }
}

// One head stage "A" with the given transitions, plus stages "B" and "C" without any.
std::string Script(const std::string& transitions) {
  // The fragment is pasted in as it is, so it must be zero or more JSON objects already joined by
  // commas. An empty string gives A an empty transitionList.
  return R"({"stages": {"A": {"id": "A", "isHead": true, "transitionList": [)" + transitions +
         R"(]}, "B": {"id": "B"}, "C": {"id": "C"}}})";
}
const std::string kNext = R"({"conditionType": 1})";
// Seconds are passed as text so that the script holds the number as written, "2.9" or "10", with
// no formatting of a double in between.
std::string Timer(const std::string& seconds) {
  return R"({"conditionType": 2, "timeEndConditionData": {"time": )" + seconds + "}}";
}
// An empty conditions string gives an empty conditionList, which the machine treats as fulfilled.
std::string To(const std::string& stage, const std::string& conditions) {
  return R"({"fromStateId": "A", "toStateId": ")" + stage + R"(", "conditionList": [)" + conditions + "]}";
}

struct Case {
  const char* name;
  std::string script;  // empty: never decoded
  // Steps for RunOps, separated by blanks.
  const char* ops;
  const char* trace;
  // Stage id after the last step. Stopping does not clear it: a finished script still reports its
  // last stage, while a machine that never entered one reports an empty id.
  const char* current;
  bool started;
  // Rows that finish the script must name kRoomOpen. The row that then starts again names it too,
  // because Enter does not set the room back to running.
  RoomStatus status = kRoomRunning;
};

TEST(FsmTest, StepsOfTheMachine) {
  // A timer costs two passes: one sees the second reached and sets the sign, the next one moves.
  // With time 2.9, the pass at +1999 ms reads second 1 and nothing holds, the pass at +2000 ms
  // sets the sign, and the one after broadcasts 2:B. A next step on a timer that has run out sets
  // the sign itself, so a single pass is enough there.
  const Case cases[] = {
      {"two transitions that both hold: the first is taken", Script(To("B", kNext) + "," + To("C", kNext)), "E N P P",
       "0:A P 2:B P", "B", true},
      {"the same with the second listed first", Script(To("C", kNext) + "," + To("B", kNext)), "E N P", "0:A P 2:C",
       "C", true},
      {"empty conditionList: taken on the next pass", Script(To("B", "")), "E P P", "0:A P 2:B P", "B", true},
      {"time 2.9 holds from second +2, taken on the pass after", Script(To("B", Timer("2.9"))),
       "E P +1999 P +1 P P", "0:A P P P P 2:B", "B", true},
      {"time 0.5 holds at once: whole seconds", Script(To("B", Timer("0.5"))), "E P P", "0:A P P 2:B", "B", true},
      {"next step with 4 s of 10 left: action 6 and the timer starts over",
       Script(To("B", Timer("10"))), "E +6000 N P +9999 P +1 P P", "0:A 6:A P P P P 2:B", "B", true},
      {"next step after the timer ran out: taken on the next pass", Script(To("B", Timer("10"))),
       "E +10000 N P", "0:A P 2:B", "B", true},
      {"next step and timer together: both must hold", Script(To("B", kNext + "," + Timer("5"))),
       "E N P +5000 P P", "0:A 6:A P P P 2:B", "B", true},
      {"next step on a stage without transitions finishes the script", Script(""), "E N P",
       "0:A 4:finished S0 P", "A", false, kRoomOpen},
      {"the script runs to its end", Script(To("B", kNext)), "E N P N P", "0:A P 2:B 4:finished S0 P", "B", false,
       kRoomOpen},
      {"no head stage: action 0 empty, not started", R"({"stages": {"A": {"id": "A"}}})", "E P N P", "0: P 4:finished S0 P",
       "", false, kRoomOpen},
      {"unknown toStateId: an empty stage that the next step finishes", Script(To("nowhere", "")), "E P P N",
       "0:A P 2:nowhere P 4:finished S0", "nowhere", false, kRoomOpen},
      {"an unknown condition type never holds", Script(To("B", R"({"conditionType": 3})")), "E P +100000 P N P",
       "0:A P P P", "A", true},
      {"started twice", Script(To("B", kNext)), "E E", "0:A 7:FSM is started.", "A", true},
      {"not decoded", "", "E P", "7:FSM init fail. P", "", false},
      {"a stopped machine starts again at the head", Script(To("B", kNext)), "E N P N P E P",
       "0:A P 2:B 4:finished S0 P 0:A P", "A", true, kRoomOpen},
      {"a step asked before a stop does not carry over into the next run", Script(To("B", kNext)), "E N X E P",
       "0:A 0:A P", "A", true},
      {"a stopped machine takes no transition", Script(To("B", "")), "E X P P", "0:A P P", "A", false},
      {"passes before the start do nothing", Script(To("B", "")), "P P E", "P P 0:A", "A", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clock, room and machine are new for each row, so no sign, timer or trace carries over from
    // the row before.
    util::ManualClock clock(kStartMs);
    RecordingRoom room;
    // Assigned directly, not through SetStatus, so the trace stays empty. Starting from running
    // makes the change to open at the end of a script visible.
    room.status = kRoomRunning;
    FSM fsm(room, clock);
    // Without a decoded script Enter only broadcasts action 7, which the "not decoded" row checks.
    if (!c.script.empty()) {
      ASSERT_TRUE(fsm.InitFSM(c.script));
    }
    RunOps(fsm, room, clock, c.ops);
    // The whole trace is compared, so an extra, missing or reordered broadcast fails the row.
    EXPECT_EQ(room.trace, c.trace);
    EXPECT_EQ(fsm.CurrentStageId(), c.current);
    EXPECT_EQ(fsm.IsStarted(), c.started);
    EXPECT_EQ(room.status, c.status);
  }
}

TEST(FsmTest, TimersCountWholeSecondsFromEnteringTheStage) {
  util::ManualClock clock(kStartMs + 700);  // 0.7 s into a second
  RecordingRoom room;
  FSM fsm(room, clock);
  ASSERT_TRUE(fsm.InitFSM(Script(To("B", Timer("10")))));
  fsm.Enter();
  // A reference into the machine's own stage, not a copy: the checks below see each change that
  // NextAction and CheckTransition make to this timer.
  const Condition& timer = fsm.FindStage("A")->transitionList[0].conditionList[0];
  // The 700 ms are cut off, not rounded up: entered at second 1700000000, the timer ends at
  // 1700000010.
  EXPECT_EQ(timer.timeEndConditionData.EndTime, kStartMs / 1000 + 10);
  EXPECT_FALSE(timer.timeEndConditionData.TimeSign);

  clock.AdvanceMs(6000);
  fsm.NextAction();  // 4 s left: restarted from now
  EXPECT_EQ(timer.timeEndConditionData.EndTime, kStartMs / 1000 + 6 + 10);
  EXPECT_EQ(room.trace, "0:A 6:A");

  // The clock now stands 16.7 s after the whole second, and its second, +16, equals the restarted
  // end, so this pass sets the sign without moving yet.
  clock.AdvanceMs(10000);
  fsm.CheckTransition();
  EXPECT_TRUE(timer.timeEndConditionData.TimeSign) << "set once the second is reached";
  fsm.CheckTransition();
  EXPECT_EQ(fsm.CurrentStageId(), "B");
  EXPECT_FALSE(timer.timeEndConditionData.TimeSign) << "the stage left is reset";
  EXPECT_EQ(timer.timeEndConditionData.EndTime, 0);
}

TEST(FsmTest, LeavingAStageClearsItsSignsAndEnteringStartsItsTimers) {
  util::ManualClock clock(kStartMs);
  RecordingRoom room;
  FSM fsm(room, clock);
  // A -> B on the next step; B -> A on the next step or after 3 s.
  ASSERT_TRUE(fsm.InitFSM(R"({"stages": {
      "A": {"id": "A", "isHead": true, "transitionList": [{"toStateId": "B", "conditionList": [{"conditionType": 1}]}]},
      "B": {"id": "B", "transitionList": [{"toStateId": "A", "conditionList": [{"conditionType": 1}]},
                                          {"toStateId": "A", "conditionList": [{"conditionType": 2,
                                               "timeEndConditionData": {"time": 3}}]}]}}})"));
  fsm.Enter();
  fsm.NextAction();
  // Moves the clock between the step and the pass, to show that B's timer counts from the pass
  // that enters B (+1 s, end at +4 s) and not from the start of the machine.
  clock.AdvanceSeconds(1);
  fsm.CheckTransition();
  ASSERT_EQ(fsm.CurrentStageId(), "B");
  EXPECT_FALSE(fsm.FindStage("A")->transitionList[0].conditionList[0].NextStageSign);
  EXPECT_EQ(fsm.FindStage("B")->transitionList[1].conditionList[0].timeEndConditionData.EndTime,
            kStartMs / 1000 + 1 + 3);
  // The next step in B restarts B's timer (2 s left) and sets its next-step sign: the first
  // transition goes back to A, whose sign from before must not carry it on to B again.
  clock.AdvanceSeconds(1);
  fsm.NextAction();
  fsm.CheckTransition();
  // This extra pass is the actual check: a sign left over in A would add another 2:B to the trace.
  fsm.CheckTransition();
  EXPECT_EQ(room.trace, "0:A 2:B 6:B 2:A");
  EXPECT_EQ(fsm.CurrentStageId(), "A");
  const Stage& b = *fsm.FindStage("B");
  // Leaving B resets both of its transitions, the one taken and the timer that was restarted but
  // never ran out.
  EXPECT_FALSE(b.transitionList[0].conditionList[0].NextStageSign);
  EXPECT_EQ(b.transitionList[1].conditionList[0].timeEndConditionData.EndTime, 0);
}

TEST(FsmTest, DecodingHappensOnceAndFailuresLogAtMostOneKiB) {
  LogFile log;
  util::ManualClock clock(kStartMs);
  RecordingRoom room;
  FSM fsm(room, clock);

  // Invalid script: a long text whose tail must not reach the log.
  const std::string bad = "{\"stages\": [\"" + std::string(3000, 'x') + "TAIL-MARKER\"]}";
  EXPECT_FALSE(fsm.InitFSM(bad));
  // A failed decode leaves the machine undecoded, so the valid script further down can still be
  // taken.
  EXPECT_FALSE(fsm.IsInit());
  // Multi-byte characters are not cut in half.
  const std::string wide = "[\"a" + [] {
    // The 700 characters take 1400 bytes, more than the limit. The three bytes in front put each
    // character at an odd offset, so a plain cut after 1024 bytes would leave 1021 bytes of them
    // and split one.
    std::string s;
    for (int i = 0; i < 700; ++i) s += "\xC3\xA9";  // é
    return s;
  }() + "\"]";
  EXPECT_FALSE(fsm.InitFSM(wide));

  ASSERT_TRUE(fsm.InitFSM(Script(To("B", kNext))));
  EXPECT_TRUE(fsm.IsInit());
  EXPECT_TRUE(fsm.InitFSM("not even JSON")) << "already decoded: the new text is not looked at";
  EXPECT_NE(fsm.FindStage("B"), nullptr);

  fsm.Enter();
  fsm.NextAction();
  fsm.CheckTransition();

  const std::string text = log.Text();
  EXPECT_EQ(text.find("TAIL-MARKER"), std::string::npos);
  size_t at = text.find("[method InitFSM().  init FSM fail，FSM：{\"stages\": [\"xxx");
  ASSERT_NE(at, std::string::npos) << text;
  // Measured from the opening bracket, so whatever the logger writes before it does not count. The
  // 200 bytes leave room for the message text and the cause around the script.
  size_t line_end = text.find('\n', at);
  EXPECT_LT(line_end - at, 1024u + 200u) << "the line carries at most 1 KiB of the script";
  EXPECT_NE(text.find("x..., cause:stages: not an object]"), std::string::npos) << text;
  size_t wide_at = text.find("init FSM fail，FSM：[\"a\xC3\xA9");
  ASSERT_NE(wide_at, std::string::npos);
  // Searching from wide_at keeps the match out of the first script's line. Half a character before
  // the dots would not match.
  EXPECT_NE(text.find("\xC3\xA9...", wide_at), std::string::npos) << "cut between two characters";
  EXPECT_NE(text.find("[method InitFSM().  init FSM success，room.FSM.IsInit = true]"), std::string::npos);
  EXPECT_NE(text.find("[method Enter(). FSM start work. first stage:A]"), std::string::npos);
  EXPECT_NE(text.find("[method NextAction(). 设置next stage sign = true， stageid:= A]"), std::string::npos);
  EXPECT_NE(text.find("[method CheckTransition(). 所有条件满足跳转要求，广播跳转信息到各客户端...]"), std::string::npos);
}

TEST(FsmTest, TimerStepLogsAndCheckerLogsOnlyChanges) {
  LogFile log;
  util::ManualClock clock(kStartMs);
  RecordingRoom room;
  FSM fsm(room, clock);
  ASSERT_TRUE(fsm.InitFSM(Script(To("B", Timer("10")))));
  fsm.Enter();
  // The clock stands still and no step is asked, so all five passes see the same state.
  for (int i = 0; i < 5; ++i) fsm.CheckTransition();
  fsm.NextAction();
  const std::string text = log.Text();
  EXPECT_NE(text.find("[method NextAction(). 检查定时器触发条件是否满足， stageid:= A]"), std::string::npos);
  EXPECT_NE(text.find("[method NextAction(). 检查定时器触发条件不满足，已广播请求， stageid:= A]"), std::string::npos);
  // Five identical passes give one diagnostic line.
  size_t count = 0;
  // Restarting one byte past each hit counts every occurrence in the log, including any that
  // NextAction might have added.
  for (size_t at = text.find("CurrentStageId:A"); at != std::string::npos; at = text.find("CurrentStageId:A", at + 1))
    ++count;
  EXPECT_EQ(count, 1u) << text;
}

}  // namespace
}  // namespace velmora::director
