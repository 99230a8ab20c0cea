// The system library's key/value files (orbainfo.conf, support.conf, the
// Chronar server.conf), whatever they hold: a read answers the first line of
// the key, and a write makes the key read back as written while every other
// key reads as before and every line that holds no key (blank, '#', no '=')
// stays byte for byte, in order. Writing the same again changes nothing.
#include <fuzzer/FuzzedDataProvider.h>

#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "klibc.h"

namespace {

using orba_fuzz::AsCText;

const char kFile[] = "etc/orbainfo.conf";
constexpr int kLarge = 70000;

struct Read {
  int result;
  std::string value;
  bool operator==(const Read& o) const { return result == o.result && value == o.value; }
};

Read Get(const std::string& key, int size) {
  std::vector<char> buffer(static_cast<size_t>(size) + 1, '#');
  int r = KLIBCFileGetKeyValue(kFile, key.c_str(), buffer.data(), size, 0);
  Read read{r, ""};
  if (r > 0) {
    FUZZ_CHECK(r <= size && buffer[static_cast<size_t>(r - 1)] == '\0', "Get: value not ended");
    read.value.assign(buffer.data(), static_cast<size_t>(r - 1));
  } else if (r == 0) {
    FUZZ_CHECK(buffer[0] == '#', "Get: buffer touched for an absent key");
  }
  return read;
}

bool IsKeyLine(const std::string& line) {
  return !line.empty() && line[0] != '#' && line.find('=') != std::string::npos;
}

// The model of a read: the value of the first key line of key.
Read Expected(const std::string& content, const std::string& key, int size) {
  if (key.empty()) return {-1, ""};
  for (const std::string& line : orba_fuzz::SplitLines(content)) {
    if (!IsKeyLine(line) || line.substr(0, line.find('=')) != key) continue;
    std::string value = line.substr(key.size() + 1);
    if (value.size() + 1 > static_cast<size_t>(size)) return {-1, ""};
    return {static_cast<int>(value.size() + 1), value};
  }
  return {0, ""};
}

std::vector<std::string> KeylessLines(const std::string& content) {
  std::vector<std::string> kept;
  for (const std::string& line : orba_fuzz::SplitLines(content))
    if (!IsKeyLine(line)) kept.push_back(line);
  return kept;
}

}  // namespace

ORBA_FUZZ_INITIALIZE_IN_SCRATCH_TREE()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::string content = in.ConsumeRandomLengthString(size);
  orba_fuzz::PutFile(kFile, content);
  // The keys the file names, and some of the input's own.
  std::vector<std::string> keys;
  for (const std::string& line : orba_fuzz::SplitLines(content))
    if (IsKeyLine(line)) keys.push_back(AsCText(line.substr(0, line.find('='))));
  for (int step = 0; step < 8 && in.remaining_bytes() > 0; ++step) {
    std::string key = in.ConsumeBool() && !keys.empty()
                          ? keys[in.ConsumeIntegralInRange<size_t>(0, keys.size() - 1)]
                          : AsCText(in.ConsumeRandomLengthString(16));
    const int buffer = in.ConsumeBool() ? 16 : in.ConsumeIntegralInRange(1, 4096);
    if (!in.ConsumeBool()) {
      Read got = Get(key, buffer);
      Read want = Expected(content, key, buffer);
      FUZZ_CHECK(got.result < 0 ? want.result < 0 : got == want, "Get differs from the model");
      continue;
    }
    const std::string value = AsCText(in.ConsumeRandomLengthString(32));
    int r = KLIBCFileSetKeyValue(kFile, key.c_str(), value.c_str(), 0);
    const bool storable = !key.empty() && key.find_first_of("=\r\n") == std::string::npos &&
                          key[0] != '#' && value.find_first_of("\r\n") == std::string::npos;
    if (!storable) {
      FUZZ_CHECK(r < 0 && KLIBCErrGet() == KLIBC_ERR_BAD_PARAMETER, "Set: bad key or value taken");
      FUZZ_CHECK(orba_fuzz::GetFile(kFile) == content, "Set: refused but changed the file");
      continue;
    }
    FUZZ_CHECK(r == 0, "Set: failed");
    const std::string after = orba_fuzz::GetFile(kFile);
    FUZZ_CHECK(Get(key, kLarge) == (Read{static_cast<int>(value.size() + 1), value}),
               "Set: the key does not read back as written");
    for (const std::string& other : keys) {
      if (other == key) continue;
      FUZZ_CHECK(Get(other, kLarge) == Expected(content, other, kLarge),
                 "Set: another key reads differently");
    }
    FUZZ_CHECK(KeylessLines(after) == KeylessLines(content), "Set: a line without a key changed");
    FUZZ_CHECK(KLIBCFileSetKeyValue(kFile, key.c_str(), value.c_str(), 0) == 0 &&
                   orba_fuzz::GetFile(kFile) == after,
               "Set: writing the same again changed the file");
    content = after;
    keys.push_back(key);
  }
  // The capability flags read the same kind of file.
  orba_fuzz::PutFile("etc/orba/support.conf", content);
  for (const std::string& key : keys) {
    Read want = Expected(content, key, kLarge);
    bool yes = want.result > 0 && strcasecmp(want.value.c_str(), "yes") == 0;
    FUZZ_CHECK((KLIBCSupportGet(key.c_str()) != 0) == yes, "SupportGet differs from its line");
  }
  return 0;
}
