// The multipart reader on its own: body bytes in (whole, byte by byte, and split in two at
// every position), fields and files out.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "net/multipart.h"
#include "support/test_support.h"

namespace velmora::net {
namespace {

namespace fs = std::filesystem;
using Result = MultipartReader::Result;

// Holds copies taken out of the form, so a result can be compared after the form is gone. The case
// tables fill it by position, so the order of its fields matters. content_type is empty for a part
// sent without that header.
struct FileOut {
  std::string field, filename, content;
  bool in_memory;
  std::string content_type;
};

// values and files are filled only after Finish succeeds and Take hands over a form. After an
// error they stay empty, so only result means anything then.
struct Parsed {
  Result result = Result::kOk;
  ValueList values;
  std::vector<FileOut> files;
};

// Reads through Open, so the caller needn't know whether the file is in memory or on disk. The
// stream-buffer iterators skip no whitespace, so line breaks and zero bytes come back as they were
// sent.
std::string ReadAll(const UploadedFile& f) {
  auto in = f.Open();
  return std::string(std::istreambuf_iterator<char>(*in), std::istreambuf_iterator<char>());
}

// Feeds body in pieces cut at the given offsets, then finishes; the first error stops it.
Parsed Parse(const std::string& body, const std::vector<size_t>& cuts, uint64_t memory, const fs::path& temp) {
  // The boundary is fixed to "B" and must match the "--B" written by Field, File and kEnd.
  MultipartReader reader("B", memory, temp);
  Parsed out;
  size_t from = 0;
  std::vector<size_t> ends = cuts;
  // The body's end serves as the last cut, so an empty list of cuts still makes one Feed with
  // everything. For a body of 10 bytes, cuts {3} feed bytes 0 to 2, then 3 to 9. Cuts must be in
  // rising order, as to - from is unsigned.
  ends.push_back(body.size());
  for (size_t to : ends) {
    out.result = reader.Feed(std::string_view(body).substr(from, to - from));
    from = to;
    if (out.result != Result::kOk) return out;
  }
  // Feed can't know whether more bytes will follow, so a body that stops before its closing
  // delimiter can only be told from an unfinished one here.
  out.result = reader.Finish();
  if (out.result != Result::kOk) return out;
  auto form = reader.Take();
  if (!form) return out;
  out.values = form->values;
  // The contents are read while the form is still held: a spooled file is removed together with
  // its form, which ends when this function returns.
  for (const auto& f : form->files) {
    out.files.push_back({f->field, f->filename, ReadAll(*f), f->InMemory(), f->headers.Get("Content-Type")});
  }
  return out;
}

// The line break after the value belongs to the next delimiter, so every part must be followed by
// another part or by kEnd. The name goes in unescaped, so a quote in it would change the header.
std::string Field(const std::string& name, const std::string& value) {
  return "--B\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
}
std::string File(const std::string& name, const std::string& filename, const std::string& content) {
  return "--B\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" + filename +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n";
}
const std::string kEnd = "--B--\r\n";

// One body and the outcome it must have however it is cut. Check compares values and files only
// when result is kOk, so the failing cases leave both empty.
struct Case {
  std::string what;
  std::string body;
  uint64_t memory;  // the request's in-memory allowance for files
  Result result;
  ValueList values;
  std::vector<FileOut> files;
};

// GoogleTest builds a new fixture for each test, so tests don't share temp_. Check takes its
// folder as an argument, which lets a test pass one that doesn't exist.
class MultipartReaderTest : public ::testing::Test {
 protected:
  // Every way of cutting the body gives the same outcome.
  void Check(const Case& tc, const fs::path& temp) {
    SCOPED_TRACE(tc.what);
    // Starts with one cutting that has no cuts, which is the whole body in a single piece.
    std::vector<std::vector<size_t>> cuttings = {{}};
    // Splitting at every position costs the square of the length: a body of 4096 bytes is parsed
    // 4097 times, once whole, once byte by byte and 4095 times in two pieces. Longer bodies get a
    // single extra cutting into even blocks.
    if (tc.body.size() <= 4096) {
      std::vector<size_t> every;
      for (size_t i = 1; i < tc.body.size(); ++i) every.push_back(i);
      cuttings.push_back(every);
      for (size_t i = 1; i < tc.body.size(); ++i) cuttings.push_back({i});
    } else {
      std::vector<size_t> pieces;
      // Blocks are 1000 bytes up to 1 MiB and 64 KiB beyond, to keep the number of Feed calls low.
      // A field of 10 MiB and one byte makes a body of 10485819 bytes, which is cut into 161
      // pieces.
      const size_t piece = tc.body.size() > (1u << 20) ? 64 * 1024 : 1000;
      for (size_t i = piece; i < tc.body.size(); i += piece) pieces.push_back(i);
      cuttings.push_back(pieces);
    }
    for (const auto& cuts : cuttings) {
      Parsed p = Parse(tc.body, cuts, tc.memory, temp);
      const std::string how = cuts.empty() ? "whole" : Describe(cuts);
      // A wrong result leaves Check at once, skipping this body's other cuttings, but the caller's
      // loop still goes on to its next case.
      ASSERT_EQ(p.result, tc.result) << how;
      if (tc.result != Result::kOk) continue;
      EXPECT_EQ(p.values, tc.values) << how;
      // The count has to be fatal, because the loop below indexes p.files by the expected list's
      // positions.
      ASSERT_EQ(p.files.size(), tc.files.size()) << how;
      for (size_t i = 0; i < tc.files.size(); ++i) {
        EXPECT_EQ(p.files[i].field, tc.files[i].field) << how << " file " << i;
        EXPECT_EQ(p.files[i].filename, tc.files[i].filename) << how << " file " << i;
        EXPECT_EQ(p.files[i].content, tc.files[i].content) << how << " file " << i;
        EXPECT_EQ(p.files[i].in_memory, tc.files[i].in_memory) << how << " file " << i;
        EXPECT_EQ(p.files[i].content_type, tc.files[i].content_type) << how << " file " << i;
      }
    }
  }
  // cuts must not be empty, since front() needs an element; callers name the uncut body "whole"
  // themselves.
  static std::string Describe(const std::vector<size_t>& cuts) {
    return std::to_string(cuts.size() + 1) + " pieces, first cut at " + std::to_string(cuts.front());
  }

