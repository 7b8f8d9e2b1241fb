/*
 * Creates, decodes and stores the documents that track recording submissions. Hand-over JSON is
 * first cut down to the accepted keys and then read through the same field table as stored
 * documents. SubmitStore writes a whole document once in PreSave, and Update later changes only
 * the fields that carry a value.
 */
#include "pipeline/recording_submit.h"

#include <chrono>
#include <string_view>

#include "core/strings.h"
#include "util/ids.h"

namespace velmora::pipeline {

using nlohmann::json;

namespace {

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The keys a hand-over may set, as stored.
constexpr std::string_view kHandOverKeys[] = {
    "name",      "description", "recorderId", "appId",     "clientName",          "videoName",
    "videoSize", "videoHash",   "duration",   "modelName", "compressedVideoName", "modelSize",
    "modelHash", "modelOffset", "priority"};

}  // namespace

void RecordingSubmit::Init() {
  ID = util::GenUUID();
  // One clock reading serves both fields, so a new submission starts with equal times.
  CreateTime = LastModifyTime = NowSeconds();
  Status = STATUS_ADDEND;
}

Status DecodeSubmission(const std::string& text, RecordingSubmit* out) {
  // With exceptions switched off, bad text yields a discarded value, which the next line turns
  // into a Status.
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return Status::InvalidArgument("the content is not valid JSON");
  if (!doc.is_object()) return Status::InvalidArgument("the content is not a JSON object");
  json known = json::object();
  for (const auto& [key, value] : doc.items()) {
    for (std::string_view k : kHandOverKeys) {
      // Stored under the table's own spelling. Keys are visited in sorted order, not text order,
      // so when both "AppId" and "appid" are sent, "appid" comes later and wins.
      if (EqualsIgnoreCase(key, k)) known[std::string(k)] = value;
    }
  }
  RecordingSubmit r;
  if (Status st = kRecordingSubmitFields.ReadStrict(known, util::Form::kStored, &r); !st.ok()) return st;
  *out = std::move(r);
  return Status::OK();
}

Status SubmitStore::PreSave(const RecordingSubmit& r) {
  return db_->Insert(kLectureSubmitCollection, kRecordingSubmitFields.Write(r, util::Form::kStored));
}

Status SubmitStore::Update(RecordingSubmit& r) {
  // Empty and zero mean "leave the stored value", so Update cannot clear a field. After the
  // compress stage, with sizes 0 and hashes empty, only status, compressedVideoName and
  // lastModifyTime are written.
  json set = json::object();
  if (!r.Status.empty()) set["status"] = r.Status;
  if (!r.CompressedVideoName.empty()) set["compressedVideoName"] = r.CompressedVideoName;
  if (r.VideoSize != 0) set["videoSize"] = r.VideoSize;
  if (!r.VideoHash.empty()) set["videoHash"] = r.VideoHash;
  if (r.ModelSize != 0) set["modelSize"] = r.ModelSize;
  if (!r.ModelHash.empty()) set["modelHash"] = r.ModelHash;
  r.LastModifyTime = NowSeconds();
  set["lastModifyTime"] = r.LastModifyTime;
  return db_->Update(kLectureSubmitCollection, r.ID, json{{"$set", set}});
}

Status SubmitStore::ListUnFinished(std::vector<RecordingSubmit>* out) {
  std::vector<store::Document> docs;
  // Excludes the two final statuses instead of listing the open ones, so an unknown status is
  // returned too and the caller must cope with it.
  const json selector = {{"status", {{"$nin", {STATUS_SUCCEEDED, STATUS_FAILED}}}}};
  Status st = db_->PagingFindAndSort(kLectureSubmitCollection, selector, 0, 0, &docs, "createTime");
  if (!st.ok()) return st;
  out->clear();
  for (const auto& d : docs) {
    RecordingSubmit r;
    // An unreadable document ends the listing with its error; out then holds just the ones before
    // it.
    if (Status read = kRecordingSubmitFields.ReadStrict(d, util::Form::kStored, &r); !read.ok()) return read;
    out->push_back(std::move(r));
  }
  return Status::OK();
}

Status SubmitStore::Get(const std::string& id, RecordingSubmit* out) {
  store::Document doc;
  if (Status st = db_->Get(kLectureSubmitCollection, id, &doc); !st.ok()) return st;
  RecordingSubmit r;
  if (Status st = kRecordingSubmitFields.ReadStrict(doc, util::Form::kStored, &r); !st.ok()) return st;
  *out = std::move(r);
  return Status::OK();
}

}  // namespace velmora::pipeline
