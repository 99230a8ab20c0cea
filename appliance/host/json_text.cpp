#include "appliance/host/json_text.h"

#include <algorithm>
#include <cstdio>

namespace orba_host {
namespace {

bool AppendText(const char* begin, const char* end, std::string* out) {
  static const char kHex[] = "0123456789abcdef";
  out->push_back('"');
  const char* plain = begin;  // start of the run not yet appended
  for (const char* at = begin; at != end; ++at) {
    const unsigned char c = static_cast<unsigned char>(*at);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') continue;
    if (c >= 0x80) return false;
    out->append(plain, static_cast<size_t>(at - plain));
    plain = at + 1;
    switch (c) {
      case '"': out->append("\\\""); break;
      case '\\': out->append("\\\\"); break;
      case '\b': out->append("\\b"); break;
      case '\f': out->append("\\f"); break;
      case '\n': out->append("\\n"); break;
      case '\r': out->append("\\r"); break;
      case '\t': out->append("\\t"); break;
      default: {
        const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out->append(escaped, sizeof escaped);
      }
    }
  }
  out->append(plain, static_cast<size_t>(end - plain));
  out->push_back('"');
  return true;
}

// A long array's text is made room for once, from its first element: grown
// by doubling instead, a list of 50,000 entries (3 MB) would be copied a
// dozen times over, each time into fresh pages. The room is an estimate with
// half as much again to spare (later entries run longer, as their numbers
// do); pages of it that are never written cost no memory. Only for arrays
// of small entries, so that one big first entry never makes room for
// thousands of its size, and never more than kMostRoom at once (an array
// whose count comes from a far index of few elements grows as it is
// written, as before).
void ReserveForElements(size_t count, size_t first_bytes, std::string* out) {
  constexpr size_t kFewElements = 64;
  constexpr size_t kSmallEntry = 4096;
  constexpr size_t kMostRoom = size_t{64} << 20;
  if (count < kFewElements || first_bytes > kSmallEntry) return;
  const size_t rest = (first_bytes + 1) * (count - 1);
  const size_t wanted = out->size() + std::min(rest + rest / 2 + 64, kMostRoom);
  if (out->capacity() < wanted) out->reserve(wanted);
}

bool Append(const Json::Value& value, std::string* out) {
  switch (value.type()) {
    case Json::nullValue:
      out->append("null");
      return true;
    case Json::booleanValue:
      out->append(value.asBool() ? "true" : "false");
      return true;
    case Json::intValue:
      out->append(std::to_string(value.asLargestInt()));
      return true;
    case Json::uintValue:
      out->append(std::to_string(value.asLargestUInt()));
      return true;
    case Json::realValue:
      return false;
    case Json::stringValue: {
      const char* begin = nullptr;
      const char* end = nullptr;
      if (!value.getString(&begin, &end)) {
        out->append("\"\"");
        return true;
      }
      return AppendText(begin, end, out);
    }
    case Json::arrayValue: {
      out->push_back('[');
      // In index order, without a lookup per element; an index never set
      // is a null, as the library writes it.
      Json::ArrayIndex next = 0;
      const size_t start = out->size();
      bool sized = false;
      const auto end = value.end();
      for (auto it = value.begin(); it != end; ++it, ++next) {
        for (; next < it.index(); ++next) out->append(next > 0 ? ",null" : "null");
        if (next > 0) out->push_back(',');
        if (!Append(*it, out)) return false;
        if (!sized) ReserveForElements(value.size(), out->size() - start, out);
        sized = true;
      }
      out->push_back(']');
      return true;
    }
    case Json::objectValue: {
      out->push_back('{');
      bool first = true;
      // In the library's order: its members are kept sorted by name.
      const auto end = value.end();
      for (auto it = value.begin(); it != end; ++it) {
        if (!first) out->push_back(',');
        first = false;
        const char* name_end = nullptr;
        const char* name = it.memberName(&name_end);
        if (!AppendText(name, name_end, out)) return false;
        out->push_back(':');
        if (!Append(*it, out)) return false;
      }
      out->push_back('}');
      return true;
    }
  }
  return false;
}

}  // namespace

bool AppendCompactJson(const Json::Value& value, std::string* out) {
  const size_t before = out->size();
  if (Append(value, out)) return true;
  out->resize(before);
  return false;
}

}  // namespace orba_host
