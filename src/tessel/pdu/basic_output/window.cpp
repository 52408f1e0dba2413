/*
 * Reads windowing orders out of an orders update and accepts an order only if its flags, field
 * values and length all agree. The fast-path and slow-path entry points strip their own framing
 * and pass the order count to decode_orders, which calls WindowingOrder::decode for each order.
 * That cuts out the order's body, picks a validator by the type bits and refuses leftover bytes.
 * The validators share one cursor over that body and consume fields in wire order, so each read
 * depends on the ones before it having taken exactly the right number of bytes. Field values are
 * checked and dropped; the caller gets the flags and the raw bytes.
 */
#include "tessel/pdu/basic_output/window.hpp"

#include <algorithm>

namespace tessel::pdu {

using core::DecodeError;
using core::DecodeResult;
using core::ReadCursor;
using Status = std::expected<void, DecodeError>;

namespace {

constexpr const char* kWindowCtx = "tessel_pdu::basic_output::window::validate_window_fields";
constexpr const char* kNotifyCtx = "tessel_pdu::basic_output::window::validate_notification_icon_fields";
constexpr const char* kDesktopCtx = "tessel_pdu::basic_output::window::validate_desktop_fields";
constexpr const char* kIconCtx = "tessel_pdu::basic_output::window::validate_icon";
constexpr const char* kUnicodeCtx = "tessel_pdu::basic_output::window::skip_unicode";

// TS_SECONDARY | TS_ALTSEC_WINDOW << 2.
constexpr std::uint8_t kWindowingControlFlags = 0x2E;
// One byte of controlFlags, two of orderSize and four of fieldsPresentFlags. orderSize counts
// these bytes too.
constexpr std::size_t kCommonHeaderSize = 7;

// The type is valid only when exactly one of these three bits is set, since decode compares the
// masked value with each constant.
constexpr std::uint32_t TYPE_MASK = 0x07000000;
constexpr std::uint32_t TYPE_WINDOW = 0x01000000;
constexpr std::uint32_t TYPE_NOTIFY = 0x02000000;
constexpr std::uint32_t TYPE_DESKTOP = 0x04000000;
constexpr std::uint32_t STATE_NEW = 0x10000000;
constexpr std::uint32_t STATE_DELETED = 0x20000000;
constexpr std::uint32_t ORDER_ICON = 0x40000000;
constexpr std::uint32_t ORDER_CACHEDICON = 0x80000000;

// Listed in the order the fields are read, which is not the order of their bit values. The low
// bits are reused between order types: 0x00000008 is the style here, the version in a notification
// icon order and "ARC began" in a desktop order.
constexpr std::uint32_t FIELD_OWNER = 0x00000002;
constexpr std::uint32_t FIELD_STYLE = 0x00000008;
constexpr std::uint32_t FIELD_SHOW = 0x00000010;
constexpr std::uint32_t FIELD_TITLE = 0x00000004;
constexpr std::uint32_t FIELD_CLIENTAREAOFFSET = 0x00004000;
constexpr std::uint32_t FIELD_CLIENTAREASIZE = 0x00010000;
constexpr std::uint32_t FIELD_RESIZE_MARGIN_X = 0x00000080;
constexpr std::uint32_t FIELD_RESIZE_MARGIN_Y = 0x08000000;
constexpr std::uint32_t FIELD_RPCONTENT = 0x00020000;
constexpr std::uint32_t FIELD_ROOTPARENT = 0x00040000;
constexpr std::uint32_t FIELD_WNDOFFSET = 0x00000800;
constexpr std::uint32_t FIELD_WNDCLIENTDELTA = 0x00008000;
constexpr std::uint32_t FIELD_WNDSIZE = 0x00000400;
constexpr std::uint32_t FIELD_WNDRECTS = 0x00000100;
constexpr std::uint32_t FIELD_VISOFFSET = 0x00001000;
constexpr std::uint32_t FIELD_VISIBILITY = 0x00000200;
constexpr std::uint32_t FIELD_OVERLAY_DESCRIPTION = 0x00400000;
constexpr std::uint32_t FIELD_TASKBAR_BUTTON = 0x00800000;
constexpr std::uint32_t FIELD_ENFORCE_SERVER_ZORDER = 0x00080000;
constexpr std::uint32_t FIELD_APPBAR_STATE = 0x00000040;
constexpr std::uint32_t FIELD_APPBAR_EDGE = 0x00000001;

constexpr std::uint32_t FIELD_NOTIFY_VERSION = 0x00000008;
constexpr std::uint32_t FIELD_NOTIFY_TIP = 0x00000001;
constexpr std::uint32_t FIELD_NOTIFY_INFO_TIP = 0x00000002;
constexpr std::uint32_t FIELD_NOTIFY_STATE = 0x00000004;

constexpr std::uint32_t FIELD_DESKTOP_NONE = 0x00000001;
constexpr std::uint32_t FIELD_DESKTOP_HOOKED = 0x00000002;
constexpr std::uint32_t FIELD_DESKTOP_ARC_COMPLETED = 0x00000004;
constexpr std::uint32_t FIELD_DESKTOP_ARC_BEGAN = 0x00000008;
constexpr std::uint32_t FIELD_DESKTOP_ZORDER = 0x00000010;
constexpr std::uint32_t FIELD_DESKTOP_ACTIVEWND = 0x00000020;

// Returns a bare std::unexpected, so the same call can end both a validator that returns Status
// and a decode function that returns a DecodeResult.
std::unexpected<DecodeError> invalid(const char* ctx, const char* field, const char* reason,
                                     core::Loc loc = core::Loc::current()) {
  return core::fail(core::invalid_field_err<DecodeError>(ctx, field, reason, std::nullopt, loc));
}

// Checks before it advances, so a failed skip leaves the cursor where it was. A length of zero
// succeeds.
Status skip(const char* ctx, ReadCursor& c, std::size_t n) {
  TESSEL_TRY(core::require_remaining(ctx, c, n));
  c.advance(n);
  return {};
}

// Accepts well-formed surrogate pairs only, and an empty string. A last odd byte would be ignored,
// so the caller has to check that the length is even.
bool is_valid_utf16le(core::Bytes bytes) {
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const std::uint16_t unit = static_cast<std::uint16_t>(bytes[i] | (bytes[i + 1] << 8));
    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // A high surrogate as the last unit has no partner. This test also keeps the two reads below
      // inside the buffer.
      if (i + 3 >= bytes.size()) return false;
      const std::uint16_t next = static_cast<std::uint16_t>(bytes[i + 2] | (bytes[i + 3] << 8));
      if (next < 0xDC00 || next > 0xDFFF) return false;
      // Steps over the low half of the pair, which the check at the top of the loop would
      // otherwise refuse as a lone low surrogate.
      i += 2;
    }
  }
  return true;
}

