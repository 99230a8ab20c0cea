// orba-sandbox: the sandbox appliance's administrator command. It sets up a
// sandbox tree and changes what an appliance administrator would change
// (capability flags, users, volumes and ports), so that nobody edits
// the tree's files by hand.
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "appliance/log/orba_log.h"
#include "appliance/services/service_ports.h"
#include "appliance/shares/share_admin.h"
#include "appliance/users/user_db.h"
#include "klib_service.h"
#include "orba_share.h"
#include "klibc.h"

namespace {

using Args = std::vector<std::string>;

const char kUsage[] =
    "usage: orba-sandbox [--root DIR] COMMAND [ARGUMENTS]\n"
    "\n"
    "Sets up and administers a sandbox appliance tree (default: the current folder).\n"
    "\n"
    "commands:\n"
    "  init                          create the tree's folders and default settings where\n"
    "                                missing (capability flags on, demo users, the\n"
    "                                internal volume /volume1, the ssh port 22); keeps\n"
    "                                what exists\n"
    "  show                          print the capability flags and settings\n"
    "  capability NAME yes|no        switch a capability flag, for example\n"
    "                                support_chronar_server or support_usb_volume\n"
    "  user list                     list the system users\n"
    "  user add NAME UID [KIND [DESCRIPTION]]\n"
    "                                add a user; KIND is local (default), domain or ldap\n"
    "  user change NAME [--name NEW] [--uid UID] [--kind KIND] [--desc DESCRIPTION]\n"
    "                                change a user's name, uid, kind or description\n"
    "  user remove NAME              remove a user (rsync accounts of the uid stay)\n"
    "  volume list                   list the volumes and their flags\n"
    "  volume add PATH [--usb]       add a volume (an appliance path such as /volume2;\n"
    "                                its folder is created in the tree)\n"
    "  volume remove PATH            take a volume off the list (its folder stays)\n"
    "  port list                     list the services' ports (the port conflict test)\n"
    "  port set SERVICE PORT[,PORT...]\n"
    "                                set the ports a service holds\n"
    "  port remove SERVICE           forget a service's ports\n"
    "  daemon-port [PORT]            show or set the rsync daemon's port (default 8873;\n"
    "                                used from the daemon's next start)\n"
    "  help                          print this text\n";

const char kSupportFile[] = ORBA_ROOT "/etc/orba/support.conf";

const char* const kDefaultCapabilities[] = {"support_chronar_server", "support_usb_volume"};

int Fail(const std::string& message) {
  std::fprintf(stderr, "orba-sandbox: %s\n", message.c_str());
  return 1;
}

int FailPlatform(const std::string& what) {
  char detail[128];
  std::snprintf(detail, sizeof detail, " (platform error 0x%04X at %s:%d)", KLIBCErrGet(),
                KLIBCErrorGetFile(), KLIBCErrorGetLine());
  return Fail(what + detail);
}

int SeedDemoUsers();
int SeedVolume();
int SeedPorts();
int UserList();
int VolumeList();
int PortList();

// Creates each folder of path that is missing.
bool MakeFolders(const std::string& path) {
  std::string partial;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    partial = path.substr(0, slash);
    if (!partial.empty() && partial != "." && ::mkdir(partial.c_str(), 0755) != 0 &&
        errno != EEXIST) {
      std::fprintf(stderr, "orba-sandbox: cannot create %s: %s\n", partial.c_str(),
                   std::strerror(errno));
      return false;
    }
    start = slash + 1;
  }
  return true;
}

int Init(const Args&) {
  for (const char* folder :
       {ORBA_ROOT "/etc/orba", ORBA_ROOT "/usr/orba/etc", ORBA_ROOT "/var/log"}) {
    if (!MakeFolders(folder)) return 1;
  }
  for (const char* name : kDefaultCapabilities) {
    char value[16] = {0};
    int found = KLIBCFileGetKeyValue(kSupportFile, name, value, sizeof value, 0);
    if (found < 0) return FailPlatform(std::string("cannot read ") + kSupportFile);
    if (found == 0 && KLIBCFileSetKeyValue(kSupportFile, name, "yes", 0) < 0)
      return FailPlatform(std::string("cannot write ") + kSupportFile);
  }
  if (SeedDemoUsers() != 0 || SeedVolume() != 0 || SeedPorts() != 0) return 1;
  return 0;
}

