// The asset upload and cover addition through the server's route table on a real loopback
// front: the upload's checks in their order, bundles read in platform order and streamed
// bit-exact into the block store, covers with real thumbnails and the 20 MiB limit, tags
// split at "::", and cover additions that never undo (or are undone by) a cover removal
// running at the same time.
#include <optional>
#include <set>
#include <thread>

#include "content/app_models.h"
#include "content/asset_routes.h"
#include "content/content_models.h"
#include "content/image_store.h"
#include "content_fixture.h"
#include "media/media_fixture.h"
#include "upload_fixture.h"

namespace velmora::content {
namespace {

using testing::FilePart;
using testing::FormPart;
using testing::Field;
using testing::HttpAnswer;
using testing::json;

// Cases talk to the server over HTTP and then read the documents straight from the store through
// deps_, so they check what was kept and not just what was answered.
class AssetUploadTest : public testing::ServerFixture {
 protected:
  // The pictures are made once and only read afterwards. The folder object is a plain pointer,
  // made and deleted by the suite hooks, which ties its life to the suite and not to static
  // destruction.
  static void SetUpTestSuite() {
    pictures_ = new velmora::testing::TempDir();
    png_ = velmora::testing::ReadFile(media::testing::MakePicture(pictures_->path(), ".png"));
    jpg_ = velmora::testing::ReadFile(media::testing::MakePicture(pictures_->path(), ".jpg"));
  }
  static void TearDownTestSuite() {
    delete pictures_;
    pictures_ = nullptr;
  }

  // A valid upload's parts, before the case's own.
  static std::vector<FormPart> Base(std::string app = "demoApp", std::string name = "an asset") {
    return {Field("appId", std::move(app)), Field("name", std::move(name)), Field("description", "about it")};
  }
  static std::vector<FormPart> With(std::vector<FormPart> parts, const std::vector<FormPart>& more) {
    parts.insert(parts.end(), more.begin(), more.end());
    return parts;
  }

  // The engine and the ID must be set before GetAsset, which looks the document up. EXPECT only
  // records a failed load, so the caller carries on with whatever the asset holds then.
  Asset Load(const std::string& id) {
    Asset a;
    a.SetStorageEngine(deps_.documents);
    a.ID = id;
    EXPECT_TRUE(a.GetAsset().ok()) << id;
    return a;
  }
  // Writes an asset directly, without the upload route, so its lists may hold ids such as "c0"
  // that name no image. Passing std::nullopt leaves a list unset, which is not the same as an
  // empty list.
  std::string SaveAsset(StringList covers, StringList thumbnails) {
    Asset a;
    a.SetStorageEngine(deps_.documents);
    a.ID = NewContentId();
    a.Name = "saved";
    a.AppId = "demoApp";
    a.Covers = std::move(covers);
    a.Thumbnails = std::move(thumbnails);
    EXPECT_TRUE(a.Save().ok());
    return a.ID;
  }
  // An empty optional tells that the lookup filled in nothing; a lookup that fails is a test
  // failure of its own.
  std::optional<ImageMeta> Image(const std::string& id) {
    std::optional<ImageMeta> meta;
    EXPECT_TRUE(GetImageMeta(*deps_.cloud_files, id, &meta).ok());
    return meta;
  }

