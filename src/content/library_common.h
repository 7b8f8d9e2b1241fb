// Pieces shared by the content library routes (applications and tags, assets, recordings,
// storage browsing): request values of the listings, the id pattern of applications, the
// model a category names, and the streamed download of a stored file with its true length
// and a safe attachment name.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "content/block_file_system.h"
#include "content/content_models.h"
#include "core/request.h"
#include "core/response.h"
#include "core/strings.h"

namespace velmora::content {

inline constexpr const char* kJsonType = "application/json; charset=utf-8";

// Whether s holds a run of 3 to 15 letters, digits or underscores (the pattern
// "[a-zA-Z0-9_]{3,15}" searched, not anchored: "a-bcd" passes on "bcd").
bool HasAppIdRun(std::string_view s);

// Fields of a JSON request body: null leaves *out as it is (true); a value of another kind
// than asked for is false. An integer must fit in int64.
bool ReadString(const nlohmann::json& v, std::string* out);
bool ReadInt(const nlohmann::json& v, int64_t* out);

// A JSON request body whose keys count in any letter case: fn gets each key lower-cased with
// its value and answers whether the value was acceptable. A null body has no keys (true);
// a body that does not parse, is no object, or has a value fn refuses is false.
bool ReadKeysAnyCase(const std::string& body,
                     const std::function<bool(const std::string& key, const nlohmann::json& v)>& fn);

// An integer value of a form: empty is 0; otherwise an optional sign and decimal digits.
bool ParseFormInt(std::string_view text, int64_t* out);

// The values of a paged listing.
struct ListValues {
  std::string appId;
  std::string platform;
  std::string tags;  // comma-separated
  int64_t page = 0;
  int64_t perPage = 0;
};

// Reads appId, platform, tags, page and perPage from the form and query values or, with
// json_body and a body of Content-Type application/json, from that body's keys (matched
// without regard to case). false when a body does not decode or a number is not an integer.
bool ReadListValues(const Request& req, bool json_body, ListValues* out);

// A page below 1 becomes 1; a perPage below 1 becomes 15, above 100 becomes 100.
void ClampPaging(ListValues* v);

// The elements of a comma-separated list, trimmed, blanks dropped.
std::vector<std::string> SplitIds(std::string_view list);

// The Content-Disposition of an attachment named name: "attachment; filename=" and the name
// itself when it is an HTTP token; otherwise the name quoted with its quotes and backslashes
// escaped, and for a name with bytes beyond ASCII also "filename*=UTF-8''" and the name
// percent-encoded (the quoted form then carries '_' for each such byte). Control characters
// never reach the header.
std::string ContentDisposition(const std::string& name);

// The number of content bytes the blocks hold, as stored (not as any document states it); a
// block not stored is NotFound. Opens each block once: a block file is only looked at, a
// block kept in its document is read (one at a time).
Status StoredSize(FileSystem& fs, const std::vector<std::string>& blocks, uint64_t* size);

// A streamed body of the blocks in order with a known length (sent as Content-Length): the
// block download body of the file routes, cut at size and ended with an error when the
// blocks give fewer bytes than size, so a short answer never looks whole.
std::unique_ptr<BodySource> SizedBlocksBodySource(std::shared_ptr<FileSystem> fs, std::vector<std::string> blocks,
                                                  uint64_t size);

// Runs f on the model a category names, with its store and id set: "asset" an Asset,
// "record" a Recording, any other category a SingleFile ("recording" among them).
template <class F>
Status WithCategoryModel(const std::string& category, const std::shared_ptr<DocumentStore>& engine,
                         const std::string& id, F&& f) {
  auto run = [&](auto model) {
    model.SetStorageEngine(engine);
    model.ID = id;
    return f(model);
  };
  if (category == "asset") return run(Asset{});
  if (category == "record") return run(Recording{});
  return run(SingleFile{});
}

// Logs "<what> failed, error: <message>" at ERROR and answers a bare 500.
void AnswerStoreFailure(Response& res, const std::string& what, const Status& s,
                        const std::source_location& where = std::source_location::current());

// A paged listing of one model (Asset or Recording) of an application, answered plain:
// appId and the paging values from the form, query or JSON body; a missing appId is
// "missing parameters", a blank one "invalid parameters" (400); tags filter; a store failure
// is logged with what and answered 500; else 200 with the page as JSON.
template <typename Model>
void ListPagedService(FileSystem& fs, Request& req, Response& res, const char* what) {
  ListValues v;
  if (!ReadListValues(req, true, &v) || v.appId.empty()) {
    res.Text(400, "missing parameters");
    return;
  }
  if (TrimSpace(v.appId).empty()) {
    res.Text(400, "invalid parameters");
    return;
  }
  ClampPaging(&v);
  Model m;
  m.SetStorageEngine(fs.GetStorageEngine());
  m.AppId = v.appId;
  m.Tags = CleanTags(Split(v.tags, ','));
  Paging<Model> out;
  Status s = m.List(v.page, v.perPage, &out);
  if (!s.ok()) return AnswerStoreFailure(res, std::string(what) + " of " + v.appId, s);
  res.Write(200, kJsonType, out.ToJson().dump());
}

}  // namespace velmora::content
