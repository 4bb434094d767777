// Preloaded into an agent that the turn benchmark runs only to learn what a turn commits: every
// database the program opens gets a trace that appends each statement it runs, with its values
// filled in, to the file named by ORBIVEL_BENCH_SQL_LOG. The benchmark replays those
// transactions on a bare connection as the turn's floor.
//
// One line per record, fields separated by tabs, tabs, line feeds and backslashes in the text
// escaped as \t, \n and \\:
//   open  <connection> <database file>
//   run   <connection> <1 when the statement only reads, else 0> <statement>
#include <dlfcn.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace {

std::mutex log_mutex;

FILE* log() {
  static FILE* opened = [] {
    const char* path = ::getenv("ORBIVEL_BENCH_SQL_LOG");
    return path ? ::fopen(path, "a") : nullptr;
  }();
  return opened;
}

void escape_into(std::string& line, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '\\':
        line += "\\\\";
        break;
      case '\n':
        line += "\\n";
        break;
      case '\t':
        line += "\\t";
        break;
      default:
        line += c;
    }
  }
}

void write(const std::string& line) {
  std::lock_guard lock(log_mutex);
  if (FILE* file = log()) {
    ::fwrite(line.data(), 1, line.size(), file);
    ::fflush(file);  // the benchmark reads the log while the agent runs
  }
}

int on_statement(unsigned kind, void*, void* statement_pointer, void* text) {
  if (kind != SQLITE_TRACE_STMT) return 0;
  const auto* unexpanded = static_cast<const char*>(text);
  // Statements run by triggers come as comments; the replay runs the triggers itself.
  if (unexpanded && unexpanded[0] == '-' && unexpanded[1] == '-') return 0;
  auto* statement = static_cast<sqlite3_stmt*>(statement_pointer);
  char* expanded = sqlite3_expanded_sql(statement);
  std::string line =
      "run\t" + std::to_string(reinterpret_cast<std::uintptr_t>(sqlite3_db_handle(statement))) +
      "\t" + (sqlite3_stmt_readonly(statement) ? "1" : "0") + "\t";
  escape_into(line, expanded ? expanded : (unexpanded ? unexpanded : ""));
  line += '\n';
  sqlite3_free(expanded);
  write(line);
  return 0;
}

}  // namespace

extern "C" int sqlite3_open_v2(const char* filename, sqlite3** db, int flags, const char* vfs) {
  using Open = int (*)(const char*, sqlite3**, int, const char*);
  static const auto real = reinterpret_cast<Open>(::dlsym(RTLD_NEXT, "sqlite3_open_v2"));
  const int rc = real(filename, db, flags, vfs);
  if (rc == SQLITE_OK && *db != nullptr) {
    const char* file = sqlite3_db_filename(*db, "main");
    std::string line = "open\t" + std::to_string(reinterpret_cast<std::uintptr_t>(*db)) + "\t";
    escape_into(line, file ? file : "");
    line += '\n';
    write(line);
    sqlite3_trace_v2(*db, SQLITE_TRACE_STMT, on_statement, nullptr);
  }
  return rc;
}
