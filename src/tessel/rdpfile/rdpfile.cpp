/*
 * Reads connection settings line by line into a property set. `load` cuts the text into numbered
 * lines and passes each to `load_line`, which either stores one entry or returns what is wrong;
 * `load` adds the line number and goes on.
 */
#include "tessel/rdpfile/rdpfile.hpp"

#include "tessel/propertyset/decimal.hpp"

namespace tessel::rdpfile {

namespace {

using propertyset::Value;

// Reads one line into `set`, or returns its problem.
std::optional<std::variant<UnknownType, InvalidValue, MalformedLine>> load_line(propertyset::PropertySet& set,
                                                                                std::string_view line) {
  const auto first = line.find(':');
  if (first == std::string_view::npos) return MalformedLine{};
  // Later colons belong to the value: `a:s:host:3389` gives key `a`, type `s` and value
  // `host:3389`.
  const auto second = line.find(':', first + 1);
  if (second == std::string_view::npos) return MalformedLine{};
  const std::string_view key = line.substr(0, first);
  const std::string_view type = line.substr(first + 1, second - first - 1);
  const std::string_view value = line.substr(second + 1);

  if (type == "s") {
    set.insert(key, Value::from_text(value));
  } else if (type == "i") {
    const auto number = propertyset::parse_decimal<std::int64_t>(value);
    // Returns before the insert, so a bad number leaves an earlier value of the same key in place.
    if (!number) return InvalidValue{std::string(key), std::string(type)};
    set.insert(key, Value::from_int(*number));
  } else {
    return UnknownType{std::string(key), std::string(type)};
  }
  return std::nullopt;
}

}  // namespace

std::string Error::to_string() const {
  const std::string at = std::to_string(line);
  if (const auto* unknown = std::get_if<UnknownType>(&kind)) {
    return "unknown type at line " + at + " for key '" + unknown->key + "' (" + unknown->type + ")";
  }
  if (const auto* invalid = std::get_if<InvalidValue>(&kind)) {
    return "invalid value at line " + at + " for key '" + invalid->key + "' (type " + invalid->type + ")";
  }
  return "malformed line at line " + at;
}

std::vector<Error> load(propertyset::PropertySet& set, std::string_view text) {
  std::vector<Error> errors;
  std::uint64_t number = 0;
  // A final "\n" adds no empty line: "a:i:1\n" is one line, while "\n\n" is two malformed ones.
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line has no "\n", so a "\r" at its end stays part of the value.
    if (end == std::string_view::npos) {
      text = {};
    } else {
      text.remove_prefix(end + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
    }
    ++number;
    if (auto problem = load_line(set, line)) errors.push_back(Error{std::move(*problem), number});
  }
  return errors;
}

}  // namespace tessel::rdpfile
