// Director frames: how a received frame is read, the control frames the server builds,
// the layout shared with the live frames, the JSON form and the copies of entries.
#include <gtest/gtest.h>

#include "director/wire.h"
#include "live/syncmsg.pb.h"

namespace velmora::director {
namespace {

using nlohmann::json;

// A frame may carry several parts, but it is handled as one kind: broadcast wins over control, and
// control over sync. A frame with none of them counts as sync, so that kind does not promise that
// sync_msg is set.
TEST(DirectorWireTest, FrameKindFollowsBroadcastThenControlThenSync) {
  struct Case {
    const char* name;
    bool brd, control, sync;
    FrameKind want;
  };
  const Case cases[] = {
      {"all three", true, true, true, FrameKind::kBroadcast},
      {"broadcast and control", true, true, false, FrameKind::kBroadcast},
      {"broadcast only", true, false, false, FrameKind::kBroadcast},
      {"control and sync", false, true, true, FrameKind::kControl},
      {"control only", false, true, false, FrameKind::kControl},
      {"sync only", false, false, true, FrameKind::kSync},
      {"nothing", false, false, false, FrameKind::kSync},
  };
  for (const Case& c : cases) {
    DirectorSyncProto frame;
    frame.set_msg_id(42);
    if (c.brd) frame.mutable_brd_msg();  // an empty message still counts as set
    if (c.control) frame.mutable_control_msg();
    if (c.sync) frame.mutable_sync_msg()->add_msg_entry()->set_show_id("a");
    // What counts is what survives the wire.
    DirectorSyncProto received;
    // An empty submessage is written as its tag and a zero length, so its presence is still there
    // after parsing.
    ASSERT_TRUE(received.ParseFromString(frame.SerializeAsString())) << c.name;
    EXPECT_EQ(KindOf(received), c.want) << c.name;
  }
}

TEST(DirectorWireTest, ControlFramesCarryOnlyMsgIdAndControl) {
  // Action 0 with empty content: control_msg is present as a field of zero length.
  EXPECT_EQ(EncodeControlFrame(0, kActionStart, ""), std::string("\x22\x00", 2));
  std::string bytes = EncodeControlFrame(0x7f, kActionStart, "");
  // The id adds two bytes in front: tag 0x08 for field 1 as a varint, and 0x7f, or 127, the
  // largest value that fits one varint byte.
  EXPECT_EQ(bytes, std::string("\x08\x7f\x22\x00", 4));

  DirectorSyncProto finished;
  // This id is above 2^53, so it would lose digits if it passed through a double on the way.
  ASSERT_TRUE(finished.ParseFromString(EncodeControlFrame(1'700'000'000'123'456'789, kActionFinish, kContentFinished)));
  EXPECT_EQ(finished.msg_id(), 1'700'000'000'123'456'789);
  EXPECT_TRUE(finished.has_control_msg());
  EXPECT_FALSE(finished.has_sync_msg());
  EXPECT_FALSE(finished.has_brd_msg());
  // The literals 4 and "finished" pin what peers see on the wire; comparing with the constants
  // would not notice a change to them.
  EXPECT_EQ(finished.control_msg().action(), 4);
  EXPECT_EQ(finished.control_msg().content(), "finished");
  EXPECT_EQ(KindOf(finished), FrameKind::kControl);

  DirectorSyncProto empty;
  ASSERT_TRUE(empty.ParseFromString(bytes));
  EXPECT_TRUE(empty.has_control_msg()) << "a zero-length control_msg still reads as set";
  EXPECT_EQ(KindOf(empty), FrameKind::kControl);
}

TEST(DirectorWireTest, LayoutIsTheLiveOneFieldForField) {
  // A live frame with every kind of field decodes as the same director frame, and back.
  SyncProto live;
  // The values are picked to strain the encoding: a negative id, an integer of 2^40 that needs
  // more than 32 bits, and bytes that begin with a zero.
  live.set_msg_id(-5);
  auto* sync = live.mutable_sync_msg();
  sync->set_is_full(true);
  sync->set_version(77);
  sync->set_sender("dev");
  MsgEntry* e = sync->add_msg_entry();
  e->set_op_type(MsgEntry::UPD);
  e->set_show_id("cube");
  e->add_pr(0.5f);
  e->add_vec(-3);
  e->mutable_info()->set_owner_id("dev");
  e->mutable_info()->mutable_obj_meta()->set_info("m");
  ReservedInfo* ri = e->add_res_info();
  ri->add_r_float32(1.5f);
  ri->add_r_float64(2.25);
  ri->add_r_int32(-1);
  ri->add_r_int64(1LL << 40);
  ri->set_r_bytes(std::string("\0\1", 2));
  ri->add_r_string("s");
  auto* brd = live.mutable_brd_msg();
  brd->set_sender("dev");
  brd->set_content("hello");
  brd->mutable_complex_content()->add_msg_float64(3.5);
  brd->mutable_complex_content()->add_msg_int64(9);
  brd->mutable_complex_content()->set_msg_bytes("b");
  brd->mutable_complex_content()->add_msg_string("t");

  const std::string bytes = live.SerializeAsString();
  DirectorSyncProto director;
  ASSERT_TRUE(director.ParseFromString(bytes));
  // Protobuf keeps fields it does not know and writes them out again, so equal bytes alone do not
  // prove a shared layout. The typed reads and the JSON comparison below show that the fields
  // really have the same numbers, types and names.
  EXPECT_EQ(director.SerializeAsString(), bytes);
  EXPECT_EQ(director.sync_msg().msg_entry(0).res_info(0).r_int32(0), -1);
  EXPECT_EQ(director.brd_msg().complex_content().msg_float64(0), 3.5);
  EXPECT_FALSE(director.has_control_msg());
  // The JSON forms match key for key.
  EXPECT_EQ(ToJson(director), ToJson(live));

  // A control frame reaching a live peer is skipped there as an unknown field.
  SyncProto as_live;
  // The live side still reads msg_id from such a frame, because both layouts use the same field
  // for it.
  ASSERT_TRUE(as_live.ParseFromString(EncodeControlFrame(9, kActionNext, "s2")));
  EXPECT_EQ(as_live.msg_id(), 9);
}

TEST(DirectorWireTest, JsonFormOfControlAndFrames) {
  DirectorControlMsg control;
  control.set_action(2);
  control.set_content("stage-2");
  EXPECT_EQ(ToJson(control), json({{"action", 2}, {"content", "stage-2"}}));
  control.set_action(0);
  control.set_content("");
  EXPECT_EQ(ToJson(control), json::object()) << "zero values are left out";

  DirectorSyncProto frame;
  std::string error;
  // The input mixes what the reader tolerates: an unknown key is ignored, a null brd_msg counts as
  // absent, and op_type may be given by name. The second entry leaves op_type out and so gets the
  // zero value, REM.
  ASSERT_TRUE(FromJson(json::parse(R"({"msg_id": 12, "control_msg": {"action": 8, "content": "x"},
      "sync_msg": {"msg_entry": [{"op_type": "UPD", "show_id": "a", "pr": [0.1]}, {"show_id": "b"}]},
      "unknown": true, "brd_msg": null})"),
                       &frame, &error))
      << error;
  EXPECT_EQ(frame.msg_id(), 12);
  EXPECT_EQ(frame.control_msg().action(), 8);
  EXPECT_FALSE(frame.has_brd_msg());
  ASSERT_EQ(frame.sync_msg().msg_entry_size(), 2);
  EXPECT_EQ(frame.sync_msg().msg_entry(0).op_type(), DirectorMsgEntry::UPD);
  json back = ToJson(frame);
  EXPECT_EQ(back["sync_msg"]["msg_entry"][0]["op_type"], 1) << "op_type travels as its number";
  // The value is stored in single precision, where 0.1 widened to a double would be about
  // 0.100000001. Equality with 0.1 means that ToJson writes the short decimal form of the float.
  EXPECT_EQ(back["sync_msg"]["msg_entry"][0]["pr"][0], 0.1);
  EXPECT_FALSE(back["sync_msg"]["msg_entry"][1].contains("op_type")) << "REM is the zero value";
  DirectorSyncProto again;
  // The JSON written by ToJson has op_type as a number, so this shows that FromJson takes numbers
  // as well as names and that nothing is lost on the round trip.
  ASSERT_TRUE(FromJson(back, &again, &error)) << error;
  EXPECT_EQ(again.SerializeAsString(), frame.SerializeAsString());

