// Measures the embedded document store: durable single inserts, get by id, find by an
// indexed key, paging over 100k documents, and 4 MiB binary inserts. Every figure is one
// run on the machine at hand; run it from a Release build.
//
//   store_bench [folder]   (default: a fresh folder under the system's temporary folder)
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "store/embedded_store.h"

using nlohmann::json;
using velmora::store::Document;
using velmora::store::EmbeddedStore;
using velmora::store::IndexSpec;
using velmora::store::Status;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// The first failing store call ends the whole process with exit code 1, also when it comes from a
// worker thread. main's own cleanup is then skipped, so the database folder stays on disk.
void Check(const Status& s, const char* what) {
  if (!s.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, s.ToString().c_str());
    std::exit(1);
  }
}

// A content document of the usual shape (about 400 bytes).
json ContentDoc(int i) {
  // Everything is derived from i, so later phases can name an existing document from a number
  // alone. The step 7919 shares no factor with 100000, so lastModifyTime takes a different value
  // for each i below 100000 and insertion order is not sort order: i = 1 gives offset 7919, i = 13
  // gives 2947. The product is computed as int and would overflow for i above 271181.
  return json{{"_id", "doc-" + std::to_string(i)},
              {"name", "Recording number " + std::to_string(i)},
              {"description", "A recorded session kept for the benchmark of the document store."},
              {"appId", "app" + std::to_string(i % 10)},
              {"ownerId", "owner" + std::to_string(i % 97)},
              {"code", "code-" + std::to_string(i)},
              {"isPublished", i % 3 == 0},
              {"tags", {"t" + std::to_string(i % 7), "t" + std::to_string(i % 11)}},
              {"size", int64_t{1} << 20},
              {"hash", "0123456789abcdef0123456789abcdef0123456789abcdef"},
              {"createTime", int64_t{1700000000000} + i},
              {"lastModifyTime", int64_t{1700000000000} + (i * 7919) % 100000}};
}

