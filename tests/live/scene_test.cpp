// The scene's rules: batches, removals, checkpoints, pruning and the sync decision.
#include "live/scene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace velmora::live {
namespace {

// The pr list gets one value even when x is left at 0, so an entry made here has pr(0) to read.
// With an empty owner the info message stays unset.
EntryPtr Upd(const std::string& id, float x = 0, const std::string& owner = "") {
  auto e = std::make_shared<MsgEntry>();
  e->set_op_type(MsgEntry::UPD);
  e->set_show_id(id);
  e->add_pr(x);
  if (!owner.empty()) e->mutable_info()->set_owner_id(owner);
  return e;
}

// No op_type is set: a fresh entry's default has to read as a removal, which the batch test
// confirms by expecting "REM:b" for Rem("b").
EntryPtr Rem(const std::string& id) {
  auto e = std::make_shared<MsgEntry>();
  e->set_show_id(id);
  return e;
}

// A null or unparsable frame fails the expectation but does not stop the test; the caller then
// goes on with whatever was parsed, for a null frame an empty message.
SyncProto Decode(const FramePtr& f) {
  SyncProto p;
  EXPECT_TRUE(f && p.ParseFromString(*f));
  return p;
}

// Order and repeats are kept, so comparing the result with a list checks the sequence of changes
// as well as their content.
std::vector<std::string> Ids(const SyncMsg& m) {
  std::vector<std::string> ids;
  for (const auto& e : m.msg_entry()) ids.push_back(OpTypeName(e.op_type()) + ":" + e.show_id());
  return ids;
}

TEST(Scene, InitOnceAndArchive) {
  Scene s("demo::r1");
  // Before Init the archive call reports an error, while the JSON view answers with an empty
  // object and the version is 0.
  EXPECT_EQ(s.GetArchiveForSave().first, SceneError::kNotInitialized);
  EXPECT_EQ(s.ObjectsJson().dump(), "{}");
  EXPECT_EQ(s.Version(), 0);
  ASSERT_EQ(s.Init({{"a", Upd("a", 1)}}), SceneError::kOk);
  EXPECT_TRUE(s.IsInitialized());
  EXPECT_GT(s.Version(), 0);
  // The refused second Init must leave the first scene as it was: the count stays 1 and "b" does
  // not appear in the archive below.
  EXPECT_EQ(s.Init({{"b", Upd("b")}}), SceneError::kAlreadyInitialized);
  EXPECT_EQ(s.ObjectCount(), 1u);
  auto [err, text] = s.GetArchiveForSave();
  EXPECT_EQ(err, SceneError::kOk);
  // The archive is an array of entries, whereas ObjectsJson keys the same entries by show_id.
  EXPECT_EQ(text, R"([{"op_type":1,"pr":[1.0],"show_id":"a"}])");
  EXPECT_EQ(s.ObjectsJson().dump(), R"({"a":{"op_type":1,"pr":[1.0],"show_id":"a"}})");
  EXPECT_STREQ(SceneErrorText(SceneError::kAlreadyInitialized), "scene already initialiezd");
}

TEST(Scene, BatchRulesLaterWinsRemovedNeverReturnsUnknownSkipped) {
  Scene s("k");
  s.Init({});
  auto odd = std::make_shared<MsgEntry>();
  odd->set_op_type(static_cast<MsgEntry::OP_TYPE>(5));
  odd->set_show_id("z");
  // Traced in order: both updates of "a" are recorded and the value 2 stays; "b" is added, then
  // removed; "never" is unknown, so its removal leaves no trace; op type 5 is skipped; the last
  // update of "b" is dropped because that id was removed. One object remains and four changes are
  // pending.
  s.ApplyBatch({Upd("a", 1), Upd("a", 2), Upd("b"), Rem("b"), Rem("never"), odd, Upd("b", 3)});
  EXPECT_EQ(s.ObjectCount(), 1u);
  EXPECT_FLOAT_EQ(s.ObjectsJson()["a"]["pr"][0].get<float>(), 2);
  ASSERT_TRUE(s.MakeCheckPoint());
  auto cps = s.CheckPoints();
  ASSERT_EQ(cps.size(), 1u);
  SyncProto p = Decode(cps[0].data);
  EXPECT_FALSE(p.sync_msg().is_full());
  // A change set carries version 0 inside its frame; the version it leads to is kept beside it, in
  // the checkpoint's ver.
  EXPECT_EQ(p.sync_msg().version(), 0);
  EXPECT_EQ(Ids(p.sync_msg()), (std::vector<std::string>{"UPD:a", "UPD:a", "UPD:b", "REM:b"}));
  EXPECT_EQ(cps[0].ver, s.Version());
  EXPECT_FALSE(s.MakeCheckPoint());  // nothing pending
}

TEST(Scene, DecisionTable) {
  // Three checkpoints c0 < c1 < c2, each with one update.
  Scene s("k");
  s.Init({});
  std::vector<int64_t> ver;
  for (int i = 0; i < 3; ++i) {
    s.ApplyBatch({Upd("o" + std::to_string(i))});
    ASSERT_TRUE(s.MakeCheckPoint());
    ver.push_back(s.Version());
  }
  // This copy shares ownership of the frames, so the raw pointers in want_bytes stay valid while
  // later answers change the scene's own list.
  const auto cps = s.CheckPoints();
  // The "no match" row uses ver[1] - 1, which works as long as neighbouring versions are more than
  // 1 apart; otherwise it would equal ver[0] and get a change set.
  struct Case {
    const char* name;
    int64_t client;
    bool want_data;
    bool want_full;
    int64_t want_version;
    const std::string* want_bytes;
  } cases[] = {
      {"newest: up to date", ver[2], false, false, ver[2], nullptr},
      {"second newest: newest change set", ver[1], true, false, ver[2], cps[2].data.get()},
      {"oldest: next change set", ver[0], true, false, ver[1], cps[1].data.get()},
      {"inside window, no match: full", ver[1] - 1, true, true, ver[2], nullptr},
      {"older than window: full", ver[0] - 1, true, true, ver[2], nullptr},
      {"newer than window: full", ver[2] + 1, true, true, ver[2], nullptr},
      {"new client: full", 0, true, true, ver[2], nullptr},
  };
  // Row order matters: the rows that expect a particular change set come before the first full
  // answer, since a full answer can append checkpoints and shift what counts as second newest.
  for (const auto& c : cases) {
    Scene::SyncAnswer a = s.GetSyncProtoMsg(c.client);
    EXPECT_EQ(a.version, c.want_version) << c.name;
    EXPECT_EQ(a.data != nullptr, c.want_data) << c.name;
    if (!a.data) continue;
    if (c.want_bytes) {
      EXPECT_EQ(a.data.get(), c.want_bytes) << c.name << ": shared, not re-encoded";
    }
    SyncProto p = Decode(a.data);
    EXPECT_EQ(p.sync_msg().is_full(), c.want_full) << c.name;
    if (c.want_full) {
      EXPECT_EQ(p.sync_msg().version(), ver[2]) << c.name;
      EXPECT_EQ(p.sync_msg().msg_entry_size(), 3) << c.name;
    }
  }
}

TEST(Scene, FullAnswerPublishesPendingOrAddsMarkers) {
  Scene empty("k");
  empty.Init({});
  Scene::SyncAnswer a = empty.GetSyncProtoMsg(0);
  EXPECT_EQ(a.version, empty.Version());
  EXPECT_TRUE(Decode(a.data).sync_msg().is_full());
  auto cps = empty.CheckPoints();
  // With nothing pending and no checkpoint yet, the full answer adds two markers at the current
  // version: one without a frame, one whose frame has no sync message.
  ASSERT_EQ(cps.size(), 2u);
  EXPECT_EQ(cps[0].ver, empty.Version());
  EXPECT_EQ(cps[0].data, nullptr);
  EXPECT_EQ(cps[1].ver, empty.Version());
  ASSERT_NE(cps[1].data, nullptr);
  EXPECT_FALSE(Decode(cps[1].data).has_sync_msg());
  // The client that got the full scene is now up to date.
  EXPECT_EQ(empty.GetSyncProtoMsg(a.version).data, nullptr);

  Scene pending("k");
  pending.Init({});
  pending.ApplyBatch({Upd("a")});
  a = pending.GetSyncProtoMsg(0);
  cps = pending.CheckPoints();
  // Here the pending change itself becomes the checkpoint, so no markers are added.
  ASSERT_EQ(cps.size(), 1u);
  EXPECT_EQ(Ids(Decode(cps[0].data).sync_msg()), std::vector<std::string>{"UPD:a"});
  EXPECT_FALSE(pending.MakeCheckPoint());  // taken by the full answer
}

TEST(Scene, DepartedOwnerObjectsBecomeRemovals) {
  Scene s("k");
  // This object belongs to another device and came in through Init; it is the one that must
  // survive the departure.
  s.Init({{"x", Upd("x", 0, "dev2")}});
  s.ApplyBatch({Upd("a", 1, "dev1"), Upd("b", 2, "dev1"), Upd("c", 3, "dev1")});
  ASSERT_TRUE(s.MakeCheckPoint());
  EXPECT_EQ(s.RemoveOwnedBy("dev1"), 3u);
  EXPECT_EQ(s.RemoveOwnedBy("nobody"), 0u);
  ASSERT_TRUE(s.MakeCheckPoint());
  // The earlier checkpoint still holds the three updates, so the removals are looked for in the
  // newest one.
  SyncProto p = Decode(s.CheckPoints().back().data);
  ASSERT_EQ(p.sync_msg().msg_entry_size(), 3);
  for (const auto& e : p.sync_msg().msg_entry()) {
    EXPECT_EQ(e.op_type(), MsgEntry::REM);
    EXPECT_EQ(e.info().owner_id(), "dev1");
    ASSERT_EQ(e.pr_size(), 1);  // the object's last data travels with the removal
  }
  EXPECT_EQ(s.ObjectCount(), 1u);
  s.ApplyBatch({Upd("a", 9)});  // removed ids never come back
  EXPECT_FALSE(s.MakeCheckPoint());
  EXPECT_EQ(s.ObjectCount(), 1u);
}

TEST(Scene, PruningKeepsTenSecondsOfCheckpoints) {
  for (int fps : {1, 10, 60}) {
    Scene s("k");
    s.Init({});
    // Makes 37 checkpoints more than the limit: at fps 1, 47 are made and 10 kept; at fps 60, 637
    // are made and 600 kept.
    for (int i = 0; i < fps * 10 + 37; ++i) {
      s.ApplyBatch({Upd("o")});
      s.MakeCheckPoint();
    }
    const int64_t newest = s.Version();
    s.CleanCheckPoint(fps);
    auto cps = s.CheckPoints();
    EXPECT_EQ(cps.size(), size_t(fps) * 10) << fps;
    EXPECT_EQ(cps.back().ver, newest) << fps;
    // Pruning a list already at its limit must drop nothing more.
    s.CleanCheckPoint(fps);
    EXPECT_EQ(s.CheckPoints().size(), size_t(fps) * 10) << fps;
  }
}

// UpToDate decides which clients a room wakes: it must agree with GetSyncProtoMsg (no frame
// and the same version back) for every client version, after every kind of step that adds
// or drops checkpoints. A client it calls up to date wrongly would miss a checkpoint.
TEST(Scene, UpToDateAgreesWithTheSyncDecisionAfterEveryStep) {
  Scene s("k");
  s.Init({{"a", Upd("a", 1, "dev1")}});
  std::vector<int64_t> seen = {0, 1};  // versions clients could be at
  auto check = [&](const char* step) {
    // The loop runs over a copy because its body appends to seen, which could invalidate the
    // iterators.
    const std::vector<int64_t> clients = seen;
    for (const int64_t v : clients) {
      // The answer's own effects (a full answer appends checkpoints) come after the check.
      const bool up_to_date = s.UpToDate(v);
      const Scene::SyncAnswer a = s.GetSyncProtoMsg(v);
      // Both halves count: a missing frame with a different version would still mean the client
      // has to move on.
      EXPECT_EQ(up_to_date, a.data == nullptr && a.version == v) << step << ", client at " << v;
      seen.push_back(a.version);
    }
    // Sorting first brings equal versions together, as std::unique drops adjacent repeats only.
    // The versions handed out in this step become clients of the next.
    std::sort(seen.begin(), seen.end());
    seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
  };
  check("no checkpoint yet");
  s.ApplyBatch({Upd("b", 2)});
  check("a change pending");  // a full answer publishes it
  s.ApplyBatch({Upd("a", 3, "dev1")});
  ASSERT_TRUE(s.MakeCheckPoint());
  check("a checkpoint made");
  EXPECT_FALSE(s.MakeCheckPoint());
  check("nothing new");
  // No check runs inside this loop, so the versions in seen all predate these 30 checkpoints and
  // lie outside the 10 that pruning keeps.
  for (int i = 0; i < 30; ++i) {
    s.ApplyBatch({Upd("c", float(i))});
    s.MakeCheckPoint();
  }
  s.CleanCheckPoint(1);  // keeps 10: older versions fall out of the window
  check("after pruning");
  // Just "a" is owned by dev1, its later update having named the same owner; "b" and "c" have
  // none.
  EXPECT_EQ(s.RemoveOwnedBy("dev1"), 1u);
  check("a departure's removals pending");
  // A client at the newest checkpoint is up to date and gets nothing.
  const int64_t newest = s.CheckPoints().back().ver;
  EXPECT_TRUE(s.UpToDate(newest));
  EXPECT_EQ(s.GetSyncProtoMsg(newest).data, nullptr);
}

}  // namespace
}  // namespace velmora::live
