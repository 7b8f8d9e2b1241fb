#include "server/startup.h"

#include <execinfo.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "auth/auth.h"
#include "auth/auth_service.h"
#include "content/content_startup.h"
#include "core/config.h"
#include "core/global.h"
#include "core/log.h"
#include "core/strings.h"
#include "exchange/upload_mgr.h"
#include "live/manager.h"
#include "live/room.h"
#include "media/gpu_probe.h"
#include "media/thumbnail.h"
#include "media/video_tools.h"
#include "media/transcode.h"
#include "media/upload_support.h"
#include "net/http_server.h"
#include "net/runtime.h"
#include "store/open_store.h"
#include "util/files.h"
#include "auth/seed_data.h"
#include "director/manager.h"
#include "server/diagnostics.h"
#include "server/lifecycle.h"
#include "server/routes.h"
#include "site/user_settings.h"
#include "exchange/social_queue.h"
#include "exchange/social_routes.h"
#include "devices/services.h"
#include "pipeline/recording_uploader.h"
#include "metrics/server_metrics.h"

namespace velmora::server {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDefaultConfigPath = "./service_conf.toml";
constexpr const char* kUsage = "Path for configuration file [Optional].";
// How long the orderly stop waits for the background work before the process ends anyway.
constexpr std::chrono::milliseconds kStopBound = std::chrono::seconds(5);

using util::Status;

// A start-up failure: the message and the stack on standard error, exit status 2.
[[noreturn]] void Panic(const std::string& message) {
  log::Critical(message);
  log::Flush();
  std::string text = "panic: " + message + "\n\n";
  void* frames[64];
  int n = backtrace(frames, 64);
  if (char** names = backtrace_symbols(frames, n)) {
    for (int i = 0; i < n; ++i) text += Sprintf("\t%s\n", names[i]);
    std::free(names);
  }
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  std::_Exit(2);
}

void PrintUsage(const char* program) {
  std::fprintf(stderr, "Usage of %s:\n  -configfilepath string\n    \t%s (default \"%s\")\n", program, kUsage,
               kDefaultConfigPath);
}

// The one option, written -configfilepath value, -configfilepath=value (or with "--").
// Anything else prints the usage; returns the exit status to stop with, or -1 to go on.
int ReadCommandLine(int argc, char** argv, std::string& config_path) {
  config_path = kDefaultConfigPath;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--") break;
    std::string name = arg;
    if (name.starts_with("--")) {
      name = name.substr(2);
    } else if (name.starts_with("-")) {
      name = name.substr(1);
    } else {
      break;  // first non-option argument ends the options
    }
    std::string value;
    bool has_value = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "h" || name == "help") {
      PrintUsage(argv[0]);
      return 0;
    }
    if (name != "configfilepath") {
      std::fprintf(stderr, "flag provided but not defined: -%s\n", name.c_str());
      PrintUsage(argv[0]);
      return 2;
    }
    if (!has_value) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "flag needs an argument: -%s\n", name.c_str());
        PrintUsage(argv[0]);
        return 2;
      }
      value = argv[++i];
    }
    config_path = value;
  }
  return -1;
}

// Everything the start-up steps build, in the order they build it. Members go in reverse
// order, so the I/O threads and their io_context outlive everything that runs on them.
struct Server {
  Lifecycle lifecycle;
  std::string config_path;
  // The configuration while the steps up to the GPU probe still adjust it; from the
  // settings snapshot on, everything reads deps.settings instead.
  ServiceConfigs draft;
  // The soft open-file limit once start-up has raised it (0 when unknown).
  uint64_t open_files = 0;
  std::unique_ptr<net::Runtime> runtime;
  std::unique_ptr<Diagnostics> diagnostics;
  Dependencies deps;
  std::unique_ptr<net::HttpServer> front;
};

// A step that can fail stops start-up with its message (exit status 2).
void Require(const Status& step) {
  if (!step.ok()) Panic(step.message());
}

// SIGINT and SIGTERM are taken by the main thread (StopOnSignal) so the process stops in
// order; every thread started from here on inherits the blocked mask. A peer that goes away
// mid-write is an error on that socket, not a signal.
sigset_t TakeOverStopSignals() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return stop_signals;
}

