// Capability flags: "name=yes" or "name=no" lines of the flag file.
#include <strings.h>

#include "key_value_file.h"
#include "klibc.h"
#include "platform_seam.h"

extern "C" int KLIBCSupportGet(const char* name) {
  int r;
  if (ORBA_PLATFORM_ENTRY("KLIBCSupportGet", name, &r)) return r;
  if (!name || !*name) return 0;
  std::string value;
  int err = 0;
  auto found = klibc_internal::LookUpKeyValue(ORBA_ROOT "/etc/orba/support.conf", name,
                                              &value, &err);
  return found == klibc_internal::LookupResult::kFound && ::strcasecmp(value.c_str(), "yes") == 0
             ? 1
             : 0;
}