// secs is a divisor and must not be zero; 600 documents in 2 s print as 300.
void Report(const char* what, double count, double secs, const char* unit) {
  std::printf("%-52s %12.0f %s  (%.0f in %.2f s)\n", what, count / secs, unit, count, secs);
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  fs::path dir = argc > 1 ? fs::path(argv[1])
                          : fs::temp_directory_path() / ("velmora-store-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string path = (dir / "bench.sqlite").string();
  // A folder given on the command line may hold the database of an earlier run, whose documents
  // would distort the rates and reuse the same ids and codes.
  fs::remove(path);
  std::shared_ptr<EmbeddedStore> db;
  Check(EmbeddedStore::Open(path, &db), "open");

  for (const char* key : {"appId", "ownerId", "tags", "-lastModifyTime", "-createTime", "isPublished"}) {
    IndexSpec idx;
    idx.keys = {key};
    // tags, the one array field here, is the only key whose index is not sparse.
    idx.sparse = std::string(key) != "tags";
    Check(db->EnsureIndex("CONTENT", idx), "index");
  }
  IndexSpec code;
  code.keys = {"code"};
  code.unique = true;
  code.sparse = true;
  Check(db->EnsureIndex("CONTENT", code), "index");

  // 1. Durable single inserts (one transaction and one WAL sync each), 7 indexes.
  constexpr int kSingle = 600;
  auto t = Clock::now();
  for (int i = 0; i < kSingle; ++i) Check(db->Insert("CONTENT", ContentDoc(i)), "insert");
  Report("insert, one durable write each, 7 indexes", kSingle, Seconds(t), "docs/s");

  // Two threads inserting at once (writes are serialised; this shows the cost of waiting).
  t = Clock::now();
  {
    std::vector<std::thread> threads;
    for (int th = 0; th < 2; ++th) {
      threads.emplace_back([&, th] {
        // The id ranges must not overlap, because ids and codes are unique. Thread 0 writes 600 to
        // 899 and thread 1 writes 900 to 1199, directly after the 0 to 599 of the first phase.
        for (int i = 0; i < kSingle / 2; ++i) Check(db->Insert("CONTENT", ContentDoc(kSingle + th * kSingle / 2 + i)), "insert");
      });
    }
    // Joining inside the timed span makes the figure run until the slower thread has finished.
    for (auto& x : threads) x.join();
  }
  Report("insert from 2 threads", kSingle, Seconds(t), "docs/s");

  // Fill up to 100k in batches (one transaction per 1000).
  constexpr int kTotal = 100000;
  t = Clock::now();
  // Starts at 1200, the first number not yet used. The last batch starts at 99200 and min cuts it
  // to 800 documents. Building the documents is part of the measured time.
  for (int first = 2 * kSingle; first < kTotal; first += 1000) {
    std::vector<Document> batch;
    for (int i = first; i < std::min(kTotal, first + 1000); ++i) batch.push_back(ContentDoc(i));
    Check(db->InsertMany("CONTENT", batch), "insert many");
  }
  Report("bulk insert, 1000 per transaction, 7 indexes", kTotal - 2 * kSingle, Seconds(t), "docs/s");

  // The fixed seed repeats the same picks in every run. The generator is shared by the later
  // phases, so an extra draw in one shifts the values of those after it.
  std::mt19937 rng(1);
  // 2. Get by id.
  constexpr int kGets = 30000;
  t = Clock::now();
  for (int i = 0; i < kGets; ++i) {
    json d;
    // Numbers 0 to 99999 were all inserted above, so a miss is a real failure and not bad luck.
    Check(db->Get("CONTENT", "doc-" + std::to_string(rng() % kTotal), &d), "get");
  }
  Report("get by id, 1 thread", kGets, Seconds(t), "gets/s");
  t = Clock::now();
  {
    std::vector<std::thread> threads;
    for (int th = 0; th < 2; ++th) {
      threads.emplace_back([&, th] {
        // Each thread has its own generator, since std::mt19937 must not be used from two threads
        // without a lock.
        std::mt19937 r(th + 10);
        for (int i = 0; i < kGets / 2; ++i) {
          json d;
          Check(db->Get("CONTENT", "doc-" + std::to_string(r() % kTotal), &d), "get");
        }
      });
    }
    for (auto& x : threads) x.join();
  }
  Report("get by id, 2 threads", kGets, Seconds(t), "gets/s");

  // 3. Find by an indexed key (unique "code").
  t = Clock::now();
  for (int i = 0; i < kGets; ++i) {
    json d;
    Check(db->FindOne("CONTENT", json{{"code", "code-" + std::to_string(rng() % kTotal)}}, &d), "find");
  }
  Report("find one by unique indexed key", kGets, Seconds(t), "finds/s");
  constexpr int kOwnerFinds = 100;
  t = Clock::now();
  size_t found_total = 0;
  for (int i = 0; i < kOwnerFinds; ++i) {
    std::vector<Document> out;
    Check(db->FindFieldIn("CONTENT", json{{"ownerId", "owner" + std::to_string(rng() % 97)}}, &out), "find");
    // 100000 documents over 97 owners give 1030 or 1031 per query. The sum also decides the exit
    // code at the end.
    found_total += out.size();
  }
  Report("find all by indexed key (~1030 docs each)", kOwnerFinds, Seconds(t), "queries/s");

  // 4. Paging over 100k documents.
  struct PageCase {
    const char* what;
    json selector;
    int64_t skip;
    // Slower cases get fewer repetitions; the printed time is a mean per query, so rows stay
    // comparable.
    int reps;
  };
  const std::vector<PageCase> pages = {
      {"page 31-45 by -lastModifyTime, no filter", json::object(), 30, 40},
      {"page 31-45 by -lastModifyTime, appId (1/10)", json{{"appId", "app3"}}, 30, 40},
      {"page 31-45, appId and tags $in", json{{"appId", "app3"}, {"tags", {{"$in", {"t1", "t2"}}}}}, 30, 40},
      {"page at skip 5000, appId", json{{"appId", "app3"}}, 5000, 5},
      {"page 31-45, ownerId (1/97)", json{{"ownerId", "owner5"}}, 30, 40},
      {"page 1, unindexed filter (name)", json{{"name", "Recording number 77"}}, 0, 5},
  };
  for (const PageCase& p : pages) {
    const int reps = p.reps;
    t = Clock::now();
    size_t got = 0;
    for (int i = 0; i < reps; ++i) {
      std::vector<Document> out;
      Check(db->PagingFindAndSort("CONTENT", p.selector, p.skip, 15, &out, "-lastModifyTime"), "paging");
      // Keeps the count of the last repetition only; the name filter, for example, matches just
      // document 77.
      got = out.size();
    }
    const double ms = Seconds(t) * 1000 / reps;
    std::printf("%-52s %12.2f ms/query (%zu docs)\n", p.what, ms, got);
  }
  for (const json& sel : {json::object(), json{{"appId", "app3"}}, json{{"appId", "app3"}, {"isPublished", true}}}) {
    const int reps = 20;
    int64_t n = 0;
    t = Clock::now();
    for (int i = 0; i < reps; ++i) Check(db->Count("CONTENT", sel, &n), "count");
    std::printf("%-52s %12.2f ms/query (%lld)\n", ("count " + sel.dump()).c_str(), Seconds(t) * 1000 / reps,
                static_cast<long long>(n));
  }

  // 5. 4 MiB binary blocks.
  constexpr int kBlocks = 15;
  std::vector<uint8_t> bytes(4 << 20);
  for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  t = Clock::now();
  for (int i = 0; i < kBlocks; ++i) {
    // Changing one byte makes every block's content different without generating 4 MiB anew inside
    // the timed loop.
    bytes[0] = static_cast<uint8_t>(i);
    Check(db->Insert("BLOCKS", json{{"_id", "block-" + std::to_string(i)}, {"data", json::binary(bytes)}}), "block");
  }
  double secs = Seconds(t);
  // 4.194304 is 4 MiB in units of a million bytes, so 15 blocks count as about 62.9 MB.
  std::printf("%-52s %12.1f MB/s  (%d x 4 MiB in %.2f s)\n", "insert 4 MiB binary", kBlocks * 4.194304 / secs, kBlocks, secs);
  t = Clock::now();
  for (int i = 0; i < kBlocks; ++i) {
    json d;
    Check(db->Get("BLOCKS", "block-" + std::to_string(i), &d), "get block");
  }
  secs = Seconds(t);
  std::printf("%-52s %12.1f MB/s\n", "get 4 MiB binary", kBlocks * 4.194304 / secs);

  std::printf("database file: %.1f MB\n", static_cast<double>(fs::file_size(path)) / 1e6);
  // The store is released before its folder is deleted. A folder named by the caller is kept, as
  // it may hold other files.
  db.reset();
  if (argc <= 1) fs::remove_all(dir);
  return found_total > 0 ? 0 : 1;
}
