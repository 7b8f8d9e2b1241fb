// The media routes end to end: the server's own route table on a loopback front (real
// multipart, real ffmpeg, the embedded store, the account check with a seeded token), the
// uploads' loopback commit going to that same front.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "auth/auth.h"
#include "content/content_startup.h"
#include "live/manager.h"
#include "media/hls_routes.h"
#include "media/media_fixture.h"
#include "media/media_routes_fixture.h"
#include "media/upload_support.h"
#include "media/video_tools.h"
#include "net/static_files.h"
#include "server/routes.h"
#include "store/embedded_store.h"
#include "support/loopback_front.h"
#include "support/test_support.h"
#include "util/encoding.h"

namespace velmora::media {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using velmora::testing::Fetch;
using velmora::testing::FormPart;
using velmora::testing::HttpAnswer;
using velmora::testing::HttpCall;
using velmora::testing::ReadFile;
using velmora::testing::TempDir;


// Follows one upload from the form to what clients can fetch: the committed document, its
// pictures, the playlist with a segment, and the original file. The ids and the hash in the answer
// lead to the later requests.
TEST_F(MediaRoutesTest, VideoUploadStoresCoversPublishesHlsAndCommits) {
  HttpAnswer a = Upload("/videos/upload", {{"file", clip_, "clip.mp4", "video/mp4"},
                                           Field("appId", "demo"), Field("description", "a clip"), Field("tags", "a, b")});
  ASSERT_EQ(a.status, 200) << a.body;
  json doc = json::parse(a.body, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << a.body;
  EXPECT_EQ(doc["category"], "video");
  EXPECT_EQ(doc["contentType"], "video/mp4");
  EXPECT_EQ(doc["name"], "clip.mp4");
  // Tags are split at the comma and not trimmed, so the second one keeps its leading blank.
  EXPECT_EQ(doc["tags"], json({"a", " b"}));
  EXPECT_EQ(doc["size"], clip_.size());
  const std::string hash = doc["hash"];
  // 3 s of video at one screenshot per second; each cover has its thumbnail at the same index.
  ASSERT_EQ(doc["covers"].size(), 3u) << a.body;
  ASSERT_EQ(doc["thumbnails"].size(), 3u);
  EXPECT_EQ(doc["meta"]["HlsSubLocation"], CalHLSSubDir(hash));
  EXPECT_EQ(doc["meta"]["HlsM3u8File"], hash + ".m3u8");

  // The thumbnails are 280x158 PNGs; the covers are the JPEG screenshots.
  HttpAnswer thumb = Get("/vl/image/get?id=" + doc["thumbnails"][0].get<std::string>());
  ASSERT_EQ(thumb.status, 200);
  // The size does not follow the clip's shape: 320x240 scaled to a width of 280 would be 210 high,
  // not 158.
  EXPECT_EQ(testing::PngSize(thumb.body), std::make_pair(280u, 158u));
  HttpAnswer cover = Get("/vl/image/get?id=" + doc["covers"][0].get<std::string>());
  ASSERT_EQ(cover.status, 200);
  EXPECT_TRUE(cover.body.starts_with("\xFF\xD8\xFF"));

  // The playlist and its segments on both routes.
  const std::string sub = doc["meta"]["HlsSubLocation"];
  for (const std::string prefix : {"/hls/", "/vl/storage/hls/"}) {
    HttpAnswer list = Get(prefix + sub + "/" + hash + ".m3u8");
    ASSERT_EQ(list.status, 200) << prefix;
    EXPECT_EQ(list.Header("content-type"), "application/x-mpegURL");
    // The tag is the MD5 of the file name, not of the content, so it can be computed without
    // reading the file.
    EXPECT_EQ(list.Header("etag"), util::MD5Encode(hash + ".m3u8"));
    // 2592000 seconds are 30 days.
    EXPECT_EQ(list.Header("cache-control"), "max-age=2592000");
    ASSERT_NE(list.body.find(hash + "0.ts"), std::string::npos) << list.body;
    // Segments are named by the hash followed by a running number from 0, and they are served with
    // the playlist's content type.
    HttpAnswer seg = Get(prefix + sub + "/" + hash + "0.ts");
    ASSERT_EQ(seg.status, 200);
    EXPECT_EQ(seg.Header("content-type"), "application/x-mpegURL");
    EXPECT_EQ(seg.body[0], 0x47);  // MPEG-TS sync byte
  }
  // The file itself comes back bit-exact; no job folder or temporary file is left.
  HttpAnswer back = Get("/single/download?id=" + doc["id"].get<std::string>(), {"xtoken: " + kToken});
  ASSERT_EQ(back.status, 200);
  // Compared inside EXPECT_TRUE so that a mismatch does not print the whole binary clip.
  EXPECT_TRUE(back.body == clip_);
  EXPECT_TRUE(testing::Listing(deps_.settings->HlsConfig.WorkDir).empty());
}

TEST_F(MediaRoutesTest, SimultaneousUploadsAllFinishWhilePingAnswers) {
  // Four uploads (the front has two workers), two of them the same clip: each needs its own
  // loopback commit served while the others still run.
  std::vector<std::future<HttpAnswer>> uploads;
  for (int i = 0; i < 4; ++i) {
    // launch::async gives each upload a thread of its own; the default policy could put the call
    // off until get() and nothing would overlap.
    uploads.push_back(std::async(std::launch::async, [this, i] {
      // Uploads 0 and 1 send the same clip and so share a hash. Uploads 2 and 3 send 100000 times
      // 'c' and 'd', so their contents differ.
      return Upload(i < 2 ? "/videos/upload" : "/audios/upload",
                    {{"file", i < 2 ? clip_ : std::string(100000, 'a' + i), i < 2 ? "clip.mp4" : "tone.mp3", ""},
                     Field("appId", "demo")});
    }));
  }
  // Sent before any upload is waited for. An upload that held its worker until its commit was
  // answered could use up both workers and leave neither the ping nor the commits a place to run.
  HttpAnswer ping = Get("/vl/portal/ping");
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, "pong");
  std::string hash;
  // If an ASSERT leaves the test early, the destructors of the remaining futures still wait for
  // their threads, so no upload outlives the fixture.
  for (auto& f : uploads) {
    HttpAnswer a = f.get();
    ASSERT_EQ(a.status, 200) << a.body;
    json doc = json::parse(a.body);
    if (doc["category"] == "video") {
      EXPECT_EQ(doc["covers"].size(), 3u);
      // The first video only sets the hash; the second has to match it.
      if (!hash.empty()) {
        EXPECT_EQ(doc["hash"], hash);
      }
      hash = doc["hash"];
    }
  }
  // Both jobs published under the same name, and the playlist has to be there after the second
  // one.
  EXPECT_EQ(Get("/hls/" + CalHLSSubDir(hash) + "/" + hash + ".m3u8").status, 200);
  EXPECT_TRUE(testing::Listing(deps_.settings->HlsConfig.WorkDir).empty());
}

TEST_F(MediaRoutesTest, UploadsRefuseWhatTheyCannotTake) {
  // Input turned down by the upload checks answers 400. The last case has an accepted extension
  // and fails only when ffmpeg reads it, hence 500. In the cover case the first cover is a valid
  // PNG, so one bad cover is enough to refuse the whole upload. The large image is one byte over
  // the limit.
  struct Case {
    std::string name, route;
    std::vector<FormPart> form;
    long status;
  } cases[] = {
      {"two file parts", "/videos/upload", {{"file", clip_, "a.mp4", ""}, {"file", clip_, "b.mp4", ""}}, 400},
      {"no file part", "/others/upload", {Field("appId", "demo")}, 400},
      {"text named .txt as video", "/videos/upload", {{"file", "hello", "clip.txt", ""}}, 400},
      {"mp4 as audio", "/audios/upload", {{"file", "hello", "clip.mp4", ""}}, 400},
      {"image over 20 MiB", "/images/upload", {{"file", std::string(20 * 1024 * 1024 + 1, 'x'), "big.png", ""}}, 400},
      {"image that does not decode", "/images/upload", {{"file", "not a picture", "fake.png", ""}}, 400},
      {"text file as cover", "/audios/upload", {{"file", "sound", "a.mp3", ""}, {"covers", png_, "ok.png", ""}, {"covers", "text", "c.png", ""}}, 400},
      {"video that ffmpeg cannot read", "/videos/upload", {{"file", "not a video", "v.mp4", ""}}, 500},
  };
  for (Case& c : cases) {
    HttpAnswer a = Upload(c.route, c.form);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
  }
  // Not multipart at all.
  HttpAnswer plain = Fetch(HttpCall{"POST", front_.Url("/videos/upload"), {"xtoken: " + kToken}, "x=1", {}});
  EXPECT_EQ(plain.status, 400);
  // Without credentials nothing runs.
  EXPECT_EQ(Upload("/others/upload", {{"file", "x", "x.bin", ""}}, {}).status, 401);
}

TEST_F(MediaRoutesTest, OtherUploadsAnswerTheirDocuments) {
  HttpAnswer upper = Upload("/videos/upload", {{"file", clip_, "CLIP.MP4", ""}, Field("appId", "demo")});
  ASSERT_EQ(upper.status, 200) << upper.body;
  // The extension check ignores case. The part was sent without a content type, and the field
  // stays empty instead of being derived from the name.
  EXPECT_EQ(json::parse(upper.body)["contentType"], "");

  HttpAnswer image = Upload("/images/upload", {{"file", jpg_, "photo.jpg", ""}, Field("appId", "demo"), Field("tags", "  ")});
  ASSERT_EQ(image.status, 200) << image.body;
  json img = json::parse(image.body);
  EXPECT_EQ(img["category"], "image");
  // The form has no covers part: the picture itself supplies the one cover and its thumbnail.
  EXPECT_EQ(img["covers"].size(), 1u);
  EXPECT_EQ(img["thumbnails"].size(), 1u);
  // A tags value of blanks alone gives an empty list, not one blank tag.
  EXPECT_EQ(img["tags"], json::array());

  HttpAnswer other = Upload("/others/upload", {{"file", std::string(5000, 'z'), "notes.bin", ""}, Field("appId", "demo")});
  ASSERT_EQ(other.status, 200) << other.body;
  json o = json::parse(other.body);
  EXPECT_EQ(o["category"], "other");
  // Without pictures the fields are still present, as empty arrays and not null.
  EXPECT_EQ(o["covers"], json::array());
  EXPECT_EQ(o["thumbnails"], json::array());
  HttpAnswer back = Get("/single/download?id=" + o["id"].get<std::string>(), {"xtoken: " + kToken});
  EXPECT_EQ(back.body, std::string(5000, 'z'));
}

TEST_F(MediaRoutesTest, CoverEditsKeepCoversAndThumbnailsParallel) {
  HttpAnswer a = Upload("/audios/upload", {{"file", "sound", "a.mp3", ""}, {"covers", png_, "one.png", ""},
                                           {"covers", jpg_, "two.jpg", ""}, Field("appId", "demo")});
  ASSERT_EQ(a.status, 200) << a.body;
  json doc = json::parse(a.body);
  const std::string id = doc["id"];
  // Covers and thumbnails are paired by index alone, so an edit has to change both lists at the
  // same positions.
  std::vector<std::string> covers = doc["covers"], thumbs = doc["thumbnails"];
  ASSERT_EQ(covers.size(), 2u);
  ASSERT_EQ(thumbs.size(), 2u);

  HttpAnswer add = Upload("/single/cover/add", {Field("id", id), {"covers", png_, "three.png", ""}});
  ASSERT_EQ(add.status, 200) << add.body;
  // Read back from the store, so the checks below see what was saved. The new pair is appended and
  // the older pairs keep their places.
  json rec = Record(id);
  ASSERT_EQ(rec["covers"].size(), 3u);
  ASSERT_EQ(rec["thumbnails"].size(), 3u);
  EXPECT_EQ(rec["covers"][0], covers[0]);
  EXPECT_EQ(rec["thumbnails"][1], thumbs[1]);
  const std::string third_cover = rec["covers"][2], third_thumb = rec["thumbnails"][2];

  // Removing the first and the third leaves the second pair.
  EXPECT_EQ(Post("/single/cover/remove", "id=" + id + "&covers=" + covers[0] + "," + third_cover).status, 200);
  rec = Record(id);
  EXPECT_EQ(rec["covers"], json({covers[1]}));
  EXPECT_EQ(rec["thumbnails"], json({thumbs[1]}));

  // A missing covers value or a missing id is a 400, while an id with no record is a 404.
  EXPECT_EQ(Post("/single/cover/remove", "id=" + id).status, 400);
  EXPECT_EQ(Post("/single/cover/remove", "id=nope&covers=x").status, 404);
  EXPECT_EQ(Upload("/single/cover/add", {{"covers", png_, "x.png", ""}}).status, 400);

  // Name and description: a present empty name empties it, an absent description stays.
  EXPECT_EQ(Post("/single/update", "id=" + id + "&name=&description=told").status, 200);
  EXPECT_EQ(Post("/single/update", "id=" + id + "&name=renamed").status, 200);
  rec = Record(id);
  EXPECT_EQ(rec["name"], "renamed");
  EXPECT_EQ(rec["description"], "told");
  // %20 decodes to a blank, which counts as no id. An unknown id answers 500 here, unlike the 404
  // of cover removal.
  EXPECT_EQ(Post("/single/update", "id=%20").status, 400);
  EXPECT_EQ(Post("/single/update", "id=missing&name=x").status, 500);
}

TEST_F(MediaRoutesTest, HlsRouteChecksNamesRevalidatesAndServesRanges) {
  // Each stream below lives in its own block, so the file is flushed and closed before the first
  // request reads it.
  const fs::path sub = fs::path(deps_.settings->HlsConfig.HlsDir) / "s1331";
  std::string bytes;
  // The letters repeat every 26 bytes, so a slice that is off by one differs from the expected
  // one.
  for (int i = 0; i < 1000; ++i) bytes += static_cast<char>('A' + i % 26);
  { std::ofstream(sub / "abc1.ts", std::ios::binary) << bytes; }
  { std::ofstream(sub / "abc_1.ts", std::ios::binary) << bytes; }

  EXPECT_EQ(Get("/hls/x1331/abc1.ts").status, 404);
  // This file exists, so the 404 comes from the check of the name and not from a failed lookup.
  EXPECT_EQ(Get("/hls/s1331/abc_1.ts").status, 404);
  EXPECT_EQ(Get("/hls/s1331/abc1.mp4").status, 404);
  EXPECT_EQ(Get("/hls/s1331/missing.ts").status, 404);
  // No abc.m3u8 was written: a matching tag is answered with 304 before the file is needed, which
  // works because the tag depends on the name alone.
  HttpAnswer cached = Get("/hls/s1331/abc.m3u8", {"If-None-Match: " + util::MD5Encode("abc.m3u8")});
  EXPECT_EQ(cached.status, 304);
  EXPECT_TRUE(cached.body.empty());

  HttpAnswer whole = Get("/vl/storage/hls/s1331/abc1.ts");
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, bytes);
  EXPECT_EQ(whole.Header("content-type"), "application/x-mpegURL");
  const std::string modified = whole.Header("last-modified");
  ASSERT_FALSE(modified.empty());

