// The X side of the shadow-server tests: paints a known picture on the shared display, asks where
// the X pointer is, and reads a capture of the root window made by `xwd`.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "known_picture.hpp"

namespace tessel::live {

class XDisplay {
 public:
  static std::optional<XDisplay> open(const std::string& name) {
    Display* display = XOpenDisplay(name.c_str());
    if (display == nullptr) return std::nullopt;
    return XDisplay(display);
  }

  // The root window's background becomes the known picture (see known_picture.hpp). The
  // background pixmap stays while this connection is open.
  void paint_known_picture(bool second = false) {
    Display* d = display_.get();
    const int screen = DefaultScreen(d);
    const Window root = RootWindow(d, screen);
    const auto width = static_cast<unsigned>(DisplayWidth(d, screen));
    const auto height = static_cast<unsigned>(DisplayHeight(d, screen));
    const Pixmap pixmap = XCreatePixmap(d, root, width, height, static_cast<unsigned>(DefaultDepth(d, screen)));
    GC gc = XCreateGC(d, pixmap, 0, nullptr);
    for (const KnownArea& a : known_areas(width, height, second)) {
      XSetForeground(d, gc, a.rgb);
      XFillRectangle(d, pixmap, gc, a.x, a.y, a.width, a.height);
    }
    const KnownBand band = known_band(second);
    for (unsigned y = 0; y < band.height; ++y)
      for (unsigned x = 0; x < band.width; ++x) {
        XSetForeground(d, gc, band.at(x, y));
        XDrawPoint(d, pixmap, gc, static_cast<int>(band.x + x), static_cast<int>(band.y + y));
      }
    XSetWindowBackgroundPixmap(d, root, pixmap);
    XClearWindow(d, root);
    XFreeGC(d, gc);
    XFreePixmap(d, pixmap);
    XSync(d, False);
  }

  std::optional<std::pair<int, int>> pointer() {
    Display* d = display_.get();
    Window root_return = 0, child = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (!XQueryPointer(d, DefaultRootWindow(d), &root_return, &child, &x, &y, &wx, &wy, &mask)) return std::nullopt;
    return std::pair{x, y};
  }

  void warp_pointer(int x, int y) {
    Display* d = display_.get();
    XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, x, y);
    XSync(d, False);
  }

 private:
  struct Close {
    void operator()(Display* d) const { XCloseDisplay(d); }
  };
  explicit XDisplay(Display* display) : display_(display) {}
  std::unique_ptr<Display, Close> display_;
};

namespace detail {

inline std::uint32_t big_endian32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

inline int lowest_bit(std::uint32_t mask) {
  int shift = 0;
  while (mask != 0 && (mask & 1u) == 0) {
    mask >>= 1;
    ++shift;
  }
  return shift;
}

}  // namespace detail

// Reads an `xwd` dump of a true-colour Z pixmap of 24 or 32 bits a pixel; none when it is
// anything else or cut short.
inline std::optional<Picture> parse_xwd(const std::vector<std::uint8_t>& dump) {
  constexpr std::size_t kHeaderFields = 25;
  if (dump.size() < kHeaderFields * 4) return std::nullopt;
  std::uint32_t h[kHeaderFields];
  for (std::size_t i = 0; i < kHeaderFields; ++i) h[i] = detail::big_endian32(dump.data() + i * 4);
  const std::uint32_t header_size = h[0], version = h[1], format = h[2], width = h[4], height = h[5];
  const std::uint32_t byte_order = h[7], bits_per_pixel = h[11], bytes_per_line = h[12];
  const std::uint32_t red_mask = h[14], green_mask = h[15], blue_mask = h[16], ncolors = h[19];
  constexpr std::uint32_t kZPixmap = 2;
  if (version != 7 || format != kZPixmap || (bits_per_pixel != 32 && bits_per_pixel != 24)) return std::nullopt;
  const std::uint64_t pixel_offset = std::uint64_t{header_size} + std::uint64_t{ncolors} * 12;
  const std::uint64_t bytes_per_pixel = bits_per_pixel / 8;
  if (std::uint64_t{bytes_per_line} < std::uint64_t{width} * bytes_per_pixel) return std::nullopt;
  if (pixel_offset + std::uint64_t{bytes_per_line} * height > dump.size()) return std::nullopt;

  Picture picture{width, height, std::vector<std::uint32_t>(std::size_t{width} * height)};
  const int rs = detail::lowest_bit(red_mask), gs = detail::lowest_bit(green_mask), bs = detail::lowest_bit(blue_mask);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* row = dump.data() + pixel_offset + std::size_t{y} * bytes_per_line;
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint8_t* p = row + x * bytes_per_pixel;
      std::uint32_t v = 0;
      for (std::uint64_t i = 0; i < bytes_per_pixel; ++i) {
        // byte_order 0: least significant byte first.
        const std::uint64_t shift = byte_order == 0 ? i * 8 : (bytes_per_pixel - 1 - i) * 8;
        v |= std::uint32_t{p[i]} << shift;
      }
      const std::uint32_t r = (v & red_mask) >> rs, g = (v & green_mask) >> gs, b = (v & blue_mask) >> bs;
      picture.pixels[std::size_t{y} * width + x] = (r & 0xff) << 16 | (g & 0xff) << 8 | (b & 0xff);
    }
  }
  return picture;
}

// What a shell command writes to its standard output; empty when it cannot be started.
inline std::string command_output(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return {};
  std::string out;
  char chunk[65536];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe.get())) > 0;) out.append(chunk, n);
  return out;
}

// An `xwd` dump that `command` writes, read as a picture.
inline std::optional<Picture> xwd_output(const std::string& command) {
  const std::string dump = command_output(command);
  return parse_xwd(std::vector<std::uint8_t>(dump.begin(), dump.end()));
}

// The root window of `display` as `xwd` captures it; `xauthority`, when given, names the file of
// the display's cookie.
inline std::optional<Picture> capture_root(const std::string& display, const std::string& xauthority = "") {
  return xwd_output((xauthority.empty() ? "" : "XAUTHORITY='" + xauthority + "' ") + "xwd -silent -root -display " +
                    display);
}

}  // namespace tessel::live
