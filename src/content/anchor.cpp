/*
 * Converts anchor descriptions to and from their documents and keeps one per application and room
 * in the store. Uploads pass through SaveOrUpdateMeta, which validates and then inserts or
 * updates; lookups pass through AnchorInfo. Both select by the same pair.
 */
#include "content/anchor.h"

#include "core/strings.h"

namespace velmora::content {

nlohmann::json Anchor::ToDoc() const { return kAnchorFields.Write<nlohmann::json>(*this, util::Form::kStored); }

nlohmann::ordered_json Anchor::ToJson() const {
  return kAnchorFields.Write<nlohmann::ordered_json>(*this, util::Form::kJson);
}

void Anchor::FromDoc(const nlohmann::json& doc, Anchor* out) { kAnchorFields.Read(doc, util::Form::kStored, out); }

util::Status Anchor::Validate() const {
  // A value of nothing but spaces counts as blank. fileSize is not tested, so a description with
  // size 0 passes.
  for (const std::string* s : {&id, &fileName, &roomName, &appId, &hash}) {
    if (TrimSpace(*s).empty()) return util::Status::InvalidArgument("Invalid anchor.");
  }
  if (createTime == 0) return util::Status::InvalidArgument("Invalid anchor.");
  return util::Status::OK();
}

namespace {

nlohmann::json PairSelector(const Anchor& a) { return {{"appId", a.appId}, {"roomName", a.roomName}}; }

}  // namespace

util::Status AnchorInfo(store::DocumentStore& store, Anchor* anchor) {
  nlohmann::json doc;
  util::Status st = store.FindOne(kAnchorCollection, PairSelector(*anchor), &doc);
  if (!st.ok()) return st;
  // anchor is both key and result; it is overwritten only after the find succeeded, so a failure
  // leaves the caller's pair intact.
  Anchor::FromDoc(doc, anchor);
  return util::Status::OK();
}

util::Status SaveOrUpdateMeta(store::DocumentStore& store, const Anchor& anchor) {
  if (util::Status st = anchor.Validate(); !st.ok()) return st;
  // Inserting first lets the unique index settle two uploads racing for a new pair: one insert
  // wins, the other gets the duplicate key and updates.
  util::Status st = store.Insert(kAnchorCollection, anchor.ToDoc());
  if (!st.IsDuplicateKey()) return st;
  // The pair has its description already: it now points at this upload.
  nlohmann::json set = {{"fileName", anchor.fileName},
                        {"hash", anchor.hash},
                        {"fileSize", anchor.fileSize},
                        {"createTime", anchor.createTime}};
  return store.UpdateSelfDefined(kAnchorCollection, PairSelector(anchor), {{"$set", set}});
}

}  // namespace velmora::content