  // Positions are inclusive and count from 0. "-10" means the last ten bytes, 1000 - 10 = 990 to
  // 999. An end past the file is cut to 999, so 995-5000 gives 5 bytes. A start of 1000 is already
  // past the last byte and gives 416. Two ranges at once are not split up: the whole file comes
  // with 200 and no Content-Range.
  struct Case {
    std::string range;
    long status;
    std::string body, content_range;
  } cases[] = {
      {"bytes=0-99", 206, bytes.substr(0, 100), "bytes 0-99/1000"},
      {"bytes=-10", 206, bytes.substr(990), "bytes 990-999/1000"},
      {"bytes=990-", 206, bytes.substr(990), "bytes 990-999/1000"},
      {"bytes=995-5000", 206, bytes.substr(995), "bytes 995-999/1000"},
      {"bytes=1000-", 416, "", "bytes */1000"},
      {"bytes=0-1,5-6", 200, bytes, ""},
  };
  for (const Case& c : cases) {
    HttpAnswer a = Get("/hls/s1331/abc1.ts", {"Range: " + c.range});
    EXPECT_EQ(a.status, c.status) << c.range;
    if (c.status != 416) {
      EXPECT_EQ(a.body, c.body) << c.range;
    }
    EXPECT_EQ(a.Header("content-range"), c.content_range) << c.range;
  }
  EXPECT_EQ(Get("/hls/s1331/abc1.ts", {"If-Modified-Since: " + modified}).status, 304);
  // Time 0 is the start of 1970, so the file counts as changed since then and is sent again.
  EXPECT_EQ(Get("/hls/s1331/abc1.ts", {"If-Modified-Since: " + net::HttpDate(0)}).status, 200);
}

