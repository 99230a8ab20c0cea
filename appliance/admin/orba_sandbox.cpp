// orba-sandbox: the sandbox appliance's administrator command. It sets up a
// sandbox tree and changes what an appliance administrator would change
// (capability flags, users, volumes and ports), so that nobody edits
// the tree's files by hand.
//
// Its errors say in words what went wrong and what to do; the platform's
// error code and the place that set it go to the log only.
#include <arpa/inet.h>
#include <signal.h>
#include <json/json.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "appliance/admin/admin_support.h"
#include "appliance/admin/cmd_activity.h"
#include "appliance/admin/cmd_netbackup.h"
#include "appliance/admin/uid_accounts.h"
#include "appliance/admin/cmd_help.h"
#include "appliance/cli/cli_support.h"
#include "appliance/log/orba_log.h"
#include "appliance/rsyncd/rsyncd_config.h"
#include "appliance/rsyncd/rsyncd_limits.h"
#include "appliance/rsyncd/rsyncd_ssh.h"
#include "appliance/services/daemon_port.h"
#include "appliance/services/service_ports.h"
#include "appliance/services/service_state.h"
#include "appliance/shares/share_admin.h"
#include "appliance/shares/table_file.h"
#include "appliance/system/file_util.h"
#include "appliance/system/port_number.h"
#include "appliance/users/user_db.h"
#include "appliance/users/user_json.h"
#include "appliance/system/safe_name.h"
#include "appliance/system/tree_guard.h"
#include "klib_service.h"
#include "klibc.h"
#include "orba_share.h"
#include "webapi.h"

namespace {

const char kSupportFile[] = ORBA_ROOT "/etc/orba/support.conf";
const char kTreeMarker[] = ORBA_ROOT "/etc/orba";
const char kRsyncdService[] = "rsyncd";

// The capability flags an appliance knows; init switches them on.
const char* const kCapabilities[] = {"support_chronar_server", "support_usb_volume"};

// The command line as the handlers see it.
struct Settings {
  std::string root = ".";
  bool json = false;
};
Settings g_settings;

using orba_admin::Fail;
using orba_admin::FailPlatform;
using orba_admin::kProgram;
using orba_admin::PrintJson;
using orba_admin::TreeFile;

// The command that repeats this one's --root, for hints.
std::string Command(const std::string& rest) {
  return orba_admin::CommandHint(g_settings.root, rest);
}

// Creates each folder of path that is missing.
bool MakeFolders(const std::string& path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    const std::string partial = path.substr(0, slash);
    if (!partial.empty() && partial != "." && ::mkdir(partial.c_str(), 0755) != 0 &&
        errno != EEXIST) {
      (void)Fail("cannot create the folder " + partial + ": " + std::strerror(errno));
      return false;
    }
    start = slash + 1;
  }
  return true;
}

// ---- init and show ----------------------------------------------------------

// Demo users of a new sandbox, so a new user can create an rsync account at once.
const orba_users::User kDemoUsers[] = {
    {"admin", 1024, AUTH_TYPE_LOCAL, "System default user"},
    {"alice", 1025, AUTH_TYPE_LOCAL, "Alice, local user"},
    {"bob", 1026, AUTH_TYPE_LOCAL, "Bob, local user"},
    {"carol", 200001, AUTH_TYPE_DOMAIN, "Carol, domain user"},
};

int SeedDemoUsers() {
  std::vector<orba_users::User> users;
  if (::access(orba_users::kUserDatabasePath, F_OK) == 0 &&
      (orba_users::ListUsers(&users) != 0 || !users.empty()))
    return 0;
  for (const orba_users::User& user : kDemoUsers) {
    if (orba_users::AddUser(user) != 0)
      return FailPlatform("cannot write the user database " + TreeFile(orba_users::kUserDatabasePath));
  }
  std::printf("%s: added demo users admin, alice, bob (local) and carol (domain)\n", kProgram);
  return 0;
}

// The internal volume of a new sandbox, so the network backup service can be
// switched on at once.
int SeedVolume() {
  if (::access(orba_shares::kVolumeTable, F_OK) == 0) return 0;
  if (orba_shares::AddVolume("/volume1", 0) != 0)
    return FailPlatform("cannot add the volume /volume1 to " + TreeFile(orba_shares::kVolumeTable));
  std::printf("%s: added the internal volume /volume1\n", kProgram);
  return 0;
}

// The port wanted if nothing on 127.0.0.1 holds it now, else (or for 0) one
// from the kernel's ephemeral range; 0 when none can be had.
int FreeHighPort(int wanted = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(wanted));
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port == 0 && wanted != 0 ? FreeHighPort() : port;
}

// The ssh service holds the port of rsync over SSH. On an appliance that is
// 22; a new sandbox takes a free high port instead, so that it needs no root
// and leaves the machine's own sshd alone. An installed appliance shares the
// machine with its sshd too: it takes 2222 where that is free, a port that
// stays the same across restarts and is easy to tell.
#ifdef ORBA_APPLIANCE_BUILD
const int kWantedSshPort = 2222;
#else
const int kWantedSshPort = 0;
#endif
int SeedPorts() {
  if (::access(orba_services::kPortTable, F_OK) == 0) return 0;
  int port = FreeHighPort(kWantedSshPort);
  if (port == 0) port = orba_services::kDefaultSshPort;
  if (orba_services::SetServicePorts("ssh", {port}) != 0)
    return FailPlatform("cannot write the port table " + TreeFile(orba_services::kPortTable));
  char stored[16] = {0};
  if (KLIBCFileGetKeyValue(orba_services::kSshInfoFile, "rsync_sshd_port", stored,
                           sizeof stored, 0) <= 0 &&
      KLIBCFileSetKeyValue(orba_services::kSshInfoFile, "rsync_sshd_port",
                           std::to_string(port).c_str(), 0) < 0)
    return FailPlatform("cannot write " + TreeFile(orba_services::kSshInfoFile));
  std::printf("%s: rsync over SSH uses port %d (rsync_sshd_port)\n", kProgram, port);
  return 0;
}

