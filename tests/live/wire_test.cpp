// Binary and JSON forms of the live frames, and the copy operations.
#include "live/wire.h"

#include <gtest/gtest.h>

namespace velmora::live {
namespace {

TEST(WireBinary, ZeroValuesEncodeToNothing) {
  SyncProto empty;
  EXPECT_EQ(empty.SerializeAsString(), "");
  SyncProto decoded;
  // The id is set beforehand so that there is something to reset: ParseFromString clears the
  // message before reading, and empty input therefore turns 7 back into 0.
  decoded.set_msg_id(7);
  ASSERT_TRUE(decoded.ParseFromString(""));
  EXPECT_EQ(decoded.msg_id(), 0);
  EXPECT_FALSE(decoded.has_sync_msg());
  EXPECT_FALSE(decoded.has_brd_msg());

  // REM is number 0, so setting it leaves no bytes. What remains is show_id: 0x12 is field 2 with
  // wire type 2 (2 * 8 + 2), then the length 1, then the letter.
  MsgEntry rem;
  rem.set_op_type(MsgEntry::REM);
  rem.set_show_id("a");
  // The literal is split because a hex escape takes in every hex digit after it: "\x01a" would be
  // read as the single byte 0x1A.
  EXPECT_EQ(rem.SerializeAsString(), std::string("\x12\x01" "a", 3));
}

TEST(WireBinary, PackedFieldsAndUnknownOpType) {
  MsgEntry e;
  e.set_op_type(MsgEntry::UPD);
  e.add_pr(1.0f);
  e.add_pr(2.0f);
  e.add_vec(-1);
  std::string bytes = e.SerializeAsString();
  // op_type varint, then pr as one length-delimited field of two 4-byte floats.
  ASSERT_GE(bytes.size(), 12u);
  // 0x08 is field 1 as a varint, with its value in byte 1. 0x1A is field 3, length-delimited (3 *
  // 8 + 2), and the 8 after it is the payload size, 2 floats of 4 bytes. That makes the 12 bytes
  // required above.
  EXPECT_EQ(uint8_t(bytes[0]), 0x08);
  EXPECT_EQ(uint8_t(bytes[2]), 0x1A);
  EXPECT_EQ(uint8_t(bytes[3]), 8);

  // Unpacked repeated values are accepted too: field 4 written twice as plain varints.
  MsgEntry unpacked;
  // 0x20 is field 4 with wire type 0 (4 * 8 + 0), so the input holds the values 5 and 6, each
  // under its own tag.
  ASSERT_TRUE(unpacked.ParseFromString(std::string("\x20\x05\x20\x06", 4)));
  ASSERT_EQ(unpacked.vec_size(), 2);
  EXPECT_EQ(unpacked.vec(1), 6);

  // An op_type outside the enum still decodes and keeps its number.
  MsgEntry odd;
  // 0x08 0x05 is op_type 5, and 0x12 0x01 x is show_id "x".
  ASSERT_TRUE(odd.ParseFromString(std::string("\x08\x05\x12\x01x", 5)));
  EXPECT_EQ(int(odd.op_type()), 5);
  EXPECT_EQ(OpTypeName(odd.op_type()), "5");
  EXPECT_EQ(OpTypeName(0), "REM");
  EXPECT_EQ(OpTypeName(1), "UPD");
}

TEST(WireBinary, DirectSyncFrameEncoderMatchesTheMessage) {
  MsgEntry a, b;
  a.set_op_type(MsgEntry::UPD);
  a.set_show_id("a");
  a.add_pr(0.5f);
  a.mutable_info()->set_owner_id("dev1");
  b.set_show_id("b");
  struct Case {
    int64_t msg_id;
    bool full;
    int64_t version;
    std::vector<const MsgEntry*> entries;
  } cases[] = {
      {0, false, 0, {}},
      {123, true, 456, {&a, &b}},
      {1, false, 0, {&b}},
  };
  for (const auto& c : cases) {
    // The expected bytes come from a SyncProto built field by field. Comparing whole strings means
    // the direct encoder has to match it in field order and in leaving out zero values.
    SyncProto want;
    want.set_msg_id(c.msg_id);
    auto* sm = want.mutable_sync_msg();
    sm->set_is_full(c.full);
    sm->set_version(c.version);
    for (auto* e : c.entries) *sm->add_msg_entry() = *e;
    std::string got = EncodeSyncFrame(c.msg_id, c.full, c.version, c.entries);
    EXPECT_EQ(got, want.SerializeAsString()) << c.msg_id;
    SyncProto back;
    ASSERT_TRUE(back.ParseFromString(got));
    // This holds for the first case too: an empty sub-message that is present is still written, as
    // a tag and a zero length. That separates it from the frame of EncodeEmptyFrame below, which
    // has no sync_msg.
    EXPECT_TRUE(back.has_sync_msg());
  }
  SyncProto only_id;
  ASSERT_TRUE(only_id.ParseFromString(EncodeEmptyFrame(99)));
  EXPECT_EQ(only_id.msg_id(), 99);
  EXPECT_FALSE(only_id.has_sync_msg());
}

TEST(WireJson, WritesFieldNamesAndLeavesZeroValuesOut) {
  MsgEntry e;
  e.set_op_type(MsgEntry::UPD);
  e.set_show_id("cube<1>&");
  e.add_pr(0.1f);
  // 2^53 + 1, which a double cannot hold: a detour through floating point would print
  // 9007199254740992.
  e.add_vec(9007199254740993LL);
  e.mutable_info()->set_owner_id("dev1");
  e.mutable_info()->mutable_obj_meta()->set_info("m");
  auto* ri = e.add_res_info();
  // The explicit length keeps the leading zero byte, which would otherwise end the literal. The
  // three bytes 00 FF 10 are "AP8Q" in base64.
  ri->set_r_bytes(std::string("\x00\xff\x10", 3));
  ri->add_r_int32(-1);
  ri->add_r_string("s");

  // nlohmann::json keeps object keys sorted, so the expected text is in alphabetical order, not
  // field order. The float 0.1f has to appear as 0.1, not as its widened double value
  // 0.10000000149011612.
  nlohmann::json j = ToJson(e);
  EXPECT_EQ(j.dump(),
            R"({"info":{"obj_meta":{"info":"m"},"owner_id":"dev1"},"op_type":1,"pr":[0.1],)"
            R"("res_info":[{"r_bytes":"AP8Q","r_int32":[-1],"r_string":["s"]}],)"
            R"("show_id":"cube<1>&","vec":[9007199254740993]})");

  MsgEntry rem;
  rem.set_show_id("x");
  EXPECT_EQ(ToJson(rem).dump(), R"({"show_id":"x"})");
  EXPECT_EQ(ToJson(SyncProto()).dump(), "{}");
}

TEST(WireJson, RoundTripsEveryMessage) {
  SyncProto p;
  p.set_msg_id(-5);
  auto* sm = p.mutable_sync_msg();
  sm->set_is_full(true);
  sm->set_version(1700000000123456789LL);
  sm->set_sender("me");
  auto* e = sm->add_msg_entry();
  e->set_op_type(MsgEntry::UPD);
  e->set_show_id("s");
  e->add_pr(-3.25f);
  auto* ri = e->add_res_info();
  ri->add_r_float32(1.5f);
  // This value has no exact float form, so narrowing a float64 field on the way would change the
  // bytes compared at the end.
  ri->add_r_float64(2.000001);
  ri->add_r_int64(INT64_MIN);
  ri->set_r_bytes("hello!");
  auto* b = p.mutable_brd_msg();
  b->set_content("c");
  auto* cc = b->mutable_complex_content();
  cc->add_msg_float64(1e300);
  cc->add_msg_int64(42);
  cc->set_msg_bytes("x");
  cc->add_msg_string("y");

  SyncProto back;
  std::string error;
  // Going through dump and parse covers the number formatting and the string escaping as well as
  // the in-memory tree.
  ASSERT_TRUE(FromJson(nlohmann::json::parse(ToJson(p).dump()), &back, &error)) << error;
  EXPECT_EQ(back.SerializeAsString(), p.SerializeAsString());
}

TEST(WireJson, ReadingAcceptsVariantsAndRejectsWrongKinds) {
  // Unknown keys are skipped, null counts as absent and a decimal string is taken as an integer.
  // 4294967296 is 2^32 and does not fit an int32. 9.2233720368547748e18 stands for 2^63 - 1024,
  // the largest double below 2^63, so it is the highest floating-point spelling that a vec value
  // can have.
  struct Case {
    const char* json;
    bool ok;
    std::string want_show_id;
    int want_op;
  } cases[] = {
      {R"({"show_id":"a","op_type":1})", true, "a", 1},
      {R"({"show_id":"a","op_type":"UPD"})", true, "a", 1},
      {R"({"show_id":"a","unknown":[1,2],"info":null})", true, "a", 0},
      {R"({"show_id":"a","vec":["12"]})", true, "a", 0},
      {R"({"show_id":5})", false, "", 0},
      {R"({"pr":"x"})", false, "", 0},
      {R"({"vec":[1.5]})", false, "", 0},
      {R"({"info":[1]})", false, "", 0},
      {R"({"res_info":[{"r_bytes":"!!"}]})", false, "", 0},
      {R"({"res_info":[{"r_int32":[4294967296]}]})", false, "", 0},
      // Integers written as floating-point numbers: 2^63 and 2^31 are one past the largest
      // value, the most negative values themselves fit.
      {R"({"vec":[9.223372036854775808e18]})", false, "", 0},
      {R"({"vec":[-9.223372036854775808e18, 9.2233720368547748e18]})", true, "", 0},
      {R"({"res_info":[{"r_int32":[2147483648.0]}]})", false, "", 0},
      {R"({"res_info":[{"r_int32":[-2147483648.0, 2147483647.0]}]})", true, "", 0},
      {R"([1])", false, "", 0},
  };
  for (const auto& c : cases) {
    MsgEntry e;
    std::string error;
    bool ok = FromJson(nlohmann::json::parse(c.json), &e, &error);
    EXPECT_EQ(ok, c.ok) << c.json << " " << error;
    if (ok) {
      EXPECT_EQ(e.show_id(), c.want_show_id) << c.json;
      EXPECT_EQ(int(e.op_type()), c.want_op) << c.json;
    } else {
      EXPECT_FALSE(error.empty()) << c.json;
    }
  }
}

TEST(WireClone, CopiesValuesAndKeepsTheSourceUnchanged) {
  MsgEntry src;
  src.set_op_type(MsgEntry::UPD);
  src.set_show_id("s");
  src.add_pr(1);
  src.add_vec(2);
  src.mutable_info()->set_owner_id("o");
  src.add_res_info()->add_r_string("r");
  const std::string before = src.SerializeAsString();

  MsgEntry c = CloneEntry(src);
  EXPECT_EQ(c.SerializeAsString(), before);
  c.set_op_type(MsgEntry::REM);
  // Set overwrites an element in place, so storage shared between the copy and the source would
  // show up in the comparison below, as would the nested change to res_info.
  c.mutable_pr()->Set(0, 5);
  c.add_vec(3);
  c.mutable_res_info(0)->add_r_int64(1);
  EXPECT_EQ(src.SerializeAsString(), before);
  EXPECT_EQ(c.info().owner_id(), "o");
  // CloneObjectInfo hands back its own argument instead of a copy, so the result lives no longer
  // than the source and follows its changes.
  EXPECT_EQ(&CloneObjectInfo(src.info()), &src.info());

  ReservedInfo empty;
  EXPECT_EQ(CloneReservedInfo(empty).SerializeAsString(), "");
}

}  // namespace
}  // namespace velmora::live
