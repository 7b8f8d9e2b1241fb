/*
 * Keeps a collection table and its index side tables in step when one row is written. PrepareRow
 * checks and encodes a document for InsertRow, while UpdateRow and DeleteRow work on rows already
 * stored. Each write changes the collection table first, then goes through meta.indexes and stops
 * at the first error. Partial work is not undone here, so the caller must roll back on failure.
 */
#include "store/embedded_rows.h"

#include "store/document_store.h"
#include "store/embedded_codec.h"
#include "store/embedded_index.h"
#include "store/embedded_sql.h"
#include "store/query.h"

namespace velmora::store::embedded {

using nlohmann::json;
using sqlite::Connection;
using sqlite::Statement;

Status PrepareRow(const json& doc, NewRow* out) {
  if (!doc.is_object()) return Status::InvalidArgument("a document must be an object");
  NewRow row{doc, sqlite::Value(), std::string()};
  auto id = row.doc.find("_id");
  if (id == row.doc.end()) {
    row.doc["_id"] = NewDocumentId();
  } else if (id->is_null() || id->is_array()) {
    return Status::InvalidArgument("\"_id\" must not be null or an array");
  }
  row.id = KeyOf(row.doc["_id"]);
  if (Status s = EncodeDocument(row.doc, &row.body); !s.ok()) return s;
  *out = std::move(row);
  return Status::OK();
}

Status InsertRow(Connection& c, const CollMeta& meta, const NewRow& row) {
  {
    Statement st(c, InsertRowSql(meta.table));
    st.Bind(1, row.id);
    st.BindBlob(2, row.body);
    if (Status s = st.Run(); !s.ok()) {
      return s.IsDuplicateKey() ? Status::DuplicateKey(DuplicateMessage(meta.name, "_id_")) : s;
    }
  }
  // Must be read before AddEntries runs, as inserts into side tables change the connection's last
  // rowid.
  const int64_t rid = sqlite3_last_insert_rowid(c.db());
  for (const IndexMeta& idx : meta.indexes) {
    if (Status s = AddEntries(c, meta, idx, rid, row.doc); !s.ok()) return s;
  }
  return Status::OK();
}

Status DeleteRow(Connection& c, const CollMeta& meta, int64_t rid) {
  {
    Statement del(c, DeleteRowSql(meta.table));
    del.BindInt(1, rid);
    if (Status s = del.Run(); !s.ok()) return s;
  }
  for (const IndexMeta& idx : meta.indexes) {
    // SQLite can give a deleted row's rid to a later insert, so entries left behind could point at
    // an unrelated document.
    if (Status s = DropEntries(c, idx, rid); !s.ok()) return s;
  }
  return Status::OK();
}

Status UpdateRow(Connection& c, const CollMeta& meta, const Row& row, const json& update) {
  json changed = row.doc;
  if (Status s = ApplyUpdate(&changed, update); !s.ok()) return s;
  // DoUpdate still counts such a row as matched, because it counts the rows read.
  if (changed == row.doc) return Status::OK();
  std::string body;
  if (Status s = EncodeDocument(changed, &body); !s.ok()) return s;
  {
    Statement st(c, UpdateRowSql(meta.table));
    st.BindBlob(1, body);
    st.BindInt(2, row.rid);
    if (Status s = st.Run(); !s.ok()) return s;
  }
  for (const IndexMeta& idx : meta.indexes) {
    if (Status s = ReplaceEntries(c, meta, idx, row.rid, row.doc, changed); !s.ok()) return s;
  }
  return Status::OK();
}

}  // namespace velmora::store::embedded
