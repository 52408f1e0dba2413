// A thin flag-set wrapper over an unsigned integer. Every bit is kept as read or given, named or
// not. A flag type derives from it and defines its named flags as static constants:
//
//   struct Foo : Flags<Foo, std::uint16_t> {
//     using Flags::Flags;
//     static const Foo A;
//   };
//   inline constexpr Foo Foo::A{0x0001};
#pragma once

#include <concepts>

namespace tessel::core {

template <class Derived, std::unsigned_integral T>
struct Flags {
  using Bits = T;
  T bits = 0;

  constexpr Flags() = default;
  constexpr explicit Flags(T b) : bits(b) {}

  static constexpr Derived from_bits(T b) { return Derived(b); }
  static constexpr Derived empty() { return Derived(0); }

  constexpr bool contains(Derived other) const { return (bits & other.bits) == other.bits; }
  constexpr bool intersects(Derived other) const { return (bits & other.bits) != 0; }
  constexpr bool is_empty() const { return bits == 0; }
  constexpr Derived with(Derived other, bool on = true) const {
    return Derived(on ? T(bits | other.bits) : T(bits & T(~other.bits)));
  }

  friend constexpr Derived operator|(Derived a, Derived b) { return Derived(T(a.bits | b.bits)); }
  friend constexpr Derived operator&(Derived a, Derived b) { return Derived(T(a.bits & b.bits)); }
  friend constexpr Derived operator^(Derived a, Derived b) { return Derived(T(a.bits ^ b.bits)); }
  friend constexpr Derived operator~(Derived a) { return Derived(T(~a.bits)); }
  constexpr Derived& operator|=(Derived other) {
    bits = T(bits | other.bits);
    return static_cast<Derived&>(*this);
  }
  constexpr Derived& operator&=(Derived other) {
    bits = T(bits & other.bits);
    return static_cast<Derived&>(*this);
  }
  friend constexpr bool operator==(const Flags& a, const Flags& b) { return a.bits == b.bits; }
};

}  // namespace tessel::core
