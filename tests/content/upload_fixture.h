// The server's own route table on a loopback front over an embedded store in a temporary
// folder, with the real account check (a caller token and the configured server token, both
// seeded), the real thumbnail maker and the upload pool: for the asset uploads and the
// director script routes, whose uploads commit through the same front. The commit goes where
// the setting service_port "127.0.0.1:PORT" says the front listens.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "auth/auth.h"
#include "content/content_startup.h"
#include "live/manager.h"
#include "media/upload_support.h"
#include "server/routes.h"
#include "store/embedded_store.h"
#include "support/loopback_front.h"
#include "support/test_support.h"

namespace velmora::content::testing {

using nlohmann::json;
using velmora::testing::Fetch;
using velmora::testing::FormPart;
using velmora::testing::HttpAnswer;
using velmora::testing::HttpCall;

inline const std::string kCallerToken = "library-caller-token-0123456789";
inline const std::string kServerToken = "library-server-token-9876543210";

// A form value (not a file).
inline FormPart Field(std::string name, std::string value) {
  return FormPart{std::move(name), std::move(value), "", ""};
}
inline FormPart FilePart(std::string name, std::string filename, std::string content) {
  return FormPart{std::move(name), std::move(content), std::move(filename), "application/octet-stream"};
}

class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::shared_ptr<store::EmbeddedStore> embedded;
    ASSERT_TRUE(store::EmbeddedStore::Open((dir_.path() / "db.sqlite").string(), &embedded).ok());
    deps_.documents = embedded;
    deps_.cloud_files = OpenCloudFileSystem(deps_.documents);
    deps_.local_files = OpenLocalFileSystem(deps_.documents);

    ServiceConfigs cfg = DefaultConfigs(dir_.str());
    cfg.LedisDir = (dir_.path() / "cache").string();
    cfg.TestToken = kCallerToken;
    cfg.XToken = kServerToken;
    cfg.HlsConfig.WorkDir = (dir_.path() / "work").string();
    cfg.HlsConfig.HlsDir = (dir_.path() / "hls").string();
    deps_.settings = std::make_shared<const ServiceConfigs>(cfg);

    auth::AuthSettings accounts = auth::AuthSettings::FromConfigs(cfg);
    accounts.bcrypt_cost = 4;
    util::Status st = auth::StartAuth(deps_.documents, accounts, &deps_.accounts);
    ASSERT_TRUE(st.ok()) << st.message();
    deps_.live = live::SyncManager::Create(front_.runtime().Io());
    deps_.runtime = &front_.runtime();
    // Read at each commit: the port is known once the front listens.
    deps_.self_url = [this] { return media::LoopbackBaseUrl(service_port_); };
    front_.Start(server::BuildRouter(deps_));
    service_port_ = "127.0.0.1:" + std::to_string(front_.port());
  }

  void TearDown() override {
    front_.StopServer();
    deps_.live.reset();
  }

  // A multipart POST; by default with the caller's token.
  HttpAnswer PostParts(const std::string& path, std::vector<FormPart> parts,
                       std::vector<std::string> headers = {"xtoken: " + kCallerToken}) {
    return Fetch(HttpCall{"POST", front_.Url(path), std::move(headers), {}, std::move(parts)});
  }
  HttpAnswer PostForm(const std::string& path, const std::string& form,
                      std::vector<std::string> headers = {"xtoken: " + kCallerToken}) {
    headers.push_back("Content-Type: application/x-www-form-urlencoded");
    return Fetch(HttpCall{"POST", front_.Url(path), std::move(headers), form, {}});
  }
  HttpAnswer Get(const std::string& path, std::vector<std::string> headers = {"xtoken: " + kCallerToken}) {
    return Fetch(HttpCall{"GET", front_.Url(path), std::move(headers), {}, {}});
  }

  // The file hash the block store gives these bytes.
  std::string HashOf(const std::string& bytes) {
    std::string hash;
    std::vector<std::string> blocks;
    EXPECT_TRUE(deps_.cloud_files->SaveContent(bytes, &hash, &blocks).ok());
    return hash;
  }

  int64_t CountDocs(const std::string& collection) {
    int64_t n = -1;
    EXPECT_TRUE(deps_.documents->Count(collection, json::object(), &n).ok());
    return n;
  }

  velmora::testing::TempDir dir_;
  velmora::testing::LoopbackFront front_{velmora::testing::LoopbackFrontOptions{1, 2, {}}};
  server::Dependencies deps_;
  std::string service_port_;
};

}  // namespace velmora::content::testing
