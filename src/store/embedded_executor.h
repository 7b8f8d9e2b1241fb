// The executor of the embedded store: runs a ReadPlan (embedded_plan.h) against the tables
// inside the caller's transaction, decodes the candidate rows, keeps those matching the whole
// selector (checked in C++ for every row) and cuts the sort/skip/limit window.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "store/embedded_catalog.h"
#include "store/embedded_sql.h"
#include "store/query.h"
#include "store/sqlite_db.h"

namespace velmora::store::embedded {

// A stored document and the row it lives in.
struct Row {
  int64_t rid = 0;
  nlohmann::json doc;
};

// Called with each candidate row (its rid and document bytes, valid during the call); set
// *more = false to stop the reading. A failure stops it and is returned.
using Visit = std::function<Status(int64_t rid, std::string_view bytes, bool* more)>;

// Every row of meta in row order.
Status VisitAll(sqlite::Connection& c, const CollMeta& meta, const Visit& visit);

// The one integer query answers (0 when it gives no row).
Status QueryInt(sqlite::Connection& c, const SqlQuery& query, int64_t* out);

// The rows of meta matching selector (which passed ValidateSelector), ordered by sort (""
// for row order, "-field" descending), without the first skip and at most limit of them (0:
// all), in *out.
Status ReadRows(sqlite::Connection& c, const CollMeta& meta, const nlohmann::json& selector,
                const std::string& sort, int64_t skip, int64_t limit, std::vector<Row>* out);

// The number of rows of meta matching selector (which passed ValidateSelector).
Status CountRows(sqlite::Connection& c, const CollMeta& meta, const nlohmann::json& selector, int64_t* out);

// Orders *rows by key (a stable sort: equal values keep row order; see SortValue for array
// fields), then keeps the rows from position skip on, at most limit of them (0: all). Pure.
void SortAndCut(std::vector<Row>* rows, const SortKey& key, int64_t skip, int64_t limit);

}  // namespace velmora::store::embedded
