/*
 * Turns a selector, a sort and a window into an access path without touching the database. For
 * reads, PlanRead lets FindLookup pick the condition whose keys narrow the rows and IndexOn an
 * index for the sort, asks WalkIsCheaper when both serve, and attaches the strings that MayMatch
 * tests. PlanCount reuses FindLookup to count with one statement. Lookups and plans hold pointers
 * into the CollMeta passed in, so it must outlive them with its index list unchanged.
 */
#include "store/embedded_plan.h"

#include <algorithm>

#include "store/embedded_codec.h"

namespace velmora::store::embedded {

using nlohmann::json;
using sqlite::Value;

namespace {

// The strings one of which a document matching cond at some field must contain; empty when
// cond does not need a string.
std::vector<std::string> StringsNeeded(const json& cond) {
  std::vector<std::string> alternatives;
  if (cond.is_string()) {
    alternatives.push_back(cond.get<std::string>());
  } else if (cond.is_object() && cond.size() == 1 && cond.contains("$in") && cond["$in"].is_array() &&
             !cond["$in"].empty()) {
    for (const json& v : cond["$in"]) {
      // One non-string alternative voids the whole list: under {"$in": ["a", 3]} a document
      // holding 3 matches without containing "a".
      if (!v.is_string()) return {};
      alternatives.push_back(v.get<std::string>());
    }
  }
  return alternatives;
}

}  // namespace

std::vector<Value> LookupKeys(const json& condition) {
  std::vector<Value> keys;
  if (condition.is_object() && condition.size() == 1 && condition.contains("$in")) {
    const json& list = condition["$in"];
    if (!list.is_array() || list.empty()) return {};
    for (const json& v : list) {
      // One value that cannot be indexed rejects the list, because looking up only the others
      // would miss rows matching through it.
      if (!Indexable(v)) return {};
      keys.push_back(KeyOf(v));
    }
    return keys;
  }
  if (Indexable(condition)) keys.push_back(KeyOf(condition));
  return keys;
}

const IndexMeta* IndexOn(const CollMeta& meta, const std::string& path) {
  const IndexMeta* best = nullptr;
  for (const IndexMeta& idx : meta.indexes) {
    if (idx.paths.front() != path) continue;
    // The first index found stays unless a unique one replaces a non-unique one: from plain A,
    // unique B, unique C the answer is B.
    if (best == nullptr || (idx.spec.unique && !best->spec.unique)) best = &idx;
  }
  return best;
}

bool FindLookup(const CollMeta& meta, const json& selector, Lookup* out) {
  if (!selector.is_object()) return false;
  bool found = false;
  for (auto it = selector.begin(); it != selector.end(); ++it) {
    std::vector<Value> keys = LookupKeys(it.value());
    if (keys.empty()) continue;
    if (it.key() == "_id") {
      // Ends the search at once, overwriting any indexed field chosen in an earlier turn.
      out->index = nullptr;
      out->keys = std::move(keys);
      out->whole_selector = selector.size() == 1;
      return true;
    }
    const IndexMeta* idx = IndexOn(meta, it.key());
    if (idx == nullptr) continue;
    // found is tested first because out->index may be dereferenced only after an earlier turn
    // stored an index there.
    if (!found || (idx->spec.unique && !out->index->spec.unique)) {
      out->index = idx;
      out->keys = std::move(keys);
      out->whole_selector = selector.size() == 1;
      found = true;
    }
  }
  return found;
}

bool WalkIsCheaper(int64_t skip, int64_t limit, const Estimate& estimate) {
  const double hits = static_cast<double>(estimate.hits);
  // Assumes matches are spread evenly along the index. With total 10000 and a window of 10, 1000
  // hits give a walk of 100 rows, which wins; 100 hits give 1000 rows, which loses. Zero hits
  // divide by 1 and leave the lookup the winner. Doubles keep the product from overflowing
  // int64_t.
  const double walk_cost = (static_cast<double>(skip) + static_cast<double>(limit)) *
                           static_cast<double>(estimate.total) / std::max<double>(1, hits);
  return walk_cost < hits;
}

Needles StringNeedles(const json& selector) {
  Needles needles;
  if (!selector.is_object()) return needles;
  for (auto it = selector.begin(); it != selector.end(); ++it) {
    std::vector<std::string> alternatives = StringsNeeded(it.value());
    if (!alternatives.empty()) needles.push_back(std::move(alternatives));
  }
  return needles;
}

// The string may sit in another field, so true only means the row must still be decoded and
// checked. Without needles every row passes.
bool MayMatch(std::string_view bytes, const Needles& needles) {
  for (const auto& alternatives : needles) {
    if (std::none_of(alternatives.begin(), alternatives.end(),
                     [&](const std::string& n) { return bytes.find(n) != std::string_view::npos; })) {
      return false;
    }
  }
  return true;
}

Status PlanRead(const CollMeta& meta, const json& selector, const std::string& sort, int64_t skip, int64_t limit,
                const EstimateFn& estimate, ReadPlan* out) {
  // Built locally, so *out stays untouched when estimate fails.
  ReadPlan plan;
  plan.sorted = !sort.empty();
  plan.sort = SortKey::Parse(sort);
  const bool have_lookup = FindLookup(meta, selector, &plan.lookup);
  const IndexMeta* sort_index = plan.sorted ? IndexOn(meta, plan.sort.path) : nullptr;

  // Walking the sort index pays only for a window (limit); against a lookup it must also
  // read fewer rows than the lookup finds, and an "_id" lookup always wins.
  bool walk = sort_index != nullptr && limit > 0;
  if (walk && have_lookup) {
    if (plan.lookup.index == nullptr) {
      walk = false;
    } else {
      Estimate e;
      if (Status s = estimate(plan.lookup, &e); !s.ok()) return s;
      walk = WalkIsCheaper(skip, limit, e);
    }
  }

  if (walk) {
    plan.access = Access::kIndexOrder;
    plan.sort_index = sort_index;
  } else if (have_lookup) {
    plan.access = plan.lookup.index == nullptr ? Access::kIds : Access::kIndexKeys;
  } else {
    plan.access = Access::kScan;
  }
  plan.stream = !plan.sorted || walk;
  plan.needles = StringNeedles(selector);
  *out = std::move(plan);
  return Status::OK();
}

std::optional<SqlQuery> PlanCount(const CollMeta& meta, const json& selector) {
  if (selector.is_null() || selector.empty()) return SqlQuery{CountAllSql(meta.table), {}};
  Lookup lookup;
  // Conditions outside the lookup would go unchecked in SQL. Longer key lists cannot be summed
  // over slices, since a row with entries in two slices would count twice.
  if (!FindLookup(meta, selector, &lookup) || !lookup.whole_selector || lookup.keys.size() > kMaxInList) {
    return std::nullopt;
  }
  // One indexed condition decides alone: count the distinct rows holding a wanted key.
  if (lookup.index == nullptr) return CountIdsQuery(meta.table, lookup.keys);
  return CountIndexedRowsQuery(lookup.index->table, lookup.keys);
}

}  // namespace velmora::store::embedded
