// The image service on its four routes over a real loopback socket: types, caching headers,
// the guard on /imagestore/get, and the answers to missing images and store failures.
#include "content/hashing.h"
#include "content/image_routes.h"
#include "content/image_store.h"
#include "content_fixture.h"
#include "support/loopback_front.h"

namespace velmora::content {
namespace {

using velmora::testing::Fetch;
using velmora::testing::HttpCall;

// Small but well-formed starts of each kind of file.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\1\0\0\0\1\x08\x06\0\0\0", 29) + "png-body";
// The length is given because the bytes hold zeros: built from the bare literal, the string would
// end at the first one. Here 4 marker bytes, 2 length bytes, "JFIF" and 3 more make 13; a wrong
// count would cut the header or read past it.
const std::string kJpeg = std::string("\xff\xd8\xff\xe0\0\x10JFIF\0\x01\x01", 13) + "jpeg-body";
const std::string kGif = std::string("GIF89a\x01\0\x01\0\x80\0\0", 13) + "gif-body";
const std::string kHtml = "<html><script>alert(document.cookie)</script></html>";

class ImageRoutesTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    fs_ = std::make_shared<FileSystem>(store_, dir_.str() + "/blocks");
    // This file system has no block folder, because the store under it fails before a block could
    // matter.
    down_ = std::make_shared<FileSystem>(std::make_shared<testing::FailingStore>());
    auto router = std::make_shared<net::Router>();
    // The guard only sets a status and writes no body; the 401 case below relies on that being
    // enough to keep the image from being sent.
    Handler guard = [](Request& req, Response& res) {
      if (req.headers.Get("X-Test-Pass") != "yes") res.Status(401);
    };
    RegisterImageRoutes(*router, guard, fs_);
    // RegisterImageRoutes is bound to fs_, so the failing file system needs a route of its own.
    // The handler reads down_ through this on each request, so the fixture must outlive the front.
    router->Root().GET("/down/image/get", [this](Request& req, Response& res) { GetImageService(*down_, req, res); });
    front_ = std::make_unique<velmora::testing::LoopbackFront>(router, velmora::testing::LoopbackFrontOptions{1, 2, {}});
    base_ = front_->base_url();
  }

  // EXPECT is used since ASSERT cannot return from a function with a result; after a failed save
  // the caller goes on with whatever is in m.
  ImageMeta Save(const std::string& name, const std::string& bytes) {
    ImageMeta m;
    EXPECT_TRUE(SaveImage(*fs_, name, bytes, &m).ok());
    return m;
  }

  // The id goes into the query unescaped, so it must be URL-safe; an empty one sends "?id=".
  // Passing a header list replaces the default one, pass header included.
  velmora::testing::HttpAnswer GetImage(const std::string& path, const std::string& id,
                                        std::vector<std::string> headers = {"X-Test-Pass: yes"}) {
    return Fetch(HttpCall{"GET", base_ + path + "?id=" + id, std::move(headers), {}, {}});
  }

  std::shared_ptr<FileSystem> fs_, down_;
  // Declared after the file systems, so it is destroyed before them.
  std::unique_ptr<velmora::testing::LoopbackFront> front_;
  std::string base_;
};

TEST_F(ImageRoutesTest, ImagesAreServedOnEveryRouteWithTheirTypeAndCachingHeaders) {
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
      // The tag is the bare content hash, without the quotes usual in an ETag.
      EXPECT_EQ(a.Header("etag"), m.ImageHash);
      // 2592000 seconds are 30 days of 86400.
      EXPECT_EQ(a.Header("cache-control"), "max-age=2592000");
      EXPECT_EQ(a.Header("x-content-type-options"), "nosniff");
    }
  }
}

TEST_F(ImageRoutesTest, ImageLargerThanABlockComesBackWhole) {
  // kPng has 37 bytes, so the image is kBlockSize + 137 bytes long and cannot fit in one block.
  std::string big = kPng + testing::TestBytes(kBlockSize + 100, 9);
  ImageMeta m = Save("big.png", big);
  auto a = GetImage("/vl/image/get", m.ImageId);
  EXPECT_EQ(a.status, 200);
  // Compared inside EXPECT_TRUE so that a failure does not print the whole image.
  EXPECT_TRUE(a.body == big);
}

TEST_F(ImageRoutesTest, FailureAndShortcutAnswers) {
  ImageMeta good = Save("a.png", kPng);
  // An image document whose content was never stored.
  ImageMeta orphan;
  // Saving the model directly writes only the metadata document; SaveImage would have stored the
  // content too.
  orphan.engine = store_;
  orphan.ImageId = "orphan";
  orphan.ImageHash = HashBytes("never stored");
  orphan.ImageMime = "image/png";
  ASSERT_TRUE(orphan.Save().ok());
  // The 304 rows show that an If-None-Match header is answered before the store is asked: the
  // value is not compared, and an unknown id or a failing store makes no difference. Without it,
  // an unknown or empty id gives 404, while a document without content and a failing store both
  // give 500.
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
