// The scene of a director room: the reference of the room's script (a single-file id,
// optionally followed by "||" and text the server ignores; "undefined" until set) and, once
// loaded, the script document itself. Scripts are read from the block file system through a
// ScriptLoader, so the room can be tested without a store.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "content/block_file_system.h"
#include "util/status.h"

namespace velmora::director {

// The single-file category of scripts; no other file loads as a script.
inline constexpr std::string_view kScriptCategory = "script";

// A stored file that is not a script (its category is not "script").
inline constexpr util::Failure NotAScriptFile{"the file is not a script"};

// Reads a stored script by its single-file id.
class ScriptLoader {
 public:
  virtual ~ScriptLoader() = default;
  // The whole content of the script stored as the single file file_id. Fails with
  // NotFound when there is no such file or its content is missing, NotAScriptFile when
  // the file is not of category "script", or the store's error.
  virtual util::Status Load(const std::string& file_id, std::string* content) = 0;
};

// Scripts from the server's own block file system: the single-file document, then the
// blocks of its file in order. Blocking (store reads): run it off the room's thread. Safe
// to share between threads.
class StoreScriptLoader final : public ScriptLoader {
 public:
  explicit StoreScriptLoader(std::shared_ptr<content::FileSystem> fs) : fs_(std::move(fs)) {}
  util::Status Load(const std::string& file_id, std::string* content) override;

 private:
  std::shared_ptr<content::FileSystem> fs_;
};

// Thread-safe: the reference is set by the manager, read by queries, and the script loaded
// by the start service while the room runs.
class Scene {
 public:
  static constexpr std::string_view kUndefined = "undefined";

  // Loads the script named by Name(): false (logged at ERROR) when already loaded, when no
  // script is named, or when it cannot be fetched or is empty. On success the content is
  // kept, the scene is initialised and Version is now. Blocks while it reads the store; two
  // loads of one scene run one after the other.
  bool Init(ScriptLoader& loader);

  // The script named by name (the part before the first "||" is the single-file id) in
  // *content; false (logged at ERROR) when the id is empty or the script cannot be read.
  static bool DownloadScene(ScriptLoader& loader, const std::string& name, std::string* content);

  bool IsInitialized() const;
  std::string Name() const;
  // A new reference; a script already loaded stays as it is.
  void SetName(std::string name);
  std::string Content() const;
  int64_t Version() const;

 private:
  mutable std::mutex mu_;  // guards the fields below, held for one read or write
  std::mutex load_mu_;     // one load at a time, without holding mu_ while the store is read
  bool initialized_ = false;
  std::string name_{kUndefined};
  std::string content_;
  int64_t version_ = 0;
};

}  // namespace velmora::director
