/*
 * Carries out reads: ReadRows asks the planner for a ReadPlan, VisitPlan turns its access path
 * into SQL statements, and each row found goes to a callback that filters and collects. The access
 * path only narrows the candidates; the selector is still checked on every row whose bytes pass
 * MayMatch. When the plan streams, rows arrive in their final order and the callback applies skip
 * and limit itself; otherwise SortAndCut does so once all matches are gathered. CountRows uses a
 * query from the planner where there is one and falls back to ReadRows.
 */
#include "store/embedded_executor.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_set>
#include <utility>

#include "store/embedded_codec.h"
#include "store/embedded_plan.h"

namespace velmora::store::embedded {

using nlohmann::json;
using sqlite::Connection;
using sqlite::Statement;
using sqlite::Value;

namespace {

// Steps st to its end (or until visit stops), handing visit the rid and doc columns.
Status RunVisit(Statement& st, const Visit& visit, int rid_col, int doc_col) {
  bool row = false, more = true;
  // A visit that clears more ends the loop before another Step, and the result is OK just as when
  // the rows run out. Callers that must tell the two apart keep their own flag.
  while (more) {
    if (Status s = st.Step(&row); !s.ok()) return s;
    if (!row) break;
    if (Status s = visit(st.Int(rid_col), st.Bytes(doc_col), &more); !s.ok()) return s;
  }
  return Status::OK();
}

void BindAll(Statement& st, const std::vector<Value>& params) {
  for (size_t i = 0; i < params.size(); ++i) st.Bind(static_cast<int>(i + 1), params[i]);
}

// Rows whose "_id" is one of keys, in row order (the chunks' rows merged and sorted).
Status VisitIds(Connection& c, const CollMeta& meta, const std::vector<Value>& keys, const Visit& visit) {
  std::vector<std::pair<int64_t, std::string>> rows;
  Status s = ForEachInListChunk(keys, [&](size_t first, size_t n) {
    const SqlQuery q = RowsWithIdsQuery(meta.table, keys, first, n);
    Statement st(c, q.sql);
    BindAll(st, q.params);
    return RunVisit(st, [&](int64_t rid, std::string_view bytes, bool*) {
      // The bytes are valid only during the call, so they are copied to outlast the statement.
      rows.emplace_back(rid, std::string(bytes));
      return Status::OK();
    }, 0, 1);
  });
  if (!s.ok()) return s;
  // Chunks follow the order of keys, not of rids: one chunk may give rows 7 and 9 and the next one
  // row 2.
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // A key listed in two chunks brings its row twice.
  rows.erase(std::unique(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
             rows.end());
  bool more = true;
  for (const auto& [rid, bytes] : rows) {
    if (Status v = visit(rid, bytes, &more); !v.ok()) return v;
    if (!more) break;
  }
  return Status::OK();
}

// Rows with an entry of idx among keys, in row order: one statement for a list that fits
// one IN list; otherwise the rids are gathered chunk by chunk and the rows read one by one.
Status VisitIndexKeys(Connection& c, const CollMeta& meta, const IndexMeta& idx, const std::vector<Value>& keys,
                      const Visit& visit) {
  if (keys.size() <= kMaxInList) {
    const SqlQuery q = RowsWithIndexKeysQuery(meta.table, idx.table, keys);
    Statement st(c, q.sql);
    BindAll(st, q.params);
    return RunVisit(st, visit, 0, 1);
  }
  std::vector<int64_t> rids;
  Status s = ForEachInListChunk(keys, [&](size_t first, size_t n) {
    const SqlQuery q = RidsWithIndexKeysQuery(idx.table, keys, first, n);
    Statement st(c, q.sql);
    BindAll(st, q.params);
    bool row = false;
    while (true) {
      if (Status e = st.Step(&row); !e.ok()) return e;
      if (!row) return Status::OK();
      rids.push_back(st.Int(0));
    }
  });
  if (!s.ok()) return s;
  std::sort(rids.begin(), rids.end());
  // A document with several entries can be met in more than one chunk, and visiting it twice would
  // return it twice.
  rids.erase(std::unique(rids.begin(), rids.end()), rids.end());
  Statement st(c, RowByRidSql(meta.table));
  bool more = true;
  for (int64_t rid : rids) {
    // SQLite refuses new bindings on a statement that has been stepped until it is reset.
    st.Reset();
    st.BindInt(1, rid);
    bool row = false;
    if (Status e = st.Step(&row); !e.ok()) return e;
    if (row) {
      if (Status v = visit(st.Int(0), st.Bytes(1), &more); !v.ok()) return v;
    }
    if (!more) break;
  }
  return Status::OK();
}

// Rows in the order of idx's first key (documents missing from a sparse index take the
// place of null: first ascending, last descending). A document with several keys comes
// at its first one, which is its smallest ascending and its largest descending.
Status VisitIndexOrder(Connection& c, const CollMeta& meta, const IndexMeta& idx, bool descending,
                       const Visit& visit) {
  std::unordered_set<int64_t> seen;
  bool stopped = false;
  Visit once = [&](int64_t rid, std::string_view bytes, bool* more) -> Status {
    // A row with several keys comes up once per entry; only the first counts, and more stays true
    // so that reading goes on.
    if (!seen.insert(rid).second) return Status::OK();
    Status s = visit(rid, bytes, more);
    // RunVisit returns OK whether the rows ran out or the visitor had enough, so this flag keeps
    // the second pass from running after a stop.
    stopped = !*more;
    return s;
  };
  auto absent = [&]() -> Status {
    if (!idx.spec.sparse || stopped) return Status::OK();
    Statement st(c, RowsMissingFromIndexSql(meta.table, idx.table));
    return RunVisit(st, once, 0, 1);
  };
  // With a sparse index on a and rows 1 {a: 5}, 2 {} and 3 {a: 2}, ascending gives 2, 3, 1 and
  // descending gives 1, 3, 2.
  if (!descending) {
    if (Status s = absent(); !s.ok() || stopped) return s;
  }
  {
    Statement st(c, RowsInIndexOrderSql(meta.table, idx.table, descending));
    if (Status s = RunVisit(st, once, 0, 1); !s.ok() || stopped) return s;
  }
  return descending ? absent() : Status::OK();
}

// The planner's estimate: entries holding a wanted key (a list too long for one statement
// counts as a great many) and the highest rid.
Status EstimateLookup(Connection& c, const CollMeta& meta, const Lookup& lookup, Estimate* out) {
  if (lookup.keys.size() <= kMaxInList) {
    if (Status s = QueryInt(c, CountIndexEntriesQuery(lookup.index->table, lookup.keys), &out->hits); !s.ok()) {
      return s;
    }
  } else {
    out->hits = std::numeric_limits<int64_t>::max() / 4;
  }
  return QueryInt(c, SqlQuery{MaxRidSql(meta.table), {}}, &out->total);
}

Status VisitPlan(Connection& c, const CollMeta& meta, const ReadPlan& plan, const Visit& visit) {
  switch (plan.access) {
    case Access::kIndexOrder: return VisitIndexOrder(c, meta, *plan.sort_index, plan.sort.descending, visit);
    case Access::kIds: return VisitIds(c, meta, plan.lookup.keys, visit);
    case Access::kIndexKeys: return VisitIndexKeys(c, meta, *plan.lookup.index, plan.lookup.keys, visit);
    case Access::kScan: break;
  }
  return VisitAll(c, meta, visit);
}

}  // namespace

Status VisitAll(Connection& c, const CollMeta& meta, const Visit& visit) {
  Statement st(c, AllRowsSql(meta.table));
  return RunVisit(st, visit, 0, 1);
}

Status QueryInt(Connection& c, const SqlQuery& query, int64_t* out) {
  Statement st(c, query.sql);
  BindAll(st, query.params);
  bool row = false;
  if (Status s = st.Step(&row); !s.ok()) return s;
  *out = row ? st.Int(0) : 0;
  return Status::OK();
}

Status ReadRows(Connection& c, const CollMeta& meta, const json& selector, const std::string& sort, int64_t skip,
                int64_t limit, std::vector<Row>* out) {
  ReadPlan plan;
  EstimateFn estimate = [&](const Lookup& lookup, Estimate* e) { return EstimateLookup(c, meta, lookup, e); };
  if (Status s = PlanRead(meta, selector, sort, skip, limit, estimate, &plan); !s.ok()) return s;

  // When streaming with skip 2 and limit 3, the first two matches are dropped and reading ends at
  // the fifth. Without streaming the order is not yet final, so nothing may be skipped or cut
  // here.
  int64_t to_skip = plan.stream ? skip : 0;
  std::vector<Row> rows;
  Visit keep_matches = [&](int64_t rid, std::string_view bytes, bool* more) -> Status {
    // Rejects on the raw bytes before the cost of decoding. It must turn away only rows that
    // cannot match, since they are not looked at again.
    if (!MayMatch(bytes, plan.needles)) return Status::OK();
    json doc;
    if (Status s = DecodeDocument(bytes, &doc); !s.ok()) return s;
    if (!Matches(doc, selector)) return Status::OK();
    if (to_skip > 0) {
      --to_skip;
      return Status::OK();
    }
    rows.push_back(Row{rid, std::move(doc)});
    if (plan.stream && limit > 0 && static_cast<int64_t>(rows.size()) >= limit) *more = false;
    return Status::OK();
  };
  if (Status s = VisitPlan(c, meta, plan, keep_matches); !s.ok()) return s;
  if (!plan.stream) SortAndCut(&rows, plan.sort, skip, limit);
  *out = std::move(rows);
  return Status::OK();
}

Status CountRows(Connection& c, const CollMeta& meta, const json& selector, int64_t* out) {
  if (std::optional<SqlQuery> q = PlanCount(meta, selector)) return QueryInt(c, *q, out);
  std::vector<Row> rows;
  if (Status s = ReadRows(c, meta, selector, "", 0, 0, &rows); !s.ok()) return s;
  *out = static_cast<int64_t>(rows.size());
  return Status::OK();
}

void SortAndCut(std::vector<Row>* rows, const SortKey& key, int64_t skip, int64_t limit) {
  std::vector<std::pair<json, size_t>> keys;
  keys.reserve(rows->size());
  // Pairs each sort value with its old position, so the value is computed once per row and the
  // documents themselves move only at the end.
  for (size_t i = 0; i < rows->size(); ++i) keys.emplace_back(SortValue((*rows)[i].doc, key), i);
  std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    int cmp = CompareValues(a.first, b.first);
    // Descending flips the comparison instead of reversing the result, so equal values keep their
    // row order both ways.
    return key.descending ? cmp > 0 : cmp < 0;
  });
  std::vector<Row> ordered;
  // A negative skip counts as 0, and one past the end leaves an empty window. With 5 rows, skip 1
  // and limit 3, begin is 1 and end is 4.
  const size_t begin = static_cast<size_t>(std::clamp<int64_t>(skip, 0, static_cast<int64_t>(rows->size())));
  size_t end = rows->size();
  if (limit > 0) end = std::min(end, begin + static_cast<size_t>(limit));
  for (size_t i = begin; i < end; ++i) ordered.push_back(std::move((*rows)[keys[i].second]));
  *rows = std::move(ordered);
}

}  // namespace velmora::store::embedded
