/*
 * Turns the host's JSON text into a checked configuration, and that into the argument vector and
 * drive specification. The text is first made valid UTF-8, then read by nlohmann::json while a
 * callback watches for repeated keys, and finally each known key is copied out with a type check.
 * The first failure ends the parse with a description and no configuration. The functions after
 * `parse` keep no state and work on its result, with the clipboard switch computed by the caller
 * and passed to the drive decision.
 */
#include "orvex/session_config.hpp"

#include <nlohmann/json.hpp>
#include <set>
#include <type_traits>

namespace orvex {

namespace {

using nlohmann::json;

// The length of the valid UTF-8 sequence at the start of `s`, or the length of its maximal
// invalid prefix as a negative number.
int utf8_sequence(std::string_view s) {
  // `s` must not be empty. The first byte fixes how many continuation bytes follow and, for E0,
  // ED, F0 and F4, a narrower range for the second byte, which rules out overlong forms,
  // surrogates and values above U+10FFFF.
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  int need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int i = 1; i <= need; ++i) {
    // The text ended inside the sequence: the `i` bytes seen so far form one invalid part. E2 82
    // at the end gives -2.
    if (static_cast<std::size_t>(i) >= s.size()) return -i;
    const auto b = static_cast<unsigned char>(s[static_cast<std::size_t>(i)]);
    if (b < lo || b > hi) return -i;
    // The narrowed range holds for the second byte only; later ones take the full 80 to BF.
    lo = 0x80;
    hi = 0xBF;
  }
  return need + 1;
}

// Checks the type before each `get`, so that a mismatch comes back as a description and not as an
// exception. The last branch serves the string list; on a bad element `out` keeps those read
// before it, which is harmless because `parse` then discards the whole configuration.
template <class T>
std::optional<std::string> read_value(const json& value, std::string_view key, T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) return "invalid type for \"" + std::string(key) + "\": expected a boolean";
    out = value.get<bool>();
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    if (value.is_null()) {
      out.reset();
    } else if (value.is_string()) {
      out = value.get<std::string>();
    } else {
      return "invalid type for \"" + std::string(key) + "\": expected a string or null";
    }
  } else {
    if (!value.is_array()) return "invalid type for \"" + std::string(key) + "\": expected an array of strings";
    out.clear();
    for (const auto& element : value) {
      if (!element.is_string()) return "invalid type in \"" + std::string(key) + "\": expected a string";
      out.push_back(element.get<std::string>());
    }
  }
  return std::nullopt;
}

// The reader's description without the input it quotes ("last read: ..."): the arguments may
// hold a secret such as a proxy token.
std::string json_fault(std::string_view what) {
  // Drops the library's tag, so "[json.exception.parse_error.101] parse error at ..." starts at
  // "parse error".
  if (what.starts_with("[json.exception.")) {
    const std::size_t close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  const std::size_t quoted = what.find("; last read:");
  if (quoted != std::string_view::npos) what = what.substr(0, quoted);
  return std::string(what);
}

}  // namespace

std::string utf8_lossy(std::string_view text) {
  std::string out;
  // Valid text (a password, say) is copied without growing the buffer, so no partial copy of it
  // is left behind in freed memory.
  out.reserve(text.size());
  std::size_t at = 0;
  // `n` is never zero, so each pass moves forward: by a whole valid sequence, or past one invalid
  // part that becomes a single U+FFFD.
  while (at < text.size()) {
    const int n = utf8_sequence(text.substr(at));
    if (n > 0) {
      out.append(text.substr(at, static_cast<std::size_t>(n)));
      at += static_cast<std::size_t>(n);
    } else {
      out += "\xEF\xBF\xBD";
      at += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

std::expected<SessionConfig, std::string> SessionConfig::parse(std::string_view text) {
  // The JSON reader refuses invalid UTF-8, so the replacement has to come before it.
  const std::string clean = utf8_lossy(text);
  // The JSON reader keeps the last of a repeated key without a word: refuse one at the top level
  // while reading.
  std::optional<std::string> duplicate;
  std::set<std::string> seen;
  int depth = 0;
  // `depth` is 1 inside the outermost object, so a key repeated in a nested value, as in
  // {"unknown":{"a":1,"a":2}}, passes. Returning true keeps every value in the record.
  const json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) ++depth;
    if (event == json::parse_event_t::object_end) --depth;
    // The depth test comes before `insert`, which keeps nested keys out of `seen`; `!duplicate`
    // comes last, so the first repeated key is the one reported.
    if (event == json::parse_event_t::key && depth == 1 && !seen.insert(parsed.get<std::string>()).second &&
        !duplicate) {
      duplicate = parsed.get<std::string>();
    }
    return true;
  };
  json record;
  try {
    record = json::parse(clean, watch);
  } catch (const json::exception& e) {
    return std::unexpected(json_fault(e.what()));
  }
  if (duplicate) return std::unexpected("duplicate key \"" + *duplicate + "\"");
  if (!record.is_object()) return std::unexpected(std::string("expected a JSON object"));

  SessionConfig config;
  bool has_args = false;
  // nlohmann::json sorts object keys by default, so with several wrong types the first key in that
  // order is named, not the first in the text.
  for (const auto& [key, value] : record.items()) {
    std::optional<std::string> error;
    if (key == "args") {
      has_args = true;
      error = read_value(value, key, config.args);
    } else if (key == "drives") {
      error = read_value(value, key, config.drives);
    } else if (key == "log_file") {
      error = read_value(value, key, config.log_file);
    } else if (key == "log_filter") {
      error = read_value(value, key, config.log_filter);
    } else if (key == "desktop_updates") {
      error = read_value(value, key, config.desktop_updates);
    } else if (key == "clipboard_files") {
      error = read_value(value, key, config.clipboard_files);
    }
    if (error) return std::unexpected(std::move(*error));
  }
  if (!has_args) return std::unexpected(std::string("missing key \"args\""));
  return config;
}

std::vector<std::string> argument_vector(std::span<const std::string> args, std::string password) {
  std::vector<std::string> argv;
  // Room for the program name, the option and the password, so the vector does not reallocate
  // while it is filled.
  argv.reserve(args.size() + 3);
  argv.emplace_back("orvex-core");
  argv.insert(argv.end(), args.begin(), args.end());
  argv.emplace_back("--password");
  argv.push_back(std::move(password));
  return argv;
}

bool clipboard_turned_off(std::span<const std::string> args) {
  // Written as `i + 1 < size` because `size - 1` would wrap around for an empty span.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--clipboard-type" && args[i + 1] == "disable") return true;
  }
  return false;
}

std::optional<std::string> drive_specification(const SessionConfig& config, bool clipboard_off) {
  // An explicit specification wins even with the clipboard off. The empty string returned below is
  // a value of its own, distinct from `nullopt`.
  if (config.drives) return config.drives;
  if (config.clipboard_files && !clipboard_off) return std::string();
  return std::nullopt;
}

}  // namespace orvex
