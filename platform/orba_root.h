// Where the appliance's absolute paths are rooted.
//
// Every appliance path is written as ORBA_ROOT "/usr/orba/etc/...". An appliance
// build defines ORBA_ROOT as "" so the paths are the real absolute ones; the
// sandbox build (the default) defines it as "." so every path resolves inside
// the working directory of the process, which the host and each test set to
// their own sandbox tree.
#ifndef ORBA_PLATFORM_ORBA_ROOT_H_
#define ORBA_PLATFORM_ORBA_ROOT_H_

#ifndef ORBA_ROOT
#define ORBA_ROOT "."
#endif

#endif  // ORBA_PLATFORM_ORBA_ROOT_H_