// UNICODE_STRING: checked and dropped.
Status skip_unicode(ReadCursor& c, std::size_t max_bytes) {
  TESSEL_TRY(core::require_remaining(kUnicodeCtx, c, 2));
  const std::size_t length = c.read_u16();
  // The length is judged before the remaining bytes, so a bad length is reported as an invalid
  // field even when the data is short as well.
  if (length > max_bytes || length % 2 != 0) return invalid(kUnicodeCtx, "CbString", "invalid UTF-16 string length");
  TESSEL_TRY(core::require_remaining(kUnicodeCtx, c, length));
  // read_slice also moves the cursor past the string, so nothing is left to skip afterwards.
  if (!is_valid_utf16le(c.read_slice(length))) return invalid(kUnicodeCtx, "String", "invalid UTF-16 string");
  return {};
}

// TS_ICON_INFO.
Status validate_icon(ReadCursor& c) {
  // Covers all reads up to and including the height: 3 + 1 + 4 bytes.
  TESSEL_TRY(core::require_remaining(kIconCtx, c, 8));
  c.advance(3);  // CacheEntry, CacheId
  const std::uint8_t bpp = c.read_u8();
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)
    return invalid(kIconCtx, "Bpp", "unsupported icon color depth");
  c.advance(4);  // Width, Height
  std::size_t color_table = 0;
  // Only depths 1, 4 and 8 get here, and only they carry a colour table length. It sits before the
  // two bitmap lengths, so reading it for a deeper icon would shift both of them.
  if (bpp <= 8) {
    TESSEL_TRY(core::require_remaining(kIconCtx, c, 2));
    color_table = c.read_u16();
  }
  TESSEL_TRY(core::require_remaining(kIconCtx, c, 4));
  const std::size_t bits_mask = c.read_u16();
  const std::size_t bits_color = c.read_u16();
  // The three blocks are skipped as one. Each length is a u16 widened to size_t, so the sum is at
  // most 196605 and does not wrap. With depth 8 and three lengths of 2, the icon takes 8 + 2 + 4 +
  // 6 = 20 bytes.
  return skip(kIconCtx, c, bits_mask + color_table + bits_color);
}