int Show(const Args&) {
  PSZLIST lines = KLIBCSzListAlloc(16);
  if (lines == nullptr) return FailPlatform("out of memory");
  int read = KLIBCFileReadLines(kSupportFile, &lines);
  std::printf("capabilities (%s):\n", kSupportFile);
  for (int i = 0; read >= 0 && i < lines->nItem; ++i)
    std::printf("  %s\n", KLIBCSzListGet(lines, i));
  KLIBCSzListFree(lines);
  std::printf("\nusers (%s):\n", orba_users::kUserDatabasePath);
  if (UserList() != 0) return 1;
  std::printf("\nvolumes (%s):\n", orba_shares::kVolumeTable);
  if (VolumeList() != 0) return 1;
  std::printf("\nports (%s):\n", orba_services::kPortTable);
  if (PortList() != 0) return 1;
  std::printf("\nrsync daemon: %s, port %d\n",
              KLIBServiceIsEnabled("rsyncd") > 0 ? "enabled" : "disabled",
              orba_services::RsyncDaemonPort());
  return 0;
}

int Capability(const Args& args) {
  if (args.size() != 2 || (args[1] != "yes" && args[1] != "no"))
    return Fail("usage: capability NAME yes|no");
  if (KLIBCFileSetKeyValue(kSupportFile, args[0].c_str(), args[1].c_str(), 0) < 0)
    return FailPlatform("cannot set capability " + args[0]);
  return 0;
}

// Demo users of a new sandbox, so a new user can create an rsync account at once.
const orba_users::User kDemoUsers[] = {
    {"admin", 1024, AUTH_TYPE_LOCAL, "System default user"},
    {"alice", 1025, AUTH_TYPE_LOCAL, "Alice, local user"},
    {"bob", 1026, AUTH_TYPE_LOCAL, "Bob, local user"},
    {"carol", 200001, AUTH_TYPE_DOMAIN, "Carol, domain user"},
};

bool ParseUid(const std::string& text, unsigned int* uid) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos ||
      (text.size() > 1 && text[0] == '0'))
    return false;
  unsigned long long value = std::stoull(text);
  if (value > 0xFFFFFFFFull) return false;
  *uid = static_cast<unsigned int>(value);
  return true;
}

bool ParseKind(const std::string& word, AUTH_TYPE* kind) {
  if (orba_users::KindFromName(word, kind)) return true;
  std::fprintf(stderr, "orba-sandbox: unknown kind '%s' (local, domain or ldap)\n", word.c_str());
  return false;
}

int SeedDemoUsers() {
  if (::access(orba_users::kUserDatabasePath, F_OK) == 0) return 0;
  for (const orba_users::User& user : kDemoUsers) {
    if (orba_users::AddUser(user) != 0) return FailPlatform("cannot add demo user " + user.name);
  }
  std::printf("orba-sandbox: added demo users admin, alice, bob (local) and carol (domain)\n");
  return 0;
}

int UserList() {
  std::vector<orba_users::User> users;
  if (orba_users::ListUsers(&users) != 0) return FailPlatform("cannot read the user database");
  std::printf("%-16s %10s  %-7s %s\n", "NAME", "UID", "KIND", "DESCRIPTION");
  for (const orba_users::User& user : users)
    std::printf("%-16s %10u  %-7s %s\n", user.name.c_str(), user.uid,
                orba_users::KindName(user.kind), user.description.c_str());
  return 0;
}