// Logging: the logs folder, then log4go.xml when present or the built-in configuration.
// Its stop flushes the log; registered first, it runs last.
void StartLogging(Server& s) {
  std::error_code ec;
  fs::create_directories("logs", ec);
  if (fs::is_regular_file("log4go.xml", ec)) {
    log::LoadBuiltinConfiguration();
    log::Info("Using log config file: log4go.xml");
    log::LoadConfiguration("log4go.xml");
  } else {
    log::LoadBuiltinConfiguration();
  }
  log::Info("Initializing: logging enabled.");
  s.lifecycle.OnStop("log", [] { log::Flush(); });
}

// The base directory the default folders hang from: the parent of the executable's folder.
Status FindBaseDirectory(Server& s) {
  std::string base;
  Status st = BaseDirectory(&base);
  if (st.ok()) s.draft = DefaultConfigs(base);
  return st;
}

// The configuration: the defaults, then the file, then the environment.
Status LoadConfiguration(Server& s) {
  std::error_code ec;
  if (!s.config_path.empty() && fs::is_regular_file(s.config_path, ec)) {
    log::Info("Using config file: " + s.config_path);
    log::Info("Initializing: loading configurations.");
  }
  return LoadConfigs(s.draft, s.config_path);
}

// A configuration that cannot be loaded: its message alone on standard error, status 2.
int ConfigurationFailed(const Status& st) {
  log::Flush();
  std::fprintf(stderr, "%s\n", st.message().c_str());
  return 2;
}

// Every connection costs a descriptor, and a WebSocket keeps its own for as long as it
// stays: the soft open-file limit goes up to the hard one, so the system's own bound is the
// only one. Both are logged.
void RaiseOpenFileLimit(Server& s) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    log::Warn(Sprintf("Initializing: cannot read the open-file limit: %s", std::strerror(errno)));
    return;
  }
  const rlim_t before = lim.rlim_cur;
  if (lim.rlim_cur != lim.rlim_max) {
    rlimit raised{lim.rlim_max, lim.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      lim.rlim_cur = lim.rlim_max;
    } else {
      log::Warn(Sprintf("Initializing: cannot raise the open-file limit: %s", std::strerror(errno)));
    }
  }
  auto text = [](rlim_t v) { return v == RLIM_INFINITY ? std::string("unlimited") : std::to_string(v); };
  log::Info(Sprintf("Initializing: open-file limit: soft %s (was %s), hard %s.", text(lim.rlim_cur).c_str(),
                    text(before).c_str(), text(lim.rlim_max).c_str()));
  s.open_files = lim.rlim_cur == RLIM_INFINITY ? 0 : static_cast<uint64_t>(lim.rlim_cur);
}

// Block-sized buffers (4 MiB: each uploaded part, each block read for a download or a push)
// come from the heap and go back to it, kept for the next request: by default the allocator
// maps every such buffer afresh and unmaps it when freed, and faulting 1024 fresh pages in for
// every block cost the block upload path more processor time than copying the block (measured
// with bench/transfer/upload_run). Buffers up to 16 MiB stay in the heap; up to 64 MiB of free
// heap is kept rather than handed back to the system.
void KeepLargeBuffers() {
  if (::mallopt(M_MMAP_THRESHOLD, 16 << 20) != 1 || ::mallopt(M_TRIM_THRESHOLD, 64 << 20) != 1) {
    log::Warn("Initializing: cannot tune the memory allocator for block-sized buffers.");
  }
}

// The connection cap when the setting leaves it to the open-file limit: the limit less a
// reserve (a quarter, at least 64) for the files being served or uploaded, the store, the
// logs, child processes and the listener itself, so that accepting always has a descriptor.
size_t DerivedConnectionCap(uint64_t open_files) {
  if (open_files == 0) return 0;  // no known limit: no cap
  const uint64_t reserve = std::max<uint64_t>(64, open_files / 4);
  return static_cast<size_t>(open_files > reserve ? open_files - reserve : 1);
}

