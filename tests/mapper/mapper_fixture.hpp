#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <source_location>
#include <string>
#include <vector>

#include "mapper/gen.hpp"
#include "platform/orm/db.hpp"
#include "support/scratch_db.hpp"
#include "support/trace_capture.hpp"

namespace mapper_test {

// A scratch catalogue opened through the ORM with its trace log captured,
// and the query layer's default root bound to it.
class MapperTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(false); }

  // Opens (again) with or without the RETURNING form of inserts.
  void Open(bool disable_returning) {
    auto found = test_support::FindTestDb();
    ASSERT_TRUE(found) << test_support::kNoTestDbMessage;
    if (!scratch_) scratch_ = std::make_unique<test_support::ScratchDb>(*found);
    platform::orm::Config config;
    config.logger = capture_.logger();
    config.disable_returning = disable_returning;
    config.statement_cache_size = 16;  // as the service opens it
    if (!now_.IsZero()) config.now = [now = now_] { return now; };
    platform::Error err;
    std::tie(db_, err) = platform::orm::Open(scratch_->Description(), config);
    ASSERT_FALSE(err) << err.ToString();
    mapper::SetDefault(db_);
    capture_.Clear();
  }

  void TearDown() override { mapper::SetDefault(platform::orm::DB()); }

  // The trace log so far with elapsed times masked, then forgotten.
  std::string TakeTrace() {
    std::string text = test_support::MaskElapsed(capture_.Text());
    capture_.Clear();
    return text;
  }

  // The statements of the trace log so far (each "rows:N SQL"), then
  // forgotten.
  std::vector<std::string> TakeStatements() {
    std::vector<std::string> statements;
    const std::string text = TakeTrace();
    const std::string marker = "[rows:";
    for (size_t at = text.find(marker); at != std::string::npos;
         at = text.find(marker, at + 1)) {
      size_t rows_end = text.find(']', at);
      size_t sql = text.find(' ', rows_end) + 1;
      statements.push_back(
          "rows:" +
          text.substr(at + marker.size(), rows_end - at - marker.size()) + " " +
          text.substr(sql, text.find('\n', sql) - sql));
    }
    return statements;
  }

  // One statement entry as the trace log prints it, with the elapsed time
  // masked.
  // `line` is a line of the calling test's file.
  static std::string Entry(
      int line, const std::string& rows, const std::string& sql,
      std::source_location file = std::source_location::current()) {
    return "\r\n" + std::string(test_support::kTraceHeader) + "\33[32m" +
           Here(file, line) + "\n\33[0m\33[33m[*ms] \33[34;1m[rows:" + rows +
           "]\33[0m " + sql + "\n";
  }
  static std::string FailedEntry(
      int line, const std::string& error, const std::string& rows,
      const std::string& sql,
      std::source_location file = std::source_location::current()) {
    return "\r\n" + std::string(test_support::kTraceHeader) + "\33[31;1m" +
           Here(file, line) + " \33[35;1m" + error +
           "\n\33[0m\33[33m[*ms] \33[34;1m[rows:" + rows + "]\33[0m " + sql +
           "\n";
  }
  static std::string Here(const std::source_location& file, int line) {
    return std::string(file.file_name()) + ":" + std::to_string(line);
  }

  // When set before Open, the time of automatic time stamps.
  platform::orm::DateTime now_;
  test_support::TraceCapture capture_;
  std::unique_ptr<test_support::ScratchDb> scratch_;
  platform::orm::DB db_;
};

}  // namespace mapper_test