int UserAdd(const Args& args) {
  if (args.size() < 2 || args.size() > 4) return Fail("usage: user add NAME UID [KIND [DESCRIPTION]]");
  orba_users::User user;
  user.name = args[0];
  if (!ParseUid(args[1], &user.uid)) return Fail("uid must be a number from 0 to 4294967295");
  if (args.size() >= 3 && !ParseKind(args[2], &user.kind)) return 1;
  if (args.size() == 4) user.description = args[3];
  if (orba_users::AddUser(user) != 0) return FailPlatform("cannot add user " + user.name);
  return 0;
}

int UserChange(const Args& args) {
  if (args.empty() || args.size() % 2 != 1)
    return Fail("usage: user change NAME [--name NEW] [--uid UID] [--kind KIND] [--desc TEXT]");
  std::vector<orba_users::User> users;
  if (orba_users::ListUsers(&users) != 0) return FailPlatform("cannot read the user database");
  orba_users::User updated;
  bool found = false;
  for (const orba_users::User& user : users) {
    if (user.name == args[0]) {
      updated = user;
      found = true;
    }
  }
  if (!found) return Fail("no user called " + args[0]);
  for (size_t i = 1; i < args.size(); i += 2) {
    const std::string& option = args[i];
    const std::string& value = args[i + 1];
    if (option == "--name") {
      updated.name = value;
    } else if (option == "--uid") {
      if (!ParseUid(value, &updated.uid)) return Fail("uid must be a number from 0 to 4294967295");
    } else if (option == "--kind") {
      if (!ParseKind(value, &updated.kind)) return 1;
    } else if (option == "--desc") {
      updated.description = value;
    } else {
      return Fail("unknown option " + option);
    }
  }
  if (orba_users::ChangeUser(args[0], updated) != 0) return FailPlatform("cannot change user " + args[0]);
  return 0;
}

int UserCommand(const Args& args) {
  if (args.empty()) return Fail("usage: user list|add|change|remove ...");
  const Args rest(args.begin() + 1, args.end());
  if (args[0] == "list" && rest.empty()) return UserList();
  if (args[0] == "add") return UserAdd(rest);
  if (args[0] == "change") return UserChange(rest);
  if (args[0] == "remove" && rest.size() == 1) {
    if (orba_users::RemoveUser(rest[0]) != 0) return FailPlatform("cannot remove user " + rest[0]);
    return 0;
  }
  return Fail("usage: user list|add|change|remove ...");
}

// The internal volume of a new sandbox, so the network backup service can be
// switched on at once.
int SeedVolume() {
  if (::access(orba_shares::kVolumeTable, F_OK) == 0) return 0;
  if (orba_shares::AddVolume("/volume1", 0) != 0) return FailPlatform("cannot add /volume1");
  std::printf("orba-sandbox: added the internal volume /volume1\n");
  return 0;
}

// The ssh service holds port 22, as on an appliance.
int SeedPorts() {
  if (::access(orba_services::kPortTable, F_OK) == 0) return 0;
  if (orba_services::SetServicePorts("ssh", {22}) != 0) return FailPlatform("cannot set ports");
  return 0;
}

int VolumeList() {
  std::vector<orba_shares::Volume> volumes;
  if (orba_shares::ReadVolumes(&volumes) != 0) return FailPlatform("cannot read the volumes");
  for (const orba_shares::Volume& volume : volumes)
    std::printf("  %-20s flags 0x%X%s\n", volume.path.c_str(), volume.flags,
                (volume.flags & VOLUME_FLAG_USB) ? " (USB)" : "");
  return 0;
}

int VolumeCommand(const Args& args) {
  if (args.size() == 1 && args[0] == "list") return VolumeList();
  if ((args.size() == 2 || (args.size() == 3 && args[2] == "--usb")) && args[0] == "add") {
    const uint32_t flags = args.size() == 3 ? VOLUME_FLAG_USB : 0;
    if (orba_shares::AddVolume(args[1], flags) != 0) return FailPlatform("cannot add " + args[1]);
    return 0;
  }
  if (args.size() == 2 && args[0] == "remove") {
    int removed = orba_shares::RemoveVolume(args[1]);
    if (removed < 0) return FailPlatform("cannot remove " + args[1]);
    if (removed == 0) return Fail("no volume " + args[1]);
    return 0;
  }
  return Fail("usage: volume list | volume add PATH [--usb] | volume remove PATH");
}