// A u16 count followed by that many 8-byte rectangles.
Status skip_rectangles(ReadCursor& c) {
  TESSEL_TRY(core::require_remaining(kWindowCtx, c, 2));
  const std::size_t count = c.read_u16();
  return skip(kWindowCtx, c, 8 * count);
}

// Walks a window order in one of three shapes: deleted (the id only), icon (the id and one icon)
// or a list of optional fields. Bits that have no read below, such as 0x00100000, are let through
// in the field list and take no bytes.
Status validate_window_fields(ReadCursor& c, std::uint32_t flags) {
  if ((flags & (TYPE_DESKTOP | TYPE_NOTIFY | 0x00000020)) != 0)
    return invalid(kWindowCtx, "fieldsPresent", "unknown window order flag");
  TESSEL_TRY(skip(kWindowCtx, c, 4));  // windowId

  if ((flags & STATE_DELETED) != 0) {
    // An exact comparison, so even the "new" bit is refused together with "deleted".
    if (flags != (STATE_DELETED | TYPE_WINDOW))
      return invalid(kWindowCtx, "fieldsPresent", "deleted window order contains additional fields");
    return {};
  }

  if ((flags & (ORDER_ICON | ORDER_CACHEDICON)) != 0) {
    if ((flags & ORDER_ICON) != 0 && (flags & ORDER_CACHEDICON) != 0)
      return invalid(kWindowCtx, "fieldsPresent", "window order contains both icon representations");
    // The mask holds the window FIELD_ bits plus 0x00200000, so an icon order cannot carry other
    // fields. The "new" bit and the unnamed 0x00002000 and 0x00100000 are outside it and pass.
    if ((flags & 0x08EFDFDF) != 0) return invalid(kWindowCtx, "fieldsPresent", "invalid flags for a window icon order");
    if ((flags & ORDER_ICON) != 0) return validate_icon(c);
    return skip(kWindowCtx, c, 3);
  }

  // From here the sequence of the reads is the wire layout. The title (0x4) comes after the show
  // state (0x10), for example; swapping two reads would make later ones start at the wrong byte.
  auto has = [flags](std::uint32_t f) { return (flags & f) != 0; };
  if (has(FIELD_OWNER)) TESSEL_TRY(skip(kWindowCtx, c, 4));
  if (has(FIELD_STYLE)) TESSEL_TRY(skip(kWindowCtx, c, 8));
  if (has(FIELD_SHOW)) {
    TESSEL_TRY(core::require_remaining(kWindowCtx, c, 1));
    const std::uint8_t show = c.read_u8();
    if (show != 0 && show != 2 && show != 3 && show != 5)
      return invalid(kWindowCtx, "ShowState", "invalid window show state");
  }
  // The limit is in bytes: 520 bytes are 260 UTF-16 units.
  if (has(FIELD_TITLE)) TESSEL_TRY(skip_unicode(c, 520));
  if (has(FIELD_CLIENTAREAOFFSET)) TESSEL_TRY(skip(kWindowCtx, c, 8));
  if (has(FIELD_CLIENTAREASIZE)) TESSEL_TRY(skip(kWindowCtx, c, 8));
  if (has(FIELD_RESIZE_MARGIN_X)) TESSEL_TRY(skip(kWindowCtx, c, 8));
  if (has(FIELD_RESIZE_MARGIN_Y)) TESSEL_TRY(skip(kWindowCtx, c, 8));
  if (has(FIELD_RPCONTENT)) {
    TESSEL_TRY(core::require_remaining(kWindowCtx, c, 1));
    if (c.read_u8() > 1) return invalid(kWindowCtx, "RPContent", "invalid render plugin content");
  }
  if (has(FIELD_ROOTPARENT)) TESSEL_TRY(skip(kWindowCtx, c, 4));
  if (has(FIELD_WNDOFFSET)) TESSEL_TRY(skip(kWindowCtx, c, 8));
  if (has(FIELD_WNDCLIENTDELTA)) TESSEL_TRY(skip(kWindowCtx, c, 8));
  if (has(FIELD_WNDSIZE)) TESSEL_TRY(skip(kWindowCtx, c, 8));
  if (has(FIELD_WNDRECTS)) TESSEL_TRY(skip_rectangles(c));
  if (has(FIELD_VISOFFSET)) TESSEL_TRY(skip(kWindowCtx, c, 8));
  if (has(FIELD_VISIBILITY)) TESSEL_TRY(skip_rectangles(c));
  // A u16 length cannot exceed 65535, so here only an odd length or broken UTF-16 is refused by
  // the string check.
  if (has(FIELD_OVERLAY_DESCRIPTION)) TESSEL_TRY(skip_unicode(c, 65535));
  if (has(FIELD_TASKBAR_BUTTON)) TESSEL_TRY(skip(kWindowCtx, c, 1));
  if (has(FIELD_ENFORCE_SERVER_ZORDER)) TESSEL_TRY(skip(kWindowCtx, c, 1));
  if (has(FIELD_APPBAR_STATE)) TESSEL_TRY(skip(kWindowCtx, c, 1));
  if (has(FIELD_APPBAR_EDGE)) TESSEL_TRY(skip(kWindowCtx, c, 1));
  return {};
}

