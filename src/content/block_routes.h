// The block and file transfer routes: a client moves file content into and out of the block
// file system block by block. It uploads single blocks, asks whether a block exists, fetches
// a block or a file's block list, commits ("marks") a file once all its blocks are stored,
// and downloads a whole file. Answers are plain statuses with short "text/plain" bodies.
//
// A client stores a file by marking it first; a 202 lists the blocks the server lacks, which
// it uploads before marking again. A mark stores a block list only when the listed blocks
// really make the content of the file hash: a file hash can never be made to name other
// content than its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "content/block_file_system.h"
#include "core/request.h"
#include "core/response.h"
#include "net/router.h"

namespace velmora::content {

// POST, a multipart file part "block" of at most 4 MiB: stored under the hash the server
// computes of it; 200 also when it was stored already. No part: 400; larger: 400 (logged);
// a store failure: 500 (logged).
void UploadBlockService(FileSystem& fs, Request& req, Response& res);

// POST, value "blockHash": 200 "ok" when stored, 404 "block not found" when not; a malformed
// hash 400 "invalid file hash format"; a store failure 500 (logged).
void CheckBlockService(FileSystem& fs, Request& req, Response& res);

// GET, value "blockHash": 200 with the block's bytes ("application/octet-stream"); 404
// "Block Not Found: <hash>"; a malformed hash 400; a store failure 500.
void DownloadBlockService(FileSystem& fs, Request& req, Response& res);

// POST, value "fileHash": 200 with the block hashes in file order joined with ","; 404
// "Flock Not Found"; a malformed hash 400; a store failure 500.
void ListFileBlocksService(FileSystem& fs, Request& req, Response& res);

// POST, values "fileHash" and "blockHashes" (comma-separated, in file order). A file stored
// already: 200 (the list is ignored). Blocks missing: 202 with them joined with "," (each
// once), nothing stored. Otherwise the blocks are read through once and must make the
// content of fileHash: then the list is stored (200); if not, 400 "file hash mismatch" and
// nothing is stored. Malformed hashes: 400 "invalid file hash format" / "invalid block hash
// format"; store or read failures: 500 (logged).
void MarkFileService(FileSystem& fs, Request& req, Response& res);

// GET, value "hash": streams the file's blocks one after another (one block held at a time,
// chunked, no Content-Type), with "Etag" = MD5 hex of the hash text and a 30-day
// "Cache-Control". Any If-None-Match: 304 without looking anything up. Unknown file: 404;
// the list unreadable: 500. A block that cannot be read once the status is out ends the
// connection without the body's end marker, so a short body never looks whole. fs must
// outlive the answer (the route keeps it alive).
void DownloadFileService(std::shared_ptr<FileSystem> fs, Request& req, Response& res);

// A streamed body of the content of the blocks, in order, one block at a time; block files
// are handed out whole as file spans (sent with sendfile). A block that cannot be opened or
// read throws (which aborts the answer). Without a size the length is unknown (chunked);
// with one the body is exactly that long: blocks that make less fail the answer, bytes past
// it are not sent.
std::unique_ptr<BodySource> BlocksBodySource(std::shared_ptr<FileSystem> fs, std::vector<std::string> blocks,
                                             std::optional<uint64_t> size = std::nullopt);

// Adds the six guarded routes (/blocks/upload, /blocks/check, /blocks/download,
// /files/blocks, /files/mark, /files/download) and the open /vl/storage/files/download, all
// over fs.
void RegisterBlockRoutes(net::Router& router, Handler guard, std::shared_ptr<FileSystem> fs);

}  // namespace velmora::content
