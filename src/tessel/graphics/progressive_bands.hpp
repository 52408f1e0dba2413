// The sub-bands of a progressive tile component in processing order (HL1, LH1, HH1, HL2, LH2, HH2,
// HL3, LH3, HH3, LL3), in the standard layout and in the reduce-extrapolate one, each with the
// nibble of the component quantisation and bit positions that belongs to it.
#pragma once

#include <array>
#include <cstddef>

namespace tessel::graphics::progressive_bands {

struct Band {
  std::size_t first;
  std::size_t count;
  std::size_t nibble;
};

inline constexpr std::size_t kLl3 = 9;  // index of LL3 in the tables below

inline constexpr std::array<Band, 10> kStandard{{
    {0, 1024, 7},
    {1024, 1024, 8},
    {2048, 1024, 9},
    {3072, 256, 4},
    {3328, 256, 5},
    {3584, 256, 6},
    {3840, 64, 1},
    {3904, 64, 2},
    {3968, 64, 3},
    {4032, 64, 0},
}};

inline constexpr std::array<Band, 10> kExtrapolated{{
    {0, 1023, 7},
    {1023, 1023, 8},
    {2046, 961, 9},
    {3007, 272, 4},
    {3279, 272, 5},
    {3551, 256, 6},
    {3807, 72, 1},
    {3879, 72, 2},
    {3951, 64, 3},
    {4015, 81, 0},
}};

inline constexpr const std::array<Band, 10>& layout(bool extrapolate) {
  return extrapolate ? kExtrapolated : kStandard;
}

}  // namespace tessel::graphics::progressive_bands
