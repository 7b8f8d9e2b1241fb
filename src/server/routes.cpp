#include "server/routes.h"

#include <cassert>

#include "auth/account_routes.h"
#include "content/block_routes.h"
#include "content/image_routes.h"
#include "content/single_file_routes.h"
#include "devices/device_routes.h"
#include "live/live_routes.h"
#include "director/director_routes.h"
#include "media/hls_routes.h"
#include "media/media_uploads.h"
#include "site/portal_routes.h"
#include "content/app_routes.h"
#include "content/asset_routes.h"
#include "content/recording_routes.h"
#include "content/storage_routes.h"
#include "content/anchor_routes.h"
#include "exchange/social_routes.h"
#include "pipeline/recording_media.h"
#include "pipeline/recording_uploader.h"
#include "media/thumbnail.h"
#include "site/script_routes.h"

namespace velmora::server {

std::shared_ptr<net::Router> BuildRouter(const Dependencies& deps) {
  assert(deps.settings && deps.cloud_files && deps.accounts && deps.live);
  auto router = std::make_shared<net::Router>();
  Handler guard = auth::MakeAuthRequired(deps.accounts);

  // Accounts.
  auth::RegisterAccountRoutes(*router, deps.accounts, guard);

  // Images: guarded under /imagestore/get, open under the /vl paths.
  content::RegisterImageRoutes(*router, guard, deps.cloud_files);

  // Blocks, files and single files: guarded, with the open /vl/storage downloads and listing.
  content::RegisterBlockRoutes(*router, guard, deps.cloud_files);
  content::RegisterSingleFileRoutes(*router, guard, deps.cloud_files);

  // Static content: no account check, no listings.
  router->StaticFolder("/cloud", deps.public_dir + "/web");
  router->StaticFile("/favicon.ico", deps.public_dir + "/favicon.ico");

  // Server information.
  site::RegisterPortalRoutes(*router, deps.settings, deps.cloud_files, guard);

  // Live synchronisation.
  live::RegisterLiveRoutes(*router, deps.live);

  // Content library: applications and tags, assets, recordings (guarded, with their open
  // /vl/storage listings), and the open storage browsing over the server's own file system.
  content::RegisterAppRoutes(*router, guard, deps.cloud_files);
  content::RegisterAssetRoutes(*router, guard, deps.cloud_files);
  content::RegisterRecordingRoutes(*router, guard, deps.cloud_files);
  content::RegisterStorageRoutes(*router, deps.local_files ? deps.local_files : deps.cloud_files);
  // Anchor maps of the live rooms, kept in the local file system; open.
  content::RegisterAnchorRoutes(*router, deps.local_files ? deps.local_files : deps.cloud_files);

  // Social sharing; open.
  if (deps.social) {
    exchange::social::RegisterSocialRoutes(*router, deps.social);
  }
  // Device management, behind the access check.
  if (deps.devices) devices::InitManagementRouters(*router, deps.devices, guard);
  // Media: HLS streaming (open) and the media uploads and single-file edits (guarded).
  media::RegisterHlsRoutes(*router, deps.settings->HlsConfig.HlsDir);
  media::MediaServices media_services{deps.cloud_files, deps.settings, deps.self_url};
  if (!media_services.self_url) {
    media_services.self_url = [port = deps.settings->ServicePort] { return media::LoopbackBaseUrl(port); };
  }
  // Start-up passes the upload pool; a test that does not gets one pool shared by the media,
  // recording, asset and script uploads.
  const std::shared_ptr<util::Executor> upload_pool = deps.upload_pool ? deps.upload_pool : media::MakeUploadPool();
  media::RegisterMediaUploadRoutes(*router, guard, media_services, upload_pool);

  // Recordings: the commit (guarded, on the upload pool: it rebuilds the video and runs
  // ffmpeg) and the hand-over of a recorder on this machine (loopback peers only).
  content::RegisterRecordingCommitRoute(*router, guard, deps.cloud_files,
                                        pipeline::MakeRecordingMedia(deps.cloud_files, deps.settings->HlsConfig),
                                        upload_pool);
  if (deps.recordings) pipeline::RegisterReadyRoutes(*router, deps.recordings);
  // Director rooms; open.
  if (deps.director) director::RegisterDirectorRoutes(*router, deps.director);
  // Asset uploads and cover additions (guarded) and the director scripts: the guarded
  // cloud-style family over the cloud files, the server's own open family over the local
  // files. Uploads run on the upload pool; a script upload's commit goes where the front
  // listens, with the caller's credential (the configured token only for a caller with none,
  // on the open family).
  {
    content::RegisterAssetUploadRoutes(*router, guard, content::AssetUploads{deps.cloud_files, media::GenThumbnail},
                                       upload_pool);
    site::ScriptServices cloud_scripts{deps.cloud_files, media_services.self_url, ""};
    site::ScriptServices local_scripts{deps.local_files ? deps.local_files : deps.cloud_files, media_services.self_url,
                                       deps.settings->XToken};
    site::RegisterScriptRoutes(*router, guard, std::move(cloud_scripts), std::move(local_scripts), upload_pool);
  }

  return router;
}

}  // namespace velmora::server
