// The single-file routes: commit a single file whose content and images are already stored
// (the media uploads and script uploads commit through here as well, so every single file
// passes the same checks), and fetch, list, remove and download single files. Answers are
// plain statuses, "text/plain" messages and the SingleFile and paging documents as JSON.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "content/block_file_system.h"
#include "core/request.h"
#include "core/response.h"
#include "net/router.h"

namespace velmora::content {

// The body of a commit. Lists and the map stay null when the body does not carry them.
struct RestFileModel {
  std::string appId;
  std::string fileName;
  std::string description;
  int64_t fileSize = 0;
  std::string fileHash;
  std::string contentType;
  std::optional<std::vector<std::string>> covers;
  std::optional<std::vector<std::string>> thumbnails;
  std::string category;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::map<std::string, std::string>> meta;
};

// Decodes a commit body: a JSON object whose known keys (matched without regard to case,
// the last of equal keys counting) carry values of their types; unknown keys are ignored and
// null leaves a value empty; a body of null is an empty model. false for anything else.
bool ParseRestFileModel(const std::string& body, RestFileModel* out);

// The commit rules in their order; the first failing one's message, or "" when all pass.
std::string ValidateRestFileModel(const RestFileModel& m);

// POST, body RestFileModel as JSON: 200 with the new SingleFile; 202 with {file, covers,
// thumbnails} naming what is not stored yet (nothing saved); 400 for a body that does not
// decode (no text) or fails the rules (the rule's message); 500 on store failures. Logged.
void CommitSingleFileMetaService(FileSystem& fs, Request& req, Response& res);

// GET, value "id": 200 with the SingleFile; 400 "invalid id" when blank; 404; 500.
void GetSingleFileMetaService(FileSystem& fs, Request& req, Response& res);

// POST, values appId, category (both required), tags (comma-separated), page and perPage,
// from the form or query, or from a JSON body (Content-Type application/json). 400 "missing
// parameters" when appId or category is empty or a number is not an integer, 400 "invalid
// parameters" when one is only white space; else 200 with the page (page raised to 1,
// perPage below 1 made 15, above 100 made 100), newest change first; 500 on a store failure.
void ListSingleFileMetaService(FileSystem& fs, Request& req, Response& res);

// POST, value "ids" (comma-separated; elements trimmed, blanks dropped): deletes those
// documents; 200 also when none existed; 500 on a store failure. Content stays stored.
void RemoveSingleFileMetaService(FileSystem& fs, Request& req, Response& res);

// GET, value "id": the content as "application/octet-stream" with "Etag" = MD5 hex of the id,
// streamed one block at a time. Any If-None-Match: 304 without looking anything up. No such
// document (or unreadable): 404. Its block list or any of its blocks not stored: 500, before
// any byte is sent. A block that cannot be read later ends the connection without the body's
// end marker. fs must outlive the answer (the route keeps it alive).
void DownloadSingleFileService(std::shared_ptr<FileSystem> fs, Request& req, Response& res);

// Adds /single/commit, /single/get, /single/list, /single/remove and /single/download behind
// guard, and the open /vl/storage/single/list and /vl/storage/single/download, over fs.
void RegisterSingleFileRoutes(net::Router& router, Handler guard, std::shared_ptr<FileSystem> fs);

}  // namespace velmora::content
