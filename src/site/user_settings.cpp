/*
 * Keeps the user settings in one stored document and lays some of them over the configuration at
 * start-up. Get fills the record through the lenient field table, while Update writes one named
 * field straight into the document, so settings the record has no member for are left alone. Get,
 * Insert and Update need engine to be set beforehand.
 */
#include "site/user_settings.h"

#include "core/global.h"
#include "core/strings.h"

namespace velmora::site {

using store::Document;
using util::Form;
using util::Status;

// In a $set, "a.b" would address field b inside a instead of a setting of that name.
bool IsValidSettingName(const std::string& name) {
  return !name.empty() && name[0] != '$' && name.find('.') == std::string::npos && name != "_id" &&
         name.find('\0') == std::string::npos;
}

Document UserSettings::ToDocument() const { return kUserSettingsFields.Write(*this, Form::kStored); }
nlohmann::json UserSettings::ToJson() const { return kUserSettingsFields.Write(*this, Form::kJson); }
void UserSettings::FromDocument(const Document& doc) { kUserSettingsFields.ReadLenient(doc, Form::kStored, this); }

Status UserSettings::Get() {
  Document doc;
  Status s = engine->Get(kUserConfigsCollection, kUserConfigsId, &doc);
  if (!s.ok()) return s;
  FromDocument(doc);
  return Status::OK();
}

Status UserSettings::Insert() { return engine->Insert(kUserConfigsCollection, ToDocument()); }

Status UserSettings::Update(const std::string& name, const std::string& value) {
  if (!IsValidSettingName(name)) return Status::InvalidArgument("invalid setting name");
  UserSettings current;
  current.engine = engine;
  Status s = current.Get();
  // An update by id fails when nothing matches, so a document holding only the id is created
  // first. DuplicateKey means a concurrent request created it after the read, which serves just as
  // well.
  if (s.IsNotFound()) {
    s = engine->Insert(kUserConfigsCollection, {{"_id", kUserConfigsId}});
    if (!s.ok() && !s.IsDuplicateKey()) return s;
  } else if (!s.ok()) {
    return s;
  }
  return engine->Update(kUserConfigsCollection, kUserConfigsId, {{"$set", {{name, value}}}});
}

Status ApplyUserSettings(std::shared_ptr<store::DocumentStore> store, ServiceConfigs& cfg) {
  UserSettings uc;
  uc.engine = std::move(store);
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

}  // namespace velmora::site
