/*
 * Formats the output that the commands share: errors go to stderr with exit status 1, JSON to
 * stdout, and platform failures to syslog as well.
 */
#include "appliance/admin/admin_support.h"

#include <syslog.h>

#include <cstdio>
#include <iostream>
#include <memory>

#include "klibc.h"

namespace orba_admin {

const char kProgram[] = "orba-sandbox";

std::string TreeFile(const char* path) {
  std::string text = path;
  // Turns "./etc/orba/users" into "etc/orba/users"; an absolute path lacks the prefix and stays as
  // it is.
  return text.compare(0, 2, "./") == 0 ? text.substr(2) : text;
}

std::string CommandHint(const std::string& root, const std::string& rest) {
  std::string command = kProgram;
  if (root != ".") command += " --root " + root;
  return "'" + command + " " + rest + "'";
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
  return 1;
}

int FailPlatform(const std::string& message) {
  syslog(LOG_ERR, "%s: %s [0x%04X %s:%d]", kProgram, message.c_str(), KLIBCErrGet(),
         KLIBCErrorGetFile(), KLIBCErrorGetLine());
  return Fail(message);
}

void PrintJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "  ";
  std::unique_ptr<Json::StreamWriter> writer(builder.newStreamWriter());
  writer->write(value, &std::cout);
  // The writer puts no newline after the value; endl adds it and flushes stdout.
  std::cout << std::endl;
}

}  // namespace orba_admin
