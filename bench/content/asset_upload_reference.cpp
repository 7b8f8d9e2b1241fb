// The in-process reference of the asset upload measure (asset_bundle_run): streams a local
// file into a fresh embedded store with SaveStreamFile, the way /assets/upload stores a
// bundle part, and prints the seconds it took and the file hash on one line.
//
//   asset_upload_reference <database file> <bundle file>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "content/block_file_system.h"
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
  const auto start = std::chrono::steady_clock::now();
  std::ifstream in(argv[2], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot open %s\n", argv[2]);
    return 1;
  }
  std::string hash;
  std::vector<std::string> blocks;
  s = fs->SaveStreamFile(in, &hash, &blocks);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!s.ok()) {
    std::fprintf(stderr, "store %s: %s\n", argv[2], s.message().c_str());
    return 1;
  }
  std::printf("%.6f %s\n", seconds, hash.c_str());
  return 0;
}
