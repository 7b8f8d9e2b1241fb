// The route table of the HTTP front, built from the services start-up made.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/config.h"
#include "net/router.h"

namespace velmora::store {
class DocumentStore;
}
namespace velmora::content {
class FileSystem;
}
namespace velmora::auth {
class AuthService;
}
namespace velmora::live {
class SyncManager;
}
namespace velmora::net {
class Runtime;
}
namespace velmora::exchange {
class UploadMgr;
}
namespace velmora::exchange::social {
struct SocialContext;
}
namespace velmora::devices {
struct DeviceServices;
}

namespace velmora::media {
class TranscodeMgr;
}
namespace velmora::util {
class Executor;
}
namespace velmora::pipeline {
class RecordingUploader;
}
namespace velmora::metrics {
class ServerMetrics;
}
namespace velmora::director {
class SyncManager;
}

namespace velmora::server {

// What the route families need, built once by start-up (or by a test) and passed in. The
// handlers capture what they use, so everything here lives as long as the router does;
// nothing is read from process-wide state.
struct Dependencies {
  std::string public_dir = "./public";            // holds web/ (served under /cloud) and favicon.ico
  std::shared_ptr<const ServiceConfigs> settings;  // the read-only settings snapshot
  std::shared_ptr<store::DocumentStore> documents; // the document store under everything below
  std::shared_ptr<content::FileSystem> cloud_files;  // blocks of the content services
  std::shared_ptr<content::FileSystem> local_files;  // blocks of the server's own services
  std::shared_ptr<auth::AuthService> accounts;     // accounts, sessions, the access check
  std::shared_ptr<live::SyncManager> live;         // live rooms
  net::Runtime* runtime = nullptr;                 // I/O threads and worker pool (not owned)
  std::shared_ptr<exchange::UploadMgr> uploads;    // pushes local files to the cloud server
  // Social sharing: the local files, the queue to the social cloud and the thumbnail makers;
  // without it the /vl/social routes are not added.
  std::shared_ptr<const exchange::social::SocialContext> social;
  std::shared_ptr<devices::DeviceServices> devices;  // headsets and their applications (/vl/mgr)
  // Media: the transcode workers; the pool the media uploads run on (null: BuildRouter makes
  // one); the front's own base URL for the uploads' loopback commit (null: from
  // service_port, 127.0.0.1 when the front listens on every interface).
  std::shared_ptr<media::TranscodeMgr> transcodes;
  std::shared_ptr<util::Executor> upload_pool;
  std::function<std::string()> self_url;
  // The recording pipeline; without it the recorder's hand-over route is not added.
  std::shared_ptr<pipeline::RecordingUploader> recordings;
  // What the server counts, shown on the diagnostics listener (null: nothing counted).
  std::shared_ptr<metrics::ServerMetrics> metrics;
  // Director rooms; without it the /vl/director/room routes are not added.
  std::shared_ptr<director::SyncManager> director;
};

// Builds every route in registration order: account, image, block/file and single-file
// routes, the static folder and favicon, the /vl/portal group, the live routes, then the anchor
// map routes (over local_files, else cloud_files) and the social routes (when social is
// set). settings, cloud_files, accounts and
// live must be set (a programming fault otherwise); guarded routes run behind the access
// check of accounts.
std::shared_ptr<net::Router> BuildRouter(const Dependencies& deps);

}  // namespace velmora::server
