// A test's log capture: every log record at FINEST and above goes to a file in a temporary
// folder while the object lives, so a test can check the server's log lines.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "core/log.h"
#include "support/test_support.h"

namespace velmora::testing {

class LogFile {
 public:
  explicit LogFile(const std::string& name = "test.log") : path_((dir_.path() / name).string()) {
    const std::string xml = "<logging><filter enabled=\"true\"><tag>file</tag><type>file</type>"
                            "<level>FINEST</level><property name=\"filename\">" +
                            path_ + "</property></filter></logging>";
    EXPECT_TRUE(log::LoadConfiguration(dir_.Write("log.xml", xml).string()));
  }
  ~LogFile() { log::Shutdown(); }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Everything written so far (empty before the first record).
  std::string Text() const {
    log::Flush();
    std::error_code ec;
    return std::filesystem::exists(path_, ec) ? ReadFile(path_) : std::string();
  }

 private:
  TempDir dir_;
  std::string path_;
};

}  // namespace velmora::testing
