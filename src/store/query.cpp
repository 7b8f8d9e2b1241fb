/*
 * Evaluates selectors, updates and sort keys on JSON documents. Matching and sorting gather
 * pointers to the values at a dotted path through Collect, while update operators walk to one
 * writable place through Resolve. Both sides rest on CompareValues, so equality in a filter, in
 * $addToSet, in $pull and in the "_id" check is the same as a tie in the sort order.
 * ValidateSelector has to run before Matches, which takes the shape of operator arguments for
 * granted. Updates are applied step by step, and an error leaves the earlier steps in the
 * document.
 */
#include "store/query.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace velmora::store {

using nlohmann::json;

namespace {

// Empty parts are kept: "a..b" gives "a", "", "b", and an empty path gives one empty part, so the
// result has at least one entry.
std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    // With no dot left, dot - start is a length far past the end, which substr cuts to the rest of
    // the string.
    parts.push_back(path.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

// A path part that names an array position ("0", "12"); -1 otherwise.
long ArrayIndex(const std::string& part) {
  // Nine digits at most keep stol in range even where long has 32 bits.
  if (part.empty() || part.size() > 9) return -1;
  for (char c : part) {
    if (c < '0' || c > '9') return -1;
  }
  // A leading zero makes the part a field name, so "01" does not address position 1.
  if (part.size() > 1 && part[0] == '0') return -1;
  return std::stol(part);
}

// Appends what parts[i..] reaches from node. For "a.b" on {"a":[{"b":1},{"b":[2,3]}]} the result
// is 1, [2,3], 2, 3 with arrays and 1, 2, 3 without. A scalar met before the last part adds
// nothing.
void Collect(const json& node, const std::vector<std::string>& parts, size_t i, bool with_arrays,
             std::vector<const json*>* out) {
  if (i == parts.size()) {
    if (node.is_array()) {
      if (with_arrays) out->push_back(&node);
      // Opened one level deep: an element that is itself an array is added whole.
      for (const json& e : node) out->push_back(&e);
    } else {
      out->push_back(&node);
    }
    return;
  }
  if (node.is_object()) {
    auto it = node.find(parts[i]);
    if (it != node.end()) Collect(*it, parts, i + 1, with_arrays, out);
  } else if (node.is_array()) {
    // Both readings of a numeric part are tried. "a.0" on {"a":[{"0":5}]} reaches the object at
    // position 0 and, through the loop below, the 5 in its field "0".
    long idx = ArrayIndex(parts[i]);
    if (idx >= 0 && static_cast<size_t>(idx) < node.size()) {
      Collect(node[static_cast<size_t>(idx)], parts, i + 1, with_arrays, out);
    }
    for (const json& e : node) {
      // i stays the same because stepping into an element uses up no path part. Arrays directly
      // inside arrays are not searched this way.
      if (e.is_object()) Collect(e, parts, i, with_arrays, out);
    }
  }
}

// The ranks are the cross-type order and also the case labels in CompareValues, so the two must
// change together. The three number kinds share a rank so that 1 and 1.0 meet in CompareNumbers.
int TypeRank(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
    case json::value_t::discarded: return 0;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return 1;
    case json::value_t::string: return 2;
    case json::value_t::object: return 3;
    case json::value_t::array: return 4;
    case json::value_t::binary: return 5;
    case json::value_t::boolean: return 6;
  }
  return 7;
}

template <typename T>
int Cmp(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Two integers are never turned into doubles, which could not tell 9007199254740992 from
// 9007199254740993. A mix of integer and float is compared as doubles.
int CompareNumbers(const json& a, const json& b) {
  // is_number_integer also answers true for unsigned values, hence the second test inside.
  if (a.is_number_integer() && b.is_number_integer()) {
    // Both integral: compare exactly (unsigned values beyond int64 sort last).
    if (a.is_number_unsigned() || b.is_number_unsigned()) {
      // Signs are settled first because -1 read as uint64_t would wrap to the largest value. For
      // -1 against unsigned 5, an is true and bn false, so the answer is -1.
      bool an = !a.is_number_unsigned() && a.get<int64_t>() < 0;
      bool bn = !b.is_number_unsigned() && b.get<int64_t>() < 0;
      if (an != bn) return an ? -1 : 1;
      if (an) return Cmp(a.get<int64_t>(), b.get<int64_t>());
      return Cmp(a.get<uint64_t>(), b.get<uint64_t>());
    }
    return Cmp(a.get<int64_t>(), b.get<int64_t>());
  }
  double x = a.get<double>(), y = b.get<double>();
  // Two NaNs tie, since both flags are false; a plain < on doubles would make NaN tie with every
  // number.
  if (std::isnan(x) || std::isnan(y)) return Cmp(!std::isnan(x), !std::isnan(y));  // NaN first
  return Cmp(x, y);
}

// Follows the sort order, so 1 equals 1.0. Objects keep their keys sorted, so the order in which
// fields were written does not matter.
bool Equal(const json& a, const json& b) { return CompareValues(a, b) == 0; }

// Looks at the first key alone; CheckOperatorObject then rejects an object that mixes in plain
// fields. An empty object is a plain value to compare with.
bool IsOperatorObject(const json& v) {
  return v.is_object() && !v.empty() && v.begin().key().starts_with('$');
}

// $in on the values found at a path: null in the list also matches a missing field.
bool InMatches(const std::vector<const json*>& values, const json& list) {
  for (const json& want : list) {
    if (want.is_null() && values.empty()) return true;
    for (const json* v : values) {
      if (Equal(*v, want)) return true;
    }
  }
  return false;
}

// An array field matches through itself or one of its elements, while $nin fails as soon as one of
// them is listed: ["a","b"] does not satisfy {"$nin":["b"]}. A missing field satisfies $nin unless
// the list holds null. An empty $in matches nothing and an empty $nin everything.
bool ConditionMatches(const json& doc, const std::string& path, const json& cond) {
  std::vector<const json*> values = PathValues(doc, path);
  if (IsOperatorObject(cond)) {
    for (auto it = cond.begin(); it != cond.end(); ++it) {
      bool in = InMatches(values, it.value());
      if (it.key() == "$in" && !in) return false;
      if (it.key() == "$nin" && in) return false;
    }
    return true;
  }
  if (cond.is_null() && values.empty()) return true;
  for (const json* v : values) {
    if (Equal(*v, cond)) return true;
  }
  return false;
}

// Stops at the first bad key. The evaluators test for $in and $nin alone, so anything else has to
// be turned away here.
Status CheckOperatorObject(const std::string& path, const json& cond) {
  for (auto it = cond.begin(); it != cond.end(); ++it) {
    if (!it.key().starts_with('$')) {
      return Status::InvalidArgument("condition on " + path + " mixes operators and fields");
    }
    if (it.key() != "$in" && it.key() != "$nin") {
      return Status::NotSupported("unsupported query operator " + it.key());
    }
    if (!it.value().is_array()) return Status::InvalidArgument(it.key() + " needs an array");
  }
  return Status::OK();
}

// Finds (or, with create, makes) the value at parts inside *doc. A missing part answers a
// null pointer without create. Creating through a value that is neither a document nor an
// array is an error, as is an array position beyond the end unless create.
Status Resolve(json* doc, const std::vector<std::string>& parts, bool create, json** out) {
  json* node = doc;
  for (size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    if (node->is_object()) {
      auto it = node->find(parts[i]);
      if (it == node->end()) {
        if (!create) {
          *out = nullptr;
          return Status::OK();
        }
        // Indexing inserts a null under the new key. At the last part that null stays, and
        // ApplyPush turns it into an array.
        node = &(*node)[parts[i]];
        // New steps on the way become objects even when the next part is a number: "a.0" set on {}
        // gives {"a":{"0":...}}, not an array.
        if (!last) *node = json::object();
      } else {
        node = &*it;
      }
    } else if (node->is_array()) {
      long idx = ArrayIndex(parts[i]);
      if (idx < 0) {
        return Status::InvalidArgument("cannot use the part (" + parts[i] + ") to traverse an array");
      }
      // Beyond the end, creation pads with nulls: position 3 of a one-element array adds positions
      // 1, 2 and 3.
      if (static_cast<size_t>(idx) >= node->size()) {
        if (!create) {
          *out = nullptr;
          return Status::OK();
        }
        while (node->size() <= static_cast<size_t>(idx)) node->push_back(nullptr);
        // Taken after the padding, because growing the array may move its elements.
        node = &(*node)[static_cast<size_t>(idx)];
        if (!last) *node = json::object();
      } else {
        node = &(*node)[static_cast<size_t>(idx)];
      }
    } else {
      // Reached without create too, so $pull of "a.b" on {"a":5} is an error, not a missing path.
      // A null on the way also stops here and is not turned into an object.
      return Status::InvalidArgument("cannot create field '" + parts[i] + "' in element of type " +
                                     node->type_name());
    }
  }
  *out = node;
  return Status::OK();
}

// The dot in the prefix keeps a field such as "_idx" out.
bool TouchesId(const std::string& path) { return path == "_id" || path.starts_with("_id."); }

// $set of one path: the value is put in place, creating the documents on the way. A path
// inside "_id" may only set what is already there.
Status ApplySet(json* doc, const std::string& path, const json& arg) {
  const std::vector<std::string> parts = SplitPath(path);
  if (TouchesId(path)) {
    // Tried on a copy, so *doc keeps its stored "_id" whatever the result. Setting 7.0 over 7
    // passes as equal, and 7 stays.
    json changed = *doc;
    json* target = nullptr;
    if (Status s = Resolve(&changed, parts, true, &target); !s.ok()) return s;
    *target = arg;
    // Stands for an absent "_id", so setting null where there is none counts as no change.
    static const json kNone;
    auto before = doc->find("_id");
    auto after = changed.find("_id");
    if (!Equal(after != changed.end() ? *after : kNone, before != doc->end() ? *before : kNone)) {
      return Status::InvalidArgument("the field '_id' cannot be changed");
    }
    return Status::OK();
  }
  json* target = nullptr;
  if (Status s = Resolve(doc, parts, true, &target); !s.ok()) return s;
  *target = arg;
  return Status::OK();
}

// $push (or, with unique, $addToSet) of one value or of {"$each": [...]} onto the array at
// path, which is made when missing.
Status ApplyPush(json* doc, const std::string& op, const std::string& path, const json& arg, bool unique) {
  if (TouchesId(path)) return Status::InvalidArgument("the field '_id' cannot be changed");
  // An array argument is wrapped as well: pushing ["x","y"] without $each appends one element that
  // is an array.
  json each = json::array({arg});
  if (arg.is_object() && arg.contains("$each")) {
    // Other keys beside $each are refused, so they are not silently dropped.
    if (arg.size() != 1 || !arg["$each"].is_array()) {
      return Status::NotSupported(op + " supports only $each, with an array");
    }
    each = arg["$each"];
  }
  json* target = nullptr;
  if (Status s = Resolve(doc, SplitPath(path), true, &target); !s.ok()) return s;
  // Null means either just created by Resolve or stored as null; both start as an empty array.
  if (target->is_null()) *target = json::array();
  if (!target->is_array()) {
    return Status::InvalidArgument("the field '" + path + "' must be an array but is of type " +
                                   target->type_name());
  }
  for (const json& v : each) {
    // Compares with the array as it has grown so far, so repeats inside $each are dropped too: [1]
    // with [2,2] becomes [1,2].
    if (unique && std::any_of(target->begin(), target->end(), [&](const json& e) { return Equal(e, v); })) {
      continue;
    }
    target->push_back(v);
  }
  return Status::OK();
}

// $pull: removes the elements of the array at path that satisfy arg (ElementMatches). A
// missing path is left alone.
Status ApplyPull(json* doc, const std::string& path, const json& arg) {
  if (TouchesId(path)) return Status::InvalidArgument("the field '_id' cannot be changed");
  // Checked before the path is looked up, so a bad argument is reported even when there is nothing
  // to pull from.
  if (IsOperatorObject(arg)) {
    if (Status s = CheckOperatorObject(path, arg); !s.ok()) return s;
  }
  json* target = nullptr;
  // Resolved without create: pulling from a missing path must not leave an empty field behind.
  if (Status s = Resolve(doc, SplitPath(path), false, &target); !s.ok()) return s;
  if (target == nullptr) return Status::OK();  // nothing to pull from
  if (!target->is_array()) return Status::InvalidArgument("cannot apply $pull to a non-array value");
  json kept = json::array();
  // Survivors are moved out in their old order; the emptied elements go away when the new array
  // replaces the old one.
  for (json& e : *target) {
    if (!ElementMatches(e, arg)) kept.push_back(std::move(e));
  }
  *target = std::move(kept);
  return Status::OK();
}

// One operator of an update with its {path: argument} document, applied path by path.
Status ApplyOperator(json* doc, const std::string& op, const json& args) {
  if (!args.is_object()) return Status::InvalidArgument(op + " needs a document of fields");
  // Paths run in sorted key order, not as written, and each sees the result of those before it.
  for (auto it = args.begin(); it != args.end(); ++it) {
    Status s;
    if (op == "$set") {
      s = ApplySet(doc, it.key(), it.value());
    } else if (op == "$push" || op == "$addToSet") {
      s = ApplyPush(doc, op, it.key(), it.value(), /*unique=*/op == "$addToSet");
    } else if (op == "$pull") {
      s = ApplyPull(doc, it.key(), it.value());
    } else {
      s = Status::NotSupported("unsupported update operator " + op);
    }
    if (!s.ok()) return s;
  }
  return Status::OK();
}

}  // namespace

std::vector<const json*> PathValues(const json& doc, const std::string& path, bool with_arrays) {
  std::vector<const json*> out;
  Collect(doc, SplitPath(path), 0, with_arrays, &out);
  return out;
}

Status ValidateSelector(const json& selector) {
  if (selector.is_null()) return Status::OK();
  if (!selector.is_object()) return Status::InvalidArgument("a selector must be a document");
  for (auto it = selector.begin(); it != selector.end(); ++it) {
    // Conditions are tied to a field here, so a top-level operator such as "$or" has no evaluator.
    if (it.key().starts_with('$')) return Status::NotSupported("unsupported query operator " + it.key());
    if (IsOperatorObject(it.value())) {
      if (Status s = CheckOperatorObject(it.key(), it.value()); !s.ok()) return s;
    }
  }
  return Status::OK();
}

// Conditions are joined by "and" but tested separately, so different array elements may satisfy
// them: {"a.x":1,"a.y":2} matches {"a":[{"x":1},{"y":2}]}. An empty selector matches everything.
bool Matches(const json& doc, const json& selector) {
  if (selector.is_null()) return true;
  for (auto it = selector.begin(); it != selector.end(); ++it) {
    if (!ConditionMatches(doc, it.key(), it.value())) return false;
  }
  return true;
}

// Unlike a path condition, this does not look inside an array element: pulling 1 from [[1,2]]
// removes nothing.
bool ElementMatches(const json& element, const json& condition) {
  if (IsOperatorObject(condition)) {
    std::vector<const json*> one{&element};
    for (auto it = condition.begin(); it != condition.end(); ++it) {
      bool in = InMatches(one, it.value());
      if (it.key() == "$in" && !in) return false;
      if (it.key() == "$nin" && in) return false;
    }
    return true;
  }
  // A document is a sub-selector, so extra fields are allowed: {"x":1} also takes {"x":1,"y":2}.
  // An empty document falls through and equals only {}.
  if (condition.is_object() && !condition.empty()) {
    return element.is_object() && Matches(element, condition);
  }
  return Equal(element, condition);
}

Status IsOperatorUpdate(const json& update, bool* operators) {
  if (!update.is_object()) return Status::InvalidArgument("an update must be a document");
  size_t ops = 0;
  // Counts the operator keys; they must be none or all. An empty update has none and so counts as
  // a replacement that leaves just "_id".
  for (auto it = update.begin(); it != update.end(); ++it) ops += it.key().starts_with('$');
  if (ops != 0 && ops != update.size()) {
    return Status::InvalidArgument("an update mixes operators and plain fields");
  }
  *operators = ops != 0;
  return Status::OK();
}

Status ApplyUpdate(json* doc, const json& update) {
  bool operators = false;
  if (Status s = IsOperatorUpdate(update, &operators); !s.ok()) return s;
  if (!operators) {
    auto id = doc->find("_id");
    auto new_id = update.find("_id");
    // A replacement may repeat the "_id" but not change it, nor bring one to a document that has
    // none.
    if (new_id != update.end() && (id == doc->end() || !Equal(*new_id, *id))) {
      return Status::InvalidArgument("the field '_id' cannot be changed");
    }
    json replaced = update;
    // Copied before *doc is overwritten, because id points into it. The stored form wins over an
    // equal one in the update.
    if (id != doc->end()) replaced["_id"] = *id;
    *doc = std::move(replaced);
    return Status::OK();
  }
  // Operators also run in key order: $addToSet, $pull, $push, then $set.
  for (auto it = update.begin(); it != update.end(); ++it) {
    if (Status s = ApplyOperator(doc, it.key(), it.value()); !s.ok()) return s;
  }
  return Status::OK();
}

int CompareValues(const json& a, const json& b) {
  int ra = TypeRank(a), rb = TypeRank(b);
  if (ra != rb) return Cmp(ra, rb);
  switch (ra) {
    case 0: return 0;
    case 1: return CompareNumbers(a, b);
    case 2: {
      // Compares bytes, without regard to locale or case: "B" sorts before "a".
      int c = a.get_ref<const std::string&>().compare(b.get_ref<const std::string&>());
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case 3: {
      // Fields are paired in key order, and the value's type counts before the key: {"b":1} sorts
      // before {"a":"x"} because numbers rank below strings.
      auto x = a.begin(), y = b.begin();
      for (; x != a.end() && y != b.end(); ++x, ++y) {
        if (int c = Cmp(TypeRank(x.value()), TypeRank(y.value())); c != 0) return c;
        if (int c = x.key().compare(y.key()); c != 0) return c < 0 ? -1 : 1;
        if (int c = CompareValues(x.value(), y.value()); c != 0) return c;
      }
      return Cmp(a.size(), b.size());
    }
    case 4: {
      // The first difference decides, then the length: [1,2] < [1,2,3] < [2].
      for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (int c = CompareValues(a[i], b[i]); c != 0) return c;
      }
      return Cmp(a.size(), b.size());
    }
    case 5: {
      const auto& x = a.get_binary();
      const auto& y = b.get_binary();
      // Length comes before content, and a missing subtype counts as 0.
      if (x.size() != y.size()) return Cmp(x.size(), y.size());
      int sx = x.has_subtype() ? static_cast<int>(x.subtype()) : 0;
      int sy = y.has_subtype() ? static_cast<int>(y.subtype()) : 0;
      if (sx != sy) return Cmp(sx, sy);
      // An empty buffer may have a null data pointer, which memcmp must not be given.
      int c = x.empty() ? 0 : std::memcmp(x.data(), y.data(), x.size());
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case 6: return Cmp(a.get<bool>(), b.get<bool>());
  }
  return 0;
}

// One leading sign is taken off, so "--a" sorts descending on the field "-a".
SortKey SortKey::Parse(const std::string& text) {
  SortKey key;
  if (!text.empty() && text[0] == '-') {
    key.descending = true;
    key.path = text.substr(1);
  } else {
    key.path = !text.empty() && text[0] == '+' ? text.substr(1) : text;
  }
  return key;
}

json SortValue(const json& doc, const SortKey& key) {
  // Arrays are left out so that an element is chosen: [3,1,2] sorts by 1 ascending and by 3
  // descending. An empty array yields no values and sorts as null, like a missing field.
  std::vector<const json*> values = PathValues(doc, key.path, /*with_arrays=*/false);
  const json* best = nullptr;
  for (const json* v : values) {
    if (best == nullptr) {
      best = v;
      continue;
    }
    int c = CompareValues(*v, *best);
    if (key.descending ? c > 0 : c < 0) best = v;
  }
  return best == nullptr ? json() : *best;
}

}  // namespace velmora::store
