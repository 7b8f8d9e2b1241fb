/*
 * Answers the application and tag requests by turning form values into one model call and its
 * Status into an HTTP answer. Handlers that take values check them first, so a 400 leaves the
 * store untouched. Each handler builds a fresh record and gives it the file system's storage
 * engine before calling it; the file system is what requests share. Store failures without an
 * answer of their own go to AnswerStoreFailure with a text naming the operation. RegisterAppRoutes
 * must run for any of these handlers to be reachable through the router.
 */
#include "content/app_routes.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "content/app_models.h"
#include "content/content_models.h"
#include "content/library_common.h"
#include "core/log.h"
#include "core/strings.h"
#include "util/ids.h"

namespace velmora::content {

using nlohmann::json;

namespace {

// Counted in bytes, not characters: seven characters of three UTF-8 bytes each make 21 and are
// refused.
constexpr size_t kMaxTagBytes = 20;

bool Blank(std::string_view s) { return TrimSpace(s).empty(); }

// Adds (or removes) the tags of the "tags" value on the document of the model "category"
// names.
void ChangeFileTags(FileSystem& fs, Request& req, Response& res, bool add) {
  const std::string id = req.Value("id");
  const std::string category = req.Value("category");
  const std::string tags_value = req.Value("tags");
  // No value comes back when nothing is left, so " , " is refused below, and the lambda can read
  // *tags without a test of its own.
  StringList tags = CleanTags(Split(tags_value, ','));
  if (Blank(id) || Blank(category) || !tags) {
    res.Status(400);
    return;
  }
  // The auto parameter lets one lambda serve each model type WithCategoryModel may pass, so every
  // such type must offer both AddTags and RemoveTags.
  Status s = WithCategoryModel(category, fs.GetStorageEngine(), id, [&](auto& model) {
    return add ? model.AddTags(*tags) : model.RemoveTags(*tags);
  });
  if (!s.ok()) return AnswerStoreFailure(res, std::string(add ? "Add" : "Remove") + " tags of " + id, s);
  res.Status(200);
}

}  // namespace

void ListAppService(FileSystem& fs, Request&, Response& res) {
  // This record only carries the engine; the results go into a separate list.
  Apps apps;
  apps.engine = fs.GetStorageEngine();
  std::vector<Apps> all;
  Status s = apps.GetAll(&all);
  if (!s.ok()) return AnswerStoreFailure(res, "List apps", s);
  // Starts as an array because a default json value is null: with no applications the body is []
  // and not null.
  json out = json::array();
  for (const auto& a : all) out.push_back(a.ToJson());
  res.Write(200, kJsonType, out.dump());
}

void AddAppService(FileSystem& fs, Request& req, Response& res) {
  const std::string app_name = req.Value("appName");
  const std::string app_id = req.Value("appId");
  if (!HasAppIdRun(app_id) || Blank(app_name)) {
    res.Status(400);
    return;
  }
  // One reading of the clock serves the room and both application times, so the three are equal on
  // a new application.
  const int64_t now = NowNanos();
  AppRoom room;
  room.RoomId = util::GenUniqueString(8);
  room.Name = "Garden of Eden";
  room.Description = "The beginning of lives!";
  // Set to an empty map, which differs from unset; the application's own Posters and Meta are left
  // unset.
  room.Meta = std::map<std::string, std::string>{};
  room.CreateTime = now;
  Apps app;
  app.engine = fs.GetStorageEngine();
  app.Id = app_id;
  app.AppName = app_name;
  app.Rooms = std::vector<AppRoom>{std::move(room)};
  app.CreateTime = now;
  app.LastModifyTime = now;
  Status s = app.Insert();
  // Tested before the general failure, since a duplicate is also not ok and would otherwise be
  // answered as a store failure. The text names both values because the status does not tell which
  // one clashed.
  if (s.IsDuplicateKey()) {
    res.Text(409, "app id '" + app_id + "' or app name '" + app_name + "' already exists.");
    return;
  }
  if (!s.ok()) return AnswerStoreFailure(res, "Add app " + app_id, s);
  res.Status(200);
}

void RemoveAppService(FileSystem& fs, Request& req, Response& res) {
  const std::string app_id = req.Value("appId");
  if (Blank(app_id)) {
    res.Status(400);
    return;
  }
  Apps app;
  app.engine = fs.GetStorageEngine();
  app.Id = app_id;
  // This deletes from the application collection only; the tag documents of the application live
  // in another collection and are not touched.
  Status s = app.DeleteId();
  if (!s.ok()) return AnswerStoreFailure(res, "Remove app " + app_id, s);
  res.Status(200);
}

void ListTagsService(FileSystem& fs, Request& req, Response& res) {
  const std::string app_id = req.Value("appId");
  const std::string category = req.Value("category");
  if (Blank(app_id) || Blank(category)) {
    res.Status(400);
    return;
  }
  Tags tags;
  tags.engine = fs.GetStorageEngine();
  std::vector<std::string> out;
  Status s = tags.ListTags(app_id, category, &out);
  if (!s.ok()) return AnswerStoreFailure(res, "List tags of " + app_id + ":" + category, s);
  // The inner pair of a string and a value makes this an object, so an empty list gives
  // {"tags":[]}.
  res.Write(200, kJsonType, json{{"tags", out}}.dump());
}

void AddTagService(FileSystem& fs, Request& req, Response& res) {
  const std::string app_id = req.Value("appId");
  const std::string category = req.Value("category");
  const std::string tag = req.Value("tag");
  if (Blank(app_id) || Blank(category) || Blank(tag)) {
    res.Status(400);
    return;
  }
  // Measured on the value as sent: 18 letters followed by three spaces are 21 bytes and are
  // refused, although the trimmed tag would fit.
  if (tag.size() > kMaxTagBytes) {
    res.Text(400, "Tag '" + tag + "' is too long.");
    return;
  }
  Tags tags;
  tags.engine = fs.GetStorageEngine();
  Status s = tags.AddTag(app_id, category, std::string(TrimSpace(tag)));
  if (!s.ok()) return AnswerStoreFailure(res, "Add tag to " + app_id + ":" + category, s);
  res.Status(200);
}

void RemoveTagService(FileSystem& fs, Request& req, Response& res) {
  const std::string app_id = req.Value("appId");
  const std::string category = req.Value("category");
  const std::string tag = req.Value("tag");
  if (Blank(app_id) || Blank(category) || Blank(tag)) {
    res.Status(400);
    return;
  }
  Tags tags;
  tags.engine = fs.GetStorageEngine();
  // Trimmed as in AddTagService, so " red " removes the entry that " red " once added as "red".
  Status s = tags.RemoveTag(app_id, category, std::string(TrimSpace(tag)));
  if (!s.ok()) return AnswerStoreFailure(res, "Remove tag from " + app_id + ":" + category, s);
  res.Status(200);
}

void AddFileTagsService(FileSystem& fs, Request& req, Response& res) { ChangeFileTags(fs, req, res, true); }

void RemoveFileTagsService(FileSystem& fs, Request& req, Response& res) { ChangeFileTags(fs, req, res, false); }

void RegisterAppRoutes(net::Router& router, Handler guard, std::shared_ptr<FileSystem> fs) {
  // Binds a service to the file system. The shared pointer is copied into each handler, so the
  // file system lives at least as long as the routes that use it.
  auto with = [fs](void (*service)(FileSystem&, Request&, Response&)) -> Handler {
    return [fs, service](Request& req, Response& res) { service(*fs, req, res); };
  };
  auto root = router.Root();
  root.POST("/apps/list", guard, with(ListAppService));
  root.POST("/apps/add", guard, with(AddAppService));
  root.POST("/apps/remove", guard, with(RemoveAppService));
  root.POST("/vl/storage/apps/list", with(ListAppService));
  root.POST("/tags/list", guard, with(ListTagsService));
  root.POST("/tags/add", guard, with(AddTagService));
  root.POST("/tags/remove", guard, with(RemoveTagService));
  root.POST("/tags/file/add", guard, with(AddFileTagsService));
  root.POST("/tags/file/remove", guard, with(RemoveFileTagsService));
}

}  // namespace velmora::content
