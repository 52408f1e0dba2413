#pragma once

#include <cstdint>

namespace tessel::pdu {

// The keyboard type of the client core data and the input capability set, written as given.
struct KeyboardType {
  std::uint32_t value = 0;

  static const KeyboardType IbmPcXt, OlivettiIco, IbmPcAt, IbmEnhanced, Nokia1050, Nokia9140, Japanese;
  bool operator==(const KeyboardType&) const = default;
};
inline constexpr KeyboardType KeyboardType::IbmPcXt{1};
inline constexpr KeyboardType KeyboardType::OlivettiIco{2};
inline constexpr KeyboardType KeyboardType::IbmPcAt{3};
inline constexpr KeyboardType KeyboardType::IbmEnhanced{4};
inline constexpr KeyboardType KeyboardType::Nokia1050{5};
inline constexpr KeyboardType KeyboardType::Nokia9140{6};
inline constexpr KeyboardType KeyboardType::Japanese{7};

}  // namespace tessel::pdu
