// The image store: saving images with their metadata, the missing-image query and content
// sniffing. The image service on its routes is tested in image_routes_test.cpp.
#include "content/hashing.h"
#include "content/image_store.h"
#include "content/mime_sniff.h"
#include "content_fixture.h"

namespace velmora::content {
namespace {

// Small but well-formed starts of each kind of file.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\1\0\0\0\1\x08\x06\0\0\0", 29) + "png-body";
// The explicit length keeps the zero bytes inside the literal; without it the string would stop
// after the fourth byte.
const std::string kJpeg = std::string("\xff\xd8\xff\xe0\0\x10JFIF\0\x01\x01", 13) + "jpeg-body";
const std::string kGif = std::string("GIF89a\x01\0\x01\0\x80\0\0", 13) + "gif-body";
const std::string kHtml = "<html><script>alert(document.cookie)</script></html>";

TEST(MimeSniffTest, TypesOfTheSniffingTable) {
  // The rows mark the edges of the matching. Leading white space and letter case do not matter for
  // HTML tags, but the tag name must be complete: "<a href=x>" counts and "<abbr>" does not. RIFF
  // files are told apart by the name at byte 8. In the last row the zero byte sits at index 600,
  // beyond the 512 bytes examined, so the text stays text.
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
    // Calls that reach the store through this one fail, which separates "not found" from "could
    // not look".
    down_ = std::make_shared<FileSystem>(std::make_shared<testing::FailingStore>());
  }

  // A failed save is reported but does not stop the test, because ASSERT cannot be used in a
  // function that returns a value.
  ImageMeta Save(const std::string& name, const std::string& bytes) {
    ImageMeta m;
    EXPECT_TRUE(SaveImage(*fs_, name, bytes, &m).ok());
    return m;
  }

  std::shared_ptr<FileSystem> fs_, down_;
};

TEST_F(ImageStoreTest, SavingRecordsNameExtensionTypeAndHash) {
  // The extension is the part from the last dot, in lower case: "a.b.HTML" gives ".html" and
  // "anim" gives none. The type comes from the bytes, so "anim" is still image/gif.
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
    // A new image carries one and the same time in both fields.
    EXPECT_EQ(m.CreateTime, m.LastModifyTime);
    std::optional<ImageMeta> got;
    ASSERT_TRUE(GetImageMeta(*fs_, m.ImageId, &got).ok());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->ImageMime, c.mime);
  }
  // Saving the same name and bytes twice makes two images with their own ids, while the hash
  // depends on the content alone.
  ImageMeta a = Save("x.png", kPng), b = Save("x.png", kPng);
  EXPECT_NE(a.ImageId, b.ImageId);
  EXPECT_EQ(a.ImageHash, b.ImageHash);
  std::optional<ImageMeta> none;
  // An unknown id is a successful call with an empty optional; only a store failure gives an error
  // status. Callers must check both.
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
  // The vector still holds three entries from the call above, so this also shows that the result
  // is replaced and not appended to. The stored id drops out and both "x" entries stay.
  ASSERT_TRUE(GetMissingImages(*fs_, {"x", stored.ImageId, "x"}, &missing).ok());
  EXPECT_EQ(missing, (std::vector<std::string>{"x", "x"}));
  // A store failure must come back as an error, or images that exist could be taken for missing.
  EXPECT_FALSE(GetMissingImages(*down_, {"x"}, &missing).ok());
}

}  // namespace
}  // namespace velmora::content
