// The image store: saving images with their metadata, the missing-image query, content
// sniffing, and the image service on its four routes over a real loopback socket.
#include "content/hashing.h"
#include "content/image_store.h"
#include "content/mime_sniff.h"
#include "content_fixture.h"
#include "net/http_server.h"
#include "net/runtime.h"

namespace velmora::content {
namespace {

using velmora::testing::Fetch;
using velmora::testing::HttpCall;

// Small but well-formed starts of each kind of file.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\1\0\0\0\1\x08\x06\0\0\0", 29) + "png-body";
const std::string kJpeg = std::string("\xff\xd8\xff\xe0\0\x10JFIF\0\x01\x01", 13) + "jpeg-body";
const std::string kGif = std::string("GIF89a\x01\0\x01\0\x80\0\0", 13) + "gif-body";
const std::string kHtml = "<html><script>alert(document.cookie)</script></html>";

TEST(MimeSniffTest, TypesOfTheSniffingTable) {
  struct Case {
    std::string bytes;
    const char* type;
  } cases[] = {
      {kPng, "image/png"},
      {kJpeg, "image/jpeg"},
      {kGif, "image/gif"},
      {"GIF87a....", "image/gif"},
      {std::string("BM\x36\0\0\0", 6), "image/bmp"},
      {std::string("\0\0\1\0\1\0", 6), "image/x-icon"},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
      {std::string("RIFF\x10\0\0\0WAVEfmt ", 16), "audio/wave"},
      {kHtml, "text/html"},
      {" \n\t<!DOCTYPE html>", "text/html"},
      {"<ScRiPt>", "text/html"},
      {"<!-- note -->", "text/html"},
      {"<a href=x>", "text/html"},
      {"<abbr>", "text/plain"},  // not a tag of the table
      {"<?xml version=\"1.0\"?>", "text/xml"},
      {"%PDF-1.7", "application/pdf"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xef\xbb\xbfhello", "text/plain"},
      {"plain words\r\n", "text/plain"},
      {"", "text/plain"},
      {std::string("\x1f\x8b\x08\0", 4), "application/x-gzip"},
      {std::string("PK\x03\x04\x14\0", 6), "application/zip"},
      {std::string("OggS\0\x02", 6), "application/ogg"},
      {"ID3\x03", "audio/mpeg"},
      {std::string("\0\0\0\x18" "ftypmp42\0\0\0\0mp42isom", 24), "video/mp4"},
      {std::string("\x1a\x45\xdf\xa3\x9f\x42\x86\x81\x01\x42\x82\x84webm\x42\x87", 18), "video/webm"},
      {std::string("\0\x01\x02binary", 9), "application/octet-stream"},
      {std::string(600, 'a') + std::string("\0", 1), "text/plain"},  // only 512 bytes are looked at
  };
  for (const auto& c : cases) EXPECT_EQ(SniffContentType(c.bytes), c.type) << c.bytes;
  EXPECT_TRUE(IsImageType("image/png"));
  EXPECT_FALSE(IsImageType("text/html"));
}

class ImageStoreTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    fs_ = std::make_shared<FileSystem>(store_, dir_.str() + "/blocks");
    down_ = std::make_shared<FileSystem>(std::make_shared<testing::FailingStore>());
    auto router = std::make_shared<net::Router>();
    Handler guard = [](Request& req, Response& res) {
      if (req.headers.Get("X-Test-Pass") != "yes") res.Status(401);
    };
    RegisterImageRoutes(*router, guard, fs_);
    router->Root().GET("/down/image/get", [this](Request& req, Response& res) { GetImageService(*down_, req, res); });
    server_ = std::make_unique<net::HttpServer>(runtime_, router);
    base_ = "http://127.0.0.1:" + std::to_string(server_->Listen("127.0.0.1:0"));
  }

  void TearDown() override {
    server_.reset();
    runtime_.Stop();
  }

  ImageMeta Save(const std::string& name, const std::string& bytes) {
    ImageMeta m;
    EXPECT_TRUE(SaveImage(*fs_, name, bytes, &m).ok());
    return m;
  }

  velmora::testing::HttpAnswer GetImage(const std::string& path, const std::string& id,
                                        std::vector<std::string> headers = {"X-Test-Pass: yes"}) {
    return Fetch(HttpCall{"GET", base_ + path + "?id=" + id, std::move(headers), {}, {}});
  }

