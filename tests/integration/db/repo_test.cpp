// The document repository against the MongoDB-compatible server of the test stack.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include <optional>

#include "comm/pay/records.hpp"
#include "db/repo/repo.hpp"
#include "tests/support/stack.hpp"
#include "tests/support/store_proxy.hpp"

namespace paysvc::repo {
namespace {

using std::chrono::milliseconds;

// A small record with the stored-form rules of the service's records: absent
// optional values and empty texts are not written.
struct TestPoint {
  // Hex text of the ObjectId. Empty means the record has no id of its own, and ToBson then writes
  // no "_id".
  std::string Id;
  std::string Project;
  // Optional so that an unset price differs from a price of 0: only an unset one is left out of
  // the stored form, which the update test relies on.
  std::optional<double> Price;
  std::optional<int32_t> Sort;
};

// The Repo functions reach this overload and FromBson when they are given a TestPoint; the tests
// never call either directly.
void ToBson(const TestPoint& p, bson_t* out) {
  if (!p.Id.empty()) {
    bson_oid_t oid;
    // The text is not validated here, so a non-empty Id must already be 24 hex digits.
    bson_oid_init_from_string(&oid, p.Id.c_str());
    BSON_APPEND_OID(out, "_id", &oid);
  }
  if (!p.Project.empty()) BSON_APPEND_UTF8(out, "project", p.Project.c_str());
  if (p.Price) BSON_APPEND_DOUBLE(out, "price", *p.Price);
  if (p.Sort) BSON_APPEND_INT32(out, "sort", *p.Sort);
}

// Fills p field by field in stored order. A field the document lacks keeps the value p had,
// unknown names are skipped, and an error leaves the fields read before it already set. An "_id"
// of another type is ignored rather than refused.
utils::Result<void> FromBson(const bson_t* doc, TestPoint& p) {
  bson_iter_t it;
  bson_iter_init(&it, doc);
  while (bson_iter_next(&it)) {
    const std::string key = bson_iter_key(&it);
    if (key == "_id" && BSON_ITER_HOLDS_OID(&it)) {
      // 24 hex digits and the terminating zero.
      char hex[25];
      bson_oid_to_string(bson_iter_oid(&it), hex);
      p.Id = hex;
    } else if (key == "project" && BSON_ITER_HOLDS_UTF8(&it)) {
      p.Project = bson_iter_utf8(&it, nullptr);
    } else if (key == "price" && BSON_ITER_HOLDS_NUMBER(&it)) {
      // Integers are accepted as well as doubles, so a price stored as the integer 5 reads as 5.0.
      p.Price = bson_iter_as_double(&it);
    } else if (key == "sort" && BSON_ITER_HOLDS_NUMBER(&it)) {
      // A stored double loses its fraction here: 2.9 would read as 2.
      p.Sort = static_cast<int32_t>(bson_iter_as_int64(&it));
    } else if (key == "price" || key == "sort" || key == "project") {
      // Reached only when the name is known but the type check above failed, so this branch must
      // stay after the typed ones. A stored null lands here too.
      return utils::Fail("wrong type for " + key);
    }
  }
  return utils::Ok();
}

// Fixture with one database for the whole suite and one collection per test. Tests write through
// Add or the Repo functions and read back through All or the searches, so exact counts hold only
// while no two tests share a collection.
class RepoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto client = db::MongoClient::Connect(testing::Stack::Shared().MongoUri()).value();
    holder_ = std::make_shared<db::MongoDB>(client, db::MongoDatabase(client, testing::UniqueName("repo")));
  }
  // The drop goes through holder_, so it has to come before the reset that releases the suite's
  // reference to it.
  static void TearDownTestSuite() {
    (void)holder_->Database.Drop();
    holder_.reset();
  }

  // Each session shares ownership of holder_, so building a new one for every call opens no
  // further connection.
  RepoSession Ctx() const { return RepoSession{{}, holder_, nullptr}; }

  // Returns the new document's id as hex text, the form in which the tests pass it back in
  // queries, updates and deletes.
  std::string Add(const Map& doc) { return RepoAddDoc(Ctx(), coll_, doc).value(); }

