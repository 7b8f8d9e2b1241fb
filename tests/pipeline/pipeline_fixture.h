// The recording pipeline on this side in process (its store, block store, transcode
// workers, upload manager and the hand-over route on a loopback front, all in a temporary
// folder), and a second instance of this server as its cloud: the built executable on its
// own port and data folder with the same access token. The 3 s clip comes from ffmpeg.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "content/block_file_system.h"
#include "core/log.h"
#include "exchange/upload_mgr.h"
#include "media/media_fixture.h"
#include "media/transcode.h"
#include "metrics/progress.h"
#include "pipeline/recording_uploader.h"
#include "store/embedded_store.h"
#include "support/eventually.h"
#include "support/loopback_front.h"
#include "support/server_process.h"
#include "support/log_file.h"
#include "support/test_support.h"
#include "util/encoding.h"

namespace velmora::pipeline::testing {

namespace fs = std::filesystem;
using nlohmann::json;
using velmora::testing::Fetch;
using velmora::testing::FormPart;
using velmora::testing::HttpAnswer;
using velmora::testing::HttpCall;
using velmora::testing::ServerProcess;
using velmora::testing::TempDir;
using namespace std::chrono_literals;

inline constexpr const char* kToken = "pipeline-cloud-token";

using velmora::testing::LogFile;

// Background work here (ffmpeg runs, a second process) has no hook to wait on, so its outcome
// is awaited by polling, every 50 ms for at most bound.
template <class F>
bool Eventually(F cond, std::chrono::seconds bound = 240s) {
  return velmora::testing::Eventually(cond, bound, 50ms);
}

// The local side's settings a test may change before Start.
struct LocalOptions {
  std::string cloud_url;                // cloud_server
  std::string upload_token = kToken;    // the upload manager's token
  std::string commit_token = kToken;    // xToken of the commit
  bool is_local = true;
  std::string trusted_proxies;
  std::shared_ptr<util::Executor> streaming;
  bool start_consumers = true;
  std::shared_ptr<metrics::ProgressRegistry> progress;  // null: progress not recorded
};

class LocalPipeline {
 public:
  explicit LocalPipeline(const TempDir& dir) : dir_(dir) {}
  ~LocalPipeline() { Stop(); }

  void Start(const LocalOptions& o) {
    std::shared_ptr<store::EmbeddedStore> s;
    ASSERT_TRUE(store::EmbeddedStore::Open(dir_.str() + "/local.sqlite", &s).ok());
    store_ = s;
    files_ = std::make_shared<content::FileSystem>(s, dir_.str() + "/blocks");
    auto cfg = std::make_shared<ServiceConfigs>();
    cfg->CloudServer = o.cloud_url;
    cfg->XToken = o.commit_token;
    cfg->IsLocal = o.is_local;
    cfg->TrustedProxies = o.trusted_proxies;
    cfg->RecordingsDir = recordings();
    cfg->HlsConfig.WorkDir = work();
    cfg->HlsConfig.HlsDir = stream();
    cfg->HlsConfig.ScreenshotInterval = 1;
    cfg->HlsConfig.HlsTime = 1;
    cfg->HlsConfig.UseGPU = false;
    cfg->HlsConfig.TransVideoRate = 300;
    cfg->HlsConfig.TransVideoScale = "-2:120";
    settings_ = cfg;
    transcodes_ = media::TranscodeMgr::CreateTranscodeMgr(1, 1, work(), [] { return false; });
    transcodes_->Start();
    exchange::UploadMgrOptions up;
    up.retry_pause = 50ms;
    up.read_retry_pause = 10ms;
    uploads_ = exchange::InitFileUploadMgr(files_, o.cloud_url, o.upload_token, up);
    PipelineServices services{settings_, files_, transcodes_, uploads_, o.streaming, o.progress};
    PipelineOptions options;
    options.compress_reoffer = 20ms;
    options.upload_reoffer = 20ms;
    options.stop_poll = 20ms;
    if (o.start_consumers) {
      ASSERT_TRUE(InitLectureUploader(services, options, &uploader_).ok());
    } else {
      fs::create_directories(recordings());
      uploader_ = std::make_shared<RecordingUploader>(services, options);
    }
    auto router = std::make_shared<net::Router>();
    RegisterReadyRoutes(*router, uploader_);
    front_ = std::make_unique<velmora::testing::LoopbackFront>(router);
  }

  void Stop() {
    front_.reset();
    if (uploader_) uploader_->Stop();
    if (uploads_) uploads_->Stop();
    if (transcodes_) transcodes_->Stop();
  }

  HttpAnswer HandOver(const std::string& content) {
    return Fetch(HttpCall{"POST", front_->Url("/vl/ready/go"), {}, {}, {FormPart{"content", content, "", ""}}});
  }

  // The stored submission named name, once its status is final (or as it stands after the
  // bound).
  RecordingSubmit WaitFinal(const std::string& name) {
    RecordingSubmit r;
    Eventually([&] {
      r = Find(name);
      return r.Status == STATUS_SUCCEEDED || r.Status == STATUS_FAILED;
    });
    return r;
  }
  RecordingSubmit Find(const std::string& name) {
    store::Document doc;
    RecordingSubmit r;
    if (store_->FindOne(kLectureSubmitCollection, json{{"name", name}}, &doc).ok()) {
      EXPECT_TRUE(kRecordingSubmitFields.ReadStrict(doc, util::Form::kStored, &r).ok());
    }
    return r;
  }

  std::string recordings() const { return dir_.str() + "/rec"; }
  std::string work() const { return dir_.str() + "/work"; }
  std::string stream() const { return dir_.str() + "/stream"; }

  const TempDir& dir_;
  std::shared_ptr<store::DocumentStore> store_;
  std::shared_ptr<content::FileSystem> files_;
  std::shared_ptr<const ServiceConfigs> settings_;
  std::shared_ptr<media::TranscodeMgr> transcodes_;
  std::shared_ptr<exchange::UploadMgr> uploads_;
  std::shared_ptr<RecordingUploader> uploader_;
  std::unique_ptr<velmora::testing::LoopbackFront> front_;
};

// The progress record of kind "recording" with this id as the registry lists it (running or
// finished); null when there is none.
inline json RecordingProgress(const metrics::ProgressRegistry& registry, const std::string& id) {
  for (const json& record : registry.ToJson()) {
    if (record["kind"] == "recording" && record["id"] == id) return record;
  }
  return json();
}

// The hand-over JSON of a recording whose files are video and model.
inline std::string Submission(const std::string& name, const std::string& video, const std::string& model,
                              const std::string& app = "recApp") {
  return json{{"name", name},         {"description", "a lecture"}, {"recorderId", "rec-1"},
              {"AppId", app},         {"clientName", "hololens-1"}, {"videoName", video},
              {"modelName", model},   {"duration", 3},              {"modelOffset", 2}}
      .dump();
}

// The cloud's listing of an application's recordings (open route).
inline json CloudRecordings(const ServerProcess& cloud, const std::string& app) {
  HttpAnswer a = Fetch(HttpCall{"POST", cloud.Url("/vl/storage/recordings/list"),
                                {"Content-Type: application/x-www-form-urlencoded"}, "appId=" + app, {}});
  if (a.status != 200) return json();
  return json::parse(a.body, nullptr, false);
}

}  // namespace velmora::pipeline::testing
