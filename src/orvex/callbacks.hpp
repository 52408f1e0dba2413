// The host's callback record as the core calls it.
#pragma once

#include <cstdint>
#include <string_view>

#include "orvex/orvex.h"

namespace orvex {

class Callbacks {
 public:
  explicit Callbacks(const OrvexCallbacks& record) : record_(record) {}

  const OrvexCallbacks& record() const { return record_; }

  // The one way the core calls on_event: the text is copied with a terminating NUL, every NUL
  // inside it turned into a space, and the copy is freed after the call.
  void event(std::int32_t code, std::string_view text) const;

  void closed() const { record_.on_closed(record_.context); }

 private:
  OrvexCallbacks record_;
};

// A NUL-terminated copy of `text` with every NUL byte turned into a space, allocated with malloc
// (released by orvex_string_free).
char* c_string_copy(std::string_view text);

}  // namespace orvex
