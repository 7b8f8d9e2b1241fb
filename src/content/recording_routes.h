// The recording routes: the commit of a recording whose content is already stored, and the
// listing and removal. Answers are plain statuses, "text/plain" messages and the recording and
// paging documents as JSON.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "content/block_file_system.h"
#include "content/content_models.h"
#include "core/request.h"
#include "core/response.h"
#include "net/router.h"
#include "util/executor.h"

namespace velmora::content {

// POST, values appId (required), tags (comma-separated), page and perPage from the form or
// query, or a JSON body: 400 "missing parameters" when appId is empty or a number is not an
// integer, 400 "invalid parameters" when appId is only white space; 200 with the page
// (newest change first, clamped like every listing); 500 on a store failure (logged).
void ListRecordingService(FileSystem& fs, Request& req, Response& res);

// POST, value ids (comma-separated; trimmed, blanks dropped): the listed recordings deleted;
// 200 also for an empty list; 500 on a store failure. Content, images and streams stay.
void RemoveRecordingService(FileSystem& fs, Request& req, Response& res);

// Adds /recordings/list and /recordings/remove behind guard and the open
// /vl/storage/recordings/list.
void RegisterRecordingRoutes(net::Router& router, Handler guard, std::shared_ptr<FileSystem> fs);

// The body of a recording commit. Lists and the map stay null when the body does not carry
// them.
struct RestRecordingModel {
  std::string name;
  std::string description;
  std::string appId;
  std::string client;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::map<std::string, std::string>> meta;
  int64_t recordTime = 0;
  std::string videoHash;
  std::string originalVideoName;
  int64_t videoSize = 0;
  int64_t duration = 0;
  std::string modelHash;
  int64_t modelSize = 0;
  std::string originalModelName;
  int64_t modelOffset = 0;
};

// Decodes a commit body: a JSON object whose known keys (matched without regard to case)
// carry values of their types; unknown keys are ignored, null leaves a value empty, a body
// of null is an empty model. false for anything else (a number with a fraction included).
bool ParseRestRecordingModel(const std::string& body, RestRecordingModel* out);

// The commit rules in their order; the first failing one's message, or "" when all pass.
// Hashes must be exactly 104 lower-case hex digits (no case folding, no trimming).
std::string ValidateRestRecordingModel(const RestRecordingModel& m);

// Which part of the media work failed, so the commit answers each its own way.
enum class RecordingMediaStep { kScreenshots, kCovers, kHls };

// The media work of a committed recording over the video rebuilt at video (which it removes
// when it ends, whatever the outcome): screenshots stored as covers with their thumbnails,
// and the HLS stream published under the recording's video hash. Sets rec's Covers,
// Thumbnails, HlsM3u8File and HlsSubLocation. On failure *failed says where; in the covers
// step InvalidArgument means the screenshot itself is unusable (too large, no thumbnail).
// The media tools live above the content store, so start-up (or a test) hands this in.
using RecordingMedia =
    std::function<Status(const std::string& video, Recording* rec, RecordingMediaStep* failed)>;

// POST, body RestRecordingModel as JSON: 400 without text for a body of another shape, 400
// with the rule's message when validation fails; 202 with {videoFile, modelFile} naming the
// content that is not stored yet (nothing saved); otherwise the video is rebuilt into a
// temporary file (removed at the end), media does its work and the new Recording is saved:
// 200 with it as JSON. 500 for store, rebuild and screenshot failures, 400 for a screenshot
// over 20 MiB or one no thumbnail can be made of, 500 with the error's text when the HLS
// stream cannot be published. Every failure is logged.
void CommitRecordingService(FileSystem& fs, const RecordingMedia& media, Request& req, Response& res);

// Adds /recordings/commit behind guard; the commit runs on pool (it holds a thread through
// whole ffmpeg runs).
void RegisterRecordingCommitRoute(net::Router& router, Handler guard, std::shared_ptr<FileSystem> fs,
                                  RecordingMedia media, std::shared_ptr<util::Executor> pool);

}  // namespace velmora::content
