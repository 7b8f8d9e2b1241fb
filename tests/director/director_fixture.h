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

// Sends every log record at FINEST and above to a file in a temporary folder while the
// object lives.
class LogFile {
 public:
  LogFile() : path_((dir_.path() / "director.log").string()) {
    const std::string xml = "<logging><filter enabled=\"true\"><tag>file</tag><type>file</type>"
                            "<level>FINEST</level><property name=\"filename\">" +
                            path_ + "</property></filter></logging>";
    EXPECT_TRUE(log::LoadConfiguration(dir_.Write("log.xml", xml).string()));
  }
  ~LogFile() { log::Shutdown(); }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Everything written so far.
  std::string Text() const {
    log::Flush();
    return velmora::testing::ReadFile(path_);
  }

 private:
  velmora::testing::TempDir dir_;
  std::string path_;
};

}  // namespace velmora::director::testing
