/*
 * Splits and classifies file names by plain byte comparison, without asking the host's file system
 * or locale. Sanitising cuts the text into views of its components, skips a drive or "\\?\"
 * prefix, and copies the last component out as the name and the rest as the path. The
 * absolute-path and device-name checks are separate: sanitising calls neither, so a caller that
 * cares about reserved names has to ask for itself.
 */
#include "tessel/cliprdr/file_names.hpp"

#include <array>
#include <vector>

namespace tessel::cliprdr {
namespace {

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_separator(char c) { return c == '/' || c == '\\'; }
bool is_drive(std::string_view component) {
  return component.size() == 2 && is_ascii_letter(component[0]) && component[1] == ':';
}
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr std::array<std::string_view, 22> kDeviceNames{"CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4",
                                                        "COM5", "COM6", "COM7", "COM8", "COM9", "LPT1", "LPT2", "LPT3",
                                                        "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

}  // namespace

std::optional<SanitizedPath> sanitize_file_path(std::string_view text) {
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
  // Without a separator the drive test is never reached, so "C:" comes back as a name.
  if (text.find_first_of("/\\") == std::string_view::npos) {
    if (text == "." || text == "..") return std::nullopt;
    return SanitizedPath{std::string(text), std::nullopt};
  }

  std::vector<std::string_view> components;
  std::size_t start = 0;
  // The loop runs one step past the end so that the last component is closed too; after a trailing
  // separator that step yields an empty view, which is dropped.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && !is_separator(text[i])) continue;
    const std::string_view component = text.substr(start, i - start);
    if (!component.empty() && component != "." && component != "..") components.push_back(component);
    start = i + 1;
  }

  std::size_t first = 0;
  if (!components.empty() && is_drive(components[0])) {
    first = 1;
  } else if (!components.empty() && components[0] == "?") {
    // "\\?\C:\dir\report.txt" splits into "?", "C:", "dir" and "report.txt"; first becomes 2,
    // which leaves "dir" as the path.
    first = 1;
    if (components.size() > 1 && is_drive(components[1])) first = 2;
  }
  // Reached with nothing left when only a prefix was given ("C:\") or every component was dropped
  // ("../..").
  if (first >= components.size()) return std::nullopt;

  SanitizedPath out{std::string(components.back()), std::nullopt};
  if (components.size() - first > 1) {
    std::string path;
    for (std::size_t i = first; i + 1 < components.size(); ++i) {
      if (!path.empty()) path += '\\';
      path += components[i];
    }
    out.path = std::move(path);
  }
  return out;
}

bool is_absolute_path(std::string_view text) {
  if (text.empty()) return false;
  if (text[0] == '/') return true;
  if (text.size() >= 4 && (text.starts_with("\\\\?\\") || text.starts_with("\\\\.\\"))) return true;
  // Keeps text[1] below within bounds.
  if (text.size() == 1) return false;
  if (text.starts_with("\\\\") || text.starts_with("//")) return true;
  return is_ascii_letter(text[0]) && text[1] == ':';
}

bool is_windows_device_name(std::string_view text) {
  // Without a '.', find gives npos and substr keeps the whole text; "NUL.tar.gz" gives "NUL".
  const std::string_view stem = text.substr(0, text.find('.'));
  for (std::string_view device : kDeviceNames) {
    if (stem.size() != device.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < stem.size() && same; ++i) same = ascii_lower(stem[i]) == ascii_lower(device[i]);
    if (same) return true;
  }
  return false;
}

}  // namespace tessel::cliprdr