// The I/O threads and worker pool, and the diagnostics listener (its address is a setting,
// so it starts once the configuration is known; the HTTP front's stop closes it with the
// front). Stopping joins every thread.
void StartRuntime(Server& s) {
  s.runtime = std::make_unique<net::Runtime>();
  s.deps.runtime = s.runtime.get();
  metrics::SetCounting(s.draft.Metrics);
  s.deps.metrics = std::make_shared<metrics::ServerMetrics>();
  DiagnosticsOptions diagnostics;
  diagnostics.metrics = s.deps.metrics;
  diagnostics.watched = s.runtime.get();
  s.diagnostics = StartDiagnostics(s.draft.DiagAddr, diagnostics);
  s.lifecycle.OnStop("I/O threads and worker pool", [runtime = s.runtime.get()] { runtime->Stop(); });
}

// The document store behind the content, the accounts and the local file system.
Status OpenDocumentStore(Server& s) {
  Status st = store::OpenDocumentStore(s.draft, &s.deps.documents, "VelmoraDB");
  if (!st.ok()) return Status::IOError("Initializing: cannot open the document store: " + st.message());
  return Status::OK();
}

// The content store: the cloud file system and the content indexes.
void OpenContent(Server& s) {
  s.deps.cloud_files = content::OpenCloudFileSystem(s.deps.documents);
  s.deps.cloud_files->CountInto(s.deps.metrics->content);
  // The health check's question to the store: one lookup by id in the block collection.
  s.diagnostics->SetStoreCheck([documents = s.deps.documents] {
    bool exists = false;
    return documents->CheckDoc(content::kBlockCollection, "healthz", &exists);
  });
}

// User settings stored through /vl/portal/updateUserConfigs.
Status ApplyUserSettings(Server& s) {
  Status st = site::ApplyUserSettings(s.deps.documents, s.draft);
  if (st.ok()) return st;
  log::Error("reading the user settings: " + st.message());
  return Status::IOError("Initializing: failed to load user configs.");
}

// The locale must be one the server speaks.
Status CheckLocale(Server& s) {
  if (global::Contains(global::SUPPORTED_LOCALES, s.draft.Locale)) return Status::OK();
  return Status::InvalidArgument(Sprintf("Locale '%s' is not supported.", s.draft.Locale.c_str()));
}

// Working directories (a folder that cannot be made shows up where it is used).
void MakeDirectories(Server& s) {
  std::error_code ec;
  for (const std::string& dir : {s.draft.HlsConfig.WorkDir, s.draft.HlsConfig.HlsDir, s.draft.LedisDir}) {
    fs::create_directories(dir, ec);
  }
}

// GPU probe: without a usable encoder the software one is used.
void ProbeGpu(Server& s) {
  if (!media::DetectGPU()) {
    if (s.draft.HlsConfig.UseGPU) {
      log::Warn("GPU processing will be disabled. Please make sure NVIDIA GPU card and its driver installed.");
    }
    s.draft.HlsConfig.UseGPU = false;
  }
}

// Every adjustment is made: from here on the settings are one read-only snapshot.
void TakeSettingsSnapshot(Server& s) { s.deps.settings = std::make_shared<const ServiceConfigs>(s.draft); }

// The machine, and the seed of the C library's generator.
void SeedRandom() {
  log::Info(Sprintf("Initializing: running with %u CPUs.", std::max(1u, std::thread::hardware_concurrency())));
  log::Info("Initializing: setting seed for random number generator.");
  std::srand(static_cast<unsigned>(std::chrono::system_clock::now().time_since_epoch().count()));
}

// Accounts: the account store, the key-value store of sessions with the caches, and the
// built-in account data.
Status StartAccounts(Server& s) {
  Status st = auth::StartAuth(s.deps.documents, auth::AuthSettings::FromConfigs(*s.deps.settings), &s.deps.accounts);
  if (!st.ok()) return st;
  log::Info("Initializing: finish setting auth.");
  log::Info("Initializing: finish setting cache.");
  log::Info("Initializing: finish preparing env.");
  return Status::OK();
}

