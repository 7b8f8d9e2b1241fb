#include "server/startup.h"

#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "auth/auth.h"
#include "content/content_startup.h"
#include "core/config.h"
#include "core/global.h"
#include "core/log.h"
#include "core/strings.h"
#include "live/manager.h"
#include "media/gpu_probe.h"
#include "store/open_store.h"
#include "net/http_server.h"
#include "net/runtime.h"
#include "server/diagnostics.h"
#include "server/routes.h"

namespace velmora::server {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDefaultConfigPath = "./service_conf.toml";
constexpr const char* kUsage = "Path for configuration file [Optional].";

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
int ParseCommandLine(int argc, char** argv, std::string& config_path) {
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

void SetUpLogging() {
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
}

}  // namespace

int Main(int argc, char** argv) {
  store::ForgetDriverCounters();
  // SIGINT and SIGTERM are taken by the main thread (below) so the log is flushed before the
  // process ends; every thread started from here on inherits the blocked mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // Logging, then the command line.
  SetUpLogging();
  std::string config_path;
  if (int status = ParseCommandLine(argc, argv, config_path); status >= 0) return status;

  // The configuration record: defaults, file, environment.
  std::string base;
  try {
    base = BaseDirectory();
  } catch (const std::exception& e) {
    Panic(e.what());
  }
  CONFIGS = DefaultConfigs(base);
  std::error_code ec;
  if (!config_path.empty() && fs::is_regular_file(config_path, ec)) {
    log::Info("Using config file: " + config_path);
    log::Info("Initializing: loading configurations.");
  }
  if (auto err = LoadConfigs(CONFIGS, config_path)) {
    log::Flush();
    std::fprintf(stderr, "%s\n", err->c_str());
    return 2;
  }

  // I/O threads and worker pool; the diagnostics listener (its address is a setting, so it
  // starts once the configuration is known).
  net::Runtime runtime;
  auto diagnostics = StartDiagnostics(runtime, CONFIGS.DiagAddr);

  // The document store behind the content, the account store and the local file system.
  std::shared_ptr<store::DocumentStore> documents;
  if (auto st = store::OpenDocumentStore(CONFIGS, &documents, "VelmoraDB"); !st.ok()) {
    Panic("Initializing: cannot open the document store: " + st.message());
  }
  content::OpenCloudFileSystem(documents);

  // User settings stored through /vl/portal/updateUserConfigs.
  if (auto st = content::ApplyUserConfigs(*content::CLOUD_FILESYSTEM, CONFIGS); !st.ok()) {
    log::Error("reading the user settings: " + st.message());
    Panic("Initializing: failed to load user configs.");
  }

  // Locale.
  if (!global::Contains(global::SUPPORTED_LOCALES, CONFIGS.Locale)) {
    Panic(Sprintf("Locale '%s' is not supported.", CONFIGS.Locale.c_str()));
  }

  // Working directories.
  for (const std::string& dir : {CONFIGS.HlsConfig.WorkDir, CONFIGS.HlsConfig.HlsDir, CONFIGS.LedisDir}) {
    fs::create_directories(dir, ec);
  }

  // GPU probe: without a usable encoder the software one is used.
  if (!media::DetectGPU()) {
    if (CONFIGS.HlsConfig.UseGPU) {
      log::Warn("GPU processing will be disabled. Please make sure NVIDIA GPU card and its driver installed.");
    }
    CONFIGS.HlsConfig.UseGPU = false;
  }

  log::Info(Sprintf("Initializing: running with %u CPUs.", std::max(1u, std::thread::hardware_concurrency())));
  log::Info("Initializing: setting seed for random number generator.");
  std::srand(static_cast<unsigned>(std::chrono::system_clock::now().time_since_epoch().count()));

  // Accounts: the account store, the key-value store of sessions with the caches, and the
  // built-in account data.
  if (auto err = auth::OpenAuth(documents, CONFIGS)) Panic(*err);
  log::Info("Initializing: finish setting auth.");
  log::Info("Initializing: finish setting cache.");
  log::Info("Initializing: finish preparing env.");

  RouteOptions routes;
  log::Info("Initializing live...");
  routes.live = live::SyncManager::Create(runtime.Io());

  log::Info("Initializing local file system...");
  content::OpenLocalFileSystem(documents);

  log::Info("System initialization done.");

  // The HTTP front.
  auto router = BuildRouter(routes);
  net::HttpServer front(runtime, router);
  log::Info("Velmora Server is now ready!");
  try {
    front.Listen(CONFIGS.ServicePort);
  } catch (const std::exception& e) {
    Panic(e.what());
  }

  int sig = 0;
  sigwait(&stop_signals, &sig);
  log::Info(Sprintf("Stopping on signal %d.", sig));
  log::Flush();
  std::_Exit(0);
}

}  // namespace velmora::server
