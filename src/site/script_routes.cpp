/*
 * Stores, lists, replaces and removes script files in two answer forms: plain HTTP statuses and
 * bodies, or the JSON envelope. An upload first streams its part into the block store and then
 * commits a record that carries the resulting hash; an update checks the record, stores the new
 * content and then changes the record. List, remove and update work on SingleFile records directly
 * and pass kScriptCategory to stay within scripts. RegisterScriptRoutes binds the same service
 * functions to two ScriptServices, one behind the guard and one open.
 */
#include "site/script_routes.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>
#include <vector>

#include "content/content_models.h"
#include "content/library_common.h"
#include "content/single_file_routes.h"
#include "core/envelope.h"
#include "core/global.h"
#include "core/log.h"
#include "core/strings.h"
#include "util/clock.h"
#include "util/encoding.h"

namespace velmora::site {

using content::SingleFile;
using nlohmann::json;
using nlohmann::ordered_json;
using util::Status;

namespace {

// The last element of a client's file name ("C:\a\b.json" and "a/b.json" give "b.json").
std::string BaseFileName(const std::string& name) {
  // Both separators count, whatever system the server runs on. npos means the name has none, and a
  // name that ends in one gives an empty string.
  const size_t cut = name.find_last_of("/\\");
  return cut == std::string::npos ? name : name.substr(cut + 1);
}

bool IsScriptFileName(const std::string& base) {
  const size_t dot = base.rfind('.');
  // The last dot decides and stays in the extension: "a.b.JSON" gives ".json", and a name without
  // a dot gives an empty extension.
  const std::string ext = dot == std::string::npos ? std::string() : ToLower(base.substr(dot));
  return global::Contains(global::SCRIPT_FILE_EXTENSIONS, ext);
}

// A refused request: 400 or 10400, with the reason logged when there is one.
void BadRequest(ScriptAnswers answers, Response& res, const std::string& log_line = "") {
  if (!log_line.empty()) log::Error(log_line);
  if (answers == ScriptAnswers::kPlain) {
    res.Status(400);
  } else {
    cons::WriteJson(res, cons::BAD_REQUEST);
  }
}

// A failure of the server: logged, then 500 or 10500.
void Failed(ScriptAnswers answers, Response& res, const std::string& what, const Status& s) {
  if (answers == ScriptAnswers::kPlain) {
    log::Error(what + " failed, error: " + s.message());
    res.Status(500);
  } else {
    cons::WriteInternalError(res, what + " failed", s);
  }
}

void Done(ScriptAnswers answers, Response& res) {
  if (answers == ScriptAnswers::kPlain) {
    res.Status(200);
  } else {
    cons::WriteJson(res, cons::SUCCEEDED);
  }
}

// The one script part of an upload or update, checked; null when the request was refused.
const UploadedFile* ScriptPart(ScriptAnswers answers, const Request& req, Response& res, const char* action) {
  if (!req.form) {
    BadRequest(answers, res, std::string(action) + " script, the body is not a readable multipart form.");
    return nullptr;
  }
  const std::vector<const UploadedFile*> parts = req.Files("file");
  // A form without a part named file is refused here too, with the same message; past this check
  // front() is valid.
  if (parts.size() != 1) {
    BadRequest(answers, res, "Can upload only one file at a time");
    return nullptr;
  }
  if (!IsScriptFileName(BaseFileName(parts.front()->filename))) {
    BadRequest(answers, res, "Bad format json file");
    return nullptr;
  }
  return parts.front();
}

// Streams the part into the block store (the same blocks and file hash as storing its bytes
// at once, without holding them in memory).
Status StorePart(content::FileSystem& fs, const UploadedFile& part, std::string* hash) {
  std::unique_ptr<std::istream> in = part.Open();
  // A null pointer and a stream that failed to open both end here, so SaveStreamFile is given a
  // usable stream.
  if (!in || !*in) return Status::IOError("cannot open the uploaded file " + part.filename);
  std::vector<std::string> blocks;
  return fs.SaveStreamFile(*in, hash, &blocks);
}

}  // namespace

void UploadScriptService(const ScriptServices& s, ScriptAnswers answers, Request& req, Response& res) {
  const UploadedFile* part = ScriptPart(answers, req, res, "Upload");
  if (part == nullptr) return;
  const std::string file_name = BaseFileName(part->filename);
  std::string hash;
  // The content goes in first because the commit below needs its hash; a failure here returns
  // before any commit is made.
  if (Status st = StorePart(*s.fs, *part, &hash); !st.ok()) return Failed(answers, res, "Upload script " + file_name, st);

  media::CommitRequest c;
  c.appId = req.Value("appId");
  c.category = kScriptCategory;
  c.fileName = file_name;
  c.description = req.Value("description");
  c.fileSize = static_cast<int64_t>(part->Size());
  c.fileHash = hash;
  c.tags = req.Value("tags");
  // The caller's own xtoken and Cookie travel with the commit, next to the service token, because
  // helpCommitSingleFile is given only self_url and this struct and does not see req.
  c.xtoken = req.headers.Get("xtoken");
  c.cookie = req.headers.Get("Cookie");
  c.service_xtoken = s.service_xtoken;
  std::string answer;
  Status committed = media::helpCommitSingleFile(s.self_url, c, &answer);
  if (answers == ScriptAnswers::kPlain) {
    if (!committed.ok()) {
      log::Error("Upload script " + file_name + ", commit failed, error: " + committed.message());
      res.Text(500, committed.message());
      return;
    }
    res.Text(200, std::move(answer));
    return;
  }
  if (!committed.ok()) return cons::WriteInternalError(res, "Upload script " + file_name + ", commit failed", committed);
  // The plain form passes the commit's answer on unchanged; here it becomes Base64 text inside the
  // envelope data.
  cons::WriteJsonData(res, cons::SUCCEEDED, util::Base64Encode(answer));
}

void ListScriptService(const ScriptServices& s, ScriptAnswers answers, Request& req, Response& res) {
  const bool plain = answers == ScriptAnswers::kPlain;
  content::ListValues v;
  if (!content::ReadListValues(req, plain, &v) || v.appId.empty()) {
    if (plain) return res.Text(400, "missing parameters");
    return BadRequest(answers, res, "List scripts, missing parameters");
  }
  // An appId of blanks only, such as "  ", gets past the empty test above and is refused here.
  // Trimming serves the test alone: the query uses v.appId untrimmed.
  if (TrimSpace(v.appId).empty()) {
    if (plain) return res.Text(400, "invalid parameters");
    return BadRequest(answers, res);
  }
  content::ClampPaging(&v);
  SingleFile f;
  f.SetStorageEngine(s.fs->GetStorageEngine());
  f.AppId = v.appId;
  f.Category = kScriptCategory;
  f.Tags = content::CleanTags(Split(v.tags, ','));
  content::Paging<SingleFile> page;
  if (Status st = f.List(v.page, v.perPage, &page); !st.ok()) return Failed(answers, res, "List scripts of " + v.appId, st);
  const json doc = page.ToJson();
  if (plain) return res.Write(200, content::kJsonType, doc.dump());
  // ordered_json keeps the keys in the order written here, while json sorts them. The items are
  // taken from doc through text, so their own keys arrive sorted.
  const ordered_json data = {{"page", page.page},
                             {"perPage", page.perPage},
                             {"totalPage", page.totalPage},
                             {"totalHits", page.totalHits},
                             {"data", ordered_json::parse(doc["data"].dump())}};
  cons::WriteJsonData(res, cons::SUCCEEDED, data);
}

void RemoveScriptService(const ScriptServices& s, ScriptAnswers answers, Request& req, Response& res) {
  const std::vector<std::string> ids = content::SplitIds(req.Value("ids"));
  // With no ids nothing is deleted and the request still succeeds.
  if (!ids.empty()) {
    SingleFile f;
    f.SetStorageEngine(s.fs->GetStorageEngine());
    // The category goes along with the ids so that the id of another kind of file is not deleted
    // through this route.
    if (Status st = f.DeleteIdsOfCategory(ids, kScriptCategory); !st.ok()) return Failed(answers, res, "Remove scripts", st);
  }
  Done(answers, res);
}

void UpdateScriptService(const ScriptServices& s, ScriptAnswers answers, Request& req, Response& res) {
  const UploadedFile* part = ScriptPart(answers, req, res, "Update");
  if (part == nullptr) return;
  const std::string file_id = req.Value("fileId");
  SingleFile f;
  f.SetStorageEngine(s.fs->GetStorageEngine());
  f.ID = file_id;
  // The id comes from the client, so the loaded record must be a script before anything is stored.
  // For a record of another category st is ok, and the reason is built from f.Category instead.
  if (Status st = f.Get(); !st.ok() || f.Category != kScriptCategory) {
    const std::string why = st.ok() ? "it is a file of category " + f.Category : st.message();
    return BadRequest(answers, res, "Update script, no script " + file_id + ": " + why);
  }
  std::string hash;
  // New content is stored before the record changes; if storing fails, the record still points at
  // the old hash.
  if (Status st = StorePart(*s.fs, *part, &hash); !st.ok()) return Failed(answers, res, "Update script " + file_id, st);
  const json set = {{"name", BaseFileName(part->filename)},
                    {"size", static_cast<int64_t>(part->Size())},
                    {"hash", hash},
                    {"lastModifyTime", util::NowNanos()}};
  // The category is given again because the record may change between Get and this write; not
  // found then means it went away meanwhile, and is answered as a bad request.
  Status st = f.UpdateOfCategory(kScriptCategory, {{"$set", set}});
  if (st.IsNotFound()) return BadRequest(answers, res, "Update script, script " + file_id + " was removed meanwhile");
  if (!st.ok()) return Failed(answers, res, "Update script " + file_id, st);
  Done(answers, res);
}

void RegisterScriptRoutes(net::Router& router, Handler guard, ScriptServices cloud, ScriptServices local,
                          std::shared_ptr<util::Executor> pool) {
  auto cloud_s = std::make_shared<const ScriptServices>(std::move(cloud));
  auto local_s = std::make_shared<const ScriptServices>(std::move(local));
  using Service = void (*)(const ScriptServices&, ScriptAnswers, Request&, Response&);
  auto bind = [](std::shared_ptr<const ScriptServices> s, ScriptAnswers answers, Service service) -> Handler {
    // s is copied into the handler, so the services live as long as the handler does.
    return [s, answers, service](Request& req, Response& res) { service(*s, answers, req, res); };
  };
  auto download = [](std::shared_ptr<content::FileSystem> fs) -> Handler {
    return [fs](Request& req, Response& res) { content::DownloadSingleFileService(fs, req, res); };
  };

  // Cloud-style, plain answers, behind the access check.
  media::AddPooledPost(router, "/director/scripts/upload", guard, bind(cloud_s, ScriptAnswers::kPlain, UploadScriptService),
                       pool);
  net::Group cloud_routes = router.Sub("/director/scripts");
  cloud_routes.POST("/list", guard, bind(cloud_s, ScriptAnswers::kPlain, ListScriptService));
  cloud_routes.POST("/remove", guard, bind(cloud_s, ScriptAnswers::kPlain, RemoveScriptService));
  cloud_routes.GET("/download", guard, download(cloud_s->fs));
  cloud_routes.POST("/update", guard, bind(cloud_s, ScriptAnswers::kPlain, UpdateScriptService));

  // The server's own, in the envelope, open; the upload on the pool as well.
  net::Route upload;
  upload.method = "POST";
  upload.pattern = "/vl/director/script/upload";
  // The chain holds the service alone, without guard, and runner sends it to the pool, because the
  // service stores the whole upload before it answers.
  upload.chain = {bind(local_s, ScriptAnswers::kEnvelope, UploadScriptService)};
  upload.runner = pool;
  router.Add(std::move(upload));
  net::Group local_routes = router.Sub("/vl/director/script");
  local_routes.GET("/list", bind(local_s, ScriptAnswers::kEnvelope, ListScriptService));
  local_routes.POST("/remove", bind(local_s, ScriptAnswers::kEnvelope, RemoveScriptService));
  local_routes.GET("/download", download(local_s->fs));
  local_routes.POST("/update", bind(local_s, ScriptAnswers::kEnvelope, UpdateScriptService));
}

}  // namespace velmora::site
