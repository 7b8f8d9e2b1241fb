/*
 * Turns the raw texts of a listing request into a checked query, and keeps the records of shared
 * files in one collection. MakeListQuery drops whatever does not parse, Selector makes a store
 * selector of the filters that remain, and PagingList uses that selector both to count and to
 * fetch. Records pass between File, stored document and JSON through one field table, so a field
 * added there reaches all three conversions. Store failures go back to the caller as they came.
 */
#include "exchange/social_files.h"

#include <charconv>
#include <ctime>

#include "core/strings.h"

namespace velmora::exchange::social {

nlohmann::json File::ToDoc() const { return kFileFields.Write<nlohmann::json>(*this, util::Form::kStored); }

nlohmann::ordered_json File::ToJson() const {
  return kFileFields.Write<nlohmann::ordered_json>(*this, util::Form::kJson);
}

void File::FromDoc(const nlohmann::json& doc, File* out) { kFileFields.Read(doc, util::Form::kStored, out); }

nlohmann::ordered_json PagingFile::ToJson() const {
  nlohmann::ordered_json out;
  out["page"] = page;
  out["perPage"] = perPage;
  out["totalPage"] = totalPage;
  out["totalHits"] = totalHits;
  // Set before the loop so that a page without files gives [] and not null.
  out["data"] = nlohmann::ordered_json::array();
  for (const File& f : data) out["data"].push_back(f.ToJson());
  return out;
}

namespace {

// A decimal integer (optional sign) and nothing else.
std::optional<int64_t> ParseInt(std::string_view text) {
  // from_chars accepts a leading minus but no plus, so the plus is removed first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Rejects a lone "+", a number beyond 64 bits, and trailing text: "12x" parses 12 but stops
  // before the end.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// The stored keys a listing may be sorted by: every key of the record but the block list.
bool SortableKey(std::string_view key) {
  static constexpr std::string_view kKeys[] = {"_id",       "name",     "size",      "appId",        "albumId",
                                               "hash",      "thumbnail", "category", "createTime",  "lastModifyTime",
                                               "status",    "progress", "errMessage"};
  for (std::string_view k : kKeys) {
    if (k == key) return true;
  }
  return false;
}

int64_t NowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

nlohmann::json Selector(const ListQuery& q) {
  // Starts as an object so that a query without filters gives {} and not null.
  nlohmann::json sel = nlohmann::json::object();
  if (q.category) sel["category"] = *q.category;
  if (q.status) sel["status"] = *q.status;
  if (q.appId) sel["appId"] = *q.appId;
  return sel;
}

}  // namespace

ListQuery MakeListQuery(const std::string& category, const std::string& status, const std::string& app_id,
                        const std::string& page, const std::string& per_page, const std::string& sort_by) {
  ListQuery q;
  if (auto c = TrimSpace(category); !c.empty()) q.category = std::string(c);
  // The optional keeps 0 apart from no filter: "0" lists the waiting files, while a blank or
  // malformed text lists every status.
  q.status = ParseInt(TrimSpace(status));
  if (auto a = TrimSpace(app_id); !a.empty()) q.appId = std::string(a);
  if (auto p = ParseInt(TrimSpace(page)); p && *p >= 1) q.page = *p;
  // The lower bound matters beyond this function, because PagingList divides by perPage.
  if (auto n = ParseInt(TrimSpace(per_page)); n && *n >= 1) q.perPage = std::min<int64_t>(*n, 100);
  std::string_view sort = TrimSpace(sort_by);
  // Only one sign is removed for the check: "-size" passes as "size", while "--size" leaves
  // "-size" and keeps the default. The sign stays in sortBy.
  std::string_view key = sort.starts_with('-') ? sort.substr(1) : sort;
  if (SortableKey(key)) q.sortBy = std::string(sort);
  return q;
}

util::Status EnsureSocialIndexes(store::DocumentStore& store) {
  // One single-key index each; the first failure ends the loop and leaves the earlier indexes in
  // place.
  for (const char* key : {"appId", "status", "category", "-lastModifyTime"}) {
    store::IndexSpec spec;
    spec.keys = {key};
    spec.background = true;
    if (util::Status st = store.EnsureIndex(kSocialCollection, spec); !st.ok()) return st;
  }
  return util::Status::OK();
}

util::Status SocialFileStore::Get(const std::string& id, File* out) const {
  nlohmann::json doc;
  util::Status st = store_->Get(kSocialCollection, id, &doc);
  if (st.ok()) File::FromDoc(doc, out);
  return st;
}

util::Status SocialFileStore::Save(const File& file) const { return store_->Insert(kSocialCollection, file.ToDoc()); }

util::Status SocialFileStore::Update(const std::string& id, int64_t status, const std::string& err_message) const {
  // An empty err_message overwrites the text of an earlier failure.
  nlohmann::json set = {{"status", status}, {"errMessage", err_message}, {"lastModifyTime", NowSeconds()}};
  return store_->Update(kSocialCollection, id, {{"$set", set}});
}

util::Status SocialFileStore::UpdateMany(const std::vector<std::string>& ids, int64_t status,
                                         const std::string& err_message, std::vector<std::string>* missing) const {
  missing->clear();
  nlohmann::json set = {{"status", status}, {"errMessage", err_message}, {"lastModifyTime", NowSeconds()}};
  if (util::Status st = store_->UpdateAllBy(kSocialCollection, "_id", {{"$in", ids}}, {{"$set", set}}); !st.ok()) {
    return st;
  }
  std::vector<bool> found;
  // The write does not tell which ids matched nothing, so a second call looks them up. If it
  // fails, the error is returned although the new status is already stored.
  if (util::Status st = store_->CheckDocs(kSocialCollection, ids, &found); !st.ok()) return st;
  for (size_t i = 0; i < ids.size() && i < found.size(); ++i) {
    if (!found[i]) missing->push_back(ids[i]);
  }
  return util::Status::OK();
}

util::Status SocialFileStore::Delete(const std::string& id) const { return store_->Delete(kSocialCollection, id); }

util::Status SocialFileStore::Count(const nlohmann::json& selector, int64_t* n) const {
  return store_->Count(kSocialCollection, selector, n);
}

util::Status SocialFileStore::PagingList(const ListQuery& q, PagingFile* out) const {
  const nlohmann::json sel = Selector(q);
  // Filled locally and moved to *out last, so a failed count or find leaves the caller's page
  // untouched.
  PagingFile page;
  page.page = q.page;
  page.perPage = q.perPage;
  // Counting and fetching are separate store calls, so a file saved in between can make the totals
  // and the data disagree.
  if (util::Status st = Count(sel, &page.totalHits); !st.ok()) return st;
  // Rounds up: with 15 per page, 30 hits give 29 / 15 + 1 = 2 pages and 31 hits give 3.
  page.totalPage = (page.totalHits - 1) / page.perPage + 1;
  // A page far beyond the end finds nothing; its skip must not overflow on the way.
  const int64_t skip = q.page - 1 > INT64_MAX / q.perPage ? INT64_MAX : q.perPage * (q.page - 1);
  std::vector<nlohmann::json> docs;
  if (util::Status st = store_->PagingFindAndSort(kSocialCollection, sel, skip, q.perPage, &docs, q.sortBy); !st.ok()) {
    return st;
  }
  page.data.resize(docs.size());
  for (size_t i = 0; i < docs.size(); ++i) File::FromDoc(docs[i], &page.data[i]);
  *out = std::move(page);
  return util::Status::OK();
}

}  // namespace velmora::exchange::social