// With demo set, a tree without users or volumes gets the demo users and
// the internal volume /volume1, so a new user can try everything at once.
int Init(bool demo) {
  for (const char* folder :
       {ORBA_ROOT "/etc/orba", ORBA_ROOT "/usr/orba/etc", ORBA_ROOT "/var/log"}) {
    if (!MakeFolders(folder)) return 1;
  }
  for (const char* name : kCapabilities) {
    char value[16] = {0};
    int found = KLIBCFileGetKeyValue(kSupportFile, name, value, sizeof value, 0);
    if (found < 0) return FailPlatform("cannot read the capability flags " + TreeFile(kSupportFile));
    if (found == 0 && KLIBCFileSetKeyValue(kSupportFile, name, "yes", 0) < 0)
      return FailPlatform("cannot write the capability flags " + TreeFile(kSupportFile));
  }
  if (demo && (SeedDemoUsers() != 0 || SeedVolume() != 0)) return 1;
  // Every tree has a user database, empty until users are added.
  if (::access(orba_users::kUserDatabasePath, F_OK) != 0 &&
      klibc_internal::ReplaceFile(orba_users::kUserDatabasePath, "", 0644) != 0)
    return FailPlatform("cannot write the user database " + TreeFile(orba_users::kUserDatabasePath));
  if (SeedPorts() != 0 || orba_admin::SeedNetBackupSettings() != 0) return 1;
  std::string error;
  if (orba_services::MakeSshHostKey(&error) != 0) return Fail(error);
  return 0;
}

// The reading of each part of the tree, shared by show and the lists.
int ReadUsers(std::vector<orba_users::User>* users) {
  if (orba_users::ListUsers(users) == 0) return 0;
  return FailPlatform("cannot read the user database " + TreeFile(orba_users::kUserDatabasePath) +
                      ": it is missing or malformed (each line name:uid:kind:description; " +
                      Command("init") + " makes a new one)");
}

int ReadVolumeList(std::vector<orba_shares::Volume>* volumes) {
  if (orba_shares::ReadVolumes(volumes) == 0) return 0;
  return FailPlatform("cannot read the volume list " + TreeFile(orba_shares::kVolumeTable));
}

int ReadPorts(std::vector<orba_services::ServicePorts>* table) {
  if (orba_services::ReadServicePorts(table) == 0) return 0;
  return FailPlatform("cannot read the port table " + TreeFile(orba_services::kPortTable));
}

std::string JoinPorts(const std::vector<int>& ports) {
  std::string text;
  for (int port : ports) text += (text.empty() ? "" : ",") + std::to_string(port);
  return text;
}

Json::Value VolumesJson(const std::vector<orba_shares::Volume>& volumes) {
  Json::Value list(Json::arrayValue);
  for (const orba_shares::Volume& volume : volumes) {
    Json::Value item;
    item["path"] = volume.path;
    item["flags"] = volume.flags;
    item["usb"] = (volume.flags & VOLUME_FLAG_USB) != 0;
    list.append(item);
  }
  return list;
}

Json::Value PortsJson(const std::vector<orba_services::ServicePorts>& table) {
  Json::Value list(Json::arrayValue);
  for (const orba_services::ServicePorts& entry : table) {
    Json::Value item;
    item["service"] = entry.service;
    item["ports"] = Json::Value(Json::arrayValue);
    for (int port : entry.ports) item["ports"].append(port);
    list.append(item);
  }
  return list;
}

void PrintUsers(const std::vector<orba_users::User>& users) {
  std::printf("%-16s %10s  %-7s %s\n", "NAME", "UID", "KIND", "DESCRIPTION");
  for (const orba_users::User& user : users)
    std::printf("%-16s %10u  %-7s %s\n", user.name.c_str(), user.uid,
                orba_users::KindName(user.kind), user.description.c_str());
}

void PrintVolumes(const std::vector<orba_shares::Volume>& volumes) {
  for (const orba_shares::Volume& volume : volumes)
    std::printf("  %-20s flags 0x%X%s\n", volume.path.c_str(), volume.flags,
                (volume.flags & VOLUME_FLAG_USB) ? " (USB)" : "");
}

void PrintPorts(const std::vector<orba_services::ServicePorts>& table) {
  for (const orba_services::ServicePorts& entry : table)
    std::printf("  %-16s %s\n", entry.service.c_str(), JoinPorts(entry.ports).c_str());
}

// What a client checks the SSH server by: the host key's fingerprint and
// the line its known_hosts file takes (ssh then asks nothing).
const char kSshHost[] = "127.0.0.1";
void PrintSshHostKey(const orba_services::SshHostKey* key, int port) {
  if (key == nullptr) {
    std::printf("rsync over SSH host key: none yet (%s makes it)\n", Command("init").c_str());
    return;
  }
  std::printf("rsync over SSH host key: %s (%s)\n", key->fingerprint.c_str(), key->key.type.c_str());
  if (port > 0)
    std::printf("  known_hosts line: %s\n",
                orba_services::KnownHostsLine(*key, kSshHost, port).c_str());
}

int Show() {
  std::vector<orba_users::User> users;
  std::vector<orba_shares::Volume> volumes;
  std::vector<orba_services::ServicePorts> ports;
  if (ReadUsers(&users) != 0 || ReadVolumeList(&volumes) != 0 || ReadPorts(&ports) != 0) return 1;
  const int daemon_port = orba_services::RsyncDaemonPort();
  const bool enabled = KLIBServiceIsEnabled(kRsyncdService) > 0;
  std::string stored_ssh_port;
  const int ssh_port = orba_services::StoredSshPort(&stored_ssh_port);
  orba_services::SshHostKey key;
  const bool has_key = orba_services::ReadSshHostKey(&key);
  if (g_settings.json) {
    Json::Value all;
    all["capabilities"] = Json::Value(Json::objectValue);
    for (const char* name : kCapabilities) all["capabilities"][name] = KLIBCSupportGet(name) > 0;
    all["users"] = orba_users::UsersJson(users);
    all["volumes"] = VolumesJson(volumes);
    all["ports"] = PortsJson(ports);
    all["rsync_daemon"]["enabled"] = enabled;
    all["rsync_daemon"]["port"] = daemon_port;
    all["rsync_ssh"]["port"] = ssh_port > 0 ? Json::Value(ssh_port) : Json::Value();
    all["rsync_ssh"]["host_key_fingerprint"] = has_key ? Json::Value(key.fingerprint) : Json::Value();
    all["rsync_ssh"]["known_hosts"] =
        has_key && ssh_port > 0 ? Json::Value(orba_services::KnownHostsLine(key, kSshHost, ssh_port))
                                : Json::Value();
    PrintJson(all);
    return 0;
  }
  std::printf("capabilities (%s):\n", TreeFile(kSupportFile).c_str());
  for (const char* name : kCapabilities)
    std::printf("  %-24s %s\n", name, KLIBCSupportGet(name) > 0 ? "yes" : "no");
  std::printf("\nusers (%s):\n", TreeFile(orba_users::kUserDatabasePath).c_str());
  PrintUsers(users);
  std::printf("\nvolumes (%s):\n", TreeFile(orba_shares::kVolumeTable).c_str());
  PrintVolumes(volumes);
  std::printf("\nports (%s):\n", TreeFile(orba_services::kPortTable).c_str());
  PrintPorts(ports);
  std::printf("\nrsync daemon: %s, port %d\n", enabled ? "enabled" : "disabled", daemon_port);
  if (ssh_port > 0)
    std::printf("rsync over SSH: port %d (rsync_sshd_port; user key add gives a user a key)\n",
                ssh_port);
  else
    std::printf("rsync over SSH: the stored rsync_sshd_port '%s' is no port\n",
                stored_ssh_port.c_str());
  PrintSshHostKey(has_key ? &key : nullptr, ssh_port);
  return 0;
}