// The mask leaves the four notification fields, the type bit and the new, deleted and two icon
// bits. The icon, if there is one, comes after the optional fields.
Status validate_notification_icon_fields(ReadCursor& c, std::uint32_t flags) {
  if ((flags & 0x0DFFFFF0) != 0) return invalid(kNotifyCtx, "fieldsPresent", "unknown notification icon order flag");
  TESSEL_TRY(skip(kNotifyCtx, c, 8));  // windowId, notifyIconId

  if ((flags & STATE_DELETED) != 0) {
    if (flags != (STATE_DELETED | TYPE_NOTIFY))
      return invalid(kNotifyCtx, "fieldsPresent", "deleted notification icon contains additional fields");
    return {};
  }
  const bool icon = (flags & ORDER_ICON) != 0;
  const bool cached_icon = (flags & ORDER_CACHEDICON) != 0;
  if (icon && cached_icon)
    return invalid(kNotifyCtx, "fieldsPresent", "notification icon contains both icon representations");
  // Only a new icon must bring a picture. An update of an existing one may leave it out, and then
  // the order ends after its fields.
  if ((flags & STATE_NEW) != 0 && !icon && !cached_icon)
    return invalid(kNotifyCtx, "fieldsPresent", "new notification icon has no icon representation");

  if ((flags & FIELD_NOTIFY_VERSION) != 0) {
    TESSEL_TRY(core::require_remaining(kNotifyCtx, c, 4));
    const std::uint32_t version = c.read_u32();
    if (version != 0 && version != 3 && version != 4)
      return invalid(kNotifyCtx, "Version", "unsupported notification icon version");
  }
  if ((flags & FIELD_NOTIFY_TIP) != 0) TESSEL_TRY(skip_unicode(c, 65535));
  if ((flags & FIELD_NOTIFY_INFO_TIP) != 0) {
    TESSEL_TRY(core::require_remaining(kNotifyCtx, c, 8));
    c.advance(4);  // timeout
    // Any mix of 0x01, 0x02, 0x10 and 0x20 passes. 0x34 fails because its bit 0x04 is outside
    // 0x33.
    if ((c.read_u32() & ~std::uint32_t{0x33}) != 0)
      return invalid(kNotifyCtx, "InfoFlags", "invalid notification icon info tip flags");
    // Two strings follow with different limits, 510 bytes and then 126, so their order matters.
    TESSEL_TRY(skip_unicode(c, 510));
    TESSEL_TRY(skip_unicode(c, 126));
  }
  if ((flags & FIELD_NOTIFY_STATE) != 0) {
    TESSEL_TRY(core::require_remaining(kNotifyCtx, c, 4));
    if (c.read_u32() > 1) return invalid(kNotifyCtx, "State", "unknown notification icon state");
  }
  if (icon) return validate_icon(c);
  if (cached_icon) return skip(kNotifyCtx, c, 3);
  return {};
}

