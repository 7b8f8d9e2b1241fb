// Scene of a live room: objects, pending entries, checkpoints and the sync decision.
#include "live/scene.h"

#include <algorithm>
#include <mutex>

#include "core/log.h"

namespace velmora::live {

const char* SceneErrorText(SceneError e) {
  switch (e) {
    case SceneError::kOk: return "";
    case SceneError::kAlreadyInitialized: return "scene already initialiezd";
    case SceneError::kNotInitialized: return "scene not initialiezd";
    case SceneError::kObjectNotFound: return "the object to lock not found";
  }
  return "";
}

Scene::Scene(std::string name) : name_(std::move(name)) { entries_.reserve(32); }

// A version is the time of the change; two changes in the same nanosecond still get two
// versions, so a checkpoint's version always names one state of the scene.
int64_t Scene::NextVersion() {
  // The maximum also covers a clock that is set back: with version_ at 500 and a reading of 480
  // the result is 501. Versions therefore strictly increase, which the range test in
  // GetSyncProtoMsg relies on.
  version_ = std::max(NowNanos(), version_ + 1);
  return version_;
}

SceneError Scene::Init(ObjectMap objects) {
  std::unique_lock lock(mu_);
  if (initialized_) return SceneError::kAlreadyInitialized;
  initialized_ = true;
  objects_ = std::move(objects);
  NextVersion();
  return SceneError::kOk;
}

bool Scene::IsInitialized() const {
  std::shared_lock lock(mu_);
  return initialized_;
}

void Scene::AddToSeries(EntryPtr entry) {
  NextVersion();
  entries_.push_back(std::move(entry));
}

SceneError Scene::UpdateShowObject(const EntryPtr& entry) {
  // Nothing takes an id out of removed_, so a late update cannot bring a removed object back.
  if (removed_.count(entry->show_id())) return SceneError::kObjectNotFound;
  // The map and the pending series share one entry; a later update swaps the map's pointer and
  // leaves the pending entry as it was.
  objects_[entry->show_id()] = entry;
  AddToSeries(entry);
  return SceneError::kOk;
}

// Leaves recording to the caller, because ApplyBatch records the entry received and RemoveOwnedBy
// a copy of the stored one.
SceneError Scene::RemoveShowObject(const std::string& show_id) {
  auto it = objects_.find(show_id);
  if (it == objects_.end()) return SceneError::kObjectNotFound;
  objects_.erase(it);
  removed_.insert(show_id);
  return SceneError::kOk;
}

void Scene::ApplyBatch(const std::vector<EntryPtr>& entries) {
  // Collected under the lock and logged after its release, so that log output does not hold up
  // readers of the scene.
  std::vector<int> unknown;
  {
    // One lock for the whole batch: no checkpoint or full answer can contain half of it.
    std::unique_lock lock(mu_);
    for (const EntryPtr& e : entries) {
      switch (e->op_type()) {
        case MsgEntry::UPD:
          UpdateShowObject(e);  // an update of a removed id is dropped
          break;
        case MsgEntry::REM:
          if (RemoveShowObject(e->show_id()) == SceneError::kOk) AddToSeries(e);
          break;
        default:
          unknown.push_back(e->op_type());
      }
    }
  }
  for (int code : unknown) log::Error("unknown msg type " + OpTypeName(code));
}

size_t Scene::RemoveOwnedBy(const std::string& owner) {
  std::unique_lock lock(mu_);
  // Ids are gathered first, since erasing from objects_ inside the range loop would invalidate its
  // iterator.
  std::vector<std::string> ids;
  for (const auto& [id, entry] : objects_)
    if (entry->has_info() && entry->info().owner_id() == owner) ids.push_back(id);
  for (const auto& id : ids) {
    // The copy has to be made before RemoveShowObject erases the map entry it reads.
    auto removed = std::make_shared<MsgEntry>(CloneEntry(*objects_[id]));
    removed->set_op_type(MsgEntry::REM);
    RemoveShowObject(id);
    AddToSeries(std::move(removed));
  }
  return ids.size();
}

std::vector<EntryPtr> Scene::TakePending() {
  std::vector<EntryPtr> taken;
  taken.swap(entries_);
  entries_.reserve(32);
  return taken;
}

namespace {

FramePtr EncodeIncrement(const std::vector<EntryPtr>& entries) {
  std::vector<const MsgEntry*> raw;
  raw.reserve(entries.size());
  for (const auto& e : entries) raw.push_back(e.get());
  return std::make_shared<const std::string>(EncodeSyncFrame(NowNanos(), false, 0, raw));
}

}  // namespace

bool Scene::MakeCheckPoint() {
  std::unique_lock lock(mu_);
  if (entries_.empty()) return false;
  std::vector<EntryPtr> taken = TakePending();
  // The checkpoint takes the version of the last pending entry: entries recorded at 101, 102 and
  // 103 become one checkpoint at 103.
  AppendCheckPoint(version_, EncodeIncrement(taken));
  return true;
}

void Scene::AppendCheckPoint(int64_t ver, FramePtr data) {
  checkpoints_.push_back({ver, std::move(data)});
  // Pairs with the acquire load in UpToDate, which reads this value without the lock.
  newest_checkpoint_.store(ver, std::memory_order_release);
}

void Scene::CleanCheckPoint(int fps) {
  std::unique_lock lock(mu_);
  // A frame rate of 10 keeps 100 checkpoints, about ten seconds at one per tick; zero or less
  // counts as 1 and keeps 10.
  const size_t keep = size_t(std::max(fps, 1)) * 10;
  while (checkpoints_.size() > keep) checkpoints_.pop_front();
  if (checkpoints_.empty()) {
    checkpoints_.shrink_to_fit();
    newest_checkpoint_.store(kNoCheckpoint, std::memory_order_release);
  }
}

FramePtr Scene::EncodeFull(int64_t version) const {
  std::vector<const MsgEntry*> raw;
  raw.reserve(objects_.size());
  for (const auto& [id, entry] : objects_) raw.push_back(entry.get());
  return std::make_shared<const std::string>(EncodeSyncFrame(NowNanos(), true, version, raw));
}

Scene::SyncAnswer Scene::GetSyncProtoMsg(int64_t v) {
  std::unique_lock lock(mu_);
  if (!checkpoints_.empty() && v >= checkpoints_.front().ver && v <= checkpoints_.back().ver) {
    const size_t n = checkpoints_.size();
    // Searched from the newest end because neighbouring checkpoints can carry the same version.
    // With versions 100, 100, 200 a client at 100 is matched at the second and moves on to 200;
    // matching the first would hand it 100 again. A version inside the range that equals no
    // checkpoint falls through to the full answer.
    for (size_t k = n; k-- > 0;) {
      if (checkpoints_[k].ver != v) continue;
      if (k == n - 1) return {v, nullptr};  // up to date
      return {checkpoints_[k + 1].ver, checkpoints_[k + 1].data, true};
    }
  }
  // Full answer; whatever is pending is published first so that clients inside the window
  // see it as a change set.
  std::vector<EntryPtr> taken = TakePending();
  if (taken.empty()) {
    if (checkpoints_.empty() || checkpoints_.back().ver != version_) AppendCheckPoint(version_, nullptr);
    AppendCheckPoint(version_, std::make_shared<const std::string>(EncodeEmptyFrame(NowNanos())));
  } else {
    AppendCheckPoint(version_, EncodeIncrement(taken));
  }
  // The version returned is the one just appended, so the client's next call finds it in the
  // window. With a checkpoint at 100 and an entry pending at 120, a client at 0 gets the full
  // scene at 120, and one at 100 can still fetch the change set.
  return {version_, EncodeFull(version_)};
}

std::pair<SceneError, std::string> Scene::GetArchiveForSave() const {
  std::shared_lock lock(mu_);
  if (!initialized_) return {SceneError::kNotInitialized, ""};
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& [id, entry] : objects_) arr.push_back(ToJson(*entry));
  // The replace handler substitutes invalid UTF-8 in strings, where the default would throw.
  return {SceneError::kOk, arr.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

nlohmann::json Scene::ObjectsJson() const {
  std::shared_lock lock(mu_);
  nlohmann::json out = nlohmann::json::object();
  // ApplyBatch does not consult the flag, so objects may exist before Init; they are not shown
  // until then.
  if (!initialized_) return out;
  for (const auto& [id, entry] : objects_) out[id] = ToJson(*entry);
  return out;
}

int64_t Scene::Version() const {
  std::shared_lock lock(mu_);
  return version_;
}

std::vector<Scene::CheckPoint> Scene::CheckPoints() const {
  std::shared_lock lock(mu_);
  return {checkpoints_.begin(), checkpoints_.end()};
}

size_t Scene::ObjectCount() const {
  std::shared_lock lock(mu_);
  return objects_.size();
}

}  // namespace velmora::live
