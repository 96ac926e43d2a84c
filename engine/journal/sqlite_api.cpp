/*
 * Fills the SQLite function table once per process, either by looking each function up in the
 * system library at run time or by taking the linked functions' addresses, and then checks the
 * library's version. The outcome, a table or the reason it cannot be used, is kept in one static
 * value. api() hands the table out or reports the reason. loaded() assumes api() has already
 * succeeded.
 */
#include "engine/journal/sqlite_api.hpp"

#include <fmt/format.h>

#ifdef QUORVEL_SQLITE_DLOPEN
#include <dlfcn.h>
#endif

namespace quorvel::sqlite {

namespace {

struct Loaded {
  Api api;
  std::string problem;  // "" when the table is complete
};

Loaded load() {
  Loaded out;
#ifdef QUORVEL_SQLITE_DLOPEN
  void* library = nullptr;
  std::string tried;
  // Tries the versioned name first and the bare name second; each failure's dlerror text is joined
  // with "; ", so the message shows why both failed.
  for (const char* name : {"libsqlite3.so.0", "libsqlite3.so"}) {
    library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (library != nullptr) break;
    const char* error = dlerror();
    tried += fmt::format("{}{}", tried.empty() ? "" : "; ", error ? error : name);
  }
  if (library == nullptr) {
    out.problem = fmt::format(
        "the journal needs the system's SQLite library (libsqlite3.so.0), which cannot be "
        "loaded: {}",
        tried);
    return out;
  }
  // Never closed: the library stays for the life of the process, as a linked one would.
#define QUORVEL_SQLITE_LOOKUP(name)                                               \
  out.api.name = reinterpret_cast<decltype(out.api.name)>(dlsym(library, #name)); \
  if (out.api.name == nullptr) {                                                  \
    out.problem = "the system's SQLite library has no " #name;                    \
    return out;                                                                   \
  }
  // Expands to one lookup per listed function. The first missing symbol ends the load with that
  // name as the problem and leaves the later pointers null.
  QUORVEL_SQLITE_FUNCTIONS(QUORVEL_SQLITE_LOOKUP)
#undef QUORVEL_SQLITE_LOOKUP
#else
#define QUORVEL_SQLITE_LINKED(name) out.api.name = &::name;
  QUORVEL_SQLITE_FUNCTIONS(QUORVEL_SQLITE_LINKED)
#undef QUORVEL_SQLITE_LINKED
#endif
  const int version = out.api.sqlite3_libversion_number();
  // The number is read as major*1000000 + minor*1000 + patch, so 3022000 is reported as 3.22.0 and
  // refused.
  if (version < kOldestVersion) {
    out.problem = fmt::format("the journal needs SQLite 3.24 or newer, and this one is {}.{}.{}",
                              version / 1000000, version / 1000 % 1000, version % 1000);
  }
  return out;
}

const Loaded& loaded_once() {
  // A function-local static is initialised once even when several threads reach it together, so
  // the library is loaded a single time and a failure is remembered, not retried.
  static const Loaded loaded = load();
  return loaded;
}

}  // namespace

const Api* api(std::string* why) {
  const Loaded& loaded = loaded_once();
  if (!loaded.problem.empty()) {
    if (why != nullptr) *why = loaded.problem;
    return nullptr;
  }
  return &loaded.api;
}

// There is no check here: after a failed load the table may hold null pointers, so a caller must
// have had a non-null api() first.
const Api& loaded() { return loaded_once().api; }

}  // namespace quorvel::sqlite
