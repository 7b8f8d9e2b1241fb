// JSON form, copies and direct encoding of the live frames.
#include "live/wire.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/wire_format_lite.h>

#include "util/encoding.h"

namespace velmora::live {

namespace pb = google::protobuf;
using FD = pb::FieldDescriptor;

namespace {

// A float written with the digits that round-trip a float (0.1f is 0.1, not 0.100000001).
nlohmann::json FloatJson(float f) {
  // NaN and the infinities have no digits to shorten, so they pass through as doubles; nlohmann
  // writes them as null when the JSON is dumped.
  if (!std::isfinite(f)) return double(f);
  char buf[32];
  // With no precision given, to_chars picks the shortest text that reads back as the same float.
  // That text is far below 32 characters, so the result code needs no check. Parsing it as a
  // double then gives the nearest double to 0.1 for 0.1f.
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  double d = 0;
  std::from_chars(buf, r.ptr, d);
  return d;
}

// One value of field f. index counts only for repeated fields, so callers pass -1 for a single
// one. Nested messages go back through ToJson, which makes the recursion as deep as the message is
// nested.
nlohmann::json ScalarJson(const pb::Message& m, const pb::Reflection* r, const FD* f, int index) {
  const bool rep = f->is_repeated();
  switch (f->cpp_type()) {
    case FD::CPPTYPE_INT32: return rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f);
    case FD::CPPTYPE_INT64: return rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f);
    case FD::CPPTYPE_UINT32: return rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f);
    case FD::CPPTYPE_UINT64: return rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f);
    case FD::CPPTYPE_DOUBLE: return rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f);
    case FD::CPPTYPE_FLOAT: return FloatJson(rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f));
    case FD::CPPTYPE_BOOL: return rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f);
    // The enum is read as its number, so a code with no name in the schema still comes through.
    case FD::CPPTYPE_ENUM: return rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f);
    case FD::CPPTYPE_STRING: {
      std::string s = rep ? r->GetRepeatedString(m, f, index) : r->GetString(m, f);
      // JSON text has to be UTF-8, and nlohmann throws when dumping anything else, so bytes fields
      // cannot be passed on raw.
      if (f->type() == FD::TYPE_BYTES) return util::Base64Encode(s);
      return s;
    }
    case FD::CPPTYPE_MESSAGE:
      return ToJson(rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f));
  }
  return nullptr;
}

// Decides which single fields ToJson leaves out; the reflection getters used here must not be
// called on a repeated field. Scalars go by value, so -0.0 is dropped while NaN, unequal to 0, is
// kept. Messages go by presence, so a sub-message that is set but empty still appears as {}.
bool IsZero(const pb::Message& m, const pb::Reflection* r, const FD* f) {
  switch (f->cpp_type()) {
    case FD::CPPTYPE_INT32: return r->GetInt32(m, f) == 0;
    case FD::CPPTYPE_INT64: return r->GetInt64(m, f) == 0;
    case FD::CPPTYPE_UINT32: return r->GetUInt32(m, f) == 0;
    case FD::CPPTYPE_UINT64: return r->GetUInt64(m, f) == 0;
    case FD::CPPTYPE_DOUBLE: return r->GetDouble(m, f) == 0;
    case FD::CPPTYPE_FLOAT: return r->GetFloat(m, f) == 0;
    case FD::CPPTYPE_BOOL: return !r->GetBool(m, f);
    case FD::CPPTYPE_ENUM: return r->GetEnumValue(m, f) == 0;
    case FD::CPPTYPE_STRING: return r->GetString(m, f).empty();
    case FD::CPPTYPE_MESSAGE: return !r->HasField(m, f);
  }
  return true;
}

// Reads a JSON number or text as T without wrapping or rounding. *out is meaningful only on true:
// the text "12x" may write 12 before it is refused.
template <typename T>
bool IntegerFrom(const nlohmann::json& j, T* out) {
  if (j.is_number_integer()) {
    // nlohmann keeps integers in a signed or an unsigned form, and the range is checked in the
    // form it has. For int32, 3000000000 is above 2147483647 and fails here.
    if (j.is_number_unsigned()) {
      auto u = j.get<uint64_t>();
      if (u > uint64_t(std::numeric_limits<T>::max())) return false;
      *out = T(u);
      return true;
    }
    auto v = j.get<int64_t>();
    // The v > 0 test comes before the cast because a negative v would turn into a huge unsigned
    // number and be refused even for a signed T. For an unsigned T the minimum is 0, so -1 fails
    // the first test.
    if (v < int64_t(std::numeric_limits<T>::min()) ||
        (v > 0 && uint64_t(v) > uint64_t(std::numeric_limits<T>::max())))
      return false;
    *out = T(v);
    return true;
  }
  if (j.is_number_float()) {
    // 3.0 is accepted and 3.5 is not. NaN fails the first comparison because it differs from
    // itself, and the infinities fail the range tests.
    double d = j.get<double>();
    // The bound is 2^digits, one past the largest value: the largest value itself rounds up
    // to it as a double, and converting that is out of range.
    if (std::trunc(d) != d || d < double(std::numeric_limits<T>::min()) ||
        d >= std::ldexp(1.0, std::numeric_limits<T>::digits))
      return false;
    *out = T(d);
    return true;
  }
  if (j.is_string()) {  // large integers sometimes travel as text
    const auto& s = j.get_ref<const std::string&>();
    // from_chars reports overflow and empty text through ec; the pointer test refuses trailing
    // characters. Leading spaces and a plus sign are not accepted either.
    auto r = std::from_chars(s.data(), s.data() + s.size(), *out);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
  }
  return false;
}

