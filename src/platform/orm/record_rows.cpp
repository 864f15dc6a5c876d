/*
 * Turns result rows into records through nested sinks: one decides which rows pass, another
 * obtains a record for each row and stores the values with the schema's setters. An error from a
 * setter returns through the sinks to whoever feeds them.
 */
#include "platform/orm/record_rows.hpp"

#include <utility>

namespace platform::orm {

Error Fill(const Schema& schema, void* record,
           const std::vector<std::string>& columns,
           std::vector<Value>& values) {
  // Values are matched to columns by position, so there must be at least as many values as names.
  // A failing setter ends the loop with the earlier columns already stored.
  for (size_t i = 0; i < columns.size(); ++i) {
    const ColumnDescription* c = schema.Find(columns[i]);
    if (c == nullptr) continue;
    if (Error err = c->set(record, values[i])) {
      return Error("scan column " + columns[i], err);
    }
  }
  return {};
}

// The sink keeps a reference to found and uses it to recognise the first row, so it must start
// false and outlive the sink.
RowSink PassRows(bool all_rows, bool& found, RowSink each) {
  return [all_rows, &found, each = std::move(each)](
             const std::vector<std::string>& columns,
             std::vector<Value>& values) -> Error {
    // Surplus rows are answered with success, so they are skipped without failing the query.
    if (found && !all_rows) return {};
    found = true;
    return each(columns, values);
  };
}

RowSink IntoRecords(const Schema& schema, std::function<void*()> next) {
  return
      [&schema, next = std::move(next)](const std::vector<std::string>& columns,
                                        std::vector<Value>& values) {
        return Fill(schema, next(), columns, values);
      };
}

}  // namespace platform::orm
