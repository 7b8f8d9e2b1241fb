// The account store: seed data and its idempotence across restarts, the permission chain,
// the record operations' not-found rules, the records' JSON forms and bcrypt hashes.
#include <crypt.h>

#include <algorithm>
#include <set>

#include "auth/password.h"
#include "auth_fixture.h"

namespace velmora::auth {
namespace {

using testing::AuthFixture;
using testing::kAdminEmail;
using testing::kAdminPassword;

// Checks the account store against an embedded database that the fixture creates and seeds for
// each test, mostly by reading back through the store's own lookups. Seeding runs inside
// StartAuth, so a further Start() replays it over the same data, which is how the restart tests
// work. Permission lookups follow a chain from a token or role to functions, from functions to API
// ids and from those to paths. Where a test needs a state that seeding would not leave, it edits
// the collections directly. The last two suites need no store: they check record serialisation and
// password hashing on plain values.
class AccountStoreTest : public AuthFixture {
 protected:
  // Goes through svc_ on each call because Start() replaces the service. A reference held across a
  // restart would still point into the old one.
  AccountStore& store() { return svc_->store(); }
  // Takes a copy, so the caller's order stays. Comparing sorted lists ignores order but still
  // catches a path that is missing or listed twice.
  std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
};

TEST_F(AccountStoreTest, SeedsEveryCollection) {
  const std::pair<const char*, int64_t> expected[] = {
      {kApiCollection, 46}, {kFunctionApiCollection, 1}, {kRoleCollection, 1}, {kRoleFunctionCollection, 1},
      {kUserCollection, 1}, {kUserRelationCollection, 1}, {kXtokenCollection, 2}};
  for (const auto& [collection, n] : expected) EXPECT_EQ(CountDocs(collection), n) << collection;

  AuthFunctionApi fn;
  ASSERT_TRUE(store().FindFunctionByBizCode("02", &fn).ok());
  // Equal to the number of API records above, so a seeded route that the function fails to list
  // shows up here.
  EXPECT_EQ(fn.apiId.size(), 46u);

  User admin;
  ASSERT_TRUE(store().FindUserById(AdministratorUserId(), &admin).ok());
  EXPECT_EQ(admin.id.size(), 36u);
  EXPECT_EQ(admin.email, kAdminEmail);
  EXPECT_EQ(admin.name, kAdminEmail);
  EXPECT_TRUE(admin.enabled);
  EXPECT_FALSE(admin.needUpdatePassword);
  EXPECT_EQ(admin.createTime, 0);
  // The stored value is a bcrypt hash, so it is verified rather than compared. The inequality
  // below rules out the plain text having been stored.
  EXPECT_TRUE(CheckPassword(kAdminPassword, admin.password));
  EXPECT_NE(admin.password, kAdminPassword);

  AuthRole role;
  ASSERT_TRUE(store().FindRoleById(AdministratorRoleId(), &role).ok());
  EXPECT_EQ(role.name, "Administrator");
  EXPECT_EQ(role.description, "System Administration Group");

  // Both tokens hold every seeded path, "/users/add" included.
  for (const char* token : {testing::kTestToken, testing::kPeerToken}) {
    std::vector<std::string> paths;
    ASSERT_TRUE(store().XtokenCheckAuth(token, &paths).ok());
    EXPECT_EQ(Sorted(paths), Sorted(SeededApiPaths())) << token;
  }
}

// The settings still carry the original administrator password on both restarts, so seeding that
// overwrote existing users would undo the change and fail the last two checks.
TEST_F(AccountStoreTest, RestartInsertsNothingAndKeepsChanges) {
  User admin;
  ASSERT_TRUE(store().FindUserById(AdministratorUserId(), &admin).ok());
  // Plain text goes in here. The CheckPassword call at the end shows that the store kept a hash of
  // it.
  admin.password = "Changed.Pass9";
  ASSERT_TRUE(store().UpdateUserPassword(&admin).ok());

  Start();
  Start();
  const std::pair<const char*, int64_t> expected[] = {
      {kApiCollection, 46}, {kFunctionApiCollection, 1}, {kRoleCollection, 1}, {kRoleFunctionCollection, 1},
      {kUserCollection, 1}, {kUserRelationCollection, 1}, {kXtokenCollection, 2}};
  for (const auto& [collection, n] : expected) EXPECT_EQ(CountDocs(collection), n) << collection;

  AuthFunctionApi fn;
  ASSERT_TRUE(store().FindFunctionByBizCode("02", &fn).ok());
  EXPECT_EQ(fn.apiId.size(), 46u) << "re-seeding must not list an API id twice";
  // The size alone would miss an id that was lost while another was doubled. The set has 46
  // members only when all ids differ.
  EXPECT_EQ(std::set<std::string>(fn.apiId.begin(), fn.apiId.end()).size(), 46u);

  User after;
  ASSERT_TRUE(store().FindUserById(AdministratorUserId(), &after).ok());
  EXPECT_TRUE(CheckPassword("Changed.Pass9", after.password));
  EXPECT_FALSE(CheckPassword(kAdminPassword, after.password));
}

TEST_F(AccountStoreTest, FunctionMergeAddsOnlyMissingIds) {
  AuthFunctionApi fn;
  ASSERT_TRUE(store().FindFunctionByBizCode("02", &fn).ok());
  // Of the four ids, two are already listed and the new one appears twice, so the list grows from
  // 46 to 47. This covers duplicates against the stored list as well as within the argument.
  AuthFunctionApi merge{fn.id, "02", {fn.apiId[0], "new-api-id", fn.apiId[5], "new-api-id"}};
  // Inserting a function that exists merges its API ids, unlike InsertUser, which refuses a
  // duplicate.
  ASSERT_TRUE(store().InsertFunction(merge).ok());
  AuthFunctionApi after;
  ASSERT_TRUE(store().FindFunctionByBizCode("02", &after).ok());
  EXPECT_EQ(after.apiId.size(), 47u);
  EXPECT_EQ(after.apiId.back(), "new-api-id");
}

TEST_F(AccountStoreTest, AStoreSeededBeforeTheSettingsRouteWasGuardedGainsItOnRestart) {
  // What an earlier version left: no API record for the settings route and a function
  // that does not list it.
  const std::string path = "/vl/portal/updateUserConfigs";
  // Seeded ids are derived from a name, here "api:" plus the path, so the test can work out a
  // record's id without looking it up.
  const std::string api_id = SeedId("api:" + path);
  ASSERT_TRUE(store().db().Delete(kApiCollection, api_id).ok());
  // Both removals are needed to recreate the old state: a path is granted only when its API record
  // exists and the function lists that record's id.
  ASSERT_TRUE(store().db().Update(kFunctionApiCollection, SeedId("function:02"),
                                  Json{{"$pull", Json{{"apiId", api_id}}}}).ok());
  std::vector<std::string> paths;
  ASSERT_TRUE(store().FunctionCheckAuth(kAdminBizCode, &paths).ok());
  // Confirms that the path is really gone. Without this the check after the restart could pass
  // with nothing having been restored.
  ASSERT_EQ(std::count(paths.begin(), paths.end(), path), 0);

  Start();
  ASSERT_TRUE(store().FunctionCheckAuth(kAdminBizCode, &paths).ok());
  EXPECT_EQ(std::count(paths.begin(), paths.end(), path), 1);
}

TEST_F(AccountStoreTest, EmptyTokenSettingsAreNotSeeded) {
  // The fixture's own store already received both tokens in SetUp, so this needs a second
  // installation. The folder is declared before the store and the service, and is therefore
  // destroyed after them.
  velmora::testing::TempDir other;
  AuthSettings s = Settings();
  // Settings() points at the fixture's folder, where svc_ is still running, so the key-value
  // folder has to move as well.
  s.kv_dir = (other.path() / "cache").string();
  s.seeds.test_token.clear();
  std::shared_ptr<store::EmbeddedStore> db;
  ASSERT_TRUE(store::EmbeddedStore::Open((other.path() / "db.sqlite").string(), &db).ok());
  std::shared_ptr<AuthService> svc;
  ASSERT_TRUE(StartAuth(db, s, &svc).ok());
  std::vector<nlohmann::json> tokens;
  ASSERT_TRUE(db->Find(kXtokenCollection, std::nullopt, &tokens).ok());
  // Fatal on a mismatch, because the next line indexes the first element.
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0]["xtoken"], testing::kPeerToken);
  // Seeded ids are the same in every installation.
  User admin;
  EXPECT_TRUE(svc->store().FindUserById(AdministratorUserId(), &admin).ok());
}