// Stores one JSON value in f: appended when f is repeated, set otherwise. FromJson calls it once
// per list element, in list order. A null inside a list does reach this point and fails as a value
// of the wrong kind.
bool FieldFromJson(const nlohmann::json& j, pb::Message* m, const pb::Reflection* r, const FD* f,
                   std::string* error) {
  const bool rep = f->is_repeated();
  auto bad = [&](const char* what) {
    *error = "field " + f->full_name() + ": " + what;
    return false;
  };
  switch (f->cpp_type()) {
    case FD::CPPTYPE_INT32: {
      int32_t v;
      if (!IntegerFrom(j, &v)) return bad("not a 32-bit integer");
      rep ? r->AddInt32(m, f, v) : r->SetInt32(m, f, v);
      return true;
    }
    case FD::CPPTYPE_INT64: {
      int64_t v;
      if (!IntegerFrom(j, &v)) return bad("not a 64-bit integer");
      rep ? r->AddInt64(m, f, v) : r->SetInt64(m, f, v);
      return true;
    }
    case FD::CPPTYPE_UINT32: {
      uint32_t v;
      if (!IntegerFrom(j, &v)) return bad("not an unsigned 32-bit integer");
      rep ? r->AddUInt32(m, f, v) : r->SetUInt32(m, f, v);
      return true;
    }
    case FD::CPPTYPE_UINT64: {
      uint64_t v;
      if (!IntegerFrom(j, &v)) return bad("not an unsigned 64-bit integer");
      rep ? r->AddUInt64(m, f, v) : r->SetUInt64(m, f, v);
      return true;
    }
    case FD::CPPTYPE_DOUBLE:
    case FD::CPPTYPE_FLOAT: {
      // Whole numbers count as well, so 3 fills a double field with 3.0, but numbers written as
      // text are taken only by the integer fields.
      if (!j.is_number()) return bad("not a number");
      double d = j.get<double>();
      if (f->cpp_type() == FD::CPPTYPE_DOUBLE) {
        rep ? r->AddDouble(m, f, d) : r->SetDouble(m, f, d);
      } else {
        rep ? r->AddFloat(m, f, float(d)) : r->SetFloat(m, f, float(d));
      }
      return true;
    }
    case FD::CPPTYPE_BOOL:
      if (!j.is_boolean()) return bad("not a boolean");
      rep ? r->AddBool(m, f, j.get<bool>()) : r->SetBool(m, f, j.get<bool>());
      return true;
    case FD::CPPTYPE_ENUM: {
      int v;
      // Text is looked up as a name only, so "1" is refused where the number 1 is accepted. A
      // number is not compared with the declared values.
      if (j.is_string()) {
        const auto* ev = f->enum_type()->FindValueByName(j.get<std::string>());
        if (!ev) return bad("unknown enum name");
        v = ev->number();
      } else if (!IntegerFrom(j, &v)) {
        return bad("not an enum number");
      }
      rep ? r->AddEnumValue(m, f, v) : r->SetEnumValue(m, f, v);
      return true;
    }
    case FD::CPPTYPE_STRING: {
      if (!j.is_string()) return bad("not a string");
      std::string s = j.get<std::string>();
      if (f->type() == FD::TYPE_BYTES) {
        std::string raw;
        if (!util::Base64DecodeLenient(s, &raw).ok()) return bad("not base64");
        s = std::move(raw);
      }
      rep ? r->AddString(m, f, std::move(s)) : r->SetString(m, f, std::move(s));
      return true;
    }
    case FD::CPPTYPE_MESSAGE: {
      if (!j.is_object()) return bad("not an object");
      // Fetching the sub-message marks it as present before its content is read, so {} gives a set
      // but empty message, the same distinction IsZero keeps in the other direction.
      pb::Message* sub = rep ? r->AddMessage(m, f) : r->MutableMessage(m, f);
      return FromJson(j, sub, error);
    }
  }
  return bad("unsupported type");
}

}  // namespace

