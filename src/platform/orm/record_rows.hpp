#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/orm/connection.hpp"
#include "platform/orm/schema.hpp"
#include "platform/orm/value.hpp"

// Result rows into records, for the query layer's record operations.
namespace platform::orm {

// Stores the named columns of a row into a record of `schema`; columns the
// record does not describe are skipped.
Error Fill(const Schema& schema, void* record,
           const std::vector<std::string>& columns, std::vector<Value>& values);

// A sink that hands `each` the first row only, or every row with
// `all_rows`, and sets `found` once a row has come.
RowSink PassRows(bool all_rows, bool& found, RowSink each);

// A sink that fills each row into the record `next` gives for it.
RowSink IntoRecords(const Schema& schema, std::function<void*()> next);

}  // namespace platform::orm