// Desktop orders have no id after the header, and some consist of flags alone. The mask also
// refuses the new, deleted and icon bits, leaving the type bit and the six desktop bits.
Status validate_desktop_fields(ReadCursor& c, std::uint32_t flags) {
  if ((flags & 0xFBFFFFC0) != 0) return invalid(kDesktopCtx, "fieldsPresent", "unknown desktop order flag");
  if ((flags & FIELD_DESKTOP_NONE) != 0 && flags != (TYPE_DESKTOP | FIELD_DESKTOP_NONE))
    return invalid(kDesktopCtx, "fieldsPresent", "non-monitored desktop contains additional fields");
  if ((flags & FIELD_DESKTOP_ARC_BEGAN) != 0 && (flags & FIELD_DESKTOP_HOOKED) == 0)
    return invalid(kDesktopCtx, "fieldsPresent", "desktop ARC began requires hooked");
  if ((flags & FIELD_DESKTOP_ARC_COMPLETED) != 0 && flags != (TYPE_DESKTOP | FIELD_DESKTOP_ARC_COMPLETED))
    return invalid(kDesktopCtx, "fieldsPresent", "desktop ARC completed contains additional fields");
  // The active window comes before the z-order list although its bit is the higher one. Flags
  // 0x04000032 with two listed windows need 4 + 1 + 8 = 13 bytes.
  if ((flags & FIELD_DESKTOP_ACTIVEWND) != 0) TESSEL_TRY(skip(kDesktopCtx, c, 4));
  if ((flags & FIELD_DESKTOP_ZORDER) != 0) {
    TESSEL_TRY(core::require_remaining(kDesktopCtx, c, 1));
    const std::size_t count = c.read_u8();
    TESSEL_TRY(skip(kDesktopCtx, c, 4 * count));
  }
  return {};
}

}  // namespace