// A port from 1 to 65535 in plain decimal, else -1.
int ParsePort(const std::string& text) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
    return -1;
  int port = std::stoi(text);
  return port >= 1 && port <= 65535 ? port : -1;
}

int PortList() {
  std::vector<orba_services::ServicePorts> table;
  if (orba_services::ReadServicePorts(&table) != 0) return FailPlatform("cannot read the ports");
  for (const orba_services::ServicePorts& entry : table) {
    std::string ports;
    for (int port : entry.ports) ports += (ports.empty() ? "" : ",") + std::to_string(port);
    std::printf("  %-16s %s\n", entry.service.c_str(), ports.c_str());
  }
  return 0;
}

int PortCommand(const Args& args) {
  if (args.size() == 1 && args[0] == "list") return PortList();
  if (args.size() == 3 && args[0] == "set") {
    std::vector<int> ports;
    size_t start = 0;
    while (start <= args[2].size()) {
      size_t comma = args[2].find(',', start);
      if (comma == std::string::npos) comma = args[2].size();
      int port = ParsePort(args[2].substr(start, comma - start));
      if (port < 0) return Fail("ports are numbers from 1 to 65535, separated by commas");
      ports.push_back(port);
      start = comma + 1;
    }
    if (orba_services::SetServicePorts(args[1], ports) != 0)
      return FailPlatform("cannot set the ports of " + args[1]);
    return 0;
  }
  if (args.size() == 2 && args[0] == "remove") {
    int removed = orba_services::RemoveServicePorts(args[1]);
    if (removed < 0) return FailPlatform("cannot remove the ports of " + args[1]);
    if (removed == 0) return Fail("no ports listed for " + args[1]);
    return 0;
  }
  return Fail("usage: port list | port set SERVICE PORT[,PORT...] | port remove SERVICE");
}

int DaemonPort(const Args& args) {
  if (args.empty()) {
    int port = orba_services::RsyncDaemonPort();
    if (port < 0) return FailPlatform("cannot read the ports");
    std::printf("%d\n", port);
    return 0;
  }
  int port = args.size() == 1 ? ParsePort(args[0]) : -1;
  if (port < 0) return Fail("usage: daemon-port [PORT], PORT from 1 to 65535");
  if (orba_services::SetRsyncDaemonPort(port) != 0) return FailPlatform("cannot set the port");
  return 0;
}

int Help(const Args&) {
  std::fputs(kUsage, stdout);
  return 0;
}

// What the platform libraries log (syslog) goes to standard error and to
// var/log/orba-sandbox/orba-sandbox.log of the tree, made when the first
// line comes.
void OpenLog() {
  orba_log::Options log;
  log.program = "orba-sandbox";
  log.file = ORBA_ROOT "/var/log/orba-sandbox/orba-sandbox.log";
  log.lazy = true;
  log.facility = LOG_USER;
  (void)orba_log::Open(log, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  Args args(argv + 1, argv + argc);
  std::string root = ".";
  while (!args.empty() && args[0].rfind("--", 0) == 0) {
    if (args[0] == "--help") return Help({});
    if (args[0] == "--root" && args.size() >= 2) {
      root = args[1];
      args.erase(args.begin(), args.begin() + 2);
      continue;
    }
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (args.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (!MakeFolders(root) || ::chdir(root.c_str()) != 0)
    return Fail("cannot enter the sandbox tree " + root);
  OpenLog();

  const std::map<std::string, std::function<int(const Args&)>> commands = {
      {"init", Init}, {"show", Show}, {"capability", Capability},
      {"user", UserCommand}, {"volume", VolumeCommand}, {"port", PortCommand},
      {"daemon-port", DaemonPort}, {"help", Help}};
  auto command = commands.find(args[0]);
  if (command == commands.end()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  return command->second(Args(args.begin() + 1, args.end()));
}
