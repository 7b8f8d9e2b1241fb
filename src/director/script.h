// The script of a director room: a JSON document (stored as a single file of category
// "script") describing a stage machine.
//
//   {"stages": {"<id>": {"id": "<id>", "isHead": true,
//                        "transitionList": [{"fromStateId": "<id>", "toStateId": "<id>",
//                                            "conditionList": [{"conditionType": 1},
//                                                              {"conditionType": 2,
//                                                               "timeEndConditionData": {"time": 2.5}}]}]}}}
//
// Condition types: 1 holds once the presenter asked for the next step, 2 once the stage's
// time (whole seconds after entering the stage) has run out; any other type never holds.
// The run-time signs beside each condition belong to the stage machine (director/fsm.h)
// and are never read from a script.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/status.h"

namespace velmora::director {

enum ConditionType : int64_t { kConditionNextStep = 1, kConditionTimeEnd = 2 };

struct TimeEndConditionData {
  float time = 0;        // seconds after entering the stage; the fraction is dropped
  // Run-time state.
  bool TimeSign = false;
  int64_t EndTime = 0;   // whole seconds since the Unix epoch; 0 while the stage is not current
};

struct Condition {
  int64_t conditionType = 0;
  TimeEndConditionData timeEndConditionData;
  // Run-time state.
  bool NextStageSign = false;
};

struct Transition {
  std::string fromStateId;  // informative
  std::string toStateId;
  std::vector<Condition> conditionList;  // all must hold; none: always holds
};

struct Stage {
  std::string id;
  bool isHead = false;
  std::vector<Transition> transitionList;  // tried in this order
};

// Stages by id.
using StageMap = std::map<std::string, Stage>;

// Decodes a script document. Keys not in the format are skipped and null values read as
// absent; a value of the wrong kind, a document that is not a JSON object, or a stage whose
// "id" differs from its key is an InvalidArgument naming the place. A stage without "id"
// takes its key. A document without "stages" is a script of no stages.
util::Status DecodeScript(std::string_view content, StageMap* stages);

}  // namespace velmora::director
