// Start-up of the content store: opening the two block file systems over the shared
// document store and ensuring the content indexes. Start-up keeps what these return and hands it
// to the route families; nothing here is process-wide.
#pragma once

#include <memory>

#include "content/block_file_system.h"
#include "store/document_store.h"

namespace velmora::content {

// The cloud file system (the one the content services use) over store: staged leftovers of
// an earlier run are removed and the content indexes ensured through it. Never null. An
// index failure is logged at ERROR and does not stop start-up.
std::shared_ptr<FileSystem> OpenCloudFileSystem(std::shared_ptr<DocumentStore> store);

// The local file system (the server's own services and the upload manager) over store: the
// same documents and blocks as the cloud one. Never null.
std::shared_ptr<FileSystem> OpenLocalFileSystem(std::shared_ptr<DocumentStore> store);

}  // namespace velmora::content