// Live rooms. Stopping discards every room, which ends its clients' connections.
void StartLive(Server& s) {
  log::Info("Initializing live...");
  s.deps.live = live::SyncManager::Create(s.runtime->Loops(), live::LiveSettings::FromConfigs(*s.deps.settings));
  s.lifecycle.OnStop("live rooms", [weak = std::weak_ptr<live::SyncManager>(s.deps.live)] {
    auto manager = weak.lock();
    if (!manager) return;
    for (const auto& entry : manager->GetAllRooms()) entry.second->Discard();
  });
}

// The local file system, over the same documents as the cloud one.
void OpenLocalFileSystem(Server& s) {
  log::Info("Initializing local file system...");
  s.deps.local_files = content::OpenLocalFileSystem(s.deps.documents);
  s.deps.local_files->CountInto(s.deps.metrics->content);
}

// The file upload manager over the local file system, sending to the cloud server. Its stop
// ends the requests in flight and joins its threads; unfinished tasks are forgotten.
void StartUploadManager(Server& s) {
  log::Info("Initializing file uploader mgr...");
  exchange::UploadMgrOptions options;
  options.progress = s.deps.metrics->progress;
  s.deps.uploads =
      exchange::InitFileUploadMgr(s.deps.local_files, s.deps.settings->CloudServer, s.deps.settings->XToken, options);
  s.lifecycle.OnStop("file upload manager", [uploads = s.deps.uploads] { uploads->Stop(); });
}

// The social upload queue over the local file system, its ten consumers running from here
// on (while the token is empty nothing is ever queued). Its stop cancels the sends in flight
// and joins the consumers; what is still queued is forgotten, as on any restart.
void StartSocialQueue(Server& s) {
  log::Info("Initializing social upload queue...");
  const ServiceConfigs& cfg = *s.deps.settings;
  exchange::social::SocialQueueOptions options;
  options.base_url = cfg.SocialCloudBase;
  options.token = cfg.SocialCloudToken;
  if (!options.token.empty() && options.base_url.empty()) {
    log::Warn("Initializing: social_cloud_token is set but social_cloud_base is empty; shared files will fail to send.");
  }
  if (util::Status st = exchange::social::EnsureSocialIndexes(*s.deps.local_files->GetStorageEngine()); !st.ok()) {
    log::Error("Initializing: social file indexes: " + st.message());
  }
  auto queue = std::make_shared<exchange::social::SocialQueue>(s.deps.local_files, options);
  queue->Start();
  auto ctx = std::make_shared<exchange::social::SocialContext>();
  ctx->fs = s.deps.local_files;
  ctx->queue = queue;
  ctx->work_dir = cfg.HlsConfig.WorkDir;
  ctx->screenshot_interval = cfg.HlsConfig.ScreenshotInterval;
  // Thumbnails: libvips for pictures, the first ffmpeg screenshot for videos.
  // A picture is read whole for the decoder; one above 1 GiB is beyond the decoder's
  // 250-megapixel limit in any of its formats and is refused like an undecodable one.
  ctx->thumbnails.FromImage = [](const std::string& path, std::string* png) {
    constexpr int64_t kMaxImageBytes = int64_t{1} << 30;
    int64_t size = 0;
    if (Status st = util::GetFileSize(path, &size); !st.ok()) return st;
    if (size > kMaxImageBytes) return Status::InvalidArgument("image of " + std::to_string(size) + " bytes is too large");
    std::ifstream in;
    if (Status st = util::OpenReadFile(path, &in); !st.ok()) return st;
    std::string image(static_cast<size_t>(size), '\0');
    if (!in.read(image.data(), size)) return Status::IOError("read " + path + " failed");
    return media::GenThumbnail(image, png);
  };
  ctx->thumbnails.Screenshots = [](const std::string& video, const std::string& work_dir, const std::string& key,
                                   int64_t interval_s, std::vector<std::string>* shots) {
    return media::TakeScreenshots(video, work_dir, key, interval_s, shots);
  };
  s.deps.social = ctx;
  s.deps.metrics->AddGauge("velmora_social_queue_length", "Shared files queued for the social cloud.",
                           [weak = std::weak_ptr<exchange::social::SocialQueue>(queue)] {
                             auto q = weak.lock();
                             return q ? static_cast<double>(q->Uploading().size()) : 0.0;
                           });
  s.lifecycle.OnStop("social upload queue", [queue] { queue->Stop(); });
}

