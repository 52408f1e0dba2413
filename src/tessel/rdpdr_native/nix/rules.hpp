// How host objects look to the server: attributes, times and the names a listing leaves out.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "tessel/rdpdr/pdu/efs.hpp"

namespace tessel::rdpdr_native {

// The text after the last '/' (the whole text without one; empty after a trailing '/').
std::string_view last_component(std::string_view path);

// DIRECTORY or ARCHIVE by the mode's type, plus HIDDEN for a name of two or more bytes that starts
// with '.' and not "..", plus READONLY when no write permission bit is set. Nothing else.
rdpdr::FileAttributes host_attributes(mode_t mode, std::string_view name);

// Whole seconds since 1970 as 100-ns ticks since 1601.
std::int64_t filetime(std::int64_t unix_seconds);

// Bookkeeping names of the host ("." and "..", .DS_Store, .Trashes, .fseventsd, .Spotlight-V100,
// .TemporaryItems, "._" companions) and names the server could not use (control bytes or one of
// " * : < > ? \ |) are never listed.
bool is_hidden_entry(std::string_view name);

// Bytes as UTF-8 text, every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace tessel::rdpdr_native
