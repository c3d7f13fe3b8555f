// Indexes made at start-up, idempotently: asking again for an index that
// exists as asked is a no-op on the server.
//
//   db::IndexSpec due{"payments_due", {{"nextCheckTime", 1}}, {{"state", "pending"}}};
//   auto notes = db::EnsureIndexes(store, "payments", {due});
//
// A store that does not take an option of the index (FerretDB takes neither
// partial nor TTL indexes, MongoDB before 6.0 no $in in a partial filter)
// gets the index without it: a partial index becomes one over every
// document, a TTL index one that removes nothing. Each such degradation
// comes back as a note for the caller to log.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/mongo_db.hpp"
#include "utils/error.hpp"

namespace paysvc::db {

struct IndexSpec {
  std::string Name;
  std::vector<std::pair<std::string, int>> Keys;  // field, 1 or -1, in order
  // Equalities on text fields the index is restricted to; none: every document.
  std::vector<std::pair<std::string, std::string>> PartialEquals;
  std::optional<std::chrono::seconds> ExpireAfter;  // a TTL index
  // Text fields the index is restricted to one of several values of ({$in: [...]}).
  std::vector<std::pair<std::string, std::vector<std::string>>> PartialIn{};
};

// The indexes of a collection, by name (as listIndexes answers them).
utils::Result<std::vector<std::string>> IndexNames(const MongoDB& store, std::string_view collection);

// Makes each index; the notes on what the store could not take.
utils::Result<std::vector<std::string>> EnsureIndexes(const MongoDB& store, std::string_view collection,
                                                      const std::vector<IndexSpec>& specs);

}  // namespace paysvc::db
