#include "content/content_startup.h"

#include "content/app_models.h"
#include "content/content_models.h"
#include "core/global.h"
#include "core/log.h"
#include "core/strings.h"

namespace velmora::content {

std::shared_ptr<FileSystem> OpenCloudFileSystem(std::shared_ptr<DocumentStore> store) {
  auto fs = NewFileSystem(std::move(store));
  fs->RemoveStagedLeftovers();
  Status s = EnsureIndexes(*fs->GetStorageEngine());
  if (!s.ok()) log::Error("Ensure content indexes failed, error: " + s.message());
  return fs;
}

std::shared_ptr<FileSystem> OpenLocalFileSystem(std::shared_ptr<DocumentStore> store) {
  return NewFileSystem(std::move(store));
}

Status ApplyUserConfigs(FileSystem& fs, ServiceConfigs& cfg) {
  UserConfigs uc;
  uc.engine = fs.GetStorageEngine();
  Status s = uc.Get();
  if (s.IsNotFound()) return Status::OK();
  if (!s.ok()) return s;
  if (!TrimSpace(uc.XToken).empty()) cfg.XToken = uc.XToken;
  if (uc.UseGPU == "true") cfg.HlsConfig.UseGPU = true;
  if (uc.UseGPU == "false") cfg.HlsConfig.UseGPU = false;
  std::string locale(TrimSpace(uc.Locale));
  if (global::Contains(global::SUPPORTED_LOCALES, locale)) cfg.Locale = locale;
  return Status::OK();
}

}  // namespace velmora::content
