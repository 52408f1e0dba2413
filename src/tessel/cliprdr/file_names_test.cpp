// Remote file names: the sanitising, absolute-path and device-name tables.
#include "tessel/cliprdr/file_names.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessel::cliprdr {
namespace {

TEST(FileNames, SanitizeFilePath) {
  using namespace std::string_literals;
  // The text is a std::string so that cases with embedded NULs keep their full length; a plain
  // pointer would end at the first one.
  struct Case {
    std::string text;
    std::optional<SanitizedPath> expected;
  };
  auto name = [](std::string n) { return SanitizedPath{std::move(n), std::nullopt}; };
  auto in = [](std::string n, std::string p) { return SanitizedPath{std::move(n), std::move(p)}; };
  // "a/.." gives "a" because ".." is dropped, not resolved. "C:x" is three characters long and so
  // no drive, and "?" counts as a prefix only in first place. "\\.\COM1" loses its "." like any
  // other component and keeps the device name.
  const std::vector<Case> cases{
      {"report.txt", name("report.txt")},
      {"report.txt\0\0"s, name("report.txt")},
      {"rep\0ort.txt"s, std::nullopt},
      {"", std::nullopt},
      {"\0\0"s, std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"C:", name("C:")},
      {"C:\\", std::nullopt},
      {"C:\\Users\\bob\\report.txt", in("report.txt", "Users\\bob")},
      {"c:/Docs/a.txt", in("a.txt", "Docs")},
      {"\\\\?\\C:\\dir\\report.txt", in("report.txt", "dir")},
      {"\\\\?\\", std::nullopt},
      {"\\\\.\\COM1", name("COM1")},
      {"\\\\server\\share\\report.txt", in("report.txt", "server\\share")},
      {"../../etc/passwd", in("passwd", "etc")},
      {"dir/./sub//file", in("file", "dir\\sub")},
      {"/tmp/x", in("x", "tmp")},
      {"folder/", name("folder")},
      {"a/..", name("a")},
      {"?/x", name("x")},
      {"x/?", in("?", "x")},
      {"C:x\\y", in("y", "C:x")},
      // Without separators nothing else is looked at.
      {"a?b: .", name("a?b: .")},
      {"CON", name("CON")},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize_file_path(c.text), c.expected) << c.text;
}

TEST(FileNames, IsAbsolutePath) {
  for (const char* text : {"/etc", "//host", "\\\\server\\share", "\\\\?\\C:\\x", "\\\\.\\pipe", "C:\\x", "c:x", "C:"})
    EXPECT_TRUE(is_absolute_path(text)) << text;
  // The two bytes before the colon in the sixth text are one non-ASCII letter in UTF-8, which does
  // not count as a drive letter.
  for (const char* text : {"", "\\dir", "dir/file", "x", "1:\\x", "\xC3\xA9:\\x", "\\"})
    EXPECT_FALSE(is_absolute_path(text)) << text;
}

TEST(FileNames, IsWindowsDeviceName) {
  for (const char* text : {"CON", "con", "Con.txt", "NUL.tar.gz", "AUX.", "COM1", "lpt9.log"})
    EXPECT_TRUE(is_windows_device_name(text)) << text;
  // The whole stem has to match: "COM10" is longer than "COM1", ".CON" has an empty stem, and the
  // space in "CON " is not trimmed.
  for (const char* text : {"COM0", "COM10", "CONSOLE", ".CON", "CON ", "LPT", ""})
    EXPECT_FALSE(is_windows_device_name(text)) << "[" << text << "]";
}

}  // namespace
}  // namespace tessel::cliprdr
