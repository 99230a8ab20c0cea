// The per-thread last-error record: the code of the thread's last failure
// and the source place (file basename and line) that chose it.
#include <cerrno>
#include <cstring>

#include "klibc.h"
#include "klibc_error.h"

namespace {

struct LastError {
  unsigned int code = KLIBC_ERR_NONE;
  char file[128] = "";
  int line = 0;
};

thread_local LastError t_last_error;

const char* Basename(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

}  // namespace

extern "C" {

int klibc_set_error(unsigned int code, const char* file, int line) {
  LastError& record = t_last_error;
  record.code = code;
  // Copied, not pointed to: the text outlives the library that passed it.
  std::strncpy(record.file, Basename(file ? file : ""), sizeof record.file - 1);
  record.file[sizeof record.file - 1] = '\0';
  record.line = line;
  return -1;
}

unsigned int klibc_code_from_errno(int err) {
  switch (err) {
    case ENOENT:
      return KLIBC_ERR_NO_FILE;
    case ENOMEM:
      return KLIBC_ERR_NO_MEMORY;
    default:
      return KLIBC_ERR_IO;
  }
}

// The readers of the record do not enter the seam: a fault there would only
// hide the fault under test, and every logged failure reads them.
unsigned int KLIBCErrGet(void) { return t_last_error.code; }

const char* KLIBCErrorGetFile(void) { return t_last_error.file; }

int KLIBCErrorGetLine(void) { return t_last_error.line; }

}  // extern "C"
