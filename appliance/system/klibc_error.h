// Setting the system library's per-thread last-error record, for every
// appliance library. The one place where a platform error code is recorded
// with the file and line that chose it.
#ifndef ORBA_APPLIANCE_SYSTEM_KLIBC_ERROR_H_
#define ORBA_APPLIANCE_SYSTEM_KLIBC_ERROR_H_

#ifdef __cplusplus
extern "C" {
#endif

// Records code with file and line for the calling thread; returns -1 so that
// a failing function can `return klibc_fail(...)`.
int klibc_set_error(unsigned int code, const char* file, int line);

// The platform error code that matches errno (ENOENT -> KLIBC_ERR_NO_FILE,
// ENOMEM -> KLIBC_ERR_NO_MEMORY, anything else -> KLIBC_ERR_IO).
unsigned int klibc_code_from_errno(int err);

#ifdef __cplusplus
}
#endif

#define KLIBC_FAIL(code) klibc_set_error((code), __FILE__, __LINE__)
#define KLIBC_FAIL_ERRNO(err) klibc_set_error(klibc_code_from_errno(err), __FILE__, __LINE__)

#endif  // ORBA_APPLIANCE_SYSTEM_KLIBC_ERROR_H_
