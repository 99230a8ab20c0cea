// SQLite and libsodium, loaded by orba-rsyncd once it listens rather than
// before its main(): a switch-on waits for the listener's start, and loading
// the two libraries with the program cost it about as much as the rest of
// its libraries together. The appliance's code calls the functions below as
// it calls the libraries' own (their headers give every signature); each
// one finds its library's function on its first call and hands the call on.
// LoadLateLibraries() loads both right after the start, before the first
// connection is taken, so that no connection waits for them and every
// connection's process inherits them loaded. A function of either library
// that the appliance's code comes to call needs its line below: until it
// has one, SQLite is loaded with the program again (the build links it for
// the activity record) and the listener does not link without libsodium.
#include "appliance/rsyncd/late_libraries.h"

#include <dlfcn.h>
#include <sodium.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>

namespace {

struct Library {
  const char* soname;  // the build's (ORBA_SQLITE_SONAME, ORBA_SODIUM_SONAME)
  void* (*handle)();
};

// Each library is opened once, on first use, thread-safely.
void* OpenSqlite() {
  static void* const handle = ::dlopen(ORBA_SQLITE_SONAME, RTLD_NOW);
  return handle;
}
void* OpenSodium() {
  static void* const handle = ::dlopen(ORBA_SODIUM_SONAME, RTLD_NOW);
  return handle;
}
const Library g_sqlite = {ORBA_SQLITE_SONAME, OpenSqlite};
const Library g_sodium = {ORBA_SODIUM_SONAME, OpenSodium};

// The library's function name. A library of the package's dependencies that
// cannot be loaded leaves the program nothing sound to do: it says so on
// standard error (the daemon's log) and ends.
void* Function(const Library& library, const char* name) {
  void* handle = library.handle();
  void* function = handle != nullptr ? ::dlsym(handle, name) : nullptr;
  if (function == nullptr) {
    const char* why = ::dlerror();
    std::fprintf(stderr, "orba-rsyncd: cannot load %s from %s: %s\n", name, library.soname,
                 why != nullptr ? why : "not found");
    ::_exit(127);
  }
  return function;
}

}  // namespace

// Each function looks its library's one up once (a static, set thread-safely
// on the first call) and calls it with the same arguments.
#define ORBA_LATE(library, result, name, parameters, arguments)                   \
  extern "C" result name parameters {                                              \
    static const auto real = reinterpret_cast<decltype(&::name)>(                  \
        Function(library, #name));                                              \
    return real arguments;                                                         \
  }

ORBA_LATE(g_sqlite, int, sqlite3_open_v2,
          (const char* file, sqlite3** db, int flags, const char* vfs), (file, db, flags, vfs))
ORBA_LATE(g_sqlite, int, sqlite3_close, (sqlite3 * db), (db))
ORBA_LATE(g_sqlite, const char*, sqlite3_errmsg, (sqlite3 * db), (db))
ORBA_LATE(g_sqlite, int, sqlite3_busy_timeout, (sqlite3 * db, int ms), (db, ms))
ORBA_LATE(g_sqlite, int, sqlite3_exec,
          (sqlite3 * db, const char* sql, int (*callback)(void*, int, char**, char**),
           void* context, char** error),
          (db, sql, callback, context, error))
ORBA_LATE(g_sqlite, void, sqlite3_free, (void* memory), (memory))
ORBA_LATE(g_sqlite, int, sqlite3_prepare_v2,
          (sqlite3 * db, const char* sql, int bytes, sqlite3_stmt** statement, const char** tail),
          (db, sql, bytes, statement, tail))
ORBA_LATE(g_sqlite, int, sqlite3_step, (sqlite3_stmt * statement), (statement))
ORBA_LATE(g_sqlite, int, sqlite3_finalize, (sqlite3_stmt * statement), (statement))
ORBA_LATE(g_sqlite, int, sqlite3_bind_int64,
          (sqlite3_stmt * statement, int index, sqlite3_int64 value), (statement, index, value))
ORBA_LATE(g_sqlite, int, sqlite3_bind_null, (sqlite3_stmt * statement, int index),
          (statement, index))
ORBA_LATE(g_sqlite, int, sqlite3_bind_text,
          (sqlite3_stmt * statement, int index, const char* text, int bytes,
           void (*release)(void*)),
          (statement, index, text, bytes, release))
ORBA_LATE(g_sqlite, int, sqlite3_column_type, (sqlite3_stmt * statement, int column),
          (statement, column))
ORBA_LATE(g_sqlite, const unsigned char*, sqlite3_column_text,
          (sqlite3_stmt * statement, int column), (statement, column))
ORBA_LATE(g_sqlite, int, sqlite3_column_bytes, (sqlite3_stmt * statement, int column),
          (statement, column))
ORBA_LATE(g_sqlite, sqlite3_int64, sqlite3_column_int64, (sqlite3_stmt * statement, int column),
          (statement, column))
ORBA_LATE(g_sqlite, int, sqlite3_changes, (sqlite3 * db), (db))
ORBA_LATE(g_sqlite, sqlite3_int64, sqlite3_last_insert_rowid, (sqlite3 * db), (db))

ORBA_LATE(g_sodium, int, sodium_init, (void), ())
ORBA_LATE(g_sodium, void, randombytes_buf, (void* const buffer, const size_t size),
          (buffer, size))
ORBA_LATE(g_sodium, void, sodium_memzero, (void* const memory, const size_t size),
          (memory, size))
ORBA_LATE(g_sodium, int, crypto_secretbox_easy,
          (unsigned char* box, const unsigned char* message, unsigned long long bytes,
           const unsigned char* nonce, const unsigned char* key),
          (box, message, bytes, nonce, key))
ORBA_LATE(g_sodium, int, crypto_secretbox_open_easy,
          (unsigned char* message, const unsigned char* box, unsigned long long bytes,
           const unsigned char* nonce, const unsigned char* key),
          (message, box, bytes, nonce, key))
ORBA_LATE(g_sodium, char*, sodium_bin2base64,
          (char* const text, const size_t text_size, const unsigned char* const bytes,
           const size_t size, const int variant),
          (text, text_size, bytes, size, variant))
ORBA_LATE(g_sodium, int, sodium_base642bin,
          (unsigned char* const bytes, const size_t bytes_size, const char* const text,
           const size_t text_size, const char* const ignore, size_t* const size,
           const char** const end, const int variant),
          (bytes, bytes_size, text, text_size, ignore, size, end, variant))

namespace orba_services {

void LoadLateLibraries() {
  (void)Function(g_sqlite, "sqlite3_libversion_number");
  (void)Function(g_sodium, "sodium_init");
}

}  // namespace orba_services
