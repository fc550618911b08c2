// The rows of one SQL statement read with SQLite directly from a database file (a hub or the
// warehouse), outside the system under test: what it wrote, as the tests check it. Each value
// is text; a NULL reads as `null`.
#ifndef ORVANE_TESTS_SUPPORT_SQLITE_ROWS_H
#define ORVANE_TESTS_SUPPORT_SQLITE_ROWS_H

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

namespace testsupport {

// Opens `file` read-only (waiting up to 3 s for a writer), runs `sql` and returns its rows; a
// file that cannot be opened or a statement that cannot be prepared is a test failure (no rows).
inline std::vector<std::vector<std::string>> SqliteRows(const std::string& file, const std::string& sql,
                                                        const char* null = "") {
  std::vector<std::vector<std::string>> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    ADD_FAILURE() << "cannot open " << file;
    return rows;
  }
  sqlite3_busy_timeout(db, 3000);
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK)
      << sql << ": " << sqlite3_errmsg(db);
  while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(stmt); i++) {
      const unsigned char* text = sqlite3_column_text(stmt, i);
      row.push_back(text != nullptr ? reinterpret_cast<const char*>(text) : null);
    }
    rows.push_back(row);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

// Every row of every table of `file` as one text (tables by name, rows in their stored order):
// two calls give the same text exactly when nothing was written in between.
inline std::string SqliteContents(const std::string& file) {
  std::string text;
  for (const auto& table : SqliteRows(file, "SELECT name FROM sqlite_master WHERE type = 'table' "
                                            "ORDER BY name")) {
    std::string quoted = "\"";
    for (char c : table[0]) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    quoted += "\"";
    text += table[0] + "\n";
    for (const auto& row : SqliteRows(file, "SELECT * FROM " + quoted, "(null)")) {
      for (const std::string& value : row) text += value + "|";
      text += "\n";
    }
  }
  return text;
}

}  // namespace testsupport

#endif
