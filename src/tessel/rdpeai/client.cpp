/*
 * Runs the AUDIO_INPUT conversation as a small state machine: `process` decodes one message and
 * dispatches it, and the handlers move from WaitVersion through WaitFormats and Ready to Opened.
 * The negotiated list is the shared vocabulary, since Open and FormatChange name a format by its
 * index in it. Formats or Open arriving early is logged but still handled, whereas a late Version
 * is dropped. Captured audio takes a separate path, through a sink that holds the generation
 * counter and the sender cell by shared pointer and so does not touch the client object.
 */
#include "tessel/rdpeai/client.hpp"

#include <spdlog/spdlog.h>

#include <cassert>

#include "tessel/core/overloaded.hpp"
#include "tessel/logging/logging.hpp"

namespace tessel::rdpeai {

namespace {

spdlog::logger& log() {
  // Initialization of a local static is thread-safe, which matters because packet sinks log from
  // the capture thread.
  static const std::shared_ptr<spdlog::logger> logger = logging::module_logger("tessel_rdpeai::client");
  return *logger;
}

template <class T>
void push(dvc::DvcMessages& out, T record) {
  out.push_back(dvc::make_dvc_message(RdpeaiPdu{std::move(record)}));
}

}  // namespace

const char* to_string(RdpeaiState s) {
  switch (s) {
    case RdpeaiState::WaitVersion:
      return "WaitVersion";
    case RdpeaiState::WaitFormats:
      return "WaitFormats";
    case RdpeaiState::Ready:
      return "Ready";
    case RdpeaiState::Opened:
      return "Opened";
  }
  // Reached only by a value outside the enumeration.
  return "?";
}

// The sender cell and the generation are shared, not plain members, so that a sink still held by
// the back end stays valid after the client is destroyed.
RdpeaiClient::RdpeaiClient(std::unique_ptr<RdpeaiCaptureHandler> handler, RdpeaiSender sender)
    : handler_(std::move(handler)),
      sender_(std::make_shared<SenderCell>()),
      generation_(std::make_shared<std::atomic<std::uint32_t>>(0)) {
  sender_->sender = std::move(sender);
}

// Returns no messages, because the server speaks first with its Version.
pdu::PduResult<dvc::DvcMessages> RdpeaiClient::start(std::uint32_t channel_id) {
  channel_id_ = channel_id;
  state_ = RdpeaiState::WaitVersion;
  formats_.clear();
  open_packet_size_.reset();
  frames_per_packet_ = 0;
  log().debug("AUDIO_INPUT channel started channel_id={}", channel_id);
  return dvc::DvcMessages{};
}

// Goes further than `stop_capture`: the formats and channel id are forgotten too, so a new `start`
// and negotiation must come before the next capture.
void RdpeaiClient::close(std::uint32_t) {
  generation_->fetch_add(1);
  handler_->close();
  open_packet_size_.reset();
  channel_id_.reset();
  state_ = RdpeaiState::WaitVersion;
  formats_.clear();
  log().debug("AUDIO_INPUT channel closed");
}

void RdpeaiClient::stop_capture() {
  // The generation moves first: a packet the back end completes while closing is dropped.
  generation_->fetch_add(1);
  handler_->close();
  open_packet_size_.reset();
  // The formats are kept, so the server can send another Open without negotiating again.
  state_ = RdpeaiState::Ready;
}

pdu::PduResult<dvc::DvcMessages> RdpeaiClient::process(std::uint32_t, core::Bytes payload) {
  core::ReadCursor cursor(payload);
  auto decoded = RdpeaiPdu::decode(cursor);
  // Returns before any state is touched, so a malformed message leaves the conversation where it
  // was.
  if (!decoded) return std::unexpected(pdu::pdu_decode_err("RdpeaiClient::process", std::move(decoded).error()));
  const RdpeaiPdu& pdu = *decoded;
  log().trace("AUDIO_INPUT PDU received pdu={}", pdu.debug());

  dvc::DvcMessages out;
  // The named handlers win over the generic one for their own types; the generic one catches the
  // rest, such as DataPdu and OpenReplyPdu.
  std::visit(core::Overloaded{
                 [&](const VersionPdu& v) {
                   if (state_ != RdpeaiState::WaitVersion) {
                     log().warn("Ignoring out-of-sequence Version PDU self.state={}", to_string(state_));
                     return;
                   }
                   state_ = RdpeaiState::WaitFormats;
                   log().debug("AUDIO_INPUT version negotiated client_version={}", to_string(v.version));
                   // Answers with the server's own version number.
                   push(out, VersionPdu{v.version});
                 },
                 [&](const FormatsPdu& f) { out = on_formats(f); },
                 [&](const OpenPdu& o) { out = on_open(o); },
                 [&](const FormatChangePdu& c) { out = on_format_change(c); },
                 [&](const auto&) { log().warn("Ignoring client-originated AUDIO_INPUT PDU from server"); },
             },
             pdu.value);
  return out;
}

dvc::DvcMessages RdpeaiClient::on_formats(const FormatsPdu& server) {
  if (state_ == RdpeaiState::WaitVersion) log().warn("Unexpected Formats PDU self.state={}", to_string(state_));
  // The list that the running capture's format index refers to is about to be replaced, so capture
  // ends first.
  if (state_ == RdpeaiState::Opened) stop_capture();

  const std::span<const AudioFormat> mine = handler_->supported_formats();
  std::vector<AudioFormat> negotiated;
  // Looping over the client's formats on the outside keeps its order of preference, and the
  // `break` adds each at most once. With stereo, mono here and mono, stereo, mono from the server,
  // the result is stereo, mono.
  for (const AudioFormat& format : mine) {
    for (const AudioFormat& theirs : server.formats) {
      if (format.matches_for_negotiation(theirs)) {
        negotiated.push_back(format);
        break;
      }
    }
  }
  if (negotiated.empty())
    log().warn("No common AUDIO_INPUT formats server_formats={} client_formats={}", server.formats.size(), mine.size());
  else
    log().info("AUDIO_INPUT formats negotiated count={}", negotiated.size());
  formats_ = std::move(negotiated);
  // Ready is entered even with an empty list; each Open then fails the index check.
  state_ = RdpeaiState::Ready;

  FormatsPdu reply;
  reply.formats = formats_;
  // Nine bytes precede the formats: the message id (1), the count (4) and this size (4). One
  // 18-byte PCM format makes 27.
  std::uint64_t packet = 9;
  for (const AudioFormat& f : formats_) packet += f.size();
  reply.cb_size_formats_packet = static_cast<std::uint32_t>(std::min<std::uint64_t>(packet, 0xFFFFFFFFu));

  dvc::DvcMessages out;
  push(out, DataIncomingPdu{});
  push(out, std::move(reply));
  return out;
}

dvc::DvcMessages RdpeaiClient::on_open(const OpenPdu& open) {
  dvc::DvcMessages out;
  if (state_ == RdpeaiState::WaitVersion || state_ == RdpeaiState::WaitFormats)
    log().warn("Open PDU outside Ready/Opened self.state={}", to_string(state_));
  if (state_ == RdpeaiState::Opened) stop_capture();

  // Runs after `stop_capture`, so a refused Open still ends an earlier capture. It also covers an
  // Open before negotiation, when the list is empty.
  if (open.initial_format >= formats_.size()) {
    log().warn("Open initialFormat out of range index={}", open.initial_format);
    push(out, OpenReplyPdu{kEFail});
    return out;
  }
  // Multiplied in 64 bits so that a huge frame count cannot wrap round to a small product. 48000
  // frames of 2 channels give exactly the permitted 96000 samples, 3 channels give 144000 and are
  // refused, and 0 channels fail the lower bound.
  const std::uint64_t samples = std::uint64_t{open.frames_per_packet} * open.capture_format.n_channels;
  if (open.frames_per_packet < 1 || open.frames_per_packet > kMaxFramesPerPacket || samples < 1 ||
      samples > kMaxSamplesPerPacket) {
    log().warn("Open FramesPerPacket rejected frames_per_packet={}", open.frames_per_packet);
    push(out, OpenReplyPdu{kEFail});
    return out;
  }

  frames_per_packet_ = open.frames_per_packet;
  // 16-bit samples: at most 192000 bytes.
  const std::size_t packet_size = static_cast<std::size_t>(2 * samples);
  // start precedes every process: open only after start.
  assert(channel_id_.has_value());
  // Must be built after `stop_capture`, because the sink takes the generation current at this
  // moment and would otherwise be stale from the start.
  PacketSink sink = build_packet_sink(channel_id_.value_or(0));
  const std::uint32_t hr =
      handler_->open(open.capture_format, formats_[open.initial_format], packet_size, std::move(sink));
  if (hr != 0) {
    open_packet_size_.reset();
    state_ = RdpeaiState::Ready;
    log().warn("AUDIO_INPUT capture open failed hr={}", static_cast<std::int32_t>(hr));
  } else {
    open_packet_size_ = packet_size;
    state_ = RdpeaiState::Opened;
    log().debug("AUDIO_INPUT capture opened format_idx={} packet_size={}", open.initial_format, packet_size);
  }
  // The format confirmation goes out before the reply, even when the back end refused; the checks
  // above answer with the reply alone.
  push(out, FormatChangePdu{open.initial_format});
  push(out, OpenReplyPdu{hr});
  return out;
}

dvc::DvcMessages RdpeaiClient::on_format_change(const FormatChangePdu& change) {
  dvc::DvcMessages out;
  // Unlike a bad Open, a bad index here gets no answer at all.
  if (change.new_format >= formats_.size()) {
    log().warn("FormatChange index out of range index={}", change.new_format);
    return out;
  }
  if (state_ == RdpeaiState::Opened) {
    if (open_packet_size_) {
      // The packet size stays the one fixed by Open; only the format changes.
      if (!handler_->set_format(formats_[change.new_format], *open_packet_size_)) {
        log().warn("Capture backend rejected format change index={}", change.new_format);
        stop_capture();
      }
    } else {
      log().warn("FormatChange without Open packet size index={}", change.new_format);
      stop_capture();
    }
  }
  // Sent even when the back end refused and capture was stopped.
  push(out, FormatChangePdu{change.new_format});
  return out;
}

PacketSink RdpeaiClient::build_packet_sink(std::uint32_t channel_id) const {
  // `born` is read once, when the sink is made, while `generation` stays live; comparing the two
  // on each packet tells whether this capture is still the current one.
  return [generation = generation_, sender = sender_, born = generation_->load(),
          channel_id](std::vector<std::uint8_t> packet) {
    if (generation->load() != born) return;

    dvc::DvcMessages messages;
    push(messages, DataIncomingPdu{});
    push(messages, DataPdu{std::move(packet)});
    auto encoded = dvc::encode_dvc_messages(channel_id, std::move(messages), svc::ChannelFlags());
    if (!encoded) {
      log().warn("Failed to encode AUDIO_INPUT data PDUs error={}", error::report(encoded.error()));
      return;
    }

    // Held throughout the call, so sinks on different threads enter the sender one at a time and
    // each announcement stays together with its data.
    std::lock_guard lock(sender->mutex);
    if (sender->poisoned || !sender->sender) return;
    try {
      auto sent = sender->sender(channel_id, std::move(*encoded));
      // A returned error costs this packet only; the next one is tried as usual.
      if (!sent) log().warn("Failed to uplink AUDIO_INPUT data error={}", error::report(sent.error()));
    } catch (...) {
      // A sender that fails abnormally is not trusted again: the data path goes quiet.
      sender->poisoned = true;
    }
  };
}

}  // namespace tessel::rdpeai
