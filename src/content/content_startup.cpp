#include "content/content_startup.h"

#include "content/app_models.h"
#include "content/content_models.h"
#include "core/global.h"
#include "core/log.h"
#include "core/strings.h"

namespace velmora::content {

void OpenCloudFileSystem(std::shared_ptr<DocumentStore> store) {
  CLOUD_FILESYSTEM = NewFileSystem(std::move(store));
  CLOUD_FILESYSTEM->RemoveStagedLeftovers();
  Status s = EnsureIndexes(*CLOUD_FILESYSTEM->GetStorageEngine());
  if (!s.ok()) log::Error("Ensure content indexes failed, error: " + s.message());
}

void OpenLocalFileSystem(std::shared_ptr<DocumentStore> store) { Local_FileSystem = NewFileSystem(std::move(store)); }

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
