// The appliance's table files (ports.conf, volumes.conf, shares.conf,
// share_links.conf, volume_services.conf, services.conf, service_shares.conf)
// and their readers, whatever the files hold. The table layer is checked
// against its documented syntax: reads list the entries in order, a lookup
// answers the first entry of a key, a write makes its key read back while
// every other key reads as before and every line that is no entry stays;
// a removal leaves no entry of its key. The readers built on it (service
// ports, volumes, shares, the service manager's state) must answer within
// their promises.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "appliance/services/service_ports.h"
#include "appliance/shares/share_admin.h"
#include "appliance/shares/table_file.h"
#include "fuzz_support.h"
#include "klib_service.h"
#include "klibc.h"
#include "orba_share.h"
#include "webapi.h"

namespace {

const char* const kTables[] = {
    "etc/orba/ports.conf",          "etc/orba/volumes.conf",
    "etc/orba/shares.conf",         "etc/orba/share_links.conf",
    "etc/orba/volume_services.conf", "etc/orba/services.conf",
    "etc/orba/service_shares.conf",
};

std::string Trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(" \t\r") - begin + 1);
}

struct Parsed {
  std::vector<orba_tables::Entry> entries;
  std::vector<std::string> other_lines;  // blank, '#' and lines without '='
};

Parsed Parse(const std::string& content) {
  Parsed parsed;
  for (const std::string& line : orba_fuzz::SplitLines(content)) {
    const std::string trimmed = Trim(line);
    const size_t eq = trimmed.find('=');
    if (trimmed.empty() || trimmed[0] == '#' || eq == std::string::npos) {
      parsed.other_lines.push_back(line);
      continue;
    }
    parsed.entries.push_back({Trim(trimmed.substr(0, eq)), Trim(trimmed.substr(eq + 1))});
  }
  return parsed;
}

// The first entry's value of key: 1 with *value, or 0.
int ModelLookUp(const Parsed& parsed, const std::string& key, std::string* value) {
  for (const orba_tables::Entry& entry : parsed.entries) {
    if (entry.key != key) continue;
    *value = entry.value;
    return 1;
  }
  return 0;
}

void ExpectLookUps(const std::string& path, const Parsed& model, const std::string& skip,
                   const char* after) {
  for (const orba_tables::Entry& entry : model.entries) {
    if (entry.key == skip) continue;
    std::string want, got;
    int w = ModelLookUp(model, entry.key, &want);
    FUZZ_CHECK(orba_tables::LookUp(path, entry.key, &got) == w && got == want,
               std::string("LookUp differs from the model after ") + after);
  }
}

bool ValidKey(const std::string& key) {
  return !key.empty() && key == Trim(key) && key[0] != '#' &&
         key.find_first_of(std::string("=\r\n\0", 4)) == std::string::npos;
}

void CheckTable(FuzzedDataProvider& in, const std::string& path, std::string content) {
  Parsed model = Parse(content);
  std::vector<orba_tables::Entry> entries;
  FUZZ_CHECK(orba_tables::ReadTable(path, &entries) == 0, "ReadTable failed");
  FUZZ_CHECK(entries.size() == model.entries.size(), "ReadTable: count");
  for (size_t i = 0; i < entries.size(); ++i)
    FUZZ_CHECK(entries[i].key == model.entries[i].key && entries[i].value == model.entries[i].value,
               "ReadTable: entry");
  ExpectLookUps(path, model, "", "the read");

  for (int step = 0; step < 4 && in.remaining_bytes() > 0; ++step) {
    std::string key = in.ConsumeBool() && !model.entries.empty()
                          ? model.entries[in.ConsumeIntegralInRange<size_t>(
                                              0, model.entries.size() - 1)].key
                          : in.ConsumeRandomLengthString(16);
    if (in.ConsumeBool()) {
      int removed = orba_tables::Remove(path, key);
      int want = 0;
      for (const orba_tables::Entry& entry : model.entries) want += entry.key == key;
      FUZZ_CHECK(removed == want, "Remove: count");
      std::string after = orba_fuzz::GetFile(path);
      Parsed now = Parse(after);
      std::string value;
      FUZZ_CHECK(orba_tables::LookUp(path, key, &value) == 0, "Remove: the key is still there");
      FUZZ_CHECK(now.other_lines == model.other_lines || want == 0, "Remove: other lines changed");
      ExpectLookUps(path, model, key, "a removal");
      if (want > 0) model = now;
      content = after;
      continue;
    }
    std::string value = in.ConsumeRandomLengthString(32);
    int r = orba_tables::Set(path, key, value);
    // A value with blanks around it could not read back as written: refused.
    if (!ValidKey(key) || value != Trim(value) ||
        value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
      FUZZ_CHECK(r < 0 && KLIBCErrGet() == KLIBC_ERR_BAD_PARAMETER, "Set: bad key or value taken");
      FUZZ_CHECK(orba_fuzz::GetFile(path) == content, "Set: refused but changed the file");
      continue;
    }
    FUZZ_CHECK(r == 0, "Set failed");
    std::string got;
    FUZZ_CHECK(orba_tables::LookUp(path, key, &got) == 1 && got == value,
               "Set: the key does not read back");
    content = orba_fuzz::GetFile(path);
    Parsed now = Parse(content);
    FUZZ_CHECK(now.other_lines == model.other_lines, "Set: a line without an entry changed");
    ExpectLookUps(path, model, key, "a write");
    FUZZ_CHECK(orba_tables::Set(path, key, value) == 0 && orba_fuzz::GetFile(path) == content,
               "Set: writing the same again changed the file");
    model = now;
  }
}

