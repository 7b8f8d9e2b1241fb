// The shared objects of one live room: current objects, pending changes, removed ids and the
// short history of published change sets (checkpoints) from which a lagging client is brought
// up to date one step at a time. Versions are nanoseconds since the Unix epoch.
//
// Thread-safe: one reader/writer lock guards everything; each public call holds it for its
// whole step and never calls out while holding it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "live/wire.h"

namespace velmora::live {

enum class SceneError {
  kOk = 0,
  kAlreadyInitialized,  // "scene already initialiezd"
  kNotInitialized,      // "scene not initialiezd"
  kObjectNotFound,      // "the object to lock not found"
};
const char* SceneErrorText(SceneError e);

class Scene {
 public:
  using ObjectMap = std::unordered_map<std::string, EntryPtr>;

  struct CheckPoint {
    int64_t ver = 0;
    FramePtr data;  // null: a checkpoint without data
  };

  // What a client is sent: its new version and the frame, or no frame when it lacks nothing.
  struct SyncAnswer {
    int64_t version = 0;
    FramePtr data;
    // data is a checkpoint's change set, the same frame for every client at that version
    // (false: a full answer made for this client).
    bool shared = false;
  };

  explicit Scene(std::string name);
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;

  const std::string& Name() const { return name_; }

  // Takes the objects and sets the version to now; kAlreadyInitialized (scene unchanged) when
  // called a second time. Pending entries, checkpoints and removed ids are left as they are.
  SceneError Init(ObjectMap objects);
  bool IsInitialized() const;

  // Applies entries in arrival order: UPD creates or replaces the object (dropped for an id
  // removed earlier), REM removes it and records the removal (dropped when absent), any other
  // code is logged and skipped.
  void ApplyBatch(const std::vector<EntryPtr>& entries);

  // Removes every object owned by the departed client and records a REM copy of each (with
  // the object's last data). Returns how many were removed.
  size_t RemoveOwnedBy(const std::string& owner);

  // Publishes the pending entries as one checkpoint whose frame is encoded here, once.
  // False when nothing was pending.
  bool MakeCheckPoint();

  // Keeps only the newest fps * 10 checkpoints.
  void CleanCheckPoint(int fps);

  // The next frame for a client at client_version: the next checkpoint's change set when the
  // version lies inside the checkpoint window, nothing when it is the newest, otherwise the
  // full scene (which also publishes any pending entries as a checkpoint).
  SyncAnswer GetSyncProtoMsg(int64_t client_version);

  // Compact JSON array of all objects' entries; kNotInitialized before Init.
  std::pair<SceneError, std::string> GetArchiveForSave() const;

  // JSON object from show id to entry (empty object before Init).
  nlohmann::json ObjectsJson() const;

  int64_t Version() const;
  // True when a client at client_version lacks nothing (GetSyncProtoMsg would give it no
  // frame): the newest checkpoint is at its version. Lock-free, for waking only the clients
  // that have something to fetch.
  bool UpToDate(int64_t client_version) const {
    return newest_checkpoint_.load(std::memory_order_acquire) == client_version;
  }
  // Snapshot of the checkpoint list (tests and diagnostics).
  std::vector<CheckPoint> CheckPoints() const;
  size_t ObjectCount() const;

 private:
  // Callers hold the write lock.
  int64_t NextVersion();
  void AddToSeries(EntryPtr entry);
  SceneError UpdateShowObject(const EntryPtr& entry);
  SceneError RemoveShowObject(const std::string& show_id);
  std::vector<EntryPtr> TakePending();
  FramePtr EncodeFull(int64_t version) const;
  // Appends a checkpoint and publishes its version as the newest.
  void AppendCheckPoint(int64_t ver, FramePtr data);

  const std::string name_;
  mutable std::shared_mutex mu_;
  int64_t version_ = 0;
  bool initialized_ = false;
  ObjectMap objects_;
  std::unordered_set<std::string> removed_;
  // A deque gives memory back as old checkpoints are dropped from the front.
  std::deque<CheckPoint> checkpoints_;
  // The newest checkpoint's version; kNoCheckpoint while there is none.
  static constexpr int64_t kNoCheckpoint = INT64_MIN;
  std::atomic<int64_t> newest_checkpoint_{kNoCheckpoint};
  std::vector<EntryPtr> entries_;
};

}  // namespace velmora::live
