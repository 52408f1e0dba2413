// What a file name on the clipboard means: remote names (from Windows) made safe to use on this
// host, absolute paths in Unix or Windows form, and reserved Windows device names.
//
// Both '/' and '\' separate components everywhere, whatever the host. The functions are pure:
// they keep no state, never fail and log nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessel::cliprdr {

struct SanitizedPath {
  std::string name;                 // never empty, ".", ".." or holding a separator or NUL
  std::optional<std::string> path;  // folder components joined by "\", each non-empty, "." and ".." left out
  bool operator==(const SanitizedPath&) const = default;
};

// The file name and folder path of a remote file's name, or none when nothing safe is left:
// trailing NULs are dropped and any other NUL rejects the name; a name without separators is
// taken as it is unless it is "." or ".."; otherwise empty, "." and ".." components are dropped
// (".." is not resolved), then a leading drive ("C:") or "\\?\" prefix (with its drive).
std::optional<SanitizedPath> sanitize_file_path(std::string_view text);

// True for "/x", "\\?\x", "\\.\x", "\\x", "//x" and a drive letter with a colon ("C:", "C:x",
// "C:\x"); a single leading backslash is not absolute.
bool is_absolute_path(std::string_view text);

// True when the text up to its first '.' is one of CON, PRN, AUX, NUL, COM1-COM9 and LPT1-LPT9,
// ASCII letters compared without case; nothing is trimmed.
bool is_windows_device_name(std::string_view text);

}  // namespace tessel::cliprdr
