#pragma once

// The SQLite functions the journal calls, reached through one table.
//
// A development build links the system's libsqlite3 and fills the table with its functions.
// The wheel (QUORVEL_SQLITE_DLOPEN) links no SQLite at all: it loads the system's
// libsqlite3.so.0 when a journal is first opened. Two copies of SQLite in one process must
// never touch the same file (POSIX locks belong to the process, so one copy takes locks the
// other holds and truncates the shared-memory file the other has mapped, killing the process
// with SIGBUS); the interpreter's own sqlite3 module loads that same library, so the dynamic
// linker hands back the copy already loaded and a program that reads its journal with
// `sqlite3` while a run writes it is safe.

#include <sqlite3.h>

#include <string>

#define QUORVEL_SQLITE_FUNCTIONS(X)                                                            \
  X(sqlite3_bind_double)                                                                       \
  X(sqlite3_bind_int)                                                                          \
  X(sqlite3_bind_int64) X(sqlite3_bind_null) X(sqlite3_bind_text) X(sqlite3_busy_timeout)      \
      X(sqlite3_changes) X(sqlite3_clear_bindings) X(sqlite3_close_v2) X(sqlite3_column_bytes) \
          X(sqlite3_column_double) X(sqlite3_column_int) X(sqlite3_column_int64)               \
              X(sqlite3_column_text) X(sqlite3_column_type) X(sqlite3_db_readonly)             \
                  X(sqlite3_errcode) X(sqlite3_errmsg) X(sqlite3_exec)                         \
                      X(sqlite3_extended_result_codes) X(sqlite3_finalize) X(sqlite3_open_v2)  \
                          X(sqlite3_prepare_v3) X(sqlite3_reset) X(sqlite3_step)               \
                              X(sqlite3_libversion_number)

namespace quorvel::sqlite {

struct Api {
#define QUORVEL_SQLITE_POINTER(name) decltype(&::name) name = nullptr;
  QUORVEL_SQLITE_FUNCTIONS(QUORVEL_SQLITE_POINTER)
#undef QUORVEL_SQLITE_POINTER
};

// The oldest SQLite the journal's statements run on (upserts came with 3.24).
inline constexpr int kOldestVersion = 3024000;

// The table, or nullptr when SQLite cannot be loaded or is too old; `why` then says so.
const Api* api(std::string* why);

// The table, once api() has given it.
const Api& loaded();

}  // namespace quorvel::sqlite