  static velmora::testing::TempDir* pictures_;
  static std::string png_, jpg_;
};
velmora::testing::TempDir* AssetUploadTest::pictures_ = nullptr;
std::string AssetUploadTest::png_, AssetUploadTest::jpg_;

TEST_F(AssetUploadTest, UploadChecksItsValuesAndPartsInOrder) {
  const std::string big_name(kMaxAssetNameBytes + 1, 'n');
  std::string padded = png_;  // a real picture, its file grown with bytes after its end
  // Grows the picture to exactly the limit, which is still allowed. This needs a picture smaller
  // than the limit, as resize would cut a larger one. One more byte makes the refused size.
  padded.resize(kMaxCoverSize, '\0');
  std::string oversized = padded + '\0';
  // The app id needs a run of three somewhere, not a full match: "a-b" has runs of one only, while
  // "a-bcd" passes by "bcd". The name limit is inclusive, so 128 bytes pass and 129 do not.
  struct Case {
    const char* name;
    std::vector<FormPart> parts;
    long status;
  } cases[] = {
      {"app id without a run of 3", Base("a-b"), 400},
      {"app id with a run inside", Base("a-bcd"), 200},
      {"blank name", Base("demoApp", "   "), 400},
      {"name over 128 bytes", Base("demoApp", big_name), 400},
      {"name of 128 bytes", Base("demoApp", std::string(kMaxAssetNameBytes, 'n')), 200},
      {"no bundle at all", Base(), 200},
      {"bundle extension in capitals", With(Base(), {FilePart("uwp", "model.VLDB", "u")}), 200},
      {"bundle of another format", With(Base(), {FilePart("uwp", "model.zip", "u")}), 400},
      {"two pc parts", With(Base(), {FilePart("uwp", "u.vldb", "u"), FilePart("pc", "a.vldb", "a"), FilePart("pc", "b.vldb", "b")}), 400},
      {"a part for an unknown platform is ignored", With(Base(), {FilePart("hololens", "h.zip", "h")}), 200},
      {"cover that is no picture", With(Base(), {FilePart("covers", "c.png", "not a picture")}), 400},
      {"cover of 20 MiB", With(Base(), {FilePart("covers", "big.png", padded)}), 200},
      {"cover over 20 MiB", With(Base(), {FilePart("covers", "big.png", oversized)}), 400},
      {"a bad cover after a good one", With(Base(), {FilePart("covers", "c.png", png_), FilePart("covers", "d.png", "x")}), 400},
  };
  for (auto& c : cases) {
    // Counted afresh before each request, as accepted cases leave their assets behind. A 200 must
    // add exactly one document and a refusal none, even when an earlier part of the same request
    // was good.
    const int64_t assets = CountDocs(kAssetCollection);
    HttpAnswer a = PostParts("/assets/upload", c.parts);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    EXPECT_EQ(CountDocs(kAssetCollection), assets + (c.status == 200 ? 1 : 0)) << c.name;
  }

  // Refused before anything is read: the oversized cover is not even stored as an image.
  const int64_t images = CountDocs(kImageMetaCollection);
  EXPECT_EQ(PostParts("/assets/upload", With(Base(), {FilePart("covers", "big.png", oversized)})).status, 400);
  EXPECT_EQ(CountDocs(kImageMetaCollection), images);

  // Not a multipart body at all.
  EXPECT_EQ(PostForm("/assets/upload", "appId=demoApp&name=x").status, 400);
  // The access check comes first.
  EXPECT_EQ(PostParts("/assets/upload", Base(), {}).status, 401);
}

TEST_F(AssetUploadTest, UploadStoresBundlesInPlatformOrderCoversAndTags) {
  // Bundles sent in another order than the platforms'; one above the front's in-memory
  // allowance, so it is read from the spooled part.
  const std::string large = testing::TestBytes(33u << 20, 7);
  // Bundles go out as android, pc, uwp and must come back as uwp, pc, android. Two names carry a
  // path, one with backslashes and one with a slash, of which only the last piece may stay. The
  // tags text "a:: b::" gives "a", " b" and an empty last tag: blanks are kept, and a closing
  // separator still starts one more tag.
  HttpAnswer a = PostParts("/assets/upload", With(Base("demoApp", "ordered"),
                                                  {FilePart("android", "a.vldb", "android bytes"),
                                                   FilePart("pc", "C:\\builds\\pc.vldb", large),
                                                   FilePart("covers", "first.png", png_),
                                                   FilePart("uwp", "dir/u.vldb", "uwp bytes"),
                                                   FilePart("covers", "second.jpg", jpg_), Field("tags", "a:: b::")}));
  ASSERT_EQ(a.status, 200) << a.body;
  // With exceptions off, a body that is no JSON parses to a discarded value, so the next line
  // fails and shows the body instead of the parser throwing.
  const json doc = json::parse(a.body, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << a.body;
  EXPECT_EQ(doc["name"], "ordered");
  EXPECT_EQ(doc["description"], "about it");
  EXPECT_EQ(doc["appId"], "demoApp");
  EXPECT_EQ(doc["tags"], json({"a", " b", ""}));
  EXPECT_EQ(doc["isPublished"], false);
  EXPECT_EQ(doc["meta"], json::object());
  EXPECT_GT(doc["createTime"].get<int64_t>(), 0);
  EXPECT_EQ(doc["createTime"], doc["lastModifyTime"]);

  struct Want {
    std::string platform, name, content;
  } want[] = {{"uwp", "u.vldb", "uwp bytes"}, {"pc", "pc.vldb", large}, {"android", "a.vldb", "android bytes"}};
  ASSERT_EQ(doc["contents"].size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    const json& c = doc["contents"][i];
    EXPECT_EQ(c["platform"], want[i].platform);
    EXPECT_EQ(c["bundleName"], want[i].name);
    EXPECT_EQ(c["version"], 1);
    EXPECT_EQ(c["bundleSize"], want[i].content.size());
    EXPECT_EQ(c["bundleHash"], HashOf(want[i].content));
    EXPECT_EQ(c["thumbnails"], json::array());
    EXPECT_EQ(c["description"], "");
  }
  // The large bundle comes back whole from the storage download.
  HttpAnswer got = Get("/vl/storage/asset/download?id=" + doc["id"].get<std::string>() + "&platform=pc", {});
  EXPECT_EQ(got.status, 200);
  // Compared with == inside EXPECT_TRUE, as EXPECT_EQ would print both 33 MiB strings on a
  // failure.
  EXPECT_TRUE(got.body == large) << "download of " << got.body.size() << " bytes differs";

  // Each cover with a 280 x 158 PNG thumbnail under the cover's name, in request order.
  ASSERT_EQ(doc["covers"].size(), 2u);
  ASSERT_EQ(doc["thumbnails"].size(), 2u);
  const char* names[] = {"first.png", "second.jpg"};
  const std::string* bytes[] = {&png_, &jpg_};
  for (size_t i = 0; i < 2; ++i) {
    std::optional<ImageMeta> cover = Image(doc["covers"][i]);
    std::optional<ImageMeta> thumb = Image(doc["thumbnails"][i]);
    ASSERT_TRUE(cover && thumb) << i;
    EXPECT_EQ(cover->ImageName, names[i]);
    EXPECT_EQ(thumb->ImageName, names[i]);
    // The cover is kept byte for byte as sent, while its thumbnail is a PNG even when the cover is
    // a JPEG and the shared name ends in ".jpg".
    EXPECT_EQ(cover->ImageHash, HashOf(*bytes[i]));
    HttpAnswer png = Get("/imagestore/get?id=" + doc["thumbnails"][i].get<std::string>());
    ASSERT_EQ(png.status, 200);
    EXPECT_EQ(media::testing::PngSize(png.body), (std::pair<uint32_t, uint32_t>{280, 158})) << names[i];
  }

  // The stored document is what was answered.
  EXPECT_EQ(Load(doc["id"]).ToJson(), doc);
}

TEST_F(AssetUploadTest, TagsSplitAtDoubleColonsOnly) {
  // The split runs from the left: in "a:::b" the first two colons are the separator and the third
  // stays with "b". A lone "::" separates two empty tags, but blank text gives an empty list and
  // not one blank tag.
  struct Case {
    const char* tags;
    json want;
  } cases[] = {
      {"a::b", {"a", "b"}},
      {"a,b", {"a,b"}},
      {"a:::b", {"a", ":b"}},
      {"::", {"", ""}},
      {"  ", json::array()},
      {"", json::array()},
  };
  for (const auto& c : cases) {
    HttpAnswer a = PostParts("/assets/upload", With(Base(), {Field("tags", c.tags)}));
    ASSERT_EQ(a.status, 200) << c.tags;
    EXPECT_EQ(json::parse(a.body)["tags"], c.want) << c.tags;
  }
}

TEST_F(AssetUploadTest, CoverAddChecksThenAppendsCoverAndThumbnail) {
  const std::string id = SaveAsset(std::vector<std::string>{"c0"}, std::vector<std::string>{"t0"});
  struct Case {
    const char* name;
    std::vector<FormPart> parts;
    long status;
  } cases[] = {
      {"blank asset id", {Field("assetId", " "), FilePart("filename", "c.png", png_)}, 400},
      {"no image part", {Field("assetId", id)}, 400},
      {"two image parts", {Field("assetId", id), FilePart("filename", "c.png", png_), FilePart("filename", "d.png", png_)}, 400},
      {"part under another name", {Field("assetId", id), FilePart("covers", "c.png", png_)}, 400},
      {"no picture", {Field("assetId", id), FilePart("filename", "c.png", "text")}, 400},
      {"over 20 MiB", {Field("assetId", id), FilePart("filename", "c.png", std::string(kMaxCoverSize + 1, 'x'))}, 400},
      {"no such asset", {Field("assetId", "missing"), FilePart("filename", "c.png", png_)}, 500},
      {"added", {Field("assetId", id), FilePart("filename", "added.png", png_)}, 200},
  };
  // The cases share one asset and only the last is accepted, so the list sizes checked below also
  // prove that none of the refused requests changed it. An unknown asset is answered with 500,
  // unlike the 400 for faulty input.
  for (auto& c : cases) EXPECT_EQ(PostParts("/assets/cover/add", c.parts).status, c.status) << c.name;
  EXPECT_EQ(PostForm("/assets/cover/add", "assetId=" + id).status, 400);

  Asset a = Load(id);
  ASSERT_TRUE(a.Covers && a.Thumbnails);
  ASSERT_EQ(a.Covers->size(), 2u);
  ASSERT_EQ(a.Thumbnails->size(), 2u);
  EXPECT_EQ((*a.Covers)[0], "c0");
  EXPECT_EQ((*a.Thumbnails)[0], "t0");
  std::optional<ImageMeta> thumb = Image((*a.Thumbnails)[1]);
  ASSERT_TRUE(thumb);
  EXPECT_EQ(thumb->ImageName, "added.png");
  EXPECT_EQ(Image((*a.Covers)[1])->ImageHash, HashOf(png_));

  // An asset whose lists were never set gets them.
  const std::string bare = SaveAsset(std::nullopt, std::nullopt);
  EXPECT_EQ(PostParts("/assets/cover/add", {Field("assetId", bare), FilePart("filename", "c.png", png_)}).status, 200);
  Asset b = Load(bare);
  ASSERT_TRUE(b.Covers && b.Thumbnails);
  EXPECT_EQ(b.Covers->size(), 1u);
  EXPECT_EQ(b.Thumbnails->size(), 1u);
}

TEST_F(AssetUploadTest, CoverAddRacingRemovalLosesNothing) {
  // Old covers are removed one by one while two clients add new ones, all over HTTP. Every
  // new cover must stay, next to its own thumbnail (both images carry the part's name).
  std::vector<std::string> old_covers, old_thumbnails;
  for (int i = 0; i < 12; ++i) {
    old_covers.push_back("old" + std::to_string(i));
    old_thumbnails.push_back("oldthumb" + std::to_string(i));
  }
  const std::string id = SaveAsset(old_covers, old_thumbnails);
  constexpr int kPerAdder = 8;
  // Sized up front so that each thread writes only its own slots and needs no lock: thread t takes
  // t * 8 to t * 8 + 7, so t = 1, i = 3 writes slot 11. Growing the vector from the threads would
  // be a data race.
  std::vector<long> statuses(2 * kPerAdder, 0);
  std::vector<std::thread> adders;
  for (int t = 0; t < 2; ++t) {
    adders.emplace_back([&, t] {
      for (int i = 0; i < kPerAdder; ++i) {
        const std::string name = "n" + std::to_string(t) + "_" + std::to_string(i) + ".png";
        statuses[t * kPerAdder + i] =
            PostParts("/assets/cover/add", {Field("assetId", id), FilePart("filename", name, png_)}).status;
      }
    });
  }
  for (const auto& c : old_covers)
    EXPECT_EQ(PostForm("/assets/cover/remove", "assetId=" + id + "&coverId=" + c).status, 200);
  // The joins must come before the statuses and the asset are read; otherwise slots could still be
  // written and additions still be under way.
  for (auto& t : adders) t.join();
  for (long s : statuses) EXPECT_EQ(s, 200);

  Asset a = Load(id);
  ASSERT_TRUE(a.Covers && a.Thumbnails);
  // 12 old covers less 12 removed plus 2 * 8 added leaves 16. A lost update would show as a
  // missing new cover or as an old one that came back.
  ASSERT_EQ(a.Covers->size(), size_t{2 * kPerAdder});
  ASSERT_EQ(a.Thumbnails->size(), size_t{2 * kPerAdder});
  std::set<std::string> names;
  for (size_t i = 0; i < a.Covers->size(); ++i) {
    std::optional<ImageMeta> cover = Image((*a.Covers)[i]);
    std::optional<ImageMeta> thumb = Image((*a.Thumbnails)[i]);
    ASSERT_TRUE(cover && thumb) << i;
    // Covers and thumbnails are paired by index alone. Equal names show that no removal shifted
    // one list against the other.
    EXPECT_EQ(cover->ImageName, thumb->ImageName) << i;
    names.insert(cover->ImageName);
  }
  // With 16 entries in the list, 16 distinct names mean that each added picture is there exactly
  // once.
  EXPECT_EQ(names.size(), size_t{2 * kPerAdder});
}

}  // namespace
}  // namespace velmora::content
