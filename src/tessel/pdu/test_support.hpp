// Fixture loading for the record tests.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace tessel::pdu::testing {

// A file that cannot be opened gives an empty vector and no error, so callers must check for
// emptiness. Binary mode keeps line-ending bytes unchanged.
inline std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A protocol example dump: '#' lines are comments, the rest hexadecimal bytes.
inline std::vector<std::uint8_t> read_hex_file(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::uint8_t> out;
  std::string line;
  while (std::getline(in, line)) {
    // A '#' counts only in the first column. After leading blanks it would reach std::stoul, which
    // throws on a word that is not hexadecimal.
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string word;
    while (words >> word) out.push_back(static_cast<std::uint8_t>(std::stoul(word, nullptr, 16)));
  }
  return out;
}

inline std::vector<std::uint8_t> example(const std::string& name) {
  return read_hex_file(std::string(ORVEX_TEST_DATA_DIR) + "/protocol-examples/ms-rdpbcgr/" + name);
}

}  // namespace tessel::pdu::testing