  net::Runtime runtime_{1, 2};
  std::shared_ptr<FileSystem> fs_, down_;
  std::unique_ptr<net::HttpServer> server_;
  std::string base_;
};

TEST_F(ImageStoreTest, SavingRecordsNameExtensionTypeAndHash) {
  struct Case {
    const char* name;
    const std::string& bytes;
    const char* ext;
    const char* mime;
  } cases[] = {
      {"Cover.PNG", kPng, ".png", "image/png"},
      {"shot.jpeg", kJpeg, ".jpeg", "image/jpeg"},
      {"anim", kGif, "", "image/gif"},
      {"a.b.HTML", kHtml, ".html", "text/html"},
  };
  for (const auto& c : cases) {
    ImageMeta m = Save(c.name, c.bytes);
    EXPECT_EQ(m.ImageName, c.name);
    EXPECT_EQ(m.ImageExt, c.ext);
    EXPECT_EQ(m.ImageMime, c.mime);
    EXPECT_EQ(m.ImageHash, HashBytes(c.bytes));
    EXPECT_EQ(m.CreateTime, m.LastModifyTime);
    std::optional<ImageMeta> got;
    ASSERT_TRUE(GetImageMeta(*fs_, m.ImageId, &got).ok());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->ImageMime, c.mime);
  }
  ImageMeta a = Save("x.png", kPng), b = Save("x.png", kPng);
  EXPECT_NE(a.ImageId, b.ImageId);
  EXPECT_EQ(a.ImageHash, b.ImageHash);
  std::optional<ImageMeta> none;
  ASSERT_TRUE(GetImageMeta(*fs_, "unknown", &none).ok());
  EXPECT_FALSE(none.has_value());
  EXPECT_FALSE(GetImageMeta(*down_, "unknown", &none).ok());
  ImageMeta unset;
  EXPECT_FALSE(SaveImage(*down_, "x.png", kPng, &unset).ok());
}

TEST_F(ImageStoreTest, MissingImagesKeepListOrderAndRepeats) {
  ImageMeta stored = Save("a.png", kPng);
  std::vector<std::string> missing;
  ASSERT_TRUE(GetMissingImages(*fs_, {"x", "y", "x"}, &missing).ok());
  EXPECT_EQ(missing, (std::vector<std::string>{"x", "y", "x"}));
  ASSERT_TRUE(GetMissingImages(*fs_, {"x", stored.ImageId, "x"}, &missing).ok());
  EXPECT_EQ(missing, (std::vector<std::string>{"x", "x"}));
  EXPECT_FALSE(GetMissingImages(*down_, {"x"}, &missing).ok());
}

TEST_F(ImageStoreTest, ImagesAreServedOnEveryRouteWithTheirTypeAndCachingHeaders) {
  struct Case {
    const std::string& bytes;
    const char* served_type;
  } cases[] = {
      {kPng, "image/png"},
      {kJpeg, "image/jpeg"},
      {kGif, "image/gif"},
      {kHtml, "application/octet-stream"},  // stored bytes never run as a page here
  };
  for (const auto& c : cases) {
    ImageMeta m = Save("img", c.bytes);
    for (const char* path : {"/imagestore/get", "/vl/storage/imagestore/get", "/vl/imagestore/get", "/vl/image/get"}) {
      SCOPED_TRACE(std::string(path) + " " + c.served_type);
      auto a = GetImage(path, m.ImageId);
      EXPECT_EQ(a.status, 200);
      EXPECT_EQ(a.body, c.bytes);
      EXPECT_EQ(a.Header("content-type"), c.served_type);
      EXPECT_EQ(a.Header("etag"), m.ImageHash);
      EXPECT_EQ(a.Header("cache-control"), "max-age=2592000");
      EXPECT_EQ(a.Header("x-content-type-options"), "nosniff");
    }
  }
}

TEST_F(ImageStoreTest, ImageLargerThanABlockComesBackWhole) {
  std::string big = kPng + testing::TestBytes(kBlockSize + 100, 9);
  ImageMeta m = Save("big.png", big);
  auto a = GetImage("/vl/image/get", m.ImageId);
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(a.body == big);
}

TEST_F(ImageStoreTest, FailureAndShortcutAnswers) {
  ImageMeta good = Save("a.png", kPng);
  // An image document whose content was never stored.
  ImageMeta orphan;
  orphan.engine = store_;
  orphan.ImageId = "orphan";
  orphan.ImageHash = HashBytes("never stored");
  orphan.ImageMime = "image/png";
  ASSERT_TRUE(orphan.Save().ok());
  struct Case {
    const char* name;
    std::string path, id;
    std::vector<std::string> headers;
    long status;
  } cases[] = {
      {"guard refuses", "/imagestore/get", good.ImageId, {}, 401},
      {"conditional, never stored", "/vl/image/get", "never", {"If-None-Match: anything"}, 304},
      {"conditional, stored", "/vl/image/get", good.ImageId, {"If-None-Match: \"x\""}, 304},
      {"conditional, store down", "/down/image/get", "x", {"If-None-Match: *"}, 304},
      {"unknown id", "/vl/imagestore/get", "never", {}, 404},
      {"no id", "/vl/imagestore/get", "", {}, 404},
      {"content missing", "/vl/image/get", "orphan", {}, 500},
      {"store down", "/down/image/get", good.ImageId, {}, 500},
  };
  for (const auto& c : cases) {
    auto a = GetImage(c.path, c.id, c.headers);
    EXPECT_EQ(a.status, c.status) << c.name;
    if (c.status == 304) {
      EXPECT_TRUE(a.body.empty()) << c.name;
    }
  }
}

}  // namespace
}  // namespace velmora::content
