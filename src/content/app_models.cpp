/*
 * Turns application, tag-list and image-metadata records into documents and JSON, and runs their
 * store operations. Each conversion goes through the field table of its type, and the form
 * argument alone decides between the stored and the JSON shape. Store methods work through the
 * record's engine, so a caller sets it before the first of them; conversions do without it.
 * Several methods turn an expected store outcome, such as a missing or already present document,
 * into success, so check the mapping before relying on a status.
 */
#include "content/app_models.h"

#include "content/content_models.h"
#include "core/log.h"
#include "core/strings.h"
#include "util/encoding.h"

namespace velmora::content {

using nlohmann::json;
using util::Form;

// ---- Apps

json AppRoom::ToJson() const { return kAppRoomFields.Write(*this, Form::kJson); }
void AppRoom::FromDocument(const Document& doc) { kAppRoomFields.ReadLenient(doc, Form::kStored, this); }

Document Apps::ToDocument() const { return kAppsFields.Write(*this, Form::kStored); }
json Apps::ToJson() const { return kAppsFields.Write(*this, Form::kJson); }
void Apps::FromDocument(const Document& doc) { kAppsFields.ReadLenient(doc, Form::kStored, this); }

Status Apps::Insert() { return engine->Insert(kAppCollection, ToDocument()); }

Status Apps::DeleteId() {
  Status s = engine->Delete(kAppCollection, Id);
  // Makes removal repeatable: deleting the same id twice gives OK both times.
  return s.IsNotFound() ? Status::OK() : s;
}

Status Apps::GetAll(std::vector<Apps>* out) {
  std::vector<Document> docs;
  Status s = engine->Find(kAppCollection, std::nullopt, &docs);
  if (!s.ok()) return s;
  // Cleared only after the query succeeded, so a failed call leaves the caller's list as it was.
  out->clear();
  for (const auto& d : docs) {
    Apps a;
    // The field table has no engine entry, so FromDocument cannot fill it; without this line the
    // returned records could not reach the store.
    a.engine = engine;
    a.FromDocument(d);
    out->push_back(std::move(a));
  }
  return Status::OK();
}

// ---- Tags

std::string TagsId(const std::string& appId, const std::string& category) {
  return util::MD5Encode(appId + ":" + category);
}

Document Tags::ToDocument() const { return kTagsFields.Write(*this, Form::kStored); }
json Tags::ToJson() const { return kTagsFields.Write(*this, Form::kJson); }
void Tags::FromDocument(const Document& doc) { kTagsFields.ReadLenient(doc, Form::kStored, this); }

Status Tags::AddTag(const std::string& appId, const std::string& category, const std::string& tag) {
  const Document pair = {{"appId", appId}, {"category", category}};
  Document found;
  Status s = engine->FindOne(kTagCollection, pair, &found);
  if (s.IsNotFound()) {
    // The struct keyword is needed: inside this class the plain name Tags finds the data member,
    // not the type.
    struct Tags doc;
    doc.Id = TagsId(appId, category);
    doc.Category = category;
    doc.AppId = appId;
    doc.Tags = std::vector<std::string>{tag};
    doc.CreateTime = doc.LastModifyTime = NowNanos();
    s = engine->Insert(kTagCollection, doc.ToDocument());
    // The new document already holds the tag, so a successful insert needs no update. The id
    // depends on the pair alone, so racing first inserts clash and the loser goes on to the
    // update.
    if (s.ok()) return s;
    if (!s.IsDuplicateKey()) return s;
    // Another request created the document meanwhile: add to it below.
  } else if (!s.ok()) {
    return s;
  }
  // $addToSet leaves the list alone when the tag is already there, but lastModifyTime still moves.
  s = engine->UpdateSelfDefined(kTagCollection, pair,
                                {{"$addToSet", {{"tags", tag}}}, {"$set", {{"lastModifyTime", NowNanos()}}}});
  if (s.IsNotFound()) return Status::IOError("internal error");
  return s;
}

Status Tags::RemoveTag(const std::string& appId, const std::string& category, const std::string& tag) {
  if (TrimSpace(appId).empty() || TrimSpace(category).empty()) return Status::InvalidArgument("Bad parameters.");
  Status s = engine->UpdateSelfDefined(kTagCollection, {{"appId", appId}, {"category", category}},
                                       {{"$pull", {{"tags", tag}}}, {"$set", {{"lastModifyTime", NowNanos()}}}});
  return s.IsNotFound() ? Status::OK() : s;
}

Status Tags::ListTags(const std::string& appId, const std::string& category, std::vector<std::string>* out) {
  Document found;
  Status s = engine->FindOne(kTagCollection, {{"appId", appId}, {"category", category}}, &found);
  // Cleared before the status is looked at, so here a failure leaves an empty list, unlike
  // Apps::GetAll.
  out->clear();
  if (s.IsNotFound()) return Status::OK();
  if (!s.ok()) return s;
  struct Tags stored;
  stored.FromDocument(found);
  if (stored.Tags) *out = std::move(*stored.Tags);
  return Status::OK();
}

// ---- ImageMeta

Document ImageMeta::ToDocument() const { return kImageMetaFields.Write(*this, Form::kStored); }
json ImageMeta::ToJson() const { return kImageMetaFields.Write(*this, Form::kJson); }
void ImageMeta::FromDocument(const Document& doc) { kImageMetaFields.ReadLenient(doc, Form::kStored, this); }

Status ImageMeta::Save() {
  Status s = engine->Insert(kImageMetaCollection, ToDocument());
  // On a duplicate the document already stored is kept and this record's values are dropped.
  if (s.ok() || s.IsDuplicateKey()) return Status::OK();
  log::Error("Save ImageMeta failed, error: " + s.message());
  return s;
}

Status ImageMeta::GetImageMeta() {
  Document doc;
  Status s = engine->Get(kImageMetaCollection, ImageId, &doc);
  if (!s.ok()) return s;
  FromDocument(doc);
  return Status::OK();
}

}  // namespace velmora::content
