// The director script routes through the server's route table on a real loopback front:
// both families (the guarded plain /director/scripts/ ones and the open envelope
// /vl/director/script/ ones) upload through the loopback commit, list, remove, download and
// replace scripts; removal and replacement never touch a document of another category; the
// commit carries the caller's credential, the configured token only for a caller with none.
#include <set>

#include "content/content_models.h"
#include "site/script_routes.h"
#include "upload_fixture.h"
#include "util/encoding.h"

namespace velmora::content {
namespace {

using testing::Fetch;
using testing::FilePart;
using testing::FormPart;
using testing::Field;
using testing::HttpAnswer;
using testing::HttpCall;
using testing::json;
using testing::kCallerToken;

// One family of routes and how it answers.
struct Family {
  const char* prefix;  // "/director/scripts" or "/vl/director/script"
  // When true, the HTTP status is expected to stay 200 and the outcome is read from the "code"
  // field of the JSON body. An upload then carries its document as base64 text in "data".
  bool envelope;
  // Read by List to choose between a query string and a form body.
  const char* list_method;
};
const Family kPlain{"/director/scripts", false, "POST"};
const Family kEnvelope{"/vl/director/script", true, "GET"};
const Family kFamilies[] = {kPlain, kEnvelope};

class ScriptRoutesTest : public testing::ServerFixture {
 protected:
  // The HTTP status of a plain answer, or the envelope's code.
  static long Code(const Family& f, const HttpAnswer& a) {
    if (!f.envelope) return a.status;
    EXPECT_EQ(a.status, 200) << a.body;
    // With exceptions turned off, a body that is not JSON parses to a discarded value, which is
    // not an object. Code then returns -1, which equals none of the expected codes, so the
    // caller's check fails with a readable message.
    json doc = json::parse(a.body, nullptr, false);
    return doc.is_object() ? doc.value("code", 0L) : -1;
  }
  // The envelope codes are the HTTP status plus 10000, so 200 becomes 10200 and 400 becomes 10400.
  // Keep these three helpers in step, as the case tables get their expectations from them.
  static long Ok(const Family& f) { return f.envelope ? 10200 : 200; }
  static long Bad(const Family& f) { return f.envelope ? 10400 : 400; }
  static long Failed(const Family& f) { return f.envelope ? 10500 : 500; }

  // The committed document of a successful upload answer.
  static json Committed(const Family& f, const HttpAnswer& a) {
    // The plain family answers with the document itself, so its body is parsed as it stands.
    std::string body = a.body;
    if (f.envelope) {
      json doc = json::parse(a.body, nullptr, false);
      std::string decoded;
      EXPECT_TRUE(doc.is_object() && doc["data"].is_string()) << a.body;
      // EXPECT_TRUE records a failure but does not stop the function, so the same condition is
      // tested again before get<std::string>(), which would throw on a value that is not a string.
      // The caller gets a null json instead.
      if (!doc.is_object() || !doc["data"].is_string()) return json();
      EXPECT_TRUE(util::Base64Decode(doc["data"].get<std::string>(), &decoded).ok()) << a.body;
      body = decoded;
    }
    return json::parse(body, nullptr, false);
  }

