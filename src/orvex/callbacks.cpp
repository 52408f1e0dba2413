/*
 * Turns text into NUL-terminated form for the C host, either for the length of one callback or as
 * a malloc block that outlives the call.
 */
#include "orvex/callbacks.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace orvex {

void Callbacks::event(std::int32_t code, std::string_view text) const {
  std::string copy(text);
  std::replace(copy.begin(), copy.end(), '\0', ' ');
  record_.on_event(record_.context, code, copy.c_str());
}

char* c_string_copy(std::string_view text) {
  auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy == nullptr) throw std::bad_alloc();
  std::memcpy(copy, text.data(), text.size());
  std::replace(copy, copy + text.size(), '\0', ' ');
  // The replacement above stops short of this byte, so the terminator stays the only NUL.
  copy[text.size()] = '\0';
  return copy;
}

}  // namespace orvex
