// The host program's command line.
#ifndef ORBA_APPLIANCE_HOST_HOST_OPTIONS_H_
#define ORBA_APPLIANCE_HOST_HOST_OPTIONS_H_

#include <string>
#include <vector>

namespace orba_host {

struct HostOptions {
  bool help = false;
  std::string root = ".";
  std::string listen_host = "127.0.0.1";  // brackets stripped for IPv6
  int listen_port = 5000;                 // 0: any free port
  std::string module_path;                // empty: the default module
  std::string web_root;                   // empty: the default page folder
};

// Fills *options from the arguments (argv[0] excluded) and returns true; on a
// bad or unknown argument returns false with a one-line reason in *error,
// *options then partly filled.
bool ParseHostOptions(const std::vector<std::string>& args, HostOptions* options,
                      std::string* error);

// Splits "ADDR:PORT" ("[::1]:PORT" for IPv6) into its parts. Returns false
// when the text has no port or the port is not a number in 0..65535.
bool ParseListenAddress(const std::string& text, std::string* host, int* port);

// The --help text; default_module is the module loaded without --module,
// default_web_root the page folder served without --web-root.
std::string HelpText(const std::string& default_module, const std::string& default_web_root);

}  // namespace orba_host

#endif  // ORBA_APPLIANCE_HOST_HOST_OPTIONS_H_
