// The asset routes over a real loopback socket: listing with its values, clamps and tag
// filter, removal, adding a platform bundle (its checks, and concurrent additions of
// different platforms all staying), removing a bundle, replacing tags, removing covers with
// their thumbnails (also while covers are being added), and editing name and description
// of the model a category names.
#include <thread>

#include "library_fixture.h"

namespace velmora::content {
namespace {

using testing::json;
using testing::Fetch;
using testing::FormPart;
using testing::HttpAnswer;
using testing::HttpCall;

// The tests of this class go through HTTP and then mostly look at the stored model, so they cover
// both the answer and what was written.
class AssetRoutesTest : public testing::LibraryFixture {
 protected:
  // The empty file name makes this part a plain form field. A bundle has a file name and counts as
  // a file.
  static FormPart Value(const std::string& name, const std::string& value) { return FormPart{name, value, "", ""}; }
  FormPart Bundle(const std::string& platform, const std::string& name, const std::string& content) {
    // The part is named after the platform, since the route looks for the file under the name
    // given in the platform field.
    return FormPart{platform, content, name, "application/octet-stream"};
  }
  json List(const std::string& form) {
    HttpAnswer a = PostForm("/assets/list", form);
    EXPECT_EQ(a.status, 200) << form << ": " << a.body;
    return json::parse(a.body, nullptr, false);
  }
};

TEST_F(AssetRoutesTest, ListReadsItsValuesAndClampsThePage) {
  std::vector<std::string> newest_first;
  // Inserting at the front leaves the ids in the order of t2, t1, t0, the newest first, as the
  // route lists them.
  for (int i = 0; i < 3; ++i) newest_first.insert(newest_first.begin(), SaveAsset("listApp", {}, {"t" + std::to_string(i)}));
  // An asset of another application, which must not be counted in any total below.
  SaveAsset("otherApp", {});

  struct Case {
    std::string form;
    long status;
    std::string body;
  } bad[] = {
      {"", 400, "missing parameters"},
      {"appId=", 400, "missing parameters"},
      {"appId=listApp&page=x", 400, "missing parameters"},
      {"appId=listApp&perPage=1.5", 400, "missing parameters"},
      {"appId=%20%20", 400, "invalid parameters"},
  };
  // An absent or empty appId and a number that cannot be read count as missing. An appId of blanks
  // is present but invalid and gets the other text.
  for (const auto& c : bad) {
    HttpAnswer a = PostForm("/assets/list", c.form);
    EXPECT_EQ(a.status, c.status) << c.form;
    EXPECT_EQ(a.body, c.body) << c.form;
  }

  // Numbers out of range are corrected, not refused: page -3 becomes 1 and perPage 0 becomes 15.
  // Three hits then fit on one page.
  json page = List("appId=listApp&page=-3&perPage=0");
  EXPECT_EQ(page["page"], 1);
  EXPECT_EQ(page["perPage"], 15);
  EXPECT_EQ(page["totalHits"], 3);
  EXPECT_EQ(page["totalPage"], 1);
  EXPECT_EQ(Ids(page["data"]), newest_first);
  // The upper limit of a page is 100, so 500 is cut down to it.
  EXPECT_EQ(List("appId=listApp&perPage=500")["perPage"], 100);
  // Page 2 with two per page skips the two newest and leaves the oldest, at index 2.
  EXPECT_EQ(Ids(List("appId=listApp&page=2&perPage=2")["data"]), std::vector<std::string>{newest_first[2]});
  // Tags: either of the listed ones; blanks dropped; none left means no filter.
  EXPECT_EQ(Ids(List("appId=listApp&tags=t0,%20,%20t2%20")["data"]),
            (std::vector<std::string>{newest_first[0], newest_first[2]}));
  EXPECT_EQ(List("appId=listApp&tags=%20,%20")["totalHits"], 3);
  // No match: data is null.
  json none = List("appId=nobody");
  EXPECT_TRUE(none["data"].is_null());
  EXPECT_EQ(none["totalHits"], 0);

  // A JSON body, and the open storage listing.
  HttpAnswer j = PostJson("/assets/list", R"({"APPID":"listApp","tags":"t1","page":1,"perPage":5})");
  ASSERT_EQ(j.status, 200) << j.body;
  // The key was sent as APPID, so names in a JSON body are matched without regard to letter case.
  EXPECT_EQ(Ids(json::parse(j.body)["data"]), std::vector<std::string>{newest_first[1]});
  // The page is a string here. A form value is text and gets parsed, but in JSON the page has to
  // be a number.
  EXPECT_EQ(PostJson("/assets/list", R"({"appId":"listApp","page":"2"})").status, 400);
  HttpAnswer open = PostForm("/vl/storage/assets/list", "appId=listApp", false);
  EXPECT_EQ(open.status, 200);
  EXPECT_EQ(Ids(json::parse(open.body)["data"]), newest_first);
  // The same form without the pass is refused here, while the storage listing above accepted it.
  EXPECT_EQ(PostForm("/assets/list", "appId=listApp", false).status, 401);
  EXPECT_EQ(PostForm("/down/assets/list", "appId=listApp").status, 500);
}

TEST_F(AssetRoutesTest, RemoveDeletesTheListedAssets) {
  const std::string a = SaveAsset("app1", {}), b = SaveAsset("app1", {}), c = SaveAsset("app1", {});
  EXPECT_EQ(PostForm("/assets/remove", "assetIds=%20").status, 400);
  // The list holds a, a blank entry, b with blanks around it, and an id nobody has. Blanks are
  // trimmed or dropped, and the unknown id does not make the request fail.
  EXPECT_EQ(PostForm("/assets/remove", "assetIds=" + a + ",%20," + "%20" + b + "%20,unknown").status, 200);
  EXPECT_EQ(Ids(List("appId=app1")["data"]), std::vector<std::string>{c});
  // This route works on the failing store, so the 500 shows that a store error is not hidden
  // behind the tolerance for unknown ids.
  EXPECT_EQ(PostForm("/down/assets/remove", "assetIds=" + c).status, 500);
}

TEST_F(AssetRoutesTest, AddContentChecksThenAppendsOneBundlePerPlatform) {
  // The asset starts with one bundle, so the tests can tell appending from replacing and can also
  // try a platform that was there from the beginning.
  const std::string id = SaveAsset("app1", {{"uwp", "u.vldb", "uwp bytes"}});
  const std::string content = testing::TestBytes(6000, 3);
  struct Case {
    const char* name;
    std::vector<FormPart> parts;
    long status;
  } cases[] = {
      {"asset id blank", {Value("assetId", " "), Value("platform", "pc"), Bundle("pc", "m.vldb", content)}, 400},
      {"platform blank", {Value("assetId", id), Value("platform", ""), Bundle("pc", "m.vldb", content)}, 400},
      {"platform in upper case", {Value("assetId", id), Value("platform", "PC"), Bundle("PC", "m.vldb", content)}, 400},
      {"platform unknown", {Value("assetId", id), Value("platform", "linux"), Bundle("linux", "m.vldb", content)}, 400},
      {"no bundle part", {Value("assetId", id), Value("platform", "pc"), Bundle("ios", "m.vldb", content)}, 400},
      {"two bundle parts", {Value("assetId", id), Value("platform", "pc"), Bundle("pc", "a.vldb", content), Bundle("pc", "b.vldb", content)}, 400},
      {"not a bundle file", {Value("assetId", id), Value("platform", "pc"), Bundle("pc", "model.zip", content)}, 400},
      {"no such asset", {Value("assetId", "missing"), Value("platform", "pc"), Bundle("pc", "m.vldb", content)}, 500},
      {"upper-case extension", {Value("assetId", id), Value("platform", "pc"), Bundle("pc", "dir/sub\\Model.VLDB", content)}, 200},
      {"platform taken", {Value("assetId", id), Value("platform", "pc"), Bundle("pc", "again.vldb", content)}, 409},
      {"platform taken by the first bundle", {Value("assetId", id), Value("platform", "uwp"), Bundle("uwp", "u2.vldb", content)}, 409},
  };
  // The order of the rows matters: "platform taken" gets its 409 because the row before it added
  // the pc bundle. The parts are moved out, so each row can be sent once only.
  for (auto& c : cases) EXPECT_EQ(PostMultipart("/assets/content/add", std::move(c.parts)).status, c.status) << c.name;
  // The values are right, but the body is an ordinary form and so can hold no bundle file.
  EXPECT_EQ(PostForm("/assets/content/add", "assetId=" + id + "&platform=pc").status, 400);  // not multipart

  Asset a = LoadAsset(id);
  ASSERT_TRUE(a.Contents);
  // The bundle from the start and the one accepted row. None of the refused rows left an entry.
  ASSERT_EQ(a.Contents->size(), 2u);
  const AssetContent& pc = (*a.Contents)[1];
  EXPECT_EQ(pc.Platform, "pc");
  // The client's name was "dir/sub\Model.VLDB". Directories are cut off at either kind of slash,
  // while the letter case is kept even though the extension is compared without it.
  EXPECT_EQ(pc.BundleName, "Model.VLDB");
  EXPECT_EQ(pc.Version, 1);
  // Storing the same bytes again yields the same hash, since a hash depends on the content alone.
  // This gives the expected value without reading the bundle back.
  EXPECT_EQ(pc.BundleHash, StoreContent(content));
  EXPECT_EQ(pc.BundleSize, 6000);
  // The new bundle starts with an empty thumbnail list, not with an absent one.
  EXPECT_EQ(pc.Thumbnails, std::vector<std::string>{});
  EXPECT_EQ(pc.Description, "");
}

TEST_F(AssetRoutesTest, AddContentToAnAssetWithoutAContentListStartsIt) {
  const std::string id = "no-contents";
  // Inserted directly so that contents can be null. There is no list to append to, so the first
  // bundle has to create it.
  ASSERT_TRUE(store_->Insert(kAssetCollection, {{"_id", id}, {"appId", "app1"}, {"contents", nullptr}}).ok());
  EXPECT_EQ(PostMultipart("/assets/content/add", {Value("assetId", id), Value("platform", "ios"), Bundle("ios", "i.vldb", "x")}).status, 200);
  // The list just created takes part in the check for a taken platform like any other.
  EXPECT_EQ(PostMultipart("/assets/content/add", {Value("assetId", id), Value("platform", "ios"), Bundle("ios", "i.vldb", "x")}).status, 409);
  Asset a = LoadAsset(id);
  ASSERT_TRUE(a.Contents);
  ASSERT_EQ(a.Contents->size(), 1u);
  EXPECT_EQ((*a.Contents)[0].Platform, "ios");
}

TEST_F(AssetRoutesTest, FourPlatformsAddedAtOnceAllStay) {
  // Several assets, each receiving its four platforms from four clients at the same time.
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(SaveAsset("app1", {}));
  std::vector<std::thread> clients;
  // Six assets times four platforms make 24 slots, all allocated before the threads start. Each
  // thread writes to its own slots, so no lock is needed: asset 2 with platform 3 goes to 2 * 4 +
  // 3 = 11.
  std::vector<long> statuses(ids.size() * 4, 0);
  for (size_t p = 0; p < 4; ++p) {
    // p is copied because the loop changes it while the threads run. The rest is captured by
    // reference and outlives them, as they are joined within this function.
    clients.emplace_back([&, p] {
      const std::string platform = kBundlePlatforms[p];
      // All four clients walk the assets in the same order, which makes them likely to meet on the
      // same asset at the same time.
      for (size_t i = 0; i < ids.size(); ++i)
        statuses[i * 4 + p] = PostMultipart("/assets/content/add", {Value("assetId", ids[i]), Value("platform", platform),
                                                                     Bundle(platform, platform + ".vldb", platform + ids[i])})
                                  .status;
    });
  }
  // The statuses may be read only after every writer has finished.
  for (auto& t : clients) t.join();
  for (long s : statuses) EXPECT_EQ(s, 200);
  for (const auto& id : ids) {
    Asset a = LoadAsset(id);
    ASSERT_TRUE(a.Contents) << id;
    std::vector<std::string> platforms;
    for (const auto& c : *a.Contents) platforms.push_back(c.Platform);
    // The order of arrival differs from run to run, so the names are sorted before the comparison.
    // If one addition overwrote another, a platform would be missing here although its request was
    // answered with 200.
    std::sort(platforms.begin(), platforms.end());
    EXPECT_EQ(platforms, (std::vector<std::string>{"android", "ios", "pc", "uwp"})) << id;
  }
}

TEST_F(AssetRoutesTest, RemoveContentPullsThePlatform) {
  const std::string id = SaveAsset("app1", {{"uwp", "u.vldb", "u"}, {"pc", "p.vldb", "p"}});
  EXPECT_EQ(PostForm("/assets/content/remove", "assetId=" + id + "&platform=%20").status, 400);
  EXPECT_EQ(PostForm("/assets/content/remove", "assetId=&platform=pc").status, 400);
  EXPECT_EQ(PostForm("/assets/content/remove", "assetId=" + id + "&platform=pc").status, 200);
  EXPECT_EQ(PostForm("/assets/content/remove", "assetId=" + id + "&platform=ios").status, 200);  // none: fine
  // A missing asset is an error, whereas a missing platform on an existing asset is not.
  EXPECT_EQ(PostForm("/assets/content/remove", "assetId=missing&platform=pc").status, 500);
  Asset a = LoadAsset(id);
  ASSERT_TRUE(a.Contents);
  ASSERT_EQ(a.Contents->size(), 1u);
  // The removal for ios matched nothing and must not have touched the remaining bundle.
  EXPECT_EQ((*a.Contents)[0].Platform, "uwp");
}

TEST_F(AssetRoutesTest, TagUpdateReplacesTheTagsAsSplit) {
  const std::string id = SaveAsset("app1", {}, {"old"});
  // Remembered in order to show below that a change of tags does not count as a modification.
  const int64_t modified = LoadAsset(id).LastModifyTime;
  EXPECT_EQ(PostForm("/assets/tag/update", "assetId=" + id + "&tags=%20").status, 400);
  EXPECT_EQ(PostForm("/assets/tag/update", "assetId=%20&tags=a").status, 400);
  EXPECT_EQ(PostForm("/assets/tag/update", "assetId=" + id + "&tags=a,%20b,,c").status, 200);
  EXPECT_EQ(PostForm("/assets/tag/update", "assetId=missing&tags=a").status, 500);
  Asset a = LoadAsset(id);
  // The value is split at the commas and nothing more: " b" keeps its blank and the empty entry
  // stays. The tag filter of the listing, in contrast, trims its entries and drops the blank ones.
  EXPECT_EQ(a.Tags, (std::vector<std::string>{"a", " b", "", "c"}));
  EXPECT_EQ(a.LastModifyTime, modified);
}

TEST_F(AssetRoutesTest, CoverRemovalDropsEachMatchWithItsThumbnail) {
  struct Case {
    const char* name;
    std::vector<std::string> covers, thumbnails;
    std::string remove;
    std::vector<std::string> want_covers, want_thumbnails;
  } cases[] = {
      {"other letter case", {"c1", "Cover2", "c3"}, {"t1", "t2", "t3"}, "COVER2", {"c1", "c3"}, {"t1", "t3"}},
      {"two matches", {"x", "c1", "X", "c2"}, {"tx1", "t1", "tx2", "t2"}, "x", {"c1", "c2"}, {"t1", "t2"}},
      {"no match", {"c1"}, {"t1"}, "c9", {"c1"}, {"t1"}},
      {"fewer thumbnails than covers", {"c1", "c2"}, {"t1"}, "c2", {"c1"}, {"t1"}},
      {"more thumbnails than covers", {"c1"}, {"t1", "extra"}, "c1", {}, {"extra"}},
  };
  // Covers are matched without regard to letter case, and the thumbnail at the same index goes
  // with each match. Removing "x" from x, c1, X, c2 drops indexes 0 and 2, and with them tx1 and
  // tx2. In the fourth row c2 stands at index 1, where there is no thumbnail, so t1 stays.
  for (const auto& c : cases) {
    const std::string id = SaveAsset("app1", {}, {}, c.covers, c.thumbnails);
    const int64_t modified = LoadAsset(id).LastModifyTime;
    // The row without a match expects 200 as well: an unknown cover is no error, but an unknown
    // asset is, as the check after the loop shows.
    EXPECT_EQ(PostForm("/assets/cover/remove", "assetId=" + id + "&coverId=" + c.remove).status, 200) << c.name;
    Asset a = LoadAsset(id);
    EXPECT_EQ(a.Covers, c.want_covers) << c.name;
    EXPECT_EQ(a.Thumbnails, c.want_thumbnails) << c.name;
    // Removing a cover leaves the modification time alone, even when something was removed.
    EXPECT_EQ(a.LastModifyTime, modified) << c.name;
  }
  EXPECT_EQ(PostForm("/assets/cover/remove", "assetId=missing&coverId=c1").status, 500);
  EXPECT_EQ(PostForm("/assets/cover/remove", "assetId=x&coverId=%20").status, 400);
  EXPECT_EQ(PostForm("/assets/cover/remove", "assetId=&coverId=c1").status, 400);
  EXPECT_EQ(PostForm("/down/assets/cover/remove", "assetId=x&coverId=c1").status, 500);
}

TEST_F(AssetRoutesTest, CoverRemovalRacingCoverAdditionsLosesNothing) {
  // Covers old0..old19 are removed one by one over HTTP while new covers are appended the
  // way a cover upload appends them (one $push of both lists).
  std::vector<std::string> old_covers, old_thumbnails;
  // The covers and thumbnails are numbered alike, so a pair that came apart could be recognised in
  // the final lists.
  for (int i = 0; i < 20; ++i) {
    old_covers.push_back("old" + std::to_string(i));
    old_thumbnails.push_back("oldthumb" + std::to_string(i));
  }
  const std::string id = SaveAsset("app1", {}, {}, old_covers, old_thumbnails);
  std::vector<std::string> new_covers, new_thumbnails;
  for (int i = 0; i < 40; ++i) {
    new_covers.push_back("new" + std::to_string(i));
    new_thumbnails.push_back("newthumb" + std::to_string(i));
  }
  std::thread adder([&] {
    for (size_t i = 0; i < new_covers.size(); ++i) {
      // A new model with just the store and the id is enough, because the update names its
      // document by id and the asset is never loaded.
      Asset a;
      a.SetStorageEngine(store_);
      a.ID = id;
      // Both lists grow in one update. Covers and thumbnails are paired by index, so two separate
      // updates would let a removal in between see a cover without its thumbnail.
      EXPECT_TRUE(a.Update({{"$push", {{"covers", new_covers[i]}, {"thumbnails", new_thumbnails[i]}}}}).ok());
    }
  });
  // The removals run on this thread while the adder is at work. A removal that wrote back lists it
  // had read earlier would lose any cover appended in the meantime.
  for (const auto& c : old_covers) EXPECT_EQ(PostForm("/assets/cover/remove", "assetId=" + id + "&coverId=" + c).status, 200);
  adder.join();
  Asset a = LoadAsset(id);
  // All 40 new covers must be there in the order they were added, and none of the 20 old ones.
  // Both a lost addition and a removal that was undone would show here.
  EXPECT_EQ(a.Covers, new_covers);
  EXPECT_EQ(a.Thumbnails, new_thumbnails);
}

TEST_F(AssetRoutesTest, MetaUpdateEditsTheModelTheCategoryNames) {
  const std::string id = "meta-id";
  // The starting time of 1 is smaller than any real clock reading, so a later check can tell
  // whether the time was written.
  for (const char* c : {kAssetCollection, kRecordingCollection, kSingleFileCollection})
    ASSERT_TRUE(store_->Insert(c, {{"_id", id}, {"name", "n0"}, {"description", "d0"}, {"lastModifyTime", 1}}).ok());
  // Reads the document afresh on each call, so each check sees the state after the latest request.
  auto doc = [&](const char* collection) {
    store::Document d;
    EXPECT_TRUE(store_->Get(collection, id, &d).ok());
    return d;
  };
  // "recording" is a single-file category: it edits the single file, not the recording.
  EXPECT_EQ(PostForm("/resources/meta/update", "id=" + id + "&category=recording&name=single&description=").status, 200);
  EXPECT_EQ(doc(kSingleFileCollection)["name"], "single");
  // An empty description means leave it as it is, so this route cannot clear a field.
  EXPECT_EQ(doc(kSingleFileCollection)["description"], "d0");
  EXPECT_EQ(doc(kRecordingCollection)["name"], "n0");
  EXPECT_EQ(PostForm("/resources/meta/update", "id=" + id + "&category=record&name=%20%20&description=%20rec%20").status, 200);
  // A name made of blanks is ignored like an empty one.
  EXPECT_EQ(doc(kRecordingCollection)["name"], "n0");
  // Blanks around a real value are not trimmed. They matter only in deciding whether there is a
  // value at all.
  EXPECT_EQ(doc(kRecordingCollection)["description"], " rec ");
  EXPECT_GT(doc(kRecordingCollection)["lastModifyTime"].get<int64_t>(), 1);
  // The query's value comes before the body's.
  HttpAnswer a = Fetch(HttpCall{"POST", base_ + "/resources/meta/update?name=fromQuery",
                                {"X-Test-Pass: yes", "Content-Type: application/x-www-form-urlencoded"},
                                "id=" + id + "&category=asset&name=fromBody", {}});
  EXPECT_EQ(a.status, 200);
  // The id and the category came from the body and the name from the query, so values from both
  // places are combined, and the query wins where both have one.
  EXPECT_EQ(doc(kAssetCollection)["name"], "fromQuery");
  EXPECT_EQ(doc(kAssetCollection)["description"], "d0");

  // Editing an unknown id is answered with 200, while a blank id or category is refused.
  EXPECT_EQ(PostForm("/resources/meta/update", "id=nobody&category=asset&name=x").status, 200);
  EXPECT_EQ(PostForm("/resources/meta/update", "id=%20&category=asset&name=x").status, 400);
  EXPECT_EQ(PostForm("/resources/meta/update", "id=x&category=&name=x").status, 400);
}

}  // namespace
}  // namespace velmora::content
