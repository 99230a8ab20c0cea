// The appliance's one port parser: what every command line and the port
// table accept as a port, and what they refuse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "appliance/system/port_number.h"

namespace {

using orba_ports::Zero;

// Runs two tables of texts through the port parsers and checks both the answer and what lands in
// the output argument. A single port must be plain decimal from 1 to 65535, without sign, blank or
// leading zero; 0 passes only under kAllowed. A list reports how many items it refused and still
// delivers the good ones.
TEST(PortNumberTest, ParsePort) {
  struct Case {
    const char* text;
    Zero zero;
    bool ok;
    int port;
  } cases[] = {
      {"1", Zero::kRefused, true, 1},          {"8873", Zero::kRefused, true, 8873},
      {"65535", Zero::kRefused, true, 65535},  {"0", Zero::kAllowed, true, 0},
      {"0", Zero::kRefused, false, 0},         {"65536", Zero::kRefused, false, 0},
      {"18405abc", Zero::kRefused, false, 0},  {"", Zero::kRefused, false, 0},
      {" 80", Zero::kRefused, false, 0},       {"80 ", Zero::kRefused, false, 0},
      {"+80", Zero::kRefused, false, 0},       {"-1", Zero::kRefused, false, 0},
      {"-0", Zero::kAllowed, false, 0},        {"0x50", Zero::kRefused, false, 0},
      {"000080", Zero::kRefused, false, 0},    {"99999999999", Zero::kRefused, false, 0},
      {"080", Zero::kRefused, false, 0},       {"00", Zero::kAllowed, false, 0},
      {"1e3", Zero::kRefused, false, 0},
  };
  for (const Case& c : cases) {
    // No case expects -7, so finding it afterwards shows that a refused text wrote nothing.
    int port = -7;
    EXPECT_EQ(orba_ports::ParsePort(c.text, &port, c.zero), c.ok) << "'" << c.text << "'";
    EXPECT_EQ(port, c.ok ? c.port : -7) << "'" << c.text << "'";  // untouched on failure
  }
}

TEST(PortNumberTest, ParsePortList) {
  struct Case {
    const char* text;
    // Number of refused items, not a yes or no: "80,443x,8080" gives 1 and keeps 80 and 8080, and
    // an empty text counts as one refused item.
    int bad;
    std::vector<int> ports;
  } cases[] = {
      {"22", 0, {22}},
      {"80, 443", 0, {80, 443}},
      {"\t80,443 ", 0, {80, 443}},
      {"80,,443", 1, {80, 443}},
      {"80,443x,8080", 1, {80, 8080}},
      {"", 1, {}},
      {"70000", 1, {}},
  };
  for (const Case& c : cases) {
    std::vector<int> ports;
    EXPECT_EQ(orba_ports::ParsePortList(c.text, &ports), c.bad) << "'" << c.text << "'";
    EXPECT_EQ(ports, c.ports) << "'" << c.text << "'";
  }
}

}  // namespace
