#include "app/desktop/key_table.hpp"

#include <array>
#include <utility>

namespace orvex::app {

namespace {

constexpr uint16_t kNone = 0xFFFF;

// Indexed by evdev key code.
constexpr std::array<uint16_t, 192> kTable = [] {
  std::array<uint16_t, 192> t{};
  t.fill(kNone);
  const std::pair<uint16_t, uint16_t> pairs[] = {
      {1, 53},  // Escape
      {2, 18},    {3, 19},    {4, 20},    {5, 21},    {6, 23},    {7, 22},    {8, 26},    {9, 28},
      {10, 25},   {11, 29},  // 1..0
      {12, 27},              // minus
      {13, 24},              // equal
      {14, 51},              // backspace
      {15, 48},              // tab
      {16, 12},   {17, 13},   {18, 14},   {19, 15},   {20, 17},   {21, 16},   {22, 32},   {23, 34},
      {24, 31},   {25, 35},  // q..p
      {26, 33},   {27, 30},  // [ ]
      {28, 36},              // return
      {29, 59},              // left control
      {30, 0},    {31, 1},    {32, 2},    {33, 3},    {34, 5},    {35, 4},    {36, 38},   {37, 40},
      {38, 37},   {39, 41},   {40, 39},   {41, 50},  // a..l ; ' `
      {42, 56},                                      // left shift
      {43, 42},                                      // backslash
      {44, 6},    {45, 7},    {46, 8},    {47, 9},    {48, 11},   {49, 45},   {50, 46},   {51, 43},
      {52, 47},   {53, 44},  // z../
      {54, 60},              // right shift
      {55, 67},              // keypad *
      {56, 58},              // left alt
      {57, 49},              // space
      {58, 57},              // caps lock
      {59, 122},  {60, 120},  {61, 99},   {62, 118},  {63, 96},   {64, 97},   {65, 98},   {66, 100},
      {67, 101},  {68, 109},  // F1..F10
      {69, 71},               // num lock (the Clear key's place)
      {71, 89},   {72, 91},   {73, 92},   {74, 78},   {75, 86},   {76, 87},   {77, 88},   {78, 69},
      {79, 83},   {80, 84},   {81, 85},   {82, 82},   {83, 65},  // keypad
      {86, 10},                                                  // the ISO key beside left shift
      {87, 103},  {88, 111},                                     // F11 F12
      {89, 94},                                                  // ro (JIS underscore)
      {92, 104},                                                 // henkan as Kana
      {94, 102},                                                 // muhenkan as Eisu
      {96, 76},                                                  // keypad enter
      {97, 62},                                                  // right control
      {98, 75},                                                  // keypad /
      {100, 61},                                                 // right alt
      {102, 115}, {103, 126}, {104, 116}, {105, 123}, {106, 124}, {107, 119}, {108, 125}, {109, 121},
      {110, 114}, {111, 117},             // home up pgup left right end down pgdn insert delete
      {113, 74},  {114, 73},  {115, 72},  // mute, volume down, volume up
      {117, 81},                          // keypad =
      {121, 95},                          // keypad comma
      {124, 93},                          // yen
      {125, 55},  {126, 54},              // left and right super
      {127, 110},                         // menu
      {183, 105}, {184, 107}, {185, 113}, {186, 106}, {187, 64},  {188, 79},  {189, 80},  {190, 90},  // F13..F20
  };
  for (const auto& [evdev, mac] : pairs) t[evdev] = mac;
  return t;
}();

}  // namespace

std::optional<uint16_t> keyCodeForEvdev(uint32_t evdev) {
  if (evdev >= kTable.size() || kTable[evdev] == kNone) return std::nullopt;
  return kTable[evdev];
}

}  // namespace orvex::app
