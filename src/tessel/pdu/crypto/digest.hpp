// MD5 and SHA-1 over the concatenation of byte strings, for the licensing key derivation and MAC.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>

#include "tessel/core/cursor.hpp"

namespace tessel::pdu {

std::array<std::uint8_t, 16> md5(std::initializer_list<core::Bytes> parts);
std::array<std::uint8_t, 20> sha1(std::initializer_list<core::Bytes> parts);

}  // namespace tessel::pdu
