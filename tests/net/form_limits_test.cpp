// Form bodies over a real loopback front: forms of more fields than the cap are refused with
// 413 before a handler sees them, whether URL-encoded or multipart; forms within it reach the
// handler whole.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/request.h"
#include "core/response.h"
#include "net/router.h"
#include "support/loopback_front.h"
#include "support/test_support.h"

namespace velmora::net {
namespace {

using testing::Fetch;
using testing::HttpCall;
using testing::LoopbackFront;

// Writes n numbered fields "f" and a closing "last", so the form holds n + 1 fields. For n = 2 it
// is "f=0&f=1&last=a+b%2Bc". The plus sign and the escape make sure decoding took place: "last"
// has to reach the handler as "a b+c".
std::string UrlEncodedFields(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += "f=" + std::to_string(i) + "&";
  return out + "last=a+b%2Bc";
}

// Packs as many fields as it can into few bytes: bare names without "=" or a value, two bytes
// apiece but for the first. With n = 512 * 1024 the body is 1,048,575 bytes long. The first "a" is
// written before the loop, so n = 0 still yields one field.
std::string OneLetterFields(size_t n) {
  std::string out = "a";
  for (size_t i = 1; i < n; ++i) out += "&a";
  return out;
}

// The multipart twin of UrlEncodedFields: n parts "f", then "last". The delimiter "--B" has to
// agree with the boundary=B of the test's content type. Part values are not URL-decoded, so "a
// b+c" is written literally here and both encodings share one expected answer.
std::string MultipartFields(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += "--B\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n" + std::to_string(i) + "\r\n";
  }
  return out + "--B\r\nContent-Disposition: form-data; name=\"last\"\r\n\r\na b+c\r\n--B--\r\n";
}

class FormLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto router = std::make_shared<Router>();
    Group g = router->Sub("/t");
    g.POST("/form", [this](Request& req, Response& res) {
      ++handled_;
      // The answer shows how many "f" values came through and what "last" decoded to, so a form
      // cut short or decoded wrongly differs from the expected text.
      res.Text(200, std::to_string(req.Values("f").size()) + "|" + req.Value("last"));
    });
    front_ = std::make_unique<LoopbackFront>(router);
  }

  testing::HttpAnswer Post(const std::string& content_type, const std::string& body) {
    return Fetch(HttpCall{"POST", front_->Url("/t/form"), {"Content-Type: " + content_type}, body, {}});
  }

  // Atomic because the handler counts while serving and the test reads it from its own thread.
  // Declared before front_, it is destroyed after it.
  std::atomic<int> handled_{0};
  std::unique_ptr<LoopbackFront> front_;
};

TEST_F(FormLimitsTest, FieldCapAnswers413) {
  const std::string urlencoded = "application/x-www-form-urlencoded";
  const std::string multipart = "multipart/form-data; boundary=B";
  struct Case {
    const char* what;
    std::string content_type;
    std::string body;
    long status;
    std::string answer;
  };
  // The cap counts every field: kMaxFormFields - 1 numbered ones and "last" make the cap.
  const Case cases[] = {
      {"URL-encoded at the cap", urlencoded, UrlEncodedFields(kMaxFormFields - 1), 200,
       std::to_string(kMaxFormFields - 1) + "|a b+c"},
      {"URL-encoded beyond the cap", urlencoded, UrlEncodedFields(kMaxFormFields), 413, ""},
      {"one-letter fields", urlencoded, OneLetterFields(512 * 1024), 413, ""},
      {"a JSON body is no form", "application/json", OneLetterFields(512 * 1024), 200, "0|"},
      {"multipart at the cap", multipart, MultipartFields(kMaxFormFields - 1), 200,
       std::to_string(kMaxFormFields - 1) + "|a b+c"},
      {"multipart beyond the cap", multipart, MultipartFields(kMaxFormFields), 413, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    // The counter runs on through all cases of the loop, so what is compared is its change during
    // this one request.
    const int before = handled_.load();
    testing::HttpAnswer answer = Post(tc.content_type, tc.body);
    EXPECT_EQ(answer.status, tc.status);
    if (tc.status == 200) {
      EXPECT_EQ(answer.body, tc.answer);
      EXPECT_EQ(handled_.load(), before + 1);
    } else {
      EXPECT_EQ(handled_.load(), before) << "a refused form reached the handler";
    }
  }
}

}  // namespace
}  // namespace velmora::net