  // Reads every match without a projection. Without a sort the order is whatever the store gives,
  // so tests that compare order pass one.
  std::vector<Map> All(const Map& query, std::optional<SortDoc> sort = std::nullopt) {
    std::vector<Map> out;
    RepoSeachDocs(Ctx(), DocSearchOptions{coll_, query, {}, std::move(sort)}, out).value();
    return out;
  }

  static std::shared_ptr<db::MongoDB> holder_;
  // GoogleTest builds a new fixture object for each test, so this initializer runs per test and
  // gives each its own collection name.
  const std::string coll_ = testing::UniqueName("points");
};

std::shared_ptr<db::MongoDB> RepoTest::holder_;

// Needs a document whose "_id" is present and held as an object id; hex text under that name would
// not do.
std::string IdOf(const Map& doc) { return doc.at("_id").Oid()->Hex(); }

// The query carries the id as text while the store holds an ObjectId, so a match shows that the
// repository converts hex text under "_id".
TEST_F(RepoTest, AddedDocumentIsFoundByItsHexId) {
  const std::string id = Add({{"project", "mall"}, {"price", 12.5}});
  ASSERT_EQ(id.size(), 24u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);

  Map found;
  // Two answers are checked at once: value() needs a search without error, and the bool inside it
  // says whether a document was found.
  ASSERT_TRUE(RepoSeachDoc(Ctx(), DocSearchOptions{coll_, Map{{"_id", id}}, {}, {}}, found).value());
  EXPECT_EQ(IdOf(found), id);
  EXPECT_EQ(found.at("price"), Value(12.5));

  // A record carrying its own id is stored under it.
  const std::string own = "5f1a2b3c4d5e6f708192a3b4";
  EXPECT_EQ(RepoAddDoc(Ctx(), coll_, TestPoint{own, "mall", 1.0, {}}).value(), own);
  TestPoint p;
  ASSERT_TRUE(RepoSeachDoc(Ctx(), DocSearchOptions{coll_, Map{{"_id", own}}, {}, {}}, p).value());
  EXPECT_EQ(p.Id, own);
}

