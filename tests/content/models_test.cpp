// The content models over the embedded store: listings and paging, tag and metadata
// updates (also on missing ids), null versus empty lists in the stored and JSON forms,
// the asset platform listing and the index set.
#include <map>
#include <thread>

#include "content/app_models.h"
#include "content/content_models.h"
#include "content_fixture.h"

namespace velmora::content {
namespace {

using nlohmann::json;

// Adds two helpers to the store fixture: one saves a file through the model, the other reads the
// raw document past the model, so that tests can compare what was written with what the model
// reads back.
class ContentModelsTest : public testing::StoreFixture {
 protected:
  // The modified time doubles as the name: 1 gives "file1", which later checks rely on. Tags left
  // out stay unset, which is different from an empty list.
  SingleFile NewFile(const std::string& app, const std::string& category, int64_t modified, StringList tags = {}) {
    SingleFile f;
    f.engine = store_;
    f.ID = NewContentId();
    f.AppId = app;
    f.Category = category;
    f.Name = "file" + std::to_string(modified);
    f.Tags = std::move(tags);
    f.CreateTime = f.LastModifyTime = modified;
    EXPECT_TRUE(f.Save().ok());
    return f;
  }

  // Reads the document directly from the store, so null, missing and empty values can be told
  // apart before FromDocument treats them.
  json Stored(const char* collection, const std::string& id) {
    json doc;
    EXPECT_TRUE(store_->Get(collection, id, &doc).ok());
    return doc;
  }
};

TEST_F(ContentModelsTest, ListingPagesNewestChangeFirst) {
  for (int64_t t = 1; t <= 31; ++t) NewFile("demo", "video", t);
  // This file and the next are newer than all that should match, so a filter that let them through
  // would put them at the top of page 1 and raise the total above 31.
  NewFile("demo", "audio", 100);  // another category
  NewFile("other", "video", 101);  // another application
  // With 31 matches and 15 a page there are 3 pages: page 1 holds times 31 to 17, page 2 holds 16
  // to 2 and page 3 only 1. With 4 a page, 31 / 4 rounds up to 8. In the last row the offset (2^62
  // - 1) * 4 is beyond int64; it must give an empty page and not wrap round to some valid
  // position.
  struct Case {
    int64_t page, perPage, totalPage;
    std::vector<int64_t> times;  // lastModifyTime of the answered documents
  } cases[] = {
      {2, 15, 3, {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2}},
      {3, 15, 3, {1}},
      {4, 15, 3, {}},
      {1, 31, 1, {}},
      {1, 30, 2, {}},
      {2, 30, 2, {1}},
      {int64_t{1} << 62, 4, 8, {}},  // an offset that does not fit: past every document
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.page) + "/" + std::to_string(c.perPage));
    SingleFile q;
    q.engine = store_;
    q.AppId = "demo";
    q.Category = "video";
    Paging<SingleFile> p;
    ASSERT_TRUE(q.List(c.page, c.perPage, &p).ok());
    EXPECT_EQ(p.page, c.page);
    EXPECT_EQ(p.perPage, c.perPage);
    EXPECT_EQ(p.totalPage, c.totalPage);
    EXPECT_EQ(p.totalHits, 31);
    // For the two rows with a full first page only the number of documents is checked. Their empty
    // times list is a filler and not the expected result, so the loop must go on before the
    // comparison below.
    if (c.perPage == 31) {
      EXPECT_EQ(p.data.size(), 31u);
      continue;
    }
    if (c.perPage == 30 && c.page == 1) {
      EXPECT_EQ(p.data.size(), 30u);
      continue;
    }
    std::vector<int64_t> times;
    for (const auto& f : p.data) times.push_back(f.LastModifyTime);
    EXPECT_EQ(times, c.times);
    // size() is 0 for null as well as for [], so this line does not tell the two apart on an empty
    // page; the next test does.
    json j = p.ToJson();
    EXPECT_EQ(j["data"].size(), c.times.size());
  }
}

TEST_F(ContentModelsTest, EmptyListingsCountPagesAndSendTheirDataByModel) {
  // With no hits the page count depends on the page size. Both rows fit (hits - 1) / perPage + 1
  // with division cutting toward zero: -1 / 15 is 0, giving 1 page, and -1 / 1 is -1, giving 0.
  // Rounding up in another way would change these answers.
  struct Case {
    int64_t perPage, totalPage;
  } cases[] = {{15, 1}, {1, 0}};
  for (const auto& c : cases) {
    SingleFile f;
    f.engine = store_;
    f.AppId = "none";
    Paging<SingleFile> pf;
    ASSERT_TRUE(f.List(1, c.perPage, &pf).ok());
    EXPECT_EQ(pf.totalPage, c.totalPage);
    EXPECT_EQ(pf.totalHits, 0);
    // An empty file listing sends [], while assets and recordings below send null. Clients see
    // this difference, so a shared serialisation must keep it per model.
    EXPECT_EQ(pf.ToJson()["data"], json::array());

    Asset a;
    a.engine = store_;
    Paging<Asset> pa;
    ASSERT_TRUE(a.List(1, c.perPage, &pa).ok());
    EXPECT_EQ(pa.totalPage, c.totalPage);
    EXPECT_TRUE(pa.ToJson()["data"].is_null());

    Recording r;
    r.engine = store_;
    Paging<Recording> pr;
    ASSERT_TRUE(r.List(1, c.perPage, &pr).ok());
    EXPECT_TRUE(pr.ToJson()["data"].is_null());
  }
  SingleFile f;
  f.engine = store_;
  Paging<SingleFile> p;
  // Pages count from 1, and a page size of 0 is refused before it can be used as a divisor.
  EXPECT_TRUE(f.List(0, 15, &p).IsInvalidArgument());
  EXPECT_TRUE(f.List(1, 0, &p).IsInvalidArgument());
}

