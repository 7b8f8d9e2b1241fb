// The director scene and loading its script.
#include "director/scene.h"

#include "content/content_models.h"
#include "core/log.h"
#include "core/strings.h"
#include "util/clock.h"

namespace velmora::director {

using util::Status;

// The bytes are gathered in a local string and moved into *content only at the end, so a failure
// at any step, even after some blocks were read, leaves *content empty.
Status StoreScriptLoader::Load(const std::string& file_id, std::string* content) {
  content->clear();
  content::SingleFile file;
  file.SetStorageEngine(fs_->GetStorageEngine());
  file.ID = file_id;
  if (Status s = file.Get(); !s.ok()) return s;
  // Only scripts load: any other file (a video of gigabytes, say) is never read into memory.
  if (file.Category != kScriptCategory) return Status::Because(NotAScriptFile);
  std::vector<std::string> blocks;
  if (Status s = fs_->GetFileBlocks(file.Hash, &blocks); !s.ok()) return s;
  // Blocks are appended in the order GetFileBlocks lists them; an empty list gives an empty script
  // with an OK status, which Scene::Init then refuses.
  std::string out;
  for (const auto& hash : blocks) {
    std::string bytes;
    if (Status s = fs_->GetBlock(hash, &bytes); !s.ok()) return s;
    out += bytes;
  }
  *content = std::move(out);
  return Status::OK();
}

bool Scene::DownloadScene(ScriptLoader& loader, const std::string& name, std::string* content) {
  content->clear();
  // "intro||take 2" gives "intro"; without "||" find returns npos and substr keeps the whole name;
  // "||take 2" gives an empty id, refused below.
  const std::string file_id = name.substr(0, name.find("||"));
  if (file_id.empty()) {
    log::Error(Sprintf("method DownloadScene(). file id error. fileid:%s", file_id.c_str()));
    return false;
  }
  if (Status s = loader.Load(file_id, content); !s.ok()) {
    content->clear();
    log::Error(Sprintf("method DownloadSence(). download fail, scenario name:%s, cause:%s", name.c_str(),
                       s.message().c_str()));
    return false;
  }
  return true;
}

bool Scene::Init(ScriptLoader& loader) {
  // Held for the whole load, and taken before mu_. A second caller waits here, then finds
  // initialized_ set and returns false, or tries again itself if the first load failed.
  std::lock_guard load(load_mu_);
  std::string name;
  {
    std::lock_guard lock(mu_);
    if (initialized_) {
      log::Error("[method Init(). scenario already init]");
      return false;
    }
    // Copied so that mu_ is free during the store read; a SetName in the meantime does not change
    // which script this call loads.
    name = name_;
  }
  if (name.empty() || EqualsIgnoreCase(name, kUndefined)) {
    log::Error("[method Init(). scenario's name is empty]");
    return false;
  }
  std::string content;
  if (!DownloadScene(loader, name, &content) || content.empty()) {
    log::Error(Sprintf("[method Init().  download scene fail，scene name：%s]", name.c_str()));
    return false;
  }
  // The fields change under one lock, so a reader that sees initialized_ true finds content_
  // already in place. The failures above return before this point, so a later Init can retry.
  std::lock_guard lock(mu_);
  content_ = std::move(content);
  initialized_ = true;
  version_ = util::NowNanos();
  return true;
}

bool Scene::IsInitialized() const {
  std::lock_guard lock(mu_);
  return initialized_;
}

std::string Scene::Name() const {
  std::lock_guard lock(mu_);
  return name_;
}

void Scene::SetName(std::string name) {
  std::lock_guard lock(mu_);
  name_ = std::move(name);
}

std::string Scene::Content() const {
  std::lock_guard lock(mu_);
  return content_;
}

int64_t Scene::Version() const {
  std::lock_guard lock(mu_);
  return version_;
}

}  // namespace velmora::director