TEST_F(AccountStoreTest, SeededTokensFollowTheirSettingsOnRestart) {
  // A token record made by someone else keeps its value when a setting would clash with it.
  AuthXtoken own{"own-token-id", "Other.Own.Token", 7, {AdministratorRoleId()}};
  ASSERT_TRUE(store().InsertXtoken(own).ok());

  const std::string new_peer = "ffffffffffffffffffffffffffffffff";
  AuthSettings changed = Settings();
  changed.seeds.x_token = new_peer;
  changed.seeds.test_token.clear();
  Start(changed);
  struct Case {
    std::string token;
    bool granted;
  } cases[] = {
      {new_peer, true},
      {testing::kPeerToken, false},  // the old peer token lost its rights
      {testing::kTestToken, false},  // an emptied test token setting removes the token
      {"Other.Own.Token", true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> paths;
    // An unknown token answers ok with no paths, so the grant is judged by whether the list is
    // empty and not by the status.
    ASSERT_TRUE(store().XtokenCheckAuth(c.token, &paths).ok());
    EXPECT_EQ(!paths.empty(), c.granted) << c.token;
  }
  // Three records existed before the restart, two seeded and one inserted here. The test token is
  // gone and the peer token changed without adding a record, which leaves two.
  EXPECT_EQ(CountDocs(kXtokenCollection), 2);

  // A setting equal to another record's token leaves that record alone and still starts.
  changed.seeds.test_token = "Other.Own.Token";
  Start(changed);
  EXPECT_EQ(CountDocs(kXtokenCollection), 2);
  AuthXtoken found;
  ASSERT_TRUE(store().FindXtoken("Other.Own.Token", &found).ok());
  EXPECT_EQ(found.id, "own-token-id");
}

TEST_F(AccountStoreTest, BuiltinPasswordIsRecognised) {
  // Starts at the opposite of the expected answer, so a call that wrote nothing would fail. The
  // second call likewise starts from false.
  bool matches = true;
  ASSERT_TRUE(AdminHasPassword(store(), "Builtin.Default1", &matches).ok());
  EXPECT_FALSE(matches);
  ASSERT_TRUE(AdminHasPassword(store(), kAdminPassword, &matches).ok());
  EXPECT_TRUE(matches);
}

TEST_F(AccountStoreTest, NotFoundRules) {
  std::vector<AuthApi> apis;
  EXPECT_TRUE(store().FindApisByIds({"nope", "nada"}, &apis).ok());
  EXPECT_TRUE(apis.empty());

  // Filled beforehand to show that the lookup clears its output instead of adding to it.
  std::vector<std::string> paths{"stale"};
  EXPECT_TRUE(store().XtokenCheckAuth("not-a-token", &paths).ok());
  EXPECT_TRUE(paths.empty());
  EXPECT_TRUE(store().FunctionCheckAuth("99", &paths).ok());
  EXPECT_TRUE(paths.empty());
  EXPECT_TRUE(store().RelationCheckAuth("user-without-relation", &paths).IsNotFound())
      << "a user with no relation is an error, not an empty grant";

  User u;
  // The e-mail lookup has its own error, which Login also answers for an unknown address. The
  // lookup by id below gives the general not-found status.
  EXPECT_TRUE(store().FindUserByEmail("nobody@x.org", &u).Is(UserNotFoundError));
  EXPECT_TRUE(store().FindUserById("nobody", &u).IsNotFound());
  AuthXtoken t;
  EXPECT_TRUE(store().FindXtoken("nope", &t).IsNotFound());
}

TEST_F(AccountStoreTest, DuplicateEmailIsRefused) {
  User u;
  // The id is new, so the refusal can only come from the e-mail address.
  u.id = "u2";
  u.email = kAdminEmail;
  EXPECT_TRUE(store().InsertUser(u).IsDuplicateKey());
  u.email = "second@velmora.test";
  EXPECT_TRUE(store().AddUser(&u).ok());
  // AddUser fills these fields in the caller's record, which is why it takes a pointer.
  EXPECT_TRUE(u.enabled && u.needUpdatePassword);
  EXPECT_EQ(u.createTime, clock_->UnixSeconds());
}

TEST_F(AccountStoreTest, PermissionChainUnionsEachPathOnce) {
  // A second function covers two paths the first covers plus one of its own, granted to
  // the same role and to a second one.
  ASSERT_TRUE(store().InsertApi({"api-x", "/extra/path", "/extra/path", 0}).ok());
  ASSERT_TRUE(store().InsertFunction({"fn-03", "03", {SeedId("api:/apps/list"), SeedId("api:/tags/add"), "api-x"}}).ok());
  ASSERT_TRUE(store().InsertRole({"role-2", "Viewer", "", 0}).ok());
  // Grants refer to a function by its business code "03", not by its record id "fn-03".
  ASSERT_TRUE(store().InsertRoleFunction({"rf-03", "03", {AdministratorRoleId(), "role-2"}}).ok());

  std::vector<std::string> paths;
  ASSERT_TRUE(store().RoleFunctionCheckAuth({AdministratorRoleId(), "role-2"}, &paths).ok());
  // The two functions list 46 + 3 = 49 ids, but /apps/list and /tags/add are reached through both,
  // which leaves 47 paths.
  EXPECT_EQ(paths.size(), 47u);
  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()).size(), paths.size());

  ASSERT_TRUE(store().RoleFunctionCheckAuth({"role-2"}, &paths).ok());
  EXPECT_EQ(Sorted(paths), (std::vector<std::string>{"/apps/list", "/extra/path", "/tags/add"}));

  ASSERT_TRUE(store().RoleFunctionCheckAuth({"no-such-role"}, &paths).ok());
  EXPECT_TRUE(paths.empty());
}

