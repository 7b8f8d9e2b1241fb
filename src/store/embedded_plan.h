// The query planner of the embedded store: which part of a selector an index (or the "_id"
// column) can answer, whether walking a sort index beats looking keys up and sorting, and
// which strings a matching row's bytes must hold. The planner only chooses; the executor
// (embedded_executor.h) reads the rows, and every row it reads is still checked against the
// whole selector in C++. Pure and thread-safe: row counts come in through an EstimateFn.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/embedded_catalog.h"
#include "store/embedded_sql.h"
#include "store/query.h"

namespace velmora::store::embedded {

// The keys a condition asks an index for: equality with one indexable value, or $in with a
// non-empty list of only indexable values. Empty when the condition cannot use an index.
std::vector<sqlite::Value> LookupKeys(const nlohmann::json& condition);

// The index of meta whose first key field is path (a unique one preferred over others, else
// the first made), or null.
const IndexMeta* IndexOn(const CollMeta& meta, const std::string& path);

// A set of keys to look up: in the "_id" column, or in an index's first key column.
struct Lookup {
  const IndexMeta* index = nullptr;  // null: the "_id" column
  std::vector<sqlite::Value> keys;   // never empty in a lookup FindLookup chose
  bool whole_selector = false;       // the lookup's condition is the whole selector
};

// The best lookup selector allows in *out: a condition on "_id" first, then one on a field
// with a unique index, then one on any indexed field (the first such field in the
// selector's order). False when no condition can use an index.
bool FindLookup(const CollMeta& meta, const nlohmann::json& selector, Lookup* out);

// Row counts the planner weighs when a lookup and a walk of the sort index both serve.
struct Estimate {
  int64_t hits = 0;   // index entries holding a wanted key
  int64_t total = 0;  // rows of the collection (an upper bound)
};
using EstimateFn = std::function<Status(const Lookup& lookup, Estimate* out)>;

// Whether walking the sort index is cheaper than a lookup that finds estimate.hits rows and
// sorts them: the walk reads about (skip + limit) * total / hits rows before it has limit
// matches.
bool WalkIsCheaper(int64_t skip, int64_t limit, const Estimate& estimate);

// For each condition that needs a string (equality with a string, or $in over strings only),
// the strings one of which a matching document must contain. MessagePack keeps strings
// verbatim, so a row whose bytes hold none of them cannot match and need not be decoded.
using Needles = std::vector<std::vector<std::string>>;
Needles StringNeedles(const nlohmann::json& selector);

// Whether row bytes hold at least one string of every entry of needles.
bool MayMatch(std::string_view bytes, const Needles& needles);

// How the executor reaches the candidate rows of a read.
enum class Access {
  kScan,        // every row, in row order
  kIds,         // the rows whose "_id" is one of lookup.keys, in row order
  kIndexKeys,   // the rows with an entry among lookup.keys in lookup.index, in row order
  kIndexOrder,  // every row, in the order of sort_index's first key
};

struct ReadPlan {
  Access access = Access::kScan;
  Lookup lookup;                          // kIds, kIndexKeys
  const IndexMeta* sort_index = nullptr;  // kIndexOrder
  bool sorted = false;                    // a sort was asked for
  SortKey sort;
  // The skip/limit window is cut while reading (no sort, or rows arrive in sort order);
  // otherwise every match is collected, then sorted and cut.
  bool stream = true;
  Needles needles;
};

// The plan for reading the rows of meta that match selector, ordered by sort ("" for row
// order, "-field" descending), without the first skip and at most limit of them (0: all).
// estimate is called only when a lookup on an index and a walk of the sort index both
// serve; its failure is returned.
Status PlanRead(const CollMeta& meta, const nlohmann::json& selector, const std::string& sort, int64_t skip,
                int64_t limit, const EstimateFn& estimate, ReadPlan* out);

// The one statement that counts the matches of selector without reading documents, when
// there is one: for an empty selector, or a selector that is one indexable condition on
// "_id" or an indexed field with at most kMaxInList keys. nullopt otherwise (the executor
// then counts the rows it reads).
std::optional<SqlQuery> PlanCount(const CollMeta& meta, const nlohmann::json& selector);

}  // namespace velmora::store::embedded
