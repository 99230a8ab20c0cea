/*
 * Turns text into port numbers under one strict rule, for a single value or a comma-separated
 * list. The list reader trims blanks around each item and hands it to the single parser, so both
 * accept the same spellings. Callers learn that an item was refused, by a bool or a count, but not
 * why.
 */
#include "appliance/system/port_number.h"

#include <charconv>

namespace orba_ports {

const char kPortRule[] = "a port is a whole number from 1 to 65535";

bool ParsePort(std::string_view text, int* port, Zero zero) {
  // from_chars takes no sign, blank or base prefix; the size check keeps
  // any value from overflowing, the leading-zero check "080" from passing
  // as 80.
  if (text.empty() || text.size() > 5 || text[0] < '0' || text[0] > '9') return false;
  if (text[0] == '0' && text.size() > 1) return false;
  int value = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value);
  // from_chars stops at the first non-digit without an error, so only the stop != end test refuses
  // "80a".
  if (error != std::errc() || stop != end) return false;
  const int lowest = zero == Zero::kAllowed ? 0 : 1;
  if (value < lowest || value > kMaxPort) return false;
  *port = value;
  return true;
}

int ParsePortList(std::string_view text, std::vector<int>* ports) {
  int bad = 0;
  for (;;) {
    // "80,,443" appends two ports and returns 1; an empty text is one empty item and also returns
    // 1.
    const size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    const size_t begin = item.find_first_not_of(" \t");
    const size_t last = item.find_last_not_of(" \t");
    item = begin == std::string_view::npos ? std::string_view()
                                           : item.substr(begin, last - begin + 1);
    int port = 0;
    if (ParsePort(item, &port)) {
      ports->push_back(port);
    } else {
      ++bad;
    }
    if (comma == std::string_view::npos) return bad;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace orba_ports