TEST_F(AccountStoreTest, DeleteRoleByNameRemovesOne) {
  ASSERT_TRUE(store().InsertRole({"r1", "Temp", "", 0}).ok());
  ASSERT_TRUE(store().DeleteRoleByName("Temp").ok());
  AuthRole r;
  EXPECT_TRUE(store().FindRoleById("r1", &r).IsNotFound());
  EXPECT_TRUE(store().DeleteRoleByName("Temp").IsNotFound());
}

TEST(RecordJsonTest, OmissionsFollowTheRecordForms) {
  User u;
  u.id = "u1";
  u.email = "a@b.c";
  u.password = "";
  auto j = u.ToJson();
  // An empty password and false flags are left out, whereas extra and initPassword are written
  // even when empty.
  EXPECT_FALSE(j.contains("password"));
  EXPECT_FALSE(j.contains("needUpdatePassword"));
  EXPECT_FALSE(j.contains("enabled"));
  EXPECT_EQ(j["extra"], nlohmann::ordered_json::object());
  EXPECT_EQ(j["initPassword"], "");
  u.enabled = u.needUpdatePassword = true;
  u.password = "$2b$hash";
  j = u.ToJson();
  EXPECT_EQ(j["password"], "$2b$hash");
  EXPECT_EQ(j["needUpdatePassword"], true);
  EXPECT_EQ(j["enabled"], true);
  // Stored form: "_id", and no extra.
  auto d = u.ToDoc();
  EXPECT_EQ(d["_id"], "u1");
  EXPECT_FALSE(d.contains("extra"));

  AuthRole role{"r", "", "", 5};
  // Compares the exact text: the empty name and description are missing, and id stands before
  // createTime, so keys keep the order of writing and not the alphabet's.
  EXPECT_EQ(role.ToJson().dump(), R"({"id":"r","createTime":5})");
  EXPECT_FALSE((AuthApi{"", "/a", "/a", 0}).ToDoc().contains("_id"));
  EXPECT_EQ((UserRelation{"", "u", {"r"}}).ToDoc()["_id"], "") << "a relation always writes its id";
  // The key is roleIds for a token but roleId for a role's function, although both hold a list.
  EXPECT_TRUE((AuthXtoken{"t", "x", 1, {"r"}}).ToDoc().contains("roleIds"));
  EXPECT_TRUE((AuthRoleFunction{"g", "02", {"r"}}).ToDoc().contains("roleId"));

  User bad;
  // A field of the wrong type, or below a document that is not an object, is reported through the
  // status.
  EXPECT_FALSE(User::FromJson(nlohmann::json{{"email", 5}}, &bad).ok());
  AuthApi api;
  EXPECT_FALSE(AuthApi::FromJson(nlohmann::json::array(), &api).ok());
}

