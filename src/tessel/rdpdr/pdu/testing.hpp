// Helpers of the record tests: bytes from hexadecimal text and one-line error descriptions.
#pragma once

#include <cctype>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/core/error.hpp"

namespace tessel::rdpdr::testing {

// "72 44 4c55" -> bytes; anything but hexadecimal digits is skipped.
inline std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  int hi = -1;
  for (char ch : text) {
    if (!std::isxdigit(static_cast<unsigned char>(ch))) continue;
    const int v = std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0' : std::tolower(ch) - 'a' + 10;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

// A dump of the shared protocol examples: comment lines start with '#'.
inline std::vector<std::uint8_t> protocol_example(const std::string& name) {
  std::ifstream in(std::string(ORVEX_TEST_DATA_DIR) + "/protocol-examples/ms-rdpefs/" + name);
  std::string line, body;
  while (std::getline(in, line))
    if (!line.empty() && line[0] != '#') body += line + ' ';
  return hex(body);
}

// "context / field / reason", "context / name / value" or "context needs N".
template <class E>
std::string describe(const E& e) {
  std::ostringstream out;
  out << e.context();
  if (const auto* f = e.kind().template get<core::InvalidField>()) out << " / " << f->field << " / " << f->reason;
  if (const auto* v = e.kind().template get<core::UnsupportedValue>()) out << " / " << v->name << " / " << v->value;
  if (const auto* n = e.kind().template get<core::NotEnoughBytes>()) out << " needs " << n->expected;
  return out.str();
}

}  // namespace tessel::rdpdr::testing
