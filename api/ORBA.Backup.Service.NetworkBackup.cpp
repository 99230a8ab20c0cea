// "ORBA.Backup.Service.NetworkBackup", version 1: the network backup service,
// that is the rsync daemon service "rsyncd". `get` reports its settings;
// `set` writes the settings that differ, then starts, stops or restarts the
// service, provisioning the shared folder "NetBackup" before a start.
//
// Everything is read afresh from the service manager and from
// ORBA_ROOT "/etc/orbainfo.conf" on every call; nothing is kept between calls
// and nothing is rolled back after a later step fails.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "api/handlers.h"
#include "common/module_log.h"
#include "klib_service.h"
#include "klibc.h"
#include "orba_share.h"
#include "webapi.h"

namespace {

const char kInfoConf[] = ORBA_ROOT "/etc/orbainfo.conf";
const char kPortKey[] = "rsync_sshd_port";
const char kAccountKey[] = "rsync_account";
const char kService[] = "rsyncd";
const char kShare[] = "NetBackup";
const char kVolumeService[] = "netbkp";
const char kPortService[] = "ssh";
const char kUsbCapability[] = "support_usb_volume";
const int kDefaultPort = 22;
const int kShareResource = 3;  // the resource kind a share registration names
const int kPathSize = 4095;

const int kErrorGeneric = 117;
const int kErrorPortConflict = 6704;

// The reader's buffer of a stored setting.
const size_t kValueBufferSize = 16;

// The stored port of rsync over SSH, unchanged; "22" when none is stored.
std::string GetRsyncSshdPort() {
  char buffer[kValueBufferSize];
  std::memset(buffer, 0, sizeof buffer);
  if (KLIBCFileGetKeyValue(kInfoConf, kPortKey, buffer, sizeof buffer, 0) > 0) return buffer;
  std::ostringstream port;
  port << kDefaultPort;
  return port.str();
}

// The port text as strtol reads it in base 10 (leading blanks and a sign
// accepted, up to the first non-digit, 0 without digits). A number beyond
// int stays beyond every port instead of wrapping onto a small one.
int PortNumber(const std::string& text) {
  const long value = std::strtol(text.c_str(), nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

// True when text is a port as the service manager reads the stored one: 1 to
// 5 decimal digits without a leading zero (no sign, blank or other
// character), naming 1 to 65535. A text the service would refuse must not
// be stored: the running service would stop at its restart and not start
// again, while the stored settings still say it is on.
bool IsServicePortText(const std::string& text) {
  if (text.empty() || text.size() > 5 || text[0] == '0') return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return std::strtol(text.c_str(), nullptr, 10) <= 65535;
}

// True only when the stored account switch is exactly "yes".
bool IsRsyncAccountEnabled() {
  char buffer[16];
  std::memset(buffer, 0, sizeof buffer);
  if (KLIBCFileGetKeyValue(kInfoConf, kAccountKey, buffer, sizeof buffer, 0) <= 0) return false;
  return std::strcmp(buffer, "yes") == 0;
}

// Makes sure the shared folder "NetBackup" exists: an existing one is linked
// to the service; a missing one is created on the volume the platform
// decides. On true, volumePath holds the volume of the folder. On false,
// volumePath is untouched and apiError holds 6708 or 6709 where the cause
// has its own code, else the caller's preset.
bool PrepareNetBackupShare(std::string& volumePath, int& apiError) {
  char volume[kPathSize];
  char repository[kPathSize];
  char sharePath[kPathSize];
  std::memset(volume, 0, sizeof volume);
  std::memset(repository, 0, sizeof repository);
  std::memset(sharePath, 0, sizeof sharePath);
  VolumePathInfo info;
  std::memset(&info, 0, sizeof info);
  PORBASHARE share = nullptr;
  bool ok = false;

  if (ORBAShareGet(kShare, &share) == 0) {
    if (ORBAShareServiceLinkSet(kShare, share->szPath) < 0) {
      MODULE_LOG(LOG_ERR, "Fail to set service link for [%s]", kShare);
    } else if (VolumePathParseEx(share->szPath, &info) < 0) {
      MODULE_LOG(LOG_ERR, "Fail to parse volume path of [%s]", share->szPath);
    } else {
      volumePath = info.szVolumePath;
      ok = true;
    }
  } else if (ORBAVolumeServiceVolumeDecide(kShare, volume, kPathSize) <= 0) {
    MODULE_LOG_PLATFORM(LOG_ERR, "ORBAVolumeServiceVolumeDecide(NetBackup)");
    apiError = 6708;
  } else if (ORBAShareBinPathGet(volume, repository, kPathSize) < 0) {
    MODULE_LOG(LOG_ERR, "Fail to get share repo path of volume [%s]", volume);
    apiError = 6709;
  } else {
    // Bounded to the buffer: a longer path is cut, and the platform judges it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-truncation"
    std::snprintf(sharePath, kPathSize, "%s/%s", repository, kShare);
#pragma GCC diagnostic pop
    if (ORBAShareDefaultShareCreate(kShare, sharePath, 0) < 0) {
      MODULE_LOG_PLATFORM(LOG_ERR, "ORBAShareDefaultShareCreate(NetBackup): ");
      if (KLIBCErrGet() == KLIBC_ERR_EXISTS) apiError = 6709;
    } else {
      volumePath = volume;
      ok = true;
    }
  }
  ORBAShareFree(share);
  return ok;
}

// Turns the service on: share, start, share registration and, on platforms
// with USB volumes, the volume service map. 0, or the answer's error code.
int TurnServiceOn() {
  std::string volumePath;
  int code = kErrorGeneric;
  if (!PrepareNetBackupShare(volumePath, code)) return code;
  if (KLIBServiceStart(kService, 0) < 0) {
    MODULE_LOG_PLATFORM(LOG_ERR, "Failed to KLIBServiceStart(%s) ", kService);
    return kErrorGeneric;
  }
  if (KLIBServiceShareRegister(kService, kShare) != 0) {
    MODULE_LOG(LOG_ERR, "Failed to register share resource (%d) to service (%s)",
               kShareResource, kService);
    return kErrorGeneric;
  }
  if (KLIBCSupportGet(kUsbCapability) != 0) {
    VolumePathInfo info;
    std::memset(&info, 0, sizeof info);
    if (VolumePathParseEx(volumePath.c_str(), &info) < 0) {
      MODULE_LOG_PLATFORM(LOG_ERR, "VolumePathParseEx[%s]: ", volumePath.c_str());
      return kErrorGeneric;
    }
    if ((info.flags & VOLUME_FLAG_USB) != 0 &&
        ORBAServiceVolumeRegister(kVolumeService, &info, 0) < 0) {
      MODULE_LOG(LOG_ERR, "Fail to register service map of [%s]", kVolumeService);
      return kErrorGeneric;
    }
  }
  return 0;
}

// Turns the service off: stop, share unregistration and, on platforms with
// USB volumes, the volume service map (whose failure is only logged).
int TurnServiceOff() {
  if (KLIBServiceStop(kService, 0) < 0) {
    MODULE_LOG_PLATFORM(LOG_ERR, "Failed to KLIBServiceStop(%s) ", kService);
    return kErrorGeneric;
  }
  if (KLIBServiceShareUnregister(kService, kShare) != 0) {
    MODULE_LOG(LOG_ERR, "Failed to unregister share resource (%d) to service (%s)",
               kShareResource, kService);
    return kErrorGeneric;
  }
  if (KLIBCSupportGet(kUsbCapability) != 0 && ORBAServiceVolumeUnregister(kVolumeService, 0) < 0)
    MODULE_LOG(LOG_ERR, "Fail to unregister service map of [%s]", kVolumeService);
  return 0;
}

}  // namespace

ORBA_EXPORT void NetworkBackupGet_v1(ORBA::APIRequest* /*request*/, ORBA::APIResponse* response) {
  Json::Value result;
  result["enable"] = KLIBServiceIsEnabled(kService) != 0;
  result["rsync_sshd_port"] = GetRsyncSshdPort();
  result["enable_custom_config"] = false;
  result["enable_rsync_account"] = IsRsyncAccountEnabled();
  response->SetSuccess(result);
}

ORBA_EXPORT void NetworkBackupSet_v1(ORBA::APIRequest* request, ORBA::APIResponse* response) {
  bool wantOn = request->GetParam("enable", Json::Value()).asBool();
  bool isOn = KLIBServiceIsEnabled(kService) != 0;
  std::string newPort = request->GetParam(kPortKey, "").asString();
  std::string oldPort = GetRsyncSshdPort();
  bool wantAccounts = request->GetParam("enable_rsync_account", false).asBool();
  bool hasAccounts = IsRsyncAccountEnabled();
  bool portChanged = false;

  if (!newPort.empty()) {
    int number = PortNumber(newPort);
    if (WebUtils::IsPortConflict(kPortService, number, number) != 0) {
      response->SetError(kErrorPortConflict, Json::Value());
      return;
    }
    // A text the service cannot serve ("0PORT", " 22", "1e3", "65536", one
    // that the reader's buffer would cut) is no port either: refused as a
    // port that cannot be taken, before anything is written.
    if (!IsServicePortText(newPort)) {
      MODULE_LOG(LOG_ERR, "Bad port text for key [%s]: %zu bytes, not a port from 1 to 65535",
                 kPortKey, newPort.size());
      response->SetError(kErrorPortConflict, Json::Value());
      return;
    }
    if (newPort != oldPort) {
      if (KLIBCINFOSetKeyValue(kPortKey, newPort.c_str()) < 0) {
        MODULE_LOG(LOG_ERR, "set key [%s] value [%s] error. %m", kPortKey, newPort.c_str());
        response->SetError(kErrorGeneric, Json::Value());
        return;
      }
      portChanged = true;
    }
  }

  if (request->HasParam("enable_rsync_account") && wantAccounts != hasAccounts) {
    const char* value = wantAccounts ? "yes" : "no";
    if (KLIBCINFOSetKeyValue(kAccountKey, value) < 0) {
      MODULE_LOG_PLATFORM(LOG_ERR, "set key [%s] value [%s] error. %m ", kAccountKey, value);
      response->SetError(kErrorGeneric, Json::Value());
      return;
    }
  }

  int code = 0;
  if (wantOn == isOn) {
    if (portChanged && wantOn && KLIBServiceRestart(kService) < 0) {
      MODULE_LOG_PLATFORM(LOG_ERR, "Failed to KLIBServiceRestart(%s) ", kService);
      code = kErrorGeneric;
    }
  } else {
    code = wantOn ? TurnServiceOn() : TurnServiceOff();
  }
  if (code != 0) {
    response->SetError(code, Json::Value());
    return;
  }
  response->SetSuccess(Json::Value());
}
