#pragma once

#include <concepts>

namespace tessel::core {

// A record that borrows from its input and can be turned into one owning all its data.
template <class T>
concept IntoOwned = requires(T t) {
  { std::move(t).into_owned() };
};

}  // namespace tessel::core
