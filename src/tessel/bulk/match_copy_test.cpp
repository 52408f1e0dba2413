#include "tessel/bulk/match_copy.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace tessel::bulk {
namespace {

// Every length up to a few words against every distance either way, overlapping or not (for the
// copies made for some distances and lengths only, every one they are made for): the result must
// be that of a byte-by-byte front-to-back copy, and no byte outside the match may change (the slack
// copy included: what it stores past the match must be put back), but for the 16 after the match
// that the copy over the end may leave with any value.
TEST(CopyMatch, MatchesAByteCopyForEveryLengthAndDistance) {
  struct Case {
    const char* name;
    void (*copy)(std::uint8_t*, const std::uint8_t*, std::size_t);
    bool (*made_for)(int length, int distance);
    int loose_after;
  };
  const auto any = [](int, int) { return true; };
  const auto far = [](int length, int distance) { return distance >= 16 || distance >= length; };
  const auto short_repeat = [](int length, int distance) {
    return length >= 3 && length <= 8 && distance >= 1 && distance <= 7;
  };
  for (const Case& c :
       {Case{"copy_match", copy_match, any, 0}, Case{"in slack", copy_match_in_slack, any, 0},
        Case{"far", copy_match_far, far, 0}, Case{"short repeat", copy_match_short_repeat, short_repeat, 0},
        Case{"over end", copy_match_over_end, any, 16}}) {
    // The slack copy may touch kMatchCopySlack bytes after the match and after the source.
    constexpr int kMargin = 64;
    static_assert(kMargin >= static_cast<int>(kMatchCopySlack));
    for (int length = 0; length <= 40; ++length) {
      for (int distance = -48; distance <= 48; ++distance) {
        if (!c.made_for(length, distance)) continue;
        std::vector<std::uint8_t> expected(3 * kMargin + 48);
        for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<std::uint8_t>(i * 37 + 11);
        std::vector<std::uint8_t> actual = expected;
        const std::size_t destination = kMargin + 16;
        const std::size_t source = static_cast<std::size_t>(static_cast<int>(destination) - distance);
        for (int i = 0; i < length; ++i) expected[destination + i] = expected[source + i];
        c.copy(actual.data() + destination, actual.data() + source, static_cast<std::size_t>(length));
        const std::size_t end = destination + static_cast<std::size_t>(length);
        std::fill_n(actual.begin() + static_cast<std::ptrdiff_t>(end), c.loose_after, 0);
        std::fill_n(expected.begin() + static_cast<std::ptrdiff_t>(end), c.loose_after, 0);
        ASSERT_EQ(actual, expected) << c.name << ": length " << length << " distance " << distance;
      }
    }
  }
}

}  // namespace
}  // namespace tessel::bulk
