// The host program's command line.
#ifndef ORBA_APPLIANCE_HOST_HOST_OPTIONS_H_
#define ORBA_APPLIANCE_HOST_HOST_OPTIONS_H_

#include <string>
#include <vector>

namespace orba_host {

struct HostOptions {
  std::string root = ".";
  std::string listen_host = "127.0.0.1";  // brackets stripped for IPv6
  int listen_port = 5000;                 // 0: any free port
  std::string module_path;                // empty: the default module
  std::string web_root;                   // empty: the default page folder
};

// Fills *options from the arguments (argv[0] excluded). Returns -1 when the
// host should serve; otherwise the exit status, after printing the help or
// the version (0) or a one-line reason for a bad or unknown argument (2),
// *options then partly filled. default_module and default_web_root are what
// --help names as the module loaded without --module and the page folder
// served without --web-root.
int ParseHostOptions(const std::vector<std::string>& args, const std::string& default_module,
                     const std::string& default_web_root, HostOptions* options);

// Splits "ADDR:PORT" ("[::1]:PORT" for IPv6) into its parts. Returns false
// when the text has no port or the port is not a number in 0..65535.
bool ParseListenAddress(const std::string& text, std::string* host, int* port);

}  // namespace orba_host

#endif  // ORBA_APPLIANCE_HOST_HOST_OPTIONS_H_