// An absolute path without empty, "." or ".." parts, line breaks or NULs:
// one that cannot lead out of the tree.
bool CleanPath(const std::string& path) {
  if (path.size() < 2 || path[0] != '/' ||
      path.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
    return false;
  for (size_t begin = 1; begin <= path.size();) {
    size_t end = path.find('/', begin);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(begin, end - begin);
    if (part.empty() || part == "." || part == "..") return false;
    begin = end + 1;
  }
  return true;
}

// The ports of a port table value: items between ',' that are, blanks
// around them aside, 1 to 5 digits naming 1 to 65535, without a leading
// zero (one text for each port).
std::vector<int> Ports(const std::string& value) {
  std::vector<int> ports;
  for (size_t begin = 0; begin <= value.size();) {
    size_t end = value.find(',', begin);
    if (end == std::string::npos) end = value.size();
    std::string item = value.substr(begin, end - begin);
    begin = end + 1;
    size_t first = item.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    item = item.substr(first, item.find_last_not_of(" \t") - first + 1);
    if (item.size() > 5 || item.find_first_not_of("0123456789") != std::string::npos ||
        item[0] == '0')
      continue;
    int port = std::atoi(item.c_str());
    if (port >= 1 && port <= 65535) ports.push_back(port);
  }
  return ports;
}

// The port table's readers: the service ports as the model reads them, and
// the conflict test, for which a port that another service holds is taken.
void CheckPortTable(bool test_conflict) {
  const Parsed model = Parse(orba_fuzz::GetFile("etc/orba/ports.conf"));
  std::vector<orba_services::ServicePorts> ports;
  FUZZ_CHECK(orba_services::ReadServicePorts(&ports) == 0, "ReadServicePorts failed");
  FUZZ_CHECK(ports.size() == model.entries.size(), "ReadServicePorts: count");
  std::set<int> own;
  for (size_t i = 0; i < ports.size(); ++i) {
    FUZZ_CHECK(ports[i].service == model.entries[i].key &&
                   ports[i].ports == Ports(model.entries[i].value),
               "ReadServicePorts differs from the model");
    if (model.entries[i].key == "ssh")
      for (int port : ports[i].ports) own.insert(port);
  }
  // (One port at most: every test reads the kernel's socket lists.)
  int tested = test_conflict ? 0 : 1;
  for (const orba_tables::Entry& entry : model.entries) {
    if (entry.key == "ssh") continue;
    for (int port : Ports(entry.value)) {
      if (own.count(port) || ++tested > 1) continue;
      FUZZ_CHECK(WebUtils::IsPortConflict("ssh", port, port) != 0,
                 "a port another service holds is free");
    }
  }
}

// The readers built on the tables: each answers within its promises.
void CheckReaders(bool test_conflict) {
  CheckPortTable(test_conflict);
  int daemon = orba_services::RsyncDaemonPort();
  FUZZ_CHECK(daemon == -1 || (daemon >= 1 && daemon <= 65535), "daemon port off range");

  std::vector<orba_shares::Volume> volumes;
  if (orba_shares::ReadVolumes(&volumes) == 0) {
    for (const auto& volume : volumes) {
      FUZZ_CHECK(CleanPath(volume.path), "a volume path that is not clean");
      VolumePathInfo info;
      (void)VolumePathParseEx(volume.path.c_str(), &info);
    }
  }
  char volume[4096];
  if (ORBAVolumeServiceVolumeDecide("NetBackup", volume, sizeof volume) > 0)
    FUZZ_CHECK(CleanPath(volume), "a decided volume that is not clean");
  PORBASHARE share = nullptr;
  if (ORBAShareGet("NetBackup", &share) == 0)
    FUZZ_CHECK(share && CleanPath(share->szPath), "a share path that is not clean");
  ORBAShareFree(share);
  (void)KLIBServiceIsEnabled("rsyncd");
}

}  // namespace

ORBA_FUZZ_INITIALIZE_IN_SCRATCH_TREE()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string path = kTables[in.ConsumeIntegralInRange<size_t>(0, 6)];
  for (const char* table : kTables) orba_fuzz::RemoveFile(table);
  std::string content = in.ConsumeRandomLengthString(size);
  orba_fuzz::PutFile(path, content);
  CheckReaders(/*test_conflict=*/false);
  CheckTable(in, path, content);
  CheckReaders(/*test_conflict=*/true);
  return 0;
}
