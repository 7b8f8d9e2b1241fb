// The anchor map routes under /vl/live/anchor (open, answered in the envelope): a device
// uploads its room's anchor file, any device queries its description or downloads it. The
// files go into the local block file system passed at registration; their descriptions into
// "VELMORA_ANCHOR" of that file system's store (content/anchor.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "content/block_file_system.h"
#include "core/request.h"
#include "core/response.h"
#include "net/router.h"

namespace velmora::content {

// GET /vl/live/anchor/query/:app/:room: 10200 with the description (appId, roomName,
// fileName, hash, fileSize, createTime); 10400 when app or room is blank; 10404 when the
// pair has none; 10500 (logged) for a store failure.
void QueryAnchorInfoService(FileSystem& fs, Request& req, Response& res);

// POST /vl/live/anchor/upload, multipart with values app and room (kept exactly as sent)
// and the file part "anchor": the content is stored as blocks and the pair's description
// made or pointed at it (10200). A body the front could not parse: 10500; blank app or room,
// no "anchor" part: 10400 (nothing stored); a store failure: 10500. Failures are logged.
void UploadSeriesMapService(FileSystem& fs, Request& req, Response& res);

// GET /vl/live/anchor/download/:app/:room: 200, "application/octet-stream", Content-Length
// the stored size and the blocks' bytes in order; 10400 / 10404 / 10500 in the envelope
// before anything is sent. A block that cannot be read once the status is out ends the
// connection, so a short body never looks whole.
void DownloadSeriesMapService(std::shared_ptr<FileSystem> fs, Request& req, Response& res);

// A body of exactly size bytes made of the blocks in order (one block held at a time),
// sent with Content-Length. Read throws (which aborts the answer) when a block cannot be
// read or the blocks end before or run past size bytes.
std::unique_ptr<BodySource> SizedBlocksBody(std::shared_ptr<FileSystem> fs, std::vector<std::string> blocks,
                                            uint64_t size);

// Stores an uploaded part as a file of fs, by the quickest way open to it: its bytes when the
// front kept them in memory, its temporary file when spooled (up to kMaxFileSize), else as a
// stream. Answers the file hash and block list.
Status SaveUploadedPart(FileSystem& fs, const UploadedFile& part, std::string* file_hash,
                        std::vector<std::string>* blocks);

// Adds the three open routes over fs (the local file system).
void RegisterAnchorRoutes(net::Router& router, std::shared_ptr<FileSystem> fs);

}  // namespace velmora::content
