#include "content/app_models.h"

#include "content/content_models.h"
#include "core/log.h"
#include "core/strings.h"
#include "util/encoding.h"

namespace velmora::content {

using nlohmann::json;

// ---- Apps

json AppRoom::ToJson() const {
  return json{{"roomId", RoomId},
              {"name", Name},
              {"description", Description},
              {"meta", fields::Value(Meta)},
              {"createTime", CreateTime}};
}

void AppRoom::FromDocument(const Document& doc) {
  fields::Read(doc, "roomId", &RoomId);
  fields::Read(doc, "name", &Name);
  fields::Read(doc, "description", &Description);
  fields::Read(doc, "meta", &Meta);
  fields::Read(doc, "createTime", &CreateTime);
}

Document Apps::ToDocument() const {
  json d = json::object();
  fields::PutId(d, Id, true);
  d["appName"] = AppName;
  d["posters"] = fields::Value(Posters);
  d["meta"] = fields::Value(Meta);
  if (Rooms) {
    d["appRooms"] = json::array();
    for (const auto& r : *Rooms) d["appRooms"].push_back(r.ToJson());
  } else {
    d["appRooms"] = nullptr;
  }
  d["createTime"] = CreateTime;
  d["lastModifyTime"] = LastModifyTime;
  return d;
}

json Apps::ToJson() const {
  json d = ToDocument();
  d.erase("_id");
  fields::PutId(d, Id, false);
  return d;
}

void Apps::FromDocument(const Document& doc) {
  fields::Read(doc, "_id", &Id);
  fields::Read(doc, "appName", &AppName);
  fields::Read(doc, "posters", &Posters);
  fields::Read(doc, "meta", &Meta);
  Rooms.reset();
  auto it = doc.find("appRooms");
  if (it != doc.end() && it->is_array()) {
    Rooms.emplace();
    for (const auto& e : *it) {
      AppRoom r;
      r.FromDocument(e);
      Rooms->push_back(std::move(r));
    }
  }
  fields::Read(doc, "createTime", &CreateTime);
  fields::Read(doc, "lastModifyTime", &LastModifyTime);
}

Status Apps::Insert() { return engine->Insert(kAppCollection, ToDocument()); }

Status Apps::DeleteId() {
  Status s = engine->Delete(kAppCollection, Id);
  return s.IsNotFound() ? Status::OK() : s;
}

Status Apps::GetAll(std::vector<Apps>* out) {
  std::vector<Document> docs;
  Status s = engine->Find(kAppCollection, std::nullopt, &docs);
  if (!s.ok()) return s;
  out->clear();
  for (const auto& d : docs) {
    Apps a;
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

Document Tags::ToDocument() const {
  json d = json::object();
  fields::PutId(d, Id, true);
  d["category"] = Category;
  d["appId"] = AppId;
  d["tags"] = fields::Value(Tags);
  d["createTime"] = CreateTime;
  d["lastModifyTime"] = LastModifyTime;
  return d;
}

json Tags::ToJson() const {
  json d = ToDocument();
  d.erase("_id");
  fields::PutId(d, Id, false);
  return d;
}

void Tags::FromDocument(const Document& doc) {
  fields::Read(doc, "_id", &Id);
  fields::Read(doc, "category", &Category);
  fields::Read(doc, "appId", &AppId);
  fields::Read(doc, "tags", &Tags);
  fields::Read(doc, "createTime", &CreateTime);
  fields::Read(doc, "lastModifyTime", &LastModifyTime);
}

Status Tags::AddTag(const std::string& appId, const std::string& category, const std::string& tag) {
  const Document pair = {{"appId", appId}, {"category", category}};
  Document found;
  Status s = engine->FindOne(kTagCollection, pair, &found);
  if (s.IsNotFound()) {
    struct Tags doc;
    doc.Id = TagsId(appId, category);
    doc.Category = category;
    doc.AppId = appId;
    doc.Tags = std::vector<std::string>{tag};
    doc.CreateTime = doc.LastModifyTime = NowNanos();
    s = engine->Insert(kTagCollection, doc.ToDocument());
    if (s.ok()) return s;
    if (!s.IsDuplicateKey()) return s;
    // Another request created the document meanwhile: add to it below.
  } else if (!s.ok()) {
    return s;
  }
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
  out->clear();
  if (s.IsNotFound()) return Status::OK();
  if (!s.ok()) return s;
  StringList tags;
  fields::Read(found, "tags", &tags);
  if (tags) *out = std::move(*tags);
  return Status::OK();
}

// ---- ImageMeta

Document ImageMeta::ToDocument() const {
  json d = json::object();
  fields::PutId(d, ImageId, true);
  d["imageName"] = ImageName;
  d["imageExt"] = ImageExt;
  d["imageMime"] = ImageMime;
  d["imageHash"] = ImageHash;
  d["createTime"] = CreateTime;
  d["lastModifyTime"] = LastModifyTime;
  return d;
}

json ImageMeta::ToJson() const {
  json d = ToDocument();
  d.erase("_id");
  fields::PutId(d, ImageId, false);
  return d;
}

void ImageMeta::FromDocument(const Document& doc) {
  fields::Read(doc, "_id", &ImageId);
  fields::Read(doc, "imageName", &ImageName);
  fields::Read(doc, "imageExt", &ImageExt);
  fields::Read(doc, "imageMime", &ImageMime);
  fields::Read(doc, "imageHash", &ImageHash);
  fields::Read(doc, "createTime", &CreateTime);
  fields::Read(doc, "lastModifyTime", &LastModifyTime);
}

Status ImageMeta::Save() {
  Status s = engine->Insert(kImageMetaCollection, ToDocument());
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

// ---- UserConfigs

bool IsValidSettingName(const std::string& name) {
  return !name.empty() && name[0] != '$' && name.find('.') == std::string::npos && name != "_id" &&
         name.find('\0') == std::string::npos;
}

Document UserConfigs::ToDocument() const {
  json d = json::object();
  fields::PutId(d, Id, true);
  if (!UseGPU.empty()) d["use_gpu"] = UseGPU;
  if (!Locale.empty()) d["locale"] = Locale;
  if (!XToken.empty()) d["xtoken"] = XToken;
  return d;
}

json UserConfigs::ToJson() const {
  json d = ToDocument();
  d.erase("_id");
  fields::PutId(d, Id, false);
  return d;
}

void UserConfigs::FromDocument(const Document& doc) {
  fields::Read(doc, "_id", &Id);
  fields::Read(doc, "use_gpu", &UseGPU);
  fields::Read(doc, "locale", &Locale);
  fields::Read(doc, "xtoken", &XToken);
}

Status UserConfigs::Get() {
  Document doc;
  Status s = engine->Get(kUserConfigsCollection, kUserConfigsId, &doc);
  if (!s.ok()) return s;
  FromDocument(doc);
  return Status::OK();
}

Status UserConfigs::Insert() { return engine->Insert(kUserConfigsCollection, ToDocument()); }

Status UserConfigs::Update(const std::string& name, const std::string& value) {
  if (!IsValidSettingName(name)) return Status::InvalidArgument("invalid setting name");
  UserConfigs current;
  current.engine = engine;
  Status s = current.Get();
  if (s.IsNotFound()) {
    s = engine->Insert(kUserConfigsCollection, {{"_id", kUserConfigsId}});
    if (!s.ok() && !s.IsDuplicateKey()) return s;
  } else if (!s.ok()) {
    return s;
  }
  return engine->Update(kUserConfigsCollection, kUserConfigsId, {{"$set", {{name, value}}}});
}

}  // namespace velmora::content
