// The query and update language of the document store, evaluated in C++ on nlohmann::json
// documents. The embedded backend uses it for every filter an index cannot answer, for
// updates and for sorting; the meaning follows the MongoDB operators the server uses:
//
//  selector  {path: value}            equal, or (for an array) holding an equal element;
//                                     null also matches a missing field
//            {path: {"$in": [v...]}}  equal to (or holding) one of the values
//            {path: {"$nin": [v...]}} the negation of $in
//  paths     "a.b.c" walks sub-documents; an array on the way is searched element by element,
//            a numeric part also indexes it
//  update    {"$set": {path: v}}, {"$push": {path: v | {"$each": [...]}}},
//            {"$addToSet": {path: v | {"$each": [...]}}},
//            {"$pull": {path: v | {"$in": [...]} | {field: v, ...}}},
//            or a document without operators that replaces everything but "_id"
//
// All functions are pure and thread-safe.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "util/status.h"

namespace velmora::store {

using util::Status;

// Every value reached by path in doc (dotted parts; arrays searched element-wise). A leaf
// that is an array contributes itself and its elements when with_arrays, else only its
// elements. Pointers stay valid while doc is unchanged.
std::vector<const nlohmann::json*> PathValues(const nlohmann::json& doc, const std::string& path,
                                              bool with_arrays = true);

// Checks that selector uses only the supported forms (null or an object of conditions).
// InvalidArgument / NotSupported describe the offending part.
Status ValidateSelector(const nlohmann::json& selector);

// Whether doc matches a selector that passed ValidateSelector.
bool Matches(const nlohmann::json& doc, const nlohmann::json& selector);

// Whether value, as one value, satisfies condition (a plain value, an operator object, or
// for documents a sub-selector): the test $pull applies to each array element.
bool ElementMatches(const nlohmann::json& element, const nlohmann::json& condition);

// Whether update holds operators (its keys start with "$"); InvalidArgument when it mixes
// operators and plain fields or is not an object.
Status IsOperatorUpdate(const nlohmann::json& update, bool* operators);

// Applies update to *doc in place. Operators change only the named fields; a plain document
// replaces everything except "_id". InvalidArgument for a change of "_id" or an operation on
// a field of the wrong kind (e.g. $push onto a string); *doc is then unspecified, so callers
// work on a copy. NotSupported for an unknown operator.
Status ApplyUpdate(nlohmann::json* doc, const nlohmann::json& update);

// Total order of values across types: null < numbers < strings < objects < arrays < binary
// < booleans; numbers compare by value. Answers <0, 0 or >0.
int CompareValues(const nlohmann::json& a, const nlohmann::json& b);

// A sort field: "name" ascending, "-name" descending.
struct SortKey {
  std::string path;
  bool descending = false;
  static SortKey Parse(const std::string& text);
};

// The value a document sorts by: for an array field the smallest element (ascending) or
// the largest (descending); null for a missing field.
nlohmann::json SortValue(const nlohmann::json& doc, const SortKey& key);

}  // namespace velmora::store
