// Decoding script documents.
#include <gtest/gtest.h>

#include "director/script.h"

namespace velmora::director {
namespace {

// The three stages cover a full transition list, a transition with only a target, and a stage with
// nothing but its id. Members left out take their defaults: false for isHead and an empty list for
// the others.
TEST(ScriptTest, DecodesStagesTransitionsAndConditions) {
  StageMap stages;
  ASSERT_TRUE(DecodeScript(R"({"name": "demo", "stages": {
      "intro": {"id": "intro", "isHead": true, "transitionList": [
          {"fromStateId": "intro", "toStateId": "talk",
           "conditionList": [{"conditionType": 1}, {"conditionType": 2, "timeEndConditionData": {"time": 2.9}}]},
          {"fromStateId": "intro", "toStateId": "end", "conditionList": []}]},
      "talk": {"id": "talk", "isHead": false, "transitionList": [{"toStateId": "end"}]},
      "end": {"id": "end"}}})",
                           &stages)
                  .ok());
  ASSERT_EQ(stages.size(), 3u);
  const Stage& intro = stages.at("intro");
  EXPECT_TRUE(intro.isHead);
  ASSERT_EQ(intro.transitionList.size(), 2u);
  const Transition& first = intro.transitionList[0];
  EXPECT_EQ(first.fromStateId, "intro");
  EXPECT_EQ(first.toStateId, "talk");
  ASSERT_EQ(first.conditionList.size(), 2u);
  // The document holds the bare numbers 1 and 2, so these checks tie the constants to the values
  // used in stored scripts.
  EXPECT_EQ(first.conditionList[0].conditionType, kConditionNextStep);
  EXPECT_EQ(first.conditionList[1].conditionType, kConditionTimeEnd);
  EXPECT_FLOAT_EQ(first.conditionList[1].timeEndConditionData.time, 2.9f);
  // EndTime is not in the document and stays zero after decoding; the time read from the script is
  // kept apart from it, with its fraction.
  EXPECT_EQ(first.conditionList[1].timeEndConditionData.EndTime, 0);
  // An empty conditionList and a missing one both decode to an empty vector, so later code cannot
  // tell them apart.
  EXPECT_TRUE(intro.transitionList[1].conditionList.empty());
  EXPECT_FALSE(stages.at("talk").isHead);
  EXPECT_TRUE(stages.at("talk").transitionList[0].conditionList.empty()) << "no list: always holds";
  EXPECT_TRUE(stages.at("end").transitionList.empty());
}

// Missing and null members are accepted alike. A stage that is itself null is dropped, which is
// why the document with keys "a" and "b" counts one stage. Condition type 7 passes as well, so
// code that evaluates conditions has to expect types it does not know.
TEST(ScriptTest, AcceptsWhatTheFormatLeavesOpen) {
  struct Case {
    const char* name;
    const char* doc;
    size_t stages;
  };
  const Case cases[] = {
      {"no stages key", R"({})", 0},
      {"stages null", R"({"stages": null})", 0},
      {"empty stages", R"({"stages": {}})", 0},
      {"stage without id takes its key", R"({"stages": {"a": {"isHead": true}}})", 1},
      {"null members read as absent",
       R"({"stages": {"a": {"id": null, "isHead": null, "transitionList": null}, "b": null}})", 1},
      {"unknown condition type", R"({"stages": {"a": {"transitionList": [{"conditionList": [{"conditionType": 7}]}]}}})",
       1},
      {"run-time fields in the document are not read",
       R"({"stages": {"a": {"transitionList": [{"conditionList": [{"conditionType": 1, "NextStageSign": true}]}]}}})", 1},
      {"integral float time", R"({"stages": {"a": {"transitionList": [{"conditionList": [{"conditionType": 2,
           "timeEndConditionData": {"time": 10}}]}]}}})", 1},
  };
  for (const Case& c : cases) {
    StageMap stages;
    util::Status s = DecodeScript(c.doc, &stages);
    EXPECT_TRUE(s.ok()) << c.name << ": " << s.message();
    EXPECT_EQ(stages.size(), c.stages) << c.name;
  }
  // The table checks only the number of stages. This decode looks inside the result to show that
  // the id came from the key and that NextStageSign stayed false although the document says true.
  StageMap stages;
  ASSERT_TRUE(DecodeScript(R"({"stages": {"a": {"transitionList": [{"conditionList": [{"conditionType": 1,
      "NextStageSign": true}]}]}}})", &stages).ok());
  EXPECT_EQ(stages.at("a").id, "a");
  EXPECT_FALSE(stages.at("a").transitionList[0].conditionList[0].NextStageSign);
}

// Bad JSON and wrong member types all give InvalidArgument, with a message that names the place.
// An id that is given must equal its key: "b" under "a" is refused, so looking a stage up by key
// and reading its id agree.
TEST(ScriptTest, RejectsDocumentsOfTheWrongShape) {
  struct Case {
    const char* name;
    const char* doc;
    const char* where;  // part of the message that names the place
  };
  // The last case is a valid JSON number, but 1e300 is far above the largest float, about 3.4e38,
  // and is refused instead of becoming infinity.
  const Case cases[] = {
      {"not JSON", R"({"stages": )", "JSON"},
      {"empty text", "", "JSON"},
      {"a list", R"([1, 2])", "object"},
      {"stages a list", R"({"stages": []})", "stages"},
      {"stage not an object", R"({"stages": {"a": 5}})", "stages.a"},
      {"id differs from key", R"({"stages": {"a": {"id": "b"}}})", "stages.a"},
      {"isHead as text", R"({"stages": {"a": {"isHead": "true"}}})", "isHead"},
      {"transitionList an object", R"({"stages": {"a": {"transitionList": {}}}})", "transitionList"},
      {"toStateId a number", R"({"stages": {"a": {"transitionList": [{"toStateId": 3}]}}})", "toStateId"},
      {"conditionType fractional",
       R"({"stages": {"a": {"transitionList": [{"conditionList": [{"conditionType": 1.5}]}]}}})", "conditionType"},
      {"time as text", R"({"stages": {"a": {"transitionList": [{"conditionList": [{"conditionType": 2,
           "timeEndConditionData": {"time": "3"}}]}]}}})", "time"},
      {"time beyond single precision", R"({"stages": {"a": {"transitionList": [{"conditionList": [{"conditionType": 2,
           "timeEndConditionData": {"time": 1e300}}]}]}}})", "time"},
  };
  for (const Case& c : cases) {
    StageMap stages;
    // The map starts with an entry so that the final check means something: a failed decode must
    // also remove what the caller had there before, even when the text does not parse at all.
    stages["left"] = Stage{};
    util::Status s = DecodeScript(c.doc, &stages);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_TRUE(s.IsInvalidArgument()) << c.name;
    EXPECT_NE(s.message().find(c.where), std::string::npos) << c.name << ": " << s.message();
    EXPECT_TRUE(stages.empty()) << c.name << ": nothing half decoded is left behind";
  }
}

}  // namespace
}  // namespace velmora::director
