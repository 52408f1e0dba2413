// The .rdp connection file reader.
//
// Each line is key ":" type ":" value, split at the first two colons; "s" stores the value as text,
// "i" as a signed 64-bit decimal integer (an optional "+" or "-" before the digits). Keys and
// values are taken exactly as written: nothing is trimmed and letter case stays. Lines end at
// "\n", and a "\r" right before it is dropped with it.
//
// The reader never stops at a bad line: every line that reads is stored, the last value of a key
// winning, and the others come back as problems numbered from 1.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tessel/propertyset/propertyset.hpp"

namespace tessel::rdpfile {

// A type other than "s" and "i" (as written, possibly empty).
struct UnknownType {
  std::string key;
  std::string type;
  bool operator==(const UnknownType&) const = default;
};

// An "i" value that is not a 64-bit decimal integer.
struct InvalidValue {
  std::string key;
  std::string type;
  bool operator==(const InvalidValue&) const = default;
};

// A line without two colons (an empty line included).
struct MalformedLine {
  bool operator==(const MalformedLine&) const = default;
};

struct Error {
  std::variant<UnknownType, InvalidValue, MalformedLine> kind;
  std::uint64_t line = 0;  // counted from 1

  bool operator==(const Error&) const = default;
  // "unknown type at line 3 for key 'k' (b)", "invalid value at line 3 for key 'k' (type i)",
  // "malformed line at line 3".
  std::string to_string() const;
};

// Adds the entries of `text` to `set`. Returns the problems in line order; empty when every line
// loaded. The entries of the lines that loaded stay in the set either way.
std::vector<Error> load(propertyset::PropertySet& set, std::string_view text);

}  // namespace tessel::rdpfile