int Capability(const std::string& name, const std::string& value) {
  bool known = false;
  std::string names;
  for (const char* capability : kCapabilities) {
    known = known || name == capability;
    names += std::string(names.empty() ? "" : ", ") + capability;
  }
  if (!known) return Fail("unknown capability '" + name + "'; the known ones are " + names);
  if (KLIBCFileSetKeyValue(kSupportFile, name.c_str(), value.c_str(), 0) < 0)
    return FailPlatform("cannot write the capability flags " + TreeFile(kSupportFile));
  return 0;
}

// ---- users ------------------------------------------------------------------

bool ParseUid(const std::string& text, unsigned int* uid) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos ||
      (text.size() > 1 && text[0] == '0'))
    return false;
  unsigned long long value = std::stoull(text);
  if (value > 0xFFFFFFFFull) return false;
  *uid = static_cast<unsigned int>(value);
  return true;
}

const char kUidRule[] = "a uid is a whole number from 0 to 4294967295, without leading zeros";

// Why the user database would refuse user in place of the user called
// replacing ("" for a new user), in words; "" when nothing stands against it.
std::string Clash(const std::vector<orba_users::User>& users, const orba_users::User& user,
                  const std::string& replacing) {
  for (const orba_users::User& other : users) {
    if (other.name == replacing) continue;
    if (other.name == user.name)
      return "a user called " + user.name + " exists already (see " + Command("user list") + ")";
    if (other.uid == user.uid)
      return "uid " + std::to_string(user.uid) + " belongs to " + other.name +
             " already; choose another uid";
  }
  return "";
}

int FailUserChange(const std::string& what) {
  if (KLIBCErrGet() == KLIBC_ERR_BAD_PARAMETER)
    return FailPlatform(what + ": a user name must not be empty or hold ':', and neither the "
                               "name nor the description may hold a control character (a line "
                               "break or a tab, say)");
  return FailPlatform(what + ": the user database " + TreeFile(orba_users::kUserDatabasePath) +
                      " cannot be changed (the log tells why)");
}

// Why a user name is refused: the SSH server's files and the daemon's
// secrets hold it as it is.
std::string NameRefusal(const std::string& name) {
  return "'" + name + "' cannot be a user name: rsync and SSH log in with it, so it is " +
         orba_names::kSafeNameRule;
}

std::string AccountFileName() { return TreeFile(orba_admin::kAccountFile); }

// A new user gets no rsync account and no SSH keys that a user removed by
// hand left under its uid or name: they go before the user is added, each
// said in one line.
int StartWithNoAccount(const orba_users::User& user) {
  const std::string uid = std::to_string(user.uid);
  int removed = orba_admin::RemoveAccountLine(user.uid);
  if (removed < 0)
    return FailPlatform("cannot remove the rsync account left for uid " + uid + " in " +
                        AccountFileName());
  if (removed > 0)
    std::printf("%s: removed the rsync account left for uid %s in %s\n", kProgram, uid.c_str(),
                AccountFileName().c_str());
  // A name that cannot have a key file is left to the user database to judge.
  std::vector<orba_services::PublicKey> keys;
  std::string error;
  if (orba_services::ReadUserKeys(user.name, &keys, &error) && !keys.empty()) {
    if (!orba_services::WriteUserKeys(user.name, {}, &error)) return Fail(error);
    std::printf("%s: removed the SSH keys left for %s in %s/%s\n", kProgram, user.name.c_str(),
                TreeFile(orba_services::kSshKeysFolder).c_str(), user.name.c_str());
  }
  return 0;
}

int UserAdd(const std::string& name, const std::string& uid, const std::string& kind,
            const std::string& description) {
  if (!orba_names::IsSafeName(name)) return Fail(NameRefusal(name));
  orba_users::User user;
  user.name = name;
  user.description = description;
  if (!ParseUid(uid, &user.uid)) return Fail("'" + uid + "' is not a uid: " + kUidRule);
  if (!kind.empty() && !orba_users::KindFromName(kind, &user.kind))
    return Fail("unknown kind '" + kind + "'; a user is local, domain or ldap");
  std::vector<orba_users::User> users;
  if (ReadUsers(&users) != 0) return 1;
  const std::string clash = Clash(users, user, "");
  if (!clash.empty()) return Fail(clash);
  if (StartWithNoAccount(user) != 0) return 1;
  if (orba_users::AddUser(user) != 0) return FailUserChange("cannot add the user " + name);
  return 0;
}

struct UserChanges {
  std::string name, uid, kind, description;
  bool has_description = false;
};