  // A headers argument replaces the default list rather than adding to it. Passing {} therefore
  // sends the upload without a credential, which the access tests rely on.
  HttpAnswer Upload(const Family& f, std::vector<FormPart> parts,
                    std::vector<std::string> headers = {"xtoken: " + kCallerToken}) {
    return PostParts(std::string(f.prefix) + "/upload", std::move(parts), std::move(headers));
  }
  // Uploads a script and answers its id.
  std::string UploadScript(const Family& f, const std::string& name, const std::string& content,
                           const std::string& tags = "", const std::string& app = "scriptApp") {
    // The description is the same for each script made here. Tags go out as one comma-separated
    // field, and an empty string still sends the field.
    HttpAnswer a = Upload(f, {FilePart("file", name, content), Field("appId", app), Field("description", "desc"),
                              Field("tags", tags)});
    EXPECT_EQ(Code(f, a), Ok(f)) << a.body;
    return Committed(f, a).value("id", std::string());
  }
  HttpAnswer List(const Family& f, const std::string& query) {
    // The method is wrapped in std::string because comparing two const char* values would compare
    // addresses, not text. The query must already be URL-encoded, since it is used unchanged in
    // both branches.
    if (std::string(f.list_method) == "GET") return Get(std::string(f.prefix) + "/list?" + query);
    return PostForm(std::string(f.prefix) + "/list", query);
  }
  SingleFile Load(const std::string& id) {
    SingleFile s;
    // The engine has to be set before Get, as the object reads its document through it. A failed
    // Get is recorded by EXPECT_TRUE and the object is still returned, so later checks run on
    // whatever it holds.
    s.SetStorageEngine(deps_.documents);
    s.ID = id;
    EXPECT_TRUE(s.Get().ok()) << id;
    return s;
  }
  // A stored single file of another category, as a media upload would leave it.
  std::string SaveVideo(const std::string& content, const std::string& app = "scriptApp") {
    // Saves only the document: the content is used for the hash and size and is not itself handed
    // to a store. That is enough for tests that compare the document before and after a call.
    SingleFile v;
    v.SetStorageEngine(deps_.documents);
    v.ID = NewContentId();
    v.Name = "clip.mp4";
    v.AppId = app;
    v.Category = "video";
    v.Hash = HashOf(content);
    v.Size = static_cast<int64_t>(content.size());
    // A fixed early time, so a route that stamped the current time on this document would show up
    // in the comparison.
    v.CreateTime = v.LastModifyTime = 1;
    EXPECT_TRUE(v.Save().ok());
    return v.ID;
  }
};

TEST_F(ScriptRoutesTest, UploadChecksThePartThenCommitsAScript) {
  for (const Family& f : kFamilies) {
    // The table is built inside the loop because its expected codes depend on the family.
    struct Case {
      const char* name;
      std::vector<FormPart> parts;
      long code;
    } cases[] = {
        {"no file part", {Field("appId", "scriptApp")}, Bad(f)},
        {"two file parts", {FilePart("file", "a.json", "{}"), FilePart("file", "b.json", "{}"), Field("appId", "scriptApp")}, Bad(f)},
        {"not a json file", {FilePart("file", "script.txt", "{}"), Field("appId", "scriptApp")}, Bad(f)},
        {"no extension", {FilePart("file", "json", "{}"), Field("appId", "scriptApp")}, Bad(f)},
        {"the commit refuses the app id", {FilePart("file", "s.json", "{}"), Field("appId", "a-b")}, Failed(f)},
    };
    // The first four cases fail the upload's own check of the part and give the 400 code. The file
    // named "json" is among them because it has no dot and so no extension. The app id "a-b"
    // passes that check and is refused by the commit behind it, which the caller sees as the 500
    // code.
    for (auto& c : cases) EXPECT_EQ(Code(f, Upload(f, c.parts)), c.code) << f.prefix << ": " << c.name;
    // A URL-encoded form has no file part at all, and is refused like a multipart body without
    // one.
    EXPECT_EQ(Code(f, PostForm(std::string(f.prefix) + "/upload", "appId=scriptApp")), Bad(f)) << f.prefix;

    // The commit's refusal comes back as its status line on the plain family.
    if (!f.envelope) {
      // The outer status of this answer is 500, as the table above checks, while its body holds
      // the inner 400 status line.
      HttpAnswer a = Upload(f, {FilePart("file", "s.json", "{}"), Field("appId", "a-b")});
      EXPECT_EQ(a.body, "400 Bad Request");
    }

    struct Good {
      const char* file_name;
      const char* tags;
      // Expected to be empty for "Script.JSON": the extension check accepts upper case, but the
      // content type is filled in only for the lower-case name here.
      std::string content_type;
      // Tags are split at commas without trimming, so "a, b" gives "a" and " b". An empty field
      // gives an empty array, not an array with one empty tag.
      json tags_want;
    } good[] = {
        {"script.json", "a, b", "application/json", {"a", " b"}},
        {"C:\\scripts\\Script.JSON", "", "", json::array()},
    };
    for (const auto& g : good) {
      // The file name makes the two contents, and so their hashes, differ. The Windows path puts
      // "\s" inside a JSON string, which is not a valid escape, so this case also shows that the
      // upload goes by the name and does not parse the content.
      const std::string content = std::string("{\"stages\": [\"") + g.file_name + "\"]}";
      HttpAnswer a = Upload(f, {FilePart("file", g.file_name, content), Field("appId", "scriptApp"),
                                Field("description", "the script"), Field("tags", g.tags)});
      ASSERT_EQ(Code(f, a), Ok(f)) << f.prefix << " " << g.file_name << ": " << a.body;
      const json doc = Committed(f, a);
      ASSERT_TRUE(doc.is_object()) << a.body;
      EXPECT_EQ(doc["category"], "script");
      // The directory part is dropped. In "C:\scripts\Script.JSON" the last backslash is at index
      // 10, so the name starts at 11. Without a backslash find_last_of returns npos, and npos + 1
      // wraps to 0, which keeps the whole name.
      EXPECT_EQ(doc["name"], std::string(g.file_name).substr(std::string(g.file_name).find_last_of('\\') + 1));
      EXPECT_EQ(doc["contentType"], g.content_type) << g.file_name;
      EXPECT_EQ(doc["tags"], g.tags_want) << g.file_name;
      EXPECT_EQ(doc["description"], "the script");
      EXPECT_EQ(doc["appId"], "scriptApp");
      EXPECT_EQ(doc["size"], content.size());
      EXPECT_EQ(doc["hash"], HashOf(content));
      // Stored as answered, and its content served back.
      EXPECT_EQ(Load(doc["id"]).ToJson(), doc);
      HttpAnswer got = Get(std::string(f.prefix) + "/download?id=" + doc["id"].get<std::string>());
      EXPECT_EQ(got.status, 200);
      EXPECT_EQ(got.body, content);
      // The etag is derived from the document id, not from the content.
      EXPECT_EQ(got.Header("etag"), util::MD5Encode(doc["id"].get<std::string>()));
    }
  }
}

TEST_F(ScriptRoutesTest, CloudFamilyPassesTheAccessCheck) {
  const std::string id = UploadScript(kPlain, "s.json", "{}");
  const std::string p = kPlain.prefix;
  // The empty header list matters: leaving the argument out would send the default caller token
  // and the call would pass.
  EXPECT_EQ(Upload(kPlain, {FilePart("file", "s.json", "{}"), Field("appId", "scriptApp")}, {}).status, 401);
  EXPECT_EQ(PostForm(p + "/list", "appId=scriptApp", {}).status, 401);
  EXPECT_EQ(PostForm(p + "/remove", "ids=" + id, {}).status, 401);
  EXPECT_EQ(Get(p + "/download?id=" + id, {}).status, 401);
  // The body "[]" differs from the stored "{}", so an update that went through in spite of the 401
  // would change the hash compared at the end. Likewise, a removal that went through would make
  // the final Load fail.
  EXPECT_EQ(PostParts(p + "/update", {FilePart("file", "s.json", "[]"), Field("fileId", id)}, {}).status, 401);
  EXPECT_EQ(PostForm(p + "/list", "appId=scriptApp", {"xtoken: not-a-token"}).status, 401);
  // Nothing above changed the script.
  EXPECT_EQ(Load(id).Hash, HashOf("{}"));
}

TEST_F(ScriptRoutesTest, LoopbackCommitCarriesTheCallersCredential) {
  const std::vector<FormPart> parts = {FilePart("file", "s.json", "{}"), Field("appId", "scriptApp")};
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    long code;
  } cases[] = {
      // The open upload of a caller without a credential commits with the configured token.
      {"no credential", {}, 10200},
      {"the caller's token", {"xtoken: " + kCallerToken}, 10200},
      // The caller's own credential is what the commit carries, even when it fails there.
      {"an unknown token", {"xtoken: unknown-token"}, 10500},
      {"an unknown session cookie only", {"Cookie: vlsession=not-a-session"}, 10500},
  };
  for (auto& c : cases) {
    // Counted anew for each case, because the successful ones add a document. A refused commit
    // must leave the count as it was.
    const int64_t before = CountDocs(kSingleFileCollection);
    HttpAnswer a = Upload(kEnvelope, parts, c.headers);
    EXPECT_EQ(Code(kEnvelope, a), c.code) << c.name << ": " << a.body;
    EXPECT_EQ(CountDocs(kSingleFileCollection), before + (c.code == 10200 ? 1 : 0)) << c.name;
  }