TEST(StaticFilesTest, DatesAndRangesParse) {
  EXPECT_EQ(net::HttpDate(784887151), "Tue, 15 Nov 1994 08:12:31 GMT");
  // The three date forms HTTP recipients accept: the current one, the older one with a two-digit
  // year, and the C asctime layout.
  for (const std::string form : {"Tue, 15 Nov 1994 08:12:31 GMT", "Tuesday, 15-Nov-94 08:12:31 GMT", "Tue Nov 15 08:12:31 1994"}) {
    EXPECT_EQ(net::ParseHttpDate(form), std::optional<int64_t>(784887151)) << form;
  }
  EXPECT_FALSE(net::ParseHttpDate("yesterday").has_value());
  net::ByteRange r;
  // kUnsatisfiable is for a well-formed range that selects no byte: the last 0 bytes, or any start
  // in an empty file. kWhole means the header is ignored, as for an unknown unit or an end before
  // the start. A suffix longer than the file is cut to all of it: the last 50 of 10 bytes become 0
  // to 9.
  EXPECT_EQ(net::ParseSingleRange("bytes=-0", 10, &r), net::RangeAnswer::kUnsatisfiable);
  EXPECT_EQ(net::ParseSingleRange("bytes=0-", 0, &r), net::RangeAnswer::kUnsatisfiable);
  EXPECT_EQ(net::ParseSingleRange("items=0-1", 10, &r), net::RangeAnswer::kWhole);
  EXPECT_EQ(net::ParseSingleRange("bytes=5-2", 10, &r), net::RangeAnswer::kWhole);
  ASSERT_EQ(net::ParseSingleRange("bytes=-50", 10, &r), net::RangeAnswer::kPartial);
  EXPECT_EQ(r.first, 0u);
  EXPECT_EQ(r.last, 9u);
}

