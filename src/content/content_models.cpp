/*
 * Stores, finds, counts and pages the documents of three content models through one shared
 * template, and sets up the indexes of their collections and a few others. The template does the
 * engine calls, while each model supplies its collection, its list filter and a field table that
 * turns it into a document and back. A model must have its engine set before a call, and its own
 * ID, app, category or tags pick what the call works on. Edits of an asset's contents and covers
 * read the asset, then write only if the lists still allow it, and start over when another writer
 * came first.
 */
#include "content/content_models.h"

#include <limits>

#include "core/log.h"
#include "core/strings.h"

namespace velmora::content {

using nlohmann::json;
using util::Form;

// Gives null, not an empty list, when nothing is left after trimming. Order and duplicates stay:
// {" a ", "", "a"} becomes {"a", "a"}.
StringList CleanTags(const std::vector<std::string>& tags) {
  std::vector<std::string> out;
  for (const auto& t : tags) {
    std::string_view trimmed = TrimSpace(t);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

template <class Model>
json Paging<Model>::ToJson() const {
  json data_json = json::array();
  for (const auto& m : data) data_json.push_back(m.ToJson());
  // The model decides how an empty page looks to clients: "data" is null when kNullWhenEmpty is
  // set, otherwise [].
  if (data.empty() && Model::kNullWhenEmpty) data_json = nullptr;
  return json{{"page", page}, {"perPage", perPage}, {"totalPage", totalPage}, {"totalHits", totalHits},
              {"data", std::move(data_json)}};
}

// A failure is logged here under the model's own prefix and still returned, so a caller that logs
// it too reports it twice.
template <class Model>
Status ContentModel<Model>::Save() {
  Status s = engine->Insert(Model::kCollection, self().ToDocument());
  if (!s.ok()) log::Error(std::string(Model::kSaveFailure) + s.message());
  return s;
}

template <class Model>
Status ContentModel<Model>::CheckExists(bool* exists) {
  return engine->CheckDoc(Model::kCollection, self().ID, exists);
}

// The fields are overwritten only after the document was found; on a failure the model keeps what
// it held.
template <class Model>
Status ContentModel<Model>::Fetch() {
  Document doc;
  Status s = engine->Get(Model::kCollection, self().ID, &doc);
  if (!s.ok()) return s;
  self().FromDocument(doc);
  return Status::OK();
}

template <class Model>
Status ContentModel<Model>::Delete() {
  return engine->Delete(Model::kCollection, self().ID);
}

// Works on the given ids alone: the model's own ID and filter fields play no part.
template <class Model>
Status ContentModel<Model>::DeleteIds(const std::vector<std::string>& ids) {
  return engine->Remove(Model::kCollection, {{"_id", {{"$in", ids}}}});
}

template <class Model>
Status ContentModel<Model>::Update(const Document& update) {
  return engine->Update(Model::kCollection, self().ID, update);
}

// Narrows a filter to documents that carry at least one of the model's tags. Null and empty tags
// add no condition, since an empty $in list would match no document at all.
template <class Model>
Document ContentModel<Model>::TagFilter(Document filter) const {
  const StringList& tags = self().Tags;
  if (tags && !tags->empty()) filter["tags"] = {{"$in", *tags}};
  return filter;
}

template <class Model>
Status ContentModel<Model>::CountWhere(const Document& filter, int64_t* count) {
  return engine->Count(Model::kCollection, filter, count);
}

// Reads one page, latest lastModifyTime first. Pages count from 1: page 3 of 20 skips 40
// documents. ListWhere checks the range before it calls this; a direct caller has to pass a page
// and perPage of at least 1 itself.
template <class Model>
Status ContentModel<Model>::PagingWhere(const Document& filter, int64_t page, int64_t perPage,
                                        std::vector<Model>* out) {
  std::vector<Document> docs;
  // A page so far out that its offset does not fit is past every document: an empty page.
  int64_t skip = 0;
  // On overflow the builtin leaves the wrapped product in skip, which could be negative or point
  // at a real page, so it is replaced by the largest offset.
  if (__builtin_mul_overflow(page - 1, perPage, &skip)) skip = std::numeric_limits<int64_t>::max();
  Status s = engine->PagingFindAndSort(Model::kCollection, filter, skip, perPage, &docs, "-lastModifyTime");
  if (!s.ok()) return s;
  // Cleared only once the query has succeeded, so a failed one leaves the caller's list alone.
  out->clear();
  for (const auto& d : docs) {
    Model m;
    // Each result gets this model's engine, so that the caller can update or delete it directly.
    m.engine = engine;
    m.FromDocument(d);
    out->push_back(std::move(m));
  }
  return Status::OK();
}

// Builds the page in a local and hands it over at the end, so *out is unchanged on a failure. The
// count and the page are two separate queries: a write between them can make totalHits disagree
// with the data.
template <class Model>
Status ContentModel<Model>::ListWhere(const Document& filter, int64_t page, int64_t perPage, Paging<Model>* out) {
  // Also keeps the division by perPage below from dividing by zero.
  if (page < 1 || perPage < 1) return Status::InvalidArgument("page and perPage must be at least 1");
  int64_t count = 0;
  Status s = CountWhere(filter, &count);
  if (!s.ok()) return s;
  Paging<Model> p;
  p.page = page;
  p.perPage = perPage;
  // Rounds up without a remainder test: with perPage 10, 20 hits give 19 / 10 + 1 = 2 pages and 21
  // hits give 20 / 10 + 1 = 3.
  p.totalPage = (count - 1) / perPage + 1;  // truncates toward zero: 0 hits give 1 page (0 when perPage is 1)
  p.totalHits = count;
  s = PagingWhere(filter, page, perPage, &p.data);
  if (!s.ok()) return s;
  *out = std::move(p);
  return Status::OK();
}

template <class Model>
Status ContentModel<Model>::Count(int64_t* count) {
  return CountWhere(self().ListFilter(), count);
}

template <class Model>
Status ContentModel<Model>::PagingList(int64_t page, int64_t perPage, std::vector<Model>* out) {
  return PagingWhere(self().ListFilter(), page, perPage, out);
}

template <class Model>
Status ContentModel<Model>::List(int64_t page, int64_t perPage, Paging<Model>* out) {
  return ListWhere(self().ListFilter(), page, perPage, out);
}

// For edits where a document that is already gone counts as done. A caller therefore can't tell
// from the status whether anything was changed.
template <class Model>
Status ContentModel<Model>::UpdateIgnoringMissing(const Document& update) {
  Status s = engine->Update(Model::kCollection, self().ID, update);
  return s.IsNotFound() ? Status::OK() : s;
}

// $addToSet skips tags the document already has; without $each the whole list would go in as a
// single element. The tags are stored as given, so trimming with CleanTags is up to the caller.
template <class Model>
Status ContentModel<Model>::AddTags(const std::vector<std::string>& tags) {
  return UpdateIgnoringMissing({{"$addToSet", {{"tags", {{"$each", tags}}}}},
                                {"$set", {{"lastModifyTime", NowNanos()}}}});
}

// $pull with $in takes out every occurrence of each listed tag; tags the document lacks are
// ignored.
template <class Model>
Status ContentModel<Model>::RemoveTags(const std::vector<std::string>& tags) {
  return UpdateIgnoringMissing({{"$pull", {{"tags", {{"$in", tags}}}}}, {"$set", {{"lastModifyTime", NowNanos()}}}});
}

// A blank name or description means "leave as it is", so neither can be cleared this way. Trimming
// is only for the test: " Map " is stored with its spaces. lastModifyTime moves even when both are
// blank.
template <class Model>
Status ContentModel<Model>::UpdateResourceMeta(const std::string& name, const std::string& description) {
  json set = {{"lastModifyTime", NowNanos()}};
  if (!TrimSpace(name).empty()) set["name"] = name;
  if (!TrimSpace(description).empty()) set["description"] = description;
  return UpdateIgnoringMissing({{"$set", std::move(set)}});
}

// The template bodies live in this source file, so other sources can link only against the models
// instantiated here. A new model needs both its Paging and its ContentModel line.
template struct Paging<SingleFile>;
template struct Paging<Asset>;
template struct Paging<Recording>;
template class ContentModel<SingleFile>;
template class ContentModel<Asset>;
template class ContentModel<Recording>;

// ---- SingleFile

Document SingleFile::ListFilter() const { return TagFilter({{"appId", AppId}, {"category", Category}}); }

// The category is part of the filter, so an id that belongs to another category is left in place.
Status SingleFile::DeleteIdsOfCategory(const std::vector<std::string>& ids, const std::string& category) {
  return engine->Remove(kCollection, {{"_id", {{"$in", ids}}}, {"category", category}});
}

// Matches on ID and category together, so a document of another category is not changed even when
// its ID is right.
Status SingleFile::UpdateOfCategory(const std::string& category, const Document& update) {
  return engine->UpdateSelfDefined(kCollection, {{"_id", ID}, {"category", category}}, update);
}

// One field table serves all three conversions; the Form picks the stored or the client layout,
// and documents are read back in the stored one.
Document SingleFile::ToDocument() const { return kSingleFileFields.Write(*this, Form::kStored); }
json SingleFile::ToJson() const { return kSingleFileFields.Write(*this, Form::kJson); }
void SingleFile::FromDocument(const Document& doc) { kSingleFileFields.ReadLenient(doc, Form::kStored, this); }

// ---- Asset

json AssetContent::ToJson() const { return kAssetContentFields.Write(*this, Form::kJson); }
void AssetContent::FromDocument(const Document& doc) { kAssetContentFields.ReadLenient(doc, Form::kStored, this); }

Document Asset::ListFilter() const { return TagFilter({{"appId", AppId}}); }

Status Asset::CountPlatform(const std::string& platform, int64_t* count) {
  Document f = ListFilter();
  // The dotted path reaches into the list: an asset matches when at least one of its contents has
  // the platform, on top of the app and tag conditions.
  f["contents.platform"] = platform;
  return CountWhere(f, count);
}

Status Asset::PagingListPlatform(int64_t page, int64_t perPage, const std::string& platform, std::vector<Asset>* out) {
  Document f = ListFilter();
  f["contents.platform"] = platform;
  return PagingWhere(f, page, perPage, out);
}

Status Asset::ListPlatform(int64_t page, int64_t perPage, const std::string& platform, Paging<Asset>* out) {
  Document f = ListFilter();
  f["contents.platform"] = platform;
  return ListWhere(f, page, perPage, out);
}

// Adds a content unless the asset has one for the same platform, which gives DuplicateKey. On
// success the model's Contents is still the list read before the write, without the new element.
Status Asset::AddContent(const AssetContent& content) {
  const json element = content.ToJson();
  // A few rounds at most: each lost round means another writer changed the contents, and
  // the next read shows whether that writer added this platform.
  for (int attempt = 0; attempt < 16; ++attempt) {
    Status s = GetAsset();
    if (!s.ok()) return s;
    if (Contents) {
      for (const auto& c : *Contents)
        if (c.Platform == content.Platform) return Status::DuplicateKey("the asset has a content for " + content.Platform);
    }
    if (Contents) {
      // Matches only while no element of contents has the platform.
      s = engine->UpdateSelfDefined(kCollection, {{"_id", ID}, {"contents.platform", {{"$nin", {content.Platform}}}}},
                                    {{"$push", {{"contents", element}}}});
    } else {
      // A list never set is null, onto which a push is refused: set the list instead, while
      // it is still unset.
      s = engine->UpdateSelfDefined(kCollection, {{"_id", ID}, {"contents", nullptr}},
                                    {{"$set", {{"contents", json::array({element})}}}});
    }
    // NotFound means the filter no longer matched, so the asset is read again; success and other
    // errors end the loop.
    if (!s.IsNotFound()) return s;
  }
  return Status::Aborted("the contents of asset " + ID + " kept changing");
}

// Replaces both lists by compare and set. change gets the current lists and two empty ones to
// fill, and returns false when there is nothing to write. It runs again in each round, so it must
// work from its arguments alone and not build on an earlier call.
Status Asset::RewriteCovers(
    const std::function<bool(const std::vector<std::string>&, const std::vector<std::string>&,
                             std::vector<std::string>*, std::vector<std::string>*)>& change) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    Status s = GetAsset();
    if (!s.ok()) return s;
    std::vector<std::string> covers, thumbnails;
    if (!change(Covers.value_or(std::vector<std::string>{}), Thumbnails.value_or(std::vector<std::string>{}), &covers,
                &thumbnails)) {
      return Status::OK();
    }
    // change sees a null list as empty, but the filter has to tell them apart: it compares with
    // the value exactly as it was read.
    auto stored = [](const StringList& list) { return list ? json(*list) : json(nullptr); };
    // If the covers were read as [a] and another writer has since made them [a, b], this matches
    // nothing and the next round starts from [a, b], so b is not lost.
    s = engine->UpdateSelfDefined(
        kCollection, {{"_id", ID}, {"covers", stored(Covers)}, {"thumbnails", stored(Thumbnails)}},
        {{"$set", {{"covers", covers}, {"thumbnails", thumbnails}}}});
    if (s.ok()) {
      Covers = std::move(covers);
      Thumbnails = std::move(thumbnails);
      return s;
    }
    if (!s.IsNotFound()) return s;
  }
  return Status::Aborted("the covers of asset " + ID + " kept changing");
}

// Removes every cover equal to coverId, ignoring case, with the thumbnail at the same index.
// Covers [A, B] with thumbnails [t1, t2, t3] become [B] and [t2, t3] when "a" is removed.
Status Asset::RemoveCover(const std::string& coverId) {
  return RewriteCovers([&](const std::vector<std::string>& old_covers, const std::vector<std::string>& old_thumbnails,
                           std::vector<std::string>* covers, std::vector<std::string>* thumbnails) {
    bool matched = false;
    for (size_t i = 0; i < old_covers.size(); ++i) {
      if (EqualsIgnoreCase(old_covers[i], coverId)) {
        matched = true;
      } else {
        covers->push_back(old_covers[i]);
        // The thumbnail list can be the shorter one; a cover without a thumbnail is kept all the
        // same.
        if (i < old_thumbnails.size()) thumbnails->push_back(old_thumbnails[i]);
      }
    }
    // An unknown cover is no error: nothing is written and the call returns OK.
    if (!matched) return false;
    // Thumbnails beyond the covers belong to no cover: they stay.
    for (size_t i = old_covers.size(); i < old_thumbnails.size(); ++i) thumbnails->push_back(old_thumbnails[i]);
    return true;
  });
}

// Appends without looking for duplicates: adding the same cover twice stores it twice.
Status Asset::AddCover(const std::string& coverId, const std::string& thumbnailId) {
  return RewriteCovers([&](const std::vector<std::string>& old_covers, const std::vector<std::string>& old_thumbnails,
                           std::vector<std::string>* covers, std::vector<std::string>* thumbnails) {
    *covers = old_covers;
    *thumbnails = old_thumbnails;
    covers->push_back(coverId);
    thumbnails->push_back(thumbnailId);
    return true;
  });
}

Document Asset::ToDocument() const { return kAssetFields.Write(*this, Form::kStored); }
json Asset::ToJson() const { return kAssetFields.Write(*this, Form::kJson); }
void Asset::FromDocument(const Document& doc) { kAssetFields.ReadLenient(doc, Form::kStored, this); }

// ---- Recording

Document Recording::ListFilter() const { return TagFilter({{"appId", AppId}}); }

// Loads the whole collection into memory at once, with no filter by app or tags and no paging.
Status Recording::ListAll(std::vector<Recording>* out) {
  std::vector<Document> docs;
  Status s = engine->Find(kCollection, std::nullopt, &docs);
  if (!s.ok()) return s;
  out->clear();
  for (const auto& d : docs) {
    Recording r;
    r.engine = engine;
    r.FromDocument(d);
    out->push_back(std::move(r));
  }
  return Status::OK();
}

Document Recording::ToDocument() const { return kRecordingFields.Write(*this, Form::kStored); }
json Recording::ToJson() const { return kRecordingFields.Write(*this, Form::kJson); }
void Recording::FromDocument(const Document& doc) { kRecordingFields.ReadLenient(doc, Form::kStored, this); }

// ---- Indexes

Status EnsureIndexes(DocumentStore& db) {
  struct Row {
    const char* collection;
    std::vector<std::string> keys;
    // Uniqueness covers the keys taken together: two apps may use the same roomName, but one app
    // can't have it twice.
    bool unique;
    bool sparse;
  };
  const Row rows[] = {
      {kSingleFileCollection, {"ownerId"}, false, true},
      {kSingleFileCollection, {"appId"}, false, true},
      {kSingleFileCollection, {"category"}, false, true},
      {kSingleFileCollection, {"isPublished"}, false, true},
      {kSingleFileCollection, {"tags"}, false, false},
      {kSingleFileCollection, {"-createTime"}, false, true},
      {kSingleFileCollection, {"-lastModifyTime"}, false, true},
      {kAssetCollection, {"name"}, false, true},
      {kAssetCollection, {"appId"}, false, true},
      {kAssetCollection, {"client"}, false, false},
      {kAssetCollection, {"ownerId"}, false, false},
      {kAssetCollection, {"isPublished"}, false, true},
      {kAssetCollection, {"tags"}, false, false},
      {kAssetCollection, {"contents.platform"}, false, true},
      {kAssetCollection, {"-createTime"}, false, true},
      {kAssetCollection, {"-lastModifyTime"}, false, true},
      {kRecordingCollection, {"recorderId"}, false, false},
      {kRecordingCollection, {"appId"}, false, true},
      {kRecordingCollection, {"client"}, false, false},
      {kRecordingCollection, {"isPublished"}, false, true},
      {kRecordingCollection, {"tags"}, false, false},
      {kRecordingCollection, {"size"}, false, true},
      {kRecordingCollection, {"recordTime"}, false, true},
      {kRecordingCollection, {"-createTime"}, false, true},
      {kRecordingCollection, {"-lastModifyTime"}, false, true},
      {kAnchorCollection, {"appId", "roomName"}, true, true},
      {kAppCollection, {"appName"}, true, true},
      {kAppCollection, {"appRooms.roomId"}, false, true},
      {kAppCollection, {"appRooms.name"}, false, true},
      {kAppCollection, {"-createTime"}, false, true},
      {kAppCollection, {"-lastModifyTime"}, false, true},
      {kTagCollection, {"appId", "category"}, true, true},
      {kTagCollection, {"tags"}, false, false},
      {kTagCollection, {"-createTime"}, false, true},
      {kTagCollection, {"-lastModifyTime"}, false, true},
  };
  // Stops the build when a row is added or dropped without changing this count, so the index set
  // can't change unnoticed.
  static_assert(sizeof(rows) / sizeof(rows[0]) == 35);
  for (const auto& r : rows) {
    store::IndexSpec spec;
    spec.keys = r.keys;
    spec.unique = r.unique;
    spec.sparse = r.sparse;
    spec.background = true;
    Status s = db.EnsureIndex(r.collection, spec);
    // The first failure ends the run: indexes from earlier rows stay, later rows are not tried.
    if (!s.ok()) return s;
  }
  return Status::OK();
}

}  // namespace velmora::content