TEST(PasswordTest, HashesAndVerifies) {
  std::string hash;
  ASSERT_TRUE(HashPassword("Secret.1", kBcryptCost, &hash).ok());
  EXPECT_EQ(hash.rfind("$2b$10$", 0), 0u) << "production hashes are $2b$ at cost 10";
  EXPECT_TRUE(CheckPassword("Secret.1", hash));
  EXPECT_FALSE(CheckPassword("Secret.2", hash));

  // A stored "$2a$" hash verifies too.
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // With no random bytes passed in, the library draws its own. Cost 4 keeps the hash quick.
  ASSERT_NE(crypt_gensalt_rn("$2a$", 4, nullptr, 0, salt, sizeof salt), nullptr);
  // crypt_r needs its work area zeroed before first use. Its result points into that area, so it
  // is copied into a string.
  crypt_data data{};
  std::string a_hash = crypt_r("Old_pass", salt, &data);
  ASSERT_EQ(a_hash.rfind("$2a$04$", 0), 0u);
  EXPECT_TRUE(CheckPassword("Old_pass", a_hash));
  EXPECT_FALSE(CheckPassword("old_pass", a_hash));

  // Covers an empty value, plain text, a cut-off bcrypt prefix, the marker crypt returns on
  // failure and another scheme's form. Trying "" against "" and "plain" against "plain" shows that
  // there is no fallback to comparing strings.
  for (const char* broken : {"", "plain", "$2b$", "*0", "$1$abc$def"}) {
    EXPECT_FALSE(CheckPassword("", broken)) << broken;
    EXPECT_FALSE(CheckPassword("plain", broken)) << broken;
  }
}

}  // namespace
}  // namespace velmora::auth
