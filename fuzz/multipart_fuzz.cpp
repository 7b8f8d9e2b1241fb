// The streaming multipart/form-data reader. The input is "Content-Type value\nbody". The body
// is read twice, once in one piece and once in small pieces of changing sizes, as a socket
// delivers it; both readings must agree on the outcome and on every field and file. A small
// memory allowance sends file parts to temporary files, and every temporary file must be
// gone once the form is dropped.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <istream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "net/multipart.h"

namespace fs = std::filesystem;
using velmora::MultipartForm;
using velmora::net::MultipartReader;

namespace {

constexpr uint64_t kMemory = 64;  // bytes of file parts kept in memory per request

const fs::path& TempDir() {
  static const fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "velmora-fuzz-multipart-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(TempDir(), ec);
    });
    return fs::path(tmpl);
  }();
  return dir;
}

bool TempDirEmpty() {
  std::error_code ec;
  return fs::is_empty(TempDir(), ec) && !ec;
}

struct Reading {
  MultipartReader::Result result = MultipartReader::Result::kOk;
  std::unique_ptr<MultipartForm> form;
};

Reading Read(const std::string& boundary, std::string_view body, uint8_t seed, bool in_pieces) {
  MultipartReader reader(boundary, kMemory, TempDir());
  Reading out;
  if (!in_pieces) {
    out.result = reader.Feed(body);
  } else {
    for (size_t i = 0, n = 0; i < body.size(); i += n, ++seed) {
      n = std::min<size_t>(body.size() - i, 1 + seed % 13);
      out.result = reader.Feed(body.substr(i, n));
      if (out.result != MultipartReader::Result::kOk) break;
    }
  }
  if (out.result == MultipartReader::Result::kOk) out.result = reader.Finish();
  // After a failure every later call repeats it.
  if (out.result != MultipartReader::Result::kOk) {
    FUZZ_CHECK(reader.Feed("x") == out.result);
    FUZZ_CHECK(reader.Finish() == out.result);
  }
  if (out.result == MultipartReader::Result::kOk) out.form = reader.Take();
  return out;
}

std::string Content(const velmora::UploadedFile& f) {
  auto in = f.Open();
  FUZZ_CHECK(in != nullptr);
  std::string bytes((std::istreambuf_iterator<char>(*in)), std::istreambuf_iterator<char>());
  FUZZ_CHECK(bytes.size() == f.Size());
  if (f.InMemory()) {
    FUZZ_CHECK(f.Data() == bytes);
    FUZZ_CHECK(f.TempPath().empty());
  } else {
    FUZZ_CHECK(f.Data().empty());
    FUZZ_CHECK(fs::exists(f.TempPath()));
  }
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  if (nl == std::string_view::npos) return 0;
  const std::string_view content_type = in.substr(0, nl);
  const std::string_view body = in.substr(nl + 1);

  std::map<std::string, std::string> params;
  velmora::net::ParseDisposition(content_type, params);
  std::string boundary = "B";
  if (auto b = velmora::net::MultipartBoundary(content_type)) {
    FUZZ_CHECK(!b->empty() && b->size() <= 70);
    boundary = *b;
  }

  const uint8_t seed = body.empty() ? 0 : static_cast<uint8_t>(body.back());
  Reading whole = Read(boundary, body, seed, false);
  Reading pieces = Read(boundary, body, seed, true);
  FUZZ_CHECK(whole.result == pieces.result);
  if (whole.result == MultipartReader::Result::kOk) {
    const MultipartForm& a = *whole.form;
    const MultipartForm& b = *pieces.form;
    FUZZ_CHECK(a.values == b.values);
    FUZZ_CHECK(a.files.size() == b.files.size());
    for (size_t i = 0; i < a.files.size(); ++i) {
      const auto& fa = *a.files[i];
      const auto& fb = *b.files[i];
      FUZZ_CHECK(fa.field == fb.field && !fa.field.empty());
      // The client's file name is never a path.
      FUZZ_CHECK(fa.filename == fb.filename && !fa.filename.empty());
      FUZZ_CHECK(fa.filename.find_first_of("/\\") == std::string::npos);
      FUZZ_CHECK(fa.headers.All() == fb.headers.All());
      FUZZ_CHECK(Content(fa) == Content(fb));
    }
  }
  whole.form.reset();
  pieces.form.reset();
  FUZZ_CHECK(TempDirEmpty());
  return 0;
}
