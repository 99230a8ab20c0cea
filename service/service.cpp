/*
 * Keeps the server switch as a yes/no text in the configuration file; only reading it checks the
 * capability, so enabling without that capability can succeed and still read back as 0.
 */
#include "service/service.h"

#include <strings.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstring>

#include "common/module_log.h"
#include "klibc.h"

namespace {

const char kCapability[] = "support_chronar_server";
const char kKey[] = "enable_server";

int WriteSwitch(const char* value) {
  return KLIBCFileSetKeyValue(ORBA_CHRONAR_CONF_FILE, kKey, value, /*flags=*/0) < 0 ? -1 : 0;
}

}  // namespace

int ORBAChronarServiceIsEnable(void) {
  if (KLIBCSupportGet(kCapability) == 0) return 0;
  char value[16];
  std::memset(value, 0, sizeof value);
  if (KLIBCFileGetKeyValue(ORBA_CHRONAR_CONF_FILE, kKey, value, sizeof value, /*flags=*/0) < 0)
    return 0;
  return strcasecmp(value, "yes") == 0 ? 1 : 0;
}

int ORBAChronarServiceEnable(void) {
  // An existing folder is no error, so enabling can be repeated; the folder has to be there before
  // the key is written.
  if (::mkdir(ORBA_CHRONAR_CONF_DIR, 0755) != 0 && errno != EEXIST) {
    MODULE_LOG(LOG_ERR, "mkdir [%s]: %m", ORBA_CHRONAR_CONF_DIR);
    return -1;
  }
  return WriteSwitch("yes");
}

int ORBAChronarServiceDisable(void) { return WriteSwitch("no"); }
