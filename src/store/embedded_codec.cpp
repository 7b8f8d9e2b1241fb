/*
 * Turns whole documents into MessagePack bytes and back, and reduces single JSON values to SQLite
 * values that can be compared as keys. A key must be built by KeyOf both when an entry is written
 * and when it is looked up, since a lookup finds only equal keys. Changing a key's form therefore
 * breaks databases that already hold entries in the old form.
 */
#include "store/embedded_codec.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace velmora::store::embedded {

using nlohmann::json;
using sqlite::Value;

namespace {

// Key bytes of non-scalar values sort after text in SQLite; the first byte orders the kinds
// as CompareValues does: documents < arrays < binary < booleans.
constexpr char kKeyObject = 0x03, kKeyArray = 0x04, kKeyBinary = 0x05, kKeyBool = 0x08;

}  // namespace

Status EncodeDocument(const json& doc, std::string* out) {
  try {
    std::vector<uint8_t> packed = json::to_msgpack(doc);
    out->assign(packed.begin(), packed.end());
  } catch (const json::exception& e) {
    // The library reports a value MessagePack cannot carry by throwing; it becomes a Status here.
    return Status::InvalidArgument(std::string("document cannot be stored: ") + e.what());
  }
  return Status::OK();
}

Status DecodeDocument(std::string_view bytes, json* out) {
  *out = json::from_msgpack(bytes.begin(), bytes.end(), /*strict=*/true, /*allow_exceptions=*/false);
  // With exceptions off the parser reports bad input as a discarded value; strict mode also counts
  // bytes left over after the document as bad input.
  if (out->is_discarded()) return Status::IOError("stored document cannot be read");
  if (!out->is_object()) return Status::IOError("stored document is not an object");
  return Status::OK();
}

Value KeyOf(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
    case json::value_t::discarded: return Value::Null();
    case json::value_t::string: return Value::Text(v.get<std::string>());
    case json::value_t::number_integer: return Value::Int(v.get<int64_t>());
    case json::value_t::number_unsigned: {
      uint64_t u = v.get<uint64_t>();
      // SQLite integers are signed 64-bit, so anything above 9223372036854775807 has to go in as a
      // real.
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Value::Int(static_cast<int64_t>(u));
      return Value::Real(static_cast<double>(u));
    }
    case json::value_t::number_float: {
      double d = v.get<double>();
      if (std::isnan(d)) return Value::Null();
      // Whole doubles share the integer's key: 3.0 gives Int(3), while 2.5 stays Real(2.5). The
      // limits lie just inside the int64 range, which ends near 9.22e18, because casting a double
      // outside it is undefined.
      if (std::trunc(d) == d && d >= -9.2e18 && d <= 9.2e18) return Value::Int(static_cast<int64_t>(d));
      return Value::Real(d);
    }
    // The second byte is 0 or 1, so false sorts before true.
    case json::value_t::boolean: return Value::Blob(std::string{kKeyBool, static_cast<char>(v.get<bool>())});
    case json::value_t::binary: {
      const auto& b = v.get_binary();
      std::string bytes{kKeyBinary, static_cast<char>(b.has_subtype() ? b.subtype() : 0)};
      bytes.append(reinterpret_cast<const char*>(b.data()), b.size());
      return Value::Blob(std::move(bytes));
    }
    case json::value_t::object:
    case json::value_t::array: {
      std::vector<uint8_t> packed = json::to_msgpack(v);
      std::string bytes(1, v.is_object() ? kKeyObject : kKeyArray);
      bytes.append(packed.begin(), packed.end());
      return Value::Blob(std::move(bytes));
    }
  }
  return Value::Null();
}

bool Indexable(const json& v) {
  // Among numbers KeyOf gives null for NaN alone, so this test excludes exactly that.
  return v.is_string() || v.is_boolean() || (v.is_number() && KeyOf(v).kind != Value::Kind::kNull);
}

}  // namespace velmora::store::embedded
