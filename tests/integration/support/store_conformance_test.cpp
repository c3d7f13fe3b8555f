// The suite's MongoDB-compatible server applies each single-document write
// atomically, as MongoDB does: the tests of racing writers prove nothing on a
// store where two conditional writes of one document can both match. Runs
// before every test that uses the store.
#include <gtest/gtest.h>

#include <barrier>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "codec/bson_handles.hpp"
#include "db/mongo_client.hpp"
#include "tests/support/stack.hpp"
#include "tools/gateways/command.hpp"

namespace paysvc::testing {
namespace {

using codec::BsonPtr;

// The number read from a write's reply, 0 when absent.
int64_t Count(const bson_t* reply, const char* key) {
  bson_iter_t it;
  if (bson_iter_init_find(&it, reply, key) && BSON_ITER_HOLDS_NUMBER(&it)) return bson_iter_as_int64(&it);
  return 0;
}

std::string Key(int round) { return "r" + std::to_string(round); }

bool Insert(mongoc_collection_t* c, const bson_t* doc) {
  bson_error_t error;
  const bool ok = mongoc_collection_insert_one(c, doc, nullptr, nullptr, &error);
  if (!ok) ADD_FAILURE() << "insert: " << error.message;
  return ok;
}

// Whether the conditional update {_id, state: "pending"} -> {$set: {state}} matched.
bool MovePending(mongoc_collection_t* c, int round, const char* state) {
  BsonPtr filter(BCON_NEW("_id", BCON_UTF8(Key(round).c_str()), "state", BCON_UTF8("pending")));
  BsonPtr update(BCON_NEW("$set", "{", "state", BCON_UTF8(state), "}"));
  bson_t reply;
  bson_error_t error;
  const bool ok = mongoc_collection_update_one(c, filter.get(), update.get(), nullptr, &reply, &error);
  const int64_t matched = Count(&reply, "matchedCount");
  bson_destroy(&reply);
  if (!ok) ADD_FAILURE() << "update: " << error.message;
  return ok && matched == 1;
}

// A sync-style lease: the due document of the round whose lease has ended,
// found by its fields alone (no _id), sorted, leased by findAndModify.
bool Lease(mongoc_collection_t* c, int round, int owner) {
  BsonPtr query(BCON_NEW("round", BCON_INT32(round), "leaseUntil", "{", "$lt", BCON_INT32(1), "}"));
  BsonPtr sort(BCON_NEW("due", BCON_INT32(1)));
  BsonPtr update(BCON_NEW("$set", "{", "leaseUntil", BCON_INT32(2), "owner", BCON_INT32(owner), "}"));
  std::unique_ptr<mongoc_find_and_modify_opts_t, decltype(&mongoc_find_and_modify_opts_destroy)> opts(
      mongoc_find_and_modify_opts_new(), &mongoc_find_and_modify_opts_destroy);
  mongoc_find_and_modify_opts_set_sort(opts.get(), sort.get());
  mongoc_find_and_modify_opts_set_update(opts.get(), update.get());
  bson_t reply;
  bson_error_t error;
  const bool ok = mongoc_collection_find_and_modify_with_opts(c, query.get(), opts.get(), &reply, &error);
  bson_iter_t it;
  const bool won = ok && bson_iter_init_find(&it, &reply, "value") && BSON_ITER_HOLDS_DOCUMENT(&it);
  bson_destroy(&reply);
  if (!ok) ADD_FAILURE() << "findAndModify: " << error.message;
  return won;
}

// Whether delete_one {_id, state: "pending"} removed the document.
bool DeletePending(mongoc_collection_t* c, int round) {
  BsonPtr filter(BCON_NEW("_id", BCON_UTF8(Key(round).c_str()), "state", BCON_UTF8("pending")));
  bson_t reply;
  bson_error_t error;
  const bool ok = mongoc_collection_delete_one(c, filter.get(), nullptr, &reply, &error);
  const int64_t deleted = Count(&reply, "deletedCount");
  bson_destroy(&reply);
  if (!ok) ADD_FAILURE() << "delete: " << error.message;
  return ok && deleted == 1;
}

// An upsert that counts: MongoDB applies both of two racing upserts of one
// _id, one inserting and the other updating what it inserted.
bool UpsertCount(mongoc_collection_t* c, int round) {
  BsonPtr filter(BCON_NEW("_id", BCON_UTF8(Key(round).c_str())));
  BsonPtr update(BCON_NEW("$inc", "{", "n", BCON_INT32(1), "}"));
  BsonPtr opts(BCON_NEW("upsert", BCON_BOOL(true)));
  bson_t reply;
  bson_error_t error;
  const bool ok = mongoc_collection_update_one(c, filter.get(), update.get(), opts.get(), &reply, &error);
  bson_destroy(&reply);
  return ok;
}

int64_t Leased(mongoc_collection_t* c, int round) {
  BsonPtr filter(BCON_NEW("round", BCON_INT32(round), "leaseUntil", BCON_INT32(2)));
  bson_error_t error;
  return mongoc_collection_count_documents(c, filter.get(), nullptr, nullptr, nullptr, &error);
}

int64_t StoredCount(mongoc_collection_t* c, int round) {
  BsonPtr filter(BCON_NEW("_id", BCON_UTF8(Key(round).c_str())));
  std::unique_ptr<mongoc_cursor_t, decltype(&mongoc_cursor_destroy)> cursor(
      mongoc_collection_find_with_opts(c, filter.get(), nullptr, nullptr), &mongoc_cursor_destroy);
  const bson_t* doc = nullptr;
  return mongoc_cursor_next(cursor.get(), &doc) ? Count(doc, "n") : 0;
}

struct Race {
  const char* id;
  const char* name;
  int rounds;
  // Stores what round r races on (the first contender's thread, before both start).
  std::function<void(mongoc_collection_t*, int round)> setup;
  // Contender 0 or 1's write; whether it took effect.
  std::function<bool(mongoc_collection_t*, int round, int contender)> write;
  // Whether the round's outcome is one MongoDB can give.
  std::function<bool(mongoc_collection_t*, int round, bool won0, bool won1)> sound;
};

// One document, two writers whose writes exclude each other: exactly one wins.
bool OnlyOne(mongoc_collection_t*, int, bool won0, bool won1) { return won0 != won1; }

void InsertDue(mongoc_collection_t* c, int round, int documents) {
  for (int i = 0; i < documents; ++i) {
    const std::string id = Key(round) + "-" + std::to_string(i);
    BsonPtr doc(BCON_NEW("_id", BCON_UTF8(id.c_str()), "round", BCON_INT32(round), "due", BCON_INT32(i),
                         "leaseUntil", BCON_INT32(0)));
    Insert(c, doc.get());
  }
}

void InsertPending(mongoc_collection_t* c, int round) {
  BsonPtr doc(BCON_NEW("_id", BCON_UTF8(Key(round).c_str()), "state", BCON_UTF8("pending")));
  Insert(c, doc.get());
}

const std::vector<Race>& Races() {
  static const std::vector<Race> races = {
      {"ConditionalUpdates", "two conditional updates of one pending document", 200, InsertPending,
       [](mongoc_collection_t* c, int r, int who) { return MovePending(c, r, who == 0 ? "paid" : "failed"); },
       OnlyOne},
      {"Leases", "two findAndModify leases of one due document", 100,
       [](mongoc_collection_t* c, int r) { InsertDue(c, r, 1); },
       [](mongoc_collection_t* c, int r, int who) { return Lease(c, r, who); }, OnlyOne},
      // The loser of the first due document takes the second, as on MongoDB.
      {"LeasesOfTwo", "two findAndModify leases of two due documents", 100,
       [](mongoc_collection_t* c, int r) { InsertDue(c, r, 2); },
       [](mongoc_collection_t* c, int r, int who) { return Lease(c, r, who); },
       [](mongoc_collection_t* c, int r, bool won0, bool won1) { return won0 && won1 && Leased(c, r) == 2; }},
      {"DeleteAndUpdate", "a conditional delete and a conditional update of one pending document", 100, InsertPending,
       [](mongoc_collection_t* c, int r, int who) { return who == 0 ? DeletePending(c, r) : MovePending(c, r, "paid"); },
       OnlyOne},
      {"Upserts", "two counting upserts of one new _id", 100, [](mongoc_collection_t*, int) {},
       [](mongoc_collection_t* c, int r, int) { return UpsertCount(c, r); },
       [](mongoc_collection_t* c, int r, bool won0, bool won1) { return won0 && won1 && StoredCount(c, r) == 2; }},
  };
  return races;
}

void PrintTo(const Race& race, std::ostream* os) { *os << race.id; }

class StoreConformanceTest : public ::testing::TestWithParam<Race> {};

TEST_P(StoreConformanceTest, RacingWritesOfOneDocumentAreAtomic) {
  const Race& race = GetParam();
  auto client = db::MongoClient::Connect(Stack::Shared().MongoUri()).value();
  const db::MongoDatabase database(client, UniqueName("conformance"));

  std::vector<std::vector<bool>> won(2, std::vector<bool>(race.rounds));
  std::barrier sync(2);
  std::vector<std::jthread> contenders;
  for (int who = 0; who < 2; ++who) {
    contenders.emplace_back([&, who] {
      auto coll = database.GetCollection("docs");
      for (int r = 0; r < race.rounds; ++r) {
        if (who == 0) race.setup(coll.get(), r);
        sync.arrive_and_wait();
        won[who][r] = race.write(coll.get(), r, who);
        sync.arrive_and_wait();
      }
    });
  }
  contenders.clear();

  auto coll = database.GetCollection("docs");
  int unsound = 0;
  for (int r = 0; r < race.rounds; ++r) unsound += race.sound(coll.get(), r, won[0][r], won[1][r]) ? 0 : 1;
  (void)database.Drop();
  EXPECT_EQ(unsound, 0) << "THE TEST STORE IS NOT ATOMIC: " << race.name << " gave an outcome MongoDB never gives in "
                        << unsound << " of " << race.rounds << " rounds. MongoDB applies each single-document write atomically; on this store the "
                           "tests of racing writers prove nothing. Rebuild it with "
                           "tests/support/ferretdb-launcher/build.";
}

// The ledger's retention removes a long history in one deleteMany: the store
// must delete more documents at once than SQLite takes variables in one
// statement (32,766), as MongoDB does.
TEST(StoreConformance, DeleteManyOfManyDocumentsRemovesThemAll) {
  constexpr int kDocuments = 40000;
  auto client = db::MongoClient::Connect(Stack::Shared().MongoUri()).value();
  const db::MongoDatabase database(client, UniqueName("conformance"));
  auto coll = database.GetCollection("docs");

  // The last document is one the filter does not select, which stays.
  constexpr int kBatch = 1000;
  bson_error_t error;
  std::vector<BsonPtr> docs;
  const bson_t* batch[kBatch] = {};
  for (int i = 0; i <= kDocuments; ++i) {
    const char* state = i == kDocuments ? "open" : i % 2 == 0 ? "final" : "kept";
    docs.emplace_back(BCON_NEW("_id", BCON_INT32(i), "state", BCON_UTF8(state)));
    batch[docs.size() - 1] = docs.back().get();
    if (docs.size() < kBatch && i < kDocuments) continue;
    ASSERT_TRUE(mongoc_collection_insert_many(coll.get(), batch, docs.size(), nullptr, nullptr, &error))
        << error.message;
    docs.clear();
  }

  BsonPtr all(BCON_NEW("state", "{", "$in", "[", BCON_UTF8("final"), BCON_UTF8("kept"), "]", "}"));
  bson_t reply;
  const bool ok = mongoc_collection_delete_many(coll.get(), all.get(), nullptr, &reply, &error);
  const int64_t deleted = Count(&reply, "deletedCount");
  bson_destroy(&reply);
  ASSERT_TRUE(ok) << error.message;
  EXPECT_EQ(deleted, kDocuments);

  BsonPtr none(bson_new());
  EXPECT_EQ(mongoc_collection_count_documents(coll.get(), none.get(), nullptr, nullptr, nullptr, &error), 1)
      << error.message;
  (void)database.Drop();
}

INSTANTIATE_TEST_SUITE_P(Races, StoreConformanceTest, ::testing::ValuesIn(Races()),
                         [](const ::testing::TestParamInfo<Race>& info) { return std::string(info.param.id); });

}  // namespace
}  // namespace paysvc::testing