// The HTTP front on the configured port. Its stop closes both listeners (the front and the
// diagnostics) before anything behind them stops.
Status StartHttpFront(Server& s) {
  log::Info("System initialization done.");
  const ServiceConfigs& cfg = *s.deps.settings;
  if (cfg.MaxConnections < 0 || cfg.BodyMemoryMB < 0 || cfg.BodyTimeout <= 0) {
    return Status::InvalidArgument(
        "config: max_connections and body_memory_mb must not be negative, body_timeout must be positive");
  }
  net::ServerLimits limits;
  limits.max_connections =
      cfg.MaxConnections > 0 ? static_cast<size_t>(cfg.MaxConnections) : DerivedConnectionCap(s.open_files);
  limits.body_memory_budget = static_cast<uint64_t>(cfg.BodyMemoryMB) * 1024 * 1024;
  limits.body_timeout_s = static_cast<int>(std::min<int64_t>(cfg.BodyTimeout, INT32_MAX));
  log::Info(Sprintf("Initializing: serving up to %zu connections at once (0: no cap).", limits.max_connections));
  s.front = std::make_unique<net::HttpServer>(*s.runtime, BuildRouter(s.deps), limits, s.deps.metrics->http);
  s.lifecycle.OnStop("listeners", [front = s.front.get(), diagnostics = s.diagnostics.get()] {
    front->Close();
    diagnostics->Close();
  });
  log::Info("Velmora Server is now ready!");
  try {
    s.front->Listen(s.deps.settings->ServicePort);
  } catch (const std::exception& e) {
    return Status::IOError(e.what());
  }
  return Status::OK();
}

// Waits for SIGINT or SIGTERM, then stops in reverse start order. When the background work
// does not finish within kStopBound the process ends anyway, the log flushed first.
int StopOnSignal(Server& s, const sigset_t& stop_signals) {
  int sig = 0;
  sigwait(&stop_signals, &sig);
  log::Info(Sprintf("Stopping on signal %d.", sig));
  if (Status st = s.lifecycle.Stop(kStopBound); !st.ok()) {
    log::Warn("Stopping: " + st.message() + "; exiting anyway.");
    log::Flush();
    std::_Exit(0);  // the stuck action still uses what the destructors would free
  }
  return 0;
}

// Device management: the packages working folder (mode 0700; start-up stops when it cannot be
// made) and the services with the key that seals stored device passwords.
Status StartDevices(Server& s) {
  const ServiceConfigs& cfg = *s.deps.settings;
  std::error_code ec;
  fs::create_directories(cfg.DevicePackagesDir, ec);
  if (ec) return Status::IOError("Initializing: cannot make " + cfg.DevicePackagesDir + ": " + ec.message());
  fs::permissions(cfg.DevicePackagesDir, fs::perms::owner_all, ec);
  Status st = devices::MakeDeviceServices(cfg, s.deps.documents, s.deps.local_files, &s.deps.devices);
  if (st.ok()) s.deps.devices->progress = s.deps.metrics->progress;
  return st;
}

// The HLS folder's 1000 sub-locations. One that cannot be made is logged; publishing makes
// a missing sub-location itself, and fails there with the cause if it still cannot.
void MakeHlsFolders(Server& s) {
  if (Status st = media::MakeHlsSublocations(s.draft.HlsConfig.HlsDir); !st.ok()) {
    log::Warn("Initializing: HLS sub-locations: " + st.message());
  }
}

// The transcode workers, sized by the machine and the GPU setting, and the pool the media
// uploads run on. Their stop waits for the jobs running.
void StartMediaWorkers(Server& s) {
  s.deps.transcodes = media::InitTranscodeMgr(s.deps.settings);
  s.deps.transcodes->RecordInto(s.deps.metrics->progress);
  auto pool = media::MakeUploadPool();
  s.deps.upload_pool = pool;
  s.lifecycle.OnStop("media workers", [transcodes = s.deps.transcodes, pool] {
    pool->Stop();
    pool->Join(std::chrono::hours(1));
    transcodes->Stop();
  });
}

