/*
 * Checks the delivery helpers one event at a time, without a channel or a coroutine. A
 * RecordingHost supplies the callback record and keeps what each callback received; deliver is
 * called directly, and both its result and the recorded calls are compared. The texts for the user
 * and the pixel pass are tested on their own, without a host.
 */
#include "orvex/delivery.hpp"

#include <gtest/gtest.h>

#include "orvex/testing/recording_host.hpp"

namespace orvex {
namespace {

using tessel::client::RdpOutputEvent;

// The mixed-case rows prove that the search ignores ASCII case, the forced logoff row that the
// longer phrase wins over the one it contains, and the Cyrillic row that bytes outside ASCII come
// through unchanged.
TEST(SessionEndText, Reasons) {
  struct Case {
    std::string reason, text;
  } cases[] = {
      {"session closed", "user initiated disconnect"},
      {"user initiated disconnect", "user initiated disconnect"},
      // Only the exact texts; a capital makes it an ordinary reason, shown as received.
      {"Session closed", "Сеанс завершён: Session closed"},
      {"server initiated disconnect", "Рабочее место закрыло соединение."},
      {"The server is ReBoOtInG now", "Windows на рабочем месте перезагружается."},
      {"forced logoff initiated by an administrative tool", "Администратор завершил сеанс Windows."},
      {"Disconnect initiated by an administrative tool", "Администратор отключил сеанс."},
      {"ANOTHER USER CONNECTED TO THE SERVER, forcing the disconnection",
       "К этому рабочему месту подключились с другого устройства или из другого окна."},
      {"The idle session limit timer on the server has elapsed", "Сеанс отключён после долгого бездействия."},
      {"The active session limit timer on the server has elapsed", "Истекло разрешённое время сеанса."},
      {"A process running in the user's session disconnected it",
       "Сеанс отключён из самой Windows («Пуск» → «Отключиться»)."},
      {"user is logging off", "Выполнен выход из Windows."},
      {"server shutting down", "Windows на рабочем месте выключается."},
      {"Сервер занят", "Сеанс завершён: Сервер занят"},
  };
  for (const auto& c : cases) EXPECT_EQ(session_end_text(c.reason), c.text) << c.reason;
}

TEST(MakeOpaque, EveryLengthAndAlignment) {
  std::vector<std::uint32_t> pixels(67);
  // Starts 0, 4 and 12 bytes into the buffer, so at most one of the three can lie on a 16-byte
  // boundary.
  for (std::size_t offset : {0u, 1u, 3u}) {
    // Lengths run from 0 to 63 in steps of 7. The last one takes three blocks of sixteen and a
    // tail of fifteen, and 0, 7 and 14 never enter the vector loop.
    for (std::size_t n = 0; n + offset <= pixels.size(); n += 7) {
      // Refilled each round because the previous one left top bytes set. Every pixel differs, so a
      // value written to the wrong place would show.
      for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = 0x00ABCDEFu + static_cast<std::uint32_t>(i);
      make_opaque(std::span(pixels).subspan(offset, n));
      // Goes over the whole buffer, not just the span, to catch a write before or after it.
      for (std::size_t i = 0; i < pixels.size(); ++i) {
        const bool inside = i >= offset && i < offset + n;
        ASSERT_EQ(pixels[i], (inside ? 0xFF000000u : 0u) | (0x00ABCDEFu + static_cast<std::uint32_t>(i)));
      }
    }
  }
}

TEST(Deliver, EventsByTag) {
  testing::RecordingHost host;
  const Callbacks with_regions(host.callbacks(true));
  const Callbacks without_regions(host.callbacks(false));

  // Columns 3 to 4 of row 5, edges included, which makes 2 by 1 and matches the two pixels.
  RdpOutputEvent region{RdpOutputEvent::Region{{0x00112233u, 0x00445566u}, 3, 5, 4, 5, 10, 20}};
  EXPECT_FALSE(deliver(without_regions, region));  // dropped
  EXPECT_TRUE(host.regions.empty());
  // The same event serves again: the first call returned before touching its pixels, so the alpha
  // seen below comes from this one.
  EXPECT_FALSE(deliver(with_regions, region));
  ASSERT_EQ(host.regions.size(), 1u);
  EXPECT_EQ(host.regions[0].pixels, (std::vector<std::uint32_t>{0xFF112233u, 0xFF445566u}));
  EXPECT_EQ(host.regions[0].width, 2);
  EXPECT_EQ(host.regions[0].height, 1);

  auto reply = tessel::client::AutoReconnectReply::make();
  RdpOutputEvent offer{RdpOutputEvent::AutoReconnectOffer{1, 3, std::move(reply.second)}};
  RdpOutputEvent position{RdpOutputEvent::PointerPosition{4, 4}};
  RdpOutputEvent logon{RdpOutputEvent::LogonNotice{}};
  RdpOutputEvent hidden{RdpOutputEvent::PointerHidden{}};
  EXPECT_FALSE(deliver(with_regions, offer));
  EXPECT_FALSE(deliver(with_regions, position));
  EXPECT_FALSE(deliver(with_regions, logon));
  EXPECT_FALSE(deliver(with_regions, hidden));
  // Of the four events above, only the logon notice reaches on_event; the hidden pointer goes to
  // on_pointer, and the offer and the position go nowhere.
  EXPECT_EQ(host.events, (std::vector<testing::RecordingHost::Event>{{ORVEX_EVENT_LOGON, ""}}));
  ASSERT_EQ(host.pointers.size(), 1u);
  EXPECT_EQ(host.pointers[0].kind, ORVEX_POINTER_HIDDEN);
  EXPECT_FALSE(host.pointers[0].has_data);
  EXPECT_EQ(host.pointers[0].width + host.pointers[0].height + host.pointers[0].hotspot_x, 0);

  RdpOutputEvent failure{RdpOutputEvent::ConnectionFailure{tessel::connector::ConnectorErrorExt::general("refused")}};
  EXPECT_TRUE(deliver(with_regions, failure));
  EXPECT_EQ(host.events.back().code, ORVEX_EVENT_SESSION_FAILED);
  // Looks for the message inside the report rather than comparing the whole text, whose other
  // wording belongs to the error library.
  EXPECT_NE(host.events.back().text.find("refused"), std::string::npos);
}

TEST(Deliver, NulInTextBecomesSpace) {
  testing::RecordingHost host;
  // The length is given because a plain C string would stop at the NUL: 4 bytes, the NUL and 4
  // more make 9. The NUL passes through session_end_text and becomes a space in Callbacks::event.
  RdpOutputEvent ended{RdpOutputEvent::SessionEnded{tessel::session::GracefulDisconnectReason{
      tessel::session::GracefulDisconnectReason::Other{std::string("gone\0away", 9)}}}};
  EXPECT_TRUE(deliver(Callbacks(host.callbacks()), ended));
  EXPECT_EQ(host.events,
            (std::vector<testing::RecordingHost::Event>{{ORVEX_EVENT_SESSION_ENDED, "Сеанс завершён: gone away"}}));
}

}  // namespace
}  // namespace orvex