// The two searches differ on a miss: the single search leaves its target untouched, while the list
// search empties its list.
TEST_F(RepoTest, NothingFoundLeavesTargetsAsTheyWere) {
  Add({{"project", "mall"}});
  struct Case {
    const char* name;
    Map query;
  };
  // The "$or" case would match the document just added if it ran as an operator, so finding
  // nothing shows it did not.
  const Case cases[] = {
      {"malformed id", {{"_id", "xyz"}}},
      {"unknown id", {{"_id", "0123456789abcdef01234567"}}},
      {"no such value", {{"project", "none"}}},
      {"operator as name", {{"$or", boost::json::array{boost::json::object{{"project", "mall"}}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Map target{{"keep", "me"}};
    auto found = RepoSeachDoc(Ctx(), DocSearchOptions{coll_, c.query, {}, {}}, target);
    // A miss, even for a malformed id, is a successful result holding false, not an error.
    ASSERT_TRUE(found.has_value()) << found.error().text;
    EXPECT_FALSE(*found);
    EXPECT_EQ(target, (Map{{"keep", "me"}}));

    // Starts with a stale entry, so an empty list afterwards proves the search replaces the
    // contents instead of appending.
    std::vector<Map> list{Map{{"old", 1}}};
    ASSERT_TRUE(RepoSeachDocs(Ctx(), DocSearchOptions{coll_, c.query, {}, {}}, list).has_value());
    EXPECT_TRUE(list.empty());
  }
}

TEST_F(RepoTest, PageWhoseCountFailsIsAnError) {
  // Three documents against a page size of 2: the total of 3 can only come from the count, not
  // from the length of the page.
  for (int i = 0; i < 3; ++i) Add({{"project", "count"}, {"sort", i}});
  // The store goes away between the page and its count: through a proxy that
  // lets the find through and cuts the count's "aggregate" (and its retry).
  testing::StoreProxy proxy(testing::Stack::Shared().MongoPort());
  // The two-second timeouts bound how long the driver looks for the store once the proxy has cut
  // it off.
  auto client = db::MongoClient::Connect("mongodb://127.0.0.1:" + std::to_string(proxy.Port()) +
                                         "/?serverSelectionTimeoutMS=2000&connectTimeoutMS=2000")
                    .value();
  // Uses the same database name as holder_, so the documents added over the direct connection are
  // visible through the proxy.
  auto cut = std::make_shared<db::MongoDB>(client, db::MongoDatabase(client, holder_->Database.Name()));
  const RepoSession ctx{{}, cut, nullptr};
  const PageSearchOptions opts{coll_, 1, 2, Map{{"project", "count"}}, {}, SortDoc{{"sort", 1}}};
  auto whole = RepoPageSearch(ctx, opts);
  ASSERT_TRUE(whole.Err.has_value()) << whole.Err.error().text;
  EXPECT_EQ(whole.Page->Total, 3);

  // Armed only after the same search has succeeded through the proxy, so the failure below cannot
  // be blamed on the route or the options.
  proxy.CutCommand("aggregate");
  auto [page, err] = RepoPageSearch(ctx, opts);
  // Ties the error to the cut; without this check a failure from elsewhere would pass as well.
  EXPECT_GE(proxy.Cuts(), 1);
  ASSERT_FALSE(err.has_value()) << "total " << page->Total << " over " << page->List.size() << " documents";
  EXPECT_FALSE(err.error().text.empty());
}

TEST_F(RepoTest, FilterValuesThatLookLikeOperatorsAreComparedAsValues) {
  // Run as an operator, "$gt" 0 would match 5 and 10 but not 0. Compared as a value, the object
  // equals none of the three prices.
  for (double price : {0.0, 5.0, 10.0}) Add({{"project", "mall"}, {"price", price}});
  const Map gt{{"price", boost::json::object{{"$gt", 0}}}};

  EXPECT_TRUE(All(gt).empty());
  Map one;
  EXPECT_FALSE(RepoSeachDoc(Ctx(), DocSearchOptions{coll_, gt, {}, {}}, one).value());
  auto [page, err] = RepoPageSearch(Ctx(), PageSearchOptions{coll_, 1, 10, gt, {}, {}});
  ASSERT_TRUE(err.has_value()) << err.error().text;
  EXPECT_EQ(page->Total, 0);
  EXPECT_TRUE(page->List.empty());

  // A name that is an operator matches nothing, in the paged search too.
  const Map where{{"$where", "true"}};
  // As an operator this condition would hold for every document, so an empty list shows it was not
  // run.
  EXPECT_TRUE(All(where).empty());
  auto [page2, err2] = RepoPageSearch(Ctx(), PageSearchOptions{coll_, 1, 10, where, {}, {}});
  ASSERT_TRUE(err2.has_value());
  EXPECT_EQ(page2->Total, 0);
  // Pins the exact text: the order of the members, and an empty list written as [] rather than
  // null.
  EXPECT_EQ(ToJson(*page2), R"({"list":[],"total":0,"page":1,"size":10})");

  // Plain values still match, numbers across integer and float forms.
  EXPECT_EQ(All({{"price", 5}}).size(), 1u);
  EXPECT_EQ(All({{"project", "mall"}}).size(), 3u);
}

TEST_F(RepoTest, PagingCountsAndEmptyEntries) {
  for (int i = 1; i <= 25; ++i) Add({{"project", "mall"}, {"sort", i}});
  // The only document outside "mall". It raises the total to 26 when the project filter is
  // dropped, which tells a dropped filter from an applied one.
  Add({{"project", "cloud"}, {"sort", 100}});
  const SortDoc by_sort{{"sort", 1}};

  struct Case {
    const char* name;
    int64_t page, size;
    Map query;
    std::vector<int> sorts;  // expected "sort" values, in order
    int64_t total;
  };
  std::vector<int> all_mall;
  for (int i = 1; i <= 25; ++i) all_mall.push_back(i);
  // The skip is (page - 1) * size: page 3 of 10 skips 20 and lists 21 to 25, and page 4 skips 30
  // and lists nothing. The total counts all matches whatever the page, so it stays 25 there. With
  // size 0 the page number has no effect, since 6 * 0 is 0.
  const Case cases[] = {
      {"page 3 of 10", 3, 10, {{"project", "mall"}}, {21, 22, 23, 24, 25}, 25},
      {"page 2 of 10", 2, 10, {{"project", "mall"}}, {11, 12, 13, 14, 15, 16, 17, 18, 19, 20}, 25},
      {"past the end", 4, 10, {{"project", "mall"}}, {}, 25},
      {"size 0 lists all", 7, 0, {{"project", "mall"}}, all_mall, 25},
      {"negative size lists all", 1, -1, {{"project", "mall"}}, all_mall, 25},
      {"empty text dropped", 1, 3, {{"project", ""}}, {1, 2, 3}, 26},
      {"null dropped", 1, 2, {{"project", nullptr}, {"sort", 100}}, {100}, 1},
      {"hex id matched as an object id", 1, 10, {{"_id", "zz"}}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [page, err] = RepoPageSearch(Ctx(), PageSearchOptions{coll_, c.page, c.size, c.query, {}, by_sort});
    ASSERT_TRUE(err.has_value()) << err.error().text;
    EXPECT_EQ(page->Page, c.page);
    EXPECT_EQ(page->Size, c.size);
    EXPECT_EQ(page->Total, c.total);
    std::vector<int> sorts;
    // A page holds JSON objects, not the Map values the plain searches give, hence the JSON
    // accessor.
    for (const auto& doc : page->List) sorts.push_back(static_cast<int>(doc.at("sort").as_int64()));
    EXPECT_EQ(sorts, c.sorts);
  }
}

TEST_F(RepoTest, NegativeSkipIsRefusedWithThePageRecord) {
  // Matches the empty filter, so the total of 0 below shows that a refused page carries no count.
  Add({{"project", "mall"}});
  // The skips are (0 - 1) * 10 = -10, (-3 - 1) * 1 = -4, and (2^63 - 2) * 2 = 2^64 - 4, which is
  // -4 in 64 bits.
  const struct {
    int64_t page, size;
  } cases[] = {
      {0, 10},
      {-3, 1},
      // The skip wraps to -4 instead of overflowing.
      {std::numeric_limits<int64_t>::max(), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    auto [page, err] = RepoPageSearch(Ctx(), PageSearchOptions{coll_, c.page, c.size, {}, {}, {}});
    ASSERT_FALSE(err.has_value());
    // The page record exists even on failure and repeats the requested page and size, so callers
    // may read it beside the error.
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->Page, c.page);
    EXPECT_EQ(page->Size, c.size);
    EXPECT_EQ(page->Total, 0);
    EXPECT_TRUE(page->List.empty());
  }
}

TEST_F(RepoTest, SortsBySortThenNewestFirstWithUnsortedFirst) {
  const auto t = [](int64_t ms) { return Value(Time(milliseconds(1700000000000 + ms))); };
  Add({{"name", "a"}, {"sort", 2}, {"createTime", t(1)}});
  Add({{"name", "b"}, {"sort", 1}, {"createTime", t(1)}});
  Add({{"name", "c"}, {"sort", 1}, {"createTime", t(2)}});
  Add({{"name", "d"}, {"createTime", t(3)}});
  Add({{"name", "e"}, {"createTime", t(0)}});
  // The keys apply in the order given. "d" and "e" have no "sort", which MongoDB orders before any
  // number, and the later time puts "d" first. Among those with sort 1, "c" at 2 ms precedes "b"
  // at 1 ms, and "a" with sort 2 comes last.
  const SortDoc order{{"sort", 1}, {"createTime", -1}};

  std::vector<std::string> names;
  for (const auto& doc : All({}, order)) names.push_back(doc.at("name").Text()->c_str());
  EXPECT_EQ(names, (std::vector<std::string>{"d", "e", "c", "b", "a"}));

  // Size 0 lists everything, so the paged search must give the same order as the plain one.
  auto [page, err] = RepoPageSearch(Ctx(), PageSearchOptions{coll_, 1, 0, {}, {}, order});
  ASSERT_TRUE(err.has_value());
  names.clear();
  for (const auto& doc : page->List) names.push_back(doc.at("name").as_string().c_str());
  EXPECT_EQ(names, (std::vector<std::string>{"d", "e", "c", "b", "a"}));
}

TEST_F(RepoTest, PageListIsJsonWithHexIdsAndRfc3339Dates) {
  const std::string id = Add({{"name", "n"}, {"createTime", Value(Time(milliseconds(1700000000250)))}});
  auto [page, err] = RepoPageSearch(Ctx(), PageSearchOptions{coll_, 1, 10, {}, {}, {}});
  ASSERT_TRUE(err.has_value());
  // The 250 ms are written as .25 with the trailing zero dropped, and "createTime" precedes "name"
  // although the document was given the other way round.
  EXPECT_EQ(ToJson(*page), R"({"list":[{"_id":")" + id +
                               R"(","createTime":"2023-11-14T22:13:20.25Z","name":"n"}],"total":1,"page":1,"size":10})");
}

TEST_F(RepoTest, ProjectionKeepsListedFieldsAndId) {
  const std::string id = Add({{"name", "n"}, {"price", 3.0}, {"sort", 1}});
  std::vector<Map> out;
  ASSERT_TRUE(RepoSeachDocs(Ctx(), DocSearchOptions{coll_, {}, {"name"}, {}}, out).has_value());
  ASSERT_EQ(out.size(), 1u);
  // The plain search keeps the id as an ObjectId value; the page below gives the same id as hex
  // text.
  EXPECT_EQ(out[0], (Map{{"_id", utils::ObjectId::FromHex(id).value()}, {"name", "n"}}));

  auto [page, err] = RepoPageSearch(Ctx(), PageSearchOptions{coll_, 1, 10, {}, {"price"}, {}});
  ASSERT_TRUE(err.has_value());
  ASSERT_EQ(page->List.size(), 1u);
  // Compared as parsed JSON, so member order does not matter, but the price must still be a
  // floating-point number: 3.0 and 3 are different kinds here.
  EXPECT_EQ(boost::json::value(page->List[0]), boost::json::parse(R"({"_id":")" + id + R"(","price":3.0})"));
}

TEST_F(RepoTest, UpdateSetLeavesAbsentFieldsAlone) {
  const std::string id = RepoAddDoc(Ctx(), coll_, TestPoint{"", "mall", 9.5, 4}).value();

  // ToBson leaves out the empty id and both unset numbers, so the update carries "project" alone.
  auto r = RepoUpdateSetDoc(Ctx(), coll_, id, TestPoint{"", "cloud", std::nullopt, std::nullopt}).value();
  EXPECT_EQ(r.MatchedCount, 1);
  EXPECT_EQ(r.ModifiedCount, 1);
  EXPECT_EQ(r.UpsertedCount, 0);
  EXPECT_FALSE(r.UpsertedID.has_value());

  TestPoint p;
  ASSERT_TRUE(RepoSeachDoc(Ctx(), DocSearchOptions{coll_, Map{{"_id", id}}, {}, {}}, p).value());
  EXPECT_EQ(p.Project, "cloud");
  EXPECT_EQ(p.Price, 9.5);
  EXPECT_EQ(p.Sort, 4);

  // No insertion when nothing matches, malformed id or unknown one.
  for (const std::string bad : {"nope", "0123456789abcdef01234567"}) {
    // A miss is a result with zero counts, not an error, for the malformed id as for the unknown
    // one.
    auto miss = RepoUpdateSetDoc(Ctx(), coll_, bad, TestPoint{"", "x", 1.0, {}}).value();
    EXPECT_EQ(miss.MatchedCount, 0);
    EXPECT_EQ(miss.UpsertedCount, 0);
  }
  // Reads the whole collection: still one document, so neither miss inserted anything.
  std::vector<TestPoint> all;
  ASSERT_TRUE(RepoSeachDocs(Ctx(), DocSearchOptions{coll_, {}, {}, {}}, all).has_value());
  EXPECT_EQ(all.size(), 1u);
}

// Every operation passes the store's refusal on in the store's own words.
TEST_F(RepoTest, StoreRefusalsAreReturnedUnchanged) {
  const std::string id = Add({{"project", "mall"}});
  const std::string other = "0123456789abcdef01234567";
  struct Case {
    const char* name;
    // Every operation is wrapped to the same return type, so one loop can run and compare them
    // all.
    std::function<utils::Result<void>()> run;
    std::string text;
    int code;
  };
  // Drops the value and passes the error on whole, since both its text and its code are compared
  // below.
  const auto status = [](auto r) -> utils::Result<void> {
    if (!r) return std::unexpected(r.error());
    return utils::Ok();
  };
  // The lambdas capture locals by reference and must run within this test. The delete case uses a
  // well-formed id because a malformed one is answered with a count of zero, as
  // DeleteCountsWhatItRemoved shows. The last case asks for page 0 of size 10, hence the skip of
  // -10 in its message.
  const std::vector<Case> cases{
      {"insert of a taken id", [&] { return status(RepoAddDoc(Ctx(), coll_, Map{{"_id", utils::ObjectId::FromHex(id).value()}})); },
       "E11000 duplicate key error collection: " + holder_->Database.Name() + "." + coll_, 11000},
      {"update of the immutable id",
       [&] { return status(RepoUpdateSetDoc(Ctx(), coll_, id, Map{{"_id", utils::ObjectId::FromHex(other).value()}})); },
       "Performing an update on the path '_id' would modify the immutable field '_id'", 66},
      {"delete in a malformed collection name", [&] { return status(RepoDeleteDoc(Ctx(), coll_ + "$", id)); },
       "Invalid collection name: " + coll_ + "$", 73},
      {"find one with an operator as projected field",
       [&] {
         Map v;
         return status(RepoSeachDoc(Ctx(), DocSearchOptions{coll_, {}, {"$x"}, {}}, v));
       },
       "FieldPath field names may not start with '$'. Consider using $getField or $setField.", 16410},
      {"find with a sort direction of 2",
       [&] {
         std::vector<Map> v;
         return status(RepoSeachDocs(Ctx(), DocSearchOptions{coll_, {}, {}, SortDoc{{"project", 2}}}, v));
       },
       "$sort key ordering must be 1 (for ascending) or -1 (for descending)", 15975},
      {"page below 1", [&] { return RepoPageSearch(Ctx(), PageSearchOptions{coll_, 0, 10, {}, {}, {}}).Err; },
       "BSON field 'skip' value must be >= 0, actual value '-10'", 51024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.run();
    ASSERT_FALSE(r.has_value());
    // Compared in full, so any prefix or rewording added by the repository would fail. The texts
    // are those of the test stack's server.
    EXPECT_EQ(r.error().text, c.text);
    EXPECT_EQ(r.error().code, c.code);
  }
}

TEST_F(RepoTest, DeleteCountsWhatItRemoved) {
  const std::string id = Add({{"project", "mall"}});
  // Comes before the real delete, so the next line also shows that the malformed id removed
  // nothing.
  EXPECT_EQ(RepoDeleteDoc(Ctx(), coll_, "malformed").value().DeletedCount, 0);
  EXPECT_EQ(RepoDeleteDoc(Ctx(), coll_, id).value().DeletedCount, 1);
  EXPECT_EQ(RepoDeleteDoc(Ctx(), coll_, id).value().DeletedCount, 0);
}

TEST_F(RepoTest, DecodingErrorIsReturned) {
  // Added as a Map, which takes text under "price"; only decoding into a TestPoint objects to it.
  Add({{"project", "mall"}, {"price", "not a number"}});
  std::vector<TestPoint> out;
  auto r = RepoSeachDocs(Ctx(), DocSearchOptions{coll_, {}, {}, {}}, out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "wrong type for price");
}

// A document that does not decode ends the list: the list holds those before
// it, and the paged search still counts every match.
TEST_F(RepoTest, UndecodableDocumentEndsTheListNotThePage) {
  Add({{"project", "mall"}, {"sort", 1}, {"price", 1.0}});
  {
    // A date beyond year 9999 (and beyond the range of a time in nanoseconds).
    auto doc = codec::NewBson();
    BSON_APPEND_UTF8(doc.get(), "project", "mall");
    BSON_APPEND_INT32(doc.get(), "sort", 2);
    BSON_APPEND_UTF8(doc.get(), "price", "not a number");
    // This one document fails both targets for different reasons: the text price stops a
    // TestPoint, and the date stops a Map, which accepts the text price. Its sort of 2 places it
    // between two readable documents.
    BSON_APPEND_DATE_TIME(doc.get(), "createTime", std::numeric_limits<int64_t>::max());
    bson_error_t error;
    ASSERT_TRUE(mongoc_collection_insert_one(holder_->GetCollection(coll_).get(), doc.get(), nullptr, nullptr, &error))
        << error.message;
  }
  Add({{"project", "mall"}, {"sort", 3}, {"price", 3.0}});
  const SortDoc by_sort{{"sort", 1}};

  // Starts longer than the number of stored documents, so a final size of 1 shows that the old
  // entries were cleared.
  std::vector<TestPoint> points{TestPoint{}, TestPoint{}, TestPoint{}, TestPoint{}};
  auto r = RepoSeachDocs(Ctx(), DocSearchOptions{coll_, {}, {}, by_sort}, points);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "wrong type for price");
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].Sort, 1);

  std::vector<Map> maps{Map{{"old", 1}}};
  auto m = RepoSeachDocs(Ctx(), DocSearchOptions{coll_, {}, {}, by_sort}, maps);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().text, "BSON date out of range (key createTime)");
  ASSERT_EQ(maps.size(), 1u);
  EXPECT_EQ(maps[0].at("sort"), Value(1));

  // Covers both the unlimited listing and a limited page. Unlike a refused skip, which leaves the
  // total at 0, a decoding failure still lets the count fill in 3.
  for (int64_t size : {0, 10}) {
    SCOPED_TRACE(size);
    auto [page, err] = RepoPageSearch(Ctx(), PageSearchOptions{coll_, 1, size, {}, {}, by_sort});
    ASSERT_FALSE(err.has_value());
    EXPECT_FALSE(err.error().text.empty());
    ASSERT_EQ(page->List.size(), 1u);
    EXPECT_EQ(page->List[0].at("sort").as_int64(), 1);
    EXPECT_EQ(page->Total, 3);
    EXPECT_EQ(page->Page, 1);
    EXPECT_EQ(page->Size, size);
  }
}