TEST_F(ContentModelsTest, TagFilterMatchesAnyCleanedTag) {
  NewFile("demo", "video", 1, std::vector<std::string>{"a"});
  NewFile("demo", "video", 2, std::vector<std::string>{"b", "c"});
  NewFile("demo", "video", 3, std::vector<std::string>{"c"});
  NewFile("demo", "video", 4);
  // CleanTags trims each tag and drops the blank ones; if nothing is left the result is unset,
  // which means no filter at all. So {"a", " ", "b"} finds the files tagged "a" and "b, c", 2
  // hits, while a list of blanks finds all 4, including the file without tags.
  struct Case {
    std::vector<std::string> raw;
    StringList cleaned;
    int64_t hits;
  } cases[] = {
      {{"a", " ", "b"}, std::vector<std::string>{"a", "b"}, 2},
      {{" a ", "", "\t"}, std::vector<std::string>{"a"}, 1},
      {{" ", "", " \n"}, std::nullopt, 4},
      {{}, std::nullopt, 4},
  };
  for (const auto& c : cases) {
    SingleFile q;
    q.engine = store_;
    q.AppId = "demo";
    q.Category = "video";
    q.Tags = CleanTags(c.raw);
    EXPECT_EQ(q.Tags, c.cleaned);
    // Starts at a value no count can have, so a Count that succeeds without writing its result is
    // noticed.
    int64_t n = -1;
    ASSERT_TRUE(q.Count(&n).ok());
    EXPECT_EQ(n, c.hits);
  }
}

