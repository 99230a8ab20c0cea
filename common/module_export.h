// The module's symbols are hidden unless marked with ORBA_EXPORT: the host
// and other modules see exactly the entry point, the table, the handlers, the
// account store class and the Chronar switch functions.
#ifndef ORBA_COMMON_MODULE_EXPORT_H_
#define ORBA_COMMON_MODULE_EXPORT_H_

#define ORBA_EXPORT __attribute__((visibility("default")))

#endif  // ORBA_COMMON_MODULE_EXPORT_H_
