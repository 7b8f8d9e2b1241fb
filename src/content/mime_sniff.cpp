#include "content/mime_sniff.h"

#include <cstdint>

namespace velmora::content {

namespace {

constexpr size_t kSniffLength = 512;

using Bytes = std::string_view;

uint8_t At(Bytes b, size_t i) { return static_cast<uint8_t>(b[i]); }

bool IsWhitespace(uint8_t c) { return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20; }

// A row of the standard's tables: pattern bytes and their mask ("\xff" for each byte that
// must match exactly, "\x00" for a byte that may be anything).
struct Row {
  Bytes pattern;
  Bytes mask;
  const char* type;
  bool skip_whitespace = false;
};

// The standard's pattern matching algorithm, with its leading bytes to ignore.
bool MatchRow(Bytes input, const Row& row) {
  if (input.size() < row.pattern.size()) return false;
  size_t s = 0;
  if (row.skip_whitespace)
    while (s < input.size() && IsWhitespace(At(input, s))) ++s;
  for (size_t p = 0; p < row.pattern.size(); ++p, ++s) {
    if (s >= input.size()) return false;
    if ((At(input, s) & static_cast<uint8_t>(row.mask[p])) != static_cast<uint8_t>(row.pattern[p])) return false;
  }
  return true;
}

constexpr Bytes operator""_b(const char* s, size_t n) { return Bytes(s, n); }

// HTML: a tag name matched without regard to letter case (leading whitespace ignored),
// followed by a tag-terminating byte (space or ">").
bool MatchHtml(Bytes input, Bytes tag) {
  size_t s = 0;
  while (s < input.size() && IsWhitespace(At(input, s))) ++s;
  if (input.size() - s < tag.size() + 1) return false;
  for (size_t p = 0; p < tag.size(); ++p, ++s) {
    uint8_t c = At(input, s), want = static_cast<uint8_t>(tag[p]);
    if (want >= 'A' && want <= 'Z') c &= 0xDF;
    if (c != want) return false;
  }
  return At(input, s) == 0x20 || At(input, s) == 0x3E;
}

const Bytes kHtmlTags[] = {"<!DOCTYPE HTML"_b, "<HTML"_b, "<HEAD"_b, "<SCRIPT"_b, "<IFRAME"_b, "<H1"_b,
                           "<DIV"_b,           "<FONT"_b, "<TABLE"_b, "<A"_b,    "<STYLE"_b,  "<TITLE"_b,
                           "<B"_b,             "<BODY"_b, "<BR"_b,    "<P"_b,    "<!--"_b};

const Row kScriptableRows[] = {
    {"<?xml"_b, "\xff\xff\xff\xff\xff"_b, "text/xml", true},
    {"%PDF-"_b, "\xff\xff\xff\xff\xff"_b, "application/pdf"},
};

const Row kTextRows[] = {
    {"%!PS-Adobe-"_b, "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"_b, "application/postscript"},
    {"\xfe\xff\x00\x00"_b, "\xff\xff\x00\x00"_b, "text/plain"},  // UTF-16BE byte order mark
    {"\xff\xfe\x00\x00"_b, "\xff\xff\x00\x00"_b, "text/plain"},  // UTF-16LE byte order mark
    {"\xef\xbb\xbf\x00"_b, "\xff\xff\xff\x00"_b, "text/plain"},  // UTF-8 byte order mark
};

const Row kImageRows[] = {
    {"\x00\x00\x01\x00"_b, "\xff\xff\xff\xff"_b, "image/x-icon"},
    {"\x00\x00\x02\x00"_b, "\xff\xff\xff\xff"_b, "image/x-icon"},
    {"BM"_b, "\xff\xff"_b, "image/bmp"},
    {"GIF87a"_b, "\xff\xff\xff\xff\xff\xff"_b, "image/gif"},
    {"GIF89a"_b, "\xff\xff\xff\xff\xff\xff"_b, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"_b, "\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff\xff\xff"_b, "image/webp"},
    {"\x89PNG\r\n\x1a\n"_b, "\xff\xff\xff\xff\xff\xff\xff\xff"_b, "image/png"},
    {"\xff\xd8\xff"_b, "\xff\xff\xff"_b, "image/jpeg"},
};

const Row kAudioVideoRows[] = {
    {"FORM\x00\x00\x00\x00"
     "AIFF"_b,
     "\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff"_b, "audio/aiff"},
    {"ID3"_b, "\xff\xff\xff"_b, "audio/mpeg"},
    {"OggS\x00"_b, "\xff\xff\xff\xff\xff"_b, "application/ogg"},
    {"MThd\x00\x00\x00\x06"_b, "\xff\xff\xff\xff\xff\xff\xff\xff"_b, "audio/midi"},
    {"RIFF\x00\x00\x00\x00"
     "AVI "_b,
     "\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff"_b, "video/avi"},
    {"RIFF\x00\x00\x00\x00"
     "WAVE"_b,
     "\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff"_b, "audio/wave"},
};

const Row kArchiveRows[] = {
    {"\x1f\x8b\x08"_b, "\xff\xff\xff"_b, "application/x-gzip"},
    {"PK\x03\x04"_b, "\xff\xff\xff\xff"_b, "application/zip"},
    {"Rar \x1a\x07\x00"_b, "\xff\xff\xff\xff\xff\xff\xff"_b, "application/x-rar-compressed"},
};

template <size_t N>
const char* MatchTable(Bytes input, const Row (&rows)[N]) {
  for (const auto& row : rows)
    if (MatchRow(input, row)) return row.type;
  return nullptr;
}

// The signature for MP4: an "ftyp" box whose major or a compatible brand starts with "mp4".
bool MatchMp4(Bytes b) {
  if (b.size() < 12) return false;
  uint32_t box = (uint32_t{At(b, 0)} << 24) | (uint32_t{At(b, 1)} << 16) | (uint32_t{At(b, 2)} << 8) | At(b, 3);
  if (b.size() < box || box % 4 != 0) return false;
  if (b.substr(4, 4) != "ftyp") return false;
  if (b.substr(8, 3) == "mp4") return true;
  for (size_t i = 16; i < box; i += 4)
    if (i + 3 <= b.size() && b.substr(i, 3) == "mp4") return true;
  return false;
}

// The signature for WebM: an EBML header whose DocType element (0x4282) says "webm".
bool MatchWebm(Bytes b) {
  if (b.size() < 4 || b.substr(0, 4) != "\x1a\x45\xdf\xa3"_b) return false;
  for (size_t i = 4; i + 1 < b.size() && i < 38; ++i) {
    if (At(b, i) != 0x42 || At(b, i + 1) != 0x82) continue;
    i += 2;
    if (i >= b.size()) return false;
    // Length of the element's size field: one more than the leading zero bits of its first byte.
    size_t size_len = 1;
    for (uint8_t mask = 0x80; size_len < 8 && !(At(b, i) & mask); mask >>= 1) ++size_len;
    i += size_len;
    if (i + 4 >= b.size()) return false;
    while (i < b.size() && At(b, i) == 0) ++i;  // the value may be padded with zero bytes
    return b.substr(i, 4) == "webm";
  }
  return false;
}

bool IsBinaryByte(uint8_t c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

std::string SniffContentType(std::string_view bytes) {
  Bytes b = bytes.substr(0, kSniffLength);
  for (Bytes tag : kHtmlTags)
    if (MatchHtml(b, tag)) return "text/html";
  if (const char* t = MatchTable(b, kScriptableRows)) return t;
  if (const char* t = MatchTable(b, kTextRows)) return t;
  if (const char* t = MatchTable(b, kImageRows)) return t;
  if (const char* t = MatchTable(b, kAudioVideoRows)) return t;
  if (MatchMp4(b)) return "video/mp4";
  if (MatchWebm(b)) return "video/webm";
  if (const char* t = MatchTable(b, kArchiveRows)) return t;
  for (char c : b)
    if (IsBinaryByte(static_cast<uint8_t>(c))) return "application/octet-stream";
  return "text/plain";
}

bool IsImageType(std::string_view mime) { return mime.substr(0, 6) == "image/"; }

}  // namespace velmora::content
