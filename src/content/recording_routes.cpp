#include "content/recording_routes.h"

#include "content/content_models.h"
#include "content/library_common.h"
#include "core/strings.h"

namespace velmora::content {

void ListRecordingService(FileSystem& fs, Request& req, Response& res) {
  ListPagedService<Recording>(fs, req, res, "List recordings");
}

void RemoveRecordingService(FileSystem& fs, Request& req, Response& res) {
  const std::vector<std::string> ids = SplitIds(req.Value("ids"));
  if (!ids.empty()) {
    Recording r;
    r.SetStorageEngine(fs.GetStorageEngine());
    Status s = r.DeleteIds(ids);
    if (!s.ok()) return AnswerStoreFailure(res, "Remove recordings", s);
  }
  res.Status(200);
}

void RegisterRecordingRoutes(net::Router& router, Handler guard, std::shared_ptr<FileSystem> fs) {
  auto with = [fs](void (*service)(FileSystem&, Request&, Response&)) -> Handler {
    return [fs, service](Request& req, Response& res) { service(*fs, req, res); };
  };
  auto root = router.Root();
  root.POST("/recordings/list", guard, with(ListRecordingService));
  root.POST("/recordings/remove", guard, with(RemoveRecordingService));
  root.POST("/vl/storage/recordings/list", with(ListRecordingService));
}

}  // namespace velmora::content