  // Neither text nor a fraction is converted to an integer; the read fails and the error names the
  // member.
  EXPECT_FALSE(FromJson(json::parse(R"({"control_msg": {"action": "two"}})"), &frame, &error));
  EXPECT_NE(error.find("action"), std::string::npos) << error;
  EXPECT_FALSE(FromJson(json::parse(R"({"control_msg": {"action": 1.5}})"), &frame, &error));
  EXPECT_EQ(OpTypeName(DirectorMsgEntry::REM), "REM");
  // A number without a name is given back as its digits.
  EXPECT_EQ(OpTypeName(5), "5");
}

TEST(DirectorWireTest, UnknownFieldsAndEmptyFramesDecode) {
  DirectorSyncProto frame;
  // Zero bytes are a valid protobuf message with every field at its default, so an empty frame
  // parses and is read as a sync frame without entries.
  ASSERT_TRUE(frame.ParseFromString(""));
  EXPECT_EQ(frame.msg_id(), 0);
  EXPECT_EQ(KindOf(frame), FrameKind::kSync);
  EXPECT_EQ(frame.sync_msg().msg_entry_size(), 0);
  // Field 9 (varint 1) before a control message.
  ASSERT_TRUE(frame.ParseFromString(std::string("\x48\x01", 2) + EncodeControlFrame(3, kActionFinishedLoading, "")));
  EXPECT_EQ(frame.control_msg().action(), 8);
  // The length byte promises five bytes for control_msg but only one follows, so parsing fails.
  EXPECT_FALSE(frame.ParseFromString(std::string("\x22\x05\x08", 3))) << "a message cut short is no frame";
}

// Every change to the copy, whether to a plain field, a list or a list inside an element, must
// leave the source as it was.
TEST(DirectorWireTest, CloneCopiesListsAndKeepsTheDescription) {
  DirectorMsgEntry src;
  src.set_op_type(DirectorMsgEntry::UPD);
  src.set_show_id("obj");
  src.add_pr(1.0f);
  src.add_vec(7);
  src.mutable_info()->set_name("n");
  src.mutable_info()->set_owner_id("dev");
  src.add_res_info()->add_r_string("r");
  src.add_res_info();  // an empty element stays an element

  DirectorMsgEntry copy = CloneEntry(src);
  EXPECT_EQ(copy.SerializeAsString(), src.SerializeAsString());
  copy.set_op_type(DirectorMsgEntry::REM);
  copy.set_pr(0, 9.0f);
  copy.add_vec(8);
  copy.mutable_res_info(0)->set_r_string(0, "changed");
  EXPECT_EQ(src.op_type(), DirectorMsgEntry::UPD);
  EXPECT_EQ(src.pr(0), 1.0f);
  EXPECT_EQ(src.vec_size(), 1);
  EXPECT_EQ(src.res_info(0).r_string(0), "r");
  EXPECT_EQ(copy.res_info_size(), 2);
  EXPECT_EQ(copy.info().SerializeAsString(), src.info().SerializeAsString());
  // CloneObjectInfo hands back the very object it was given, not a copy. The result is valid only
  // as long as the source is, and later changes to the source show through it.
  EXPECT_EQ(&CloneObjectInfo(src.info()), &src.info());

  DirectorMsgEntry bare;
  bare.set_show_id("x");
  // Copying must not create an empty description, since has_info would then be true for the copy
  // and its encoded bytes would differ.
  EXPECT_FALSE(CloneEntry(bare).has_info()) << "an absent description stays absent";

  DirectorReservedInfo ri;
  ri.add_r_float64(1.25);
  ri.set_r_bytes("zz");
  // The lists of a reserved info are copied on their own as well: setting the copy's number to 0
  // leaves 1.25 in the source.
  DirectorReservedInfo ri_copy = CloneReservedInfo(ri);
  ri_copy.set_r_float64(0, 0);
  EXPECT_EQ(ri.r_float64(0), 1.25);
  EXPECT_EQ(ri_copy.r_bytes(), "zz");
}

}  // namespace
}  // namespace velmora::director
