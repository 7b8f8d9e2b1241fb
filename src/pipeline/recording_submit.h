// A recorder's submission: one document per recording handed over on this machine, in the
// collection "LECTURE_SUBMIT" of the server's own store, whose status follows the pipeline's
// stages so that unfinished work resumes after a restart.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/document_store.h"
#include "util/field_table.h"
#include "util/status.h"

namespace velmora::pipeline {

using util::Status;

inline constexpr const char* kLectureSubmitCollection = "LECTURE_SUBMIT";

// Statuses in pipeline order; "SUCCEEDED" and "FAILED" are final.
inline constexpr const char* STATUS_ADDEND = "ADDEND";
inline constexpr const char* STATUS_COMPRESSED = "COMPRESSED";
inline constexpr const char* STATUS_SAVED = "SAVED";
inline constexpr const char* STATUS_UPLOADED = "UPLOADED";
inline constexpr const char* STATUS_SUCCEEDED = "SUCCEEDED";
inline constexpr const char* STATUS_FAILED = "FAILED";

struct RecordingSubmit {
  std::string ID;
  std::string Name;
  std::string Description;
  std::string RecorderId;
  std::string AppId;
  std::string Client;
  std::string VideoName;            // the raw video on this machine
  int64_t VideoSize = 0;            // of the compressed video (save stage)
  std::string VideoHash;            // of the compressed video in the block store (save stage)
  int64_t Duration = 0;
  std::string CompressedVideoName;  // compress stage
  std::string ModelName;            // the model file on this machine
  int64_t ModelSize = 0;            // save stage
  std::string ModelHash;            // save stage
  int64_t ModelOffset = 0;
  int64_t CreateTime = 0;           // seconds
  int64_t LastModifyTime = 0;       // seconds
  int64_t Priority = 0;             // stored as sent; nothing reads it
  std::string Status;

  // A new submission: a new UUID text as ID, both times now (seconds), status "ADDEND".
  void Init();
};

inline constexpr auto kRecordingSubmitFields = util::Table<RecordingSubmit>(
    "RecordingSubmit", util::Reading::kStrict, util::IdField(&RecordingSubmit::ID, util::kOmitEmpty),
    util::Field("name", &RecordingSubmit::Name), util::Field("description", &RecordingSubmit::Description),
    util::Field("recorderId", &RecordingSubmit::RecorderId), util::Field("appId", &RecordingSubmit::AppId),
    util::Field("clientName", &RecordingSubmit::Client), util::Field("videoName", &RecordingSubmit::VideoName),
    util::Field("videoSize", &RecordingSubmit::VideoSize), util::Field("videoHash", &RecordingSubmit::VideoHash),
    util::Field("duration", &RecordingSubmit::Duration),
    util::Field("compressedVideoName", &RecordingSubmit::CompressedVideoName),
    util::Field("modelName", &RecordingSubmit::ModelName), util::Field("modelSize", &RecordingSubmit::ModelSize),
    util::Field("modelHash", &RecordingSubmit::ModelHash), util::Field("modelOffset", &RecordingSubmit::ModelOffset),
    util::Field("createTime", &RecordingSubmit::CreateTime),
    util::Field("lastModifyTime", &RecordingSubmit::LastModifyTime),
    util::Field("priority", &RecordingSubmit::Priority), util::Field("status", &RecordingSubmit::Status));

// Decodes the hand-over JSON: an object whose keys are matched to the submission's keys
// without regard to letter case ("AppId", "appid" and "appId" all set AppId); unknown keys
// and null values are skipped; the id, the times and the status are never taken from it.
// InvalidArgument with the decoder's text for anything else (a value of the wrong type, a
// number with a fraction, a text that is not JSON or not an object).
Status DecodeSubmission(const std::string& text, RecordingSubmit* out);

// The submissions' documents in the store.
class SubmitStore {
 public:
  explicit SubmitStore(std::shared_ptr<store::DocumentStore> db) : db_(std::move(db)) {}

  // PreSave: inserts the submission.
  Status PreSave(const RecordingSubmit& r);
  // Update: stores a status change by a "$set" on the submission's id of its status and
  // compressed video (each when non-empty), the save stage's sizes and hashes (when set)
  // and lastModifyTime = now in seconds, which r takes as well. NotFound when no such
  // submission is stored.
  Status Update(RecordingSubmit& r);
  // ListUnFinished: every submission whose status is neither final, oldest first.
  Status ListUnFinished(std::vector<RecordingSubmit>* out);
  // The stored submission with this id.
  Status Get(const std::string& id, RecordingSubmit* out);

 private:
  std::shared_ptr<store::DocumentStore> db_;
};

}  // namespace velmora::pipeline
