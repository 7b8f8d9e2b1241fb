// Seeds the asset download measure (asset_download_run): stores a local file as the "pc"
// bundle of a new asset in the server's embedded store, before the server starts, and
// prints the asset's id and the bundle's file hash on one line.
//
//   asset_download_seed <database file> <bundle file>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "content/block_file_system.h"
#include "content/content_models.h"
#include "store/embedded_store.h"

int main(int argc, char** argv) {
  using namespace velmora;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <database file> <bundle file>\n", argv[0]);
    return 2;
  }
  std::shared_ptr<store::EmbeddedStore> db;
  util::Status s = store::EmbeddedStore::Open(argv[1], &db);
  if (!s.ok()) {
    std::fprintf(stderr, "open %s: %s\n", argv[1], s.message().c_str());
    return 1;
  }
  auto fs = content::NewFileSystem(db);
  std::string hash;
  std::vector<std::string> blocks;
  s = fs->SaveLocalFile(argv[2], &hash, &blocks);
  if (!s.ok()) {
    std::fprintf(stderr, "store %s: %s\n", argv[2], s.message().c_str());
    return 1;
  }
  content::AssetContent bundle;
  bundle.Platform = "pc";
  bundle.BundleName = "bench.vldb";
  bundle.Version = 1;
  bundle.BundleHash = hash;
  bundle.Thumbnails = std::vector<std::string>{};
  std::FILE* f = std::fopen(argv[2], "rb");
  if (f == nullptr || std::fseek(f, 0, SEEK_END) != 0) return 1;
  bundle.BundleSize = std::ftell(f);
  std::fclose(f);
  content::Asset asset;
  asset.SetStorageEngine(db);
  asset.ID = content::NewContentId();
  asset.Name = "bench asset";
  asset.AppId = "benchApp";
  asset.Meta = std::map<std::string, std::string>{};
  asset.Contents = std::vector<content::AssetContent>{bundle};
  asset.CreateTime = asset.LastModifyTime = content::NowNanos();
  s = asset.Save();
  if (!s.ok()) return 1;
  std::printf("%s %s\n", asset.ID.c_str(), hash.c_str());
  return 0;
}
