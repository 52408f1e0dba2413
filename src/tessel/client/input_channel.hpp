// The input channel: events from the host and from channel back ends into the session, and the
// close and graceful-close signals.
//
// `RdpInputSender` is cheap to copy; every copy feeds the same channel and none of its
// operations waits, so it may be used from any thread. Clipboard messages take an unbounded
// queue of their own, so that they are never refused while the session lives; everything else
// shares the bounded queue and is handed back when it is full. Once the session has released its
// receivers every send hands the event back as closed; the signals can still be raised.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tessel/client/batching.hpp"
#include "tessel/client/config.hpp"
#include "tessel/client/queue.hpp"
#include "tessel/client/rail.hpp"
#include "tessel/client/signal.hpp"
#include "tessel/cliprdr/backend.hpp"
#include "tessel/pdu/gcc/network_data.hpp"
#include "tessel/rdpei/pdu.hpp"
#include "tessel/svc/svc.hpp"

namespace tessel::client {

// What a clipboard back end queues to its session.
using cliprdr::ClipboardMessage;

struct RdpInputEvent {
  struct Resize {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint32_t scale_factor = 100;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> physical_size;  // millimetres
  };
  struct FastPath {
    FastPathEvents events;  // never empty
  };
  struct RdpeiTouch {
    rdpei::TouchEventPdu pdu;
  };
  struct RdpeiPen {
    rdpei::PenEventPdu pdu;
  };
  struct RdpeiDismissHovering {
    std::uint8_t contact_id = 0;
  };
  struct Shutdown {};
  struct Clipboard {
    ClipboardMessage message;
  };
  struct DvcMessages {
    std::uint32_t channel_id = 0;
    std::vector<svc::SvcMessage> messages;
  };
  struct SvcData {
    pdu::ChannelName channel;
    std::vector<std::uint8_t> data;
  };
  struct AddDrive {
    std::string name;
    std::uint32_t device_id = 0;
  };
  struct RemoveDrive {
    std::uint32_t device_id = 0;
  };
  struct Location {
    LocationRequest request;
  };
  struct RailExecute {
    ExecutePdu order;
  };
  struct RailInput {
    RailWindowInput input;
  };

  using Value = std::variant<Resize, FastPath, RdpeiTouch, RdpeiPen, RdpeiDismissHovering, Shutdown, Clipboard,
                             DvcMessages, SvcData, AddDrive, RemoveDrive, Location, RailExecute, RailInput>;
  Value value;

  std::size_t tag() const { return value.index(); }
  // The variant's name and its plain fields; no key, text or message content.
  std::string debug() const;
};

static_assert(std::variant_size_v<RdpInputEvent::Value> == 14);
static_assert(std::is_same_v<std::variant_alternative_t<0, RdpInputEvent::Value>, RdpInputEvent::Resize>);
static_assert(std::is_same_v<std::variant_alternative_t<6, RdpInputEvent::Value>, RdpInputEvent::Clipboard>);
static_assert(std::is_same_v<std::variant_alternative_t<13, RdpInputEvent::Value>, RdpInputEvent::RailInput>);

// The session's ends of the input channel.
struct InputReceivers {
  QueueReceiver<RdpInputEvent> bounded;
  QueueReceiver<RdpInputEvent> clipboard;
  SignalReceiver close;
  SignalReceiver graceful_close;
};

class RdpInputSender {
 public:
  // The sender and the session's ends; the bounded queue holds `capacity` events (the runner uses
  // 128). A capacity of 0 is a programming error and aborts.
  static std::pair<RdpInputSender, InputReceivers> channel_with_close_signal(std::size_t capacity);

  // Offers `event` to the bounded queue; a full or closed queue hands it back at once.
  SendResult<RdpInputEvent> try_send(RdpInputEvent event) const { return bounded_.try_send(std::move(event)); }
  // Returns when the bounded queue may have room or has closed; offer the event with
  // `try_send`. The sender must outlive the wait.
  boost::asio::awaitable<void> bounded_writable() const { return bounded_.writable(); }
  // Queues a clipboard message; only a closed channel hands it back.
  SendResult<RdpInputEvent> send_clipboard(ClipboardMessage message) const {
    return clipboard_.try_send(RdpInputEvent{RdpInputEvent::Clipboard{std::move(message)}});
  }
  // True once the session has released its receivers: every send would hand the event back.
  bool is_closed() const { return bounded_.is_closed(); }
  void request_close() const { close_.set(); }
  void request_graceful_close() const { graceful_close_.set(); }

  // A receiver of the close signal that has seen every change so far.
  SignalReceiver close_receiver() const { return close_.subscribe(); }

 private:
  RdpInputSender(QueueSender<RdpInputEvent> bounded, QueueSender<RdpInputEvent> clipboard, SignalSender close,
                 SignalSender graceful_close)
      : bounded_(std::move(bounded)),
        clipboard_(std::move(clipboard)),
        close_(std::move(close)),
        graceful_close_(std::move(graceful_close)) {}

  QueueSender<RdpInputEvent> bounded_;
  QueueSender<RdpInputEvent> clipboard_;
  SignalSender close_;
  SignalSender graceful_close_;
};

}  // namespace tessel::client
