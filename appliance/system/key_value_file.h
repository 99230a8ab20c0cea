// Internal to the system library: the key/value file operations behind the
// public KLIBC*KeyValue functions and the capability flags, without the seam.
#ifndef ORBA_APPLIANCE_SYSTEM_KEY_VALUE_FILE_H_
#define ORBA_APPLIANCE_SYSTEM_KEY_VALUE_FILE_H_

#include <string>

namespace klibc_internal {

enum class LookupResult { kFound, kAbsent, kFailed };

// Finds key in the key/value file at path. kFound stores the value in
// *value; kAbsent means the file or the key is missing; kFailed means the
// file could not be read, *err holding the errno. Records no error.
LookupResult LookUpKeyValue(const char* path, const std::string& key, std::string* value,
                            int* err);

// Sets key to value in the file at path as KLIBCFileSetKeyValue promises.
// Returns 0, or -1 with the last error recorded and the file unchanged.
int StoreKeyValue(const char* path, const char* key, const char* value);

}  // namespace klibc_internal

#endif  // ORBA_APPLIANCE_SYSTEM_KEY_VALUE_FILE_H_
