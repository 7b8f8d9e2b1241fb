// The device management services under /vl/mgr: 18 device routes and 13 application routes,
// each behind the access check. Handlers read request values, call the registry, the
// application manager or the catalogue, and answer in the envelope.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "content/block_file_system.h"
#include "core/request.h"
#include "core/response.h"
#include "devices/services.h"
#include "net/router.h"

namespace velmora::devices {

// The 31 paths (with the /vl/mgr prefix) the access check must know.
const std::vector<std::string>& ManagementPaths();

// Registers the 31 routes, each guarded by guard.
void InitManagementRouters(net::Router& router, std::shared_ptr<DeviceServices> services, Handler guard);

// Stores the local file at path as blocks of 4 MiB in files, answering the file hash and
// the block hashes in order. "Upload file is empty." for a file that yields no block.
util::Status spliceBlocksHelper(content::FileSystem& files, const std::string& path, std::string* file_hash,
                                std::vector<std::string>* blocks);

// Whether an uploaded package's names are acceptable as file and folder names: the name
// and version of "<name>_<version>_..." match [A-Za-z0-9.-]+, a file name matches
// [A-Za-z0-9._-]+ and is not "." or "..".
bool SafePackagePart(const std::string& text);
bool SafeFileName(const std::string& text);

// Whether text holds four dot-separated groups of one to three digits anywhere (the address
// check of pairing, which searches rather than matches).
bool HasDottedQuad(const std::string& text);

}  // namespace velmora::devices
