/*
 * Moves output events from a session's channel to the host's C callbacks, one at a time, on the
 * coroutine that reads the channel. deliver_events loops over next_event, which picks the next
 * queued or slot event, and passes each to deliver, whose result tells whether the session has
 * ended. After that the loop only drains, so later events reach no callback. A channel that
 * finishes without an end event gets one made up from the shared SessionFault. Reasons for a
 * normal end pass through a phrase table that turns them into text for the user.
 */
#include "orvex/delivery.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <random>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "orvex/log.hpp"
#include "tessel/error/error.hpp"

namespace orvex {

namespace {

using tessel::client::RdpOutputEvent;

struct ReasonText {
  std::string_view contains;  // lower case
  std::string_view text;
};

// Searched in order, the first match wins: "forced logoff initiated by an administrative tool"
// holds "initiated by an administrative tool" and so comes before it.
constexpr std::array<ReasonText, 10> kDisconnectReasonTexts{{
    {"another user connected to the server",
     "К этому рабочему месту подключились с другого устройства или из другого окна."},
    {"idle session limit", "Сеанс отключён после долгого бездействия."},
    {"active session limit", "Истекло разрешённое время сеанса."},
    {"forced logoff initiated by an administrative tool", "Администратор завершил сеанс Windows."},
    {"running in the user's session", "Сеанс отключён из самой Windows («Пуск» → «Отключиться»)."},
    {"initiated by an administrative tool", "Администратор отключил сеанс."},
    {"logging off", "Выполнен выход из Windows."},
    {"shutting down", "Windows на рабочем месте выключается."},
    {"rebooting", "Windows на рабочем месте перезагружается."},
    {"server initiated disconnect", "Рабочее место закрыло соединение."},
}};

// Sent both for the exact reasons tested in session_end_text and for a channel that finishes
// without an end event, so the host can compare against one text.
constexpr std::string_view kUserInitiated = "user initiated disconnect";

// Used for the log line only. Two monitors give "[0,0,1919,1079 primary; 1920,0,3839,1079]" and an
// empty list gives "[]"; a size above 1 means that something already follows the bracket, so a
// separator is due.
std::string monitors_text(const std::vector<tessel::pdu::Monitor>& monitors) {
  std::string text = "[";
  for (const auto& m : monitors) {
    if (text.size() > 1) text += "; ";
    text += fmt::format("{},{},{},{}{}", m.left, m.top, m.right, m.bottom,
                        m.flags.contains(tessel::pdu::MonitorFlags::PRIMARY) ? " primary" : "");
  }
  return text + "]";
}

// For the pointer kinds that carry no image: the data is null and the sizes and hotspot are 0, so
// the host must go by the kind alone.
void no_pointer(const OrvexCallbacks& cb, std::int32_t kind) { cb.on_pointer(cb.context, kind, nullptr, 0, 0, 0, 0); }

// Whichever comes first: a queued event (always before slot values), a slot value (the slots
// tried from a random start), or the end of the channel (the slots drained in order, then
// nothing).
boost::asio::awaitable<std::optional<RdpOutputEvent>> next_event(tessel::client::OutputEventReceiver& receiver,
                                                                 std::minstd_rand& random) {
  using namespace boost::asio::experimental::awaitable_operators;
  using Queue = tessel::client::QueueReceiver<RdpOutputEvent>;
  // A wake-up carries no event, so each turn looks at the queue and the slots afresh and waits
  // only when both gave nothing.
  for (;;) {
    auto queued = receiver.queue().try_recv();
    if (queued) co_return std::move(*queued);
    // Closed is told apart from merely empty here. The slots may still hold values after the queue
    // closes, so they are drained one per call, and nullopt is returned only when the drain yields
    // no event.
    if (queued.error() == Queue::Empty::Closed) {
      auto drained = receiver.drain_latest_or_close();
      if (auto* event = std::get_if<RdpOutputEvent>(&drained)) co_return std::move(*event);
      co_return std::nullopt;
    }
    // A start of 2 tries the slots in the order 2, 0, 1. With a fixed start, a slot that keeps
    // refilling could hold back the ones after it.
    const std::size_t start = random() % 3;
    for (std::size_t i = 0; i < 3; ++i) {
      if (auto payload = receiver.slot((start + i) % 3).try_take()) co_return std::move(*payload).into_event();
    }
    // Finishes as soon as one of the four waits does and cancels the others. Nothing is taken from
    // the channel here; the next turn does that, with the queue first again.
    co_await (receiver.queue().readable() || receiver.slot(0).ready() || receiver.slot(1).ready() ||
              receiver.slot(2).ready());
  }
}

}  // namespace

std::string session_end_text(std::string_view reason) {
  // These two are compared whole and with case, before any lower-casing: "Session closed" falls
  // through to the general text at the end.
  if (reason == "session closed" || reason == kUserInitiated) return std::string(kUserInitiated);
  // The table's texts are ASCII, and no character outside ASCII lower-cases into an ASCII
  // sequence that could complete one of them, so ASCII lower-casing finds what full Unicode
  // lower-casing would.
  std::string lower(reason);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  for (const auto& row : kDisconnectReasonTexts) {
    if (lower.find(row.contains) != std::string::npos) return std::string(row.text);
  }
  // An unknown reason is shown from the original string, not from the lower-cased copy, so its
  // capitals survive.
  return "Сеанс завершён: " + std::string(reason);
}

// Only the top byte is set, by OR, so the colour bits stay: 0x00112233 becomes 0xFF112233. An
// empty span is left alone.
void make_opaque(std::span<std::uint32_t> pixels) {
  std::uint32_t* p = pixels.data();
  std::size_t n = pixels.size();
#if defined(__SSE2__)
  const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  // Each turn covers sixteen pixels in four vectors of four. The loads and stores are the
  // unaligned kind because a span may start at any pixel.
  for (; n >= 16; n -= 16, p += 16) {
    auto* v = reinterpret_cast<__m128i*>(p);
    _mm_storeu_si128(v + 0, _mm_or_si128(_mm_loadu_si128(v + 0), alpha));
    _mm_storeu_si128(v + 1, _mm_or_si128(_mm_loadu_si128(v + 1), alpha));
    _mm_storeu_si128(v + 2, _mm_or_si128(_mm_loadu_si128(v + 2), alpha));
    _mm_storeu_si128(v + 3, _mm_or_si128(_mm_loadu_si128(v + 3), alpha));
  }
#endif
  // Takes what the vector loop leaves, or the whole span in a build without SSE2: of 67 pixels,
  // four turns above do 64 and this loop does 3.
  for (; n > 0; --n, ++p) *p |= 0xFF000000u;
}

std::string internal_error_text(std::string_view what) { return "internal error: " + std::string(what); }

// The callbacks run inside this call, while the event still holds the data their pointers lead to.
// The event is not const because a region's pixels are changed and a pointer's shape is released.
// Data whose size does not fit its dimensions is dropped without a callback, and the session goes
// on.
bool deliver(const Callbacks& callbacks, RdpOutputEvent& event) {
  const OrvexCallbacks& cb = callbacks.record();
  return std::visit(
      [&](auto& e) -> bool {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, RdpOutputEvent::Connected>) {
          callbacks.event(ORVEX_EVENT_CONNECTED, "");
        } else if constexpr (std::is_same_v<T, RdpOutputEvent::MonitorLayout>) {
          core_log().info("Server monitor layout monitors={}", monitors_text(e.monitors));
        } else if constexpr (std::is_same_v<T, RdpOutputEvent::LogonNotice>) {
          callbacks.event(ORVEX_EVENT_LOGON, "");
        } else if constexpr (std::is_same_v<T, RdpOutputEvent::Frame>) {
          // The runner's buffer goes to the host as it is.
          if (e.pixels.size() == std::size_t{e.width} * e.height)
            cb.on_frame(cb.context, e.pixels.data(), e.width, e.height);
        } else if constexpr (std::is_same_v<T, RdpOutputEvent::Region>) {
          // A host may leave on_region null, and then regions are dropped. Reversed edges must go
          // before the subtraction below: a right edge of 3 with a left edge of 5 would give -1,
          // which the cast turns into 65535.
          if (cb.on_region == nullptr || e.right < e.left || e.bottom < e.top) return false;
          // The edges are inclusive, hence the 1: left 3 and right 4 make a width of 2.
          const auto width = static_cast<std::uint16_t>(e.right - e.left + 1);
          const auto height = static_cast<std::uint16_t>(e.bottom - e.top + 1);
          // The host learns only the width and height, not the buffer's length, so a mismatch
          // would let it read past the end.
          if (e.pixels.size() != std::size_t{width} * height) return false;
          make_opaque(e.pixels);
          cb.on_region(cb.context, e.pixels.data(), e.left, e.top, width, height, e.desktop_width, e.desktop_height);
        } else if constexpr (std::is_same_v<T, RdpOutputEvent::ConnectionFailure>) {
          const std::string report = tessel::error::report(e.error);
          core_log().warn("Connection failed report={}", report);
          callbacks.event(ORVEX_EVENT_SESSION_FAILED, report);
          return true;
        } else if constexpr (std::is_same_v<T, RdpOutputEvent::PointerDefault>) {
          no_pointer(cb, ORVEX_POINTER_DEFAULT);
        } else if constexpr (std::is_same_v<T, RdpOutputEvent::PointerHidden>) {
          no_pointer(cb, ORVEX_POINTER_HIDDEN);
        } else if constexpr (std::is_same_v<T, RdpOutputEvent::PointerBitmap>) {
          if (!e.pointer) return false;
          const auto& p = *e.pointer;
          // Four bytes per pixel, so a 32 by 32 pointer needs 4096. A longer buffer is accepted,
          // since the host reads by the dimensions.
          if (p.bitmap_data.size() < std::size_t{p.width} * p.height * 4) return false;
          cb.on_pointer(cb.context, ORVEX_POINTER_BITMAP, p.bitmap_data.data(), p.width, p.height, p.hotspot_x,
                        p.hotspot_y);
          // Lets go of the shape once the host has seen it; delivering the same event again would
          // stop at the null check above.
          e.pointer.reset();
        } else if constexpr (std::is_same_v<T, RdpOutputEvent::SessionEnded>) {
          if (const auto* error = std::get_if<tessel::session::SessionError>(&e.result)) {
            const std::string report = tessel::error::report(*error);
            core_log().warn("Session failed report={}", report);
            callbacks.event(ORVEX_EVENT_SESSION_FAILED, report);
          } else {
            // The log keeps the reason as received, while the host gets the text for the user.
            const std::string reason = std::get<tessel::session::GracefulDisconnectReason>(e.result).description();
            core_log().info("Session terminated reason={}", reason);
            callbacks.event(ORVEX_EVENT_SESSION_ENDED, session_end_text(reason));
          }
          return true;
        }
        // The pointer position, RemoteApp and redraw notices, resize reconnections and
        // reconnection offers (whose reply is dropped unanswered: no reconnection) are not the
        // host's business.
        return false;
      },
      event.value);
}