int UserChange(const std::string& name, const UserChanges& changes) {
  std::vector<orba_users::User> users;
  if (ReadUsers(&users) != 0) return 1;
  orba_users::User updated;
  bool found = false;
  for (const orba_users::User& user : users) {
    if (user.name == name) {
      updated = user;
      found = true;
    }
  }
  if (!found) return Fail("there is no user called " + name + " (see " + Command("user list") + ")");
  if (!changes.name.empty() && !orba_names::IsSafeName(changes.name))
    return Fail(NameRefusal(changes.name));
  if (!changes.name.empty()) updated.name = changes.name;
  if (!changes.uid.empty() && !ParseUid(changes.uid, &updated.uid))
    return Fail("'" + changes.uid + "' is not a uid: " + kUidRule);
  if (!changes.kind.empty() && !orba_users::KindFromName(changes.kind, &updated.kind))
    return Fail("unknown kind '" + changes.kind + "'; a user is local, domain or ldap");
  if (changes.has_description) updated.description = changes.description;
  const std::string clash = Clash(users, updated, name);
  if (!clash.empty()) return Fail(clash);
  unsigned int old_uid = 0;
  for (const orba_users::User& user : users) {
    if (user.name == name) old_uid = user.uid;
  }
  const std::string new_uid = std::to_string(updated.uid);
  if (updated.uid != old_uid) {
    // The rsync account moves with the uid; a line the new uid has already
    // (left by a user removed by hand) is not overwritten.
    int taken = orba_admin::HasAccountLine(updated.uid);
    if (taken < 0) return FailPlatform("cannot read " + AccountFileName());
    if (taken > 0)
      return Fail("uid " + new_uid + " has an rsync account in " + AccountFileName() +
                  " already (left by a user removed by hand), which " + updated.name +
                  " would get in place of its own; choose another uid");
  }
  if (orba_users::ChangeUser(name, updated) != 0) return FailUserChange("cannot change the user " + name);
  if (updated.uid != old_uid) {
    int moved = orba_admin::MoveAccountLine(old_uid, updated.uid);
    if (moved == -2)
      return Fail("the user is changed, but its rsync account stays under uid " +
                  std::to_string(old_uid) + ": uid " + new_uid + " got an account line meanwhile");
    if (moved < 0)
      return FailPlatform("the user is changed, but its rsync account is not moved to uid " +
                          new_uid + " in " + AccountFileName());
  }
  if (updated.name != name) {
    // Its SSH keys follow the new name: none may log in under the old one.
    std::vector<orba_services::PublicKey> keys;
    std::string error;
    if (!orba_services::ReadUserKeys(name, &keys, &error) ||
        !orba_services::WriteUserKeys(updated.name, keys, &error) ||
        !orba_services::WriteUserKeys(name, {}, &error))
      return Fail("the user is renamed, but its SSH keys are not: " + error);
  }
  return 0;
}

int UserRemove(const std::string& name) {
  std::vector<orba_users::User> users;
  if (ReadUsers(&users) != 0) return 1;
  unsigned int uid = 0;
  bool listed = false;
  for (const orba_users::User& user : users) {
    if (user.name == name) {
      uid = user.uid;
      listed = true;
    }
  }
  if (orba_users::RemoveUser(name) == 0) {
    // Its rsync account and SSH keys go with it, so that nobody who gets
    // its uid or name later logs in with them.
    if (listed && orba_admin::RemoveAccountLine(uid) < 0)
      return FailPlatform("the user is removed, but its rsync account (uid " + std::to_string(uid) +
                          " in " + AccountFileName() + ") is not; a new user of that uid removes it");
    std::string error;
    if (!orba_services::WriteUserKeys(name, {}, &error)) return Fail(error);
    return 0;
  }
  if (KLIBCErrGet() == KLIBC_ERR_NO_USER)
    return Fail("there is no user called " + name + " (see " + Command("user list") + ")");
  return FailUserChange("cannot remove the user " + name);
}

int UserList() {
  std::vector<orba_users::User> users;
  if (ReadUsers(&users) != 0) return 1;
  if (g_settings.json) {
    PrintJson(orba_users::UsersJson(users));
  } else {
    PrintUsers(users);
  }
  return 0;
}

// ---- users' SSH keys ----------------------------------------------------------

// The system user called name exists; otherwise says so.
int NeedUser(const std::string& name) {
  std::vector<orba_users::User> users;
  if (ReadUsers(&users) != 0) return 1;
  for (const orba_users::User& user : users) {
    if (user.name == name) return 0;
  }
  return Fail("there is no user called " + name + " (see " + Command("user list") + ")");
}

// The key line given on the command line, or standard input's first line
// for "-".
bool KeyText(const std::string& given, std::string* text) {
  if (given != "-") {
    *text = given;
    return true;
  }
  std::string rest;
  if (!std::getline(std::cin, *text)) return false;
  while (std::getline(std::cin, rest)) {
    if (!rest.empty()) *text += "\n" + rest;  // more than one line: refused as such
  }
  return true;
}

int UserKeyAdd(const std::string& name, const std::string& given) {
  if (NeedUser(name) != 0) return 1;
  std::string text, error;
  if (!KeyText(given, &text)) return Fail("no key on standard input");
  orba_services::PublicKey key;
  if (!orba_services::ParsePublicKey(text, &key, &error)) return Fail("key refused: " + error);
  bool added = false;
  // Read, changed and written under the key file's lock: concurrent
  // changes never lose each other.
  if (!orba_services::AddUserKey(name, key, &added, &error)) return Fail(error);
  if (!added) std::printf("%s: %s has this key already\n", kProgram, name.c_str());
  return 0;
}

int UserKeyList(const std::string& name) {
  if (NeedUser(name) != 0) return 1;
  std::vector<orba_services::PublicKey> keys;
  std::string error;
  if (!orba_services::ReadUserKeys(name, &keys, &error)) return Fail(error);
  Json::Value list(Json::arrayValue);
  for (const orba_services::PublicKey& key : keys) {
    if (g_settings.json) {
      list.append(orba_services::PublicKeyJson(key));
    } else {
      std::printf("%s %s %s\n", orba_services::KeyFingerprint(key).c_str(), key.type.c_str(),
                  key.comment.c_str());
    }
  }
  if (g_settings.json) PrintJson(list);
  else if (keys.empty()) std::printf("%s has no SSH keys\n", name.c_str());
  return 0;
}

int UserKeyRemove(const std::string& name, const std::string& given) {
  if (NeedUser(name) != 0) return 1;
  std::string text, error;
  if (!KeyText(given, &text)) return Fail("no key on standard input");
  // text: the key line, or its fingerprint as the list shows it.
  bool found = false;
  if (!orba_services::RemoveUserKey(name, text, &found, &error)) return Fail(error);
  if (!found)
    return Fail(name + " has no such key (see " + Command("user key list " + name) + ")");
  return 0;
}

// ---- volumes ----------------------------------------------------------------

