// The MongoDB backend's connection address and its secrecy; the operations themselves are
// covered by the conformance suite when a test server is given.
#include "store/mongo_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace velmora::store {
namespace {

constexpr char kOptions[] =
    "?connectTimeoutMS=10000&serverSelectionTimeoutMS=10000&socketTimeoutMS=60000&journal=true";

TEST(BuildMongoUri, Table) {
  struct Case {
    MongoParams params;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"127.0.0.1", 27017, "", "ignored", "VelmoraDB"}, std::string("mongodb://127.0.0.1:27017/") + kOptions},
      {{"db.local", 27018, "admin", "secret", "VelmoraDB"},
       std::string("mongodb://admin:secret@db.local:27018/VelmoraDB") + kOptions},
      // Characters with a meaning in the address are percent-encoded.
      {{"h", 1, "us:er@x", "p@ss:w/rd%?#", "D"},
       std::string("mongodb://us%3Aer%40x:p%40ss%3Aw%2Frd%25%3F%23@h:1/D") + kOptions},
  };
  for (const Case& c : cases) EXPECT_EQ(BuildMongoUri(c.params), c.want);
}

TEST(RedactMongoUri, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"mongodb://u:p%40x@h:1/db?x=1", "mongodb://u:xxxxx@h:1/db?x=1"},
      {"mongodb://h:1/db", "mongodb://h:1/db"},
      {"mongodb://u@h:1/db", "mongodb://u@h:1/db"},
      {"not a uri", "not a uri"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RedactMongoUri(in), want);
}

TEST(MongoStore, UnreachableServerFailsWithoutPassword) {
  // Port 1 on loopback: nothing listens there. Short time-outs keep the test quick.
  std::shared_ptr<MongoStore> store;
  Status s = MongoStore::OpenUri(
      "mongodb://user:Sup3r%40Secret@127.0.0.1:1/db?serverSelectionTimeoutMS=300&connectTimeoutMS=300", "", &store);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(store, nullptr);
  EXPECT_EQ(s.message().find("Sup3r"), std::string::npos) << s.message();
  EXPECT_EQ(s.message().find("Secret"), std::string::npos) << s.message();
  EXPECT_NE(s.message().find("127.0.0.1:1"), std::string::npos) << s.message();
}

TEST(MongoStore, DriverLeavesNoSharedMemoryBehind) {
  std::shared_ptr<MongoStore> store;
  MongoStore::OpenUri("mongodb://127.0.0.1:1/db?serverSelectionTimeoutMS=100&connectTimeoutMS=100", "", &store);
  EXPECT_FALSE(std::filesystem::exists("/dev/shm/mongoc-" + std::to_string(::getpid())));
}

TEST(MongoStore, BadAddressIsRefused) {
  std::shared_ptr<MongoStore> store;
  Status s = MongoStore::OpenUri("http://nothing", "", &store);
  EXPECT_TRUE(s.IsInvalidArgument()) << s.ToString();
}

}  // namespace
}  // namespace velmora::store