// The parameters are taken by value because they must live in the coroutine's frame across its
// suspensions; a reference could outlive the caller's object.
boost::asio::awaitable<void> deliver_events(tessel::client::OutputEventReceiver receiver, Callbacks callbacks,
                                            std::shared_ptr<const SessionFault> fault,
                                            std::function<void()> stop_session) {
  std::minstd_rand random(std::random_device{}());
  bool ended = false;
  for (;;) {
    std::optional<RdpOutputEvent> next = co_await next_event(receiver, random);
    if (!next) break;
    // Events after the end event are still taken, and dropped, until the channel finishes. Leaving
    // the loop here would stop the reading early; delivering them could report a second end.
    if (ended) continue;
    try {
      // When deliver throws, this assignment does not happen, so the handlers below set the flag
      // themselves.
      ended = deliver(callbacks, *next);
    } catch (const std::exception& e) {
      log_panic(std::string("event delivery: ") + e.what());
      callbacks.event(ORVEX_EVENT_SESSION_FAILED, internal_error_text(e.what()));
      ended = true;
      // The session is still running at this point, unlike after a normal end event, so the runner
      // has to be asked to close. The loop then drains until it does.
      stop_session();
    } catch (...) {
      log_panic("event delivery: an exception of an unknown type");
      callbacks.event(ORVEX_EVENT_SESSION_FAILED, internal_error_text("an exception of an unknown type"));
      ended = true;
      stop_session();
    }
  }
  if (ended) co_return;
  // Read only after the channel has finished: a fault is recorded before the runner lets go of the
  // channel, so one that stopped the session is visible by now.
  if (auto what = fault->get()) {
    callbacks.event(ORVEX_EVENT_SESSION_FAILED, internal_error_text(*what));
  } else {
    callbacks.event(ORVEX_EVENT_SESSION_ENDED, kUserInitiated);
  }
}

}  // namespace orvex