TEST(LoopbackCommitTest, TheCommitGoesToTheFrontsOwnAddress) {
  struct Case {
    std::string port, url;
  } cases[] = {{":80", "http://127.0.0.1:80"}, {"0.0.0.0:8080", "http://127.0.0.1:8080"},
               {"127.0.0.1:9000", "http://127.0.0.1:9000"}, {"10.1.2.3:81", "http://10.1.2.3:81"},
               {"[::]:82", "http://127.0.0.1:82"}, {"[::1]:83", "http://[::1]:83"}};
  for (const Case& c : cases) EXPECT_EQ(LoopbackBaseUrl(c.port), c.url) << c.port;
}

// A stand-in commit route that records what arrives and lets only a token through.
TEST(LoopbackCommitTest, OnlyTheCallersOwnCredentialsAreSentAndOtherAnswersAreErrors) {
  struct Seen {
    std::mutex mu;
    std::vector<Headers> headers;
    std::vector<std::string> bodies;
  };
  // Shared with the route handler, which runs on the front's threads; hence also the mutex.
  auto seen = std::make_shared<Seen>();
  auto router = std::make_shared<net::Router>();
  router->Root().POST("/single/commit", [seen](Request& req, Response& res) {
    {
      std::lock_guard<std::mutex> lock(seen->mu);
      seen->headers.push_back(req.headers);
      seen->bodies.push_back(req.body);
    }
    // Checked after recording, so the refused request is still in the lists at index 0.
    if (req.headers.Get("xtoken").empty()) return res.Status(401);
    res.Text(200, "{\"id\":\"new\"}");
  });
  velmora::testing::LoopbackFront front(router, {1, 2, {}});
  SelfUrl self = [&] { return front.base_url(); };

  CommitRequest c;
  c.appId = "demo";
  c.category = "audio";
  c.fileName = "a.MP3";
  c.fileHash = "h";
  c.tags = "a, b";
  c.cookie = "session=abc";
  std::string answer;
  util::Status st = helpCommitSingleFile(self, c, &answer);
  // An answer other than success becomes an error whose message is the status code and its reason
  // phrase.
  EXPECT_EQ(st.message(), "401 Unauthorized");

  c.xtoken = "caller-token";
  // An empty credential is left out altogether, not sent as an empty header, which the
  // Has("Cookie") check below relies on.
  c.cookie = "";
  st = helpCommitSingleFile(self, c, &answer);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(answer, "{\"id\":\"new\"}");

  std::lock_guard<std::mutex> lock(seen->mu);
  ASSERT_EQ(seen->headers.size(), 2u);
  EXPECT_FALSE(seen->headers[0].Has("xtoken"));  // never the server's own token
  EXPECT_EQ(seen->headers[0].Get("Cookie"), "session=abc");
  // The body is JSON, yet it goes out without a Content-Type header.
  EXPECT_FALSE(seen->headers[0].Has("Content-Type"));
  EXPECT_EQ(seen->headers[1].Get("xtoken"), "caller-token");
  EXPECT_FALSE(seen->headers[1].Has("Cookie"));
  json body = json::parse(seen->bodies[1]);
  EXPECT_EQ(body["tags"], json({"a", " b"}));
  // Fields that were never set still travel, each as the empty value of its own kind: a string, an
  // array or an object.
  EXPECT_EQ(body["contentType"], "");
  EXPECT_EQ(body["covers"], json::array());
  EXPECT_EQ(body["meta"], json::object());
}

}  // namespace
}  // namespace velmora::media