  // A logged-in caller's session cookie is passed on, on both families.
  HttpAnswer login = PostForm("/login", "email=" + deps_.settings->AdminEmail + "&password=" + deps_.settings->AdminPassword, {});
  ASSERT_EQ(login.status, 200);
  // Login answers in the envelope form, so HTTP 200 alone does not prove success and the code has
  // to be checked too.
  ASSERT_EQ(json::parse(login.body)["code"], 10200) << login.body;
  const std::string cookie = login.Header("set-cookie");
  const size_t start = cookie.find("vlsession=");
  ASSERT_NE(start, std::string::npos) << cookie;
  // Cuts the name and value out of the Set-Cookie header: "vlsession=abc; Path=/" becomes
  // "vlsession=abc". If no semicolon follows, find returns npos and substr runs to the end of the
  // string.
  const std::string session = "Cookie: " + cookie.substr(start, cookie.find(';', start) - start);
  // The session is the sole credential sent here. An unknown session gave 10500 above, so success
  // shows that the commit accepted this one.
  EXPECT_EQ(Code(kEnvelope, Upload(kEnvelope, parts, {session})), 10200);
  EXPECT_EQ(Upload(kPlain, parts, {session}).status, 200);
}

TEST_F(ScriptRoutesTest, ListShowsScriptsOfTheAppOnly) {
  for (const Family& f : kFamilies) {
    // Each family lists its own application (both reach the same documents).
    const std::string app = f.envelope ? "envelopeApp" : "plainApp";
    // Both families reach the same documents, so a separate application name for each keeps
    // totalHits at 2 on the second pass of the loop as well.
    const std::string a = UploadScript(f, "a.json", "1", "x", app);
    const std::string b = UploadScript(f, "b.json", "2", "y", app);
    UploadScript(f, "c.json", "3", "", "otherApp");
    // Same application but another category: without the category filter the total below would be
    // 3.
    SaveVideo("video bytes", app);

    struct Case {
      std::string query;
      long code;
      // Checked for the plain family only. A page that is not a number counts as missing, while a
      // blank appId, "%20" decoded to a space, counts as invalid.
      std::string plain_body;
    } bad[] = {
        {"", Bad(f), "missing parameters"},
        {"appId=" + app + "&page=x", Bad(f), "missing parameters"},
        {"appId=%20", Bad(f), "invalid parameters"},
    };
    for (const auto& c : bad) {
      HttpAnswer r = List(f, c.query);
      EXPECT_EQ(Code(f, r), c.code) << f.prefix << " " << c.query;
      if (!f.envelope) {
        EXPECT_EQ(r.body, c.plain_body) << c.query;
      }
    }

    // Returns the page object for both families. The envelope holds it under "data", and the page
    // has its own "data" with the entries, so the two levels must not be mixed up.
    auto page = [&](const std::string& query) {
      HttpAnswer r = List(f, query);
      EXPECT_EQ(Code(f, r), Ok(f)) << f.prefix << " " << query << ": " << r.body;
      json doc = json::parse(r.body, nullptr, false);
      return f.envelope ? doc["data"] : doc;
    };
    // Collects into a set, so these checks do not depend on the order of the entries.
    auto ids = [](const json& p) {
      std::set<std::string> out;
      for (const auto& d : p["data"]) out.insert(d.value("id", std::string()));
      return out;
    };
    // Out-of-range paging is corrected, not refused: page 0 becomes 1 and perPage 500 is cut to
    // 100.
    json all = page("appId=" + app + "&page=0&perPage=500");
    EXPECT_EQ(all["page"], 1);
    EXPECT_EQ(all["perPage"], 100);
    EXPECT_EQ(all["totalHits"], 2);
    EXPECT_EQ(ids(all), (std::set<std::string>{a, b}));
    // The filter decodes to " y ,". It is trimmed and its blank entry ignored, unlike the tags of
    // an upload, which keep their spaces.
    EXPECT_EQ(ids(page("appId=" + app + "&tags=%20y%20,")), (std::set<std::string>{b}));
    // Zero falls back to the default of 15 and is not raised to 1.
    EXPECT_EQ(page("appId=" + app + "&perPage=0")["perPage"], 15);
    if (!f.envelope) {
      // The plain list also takes a JSON body, with tags still one string and perPage a number.
      // "plainApp" is written out because this branch runs only for the family that uses that
      // name.
      HttpAnswer r = Fetch(HttpCall{"POST", front_.Url("/director/scripts/list"),
                                    {"xtoken: " + kCallerToken, "Content-Type: application/json"},
                                    R"({"appId": "plainApp", "tags": "x", "perPage": 1})", {}});
      ASSERT_EQ(r.status, 200) << r.body;
      json doc = json::parse(r.body);
      EXPECT_EQ(ids(doc), (std::set<std::string>{a}));
      EXPECT_EQ(doc["perPage"], 1);
    }
  }
}

TEST_F(ScriptRoutesTest, RemoveAndUpdateLeaveOtherCategoriesAlone) {
  for (const Family& f : kFamilies) {
    const std::string video = SaveVideo("video bytes");
    const SingleFile video_before = Load(video);
    const std::string keep = UploadScript(f, "keep.json", "{\"keep\": 1}");
    const std::string gone = UploadScript(f, "gone.json", "{\"gone\": 1}");

    // Removal: the listed scripts go, the listed video stays.
    HttpAnswer r = PostForm(std::string(f.prefix) + "/remove", "ids=" + gone + ",%20" + video + ",,missing");
    EXPECT_EQ(Code(f, r), Ok(f)) << r.body;
    // Starts as true so that the check below passes only if CheckExists really wrote false.
    bool exists = true;
    SingleFile probe;
    probe.SetStorageEngine(deps_.documents);
    probe.ID = gone;
    ASSERT_TRUE(probe.CheckExists(&exists).ok());
    EXPECT_FALSE(exists) << f.prefix;
    EXPECT_EQ(Load(video).ToJson(), video_before.ToJson()) << f.prefix;
    EXPECT_EQ(Code(f, PostForm(std::string(f.prefix) + "/remove", "ids=")), Ok(f));

    // Update: refused for the video, a missing id and bad parts; nothing stored changes.
    const SingleFile keep_before = Load(keep);
    const std::string update = std::string(f.prefix) + "/update";
    struct Case {
      const char* name;
      std::vector<FormPart> parts;
      long code;
    } cases[] = {
        {"a video's id", {FilePart("file", "new.json", "[1]"), Field("fileId", video)}, Bad(f)},
        {"no such id", {FilePart("file", "new.json", "[1]"), Field("fileId", "missing")}, Bad(f)},
        {"a removed script", {FilePart("file", "new.json", "[1]"), Field("fileId", gone)}, Bad(f)},
        {"blank id", {FilePart("file", "new.json", "[1]"), Field("fileId", "")}, Bad(f)},
        {"two parts", {FilePart("file", "a.json", "[1]"), FilePart("file", "b.json", "[2]"), Field("fileId", keep)}, Bad(f)},
        {"not json", {FilePart("file", "new.js", "[1]"), Field("fileId", keep)}, Bad(f)},
    };
    // The case with the removed script depends on the removal above having run first. Each refusal
    // is the 400 code, also for an id that does not exist.
    for (auto& c : cases) EXPECT_EQ(Code(f, PostParts(update, c.parts)), c.code) << f.prefix << ": " << c.name;
    // Whole documents are compared, so a change to a single field, such as the modify time, would
    // fail.
    EXPECT_EQ(Load(video).ToJson(), video_before.ToJson()) << f.prefix;
    EXPECT_EQ(Load(keep).ToJson(), keep_before.ToJson()) << f.prefix;

    // A real update: new name, size, hash and time; id, description, tags, category stay.
    const std::string content = "{\"stages\": [\"one\", \"two\"]}";
    // The name has a directory with a forward slash and an upper-case extension: the directory is
    // dropped and the case is kept.
    HttpAnswer u = PostParts(update, {FilePart("file", "dir/Renamed.JSON", content), Field("fileId", keep)});
    EXPECT_EQ(Code(f, u), Ok(f)) << u.body;
    if (!f.envelope) {
      EXPECT_EQ(u.body, "");
    }
    const SingleFile after = Load(keep);
    EXPECT_EQ(after.Name, "Renamed.JSON");
    EXPECT_EQ(after.Size, static_cast<int64_t>(content.size()));
    EXPECT_EQ(after.Hash, HashOf(content));
    // Strictly greater, so an update that left the upload's time in place would fail.
    EXPECT_GT(after.LastModifyTime, keep_before.LastModifyTime);
    EXPECT_EQ(after.Description, keep_before.Description);
    EXPECT_EQ(after.Tags, keep_before.Tags);
    EXPECT_EQ(after.Category, "script");
    EXPECT_EQ(after.CreateTime, keep_before.CreateTime);
    // Fetched under the old id, which shows that the replacement changed the served content as
    // well as the document's fields.
    HttpAnswer got = Get(std::string(f.prefix) + "/download?id=" + keep);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, content);
  }
}

TEST_F(ScriptRoutesTest, DownloadAnswersLikeTheSingleFileDownload) {
  // Uploaded through one family and downloaded through both, which works because they share the
  // stored documents.
  const std::string id = UploadScript(kEnvelope, "s.json", "{\"a\": 1}");
  for (const Family& f : kFamilies) {
    const std::string p = f.prefix;
    // The value "x" is not the script's etag, which is the MD5 of its id, yet 304 is expected. The
    // answer therefore does not depend on a matching value.
    EXPECT_EQ(Get(p + "/download?id=" + id, {"xtoken: " + kCallerToken, "If-None-Match: \"x\""}).status, 304);
    // The HTTP status itself is checked for both families: a download is not wrapped in the
    // envelope, even when it fails.
    EXPECT_EQ(Get(p + "/download?id=missing").status, 404);
    HttpAnswer a = Get(p + "/download?id=" + id);
    EXPECT_EQ(a.status, 200);
    // The generic type is expected although the name ends in ".json", for which an upload records
    // "application/json" in the document.
    EXPECT_EQ(a.Header("content-type"), "application/octet-stream");
    EXPECT_EQ(a.body, "{\"a\": 1}");
  }
}

}  // namespace
}  // namespace velmora::content
