// The director script routes: a script is a ".json" single file of category "script". Two
// families do the same five things (upload, list, remove, download, replace the content):
// the cloud-style routes under /director/scripts/, guarded and answering plain statuses,
// over the cloud file system; and the server's own routes under /vl/director/script/,
// answering in the envelope (except the download), over the local file system. Both reach
// the same documents.
//
// An upload stores the content in the block store and creates the document through the
// server's own /single/commit route (helpCommitSingleFile), carrying the caller's
// credential. Removal and replacement only ever touch documents of category "script": any
// other id is skipped by a removal and answered as missing by a replacement.
#pragma once

#include <memory>
#include <string>

#include "content/block_file_system.h"
#include "core/request.h"
#include "core/response.h"
#include "media/upload_support.h"
#include "net/router.h"
#include "util/executor.h"

namespace velmora::site {

inline constexpr const char* kScriptCategory = "script";

// How a family answers: bare HTTP statuses and bodies, or the envelope.
enum class ScriptAnswers { kPlain, kEnvelope };

// What one family of script routes works with.
struct ScriptServices {
  std::shared_ptr<content::FileSystem> fs;  // where contents are stored and documents live
  media::SelfUrl self_url;                  // where the loopback commit goes
  // Sent as the commit's credential only for a caller that brought none (the open upload of
  // the server's own family); empty for the guarded family.
  std::string service_xtoken;
};

// POST multipart, exactly one part "file" (extension ".json" in any letter case) and the
// values appId, description and tags (comma-separated). Plain / envelope: 400 / 10400 for an
// unparsable body, not exactly one part (logged "Can upload only one file at a time") or
// another extension (logged "Bad format json file"); 500 / 10500 when the part cannot be
// read or stored; the commit's failure as 500 with its text / 10500 (logged); else 200 with
// the commit's answer (the new document) as text / 10200 with that answer, base64, as data.
void UploadScriptService(const ScriptServices& s, ScriptAnswers answers, Request& req, Response& res);

// Values appId (required), tags (comma-separated), page and perPage, from the form or query
// (and, on the plain family, a JSON body). 400 "missing parameters" / 10400 for an empty
// appId or a number that is not an integer; 400 "invalid parameters" / 10400 for a blank
// appId; 500 / 10500 when the store fails; else the page of scripts (page raised to 1,
// perPage below 1 made 15, above 100 made 100).
void ListScriptService(const ScriptServices& s, ScriptAnswers answers, Request& req, Response& res);

// Value ids (comma-separated; trimmed, blanks dropped): the listed scripts are deleted, any
// other document stays. 200 / 10200; 500 / 10500 when the store fails.
void RemoveScriptService(const ScriptServices& s, ScriptAnswers answers, Request& req, Response& res);

// POST multipart, exactly one part "file" and the value fileId: the part's content replaces
// the script's (name, size, hash and lastModifyTime set at once; id, description and tags
// stay). 400 / 10400 for an unparsable body, not exactly one part, another extension, or no
// script with that id (a document of another category counts as none); 500 / 10500 when
// the part cannot be read or stored or the update fails; 200 without body / 10200.
void UpdateScriptService(const ScriptServices& s, ScriptAnswers answers, Request& req, Response& res);

// Adds the five /director/scripts/ routes behind guard over cloud and the five
// /vl/director/script/ routes, open, over local. The two uploads run on pool (their
// loopback commit needs a free worker of the front); the downloads are the single-file
// download.
void RegisterScriptRoutes(net::Router& router, Handler guard, ScriptServices cloud, ScriptServices local,
                          std::shared_ptr<util::Executor> pool);

}  // namespace velmora::site
