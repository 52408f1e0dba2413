// The JSON record a host starts a session with, and the argument vector made from it.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvex {

struct SessionConfig {
  std::vector<std::string> args;          // options, without the program name and the password
  std::optional<std::string> drives;      // drive-sharing specification
  std::optional<std::string> log_file;    // without it nothing is logged
  std::optional<std::string> log_filter;  // "info" when absent
  bool desktop_updates = false;           // changed rectangles through on_region
  bool clipboard_files = false;           // file copy through the clipboard

  // Reads the record (invalid UTF-8 read as U+FFFD). Unknown keys are skipped with their values.
  // Errors, as a description: malformed JSON, text after the record, a key given twice, a value
  // of the wrong type, a missing "args".
  static std::expected<SessionConfig, std::string> parse(std::string_view json);
};

// `text` with every invalid UTF-8 sequence replaced by U+FFFD (each maximal invalid part once).
std::string utf8_lossy(std::string_view text);

// "orvex-core", the arguments, "--password" and the password (possibly empty).
std::vector<std::string> argument_vector(std::span<const std::string> args, std::string password);

// Whether the arguments turn the clipboard off: "--clipboard-type" and "disable" as two
// consecutive elements ("--clipboard-type=disable" is not recognised here).
bool clipboard_turned_off(std::span<const std::string> args);

// The drive specification handed to the drive sharing: "drives" when given; otherwise the empty
// specification when files go through a clipboard that is on (device redirection with no drives);
// otherwise none.
std::optional<std::string> drive_specification(const SessionConfig& config, bool clipboard_off);

}  // namespace orvex