int VolumeList() {
  std::vector<orba_shares::Volume> volumes;
  if (ReadVolumeList(&volumes) != 0) return 1;
  if (g_settings.json) {
    PrintJson(VolumesJson(volumes));
  } else {
    PrintVolumes(volumes);
  }
  return 0;
}

int VolumeAdd(const std::string& path, bool usb) {
  if (orba_shares::AddVolume(path, usb ? VOLUME_FLAG_USB : 0) == 0) return 0;
  if (KLIBCErrGet() == KLIBC_ERR_BAD_PARAMETER)
    return FailPlatform("cannot add " + path + ": a volume is an appliance path such as /volume2 "
                        "(absolute, without '.', '..' or '//')");
  return FailPlatform("cannot add the volume " + path + " (the log tells why)");
}

int VolumeRemove(const std::string& path) {
  int removed = orba_shares::RemoveVolume(path);
  if (removed < 0) return FailPlatform("cannot remove the volume " + path + " (the log tells why)");
  if (removed == 0)
    return Fail("there is no volume " + path + " (see " + Command("volume list") + ")");
  return 0;
}

// ---- ports ------------------------------------------------------------------

int PortList() {
  std::vector<orba_services::ServicePorts> table;
  if (ReadPorts(&table) != 0) return 1;
  if (g_settings.json) {
    PrintJson(PortsJson(table));
  } else {
    PrintPorts(table);
  }
  return 0;
}

int PortSet(const std::string& service, const std::string& list) {
  std::vector<int> ports;
  if (orba_ports::ParsePortList(list, &ports) != 0 || ports.empty())
    return Fail("'" + list + "' is not a list of ports: give numbers from 1 to 65535, separated "
                "by commas, such as 80,443");
  if (orba_services::SetServicePorts(service, ports) == 0) return 0;
  if (KLIBCErrGet() == KLIBC_ERR_BAD_PARAMETER)
    return FailPlatform("cannot set the ports of '" + service + "': a service name must not be "
                        "empty, start with '#' or hold '=' or a line break");
  return FailPlatform("cannot write the port table " + TreeFile(orba_services::kPortTable));
}

int PortRemove(const std::string& service) {
  int removed = orba_services::RemoveServicePorts(service);
  if (removed < 0) return FailPlatform("cannot write the port table " + TreeFile(orba_services::kPortTable));
  if (removed == 0)
    return Fail("the port table lists no ports for " + service + " (see " + Command("port list") + ")");
  return 0;
}

// Asks on the terminal whether to move the running daemon now.
bool AskToMove(int from, int to, size_t connections) {
  std::printf("The rsync daemon runs on port %d with %zu connection(s). Moving it to port %d now "
              "cuts every transfer running. Move it now? [y/N] ", from, connections, to);
  std::fflush(stdout);
  char answer[16] = "";
  if (std::fgets(answer, sizeof answer, stdin) == nullptr) return false;
  return answer[0] == 'y' || answer[0] == 'Y';
}

// Ends the running listener so that the host supervising it starts it again,
// on the stored port; true once a listener of the tree listens there.
bool MoveRunningDaemon(pid_t listener, int port) {
  if (::kill(listener, SIGTERM) != 0) return false;
  for (int waited = 0; waited < 200; ++waited) {  // up to 10 s
    const pid_t now = orba_services::RunningListener();
    if (now > 0 && now != listener && orba_services::ProcessListensOn(now, port)) return true;
    ::usleep(50 * 1000);
  }
  return false;
}

int DaemonPort(const std::string& text, bool now) {
  const int current = orba_services::RsyncDaemonPort();
  if (current < 0) return FailPlatform("cannot read the port table " + TreeFile(orba_services::kPortTable));
  orba_services::ServiceLiveState live;
  (void)orba_services::ReadServiceLiveState(&live);
  const bool running_elsewhere = live.running && live.daemon_port != 0;
  if (text.empty()) {
    if (g_settings.json) {
      Json::Value port;
      port["port"] = current;
      port["running_port"] = running_elsewhere ? Json::Value(live.daemon_port) : Json::Value();
      PrintJson(port);
    } else if (running_elsewhere && live.daemon_port != current) {
      std::printf("%d (the running daemon listens on %d until the service restarts)\n", current,
                  live.daemon_port);
    } else {
      std::printf("%d\n", current);
    }
    return 0;
  }
  int port = 0;
  if (!orba_ports::ParsePort(text, &port))
    return Fail("'" + text + "' is not a port: " + orba_ports::kPortRule);
  if (port == current && (!running_elsewhere || live.daemon_port == port)) return 0;
  // The port must be free as the port conflict test sees it: no other
  // service's in the port table, and no program but the tree's own daemon
  // listening on it.
  orba_services::DaemonPortCheck check;
  std::string holder;
  if (orba_services::CheckDaemonPort(port, &check, &holder) != 0)
    return FailPlatform("cannot read the port table " + TreeFile(orba_services::kPortTable));
  if (check == orba_services::DaemonPortCheck::kOtherService)
    return Fail("port " + text + " belongs to " + holder + " in " +
                TreeFile(orba_services::kPortTable) + "; choose another port (see " +
                Command("port list") + ")");
  if (check == orba_services::DaemonPortCheck::kSomethingListens)
    return Fail("something listens on port " + text + " already (another program, or the rsync "
                "daemon of another sandbox); choose another port");
  if (port != current && orba_services::SetRsyncDaemonPort(port) != 0)
    return FailPlatform("cannot write the port table " + TreeFile(orba_services::kPortTable));
  if (!running_elsewhere) {
    if (KLIBServiceIsEnabled(kRsyncdService) > 0)
      std::printf("%s: the rsync daemon does not run now; it listens on port %d from its next "
                  "start\n", kProgram, port);
    return 0;
  }
  if (live.daemon_port == port) {
    std::printf("%s: the rsync daemon runs on port %d already; it keeps it\n", kProgram, port);
    return 0;
  }
  const bool move = now || (::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO) &&
                            AskToMove(live.daemon_port, port, live.connections.size()));
  if (!move) {
    std::printf("%s: stored; the running rsync daemon keeps port %d until the service restarts "
                "('%s' moves it now, cutting the transfers running)\n", kProgram,
                live.daemon_port, Command("daemon-port " + text + " --now").c_str());
    return 0;
  }
  if (!MoveRunningDaemon(static_cast<pid_t>(live.pid), port))
    return Fail("the rsync daemon was stopped to move it, but no daemon listens on port " + text +
                " yet (is the host running? see " + TreeFile(orba_services::kRsyncdLog) + ")");
  std::printf("%s: the rsync daemon moved from port %d to port %d (%zu connection(s) cut)\n",
              kProgram, live.daemon_port, port, live.connections.size());
  return 0;
}