nlohmann::json ToJson(const pb::Message& msg) {
  // Starting from an object makes a message with nothing to show come out as {} and not as null.
  nlohmann::json out = nlohmann::json::object();
  const pb::Descriptor* d = msg.GetDescriptor();
  const pb::Reflection* r = msg.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FD* f = d->field(i);
    if (f->is_repeated()) {
      int n = r->FieldSize(msg, f);
      if (n == 0) continue;
      nlohmann::json arr = nlohmann::json::array();
      for (int k = 0; k < n; ++k) arr.push_back(ScalarJson(msg, r, f, k));
      out[f->name()] = std::move(arr);
    } else {
      if (IsZero(msg, r, f)) continue;
      out[f->name()] = ScalarJson(msg, r, f, -1);
    }
  }
  return out;
}

bool FromJson(const nlohmann::json& json, pb::Message* msg, std::string* error) {
  // Fields are stored as they are read, so after a false return msg may hold part of the input and
  // must not be used.
  msg->Clear();
  if (!json.is_object()) {
    *error = msg->GetDescriptor()->name() + ": not an object";
    return false;
  }
  const pb::Descriptor* d = msg->GetDescriptor();
  const pb::Reflection* r = msg->GetReflection();
  for (const auto& [key, value] : json.items()) {
    const FD* f = d->FindFieldByName(key);
    if (!f || value.is_null()) continue;
    if (f->is_repeated()) {
      if (!value.is_array()) {
        *error = "field " + f->full_name() + ": not a list";
        return false;
      }
      for (const auto& el : value)
        if (!FieldFromJson(el, msg, r, f, error)) return false;
    } else if (!FieldFromJson(value, msg, r, f, error)) {
      return false;
    }
  }
  return true;
}

std::string OpTypeName(int op_type) {
  switch (op_type) {
    case MsgEntry::REM: return "REM";
    case MsgEntry::UPD: return "UPD";
    default: return std::to_string(op_type);
  }
}

ReservedInfo CloneReservedInfo(const ReservedInfo& src) { return CloneReservedInfoOf(src); }

MsgEntry CloneEntry(const MsgEntry& src) { return CloneEntryOf(src); }

namespace {

// A protobuf field key: the field number above three bits of wire type. Tag(1, kVarint) is 8 and
// Tag(4, kLen) is 4 * 8 + 2 = 34.
constexpr uint32_t Tag(int field, pb::internal::WireFormatLite::WireType type) {
  return (uint32_t(field) << 3) | uint32_t(type);
}
constexpr auto kVarint = pb::internal::WireFormatLite::WIRETYPE_VARINT;
constexpr auto kLen = pb::internal::WireFormatLite::WIRETYPE_LENGTH_DELIMITED;

}  // namespace

// Works in two passes, because the sync_msg is preceded by its length, known only once it is
// encoded. The field numbers are written by hand and have to match the schema: 1 and 2 in the
// frame, 1, 2 and 4 inside the sync_msg.
std::string EncodeSyncFrame(int64_t msg_id, bool is_full, int64_t version,
                            const std::vector<const MsgEntry*>& entries) {
  std::string inner;
  {
    // The streams grow the string ahead of what is written and trim it when destroyed, so this
    // block must close before inner.size() is read.
    pb::io::StringOutputStream zs(&inner);
    pb::io::CodedOutputStream out(&zs);
    if (is_full) {
      out.WriteTag(Tag(1, kVarint));
      out.WriteVarint32(1);
    }
    if (version != 0) {
      out.WriteTag(Tag(2, kVarint));
      out.WriteVarint64(uint64_t(version));
    }
    for (const MsgEntry* e : entries) {
      out.WriteTag(Tag(4, kLen));
      // ByteSizeLong also caches the sizes of the nested messages, and SerializeWithCachedSizes
      // relies on them, so the entry must not change between the two calls.
      const size_t size = e->ByteSizeLong();
      out.WriteVarint32(uint32_t(size));
      e->SerializeWithCachedSizes(&out);
    }
  }
  std::string frame;
  // The room beyond inner covers at most 17 bytes: two one-byte tags, a msg_id of up to 10 bytes
  // and a length of up to 5.
  frame.reserve(inner.size() + 24);
  {
    pb::io::StringOutputStream zs(&frame);
    pb::io::CodedOutputStream out(&zs);
    if (msg_id != 0) {
      out.WriteTag(Tag(1, kVarint));
      out.WriteVarint64(uint64_t(msg_id));
    }
    // Written even when inner is empty: the frame then ends in the bytes 18 and 0, which a reader
    // sees as a present, empty sync_msg.
    out.WriteTag(Tag(2, kLen));
    out.WriteVarint32(uint32_t(inner.size()));
    out.WriteRaw(inner.data(), int(inner.size()));
  }
  return frame;
}

std::string EncodeEmptyFrame(int64_t msg_id) {
  SyncProto p;
  p.set_msg_id(msg_id);
  return p.SerializeAsString();
}

}  // namespace velmora::live
