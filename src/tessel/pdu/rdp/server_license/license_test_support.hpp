// Fixtures of the licensing tests: files, hex vectors and licensing PDUs cut out of captures.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace tessel::pdu::license_test {

using V = std::vector<std::uint8_t>;

inline V read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return V(std::istreambuf_iterator<char>(in), {});
}

inline V fixture(const std::string& name) { return read_file(std::string(TESSEL_TESTDATA_DIR) + "/license/" + name); }

inline V hex(const std::string& text) {
  V out;
  for (std::size_t k = 0; k + 1 < text.size(); k += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(k, 2), nullptr, 16)));
  return out;
}

// The "name = hex" lines of vectors.txt.
inline const std::map<std::string, V>& vectors() {
  static const std::map<std::string, V> all = [] {
    std::map<std::string, V> out;
    const V file = fixture("vectors.txt");
    std::istringstream lines(std::string(file.begin(), file.end()));
    for (std::string line; std::getline(lines, line);) {
      if (line.empty() || line[0] == '#') continue;
      const auto eq = line.find(" = ");
      out[line.substr(0, eq)] = hex(line.substr(eq + 3));
    }
    return out;
  }();
  return all;
}

inline const V& vec(const std::string& name) {
  const auto& all = vectors();
  auto it = all.find(name);
  EXPECT_NE(it, all.end()) << name;
  static const V empty;
  return it != all.end() ? it->second : empty;
}

// The user data of one TPKT frame of a capture that carries an MCS send-data PDU: TPKT (4 bytes),
// X.224 data (3), the MCS header (choice, initiator, channel id, priority/segmentation) and its
// PER length (1 or 2 bytes).
inline V capture_user_data(const std::string& capture, std::size_t offset, std::size_t length) {
  V stream = read_file(std::string(ORVEX_TEST_DATA_DIR) + "/captures/" + capture);
  EXPECT_LE(offset + length, stream.size());
  V frame(stream.begin() + static_cast<std::ptrdiff_t>(offset),
          stream.begin() + static_cast<std::ptrdiff_t>(offset + length));
  std::size_t pos = 4 + 3 + 6;
  std::size_t user_len = frame[pos];
  if ((user_len & 0x80) != 0) {
    user_len = ((user_len & 0x7F) << 8) | frame[pos + 1];
    pos += 2;
  } else {
    pos += 1;
  }
  EXPECT_EQ(pos + user_len, frame.size());
  return V(frame.begin() + static_cast<std::ptrdiff_t>(pos), frame.end());
}

}  // namespace tessel::pdu::license_test