// Reads exactly one order from `c`. Once the body has been sliced off, `c` stands behind the order
// even if a later check fails.
DecodeResult<WindowingOrder> WindowingOrder::decode(ReadCursor& c) {
  constexpr const char* ctx = "tessel_pdu::basic_output::window::WindowingOrder::decode";
  TESSEL_TRY(core::require_remaining(ctx, c, 3));
  const std::size_t start = c.pos();
  if (c.read_u8() != kWindowingControlFlags)
    return invalid(ctx, "controlFlags", "expected a windowing alternate secondary drawing order");
  const std::size_t order_size = c.read_u16();
  // Must come before the subtractions below: a size under 3 would wrap around, and one from 3 to 6
  // would leave too few bytes for the flags.
  if (order_size < kCommonHeaderSize) return invalid(ctx, "orderSize", "order is smaller than its common header");
  TESSEL_TRY(core::require_remaining(ctx, c, order_size - 3));

  WindowingOrder order;
  // Taken from the whole input at the saved start, because the cursor has already passed the three
  // bytes that `data` must include.
  order.data = c.inner().subspan(start, order_size);
  // The validators see the order's body alone, so that no field can run into the next order.
  ReadCursor body(c.read_slice(order_size - 3));
  order.fields_present = body.read_u32();

  const std::uint32_t flags = order.fields_present;
  Status checked;
  switch (flags & TYPE_MASK) {
    case TYPE_WINDOW:
      // 7 header bytes plus a 4-byte window id. The notification case needs 15 for its two ids.
      // Testing here reports a bad orderSize instead of missing bytes.
      if (order_size < 11) return invalid(ctx, "orderSize", "order is smaller than its typed header");
      checked = validate_window_fields(body, flags);
      break;
    case TYPE_NOTIFY:
      if (order_size < 15) return invalid(ctx, "orderSize", "order is smaller than its typed header");
      checked = validate_notification_icon_fields(body, flags);
      break;
    case TYPE_DESKTOP:
      checked = validate_desktop_fields(body, flags);
      break;
    default:
      return invalid(ctx, "fieldsPresent", "invalid windowing order type");
  }
  TESSEL_TRY(std::move(checked));
  // Together with the bounded body this makes orderSize exact: the fields named by the flags must
  // fill it with nothing left over.
  if (!body.is_empty()) return invalid(ctx, "orderSize", "order contains trailing data");
  return order;
}

bool WindowingOrder::uses_extended_fields() const {
  constexpr std::uint32_t extended = FIELD_OVERLAY_DESCRIPTION | FIELD_TASKBAR_BUTTON | FIELD_ENFORCE_SERVER_ZORDER |
                                     FIELD_APPBAR_STATE | FIELD_APPBAR_EDGE;
  // The type has to be tested too, because the low bits are shared: 0x00000001 is the app bar edge
  // here but the tip in a notification icon order.
  return (fields_present & TYPE_MASK) == TYPE_WINDOW && (fields_present & extended) != 0;
}

DecodeResult<DecodedWindowingOrders> decode_orders(ReadCursor& c, std::uint16_t number_orders) {
  DecodedWindowingOrders out;
  // The announced count is not backed by data yet. An order takes at least 7 bytes, so a count of
  // 65535 with 70 bytes left reserves room for 10.
  out.orders.reserve(std::min<std::size_t>(number_orders, c.remaining() / kCommonHeaderSize));
  for (std::uint16_t i = 0; i < number_orders; ++i) {
    // Only peeks, so an order of another kind stays unread for the caller. The empty test must
    // come first, as front() needs at least one byte.
    if (c.is_empty() || c.peek_remaining().front() != kWindowingControlFlags) {
      out.stopped_early = true;
      return out;
    }
    // A malformed windowing order fails the whole call, and the orders read before it are not
    // returned.
    out.orders.push_back(TESSEL_TRY(WindowingOrder::decode(c)));
  }
  // Reached only when the full count was read, so an early stop may leave bytes but a complete
  // read may not. With a count of zero the input must already be empty.
  if (!c.is_empty())
    return invalid("tessel_pdu::basic_output::window::decode_orders", "orderData",
                   "orders update contains trailing data");
  return out;
}

DecodeResult<DecodedWindowingOrders> try_decode_fast_path_windowing_orders(ReadCursor& c) {
  TESSEL_TRY(core::require_remaining("tessel_pdu::basic_output::window::try_decode_fast_path_windowing_orders", c, 2));
  // `c` is passed by reference and the count is read before the call starts, so decode_orders
  // begins at the first order.
  return decode_orders(c, c.read_u16());
}

DecodeResult<DecodedWindowingOrders> try_decode_slow_path_windowing_orders(ReadCursor& c) {
  // All six framing bytes are required at once, so five bytes report 5 received and 6 expected,
  // whichever field is cut off.
  TESSEL_TRY(core::require_remaining("tessel_pdu::basic_output::window::try_decode_slow_path_windowing_orders", c, 6));
  c.advance(2);  // pad2OctetsA
  const std::uint16_t number_orders = c.read_u16();
  c.advance(2);  // pad2OctetsB
  return decode_orders(c, number_orders);
}

}  // namespace tessel::pdu
