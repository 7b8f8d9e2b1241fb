// Shared pieces of the director tests: a room that records what the stage machine and the
// inbound handling do to it as one readable trace, and a log file to read log lines from.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>

#include "core/log.h"
#include "director/fsm.h"
#include "director/wire.h"
#include "support/log_file.h"
#include "support/test_support.h"
#include "util/clock.h"

namespace velmora::director::testing {

// Records, in order, each broadcast control frame as "<action>:<content>", each relayed
// broadcast as "brd:<content>", each status change as "S<n>" and each checker pass (Pass)
// as "P", separated by blanks.
class RecordingRoom : public RoomPort {
 public:
  void Broadcast(FramePtr frame) override {
    frames.push_back(frame);
    DirectorSyncProto proto;
    if (!proto.ParseFromString(*frame)) {
      Add("undecodable");
    } else if (proto.has_brd_msg()) {
      Add("brd:" + proto.brd_msg().content());
    } else if (proto.has_control_msg()) {
      // Frames the server builds carry nothing but msg_id and control_msg.
      EXPECT_FALSE(proto.has_sync_msg());
      EXPECT_NE(proto.msg_id(), 0);
      Add(std::to_string(proto.control_msg().action()) + ":" + proto.control_msg().content());
    } else {
      Add("other");
    }
  }
  void SetStatus(RoomStatus s) override {
    status = s;
    Add("S" + std::to_string(int(s)));
  }
  std::optional<std::string> ClientTypeOf(const std::string& name) override {
    auto it = clients.find(name);
    if (it == clients.end()) return std::nullopt;
    return it->second;
  }
  void MarkFinishedLoading(const std::string& name) override { finished_loading.insert(name); }

  void Add(const std::string& event) { trace += (trace.empty() ? "" : " ") + event; }

  std::string trace;
  std::vector<FramePtr> frames;
  RoomStatus status = kRoomOpen;
  std::map<std::string, std::string> clients;  // name -> ClientType
  std::set<std::string> finished_loading;
};

using velmora::testing::LogFile;

}  // namespace velmora::director::testing