  testing::TempDir temp_;
};

TEST_F(MultipartReaderTest, BytesInPartsOut) {
  const std::string oct = "application/octet-stream";
  // Longer than the 2048 bytes allowed in its case, so it spills whatever else is charged, while
  // the five-byte file before it stays in memory.
  const std::string big(3000, 'z');
  // Contents with a zero byte are built with an explicit length, as a plain literal would end at
  // that byte. The binary sample also ends in a line break of its own: with the one File adds
  // there are two, and only the second belongs to the delimiter.
  const Case cases[] = {
      {"one field", Field("a", "hello") + kEnd, 1024, Result::kOk, {{"a", "hello"}}, {}},
      {"fields keep order and repeats", Field("a", "1") + Field("b", "") + Field("a", "3") + kEnd, 1024,
       Result::kOk, {{"a", "1"}, {"b", ""}, {"a", "3"}}, {}},
      {"preamble and epilogue are ignored", "ignored text\r\n" + Field("a", "v") + "--B--\r\ntrailing junk", 1024,
       Result::kOk, {{"a", "v"}}, {}},
      {"value holding line breaks and a boundary look-alike",
       Field("a", "line1\r\nline2 --B not at a line start\r\n-B") + kEnd, 1024, Result::kOk,
       {{"a", "line1\r\nline2 --B not at a line start\r\n-B"}}, {}},
      {"closing delimiter without a final line break", Field("a", "v") + "--B--", 1024, Result::kOk,
       {{"a", "v"}}, {}},
      {"file in memory", Field("n", "x") + File("f", "a.bin", std::string("\x00\x01zz\r\n", 6)) + kEnd, 1024, Result::kOk,
       {{"n", "x"}}, {{"f", "a.bin", std::string("\x00\x01zz\r\n", 6), true, oct}}},
      {"file beyond the allowance spills to disk", File("f", "small", "12345") + File("f", "big", big) + kEnd, 2048,
       Result::kOk, {}, {{"f", "small", "12345", true, oct}, {"f", "big", big, false, oct}}},
      // A part's name, file name and headers take their share of the allowance.
      {"a part's own bytes count", File("f", std::string(2000, 'n'), "abc") + kEnd, 1024,
       Result::kOk, {}, {{"f", std::string(2000, 'n'), "abc", false, oct}}},
      {"allowance of zero", File("f", "a", "abc") + kEnd, 0, Result::kOk, {}, {{"f", "a", "abc", false, oct}}},
      {"client paths are cut to the last name", File("f", "C:\\dir\\x.txt", "1") + File("g", "/etc/y", "2") + kEnd,
       1024, Result::kOk, {}, {{"f", "x.txt", "1", true, oct}, {"g", "y", "2", true, oct}}},
      {"empty file name makes a plain field", File("f", "", "v") + kEnd, 1024, Result::kOk, {{"f", "v"}}, {}},
      {"extended file name wins",
       "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"plain.txt\"; "
       "filename*=UTF-8''%C3%A9t%C3%A9.txt\r\n\r\nc\r\n" + kEnd,
       1024, Result::kOk, {}, {{"f", "\xC3\xA9t\xC3\xA9.txt", "c", true, ""}}},
      {"parts that are no form fields are skipped",
       "--B\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nx\r\n"
       "--B\r\nContent-Disposition: form-data\r\n\r\ny\r\n"
       "--B\r\n\r\nno headers at all\r\n" + Field("k", "kept") + kEnd,
       1024, Result::kOk, {{"k", "kept"}}, {}},
      {"a few blanks after a boundary", "--B \t \r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n" + kEnd,
       1024, Result::kOk, {{"a", "v"}}, {}},
      {"only the closing delimiter", kEnd, 1024, Result::kOk, {}, {}},
      // Malformed bodies.
      {"empty body", "", 1024, Result::kMalformed, {}, {}},
      {"no closing delimiter", Field("a", "v"), 1024, Result::kMalformed, {}, {}},
      {"body cut inside a part", "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nva", 1024,
       Result::kMalformed, {}, {}},
      {"no boundary at all", "just some bytes", 1024, Result::kMalformed, {}, {}},
      {"text after a boundary", "--Bx\r\n\r\nv\r\n" + kEnd, 1024, Result::kMalformed, {}, {}},
      {"part header without a colon", "--B\r\nno colon here\r\n\r\nv\r\n" + kEnd, 1024, Result::kMalformed, {}, {}},
      {"part headers beyond 16 KiB",
       "--B\r\nContent-Disposition: form-data; name=\"a\"\r\nX: " + std::string(17 * 1024, 'h') + "\r\n\r\nv\r\n" +
           kEnd,
       1024, Result::kMalformed, {}, {}},
      {"endless run of blanks after a boundary", "--B" + std::string(20 * 1024, ' ') + "\r\n\r\nv\r\n" + kEnd,
       1024, Result::kMalformed, {}, {}},
      {"endless run of blanks, never ended", "--B" + std::string(20 * 1024, '\t'), 1024, Result::kMalformed, {}, {}},
  };
  for (const Case& tc : cases) Check(tc, temp_.path());
}

TEST_F(MultipartReaderTest, FieldValuesBeyondTheirBoundAreTooLarge) {
  // Plain values share the file allowance plus a fixed 10 MiB of their own.
  const std::string value(10 * 1024 * 1024 + 1, 'v');
  // With no allowance the bound is 10485760 bytes, and the value alone is one byte more.
  Check({"values over the bound", Field("a", value) + kEnd, 0, Result::kTooLarge, {}, {}}, temp_.path());
  // An allowance of 16 lifts the bound to 10485776. The value and its one-letter name take
  // 10485762, leaving 14 bytes for anything else that is charged.
  Check({"values within allowance and bound", Field("a", value) + kEnd, 16, Result::kOk, {{"a", value}}, {}},
        temp_.path());
  // The field's name and the list's bookkeeping count too: a value of exactly the bound does
  // not fit beside them.
  const std::string exact(10 * 1024 * 1024, 'v');
  Check({"name beside a value of the bound", Field("a", exact) + kEnd, 0, Result::kTooLarge, {}, {}}, temp_.path());
}

// Everything the form keeps counts against the allowance (plus the fixed 10 MiB for what
// cannot spool), and the number of parts is capped, so no shape of body makes the reader hold
// more than that.
TEST_F(MultipartReaderTest, WhatTheFormKeepsIsBounded) {
  const uint64_t mib = 1024 * 1024;
  // Long enough that a few hundred add up to megabytes, yet short enough to keep one part's
  // headers under 16 KiB. Past that limit the reader would answer kMalformed and the bound would
  // go untested.
  const std::string long_text(15000, 'n');
  // count parts made by part(i), then the closing delimiter.
  auto body = [](size_t count, const std::function<std::string(size_t)>& part) {
    std::string out;
    for (size_t i = 0; i < count; ++i) out += part(i);
    return out + kEnd;
  };
  auto long_name = [&](size_t i) { return Field(long_text + std::to_string(i), "v"); };
  // The content is a single byte, so nearly all the weight lies in the file names, which stay in
  // memory even when contents go to disk.
  auto long_file_name = [&](size_t i) { return File("f", long_text + std::to_string(i), "c"); };
  auto long_header = [&](size_t) {
    return "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\"\r\nX-Note: " + long_text +
           "\r\n\r\nc\r\n";
  };
  auto tiny_field = [](size_t) { return Field("t", "1"); };
  auto skipped_part = [](size_t) { return std::string("--B\r\nContent-Disposition: attachment\r\n\r\nx\r\n"); };

  // Must repeat what long_name produces, number suffix included, because Check compares the parsed
  // fields with this list.
  ValueList some_long_names;
  for (size_t i = 0; i < 600; ++i) some_long_names.Add(long_text + std::to_string(i), "v");
  ValueList most_fields;
  for (size_t i = 0; i < kMaxFormFields; ++i) most_fields.Add("t", "1");

  // The part-count cases get an allowance of 1 GiB so that the bytes kept don't decide the outcome
  // before the number of parts does.
  const Case cases[] = {
      // 800 names of 15 KB: 12 MB, beyond 1 MiB + 10 MiB; 600 of them fit.
      {"long field names beyond the bound", body(800, long_name), mib, Result::kTooLarge, {}, {}},
      {"long field names within the bound", body(600, long_name), mib, Result::kOk, some_long_names, {}},
      {"long file names", body(800, long_file_name), mib, Result::kTooLarge, {}, {}},
      {"long headers of file parts", body(800, long_header), mib, Result::kTooLarge, {}, {}},
      // The part count is capped whatever the allowance.
      {"parts at the cap", body(kMaxFormFields, tiny_field), 1024 * mib, Result::kOk, most_fields, {}},
      {"one part beyond the cap", body(kMaxFormFields + 1, tiny_field), 1024 * mib, Result::kTooLarge, {}, {}},
      {"skipped parts count", body(kMaxFormFields + 1, skipped_part), 1024 * mib, Result::kTooLarge, {}, {}},
  };
  for (const Case& tc : cases) Check(tc, temp_.path());
}

// The part of an uploaded file that the gathering tests compare, copied out before the form goes
// away.
struct GatheredFile {
  std::string field, content;
  bool in_memory;
};

// Feeds body in pieces cut at the given offsets with the body's length announced when given;
// the files come back with their contents.
Result ParseWithLength(const std::string& body, const std::vector<size_t>& cuts, std::optional<uint64_t> length,
                       uint64_t memory, const fs::path& temp, std::vector<GatheredFile>* files) {
  MultipartReader reader("B", memory, temp);
  // The length is announced before the first Feed, because memory is reserved from it. It is a
  // hint and not a limit: the tests pass wrong lengths and still expect kOk.
  if (length) reader.ExpectBodyLength(*length);
  size_t from = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(body.size());
  for (size_t to : ends) {
    if (Result r = reader.Feed(std::string_view(body).substr(from, to - from)); r != Result::kOk) return r;
    from = to;
  }
  if (Result r = reader.Finish(); r != Result::kOk) return r;
  auto form = reader.Take();
  // Cleared only once parsing has succeeded, so after an error the caller's list is as it was
  // before the call.
  files->clear();
  for (const auto& f : form->files) {
    files->push_back({f->field, ReadAll(*f), f->InMemory()});
    // The reported size must match the bytes really read back, for files in memory and on disk
    // alike.
    EXPECT_EQ(f->Size(), files->back().content.size());
  }
  return Result::kOk;
}

// File parts are gathered in memory reserved from the body's announced length: whatever that
// length says (the truth, more, less, nothing) and wherever the pieces are cut, each part has
// exactly its bytes (not a byte of a delimiter, none twice, none missing), and a part that
// outgrows the allowance moves to disk with the bytes gathered so far.
TEST_F(MultipartReaderTest, PartsGatheredInReservedMemoryKeepTheirBytes) {
  // The first byte is zero, so the length has to come from sizeof, less one for the literal's own
  // terminator.
  const char lead[] = "\x00\r\n-B not a delimiter\r\n--";  // look-alikes, cut short
  // Ends in a line break and two dashes, and File adds a line break before the next "--B". The
  // reader must give up on the first near match, keep its bytes as content and still find the real
  // delimiter right behind it.
  const std::string tricky = std::string(lead, sizeof lead - 1) + std::string(300, 'q') + "\r\n--";
  const std::string spilled(1500, 's');
  const std::string body = Field("a", "v") + File("f", "one", tricky) + File("g", "two", "") +
                           File("h", "three", spilled) + kEnd;
  const uint64_t memory = 1024;  // the third part spools
  // A length of 10 ends inside the first part's header, so all three files arrive after the
  // announced end.
  const std::vector<std::optional<uint64_t>> lengths = {std::nullopt, body.size(), body.size() + 100, 10};
  std::vector<std::vector<size_t>> cuttings = {{}};
  // The body is a little over 2,200 bytes, so the cuttings times four lengths come to nearly 9,000
  // parses. Lengthening the body raises the cost by the square.
  for (size_t i = 1; i < body.size(); ++i) cuttings.push_back({i});
  std::vector<size_t> bytewise;
  for (size_t i = 1; i < body.size(); ++i) bytewise.push_back(i);
  cuttings.push_back(bytewise);
  for (const auto& length : lengths) {
    for (const auto& cuts : cuttings) {
      const std::string how = (cuts.empty() ? std::string("whole") : Describe(cuts)) + ", length " +
                              (length ? std::to_string(*length) : std::string("unknown"));
      std::vector<GatheredFile> files;
      ASSERT_EQ(ParseWithLength(body, cuts, length, memory, temp_.path(), &files), Result::kOk) << how;
      ASSERT_EQ(files.size(), 3u) << how;
      EXPECT_EQ(files[0].content, tricky) << how;
      EXPECT_TRUE(files[0].in_memory) << how;
      EXPECT_TRUE(files[1].content.empty()) << how;
      EXPECT_EQ(files[2].content, spilled) << how;
      EXPECT_FALSE(files[2].in_memory) << how;
    }
  }
}

// A block-sized part arriving in socket-sized pieces after a part of a few bytes: exact, for
// pieces cut at odd places too, with and without the body's length.
TEST_F(MultipartReaderTest, LargePartsInPiecesKeepTheirBytes) {
  std::string big(4 * 1024 * 1024, '\0');
  uint32_t x = 3;
  // Unsigned arithmetic wraps, so every run gives the same bytes; the first is 0xC5. The top byte
  // is taken because the low bits of such a generator repeat after a short cycle, which could hide
  // a block that was shifted or copied twice.
  for (char& c : big) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  const std::string body = File("small", "s", "abc") + File("block", "b", big) + kEnd;
  // The two odd sizes make the cuts drift against power-of-two blocks. Pieces of 4093 bytes give
  // 1025 Feed calls, pieces of 64 KiB only 65.
  for (size_t step : {size_t{64 * 1024}, size_t{256 * 1024}, size_t{65537}, size_t{4093}}) {
    for (const auto& length : std::vector<std::optional<uint64_t>>{std::nullopt, body.size()}) {
      SCOPED_TRACE("pieces of " + std::to_string(step) + (length ? ", length known" : ", length unknown"));
      std::vector<size_t> cuts;
      for (size_t at = step; at < body.size(); at += step) cuts.push_back(at);
      std::vector<GatheredFile> files;
      // 32 MiB is far above the 4 MiB part, so it must stay in memory in every run.
      ASSERT_EQ(ParseWithLength(body, cuts, length, 32 * 1024 * 1024, temp_.path(), &files), Result::kOk);
      ASSERT_EQ(files.size(), 2u);
      EXPECT_EQ(files[0].content, "abc");
      EXPECT_TRUE(files[1].in_memory);
      // Compared as a plain truth value, since EXPECT_EQ would print both 4 MiB strings on a
      // failure.
      EXPECT_TRUE(files[1].content == big) << "the block part's bytes differ";
    }
  }
}

TEST_F(MultipartReaderTest, SpoolFailureIsAnIoError) {
  // An allowance of zero sends even three bytes to disk, so the missing folder is hit under every
  // cutting.
  Check({"spool folder missing", File("f", "a", "abc") + kEnd, 0, Result::kIoError, {}, {}},
        temp_.path() / "no" / "such" / "folder");
}

TEST_F(MultipartReaderTest, SpooledFilesGoWithTheForm) {
  MultipartReader reader("B", 0, temp_.path());
  ASSERT_EQ(reader.Feed(File("f", "a", "on disk") + kEnd), Result::kOk);
  ASSERT_EQ(reader.Finish(), Result::kOk);
  auto form = reader.Take();
  ASSERT_NE(form, nullptr);
  ASSERT_EQ(form->files.size(), 1u);
  const fs::path spooled = form->files[0]->TempPath();
  ASSERT_FALSE(spooled.empty());
  EXPECT_EQ(spooled.parent_path(), temp_.path());
  EXPECT_TRUE(fs::exists(spooled));
  // The reader is still alive at this point, so the file's life depends on the form that Take
  // handed over and not on the reader.
  form.reset();
  EXPECT_FALSE(fs::exists(spooled));
}

TEST_F(MultipartReaderTest, AnErrorSticks) {
  MultipartReader reader("B", 1024, temp_.path());
  EXPECT_EQ(reader.Feed("--Bxx"), Result::kMalformed);
  // These bytes hold a well-formed part and a closing delimiter, so a reader that forgot the
  // earlier error could accept them.
  EXPECT_EQ(reader.Feed("\r\n" + Field("a", "v") + kEnd), Result::kMalformed);
  EXPECT_EQ(reader.Finish(), Result::kMalformed);
}

TEST(MultipartBoundaryTest, FromContentType) {
  // Type and parameter names match in any letter case, and a quoted boundary keeps its blank and
  // semicolon. The longest boundary accepted has 70 characters; 71, or an empty one, gives no
  // value.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data; BOUNDARY=\"a b;c\"", "a b;c"},
      {"multipart/form-data;boundary=x; charset=utf-8", "x"},
      {"multipart/form-data; boundary=" + std::string(70, 'b'), std::string(70, 'b')},
      {"multipart/form-data; boundary=" + std::string(71, 'b'), std::nullopt},
      {"multipart/form-data; boundary=\"\"", std::nullopt},
      {"multipart/form-data", std::nullopt},
      {"multipart/mixed; boundary=abc", std::nullopt},
      {"application/x-www-form-urlencoded", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [type, want] : cases) {
    EXPECT_EQ(MultipartBoundary(type), want) << type;
  }
}

TEST(ParseDispositionTest, TypeAndParameters) {
  struct Case {
    std::string value, type;
    std::map<std::string, std::string> params;
  };
  // A backslash escapes a quote but is kept before other characters, so a Windows path survives. A
  // UTF-8 filename* replaces the plain name under the key "filename": %41%42 becomes AB. One in
  // koi8-r is dropped and the plain name stays.
  const Case cases[] = {
      {"form-data; name=\"a\"; filename=\"b.txt\"", "form-data", {{"name", "a"}, {"filename", "b.txt"}}},
      {"FORM-DATA; NAME=a", "form-data", {{"name", "a"}}},
      {"form-data; name=\"q\\\"uote\"", "form-data", {{"name", "q\"uote"}}},
      {"form-data; filename=\"C:\\dir\\f.txt\"", "form-data", {{"filename", "C:\\dir\\f.txt"}}},
      {"form-data; name=\"a;b\"; x=1", "form-data", {{"name", "a;b"}, {"x", "1"}}},
      {"form-data; filename=\"n\"; filename*=utf-8''%41%42", "form-data", {{"filename", "AB"}}},
      {"form-data; filename=\"n\"; filename*=koi8-r''%41", "form-data", {{"filename", "n"}}},
      {"attachment", "attachment", {}},
      {"", "", {}},
  };
  for (const Case& tc : cases) {
    std::map<std::string, std::string> params;
    EXPECT_EQ(ParseDisposition(tc.value, params), tc.type) << tc.value;
    // The whole map is compared, so a stray entry such as "filename*" fails the case as surely as
    // a missing one.
    EXPECT_EQ(params, tc.params) << tc.value;
  }
}

}  // namespace
}  // namespace velmora::net
