// The user settings: at most one document, with the fixed id kUserConfigsId, in which the
// settings service stores the values a user changed (one field per setting name); start-up
// reads three of them to override the configuration. Other settings written there are
// kept. The record carries the store it works through (`engine`, never stored or sent) and
// is a plain value, one per request. Its stored and JSON forms come from its field table:
// the id under "_id" stored, "id" in JSON, and every key left out when empty; reading is
// lenient (a missing setting or one of another type reads as "").
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "core/config.h"
#include "store/document_store.h"
#include "util/field_table.h"
#include "util/status.h"

namespace velmora::site {

inline constexpr const char* kUserConfigsCollection = "VELMORA_USER_CONFIGS";
inline constexpr const char* kUserConfigsId = "65ec0cbb-1ac3-223e-f0bc-afec1198c599dmwCRgkmexTAEtOIJa";

// The settings document; only these three settings are read into the record.
struct UserSettings {
  std::shared_ptr<store::DocumentStore> engine;
  std::string Id;
  std::string UseGPU;  // "true" or "false"
  std::string Locale;
  std::string XToken;

  // Reads the document; NotFound when there is none.
  util::Status Get();
  // Inserts the record.
  util::Status Insert();
  // Stores one setting, creating the document when needed; the other settings stay. The
  // name becomes a field of its own: one that is empty, starts with "$", holds a "." or
  // names the id is refused with InvalidArgument and nothing is written.
  util::Status Update(const std::string& name, const std::string& value);

  store::Document ToDocument() const;
  nlohmann::json ToJson() const;  // keys left out when empty
  void FromDocument(const store::Document& doc);
};

inline constexpr auto kUserSettingsFields = util::Table<UserSettings>(
    "UserSettings", util::Reading::kLenient, util::IdField(&UserSettings::Id, util::kOmitEmpty),
    util::Field("use_gpu", &UserSettings::UseGPU, util::kOmitEmpty),
    util::Field("locale", &UserSettings::Locale, util::kOmitEmpty),
    util::Field("xtoken", &UserSettings::XToken, util::kOmitEmpty));

// Whether name may be stored as a user setting (see UserSettings::Update).
bool IsValidSettingName(const std::string& name);

// Applies the stored user settings to cfg at start-up: a non-blank xtoken replaces XToken;
// use_gpu of exactly "true" or "false" sets UseGPU (anything else leaves it); the trimmed
// locale replaces Locale when it is a supported one. No settings document leaves cfg
// unchanged and is success; any other read failure comes back (start-up stops with
// "Initializing: failed to load user configs.") and cfg is unchanged.
util::Status ApplyUserSettings(std::shared_ptr<store::DocumentStore> store, ServiceConfigs& cfg);

}  // namespace velmora::site