// InitLectureUploader: the recording pipeline's consumers, then the unfinished submissions
// resumed (a listing that fails stops start-up). Its stop runs before the transcode workers'
// and the upload manager's, so no stage waits on a service that is gone.
Status StartRecordingPipeline(Server& s) {
  log::Info("Initializing lecture uploader...");
  pipeline::PipelineServices services;
  services.settings = s.deps.settings;
  services.local_files = s.deps.local_files;
  services.transcodes = s.deps.transcodes;
  services.uploads = s.deps.uploads;
  services.progress = s.deps.metrics->progress;
  Status st = pipeline::InitLectureUploader(services, {}, &s.deps.recordings);
  if (!st.ok()) return st;
  s.lifecycle.OnStop("recording pipeline", [recordings = s.deps.recordings] { recordings->Stop(); });
  return Status::OK();
}

// Whether the session or the access token (the token is judged alone when given, as the
// access check does) belongs to an account of the Administrator role.
bool IsAdministrator(auth::AuthService& accounts, const std::string& session, const std::string& token) {
  std::vector<std::string> roles;
  if (!TrimSpace(token).empty()) {
    auth::AuthXtoken record;
    if (!accounts.store().FindXtoken(token, &record).ok()) return false;
    roles = record.roleIds;
  } else if (!TrimSpace(session).empty()) {
    auth::User user;
    auth::UserRelation relation;
    if (!accounts.PopUser(session, &user).ok() || !accounts.store().GetRoles(user.id, &relation).ok()) return false;
    roles = relation.roleIds;
  }
  for (const std::string& id : roles) {
    if (id == auth::AdministratorRoleId()) return true;
    auth::AuthRole role;
    if (accounts.store().FindRoleById(id, &role).ok() && role.name == "Administrator") return true;
  }
  return false;
}

// Director rooms, with the scripts read from the local file system. Stopping discards every
// room, which ends its participants' connections.
void StartDirector(Server& s) {
  log::Info("Initializing director ...");
  director::DirectorSettings settings;
  settings.max_queued_bytes = uint64_t(std::max<int64_t>(1, s.deps.settings->WsMaxQueuedBytes));
  settings.loader = std::make_shared<director::StoreScriptLoader>(s.deps.local_files ? s.deps.local_files
                                                                                     : s.deps.cloud_files);
  settings.is_administrator = [weak = std::weak_ptr<auth::AuthService>(s.deps.accounts)](const std::string& session,
                                                                                         const std::string& token) {
    auto accounts = weak.lock();
    return accounts && IsAdministrator(*accounts, session, token);
  };
  s.deps.director = director::SyncManager::Create(s.runtime->Loops(), std::move(settings));
  s.lifecycle.OnStop("director rooms", [weak = std::weak_ptr<director::SyncManager>(s.deps.director)] {
    auto manager = weak.lock();
    if (!manager) return;
    for (const auto& entry : manager->GetAllRooms()) entry.second->Discard();
  });
}

}  // namespace

int Main(int argc, char** argv) {
  store::ForgetDriverCounters();
  const sigset_t stop_signals = TakeOverStopSignals();
  Server s;
  StartLogging(s);
  if (int status = ReadCommandLine(argc, argv, s.config_path); status >= 0) return status;
  Require(FindBaseDirectory(s));
  if (Status st = LoadConfiguration(s); !st.ok()) return ConfigurationFailed(st);
  RaiseOpenFileLimit(s);
  KeepLargeBuffers();
  StartRuntime(s);
  Require(OpenDocumentStore(s));
  OpenContent(s);
  Require(ApplyUserSettings(s));
  Require(CheckLocale(s));
  MakeDirectories(s);
  MakeHlsFolders(s);
  ProbeGpu(s);
  TakeSettingsSnapshot(s);
  SeedRandom();
  Require(StartAccounts(s));
  StartLive(s);
  OpenLocalFileSystem(s);
  StartUploadManager(s);
  StartSocialQueue(s);
  Require(StartDevices(s));
  StartMediaWorkers(s);
  Require(StartRecordingPipeline(s));
  StartDirector(s);
  Require(StartHttpFront(s));
  return StopOnSignal(s, stop_signals);
}

}  // namespace velmora::server
