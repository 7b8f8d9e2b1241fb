/*
 * Opens both file systems through one factory; the cloud one must be opened before any save
 * starts.
 */
#include "content/content_startup.h"

#include "content/content_models.h"
#include "core/log.h"

namespace velmora::content {

std::shared_ptr<FileSystem> OpenCloudFileSystem(std::shared_ptr<DocumentStore> store) {
  auto fs = NewFileSystem(std::move(store));
  // This deletes every staged file in the block folder, even one a running save has yet to rename.
  fs->RemoveStagedLeftovers();
  Status s = EnsureIndexes(*fs->GetStorageEngine());
  if (!s.ok()) log::Error("Ensure content indexes failed, error: " + s.message());
  return fs;
}

std::shared_ptr<FileSystem> OpenLocalFileSystem(std::shared_ptr<DocumentStore> store) {
  // No sweep here: with the same block folder it could delete blocks the cloud side is staging.
  return NewFileSystem(std::move(store));
}

}  // namespace velmora::content
