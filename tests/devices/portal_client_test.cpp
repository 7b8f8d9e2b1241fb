// The pieces of the device services that need no device: parameter encoding, the client's
// set-up check, the anti-forgery cookie, the portal's error body, the password box, the
// configuration files and the upload name checks.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "devices/app_mgr.h"
#include "devices/device_routes.h"
#include "devices/password_box.h"
#include "devices/portal_client.h"
#include "support/test_support.h"
#include "util/encoding.h"

namespace velmora::devices {
namespace {

// With the flag true the value is base64 encoded first and percent-encoded after. HL-01 becomes
// SEwtMDE=, and its padding sign then has to travel as %3D, because a bare = separates key from
// value.
TEST(PortalClientTest, ParametersAreFormEncodedInKeyOrderAndBase64WhenAsked) {
  EXPECT_EQ(EncodeParams({{"name", "HL-01"}}, true), "name=SEwtMDE%3D");
  EXPECT_EQ(EncodeParams({{"name", "HL-01"}}, false), "name=HL-01");
  // The pairs are given as b, a and come out as a, b, so the output does not depend on the
  // caller's order. A space turns into + and a slash into %2F.
  EXPECT_EQ(EncodeParams({{"b", "x y"}, {"a", "1/2"}}, false), "a=1%2F2&b=x+y");
  EXPECT_EQ(EncodeParams({}, true), "");
}

TEST(PortalClientTest, ClientThatIsNotSetUpSendsNothing) {
  // Among the refused values, 256 is above the largest octet, 010 carries a leading zero, and the
  // last router lacks its leading slash.
  struct Case {
    std::string host, user, password, router;
  } cases[] = {
      {"10.0.0.256", "u", "p", "/api/power/battery"},
      {"010.0.0.1", "u", "p", "/api/power/battery"},
      {"10.0.0.1", "", "p", "/api/power/battery"},
      {"10.0.0.1", "u", "", "/api/power/battery"},
      {"10.0.0.1", "u", "p", "api/power/battery"},
  };
  for (const auto& c : cases) {
    // A new client for each case keeps a response or status from an earlier case out of the
    // checks.
    PortalClient client;
    client.Host = c.host;
    client.Username = c.user;
    client.Password = c.password;
    client.Router = c.router;
    util::Status st = client.PortalGet();
    ASSERT_FALSE(st.ok()) << c.host;
    EXPECT_EQ(st.message(), "Uninitialized PortalClient, Router: " + c.router);
    // Response must be set even when the call is refused, so callers can read Reason without a
    // null check. This is an ASSERT because the next line dereferences it.
    ASSERT_TRUE(client.Response);
    EXPECT_EQ(client.Response->Reason, "");
    EXPECT_EQ(client.HttpStatus, 0);
  }
  PortalClient ok;
  // Blanks around the host are tolerated. Only validate() is called here, since PortalGet() on a
  // client that passes the check would go on to contact the host.
  ok.Host = " 10.0.0.1 ";
  ok.Username = "u";
  ok.Password = "p";
  ok.Router = "/x";
  EXPECT_TRUE(ok.validate());
}

TEST(PortalClientTest, TokenIsTheCookieValueUpToTheNextEqualsOrSemicolon) {
  std::string token;
  ASSERT_TRUE(TokenOfCookie("CSRF-Token=abc; Path=/", &token));
  EXPECT_EQ(token, "abc");
  ASSERT_TRUE(TokenOfCookie("CSRF-Token=abc=def", &token));
  EXPECT_EQ(token, "abc");
  ASSERT_TRUE(TokenOfCookie("CSRF-Token=xyz", &token));
  EXPECT_EQ(token, "xyz");
  // Only the return value counts after a refusal; the test does not say what token then holds.
  EXPECT_FALSE(TokenOfCookie("no token here", &token));
}

TEST(PortalClientTest, PortalErrorBody) {
  PortalResponse r;
  ASSERT_TRUE(ParsePortalResponse(R"({"Code":3,"CodeText":"x","Reason":"bad pin","Success":false})", &r));
  EXPECT_EQ(r.Reason, "bad pin");
  EXPECT_EQ(r.Code, 3);
  // The same r is parsed into again on purpose: "bad pin" from the first body must not survive
  // when the second has no Reason.
  ASSERT_TRUE(ParsePortalResponse(R"({"Success":true})", &r));
  EXPECT_EQ(r.Reason, "");
  EXPECT_TRUE(r.Success);
  EXPECT_FALSE(ParsePortalResponse("", &r));
  EXPECT_FALSE(ParsePortalResponse("<html>", &r));
  // A Reason of the wrong type fails the whole parse instead of being converted to text.
  EXPECT_FALSE(ParsePortalResponse(R"({"Reason": 5})", &r));
}

TEST(PasswordBoxTest, SealsWithAFreshNonceOpensTheOlderFormAndRefusesAnotherKey) {
  testing::TempDir dir;
  std::shared_ptr<PasswordBox> box;
  const std::string key_path = (dir.path() / "data" / "device-password.key").string();
  ASSERT_TRUE(PasswordBox::Open("", key_path, &box).ok());
  const std::string a = box->Seal("s3cret"), b = box->Seal("s3cret");
  EXPECT_NE(a, b) << "each seal takes a fresh nonce";
  EXPECT_EQ(a.find("s3cret"), std::string::npos);
  // Open also accepts plain base64, so a Seal that merely encoded would still pass the round trip
  // below. This line rules that out.
  EXPECT_NE(a, util::Base64Encode("s3cret"));
  std::string plain;
  ASSERT_TRUE(box->Open(a, &plain).ok());
  EXPECT_EQ(plain, "s3cret");
  ASSERT_TRUE(box->Open(util::Base64Encode("legacy-pass"), &plain).ok());
  EXPECT_EQ(plain, "legacy-pass");
  // The text after the prefix is valid base64, so the refusal has to come from a step after
  // decoding.
  EXPECT_FALSE(box->Open("gcm:" + util::Base64Encode(std::string(40, 'x')), &plain).ok());
  EXPECT_FALSE(box->Open("not base64!", &plain).ok());

  // The key file is private and the same key is read again on the next start.
  struct stat st {};
  ASSERT_EQ(::stat(key_path.c_str(), &st), 0);
  // The mask drops the file type bits, leaving read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::shared_ptr<PasswordBox> again;
  ASSERT_TRUE(PasswordBox::Open("", key_path, &again).ok());
  ASSERT_TRUE(again->Open(a, &plain).ok());
  EXPECT_EQ(plain, "s3cret");

  // A different key setting cannot open it.
  std::shared_ptr<PasswordBox> other;
  // The key file is the same one as before, so the refusal shows that the first argument takes
  // part in choosing the key.
  ASSERT_TRUE(PasswordBox::Open("another key", key_path, &other).ok());
  EXPECT_FALSE(other->Open(a, &plain).ok());
}

TEST(ConfigurationFileTest, TemplatesWithEveryPlaceholderReplaced) {
  const std::string network = genVLConfigNetworkINI("__YOUR_IP__");
  EXPECT_EQ(network.size(), 145u);
  EXPECT_EQ(genVLConfigNetworkINI("10.0.0.5"),
            "\n" + std::string(47, '#') + "\n# config for network\n" + std::string(47, '#') +
                "\n\nServer_Host = 10.0.0.5\n");
  const std::string live = genVLConfigSpectatorViewINI("10.0.0.5", kLiveAgentPort);
  EXPECT_NE(live.find("Live_Ip = 10.0.0.5\nLive_Port = 8099\n"), std::string::npos);
  EXPECT_NE(live.find("# config for Velmora\n"), std::string::npos);
  // Searching for the shared prefix catches either a leftover address or any other placeholder
  // that starts this way.
  EXPECT_EQ(live.find("__YOUR"), std::string::npos);
}

TEST(UploadNamesTest, OnlyPlainNamesBecomeFilesAndFolders) {
  // The part and file columns are the results expected from two separate checks, and neither
  // implies the other: Dep_x86.appx passes only as a file name, .. only as a package part. One
  // check therefore cannot stand in for the other.
  struct Case {
    std::string text;
    bool part, file;
  } cases[] = {
      {"Viewer", true, true},      {"1.2.0.0", true, true},   {"Dep_x86.appx", false, true},
      {"..", true, false},         {".", true, false},        {"a/b", false, false},
      {"a b", false, false},       {"", false, false},        {"x\\y", false, false},
      {"r\xc3\xa9", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SafePackagePart(c.text), c.part) << c.text;
    EXPECT_EQ(SafeFileName(c.text), c.file) << c.text;
  }
}

TEST(UploadNamesTest, PairingAddressIsSearchedNotMatched) {
  EXPECT_TRUE(HasDottedQuad("10.0.0.1"));
  EXPECT_TRUE(HasDottedQuad("10.0.0.1x"));
  EXPECT_TRUE(HasDottedQuad("ip 1234.5.6.7"));
  EXPECT_FALSE(HasDottedQuad("10.0.0"));
  EXPECT_FALSE(HasDottedQuad("a.b.c.d"));
}

}  // namespace
}  // namespace velmora::devices
