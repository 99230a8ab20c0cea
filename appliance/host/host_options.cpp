#include "appliance/host/host_options.h"

#include <cstdlib>

namespace orba_host {

bool ParseListenAddress(const std::string& text, std::string* host, int* port) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string name = text.substr(0, colon);
  std::string digits = text.substr(colon + 1);
  if (name.front() == '[') {
    if (name.size() < 3 || name.back() != ']') return false;
    name = name.substr(1, name.size() - 2);
  } else if (name.find(':') != std::string::npos) {
    return false;  // an IPv6 address needs its brackets
  }
  if (digits.empty() || digits.size() > 5) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  int value = std::atoi(digits.c_str());
  if (value > 65535) return false;
  *host = name;
  *port = value;
  return true;
}

bool ParseHostOptions(const std::vector<std::string>& args, HostOptions* options,
                      std::string* error) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      options->help = true;
      continue;
    }
    if (arg != "--root" && arg != "--listen" && arg != "--module" && arg != "--web-root") {
      *error = "unknown argument: " + arg;
      return false;
    }
    if (i + 1 >= args.size() || args[i + 1].empty()) {
      *error = arg + " needs a value";
      return false;
    }
    const std::string& value = args[++i];
    if (arg == "--root") {
      options->root = value;
    } else if (arg == "--module") {
      options->module_path = value;
    } else if (arg == "--web-root") {
      options->web_root = value;
    } else if (!ParseListenAddress(value, &options->listen_host, &options->listen_port)) {
      *error = "--listen wants ADDR:PORT (port 0..65535), got: " + value;
      return false;
    }
  }
  return true;
}

std::string HelpText(const std::string& default_module, const std::string& default_web_root) {
  return
      "Usage: orba-host [--root DIR] [--listen ADDR:PORT] [--module PATH] [--web-root DIR]\n"
      "\n"
      "Serves the web API of a module over HTTP: POST or GET /webapi; the\n"
      "management page at / and the host's own calls under /appliance/v1/.\n"
      "\n"
      "  --root DIR          the appliance tree to work in (default: .)\n"
      "  --listen ADDR:PORT  address to listen on (default: 127.0.0.1:5000);\n"
      "                      port 0 picks a free port; IPv6 as [::1]:PORT\n"
      "  --module PATH       the module to load (default: " + default_module + ")\n"
      "  --web-root DIR      the management page's folder (default: " + default_web_root + ")\n"
      "  --help              show this text\n"
      "\n"
      "The management page at http://ADDR:PORT/ asks for the token to sign in.\n"
      "Every call needs \"Authorization: Bearer TOKEN\", TOKEN being the content\n"
      "of DIR/etc/orba/host.token (created on first start, mode 0600). Only\n"
      "requests whose Host header names 127.0.0.1, localhost or [::1] are served.\n"
      "Each call is recorded, without parameter values, in\n"
      "DIR/var/log/orba-host/audit.log. SIGINT or SIGTERM stops the host.\n";
}

}  // namespace orba_host
