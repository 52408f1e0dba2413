// Windowing orders: the update framing, each order type's flag rules and the field walks.
#include "tessel/pdu/basic_output/window.hpp"

#include <gtest/gtest.h>

#include "tessel/pdu/basic_output/test_helpers.hpp"

namespace tessel::pdu {
namespace {

using namespace tessel::pdu::testing;

// Low byte first, as the wire format has it; put32 relies on this and writes its low half first.
void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Bytes& b, std::uint32_t v) {
  put16(b, static_cast<std::uint16_t>(v));
  put16(b, static_cast<std::uint16_t>(v >> 16));
}

// One order: controlFlags, orderSize, fieldsPresentFlags, then the body.
Bytes order(std::uint32_t fields, const Bytes& body) {
  Bytes b{0x2E};
  // The size includes the 7 header bytes, so helper-built orders have a matching orderSize. Tests
  // that need a wrong one write the bytes by hand.
  put16(b, static_cast<std::uint16_t>(7 + body.size()));
  put32(b, fields);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// Writes the length `cb` in bytes, then exactly that many bytes of data. An odd `cb` gets one
// padding byte, so such a case is not short of data as well.
Bytes unicode(std::uint16_t cb, std::uint16_t unit = 0x0041) {
  Bytes b;
  put16(b, cb);
  for (std::uint16_t i = 0; i < cb / 2; ++i) put16(b, unit);
  if (cb % 2) b.push_back(0);
  return b;
}

// TS_ICON_INFO with the given depth and 2-byte mask, colour table and colour data.
Bytes icon(std::uint8_t bpp) {
  Bytes b;
  put16(b, 1);
  b.push_back(2);
  b.push_back(bpp);
  put16(b, 1);
  put16(b, 1);
  // Depth 2 gets no table length. The decoder refuses that depth before it would look for one.
  const bool table = bpp == 1 || bpp == 4 || bpp == 8;
  if (table) put16(b, 2);
  put16(b, 2);
  put16(b, 2);
  // Two zero bytes for each length written above: 6 with a colour table, 4 without.
  b.resize(b.size() + (table ? 6 : 4), 0);
  return b;
}

const Bytes kWindowId{1, 0, 0, 0};
const Bytes kNotifyIds{1, 0, 0, 0, 2, 0, 0, 0};

// Puts a count of 1 in front and decodes on the fast path. The returned orders' `data` points into
// the local `update`, which is gone on return, so callers may look at counts, flags and errors but
// not at those bytes. Tests that compare the bytes keep their own buffer.
core::DecodeResult<DecodedWindowingOrders> decode_one(const Bytes& o) {
  const Bytes update = cat({{1, 0}, o});
  core::ReadCursor c(update);
  return try_decode_fast_path_windowing_orders(c);
}

TEST(WindowingOrders, UpdateFraming) {
  const Bytes deleted = order(0x21000000, kWindowId);
  // Announces two orders but the second starts with 0x0A, which is not a windowing order. That
  // must end the read early without an error.
  const Bytes two = cat({{2, 0}, deleted, {0x0A, 0xFF}});
  core::ReadCursor c(two);
  auto early = try_decode_fast_path_windowing_orders(c);
  ASSERT_TRUE(early) << early.error().debug();
  ASSERT_EQ(early->orders.size(), 1u);
  EXPECT_TRUE(early->stopped_early);
  EXPECT_EQ(to_vec(early->orders[0].data), deleted);
  EXPECT_EQ(early->orders[0].fields_present, 0x21000000u);
  EXPECT_EQ(c.remaining(), 2u);  // the unknown order is left unread

  // All orders read: anything after them is refused.
  EXPECT_TRUE(fails_invalid(decode_one(cat({deleted, {0}})), "orderData", "orders update contains trailing data"));
  // The count of 1 is followed by nothing. This is an early stop too, not a shortage of bytes.
  auto none = decode_one({});
  ASSERT_TRUE(none);  // announced one, found no byte
  EXPECT_TRUE(none->stopped_early);

  const Bytes zero{0, 0};
  core::ReadCursor empty(zero);
  auto z = try_decode_fast_path_windowing_orders(empty);
  ASSERT_TRUE(z);
  EXPECT_TRUE(z->orders.empty());
  EXPECT_FALSE(z->stopped_early);
  // With a count of zero even a byte that could start a windowing order counts as trailing data.
  const Bytes zero_trailing{0, 0, 0x2E};
  core::ReadCursor zt(zero_trailing);
  EXPECT_TRUE(
      fails_invalid(try_decode_fast_path_windowing_orders(zt), "orderData", "orders update contains trailing data"));

  // Slow path: pads around the count.
  const Bytes slow = cat({{0xAA, 0xAA, 1, 0, 0xBB, 0xBB}, deleted});
  core::ReadCursor sc(slow);
  auto s = try_decode_slow_path_windowing_orders(sc);
  ASSERT_TRUE(s) << s.error().debug();
  EXPECT_EQ(s->orders.size(), 1u);
  // One byte less than the slow-path framing needs. The expected value of 6 shows that the framing
  // is checked as a whole.
  const Bytes slow_short(5, 0);
  core::ReadCursor ss(slow_short);
  EXPECT_TRUE(fails_short(try_decode_slow_path_windowing_orders(ss), 5, 6));
  const Bytes fast_short{1};
  core::ReadCursor fs(fast_short);
  EXPECT_TRUE(fails_short(try_decode_fast_path_windowing_orders(fs), 1, 2));
}

TEST(WindowingOrders, OrderHeader) {
  // A size of 6 with all 6 bytes present, so only the size rule can refuse it.
  EXPECT_TRUE(fails_invalid(decode_one(cat({{0x2E, 6, 0}, Bytes(3, 0)})), "orderSize",
                            "order is smaller than its common header"));
  // The size claims 20 bytes. Three are read by then, so 17 are expected while 2 remain.
  EXPECT_TRUE(fails_short(decode_one({0x2E, 20, 0, 0, 0}), 2, 17));
  // Two type bits at once, then none: both miss the three accepted values.
  EXPECT_TRUE(fails_invalid(decode_one(order(0x03000000, {})), "fieldsPresent", "invalid windowing order type"));
  EXPECT_TRUE(fails_invalid(decode_one(order(0x00000000, {})), "fieldsPresent", "invalid windowing order type"));
  // 7 + 3 = 10 bytes is one short of the window minimum of 11; the next check uses 14 against the
  // notification minimum of 15.
  EXPECT_TRUE(
      fails_invalid(decode_one(order(0x01000000, {1, 2, 3})), "orderSize", "order is smaller than its typed header"));
  EXPECT_TRUE(
      fails_invalid(decode_one(order(0x02000000, Bytes(7, 0))), "orderSize", "order is smaller than its typed header"));
  // orderSize covering more than the fields need.
  EXPECT_TRUE(
      fails_invalid(decode_one(order(0x21000000, cat({kWindowId, {0}}))), "orderSize", "order contains trailing data"));
  // A field may not read past its own order, even when the update has more bytes.
  const Bytes title_past_end = cat({order(0x01000004, cat({kWindowId, {4, 0}})), {0x41, 0, 0x42, 0}});
  EXPECT_TRUE(fails_short(decode_one(title_past_end), 0, 4));
  // Calls decode directly, because decode_orders would stop early at 0x2F and never report the
  // wrong control byte.
  const Bytes not_windowing{0x2F, 7, 0};
  core::ReadCursor direct(not_windowing);
  EXPECT_TRUE(fails_invalid(WindowingOrder::decode(direct), "controlFlags",
                            "expected a windowing alternate secondary drawing order"));
}

// One order and its expected outcome. A `field` of "short" is a marker used by run, not a field
// name: it expects NotEnoughBytes, and `reason` is then unused.
struct Case {
  const char* what;
  std::uint32_t fields;
  Bytes body;
  const char* field;  // nullptr: accepted
  const char* reason;
};

// Wraps each case in a valid header and framing, so only flags and body are under test. The ASSERT
// leaves this function at the first wrongly refused case, and the remaining cases of that call do
// not run.
void run(const std::vector<Case>& cases) {
  for (const Case& k : cases) {
    auto r = decode_one(order(k.fields, k.body));
    if (k.field == nullptr) {
      ASSERT_TRUE(r) << k.what << ": " << r.error().debug();
      EXPECT_EQ(r->orders.size(), 1u) << k.what;
    } else if (std::string_view(k.field) == "short") {
      // Checks only the error kind. Tests that care about the byte counts use fails_short.
      EXPECT_TRUE(!r && r.error().kind().is<core::NotEnoughBytes>()) << k.what;
    } else {
      EXPECT_TRUE(fails_invalid(r, k.field, k.reason)) << k.what;
    }
  }
}

TEST(WindowingOrders, WindowOrders) {
  // One value for each window field, in the order the validator reads them. Bytes(8 * 4, 0) covers
  // the client area offset and size and both resize margins; the last four ones are the taskbar
  // button, z-order, app bar state and app bar edge. A field moved in the decoder must move here
  // too.
  const Bytes all_fields = cat({kWindowId,
                                Bytes(4, 0),
                                Bytes(8, 0),
                                {5},
                                unicode(4),
                                Bytes(8 * 4, 0),
                                {1},
                                Bytes(4, 0),
                                Bytes(8 * 3, 0),
                                {1, 0},
                                Bytes(8, 0),
                                Bytes(8, 0),
                                {2, 0},
                                Bytes(16, 0),
                                unicode(2),
                                {1, 1, 1, 1}});
  // The "every field" flags also set 0x00002000 and 0x00100000, which take no bytes. The title
  // cases sit on both sides of the 520-byte limit, and the accepted pair is 0xD83D, 0xDE00. "rects
  // past end" announces two rectangles, 16 bytes, but holds 8.
  run({
      {"deleted", 0x21000000, kWindowId, nullptr, nullptr},
      {"deleted with new", 0x31000000, kWindowId, "fieldsPresent", "deleted window order contains additional fields"},
      {"every field", 0x19DFFFDF, all_fields, nullptr, nullptr},
      {"unnamed 0x00100000", 0x01100000, kWindowId, nullptr, nullptr},
      {"flag 0x20", 0x01000020, kWindowId, "fieldsPresent", "unknown window order flag"},
      {"show 0", 0x01000010, cat({kWindowId, {0}}), nullptr, nullptr},
      {"show 2", 0x01000010, cat({kWindowId, {2}}), nullptr, nullptr},
      {"show 1", 0x01000010, cat({kWindowId, {1}}), "ShowState", "invalid window show state"},
      {"show 4", 0x01000010, cat({kWindowId, {4}}), "ShowState", "invalid window show state"},
      {"rp content 2", 0x01020000, cat({kWindowId, {2}}), "RPContent", "invalid render plugin content"},
      {"title 520", 0x01000004, cat({kWindowId, unicode(520)}), nullptr, nullptr},
      {"title 522", 0x01000004, cat({kWindowId, unicode(522)}), "CbString", "invalid UTF-16 string length"},
      {"title odd", 0x01000004, cat({kWindowId, unicode(7)}), "CbString", "invalid UTF-16 string length"},
      {"title lone high surrogate", 0x01000004, cat({kWindowId, unicode(2, 0xD800)}), "String",
       "invalid UTF-16 string"},
      {"title lone low surrogate", 0x01000004, cat({kWindowId, unicode(4, 0xDC00)}), "String", "invalid UTF-16 string"},
      {"title pair", 0x01000004, cat({kWindowId, {4, 0, 0x3D, 0xD8, 0x00, 0xDE}}), nullptr, nullptr},
      {"rects past end", 0x01000100, cat({kWindowId, {2, 0}, Bytes(8, 0)}), "short", nullptr},
      {"icon", 0x41000000, cat({kWindowId, icon(32)}), nullptr, nullptr},
      {"cached icon with new", 0x91002000, cat({kWindowId, {1, 0, 2}}), nullptr, nullptr},
      {"both icons", 0xC1000000, cat({kWindowId, {1, 0, 2}}), "fieldsPresent",
       "window order contains both icon representations"},
      {"icon with title", 0x41000004, cat({kWindowId, icon(32)}), "fieldsPresent",
       "invalid flags for a window icon order"},
  });
}

TEST(WindowingOrders, Icons) {
  // Depths 8 and 1 carry the extra table length and data while 24 does not, so these cases cover
  // both layouts.
  run({
      {"bpp 2", 0x41000000, cat({kWindowId, icon(2)}), "Bpp", "unsupported icon color depth"},
      {"bpp 8 has a colour table", 0x41000000, cat({kWindowId, icon(8)}), nullptr, nullptr},
      {"bpp 1", 0x41000000, cat({kWindowId, icon(1)}), nullptr, nullptr},
      {"bpp 24", 0x41000000, cat({kWindowId, icon(24)}), nullptr, nullptr},
  });
  // Bpp 32 carries no colour-table length: reading one would misplace every later field.
  Bytes wrong = icon(32);
  // Offset 8 is just behind the height, where a table length would stand. The decoder takes the
  // inserted 2 as the mask length and the old mask length as the colour length, then skips 4 of
  // the 6 bytes left. The 2 that remain are the trailing data.
  wrong.insert(wrong.begin() + 8, {2, 0});
  run({{"bpp 32 with table", 0x41000000, cat({kWindowId, wrong}), "orderSize", "order contains trailing data"}});
}

TEST(WindowingOrders, NotificationIconOrders) {
  // "deleted with state" carries the 4 state bytes, so it is refused for its flags and not for its
  // length. 0x33 sets all permitted info flags, and that case also uses both info strings at their
  // full 510 and 126 bytes. In "info title 128" the first string is empty, so the error comes from
  // the second limit. The last case, 0x5200000F, combines the new and icon bits with all four
  // fields and fixes their order, with the icon at the end.
  run({
      {"deleted", 0x22000000, kNotifyIds, nullptr, nullptr},
      {"deleted with state", 0x22000004, cat({kNotifyIds, Bytes(4, 0)}), "fieldsPresent",
       "deleted notification icon contains additional fields"},
      {"unknown flag", 0x02000010, kNotifyIds, "fieldsPresent", "unknown notification icon order flag"},
      {"new without icon", 0x12000000, kNotifyIds, "fieldsPresent", "new notification icon has no icon representation"},
      {"both icons", 0xC2000000, cat({kNotifyIds, {1, 0, 2}}), "fieldsPresent",
       "notification icon contains both icon representations"},
      {"new cached", 0x92000000, cat({kNotifyIds, {1, 0, 2}}), nullptr, nullptr},
      {"version 3", 0x02000008, cat({kNotifyIds, {3, 0, 0, 0}}), nullptr, nullptr},
      {"version 4", 0x02000008, cat({kNotifyIds, {4, 0, 0, 0}}), nullptr, nullptr},
      {"version 0", 0x02000008, cat({kNotifyIds, {0, 0, 0, 0}}), nullptr, nullptr},
      {"version 1", 0x02000008, cat({kNotifyIds, {1, 0, 0, 0}}), "Version", "unsupported notification icon version"},
      {"version 2", 0x02000008, cat({kNotifyIds, {2, 0, 0, 0}}), "Version", "unsupported notification icon version"},
      {"info flags 0x33", 0x02000002, cat({kNotifyIds, Bytes(4, 0), {0x33, 0, 0, 0}, unicode(510), unicode(126)}),
       nullptr, nullptr},
      {"info flags 0x34", 0x02000002, cat({kNotifyIds, Bytes(4, 0), {0x34, 0, 0, 0}, unicode(0), unicode(0)}),
       "InfoFlags", "invalid notification icon info tip flags"},
      {"info title 128", 0x02000002, cat({kNotifyIds, Bytes(8, 0), unicode(0), unicode(128)}), "CbString",
       "invalid UTF-16 string length"},
      {"state 2", 0x02000004, cat({kNotifyIds, {2, 0, 0, 0}}), "State", "unknown notification icon state"},
      {"all fields, icon", 0x5200000F,
       cat({kNotifyIds, {3, 0, 0, 0}, unicode(6), Bytes(8, 0), unicode(2), unicode(2), {1, 0, 0, 0}, icon(4)}), nullptr,
       nullptr},
  });
}

TEST(WindowingOrders, DesktopOrders) {
  // The first cases test flag rules alone and need no body. 0x04000032 is hooked, z-order and
  // active window: a 4-byte id, a count of 2 and 8 bytes of ids. In "z-order short" the count of 2
  // asks for 8 bytes and finds 4.
  run({
      {"none alone", 0x04000001, {}, nullptr, nullptr},
      {"none with hooked", 0x04000003, {}, "fieldsPresent", "non-monitored desktop contains additional fields"},
      {"hooked and arc began", 0x0400000A, {}, nullptr, nullptr},
      {"arc began alone", 0x04000008, {}, "fieldsPresent", "desktop ARC began requires hooked"},
      {"arc completed alone", 0x04000004, {}, nullptr, nullptr},
      {"arc completed with hooked",
       0x04000006,
       {},
       "fieldsPresent",
       "desktop ARC completed contains additional fields"},
      {"unknown flag", 0x04000040, {}, "fieldsPresent", "unknown desktop order flag"},
      {"active window and z-order", 0x04000032, cat({Bytes(4, 0), {2}, Bytes(8, 0)}), nullptr, nullptr},
      {"z-order short", 0x04000010, {2, 0, 0, 0, 0}, "short", nullptr},
  });
}

}  // namespace
}  // namespace tessel::pdu
