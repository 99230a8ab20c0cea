#include "appliance/host/json_text.h"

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
      const auto end = value.end();
      for (auto it = value.begin(); it != end; ++it, ++next) {
        for (; next < it.index(); ++next) out->append(next > 0 ? ",null" : "null");
        if (next > 0) out->push_back(',');
        if (!Append(*it, out)) return false;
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
