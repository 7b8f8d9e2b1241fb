// The SQL text of the embedded store: placeholder lists, padding and chunking as tables, the
// text of the statements, and every statement checked by SQLite itself against tables made
// with the store's own DDL.
#include "store/embedded_sql.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace velmora::store::embedded {
namespace {

using sqlite::Value;

std::vector<Value> Texts(const std::vector<std::string>& texts) {
  std::vector<Value> out;
  for (const std::string& t : texts) out.push_back(Value::Text(t));
  return out;
}

TEST(EmbeddedSqlTest, BucketsAndInLists) {
  struct Case {
    size_t n;
    size_t bucket;
  };
  const Case cases[] = {{0, 1}, {1, 1}, {2, 2}, {3, 4}, {5, 8}, {8, 8}, {511, 512}, {512, 512}, {513, 1024}};
  for (const Case& c : cases) EXPECT_EQ(Bucket(c.n), c.bucket) << c.n;
  EXPECT_EQ(InList(1), "IN (?)");
  EXPECT_EQ(InList(4), "IN (?,?,?,?)");
}

TEST(EmbeddedSqlTest, PaddedKeysRepeatTheLastKeyOfTheSlice) {
  const std::vector<Value> keys = Texts({"a", "b", "c", "d", "e"});
  struct Case {
    size_t first, n;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {0, 5, {"a", "b", "c", "d", "e", "e", "e", "e"}},
      {0, 3, {"a", "b", "c", "c"}},
      {1, 2, {"b", "c"}},
      {4, 1, {"e"}},
      {2, 3, {"c", "d", "e", "e"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PaddedKeys(keys, c.first, c.n), Texts(c.want)) << c.first << "+" << c.n;
  }
}

TEST(EmbeddedSqlTest, InListChunks) {
  struct Case {
    size_t keys;
    std::vector<std::pair<size_t, size_t>> want;
  };
  const Case cases[] = {
      {0, {}},
      {1, {{0, 1}}},
      {kMaxInList, {{0, kMaxInList}}},
      {kMaxInList + 1, {{0, kMaxInList}, {kMaxInList, 1}}},
      {1200, {{0, 512}, {512, 512}, {1024, 176}}},
  };
  for (const Case& c : cases) {
    std::vector<Value> keys(c.keys, Value::Int(1));
    std::vector<std::pair<size_t, size_t>> got;
    Status s = ForEachInListChunk(keys, [&](size_t first, size_t n) {
      got.emplace_back(first, n);
      return Status::OK();
    });
    EXPECT_TRUE(s.ok());
    EXPECT_EQ(got, c.want) << c.keys;
  }
  // The first failure stops the walk and comes back.
  std::vector<Value> keys(1200, Value::Int(1));
  int calls = 0;
  Status s = ForEachInListChunk(keys, [&](size_t, size_t) {
    return ++calls == 2 ? Status::IOError("second chunk") : Status::OK();
  });
  EXPECT_TRUE(s.IsIOError());
  EXPECT_EQ(calls, 2);
}

TEST(EmbeddedSqlTest, KeyListQueriesCarryTheirPaddedValues) {
  const std::vector<Value> keys = Texts({"x", "y", "z"});
  struct Case {
    SqlQuery got;
    std::string sql;
    std::vector<std::string> params;
  };
  const Case cases[] = {
      {RowsWithIdsQuery("c1_C", keys, 1, 2), R"(SELECT rid, doc FROM "c1_C" WHERE id IN (?,?))", {"y", "z"}},
      {RowsWithIndexKeysQuery("c1_C", "c1_C_i1", keys),
       R"(SELECT rid, doc FROM "c1_C" WHERE rid IN (SELECT rid FROM "c1_C_i1" WHERE k0 IN (?,?,?,?)) ORDER BY rid)",
       {"x", "y", "z", "z"}},
      {RidsWithIndexKeysQuery("c1_C_i1", keys, 0, 1), R"(SELECT rid FROM "c1_C_i1" WHERE k0 IN (?))", {"x"}},
      {CountIdsQuery("c1_C", keys), R"(SELECT count(*) FROM "c1_C" WHERE id IN (?,?,?,?))", {"x", "y", "z", "z"}},
      {CountIndexEntriesQuery("c1_C_i1", keys), R"(SELECT count(*) FROM "c1_C_i1" WHERE k0 IN (?,?,?,?))",
       {"x", "y", "z", "z"}},
      {CountIndexedRowsQuery("c1_C_i1", keys), R"(SELECT count(DISTINCT rid) FROM "c1_C_i1" WHERE k0 IN (?,?,?,?))",
       {"x", "y", "z", "z"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.sql, c.sql);
    EXPECT_EQ(c.got.params, Texts(c.params)) << c.sql;
  }
}

TEST(EmbeddedSqlTest, NamesAreQuotedIdentifiers) {
  EXPECT_EQ(AllRowsSql("c1_a\"b"), R"(SELECT rid, doc FROM "c1_a""b" ORDER BY rid)");
  EXPECT_EQ(KeyColumns(1), "k0");
  EXPECT_EQ(KeyColumns(3), "k0, k1, k2");
  EXPECT_EQ(CreateIndexTableSql("t_i1", 2, true),
            (std::vector<std::string>{R"(CREATE TABLE "t_i1"(k0, k1, rid INTEGER NOT NULL))",
                                      R"(CREATE UNIQUE INDEX "t_i1_k" ON "t_i1"(k0, k1))",
                                      R"(CREATE INDEX "t_i1_r" ON "t_i1"(rid))"}));
  EXPECT_EQ(CreateIndexTableSql("t_i1", 1, false)[1], R"(CREATE INDEX "t_i1_k" ON "t_i1"(k0))");
  EXPECT_EQ(NullKeyClashSql("t_i1", 2), R"(SELECT 1 FROM "t_i1" WHERE k0 IS ? AND k1 IS ? AND rid <> ? LIMIT 1)");
  EXPECT_EQ(InsertIndexEntrySql("t_i1", 2), R"(INSERT INTO "t_i1"(k0, k1, rid) VALUES(?,?,?))");
  EXPECT_EQ(RowsInIndexOrderSql("t", "t_i1", true),
            R"(SELECT x.rid, m.doc FROM "t_i1" x CROSS JOIN "t" m ON m.rid = x.rid ORDER BY x.k0 DESC)");
}

// Every statement is valid SQL for the tables the store's DDL makes, with as many parameters
// as its callers bind and the columns they read.
TEST(EmbeddedSqlTest, EveryStatementPreparesAgainstTheStoresTables) {
  std::unique_ptr<sqlite::Connection> c;
  ASSERT_TRUE(sqlite::Connection::Open(":memory:", &c).ok());
  const std::string t = "c1_odd \"name\"";
  const std::string i = t + "_i1";
  ASSERT_TRUE(c->Exec(CreateCollectionTableSql(t)).ok());
  for (const std::string& sql : CreateIndexTableSql(i, 2, true)) ASSERT_TRUE(c->Exec(sql).ok()) << sql;

  const std::vector<Value> keys = Texts({"a", "b", "c"});
  struct Case {
    std::string sql;
    int params;
    int columns;
  };
  const Case cases[] = {
      {InsertRowSql(t), 2, 0},
      {UpdateRowSql(t), 2, 0},
      {DeleteRowSql(t), 1, 0},
      {InsertIndexEntrySql(i, 2), 3, 0},
      {NullKeyClashSql(i, 2), 3, 1},
      {DeleteIndexEntriesSql(i), 1, 0},
      {AllRowsSql(t), 0, 2},
      {RowByRidSql(t), 1, 2},
      {RowsWithIdsQuery(t, keys, 0, 3).sql, 4, 2},
      {RowsWithIndexKeysQuery(t, i, keys).sql, 4, 2},
      {RidsWithIndexKeysQuery(i, keys, 0, 3).sql, 4, 1},
      {RowsInIndexOrderSql(t, i, false), 0, 2},
      {RowsInIndexOrderSql(t, i, true), 0, 2},
      {RowsMissingFromIndexSql(t, i), 0, 2},
      {CountAllSql(t), 0, 1},
      {MaxRidSql(t), 0, 1},
      {CountIdsQuery(t, keys).sql, 4, 1},
      {CountIndexEntriesQuery(i, keys).sql, 4, 1},
      {CountIndexedRowsQuery(i, keys).sql, 4, 1},
  };
  for (const Case& k : cases) {
    sqlite3_stmt* stmt = nullptr;
    Status s = c->Prepare(k.sql, &stmt);
    ASSERT_TRUE(s.ok()) << k.sql << ": " << s.ToString();
    EXPECT_EQ(sqlite3_bind_parameter_count(stmt), k.params) << k.sql;
    EXPECT_EQ(sqlite3_column_count(stmt), k.columns) << k.sql;
  }
}

}  // namespace
}  // namespace velmora::store::embedded