TEST_F(ContentModelsTest, TagAndMetaUpdatesOnAStoredDocument) {
  SingleFile f = NewFile("demo", "video", 1, std::vector<std::string>{"x"});
  f.Description = "old";
  // Setting the field above changes only the record in memory; this writes the description to the
  // store, where the metadata checks further down need it.
  ASSERT_TRUE(f.Update({{"$set", {{"description", "old"}}}}).ok());

  // Tags are added as a set: "x" is already there and is not repeated, and new ones follow in the
  // order given.
  ASSERT_TRUE(f.AddTags({"x", "y", "z"}).ok());
  // A second record is used for reading, so the checks see what the store holds and not what f
  // happens to have in memory.
  SingleFile got;
  got.engine = store_;
  got.ID = f.ID;
  ASSERT_TRUE(got.Get().ok());
  EXPECT_EQ(got.Tags, (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_GT(got.LastModifyTime, 1);

  // Puts a small known time in place, past the model, so that the next change is seen to move it
  // without waiting for the clock.
  ASSERT_TRUE(store_->Update(kSingleFileCollection, f.ID, {{"$set", {{"lastModifyTime", 5}}}}).ok());
  ASSERT_TRUE(f.RemoveTags({"y", "absent"}).ok());
  ASSERT_TRUE(got.Get().ok());
  EXPECT_EQ(got.Tags, (std::vector<std::string>{"x", "z"}));
  EXPECT_GT(got.LastModifyTime, 5);

  ASSERT_TRUE(store_->Update(kSingleFileCollection, f.ID, {{"$set", {{"lastModifyTime", 5}}}}).ok());
  // Removing a tag the file does not have still counts as a change and moves the modified time.
  ASSERT_TRUE(f.RemoveTags({"absent"}).ok());
  ASSERT_TRUE(got.Get().ok());
  EXPECT_GT(got.LastModifyTime, 5);

  // A name of white space only means "leave it as it is", so "file1" stays. A value that is not
  // blank is stored as given, with its outer spaces.
  ASSERT_TRUE(f.UpdateResourceMeta("  \t", " new description ").ok());
  ASSERT_TRUE(got.Get().ok());
  EXPECT_EQ(got.Name, "file1");
  EXPECT_EQ(got.Description, " new description ");
  // The other way round: the empty description keeps the stored one, and the new name is not
  // trimmed.
  ASSERT_TRUE(f.UpdateResourceMeta(" renamed ", "").ok());
  ASSERT_TRUE(got.Get().ok());
  EXPECT_EQ(got.Name, " renamed ");
  EXPECT_EQ(got.Description, " new description ");
}

TEST_F(ContentModelsTest, UpdatesOnMissingIdsSucceedAndChangeNothing) {
  SingleFile f;
  Asset a;
  Recording r;
  f.engine = a.engine = r.engine = store_;
  f.ID = a.ID = r.ID = "missing";
  // The three models are driven through their shared tag interface, each paired with the
  // collection it writes to.
  std::vector<std::pair<const char*, TagOperation*>> tagged = {
      {kSingleFileCollection, &f}, {kAssetCollection, &a}, {kRecordingCollection, &r}};
  for (auto [collection, op] : tagged) {
    EXPECT_TRUE(op->AddTags({"a"}).ok()) << collection;
    EXPECT_TRUE(op->RemoveTags({"a"}).ok()) << collection;
    // A cast across to the model's other interface. It yields null for a model that does not
    // implement it, so a model added to this list must have both.
    EXPECT_TRUE(dynamic_cast<ResourceMetaOperation*>(op)->UpdateResourceMeta("n", "d").ok()) << collection;
    // Nothing may be created as a side effect: an update that inserts when the id is missing would
    // leave a stub document here.
    EXPECT_EQ(CountDocs(collection), 0) << collection;
  }
  // Unlike the tag and metadata updates above, direct reads, deletes and updates do report a
  // missing id.
  EXPECT_TRUE(f.Get().IsNotFound());
  EXPECT_TRUE(f.Delete().IsNotFound());
  EXPECT_TRUE(f.Update({{"$set", {{"name", "x"}}}}).IsNotFound());
  EXPECT_TRUE(a.GetAsset().IsNotFound());
  EXPECT_TRUE(r.GetRecording().IsNotFound());
  // Starts as true so that the check below fails if CheckExists leaves its result untouched.
  bool exists = true;
  ASSERT_TRUE(f.CheckExists(&exists).ok());
  EXPECT_FALSE(exists);
}

TEST_F(ContentModelsTest, NullAndEmptyListsStayApartInBothForms) {
  SingleFile f;
  f.engine = store_;
  f.ID = NewContentId();
  // Covers is set but empty and Thumbnails is left unset; the test follows this pair through the
  // store and into the JSON form.
  f.Covers = std::vector<std::string>{};
  f.Tags = std::vector<std::string>{"t"};
  f.Meta = std::map<std::string, std::string>{};
  ASSERT_TRUE(f.Save().ok());  // Thumbnails never set

  json stored = Stored(kSingleFileCollection, f.ID);
  EXPECT_EQ(stored["covers"], json::array());
  // contains is checked first because operator[] on a json that is not const adds a missing key as
  // null, which would hide a field that was left out.
  EXPECT_TRUE(stored.contains("thumbnails"));
  EXPECT_TRUE(stored["thumbnails"].is_null());
  EXPECT_EQ(stored["meta"], json::object());

  SingleFile got;
  got.engine = store_;
  got.ID = f.ID;
  ASSERT_TRUE(got.Get().ok());
  EXPECT_EQ(got.Covers, std::vector<std::string>{});
  EXPECT_FALSE(got.Thumbnails.has_value());
  json j = got.ToJson();
  // The stored key "_id" becomes "id" in the JSON form, and the two must not appear together.
  EXPECT_EQ(j["id"], f.ID);
  EXPECT_FALSE(j.contains("_id"));
  EXPECT_EQ(j["covers"], json::array());
  EXPECT_TRUE(j["thumbnails"].is_null());
  EXPECT_EQ(j["tags"], json::array({"t"}));

  Asset a;
  a.engine = store_;
  a.ID = NewContentId();
  // The values are platform, bundle name, version, bundle hash, thumbnails, bundle size and
  // description. They are matched by position, so reordering the fields of AssetContent would
  // break this without always failing to compile.
  a.Contents = std::vector<AssetContent>{{"ios", "b.bundle", 1, "h", std::vector<std::string>{}, 9, ""}};
  ASSERT_TRUE(a.Save().ok());
  json as = Stored(kAssetCollection, a.ID);
  EXPECT_EQ(as["contents"][0]["thumbnails"], json::array());
  EXPECT_TRUE(as["covers"].is_null());

  Recording empty;  // no id: the JSON form leaves it out
  EXPECT_FALSE(empty.ToJson().contains("id"));
  EXPECT_TRUE(empty.ToJson()["tags"].is_null());
}

TEST_F(ContentModelsTest, AssetPlatformListingKeepsAllContents) {
  // The {} in fifth place leaves the thumbnails unset.
  auto content = [](const char* platform) { return AssetContent{platform, "b", 1, "h", {}, 1, ""}; };
  // The asset with only "uwp" lies between the two others in time, so a listing for "ios" has to
  // skip over it.
  struct Row {
    std::vector<AssetContent> contents;
    int64_t modified;
  } rows[] = {{{content("ios"), content("uwp")}, 3}, {{content("uwp")}, 2}, {{content("ios")}, 1}};
  for (auto& row : rows) {
    Asset a;
    a.engine = store_;
    a.ID = NewContentId();
    a.AppId = "demo";
    a.Contents = row.contents;
    a.LastModifyTime = row.modified;
    ASSERT_TRUE(a.Save().ok());
  }
  Asset q;
  q.engine = store_;
  q.AppId = "demo";
  Paging<Asset> p;
  // The platform chooses whole assets and does not trim them: the newest hit still carries its
  // "uwp" content next to the "ios" one. The second hit is the asset with time 1, since the one
  // with time 2 has no "ios" content.
  ASSERT_TRUE(q.ListPlatform(1, 15, "ios", &p).ok());
  EXPECT_EQ(p.totalHits, 2);
  ASSERT_EQ(p.data.size(), 2u);
  ASSERT_TRUE(p.data[0].Contents.has_value());
  EXPECT_EQ(p.data[0].Contents->size(), 2u);
  EXPECT_EQ((*p.data[0].Contents)[1].Platform, "uwp");
  EXPECT_EQ(p.data[1].LastModifyTime, 1);
  int64_t n = 0;
  // A platform nobody has is a successful count of 0. The plain Count that follows ignores
  // platforms and finds all 3.
  ASSERT_TRUE(q.CountPlatform("android", &n).ok());
  EXPECT_EQ(n, 0);
  ASSERT_TRUE(q.Count(&n).ok());
  EXPECT_EQ(n, 3);
}

TEST_F(ContentModelsTest, RecordingsListAllAndDeleteByIds) {
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    Recording r;
    r.engine = store_;
    r.ID = NewContentId();
    // Two applications are used to show that ListAll goes across them.
    r.AppId = i == 0 ? "a" : "b";
    ASSERT_TRUE(r.Save().ok());
    ids.push_back(r.ID);
  }
  Recording r;
  r.engine = store_;
  std::vector<Recording> all;
  ASSERT_TRUE(r.ListAll(&all).ok());
  EXPECT_EQ(all.size(), 3u);
  // The unknown id is passed over and does not keep the other two from being deleted.
  ASSERT_TRUE(r.DeleteIds({ids[0], ids[2], "never"}).ok());
  // An empty list must delete nothing. If it turned into an empty filter it would match every
  // recording; the next listing, which still finds one, would show that.
  ASSERT_TRUE(r.DeleteIds({}).ok());
  // The vector holds three recordings from before and must be replaced, not added to.
  ASSERT_TRUE(r.ListAll(&all).ok());
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].ID, ids[1]);
  r.ID = ids[1];
  ASSERT_TRUE(r.Delete().ok());
  EXPECT_EQ(CountDocs(kRecordingCollection), 0);
}