// The service's own pay point record, as the administration and the bus
// handlers store it.
TEST_F(RepoTest, PayPointRecords) {
  using comm::pay::Point;
  const auto at = [](int64_t ms) { return utils::Time::FromUnixMilli(1700000000000 + ms); };
  Point first;
  first.Project = "mall";
  first.ProductName = "vip";
  first.Price = 59.7;
  first.Sort = 2;
  first.CreateTime = at(1);
  const std::string id = RepoAddDoc(Ctx(), coll_, first).value();
  ASSERT_EQ(id.size(), 24u);

  // The copy carries no id because first.Id was never set, so the store receives it as a separate
  // document.
  Point second = first;
  second.ProductName = "trial";
  second.Sort = std::nullopt;
  second.CreateTime = at(2);
  RepoAddDoc(Ctx(), coll_, second).value();

  // The update carries no price and no sort: the stored ones stay.
  Point change;
  change.ProductName = "vip-plus";
  auto r = RepoUpdateSetDoc(Ctx(), coll_, id, change).value();
  EXPECT_EQ(r.MatchedCount, 1);

  std::vector<Point> points;
  // "trial" has no "sort" and therefore precedes "vip-plus" with its sort of 2.
  ASSERT_TRUE(RepoSeachDocs(Ctx(), DocSearchOptions{coll_, Map{{"project", "mall"}}, {}, SortDoc{{"sort", 1}, {"createTime", -1}}},
                            points)
                  .has_value());
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0].ProductName, "trial");  // no "sort": first
  EXPECT_EQ(points[1].Id.Hex(), id);
  EXPECT_EQ(points[1].ProductName, "vip-plus");
  EXPECT_EQ(points[1].Price, 59.7);
  EXPECT_EQ(points[1].Sort, 2);
  // The change left CreateTime unset too, so an unset time must be omitted from the update rather
  // than written over the stored one.
  EXPECT_TRUE(points[1].CreateTime.Equal(at(1)));

  Point one;
  ASSERT_TRUE(RepoSeachDoc(Ctx(), DocSearchOptions{coll_, Map{{"_id", id}}, {}, {}}, one).value());
  // Compares the whole record, so the single and the list search must decode every field alike.
  EXPECT_EQ(one, points[1]);
}

