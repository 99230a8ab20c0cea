// orba-sandbox: the sandbox appliance's administrator command. It sets up a
// sandbox tree and changes what an appliance administrator would change
// (capability flags; later users, volumes and ports), so that nobody edits
// the tree's files by hand.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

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
    "                                missing (capability flags on); keeps what exists\n"
    "  show                          print the capability flags and settings\n"
    "  capability NAME yes|no        switch a capability flag, for example\n"
    "                                support_chronar_server or support_usb_volume\n"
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
  return 0;
}

int Capability(const Args& args) {
  if (args.size() != 2 || (args[1] != "yes" && args[1] != "no"))
    return Fail("usage: capability NAME yes|no");
  if (KLIBCFileSetKeyValue(kSupportFile, args[0].c_str(), args[1].c_str(), 0) < 0)
    return FailPlatform("cannot set capability " + args[0]);
  return 0;
}

int Help(const Args&) {
  std::fputs(kUsage, stdout);
  return 0;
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

  const std::map<std::string, std::function<int(const Args&)>> commands = {
      {"init", Init}, {"show", Show}, {"capability", Capability}, {"help", Help}};
  auto command = commands.find(args[0]);
  if (command == commands.end()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  return command->second(Args(args.begin() + 1, args.end()));
}