// ---- the daemon's limits -------------------------------------------------------

using orba_services::RsyncdLimitKeys;
using orba_services::RsyncdLimitRule;
using orba_services::RsyncdLimitSource;

int InspectLimits(orba_services::RsyncdLimitsFile* file) {
  if (orba_services::InspectRsyncdLimits(file) == 0) return 0;
  return FailPlatform("cannot read the daemon's limits " + TreeFile(orba_services::kRsyncdLimits) +
                      " (the log tells why); while it cannot, the daemon starts with the defaults");
}

int LimitsShow() {
  orba_services::RsyncdLimitsFile file;
  if (InspectLimits(&file) != 0) return 1;
  if (g_settings.json) {
    Json::Value all = orba_services::RsyncdLimitsJson(file, false);
    all["file"] = TreeFile(orba_services::kRsyncdLimits);
    PrintJson(all);
    return 0;
  }
  std::printf("rsync daemon limits (%s), read when the service starts:\n",
              TreeFile(orba_services::kRsyncdLimits).c_str());
  std::printf("  %-16s %6s  %-8s %s\n", "KEY", "VALUE", "SOURCE", "RANGE");
  for (const orba_services::RsyncdLimitReading& reading : file.readings)
    std::printf("  %-16s %6d  %-8s %s\n", reading.limit->key, reading.value,
                RsyncdLimitSource(reading.state),
                orba_services::RsyncdLimitRange(*reading.limit).c_str());
  for (const orba_services::RsyncdLimitReading& reading : file.readings) {
    if (reading.state != orba_services::RsyncdLimitReading::kIgnored) continue;
    std::printf("%s: the file's value '%s' is not %s, so the daemon ignores it and uses the "
                "default %d; set a value with %s or drop it with %s\n",
                reading.limit->key, reading.text.c_str(), RsyncdLimitRule(*reading.limit).c_str(),
                reading.limit->fallback,
                Command(std::string("daemon-limits set ") + reading.limit->key + "=N").c_str(),
                Command(std::string("daemon-limits reset ") + reading.limit->key).c_str());
  }
  for (const std::string& key : file.unknown_keys)
    std::printf("%s: the daemon knows no such limit and ignores it (the limits are %s)\n",
                key.c_str(), RsyncdLimitKeys().c_str());
  return 0;
}

// The limits' lines of the help: key, default and range, what each bounds.
std::string LimitsHelp() {
  std::string text;
  for (const orba_services::RsyncdLimit& limit : orba_services::kRsyncdLimitTable) {
    char line[300];
    std::snprintf(line, sizeof line, "  %-16s default %d%s, range %s:\n  %-16s %s\n", limit.key,
                  limit.fallback, *limit.unit ? " s" : "",
                  orba_services::RsyncdLimitRange(limit).c_str(), "", limit.meaning);
    text += line;
  }
  return text;
}

// When a changed limit applies: the service reads the file when it starts,
// and restarting it here would cut the transfers running.
void SayWhenLimitsApply(const std::string& done) {
  if (KLIBServiceIsEnabled(kRsyncdService) > 0)
    std::printf("%s: %s; the running rsync daemon keeps its limits until the service is next "
                "started (switch it off and on, or restart the host)\n",
                kProgram, done.c_str());
  else
    std::printf("%s: %s; the rsync daemon applies the change when the service is next switched on\n",
                kProgram, done.c_str());
}

// Sets each KEY=VALUE: all of them in one change, or none when one is wrong.
int LimitsSet(const std::vector<std::string>& settings) {
  std::vector<orba_tables::Entry> entries;
  std::string done;
  for (const std::string& setting : settings) {
    const size_t equals = setting.find('=');
    if (equals == std::string::npos)
      return Fail("'" + setting + "' is not KEY=VALUE (for example max_connections=40); the "
                  "limits are " + RsyncdLimitKeys());
    const std::string key = setting.substr(0, equals), text = setting.substr(equals + 1);
    int value = 0;
    std::string error;
    if (!orba_services::CheckRsyncdLimit(key, text, &value, &error)) return Fail(error);
    for (const orba_tables::Entry& entry : entries) {
      if (entry.key == key) return Fail(key + " is given twice; give each limit once");
    }
    entries.push_back(orba_tables::Entry{key, std::to_string(value)});
    done += (done.empty() ? "set " : ", ") + key + "=" + std::to_string(value);
  }
  if (orba_tables::Change(orba_services::kRsyncdLimits, entries, {}) != 0)
    return FailPlatform("cannot write the daemon's limits " +
                        TreeFile(orba_services::kRsyncdLimits) + " (the log tells why)");
  SayWhenLimitsApply(done);
  return 0;
}

// Drops the named limits (every one with all) from the file, so their
// defaults apply; so too the keys the daemon does not know and ignores
// (a misspelt one), when named or with all.
int LimitsReset(const std::vector<std::string>& keys, bool all) {
  if (!all && keys.empty())
    return Fail("name the limits to reset (" + RsyncdLimitKeys() + "), or give --all");
  orba_services::RsyncdLimitsFile file;
  if (InspectLimits(&file) != 0) return 1;
  std::vector<std::string> drop = keys;
  if (all) {
    for (const orba_services::RsyncdLimit& limit : orba_services::kRsyncdLimitTable)
      drop.push_back(limit.key);
    drop.insert(drop.end(), file.unknown_keys.begin(), file.unknown_keys.end());
  }
  std::string done, unchanged;
  for (const std::string& key : drop) {
    const orba_services::RsyncdLimit* limit = orba_services::FindRsyncdLimit(key);
    if (!limit) {
      bool in_file = false;
      for (const std::string& unknown : file.unknown_keys) in_file = in_file || unknown == key;
      if (!in_file) return Fail("unknown limit '" + key + "'; the limits are " + RsyncdLimitKeys());
      done += (done.empty() ? "dropped " : ", dropped ") + key + ", which the daemon ignored";
      continue;
    }
    const orba_services::RsyncdLimitReading& reading =
        file.readings[limit - orba_services::kRsyncdLimitTable];
    const bool at_default = reading.state == orba_services::RsyncdLimitReading::kDefault;
    std::string& said = at_default ? unchanged : done;
    said += (said.empty() ? "" : ", ") + key + (at_default ? " is at" : " back to") +
            " its default " + std::to_string(limit->fallback);
  }
  if (done.empty()) {
    std::printf("%s: %s already\n", kProgram, unchanged.c_str());
    return 0;
  }
  if (orba_tables::Change(orba_services::kRsyncdLimits, {}, drop) != 0)
    return FailPlatform("cannot write the daemon's limits " +
                        TreeFile(orba_services::kRsyncdLimits) + " (the log tells why)");
  SayWhenLimitsApply(done);
  return 0;
}

