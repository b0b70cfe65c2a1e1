// Single-row queries: a query that must answer one row and answered none
// fails with the access layer's no-rows error, which callers that treat
// "absent" as a normal answer can recognise.
#pragma once

#include "store/db/access.hpp"
#include "store/error.hpp"

namespace store::db {

// "Query returned no rows".
SqlError query_returned_no_rows();
// True for a `Database` error carrying the no-rows error.
bool is_query_returned_no_rows(const StoreError& error) noexcept;

}  // namespace store::db
