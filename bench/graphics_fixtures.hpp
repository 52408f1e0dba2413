// The graphics library's fixture files, read by the benchmarks; a missing file ends the program.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

inline std::vector<std::uint8_t> read_fixture(const std::string& name) {
  std::ifstream file(std::string(ORVEX_SOURCE_DIR) + "/src/tessel/graphics/testdata/" + name, std::ios::binary);
  if (!file) {
    std::fprintf(stderr, "missing fixture %s\n", name.c_str());
    std::abort();
  }
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}
