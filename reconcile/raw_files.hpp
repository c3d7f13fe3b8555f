// The statement files as the providers gave them, kept in GridFS in the
// service's database (bucket "statement_files", one file per account and
// date, named by its statement's _id) for the providers' retention period
// at most: both let a merchant download a day's bill for three months.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace paysvc::db {
class MongoDB;
}

namespace paysvc::reconcile {

inline constexpr std::string_view kRawBucket = "statement_files";
inline constexpr std::chrono::days kRawRetention{90};

// Replaces the file of that statement with these bytes, and removes every
// file older than the retention period.
utils::Result<void> KeepRawFile(const db::MongoDB& store, const std::string& statement_id, std::string_view bytes,
                                std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The kept bytes of a statement; empty when none is kept.
utils::Result<std::string> RawFile(const db::MongoDB& store, const std::string& statement_id);

}  // namespace paysvc::reconcile
