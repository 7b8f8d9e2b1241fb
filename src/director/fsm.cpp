// The stage machine of a director room.
#include "director/fsm.h"

#include "core/log.h"
#include "core/strings.h"

namespace velmora::director {

namespace {

// At most this much of a script reaches the log when it cannot be decoded.
constexpr size_t kLoggedContentLimit = 1024;

// The first kLoggedContentLimit bytes of content, cut before a UTF-8 sequence that does not
// fit whole, with "..." when something was cut.
std::string LoggedContent(std::string_view content) {
  // Content of exactly 1024 bytes still comes back whole, without the dots.
  if (content.size() <= kLoggedContentLimit) return std::string(content);
  // content[n] is the first byte left out. If it continues a character, n moves back to that
  // character's lead byte: a three-byte character at 1023 to 1025 gives n = 1023.
  size_t n = kLoggedContentLimit;
  while (n > 0 && (static_cast<unsigned char>(content[n]) & 0xC0) == 0x80) --n;
  return std::string(content.substr(0, n)) + "...";
}

// Tells whether one condition is met, and may change it on the way. With an EndTime of 130, the
// pass at second 130 sets TimeSign and still answers false; the next one answers true. A condition
// of an unknown type never holds, so it blocks its transition.
bool Holds(Condition& c, int64_t now_s) {
  switch (c.conditionType) {
    case kConditionNextStep:
      return c.NextStageSign;
    case kConditionTimeEnd:
      if (c.timeEndConditionData.TimeSign) return true;
      // Run out: holds from the next pass on.
      if (now_s >= c.timeEndConditionData.EndTime) c.timeEndConditionData.TimeSign = true;
      return false;
    default:
      return false;
  }
}

}  // namespace

const Stage* FSM::FindStage(const std::string& id) const {
  auto it = stages_.find(id);
  return it == stages_.end() ? nullptr : &it->second;
}

Stage* FSM::MutableStage(const std::string& id) {
  auto it = stages_.find(id);
  return it == stages_.end() ? nullptr : &it->second;
}

void FSM::BroadcastControl(int64_t action, std::string_view content) {
  room_.Broadcast(std::make_shared<const std::string>(EncodeControlFrame(util::NowNanos(), action, content)));
}

bool FSM::InitFSM(std::string_view content) {
  // A second call keeps the script already decoded and ignores content, even when it differs.
  if (init_) return true;
  // Decoding goes into a local map, so a failure leaves stages_ as it was and init_ false.
  StageMap stages;
  if (util::Status s = DecodeScript(content, &stages); !s.ok()) {
    log::Error(Sprintf("[method InitFSM().  init FSM fail，FSM：%s, cause:%s]", LoggedContent(content).c_str(),
                       s.message().c_str()));
    return false;
  }
  stages_ = std::move(stages);
  current_.clear();
  init_ = true;
  log::Info("[method InitFSM().  init FSM success，room.FSM.IsInit = true]");
  return true;
}

void FSM::Enter() {
  if (started_) {
    BroadcastControl(kActionNotice, kNoticeStarted);
    return;
  }
  if (!init_) {
    BroadcastControl(kActionNotice, kNoticeInitFail);
    return;
  }
  const Stage* head = nullptr;
  for (const auto& [id, stage] : stages_) {
    if (stage.isHead) {
      head = &stage;
      break;
    }
  }
  if (!head) {
    BroadcastControl(kActionStart, "");
    return;
  }
  // A restarted machine begins afresh: nothing left over from an earlier run counts.
  for (const auto& [id, stage] : stages_) ResetStage(id);
  started_ = true;
  // head points into stages_ and is still valid, since ResetStage changes conditions in place and
  // neither adds nor removes stages.
  current_ = head->id;
  // Forgetting the last text gets the first pass of a new run logged even when it reads like the
  // last pass of the former run.
  last_pass_log_.clear();
  InitStage(current_);
  log::Info(Sprintf("[method Enter(). FSM start work. first stage:%s]", current_.c_str()));
  BroadcastControl(kActionStart, current_);
}

void FSM::InitStage(const std::string& id) {
  Stage* stage = MutableStage(id);
  if (!stage) return;
  // One reading serves all timers of the stage, so they count from the same second. At second 100
  // a time of 2.9 gives an EndTime of 102.
  const int64_t now_s = clock_.UnixSeconds();
  for (auto& t : stage->transitionList) {
    for (auto& c : t.conditionList) {
      if (c.conditionType != kConditionTimeEnd) continue;
      // Whole seconds: the fraction of the time is dropped.
      c.timeEndConditionData.EndTime = now_s + static_cast<int64_t>(c.timeEndConditionData.time);
      c.timeEndConditionData.TimeSign = false;
    }
  }
}

void FSM::ResetStage(const std::string& id) {
  Stage* stage = MutableStage(id);
  if (!stage) return;
  for (auto& t : stage->transitionList) {
    for (auto& c : t.conditionList) {
      // Only what a run has changed is cleared; the script's own values, such as time, stay for
      // the next visit to the stage.
      if (c.conditionType == kConditionNextStep) {
        c.NextStageSign = false;
      } else if (c.conditionType == kConditionTimeEnd) {
        c.timeEndConditionData.TimeSign = false;
        c.timeEndConditionData.EndTime = 0;
      }
    }
  }
}

void FSM::CheckTransition() {
  if (!started_) return;
  Stage* stage = MutableStage(current_);
  LogPass(stage);
  if (!stage) return;
  const int64_t now_s = clock_.UnixSeconds();
  for (auto& t : stage->transitionList) {
    size_t holding = 0;
    // No early exit at the first unmet condition, because Holds also signs timers that have run
    // out and the later ones need their look too. A transition without conditions compares 0 with
    // 0 and is taken at once.
    for (auto& c : t.conditionList) {
      if (Holds(c, now_s)) ++holding;
    }
    if (holding != t.conditionList.size()) continue;
    log::Info("[method CheckTransition(). 所有条件满足跳转要求，广播跳转信息到各客户端...]");
    const std::string to = t.toStateId;
    BroadcastControl(kActionNext, to);
    // The order matters: the reset needs current_ to name the stage being left, and the new timers
    // are armed last. When a transition leads back to its own stage, resetting after InitStage
    // would wipe the new EndTime.
    ResetStage(current_);
    current_ = to;
    InitStage(current_);
    // At most one transition is taken in a pass; the new stage is first looked at in the next one.
    return;
  }
}

void FSM::LogPass(const Stage* stage) {
  std::string text = Sprintf("[method CheckTransition(). IsStarted:%s, CurrentStageId:%s, transitions:%zu",
                             started_ ? "true" : "false", current_.c_str(),
                             stage ? stage->transitionList.size() : size_t(0));
  if (stage) {
    for (size_t i = 0; i < stage->transitionList.size(); ++i) {
      for (const auto& c : stage->transitionList[i].conditionList) {
        text += Sprintf(", transition %zu: conditionType:%lld NextStageSign:%s TimeSign:%s EndTime:%lld", i,
                        static_cast<long long>(c.conditionType), c.NextStageSign ? "true" : "false",
                        c.timeEndConditionData.TimeSign ? "true" : "false",
                        static_cast<long long>(c.timeEndConditionData.EndTime));
      }
    }
  }
  text += "]";
  // Every pass would write 20 lines a second per running room: only a change is logged.
  if (text == last_pass_log_) return;
  last_pass_log_ = text;
  log::Info(std::move(text));
}

// Does not check started_ or the sender's role itself; HandleControl does both before calling it.
void FSM::NextAction() {
  Stage* stage = MutableStage(current_);
  if (!stage || stage->transitionList.empty()) {
    BroadcastControl(kActionFinish, kContentFinished);
    room_.SetStatus(kRoomOpen);
    started_ = false;
    return;
  }
  const int64_t now_s = clock_.UnixSeconds();
  for (auto& t : stage->transitionList) {
    for (auto& c : t.conditionList) {
      if (c.conditionType == kConditionNextStep) {
        // Only the sign is set here. The move to another stage is left to a later CheckTransition
        // pass, which also weighs the transition's other conditions.
        c.NextStageSign = true;
        log::Info(Sprintf("[method NextAction(). 设置next stage sign = true， stageid:= %s]", current_.c_str()));
      } else if (c.conditionType == kConditionTimeEnd) {
        log::Info(Sprintf("[method NextAction(). 检查定时器触发条件是否满足， stageid:= %s]", current_.c_str()));
        // A step that comes too early does not cut the wait short but starts it over: with a time
        // of 30 entered at second 100, a step at 110 moves EndTime from 130 to 140.
        if (now_s < c.timeEndConditionData.EndTime) {
          log::Info(Sprintf("[method NextAction(). 检查定时器触发条件不满足，已广播请求， stageid:= %s]",
                            current_.c_str()));
          BroadcastControl(kActionTimerRestarted, current_);
          InitStage(current_);
        } else {
          // Signing the timer here lets it hold in the very next pass, which would otherwise only
          // notice that it has run out.
          c.timeEndConditionData.TimeSign = true;
        }
      }
    }
  }
}

}  // namespace velmora::director
