/*
 * Turns the command line into a HostOptions and tells the caller whether to serve or to exit.
 * ParseHostOptions binds the path options straight to the caller's struct but keeps the listen
 * address as text until the parse has succeeded, when ParseListenAddress splits it into host and
 * port. The last checks ask the parser which options were given, which the struct's values alone
 * can't tell. The build flag decides how the help names the tree's files and which roots are
 * accepted.
 */
#include "appliance/host/host_options.h"

#include <cstdio>

#include "appliance/cli/cli_support.h"
#include "appliance/system/port_number.h"

// How the help names the tree's files: at their own absolute paths in an
// appliance build, inside --root's DIR in a sandbox build.
#if defined(ORBA_APPLIANCE_BUILD)
#define ORBA_HELP_TREE ""
#else
#define ORBA_HELP_TREE "DIR"
#endif

namespace orba_host {

bool ParseListenAddress(const std::string& text, std::string* host, int* port) {
  // The last colon splits: "[::1]:5000" gives "[::1]" and "5000", while "::1:5000" leaves "::1",
  // refused below for its missing brackets.
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string name = text.substr(0, colon);
  if (name.front() == '[') {
    // Under three characters there is nothing between the brackets, as in "[]". What stands
    // between them is not checked as an address here.
    if (name.size() < 3 || name.back() != ']') return false;
    name = name.substr(1, name.size() - 2);
  } else if (name.find(':') != std::string::npos) {
    return false;  // an IPv6 address needs its brackets
  }
  int value = 0;
  // Both outputs are written only after this last check, so a refused text leaves the caller's
  // host and port as they were.
  if (!orba_ports::ParsePort(std::string_view(text).substr(colon + 1), &value,
                             orba_ports::Zero::kAllowed))
    return false;
  *host = name;
  *port = value;
  return true;
}

int ParseHostOptions(const std::vector<std::string>& args, const std::string& default_module,
                     const std::string& default_web_root, HostOptions* options) {
  CLI::App app(
      "Serves the web API of a module over HTTP: POST or GET /webapi; the management\n"
      "page at / and the host's own calls under /appliance/v1/.");
  orba_cli::SetUp(&app, "orba-host");
  std::string listen;
  app.add_option("--root", options->root,
#if defined(ORBA_APPLIANCE_BUILD)
                 "only / here: this build works on the machine's own appliance files, at "
                 "their absolute paths"
#else
                 "the sandbox tree to work in (default: the current folder)"
#endif
                 )
      ->type_name("DIR");
  app.add_option("--listen", listen,
                 "the address to listen on (default: 127.0.0.1:5000); port 0 picks a free "
                 "port; IPv6 as [::1]:PORT")
      ->type_name("ADDR:PORT");
  app.add_option("--module", options->module_path,
                 "the module to load (default: " + default_module + ")")
      ->type_name("PATH");
  app.add_option("--web-root", options->web_root,
                 "the management page's folder (default: " + default_web_root + ")")
      ->type_name("DIR");
  app.footer(
      "The management page at http://ADDR:PORT/ asks for the token to sign in.\n"
      "Every call needs \"Authorization: Bearer TOKEN\", TOKEN being the content of\n"
      ORBA_HELP_TREE "/etc/orba/host.token (created on first start, mode 0600). Only requests\n"
      "whose Host header names 127.0.0.1, localhost or [::1] are served. Each call is\n"
      "recorded, without parameter values, in " ORBA_HELP_TREE "/var/log/orba-host/audit.log.\n"
      "SIGINT or SIGTERM stops the host and the services it started.\n");
  int status = orba_cli::Parse(&app, args);
  if (status >= 0) return status;
  // Without --listen the text is empty and the defaults in HostOptions stand.
  if (!listen.empty() && !ParseListenAddress(listen, &options->listen_host, &options->listen_port)) {
    std::fprintf(stderr,
                 "orba-host: --listen wants ADDR:PORT with a port from 0 to 65535, such as "
                 "127.0.0.1:5000 (see 'orba-host --help')\n");
    return orba_cli::kUsageError;
  }
#if defined(ORBA_APPLIANCE_BUILD)
  // A tree named here could not be honoured: the files are the machine's.
  if (app.count("--root") > 0 && options->root != "/") {
    // The comparison is by text, so only "/" itself passes; an empty --root also ends here, before
    // the check for empty values.
    std::fprintf(stderr,
                 "orba-host: --root %s: this installed host works on the machine's own "
                 "appliance files (/etc/orba, /usr/orba/etc, /etc/orbainfo.conf) and serves no "
                 "other tree\n",
                 options->root.c_str());
    return orba_cli::kUsageError;
  }
#endif
  // An empty value has to be told from an option left out: main takes an empty module_path or
  // web_root for the default, so --web-root "" would quietly serve the default page.
  const bool empty_root = app.count("--root") > 0 && options->root.empty();
  const bool empty_web_root = app.count("--web-root") > 0 && options->web_root.empty();
  if (empty_root || empty_web_root ||
      (app.count("--module") > 0 && options->module_path.empty())) {
    std::fprintf(stderr, "orba-host: %s needs a value (see 'orba-host --help')\n",
                 empty_root ? "--root" : empty_web_root ? "--web-root" : "--module");
    return orba_cli::kUsageError;
  }
  return -1;
}

}  // namespace orba_host