// ---- the command line --------------------------------------------------------

// Enters the tree for a command other than init: a tree that is missing or
// was never set up is answered with how to set it up, and nothing is created.
int EnterTree(bool creating) {
  if (creating && !MakeFolders(g_settings.root)) return 1;
  if (::chdir(g_settings.root.c_str()) != 0) {
    if (errno == ENOENT)
      return Fail("there is no sandbox tree at " + g_settings.root + "; " + Command("init") +
                  " sets one up");
    return Fail("cannot enter the sandbox tree " + g_settings.root + ": " + std::strerror(errno));
  }
  std::string unsafe;
  if (!orba_tree::CheckRootTree(".", &unsafe))
    return Fail("refusing the tree " + g_settings.root + ": " + unsafe);
  struct stat st;
  if (!creating && ::stat(kTreeMarker, &st) != 0)
    return Fail("the sandbox tree " + g_settings.root + " was never set up; run " + Command("init") +
                " first");
  return 0;
}

// What the platform libraries log (syslog), platform codes and source
// places included, goes to var/log/orba-sandbox/orba-sandbox.log of the
// tree, made when the first line comes; standard error gets the command's
// own plain words.
void OpenLog() {
  orba_log::Options log;
  log.program = "orba-sandbox";
  log.file = ORBA_ROOT "/var/log/orba-sandbox/orba-sandbox.log";
  log.lazy = true;
  log.to_stderr = false;
  log.facility = LOG_USER;
  (void)orba_log::Open(log, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app(
#ifdef ORBA_APPLIANCE_BUILD
      "Sets up and administers the appliance: its capability flags, users, volumes and\n"
      "service ports, and the rsync daemon's port and limits.");
#else
      "Sets up and administers a sandbox appliance tree: its capability flags, users,\n"
      "volumes and service ports, and the rsync daemon's port and limits.");
#endif
  orba_cli::SetUp(&app, kProgram);
  app.add_option("--root", g_settings.root,
#ifdef ORBA_APPLIANCE_BUILD
                 "only / here: this build works on the machine's own appliance files"
#else
                 "the sandbox tree (default: the current folder)"
#endif
                 )
      ->type_name("DIR");
  app.add_flag("--json", g_settings.json,
               "print show, the lists (user key list and netbackup versions list too), "
               "daemon-port, daemon-limits show, netbackup show, status and activity as JSON");
  app.require_subcommand(1);
  app.footer(
      "init creates the tree's folders and default settings where missing: the capability\n"
      "flags on and a free high port for rsync over SSH (the ssh port); with --demo also\n"
      "the demo users admin, alice, bob (local) and carol (domain) and the internal volume\n"
      "/volume1. Every other command needs a tree set up so.\n"
      "\n"
      "daemon-port PORT stores the daemon's port (default 8873). While the daemon runs, it\n"
      "asks (on a terminal) whether to move it now, which cuts the transfers running;\n"
      "--now moves it without asking; otherwise the daemon keeps its port until the\n"
      "service restarts. A port that the port table gives another service, or that a\n"
      "program other than the tree's own daemon listens on, is refused.\n"
      "\n"
      "daemon-limits shows the rsync daemon's limits of etc/orba/rsyncd_limits.conf; set\n"
      "KEY=VALUE... and reset KEY... (or --all) change them, and they take effect when the\n"
      "service is next started (switch it off and on, or restart the host):\n"
      + LimitsHelp() +
      "An unknown key or a value out of range is refused and nothing changes; a value\n"
      "written into the file by hand that the daemon ignores (it uses the default) is\n"
      "marked so by show.\n"
      "\n" + orba_admin::ActivityHelp() + "\n"
#ifdef ORBA_APPLIANCE_BUILD
      "Options go anywhere on the line ('orba-sandbox show --json'); each command has\n"
#else
      "Options go anywhere on the line ('orba-sandbox show --root DIR'); each command has\n"
#endif
      "its own --help ('orba-sandbox user add --help').\n");
  std::function<int()> action;
  bool creating = false;
  auto on = [&action](CLI::App* command, std::function<int()> run) {
    command->callback([&action, run] { action = run; });
  };

  CLI::App* init = app.add_subcommand(
      "init", "set the tree up where it is not (keeps what exists)");
  bool demo = false;
  init->add_flag("--demo", demo,
                 "also add the demo users and the volume /volume1 where the tree has none");
  init->callback([&] {
    creating = true;
    action = [&demo] { return Init(demo); };
  });
  on(app.add_subcommand("show", "print the flags, users, volumes, ports and the rsync daemon"),
     Show);

  std::string capability, capability_value;
  CLI::App* cap = app.add_subcommand("capability", "switch a capability flag on (yes) or off (no)");
  cap->add_option("NAME", capability, "support_chronar_server or support_usb_volume")->required();
  cap->add_option("VALUE", capability_value, "yes or no")
      ->required()
      ->check(CLI::IsMember({"yes", "no"}));
  on(cap, [&] { return Capability(capability, capability_value); });

  CLI::App* user = app.add_subcommand("user", "list, add, change or remove system users");
  user->require_subcommand(1);
  on(user->add_subcommand("list", "list the system users"), UserList);
  std::string name, uid, kind, description;
  CLI::App* add = user->add_subcommand("add", "add a user");
  add->add_option("NAME", name, "the user's name")->required();
  add->add_option("UID", uid, "the user's uid, 0 to 4294967295")->required();
  add->add_option("KIND", kind, "local (default), domain or ldap");
  add->add_option("DESCRIPTION", description, "the user's description");
  on(add, [&] { return UserAdd(name, uid, kind, description); });
  UserChanges changes;
  CLI::App* change = user->add_subcommand("change", "change a user's name, uid, kind or description");
  change->add_option("NAME", name, "the user to change")->required();
  change->add_option("--name", changes.name, "a new name")->type_name("NEW");
  change->add_option("--uid", changes.uid, "a new uid")->type_name("UID");
  change->add_option("--kind", changes.kind, "local, domain or ldap")->type_name("KIND");
  CLI::Option* desc =
      change->add_option("--desc", changes.description, "a new description")->type_name("TEXT");
  on(change, [&] {
    changes.has_description = desc->count() > 0;
    return UserChange(name, changes);
  });
  CLI::App* remove = user->add_subcommand("remove", "remove a user with its rsync account and SSH keys");
  remove->add_option("NAME", name, "the user to remove")->required();
  on(remove, [&] { return UserRemove(name); });

  std::string key_text;
  CLI::App* key = user->add_subcommand(
      "key", "list, add or remove the public keys a user logs in with over SSH");
  key->require_subcommand(1);
  CLI::App* key_add = key->add_subcommand("add", "let a public key log in as the user");
  key_add->add_option("NAME", name, "the user")->required();
  key_add->add_option("KEY", key_text,
                      "the public key line (\"ssh-ed25519 AAAA... comment\"), or - to read "
                      "it from standard input")
      ->required();
  on(key_add, [&] { return UserKeyAdd(name, key_text); });
  CLI::App* key_list = key->add_subcommand("list", "list a user's public keys");
  key_list->add_option("NAME", name, "the user")->required();
  on(key_list, [&] { return UserKeyList(name); });
  CLI::App* key_remove = key->add_subcommand("remove", "take a public key away from the user");
  key_remove->add_option("NAME", name, "the user")->required();
  key_remove->add_option("KEY", key_text,
                         "the public key line, its SHA256: fingerprint, or - to read it from "
                         "standard input")
      ->required();
  on(key_remove, [&] { return UserKeyRemove(name, key_text); });

  CLI::App* volume = app.add_subcommand("volume", "list, add or remove volumes");
  volume->require_subcommand(1);
  on(volume->add_subcommand("list", "list the volumes and their flags"), VolumeList);
  std::string path;
  bool usb = false;
  CLI::App* volume_add = volume->add_subcommand(
      "add", "add a volume: an appliance path such as /volume2, its folder created in the tree");
  volume_add->add_option("PATH", path, "the volume's appliance path")->required();
  volume_add->add_flag("--usb", usb, "mark the volume as a USB volume");
  on(volume_add, [&] { return VolumeAdd(path, usb); });
  CLI::App* volume_remove = volume->add_subcommand("remove", "take a volume off the list (its folder stays)");
  volume_remove->add_option("PATH", path, "the volume's appliance path")->required();
  on(volume_remove, [&] { return VolumeRemove(path); });

  CLI::App* port = app.add_subcommand("port", "list or set the ports each service holds");
  port->require_subcommand(1);
  on(port->add_subcommand("list", "list the services' ports"), PortList);
  std::string service, ports;
  CLI::App* port_set = port->add_subcommand("set", "set the ports a service holds");
  port_set->add_option("SERVICE", service, "the service, for example http")->required();
  port_set->add_option("PORTS", ports, "PORT[,PORT...], each 1 to 65535")->required();
  on(port_set, [&] { return PortSet(service, ports); });
  CLI::App* port_remove = port->add_subcommand("remove", "forget a service's ports");
  port_remove->add_option("SERVICE", service, "the service")->required();
  on(port_remove, [&] { return PortRemove(service); });

  std::string daemon_port;
  CLI::App* daemon = app.add_subcommand(
      "daemon-port", "show or set the rsync daemon's port");
  daemon->add_option("PORT", daemon_port, "the new port, 1 to 65535");
  bool move_now = false;
  daemon->add_flag("--now", move_now,
                   "move a running daemon at once, cutting its transfers, without asking");
  on(daemon, [&] { return DaemonPort(daemon_port, move_now); });

  CLI::App* limits = app.add_subcommand(
      "daemon-limits", "show, set or reset the rsync daemon's limits (show when none is named)");
  limits->require_subcommand(0, 1);
  on(limits->add_subcommand("show", "print each limit: its value, where it comes from (set, "
                                    "default, or ignored) and its range"),
     LimitsShow);
  std::vector<std::string> limit_settings;
  CLI::App* limits_set = limits->add_subcommand(
      "set", "set limits: all of them, or none when one is unknown or out of range");
  limits_set->add_option("KEY=VALUE", limit_settings, RsyncdLimitKeys() + ", each a whole number")
      ->required();
  on(limits_set, [&] { return LimitsSet(limit_settings); });
  std::vector<std::string> limit_keys;
  bool all_limits = false;
  CLI::App* limits_reset = limits->add_subcommand("reset", "give limits back their defaults");
  CLI::Option* reset_keys = limits_reset->add_option(
      "KEY", limit_keys, "the limits to reset (or a key the daemon ignores, to drop it)");
  limits_reset->add_flag("--all", all_limits,
                         "reset every limit and drop the keys the daemon ignores")
      ->excludes(reset_keys);
  on(limits_reset, [&] { return LimitsReset(limit_keys, all_limits); });
  limits->callback([&] {
    if (limits->get_subcommands().empty()) action = LimitsShow;
  });

  orba_admin::AddNetBackupCommand(&app, &action, {&g_settings.json, &g_settings.root});
  orba_admin::AddActivityCommands(&app, &action, &g_settings.json, &g_settings.root);

  CLI::App* help = orba_admin::AddHelpCommand(&app, &action);

  const int status = orba_cli::Parse(&app, std::vector<std::string>(argv + 1, argv + argc));
  if (status >= 0) return status;
  if (*help) return action();
#ifdef ORBA_APPLIANCE_BUILD
  // This build's files are the machine's own, at their absolute paths: a
  // tree named here could not be honoured, so nothing is done at all.
  if (g_settings.root != "." && g_settings.root != "/") {
    std::fprintf(stderr,
                 "%s: --root %s: this installed %s works on the machine's own appliance files "
                 "(/etc/orba, /usr/orba/etc, /etc/orbainfo.conf) and takes no other tree; "
                 "nothing was changed\n",
                 kProgram, g_settings.root.c_str(), kProgram);
    return orba_cli::kUsageError;
  }
#endif
  if (EnterTree(creating) != 0) return 1;
  OpenLog();
  return action();
}
