// How the embedded store turns values into bytes: a document becomes the MessagePack bytes of
// its row, and a single value becomes the SQL key an index side table or the "_id" column
// holds. Everything here is pure and thread-safe.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "store/sqlite_db.h"
#include "util/status.h"

namespace velmora::store::embedded {

using util::Status;

// The row bytes of doc in *out. InvalidArgument when the document cannot be encoded.
Status EncodeDocument(const nlohmann::json& doc, std::string* out);

// The document stored as bytes in *out. IOError when the bytes are not MessagePack or do not
// hold an object (a damaged row).
Status DecodeDocument(std::string_view bytes, nlohmann::json* out);

// The SQL form of a value inside an index key or the "_id" column. Values equal under
// CompareValues get equal keys for every scalar kind (1 and 1.0 both become the integer 1),
// and SQLite's order of keys follows CompareValues across kinds: null, numbers, text, then
// blobs whose first byte orders documents < arrays < binary < booleans. NaN has no key (null).
sqlite::Value KeyOf(const nlohmann::json& v);

// Whether an index lookup serves equality with v exactly: the documents equal to v are the
// ones whose index rows hold KeyOf(v). True for strings, booleans and numbers other than NaN.
bool Indexable(const nlohmann::json& v);

}  // namespace velmora::store::embedded