TEST_F(ContentModelsTest, SaveFailureIsReturned) {
  SingleFile f = NewFile("demo", "video", 1);
  // Save inserts and does not overwrite, so saving the same id again is an error. Changes to a
  // stored file go through Update.
  EXPECT_TRUE(f.Save().IsDuplicateKey());
  // Swapping the engine sends the same record to the failing store; the store's own message has to
  // reach the caller unchanged.
  f.engine = std::make_shared<testing::FailingStore>();
  EXPECT_EQ(f.Save().message(), "store is down");
}

TEST_F(ContentModelsTest, IndexesAreIdempotentAndUniqueWhereSaid) {
  ASSERT_TRUE(EnsureIndexes(*store_).ok());
  // The second call must succeed on indexes that are already there, as would happen each time an
  // existing store is opened and set up again.
  ASSERT_TRUE(EnsureIndexes(*store_).ok());
  // The two documents of a row differ only in "_id", so the second can be refused only by the
  // unique index on the remaining fields: application and category for tags, name for
  // applications, application and room name for anchors.
  struct Case {
    const char* collection;
    json first, second;
  } cases[] = {
      {kTagCollection, {{"_id", "t1"}, {"appId", "a"}, {"category", "c"}}, {{"_id", "t2"}, {"appId", "a"}, {"category", "c"}}},
      {kAppCollection, {{"_id", "a1"}, {"appName", "n"}}, {{"_id", "a2"}, {"appName", "n"}}},
      {kAnchorCollection, {{"_id", "r1"}, {"appId", "a"}, {"roomName", "r"}}, {{"_id", "r2"}, {"appId", "a"}, {"roomName", "r"}}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(store_->Insert(c.collection, c.first).ok()) << c.collection;
    EXPECT_TRUE(store_->Insert(c.collection, c.second).IsDuplicateKey()) << c.collection;
  }
  testing::FailingStore failing;
  EXPECT_EQ(EnsureIndexes(failing).message(), "store is down");
}

// ---- the stored and JSON forms byte for byte

TEST(ContentModelForms, KeepTheirBytes) {
  // The record mixes the three states of a list: Covers with an entry, Tags set but empty,
  // Thumbnails unset. They must come out as ["c1"], [] and null.
  SingleFile file;
  file.ID = "f1";
  file.Name = "n";
  file.Description = "d";
  file.Size = 10;
  file.OwnerId = "o";
  file.AppId = "a";
  file.ContentType = "video/mp4";
  file.Extension = ".mp4";
  file.Category = "c";
  file.Hash = "h";
  file.Covers = std::vector<std::string>{"c1"};
  file.IsPublished = true;
  file.Tags = std::vector<std::string>{};
  file.Meta = std::map<std::string, std::string>{{"k", "v"}};
  file.CreateTime = 1;
  file.LastModifyTime = 2;

  Asset asset;
  asset.ID = "s1";
  asset.Name = "n";
  asset.Client = "hl";
  // One content has no thumbnails and the other has one, so both null and a list appear inside
  // nested documents too.
  asset.Contents = std::vector<AssetContent>{{"ios", "b.bundle", 3, "bh", std::nullopt, 9, "x"},
                                             {"uwp", "", 0, "", std::vector<std::string>{"t"}, 0, ""}};
  asset.LastModifyTime = 5;

  Recording rec;
  rec.ID = "r1";
  rec.RecorderId = "me";
  rec.Duration = 60;
  rec.HlsM3u8File = "index.m3u8";
  rec.ModelOffset = 7;
  rec.Tags = std::vector<std::string>{"a", "b"};

  Apps app;
  app.Id = "app1";
  app.AppName = "Demo";
  app.Posters = std::vector<std::string>{"p"};
  // The values are room id, name, description, meta and creation time, in that order. The set but
  // empty meta must be written as {}.
  app.Rooms = std::vector<AppRoom>{{"r1", "Room", "big", std::map<std::string, std::string>{}, 7}};
  app.CreateTime = 1;

  struct Tags tags;
  tags.Id = "t1";
  tags.AppId = "a";
  tags.Category = "c";
  tags.Tags = std::vector<std::string>{"x"};
  struct Tags no_tags;

  ImageMeta image;
  image.ImageId = "i1";
  image.ImageName = "a.png";
  image.ImageExt = ".png";
  image.ImageMime = "image/png";
  image.ImageHash = "h";
  image.CreateTime = 3;

  // The library's default object type sorts its keys, so the expected texts are in that order:
  // "_id" comes before the letters, while "id" falls between "hash" and "isPublished". An empty id
  // is left out of both forms. A room is the exception: it has no separate stored form here, its
  // two columns are two different rooms, and an empty roomId is still written.
  struct Case {
    const char* name;
    json stored, sent;
    const char* want_stored;
    const char* want_sent;
  } cases[] = {
      {"single file", file.ToDocument(), file.ToJson(),
       R"({"_id":"f1","appId":"a","category":"c","contentType":"video/mp4","covers":["c1"],"createTime":1,)"
       R"("description":"d","extension":".mp4","hash":"h","isPublished":true,"lastModifyTime":2,"meta":{"k":"v"},)"
       R"("name":"n","ownerId":"o","size":10,"tags":[],"thumbnails":null})",
       R"({"appId":"a","category":"c","contentType":"video/mp4","covers":["c1"],"createTime":1,)"
       R"("description":"d","extension":".mp4","hash":"h","id":"f1","isPublished":true,"lastModifyTime":2,"meta":{"k":"v"},)"
       R"("name":"n","ownerId":"o","size":10,"tags":[],"thumbnails":null})"},
      {"empty single file", SingleFile().ToDocument(), SingleFile().ToJson(),
       R"({"appId":"","category":"","contentType":"","covers":null,"createTime":0,"description":"","extension":"",)"
       R"("hash":"","isPublished":false,"lastModifyTime":0,"meta":null,"name":"","ownerId":"","size":0,"tags":null,)"
       R"("thumbnails":null})",
       R"({"appId":"","category":"","contentType":"","covers":null,"createTime":0,"description":"","extension":"",)"
       R"("hash":"","isPublished":false,"lastModifyTime":0,"meta":null,"name":"","ownerId":"","size":0,"tags":null,)"
       R"("thumbnails":null})"},
      {"asset", asset.ToDocument(), asset.ToJson(),
       R"({"_id":"s1","appId":"","client":"hl","contents":[{"bundleHash":"bh","bundleName":"b.bundle","bundleSize":9,)"
       R"("description":"x","platform":"ios","thumbnails":null,"version":3},{"bundleHash":"","bundleName":"",)"
       R"("bundleSize":0,"description":"","platform":"uwp","thumbnails":["t"],"version":0}],"covers":null,)"
       R"("createTime":0,"description":"","isPublished":false,"lastModifyTime":5,"meta":null,"name":"n","ownerId":"",)"
       R"("tags":null,"thumbnails":null})",
       R"({"appId":"","client":"hl","contents":[{"bundleHash":"bh","bundleName":"b.bundle","bundleSize":9,)"
       R"("description":"x","platform":"ios","thumbnails":null,"version":3},{"bundleHash":"","bundleName":"",)"
       R"("bundleSize":0,"description":"","platform":"uwp","thumbnails":["t"],"version":0}],"covers":null,)"
       R"("createTime":0,"description":"","id":"s1","isPublished":false,"lastModifyTime":5,"meta":null,"name":"n",)"
       R"("ownerId":"","tags":null,"thumbnails":null})"},
      {"empty asset", Asset().ToDocument(), Asset().ToJson(),
       R"({"appId":"","client":"","contents":null,"covers":null,"createTime":0,"description":"","isPublished":false,)"
       R"("lastModifyTime":0,"meta":null,"name":"","ownerId":"","tags":null,"thumbnails":null})",
       R"({"appId":"","client":"","contents":null,"covers":null,"createTime":0,"description":"","isPublished":false,)"
       R"("lastModifyTime":0,"meta":null,"name":"","ownerId":"","tags":null,"thumbnails":null})"},
      {"recording", rec.ToDocument(), rec.ToJson(),
       R"({"_id":"r1","appId":"","client":"","covers":null,"createTime":0,"description":"","duration":60,)"
       R"("hlsM3u8File":"index.m3u8","hlsSubLocation":"","isPublished":false,"lastModifyTime":0,"meta":null,)"
       R"("modelHash":"","modelName":"","modelOffset":7,"modelSize":0,"name":"","originalModelName":"",)"
       R"("originalVideoName":"","recordTime":0,"recorderId":"me","size":0,"tags":["a","b"],"thumbnails":null,)"
       R"("videoHash":"","videoName":"","videoSize":0})",
       R"({"appId":"","client":"","covers":null,"createTime":0,"description":"","duration":60,)"
       R"("hlsM3u8File":"index.m3u8","hlsSubLocation":"","id":"r1","isPublished":false,"lastModifyTime":0,"meta":null,)"
       R"("modelHash":"","modelName":"","modelOffset":7,"modelSize":0,"name":"","originalModelName":"",)"
       R"("originalVideoName":"","recordTime":0,"recorderId":"me","size":0,"tags":["a","b"],"thumbnails":null,)"
       R"("videoHash":"","videoName":"","videoSize":0})"},
      {"application", app.ToDocument(), app.ToJson(),
       R"({"_id":"app1","appName":"Demo","appRooms":[{"createTime":7,"description":"big","meta":{},"name":"Room",)"
       R"("roomId":"r1"}],"createTime":1,"lastModifyTime":0,"meta":null,"posters":["p"]})",
       R"({"appName":"Demo","appRooms":[{"createTime":7,"description":"big","meta":{},"name":"Room",)"
       R"("roomId":"r1"}],"createTime":1,"id":"app1","lastModifyTime":0,"meta":null,"posters":["p"]})"},
      {"empty application", Apps().ToDocument(), Apps().ToJson(),
       R"({"appName":"","appRooms":null,"createTime":0,"lastModifyTime":0,"meta":null,"posters":null})",
       R"({"appName":"","appRooms":null,"createTime":0,"lastModifyTime":0,"meta":null,"posters":null})"},
      {"room", AppRoom{"r", "", "", std::nullopt, 0}.ToJson(), AppRoom().ToJson(),
       R"({"createTime":0,"description":"","meta":null,"name":"","roomId":"r"})",
       R"({"createTime":0,"description":"","meta":null,"name":"","roomId":""})"},
      {"tags", tags.ToDocument(), tags.ToJson(),
       R"({"_id":"t1","appId":"a","category":"c","createTime":0,"lastModifyTime":0,"tags":["x"]})",
       R"({"appId":"a","category":"c","createTime":0,"id":"t1","lastModifyTime":0,"tags":["x"]})"},
      {"empty tags", no_tags.ToDocument(), no_tags.ToJson(),
       R"({"appId":"","category":"","createTime":0,"lastModifyTime":0,"tags":null})",
       R"({"appId":"","category":"","createTime":0,"lastModifyTime":0,"tags":null})"},
      {"image", image.ToDocument(), image.ToJson(),
       R"({"_id":"i1","createTime":3,"imageExt":".png","imageHash":"h","imageMime":"image/png","imageName":"a.png",)"
       R"("lastModifyTime":0})",
       R"({"createTime":3,"id":"i1","imageExt":".png","imageHash":"h","imageMime":"image/png","imageName":"a.png",)"
       R"("lastModifyTime":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The text is compared and not the json value, because json treats 1 and 1.0 as equal and a
    // changed number type would pass unnoticed.
    EXPECT_EQ(c.stored.dump(), c.want_stored);
    EXPECT_EQ(c.sent.dump(), c.want_sent);
  }
}

TEST(ContentModelForms, ReadingIsLenientAndResetsWhatIsMissing) {
  // A field of another type reads as the empty value; so does a missing one, even over a
  // value the record had.
  const json odd = {{"_id", 5},           {"name", 7},          {"description", "kept"}, {"size", 2.9},
                    {"ownerId", nullptr}, {"covers", "c"},      {"thumbnails", {"a", 1, "b"}},
                    {"isPublished", 1},   {"tags", nullptr},    {"meta", {{"k", "v"}, {"n", 1}}},
                    {"createTime", "1"},  {"lastModifyTime", -4}};
  // The record starts with old values in fields that the document either lacks, such as appId and
  // hash, or holds with the wrong type. None of them may survive, or reusing a record would mix
  // two documents.
  SingleFile f;
  f.ID = "old";
  f.AppId = "old";
  f.Hash = "old";
  f.Covers = std::vector<std::string>{"old"};
  f.IsPublished = true;
  f.CreateTime = 99;
  // Field by field: the numeric _id and name become empty, and size 2.9 is cut to 2. The text for
  // covers gives an unset list, while thumbnails keeps "a" and "b" and drops the 1. isPublished 1
  // is not a boolean and reads as false, meta loses its numeric entry, createTime "1" becomes 0
  // and -4 is kept. With its id empty, the record is written back without "_id".
  f.FromDocument(odd);
  EXPECT_EQ(f.ToDocument().dump(),
            R"({"appId":"","category":"","contentType":"","covers":null,"createTime":0,"description":"kept",)"
            R"("extension":"","hash":"","isPublished":false,"lastModifyTime":-4,"meta":{"k":"v"},"name":"",)"
            R"("ownerId":"","size":2,"tags":null,"thumbnails":["a","b"]})");

  f.FromDocument(json::array({1}));  // not a document: everything empty
  EXPECT_EQ(f.ToDocument().dump(), SingleFile().ToDocument().dump());

  // Nested lists: an element that is not a document reads as an empty one; a list of
  // another type as unset.
  Apps a;
  // The rooms are the number 5 and one real document. Inside a json initialiser {} stands for null
  // and not for an empty list, which is why posters reads as unset.
  a.FromDocument({{"_id", "a"}, {"appRooms", {5, {{"roomId", "r"}, {"createTime", 3}}}}, {"posters", {}}});
  ASSERT_TRUE(a.Rooms.has_value());
  // The element that is not a document keeps its place as an empty room, so the positions of the
  // others do not shift.
  ASSERT_EQ(a.Rooms->size(), 2u);
  EXPECT_EQ((*a.Rooms)[0].ToJson(), AppRoom().ToJson());
  EXPECT_EQ((*a.Rooms)[1].RoomId, "r");
  EXPECT_EQ((*a.Rooms)[1].CreateTime, 3);
  EXPECT_FALSE(a.Posters.has_value()) << "null reads as unset";
  // This document has no "_id" either, so the id "a" from the read before must be cleared as well.
  a.FromDocument({{"appRooms", "r"}});
  EXPECT_FALSE(a.Rooms.has_value());
  EXPECT_EQ(a.Id, "");

  Asset s;
  // json::array() is written out because {} would be null here; an empty list has to stay set
  // after reading.
  s.FromDocument({{"contents", json::array()}});
  ASSERT_TRUE(s.Contents.has_value());
  EXPECT_TRUE(s.Contents->empty());
}

TEST(ContentModelForms, StoredFormsReadBackUnchanged) {
  Recording rec;
  rec.ID = "r";
  rec.Name = "n";
  rec.Covers = std::vector<std::string>{};
  rec.Meta = std::map<std::string, std::string>{{"a", "b"}};
  // 2^40 does not fit in 32 bits, so a size narrowed on the way would come back changed.
  rec.VideoSize = int64_t{1} << 40;
  rec.IsPublished = true;
  Recording back;
  back.FromDocument(rec.ToDocument());
  // Comparing the documents covers all stored fields at once, including the unset lists.
  EXPECT_EQ(back.ToDocument(), rec.ToDocument());

  Asset asset;
  asset.ID = "s";
  // Nested contents go through their own conversion, so they are checked apart from the flat
  // fields of the recording above.
  asset.Contents = std::vector<AssetContent>{{"ios", "b", 2, "h", std::vector<std::string>{"t"}, 4, "d"}};
  Asset asset_back;
  asset_back.FromDocument(asset.ToDocument());
  EXPECT_EQ(asset_back.ToDocument(), asset.ToDocument());
  ASSERT_TRUE(asset_back.Contents.has_value());
  ASSERT_EQ(asset_back.Contents->size(), 1u);
  EXPECT_EQ((*asset_back.Contents)[0].Thumbnails, std::vector<std::string>{"t"});

  ImageMeta image;
  image.ImageId = "i";
  image.ImageMime = "image/gif";
  ImageMeta image_back;
  image_back.FromDocument(image.ToDocument());
  // The image is compared in its JSON form, which shows the id under "id".
  EXPECT_EQ(image_back.ToJson(), image.ToJson());
}

// ---- applications, tags and images

TEST_F(ContentModelsTest, AppsInsertDeleteAndList) {
  // The duplicate check below rests on the unique index on the application name; without this call
  // the second insert would succeed.
  ASSERT_TRUE(EnsureIndexes(*store_).ok());
  Apps a;
  a.engine = store_;
  a.Id = "app1";
  a.AppName = "Demo";
  a.Rooms = std::vector<AppRoom>{{"r1", "Room", "", std::nullopt, 7}};
  ASSERT_TRUE(a.Insert().ok());
  // The copy keeps the engine and the name and gets a new id, so only the name can clash.
  Apps clash = a;
  clash.Id = "app2";
  EXPECT_TRUE(clash.Insert().IsDuplicateKey());
  std::vector<Apps> all;
  ASSERT_TRUE(a.GetAll(&all).ok());
  ASSERT_EQ(all.size(), 1u);
  // Posters was never set and must come back as unset, not as an empty list.
  EXPECT_FALSE(all[0].Posters.has_value());
  json j = all[0].ToJson();
  EXPECT_EQ(j["id"], "app1");
  EXPECT_TRUE(j["posters"].is_null());
  EXPECT_EQ(j["appRooms"][0]["roomId"], "r1");
  EXPECT_TRUE(j["appRooms"][0]["meta"].is_null());
  ASSERT_TRUE(a.DeleteId().ok());
  ASSERT_TRUE(a.DeleteId().ok());  // already gone
  ASSERT_TRUE(a.GetAll(&all).ok());
  EXPECT_TRUE(all.empty());
}

TEST_F(ContentModelsTest, TagVocabularies) {
  ASSERT_TRUE(EnsureIndexes(*store_).ok());
  // The id is worked out from application and category alone, which lets the calls below find the
  // one document of a pair directly. The value is pinned because documents are stored under it:
  // with another derivation, existing tag lists would no longer be found.
  EXPECT_EQ(TagsId("demo", "video"), "85ab08e725a93c00a34fc1b837ae8675");
  struct Tags t;
  t.engine = store_;
  // Filled beforehand to show that a pair without a document gives success and an empty list, not
  // the caller's old content.
  std::vector<std::string> list = {"stale"};
  ASSERT_TRUE(t.ListTags("demo", "video", &list).ok());
  EXPECT_TRUE(list.empty());

  ASSERT_TRUE(t.AddTag("demo", "video", "x").ok());
  // Sets the time back to 5 so that the check after the next two calls proves that adding to an
  // existing document moves it.
  ASSERT_TRUE(store_->Update(kTagCollection, TagsId("demo", "video"), {{"$set", {{"lastModifyTime", 5}}}}).ok());
  // Adding a tag twice succeeds and keeps one entry, so the list below is x, y in the order of
  // adding.
  ASSERT_TRUE(t.AddTag("demo", "video", "x").ok());
  ASSERT_TRUE(t.AddTag("demo", "video", "y").ok());
  ASSERT_TRUE(t.ListTags("demo", "video", &list).ok());
  EXPECT_EQ(list, (std::vector<std::string>{"x", "y"}));
  json doc = Stored(kTagCollection, TagsId("demo", "video"));
  EXPECT_GT(doc["lastModifyTime"].get<int64_t>(), 5);

  ASSERT_TRUE(t.RemoveTag("demo", "video", "x").ok());
  ASSERT_TRUE(t.RemoveTag("demo", "video", "y").ok());
  ASSERT_TRUE(t.RemoveTag("demo", "audio", "y").ok());  // no such document
  ASSERT_TRUE(t.ListTags("demo", "video", &list).ok());
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(CountDocs(kTagCollection), 1);  // the emptied document stays

  // A blank category and an empty application are both refused, each with the other value valid,
  // so neither check can hide behind the other.
  for (auto [app, category] : {std::pair{"demo", " "}, std::pair{"", "video"}}) {
    Status s = t.RemoveTag(app, category, "x");
    EXPECT_EQ(s.message(), "Bad parameters.");
  }
  struct Tags down;
  down.engine = std::make_shared<testing::FailingStore>();
  // With the same failing store, blank input still gives the parameter message, so the input is
  // checked first; the valid pair on the next line gets as far as the store.
  EXPECT_EQ(down.RemoveTag("demo", " ", "x").message(), "Bad parameters.");  // store never asked
  EXPECT_EQ(down.RemoveTag("demo", "video", "x").message(), "store is down");
  EXPECT_EQ(down.AddTag("demo", "video", "x").message(), "store is down");
}

TEST_F(ContentModelsTest, ConcurrentFirstTagsOfAPairAreBothKept) {
  ASSERT_TRUE(EnsureIndexes(*store_).ok());
  // Each round uses a new application, because the race exists only while the pair has no
  // document: the threads may all find none and try to create it under the same id. Several rounds
  // raise the chance that they really meet.
  for (int round = 0; round < 5; ++round) {
    const std::string app = "app" + std::to_string(round);
    std::vector<std::thread> threads;
    // Sized before the threads start, so each one writes to its own element and no lock is needed.
    // The results are read only after the joins.
    std::vector<Status> results(4);
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&, i] {
        // Every thread has its own record and shares only the store, so what is tested is the
        // store access and not shared use of a model.
        struct Tags t;
        t.engine = store_;
        results[i] = t.AddTag(app, "video", "tag" + std::to_string(i));
      });
    for (auto& th : threads) th.join();
    // Losing the race to create the document must not reach the caller as a duplicate key error,
    // and the loser's tag must still be added.
    for (const auto& s : results) EXPECT_TRUE(s.ok()) << s.ToString();
    struct Tags t;
    t.engine = store_;
    std::vector<std::string> list;
    ASSERT_TRUE(t.ListTags(app, "video", &list).ok());
    // The order in which the threads get through is open, so the list is sorted before it is
    // compared.
    std::sort(list.begin(), list.end());
    EXPECT_EQ(list, (std::vector<std::string>{"tag0", "tag1", "tag2", "tag3"}));
  }
}

TEST_F(ContentModelsTest, ImageMetaSavesIdempotently) {
  ImageMeta m;
  m.engine = store_;
  m.ImageId = NewContentId();
  m.ImageHash = "h";
  ASSERT_TRUE(m.Save().ok());
  // Saving an image again under the same id succeeds, whereas SingleFile reports a duplicate key
  // in that case.
  ASSERT_TRUE(m.Save().ok());
  // Only the engine and the id are set; the hash checked below must therefore come from the store.
  ImageMeta got;
  got.engine = store_;
  got.ImageId = m.ImageId;
  ASSERT_TRUE(got.GetImageMeta().ok());
  EXPECT_EQ(got.ImageHash, "h");
  got.ImageId = "unknown";
  // At this level an unknown id is a NotFound status; the GetImageMeta function that takes a file
  // system turns it into success with an empty optional.
  EXPECT_TRUE(got.GetImageMeta().IsNotFound());
  m.engine = std::make_shared<testing::FailingStore>();
  EXPECT_EQ(m.Save().message(), "store is down");
}

}  // namespace
}  // namespace velmora::content
