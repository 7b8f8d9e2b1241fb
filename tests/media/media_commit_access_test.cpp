// Uploads by a logged-in user (session cookie, no token): the loopback commit carries the
// caller's cookie and nothing else, so the caller's own role decides whether the single-file
// record is made. A role without the commit path gets its upload refused with the commit's
// answer and no record it could list; a role with it gets the document.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "auth/password.h"
#include "auth/records.h"
#include "auth/seed_data.h"
#include "media/media_routes_fixture.h"
#include "media/video_tools.h"

namespace velmora::media {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using velmora::testing::Fetch;
using velmora::testing::HttpAnswer;
using velmora::testing::HttpCall;

class CookieUploadTest : public MediaRoutesTest {
 protected:
  // A role granted exactly these paths, and an enabled user of it with a usable password;
  // answers the "Cookie:" header of the user's login session.
  std::string UserWith(const std::string& name, const std::vector<std::string>& paths) {
    auth::AccountStore& store = deps_.accounts->store();
    std::vector<std::string> api_ids;
    for (const std::string& p : paths) api_ids.push_back(auth::SeedId("api:" + p));
    const std::string biz = "9" + std::to_string(++roles_);
    EXPECT_TRUE(store.InsertFunction({"fn-" + name, biz, api_ids}).ok());
    EXPECT_TRUE(store.InsertRole({"role-" + name, name, "", 0}).ok());
    EXPECT_TRUE(store.InsertRoleFunction({"rf-" + name, biz, {"role-" + name}}).ok());

    auth::User u;
    u.id = "user-" + name;
    u.email = name + "@velmora.test";
    u.enabled = true;
    EXPECT_TRUE(auth::HashPassword("Pass.word_1", 4, &u.password).ok());
    EXPECT_TRUE(store.InsertUser(u).ok());
    auth::UserRelation rel{"rel-" + name, u.id, {"role-" + name}};
    EXPECT_TRUE(store.InsertRelation(rel).ok());

    HttpAnswer login = Fetch(HttpCall{"POST", front_.Url("/login"), {"Content-Type: application/x-www-form-urlencoded"},
                                      "email=" + u.email + "&password=Pass.word_1", {}});
    const std::string cookie = login.Header("set-cookie");
    const size_t start = cookie.find("vlsession=");
    EXPECT_NE(start, std::string::npos) << login.body;
    if (start == std::string::npos) return "";
    return "Cookie: " + cookie.substr(start, cookie.find(';', start) - start);
  }

  // The single files of an application as the listing shows them.
  json Listed(const std::string& app, const std::string& category, const std::string& credential) {
    HttpAnswer a = Fetch(HttpCall{"POST", front_.Url("/single/list"),
                                  {credential, "Content-Type: application/x-www-form-urlencoded"},
                                  "appId=" + app + "&category=" + category, {}});
    EXPECT_EQ(a.status, 200) << a.body;
    return json::parse(a.body, nullptr, false);
  }

  int roles_ = 0;
};

TEST_F(CookieUploadTest, RoleWithoutTheCommitPathGetsTheCommitsRefusalAndNoRecord) {
  const std::string uploader =
      UserWith("uploader", {"/videos/upload", "/audios/upload", "/others/upload", "/single/list"});
  ASSERT_FALSE(uploader.empty());

  struct Case {
    std::string route, category;
    std::vector<velmora::testing::FormPart> form;
  } cases[] = {
      {"/videos/upload", "video", {{"file", clip_, "clip.mp4", ""}, Field("appId", "denied")}},
      {"/audios/upload", "audio", {{"file", "sound", "a.mp3", ""}, {"covers", png_, "c.png", ""}, Field("appId", "denied")}},
      {"/others/upload", "other", {{"file", "notes", "n.bin", ""}, Field("appId", "denied")}},
  };
  for (Case& c : cases) {
    HttpAnswer a = Upload(c.route, c.form, {uploader});
    EXPECT_EQ(a.status, 500) << c.route << ": " << a.body;
    EXPECT_EQ(a.body, "401 Unauthorized") << c.route;
    // Nothing the caller can list: no single-file record was made.
    json page = Listed("denied", c.category, uploader);
    EXPECT_EQ(page["totalHits"], 0) << c.route << ": " << page;
    EXPECT_EQ(Listed("denied", c.category, "xtoken: " + kToken)["totalHits"], 0) << c.route;
  }
  // The request's work files are gone although the commit failed.
  EXPECT_TRUE(testing::Listing(deps_.settings->HlsConfig.WorkDir).empty());
  // The uploader may not commit directly either: the refusal was the access check's.
  HttpAnswer direct = Fetch(HttpCall{"POST", front_.Url("/single/commit"), {uploader}, "{}", {}});
  EXPECT_EQ(direct.status, 401);
}

TEST_F(CookieUploadTest, RoleWithTheCommitPathGetsTheDocumentThroughItsOwnCookie) {
  const std::string committer =
      UserWith("committer", {"/videos/upload", "/audios/upload", "/single/commit", "/single/list"});
  ASSERT_FALSE(committer.empty());

  HttpAnswer a = Upload("/audios/upload", {{"file", "sound", "a.mp3", ""}, {"covers", png_, "c.png", ""},
                                           Field("appId", "allowed")},
                        {committer});
  ASSERT_EQ(a.status, 200) << a.body;
  json doc = json::parse(a.body, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << a.body;
  EXPECT_EQ(doc["category"], "audio");
  EXPECT_EQ(doc["covers"].size(), 1u);
  EXPECT_EQ(Listed("allowed", "audio", committer)["totalHits"], 1);

  HttpAnswer v = Upload("/videos/upload", {{"file", clip_, "clip.mp4", ""}, Field("appId", "allowed")}, {committer});
  ASSERT_EQ(v.status, 200) << v.body;
  const std::string hash = json::parse(v.body)["hash"];
  EXPECT_EQ(Get("/hls/" + CalHLSSubDir(hash) + "/" + hash + ".m3u8").status, 200);
  EXPECT_EQ(Listed("allowed", "video", committer)["totalHits"], 1);
}

}  // namespace
}  // namespace velmora::media
