// The built module's dynamic symbol table and soname: the host finds the entry
// point and the table by their plain names, and nothing of the appliance or of
// the module's inner units is visible.
#include <gtest/gtest.h>

#include <cstdio>
#include <cctype>
#include <set>
#include <sstream>
#include <string>

#include "support/sandbox_fixture.h"

namespace {

const std::string kModule = ORBA_MODULE_PATH;

std::string RunCommand(const std::string& command) {
  return orba_test::RunShell(command).output;
}

// Defined dynamic symbols, demangled: "name" per line.
std::set<std::string> ExportedSymbols() {
  std::set<std::string> names;
  std::istringstream lines(RunCommand("nm -D --defined-only -C --format=posix '" + kModule + "'"));
  std::string line;
  while (std::getline(lines, line)) {
    // posix format: "<name> <type> <value> [<size>]"; names may hold blanks,
    // so the name is what stands before the one-letter type field.
    for (size_t at = line.size(); at >= 3; --at) {
      if (line[at - 1] == ' ' && std::isalpha(static_cast<unsigned char>(line[at])) &&
          at + 1 < line.size() && line[at + 1] == ' ' && line[at - 2] != ' ') {
        names.insert(line.substr(0, at - 1));
        break;
      }
    }
  }
  return names;
}

TEST(ModuleSymbols, SonameIsTheModuleName) {
  const std::string dynamic = RunCommand("objdump -p '" + kModule + "'");
  EXPECT_NE(dynamic.find("SONAME               ORBA.Core.FileServ.Rsync.so"), std::string::npos)
      << dynamic;
}

TEST(ModuleSymbols, EntryTableHandlersAndSwitchesAreExportedUnderTheirNames) {
  const std::set<std::string> exported = ExportedSymbols();
  const char* const required[] = {
      "GetAPITable",
      "gTable",
      "ORBAChronarServiceIsEnable",
      "ORBAChronarServiceEnable",
      "ORBAChronarServiceDisable",
      "ChronarGet_v1(ORBA::APIRequest*, ORBA::APIResponse*)",
      "ChronarSet_v1(ORBA::APIRequest*, ORBA::APIResponse*)",
      "RsyncAccountList_v1(ORBA::APIRequest*, ORBA::APIResponse*)",
      "RsyncAccountCreate_v1(ORBA::APIRequest*, ORBA::APIResponse*)",
      "RsyncAccountSet_v1(ORBA::APIRequest*, ORBA::APIResponse*)",
      "RsyncAccountDelete_v1(ORBA::APIRequest*, ORBA::APIResponse*)",
      "NetworkBackupGet_v1(ORBA::APIRequest*, ORBA::APIResponse*)",
      "NetworkBackupSet_v1(ORBA::APIRequest*, ORBA::APIResponse*)",
      "RsyncAccount::RsyncAccount()",
      "RsyncAccount::RsyncAccount(RsyncAccount const&)",
      "RsyncAccount::operator=(RsyncAccount const&)",
      "RsyncAccount::~RsyncAccount()",
      "RsyncAccount::getUid() const",
      "RsyncAccount::getName[abi:cxx11]() const",
      "RsyncAccount::getDesc[abi:cxx11]() const",
      "RsyncAccount::getError() const",
      "RsyncAccount::setAccount(unsigned int, std::__cxx11::basic_string<char, "
      "std::char_traits<char>, std::allocator<char> > const&, std::__cxx11::basic_string<char, "
      "std::char_traits<char>, std::allocator<char> > const&)",
      "RsyncAccount::load(unsigned int)",
      "RsyncAccount::remove()",
      "RsyncAccount::removeAll(AUTH_TYPE)",
  };
  for (const char* name : required) EXPECT_EQ(exported.count(name), 1u) << name;
}

TEST(ModuleSymbols, NothingElseIsExported) {
  // What the module exports on purpose, the linker's own markers, the
  // sanitizer's marker of exported data, and the weak instantiations of the
  // C++ library's templates (owned by that library).
  const std::set<std::string> exact = {
      "GetAPITable", "gTable", "ORBAChronarServiceIsEnable", "ORBAChronarServiceEnable",
      "ORBAChronarServiceDisable", "typeinfo for RsyncAccount", "typeinfo name for RsyncAccount",
      "vtable for RsyncAccount", "_init", "_fini", "_edata", "_end", "__bss_start",
      "__odr_asan.gTable"};
  const char* const prefixes[] = {
      "RsyncAccount::", "RsyncAccountList_v1(", "RsyncAccountCreate_v1(",
      "RsyncAccountSet_v1(", "RsyncAccountDelete_v1(", "NetworkBackupGet_v1(",
      "NetworkBackupSet_v1(", "ChronarGet_v1(", "ChronarSet_v1(",
      "std::", "__gnu_cxx::", "typeinfo for std::", "typeinfo name for std::",
      "vtable for std::", "guard variable for std::", "void std::", "bool std::",
      "char* std::"};
  for (const std::string& name : ExportedSymbols()) {
    bool allowed = exact.count(name) == 1;
    for (const char* prefix : prefixes) allowed = allowed || name.rfind(prefix, 0) == 0;
    EXPECT_TRUE(allowed) << "unexpected export: " << name;
  }
}

}  // namespace