TEST_F(RepoTest, HolderReachesOtherDatabasesByName) {
  const std::string other = testing::UniqueName("other");
  // Same collection name as in the default database, so only the database tells the two apart.
  auto coll = holder_->GetDbCollection(other, coll_);
  auto doc = codec::NewBson();
  BSON_APPEND_UTF8(doc.get(), "where", "other");
  bson_error_t error;
  ASSERT_TRUE(mongoc_collection_insert_one(coll.get(), doc.get(), nullptr, nullptr, &error)) << error.message;

  // Not in the default database; found through the cached handle of the other one.
  EXPECT_TRUE(All({{"where", "other"}}).empty());
  const auto db = holder_->GetOrCreateDatabase(other);
  EXPECT_EQ(db.Name(), other);
  auto again = db.GetCollection(coll_);
  // The inserted document doubles as the filter.
  EXPECT_EQ(mongoc_collection_count_documents(again.get(), doc.get(), nullptr, nullptr, nullptr, &error), 1);
  EXPECT_EQ(std::string(mongoc_collection_get_name(holder_->GetDbCollection("", coll_).get())), coll_);
  // TearDownTestSuite drops only the default database, so this one has to be dropped here.
  EXPECT_TRUE(db.Drop().has_value());
}

// A plain test without the fixture: it needs no running store, only a port where none answers.
TEST(RepoUnreachableTest, StoreErrorsAreReturned) {
  const std::string uri =
      "mongodb://127.0.0.1:" + std::to_string(testing::FreePort()) + "/?serverSelectionTimeoutMS=300&connectTimeoutMS=300";
  // Connecting succeeds with no server there; the failure appears only at the first operation.
  auto client = db::MongoClient::Connect(uri).value();
  RepoSession ctx{{}, std::make_shared<db::MongoDB>(client, db::MongoDatabase(client, "nowhere")), nullptr};

  Map v;
  auto found = RepoSeachDoc(ctx, DocSearchOptions{"points", Map{{"a", 1}}, {}, {}}, v);
  // An unreachable store is an error, which callers can tell from the successful false of a search
  // that found nothing.
  ASSERT_FALSE(found.has_value());
  EXPECT_FALSE(found.error().text.empty());

  auto [page, err] = RepoPageSearch(ctx, PageSearchOptions{"points", 2, 5, {}, {}, {}});
  ASSERT_FALSE(err.has_value());
  // The page record is filled in even though the store was never reached.
  EXPECT_EQ(page->Page, 2);
  EXPECT_EQ(page->Size, 5);
  EXPECT_EQ(page->Total, 0);

  EXPECT_FALSE(RepoAddDoc(ctx, "points", Map{{"a", 1}}).has_value());
  EXPECT_FALSE(RepoDeleteDoc(ctx, "points", "0123456789abcdef01234567").has_value());
  EXPECT_FALSE(client.PingPrimary().has_value());
}

}  // namespace
}  // namespace paysvc::repo
