// Start-up of the content store: opening the two block file systems over the shared
// document store, ensuring the content indexes, and applying the user settings stored in
// the database to the configuration record.
#pragma once

#include <memory>

#include "content/file_system.h"
#include "core/config.h"
#include "store/document_store.h"

namespace velmora::content {

// Opens CLOUD_FILESYSTEM over store and ensures the content indexes through it. An index
// failure is logged at ERROR and does not stop start-up.
void OpenCloudFileSystem(std::shared_ptr<DocumentStore> store);

// Opens Local_FileSystem over store (the same documents as CLOUD_FILESYSTEM).
void OpenLocalFileSystem(std::shared_ptr<DocumentStore> store);

// Applies the stored user settings to cfg: a non-blank xtoken replaces XToken; use_gpu of
// exactly "true" or "false" sets UseGPU (anything else leaves it); the trimmed locale
// replaces Locale when it is a supported one. No settings document leaves cfg unchanged
// and is success; any other read failure comes back (start-up stops with "Initializing:
// failed to load user configs.") and cfg is unchanged.
Status ApplyUserConfigs(FileSystem& fs, ServiceConfigs& cfg);

}  // namespace velmora::content
