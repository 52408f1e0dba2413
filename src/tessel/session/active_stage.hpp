// The processor of one connected session. The runner hands it every complete frame read from the
// transport together with the desktop image, and acts on the outputs: it writes response frames,
// shows changed rectangles and pointer changes, runs a deactivation-reactivation when told to, and
// ends the session on `Terminate`. The stage does no I/O of its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "tessel/bulk/bulk.hpp"
#include "tessel/connector/connection_finalization.hpp"
#include "tessel/pdu/basic_output/fast_path.hpp"
#include "tessel/pdu/basic_output/window.hpp"
#include "tessel/pdu/input/fast_path.hpp"
#include "tessel/pdu/rdp/capability_sets/window_list.hpp"
#include "tessel/session/dynamic_channels.hpp"
#include "tessel/session/fast_path.hpp"
#include "tessel/session/graphics_pipeline.hpp"
#include "tessel/session/image.hpp"
#include "tessel/session/x224.hpp"

namespace tessel::session {

enum class Action { FastPath, X224 };

// Why a session ended without an error.
struct GracefulDisconnectReason {
  struct UserInitiated {
    bool operator==(const UserInitiated&) const = default;
  };
  struct ServerInitiated {
    bool operator==(const ServerInitiated&) const = default;
  };
  struct Other {
    std::string text;
    bool operator==(const Other&) const = default;
  };
  std::variant<UserInitiated, ServerInitiated, Other> value;

  std::string description() const;
  bool operator==(const GracefulDisconnectReason&) const = default;
};

struct ActiveStageOutput {
  struct ResponseFrame {
    std::vector<std::uint8_t> bytes;
    bool operator==(const ResponseFrame&) const = default;
  };
  struct GraphicsUpdate {
    InclusiveRectangle rectangle;
    bool operator==(const GraphicsUpdate&) const = default;
  };
  struct PointerDefault {
    bool operator==(const PointerDefault&) const = default;
  };
  struct PointerHidden {
    bool operator==(const PointerHidden&) const = default;
  };
  struct PointerPosition {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    bool operator==(const PointerPosition&) const = default;
  };
  struct PointerBitmap {
    std::shared_ptr<const graphics::DecodedPointer> pointer;
    bool operator==(const PointerBitmap&) const = default;
  };
  struct MonitorLayout {
    std::vector<pdu::Monitor> monitors;
    bool operator==(const MonitorLayout&) const = default;
  };
  // Always in the layout of a slow-path orders update.
  struct WindowingOrders {
    std::vector<std::uint8_t> bytes;
    bool operator==(const WindowingOrders&) const = default;
  };
  struct Terminate {
    GracefulDisconnectReason reason;
    bool operator==(const Terminate&) const = default;
  };
  struct LogonNotice {
    bool logon = false;
    bool operator==(const LogonNotice&) const = default;
  };
  struct DeactivateAll {
    bool operator==(const DeactivateAll&) const = default;
  };
  struct MultitransportRequest {
    pdu::MultitransportRequestPdu pdu;
    bool operator==(const MultitransportRequest&) const = default;
  };
  struct AutoDetect {
    pdu::AutoDetectRequest request;
    bool operator==(const AutoDetect&) const = default;
  };
  struct ServerAutoReconnect {
    std::uint32_t logon_id = 0;
    std::array<std::uint8_t, 16> random_bits{};
    bool operator==(const ServerAutoReconnect&) const = default;
  };
  struct AutoReconnectFailed {
    bool operator==(const AutoReconnectFailed&) const = default;
  };

  std::variant<ResponseFrame, GraphicsUpdate, PointerDefault, PointerHidden, PointerPosition, PointerBitmap,
               MonitorLayout, WindowingOrders, Terminate, LogonNotice, DeactivateAll, MultitransportRequest, AutoDetect,
               ServerAutoReconnect, AutoReconnectFailed>
      value;

  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
  bool operator==(const ActiveStageOutput&) const = default;
};

enum class DisplayControlReadiness { NotReady = 0, Ready = 1, Unavailable = 2 };

class ActiveStage;

struct ActiveStageBuilder {
  svc::StaticChannelSet static_channels;
  std::uint16_t user_channel_id = 0;
  std::uint16_t io_channel_id = 0;
  std::optional<std::uint16_t> message_channel_id;
  std::uint32_t share_id = 0;
  std::optional<pdu::CompressionType> compression_type;
  bool enable_server_pointer = true;
  bool pointer_software_rendering = false;
  // The multifragment update size in force: the most a fragmented update may reassemble to.
  std::size_t max_reassembled_update_size = fast_path::kMaxReassembledUpdateSize;
  // The pointer cache size advertised in the pointer capability set.
  std::size_t pointer_cache_size = fast_path::kPointerCacheSize;

  ActiveStage build() &&;
};

class ActiveStage {
 public:
  // Processes one complete frame as the framed reader delivered it.
  SessionResult<std::vector<ActiveStageOutput>> process(DecodedImage& image, Action action, core::Bytes frame);
  // The same into `outputs`, replacing what it held. Handed the same vector frame after frame, a
  // steady stream of fast-path bitmap or surface-bits updates, or of graphics pipeline frames on
  // "drdynvc", allocates nothing: the vector keeps its storage and the response frame it held is
  // reused for the next one. On an error `outputs`
  // holds what came before it.
  SessionResult<void> process(DecodedImage& image, Action action, core::Bytes frame,
                              std::vector<ActiveStageOutput>& outputs);

  // Starts the next activation after a deactivation-reactivation: a new fast-path processor that
  // keeps the RemoteFX headers received so far and the pointer shapes cached. False (nothing
  // changed) when the chunk size is outside what static channels allow.
  bool reactivate(std::uint16_t io_channel_id, std::uint16_t user_channel_id, std::uint32_t share_id,
                  bool enable_server_pointer, bool pointer_software_rendering, std::size_t static_channel_chunk_size);

  // ---- requests ----
  SessionResult<std::vector<ActiveStageOutput>> process_fastpath_input(
      DecodedImage& image, const std::vector<pdu::input::FastPathInputEvent>& events);
  SessionResult<std::vector<ActiveStageOutput>> graceful_shutdown();
  SessionResult<std::vector<std::vector<std::uint8_t>>> request_full_redraw(std::uint16_t width, std::uint16_t height,
                                                                            bool refresh_rect_support,
                                                                            bool suppress_output_support);
  SessionResult<std::optional<DvcMessageBatch>> prepare_resize(
      std::uint32_t width, std::uint32_t height, std::optional<std::uint32_t> scale_factor,
      std::optional<std::pair<std::uint32_t, std::uint32_t>> physical_size);
  DisplayControlReadiness display_control_ready();
  SessionResult<std::optional<DvcMessageBatch>> prepare_rdpei_pen(const PenEventPdu& event);
  SessionResult<std::optional<DvcMessageBatch>> prepare_rdpei_touch(const TouchEventPdu& event);
  SessionResult<std::optional<DvcMessageBatch>> prepare_rdpei_dismiss_hovering(std::uint8_t contact_id);
  SessionResult<std::vector<std::uint8_t>> encode_dvc_messages(std::vector<svc::SvcMessage> messages);
  SessionResult<std::vector<std::uint8_t>> process_svc_messages_by_name(const svc::ChannelName& channel_name,
                                                                        std::vector<svc::SvcMessage> messages);
  SessionResult<std::vector<std::uint8_t>> encode_multitransport_response(
      const pdu::MultitransportResponsePdu& response);
  SessionResult<void> enable_reliable_udp_dvc_tunnel();
  SessionResult<void> disable_reliable_udp_dvc_tunnel();
  bool reliable_udp_dvc_tunnel_in_use();
  std::optional<std::uint32_t> dvc_tunnel_for_channel(std::uint32_t channel_id);
  SessionResult<DvcMessageBatch> process_dvc_tunnel(std::uint32_t tunnel_type, core::Bytes data);
  // Draws what the graphics pipeline composed since the last server PDU into `image` and reports
  // it as a graphics update, as `process` does for a PDU: for pipeline data that arrived through
  // a multitransport tunnel, which no server PDU follows. Starts the updated rectangles afresh.
  SessionResult<void> composite_graphics_pipeline(DecodedImage& image, std::vector<ActiveStageOutput>& outputs);

  // Decompresses share data with the session's bulk decompressor, continuing its history (a
  // reactivation's finalization may arrive compressed). `compression`: flags | type.
  SessionResult<std::vector<std::uint8_t>> decompress_share_data(core::Bytes compressed, std::uint8_t compression);
  // `decompress_share_data` as a deactivation-reactivation sequence takes it; the stage must
  // outlive the sequence.
  connector::ShareDataDecompressor share_data_decompressor();

  // ---- channel look-ups ----
  template <class T>
  T* get_svc_processor_mut() {
    svc::StaticVirtualChannel* channel = x224_processor_.static_channels().get_by_type_id_mut(typeid(T));
    return channel ? channel->channel_processor->template as<T>() : nullptr;
  }
  // The dynamic channel handler of type T with its channel id, while that channel is open.
  template <class T>
  std::optional<std::pair<T*, std::uint32_t>> get_dvc() {
    DrdynvcClient* host = drdynvc();
    if (host == nullptr) return std::nullopt;
    return host->dynamic_channels().template get_by_type<T>();
  }
  // The `drdynvc` handler, when that static channel was joined.
  DrdynvcClient* drdynvc();

  // The rectangles changed by the last `process` or `process_fastpath_input`; taking empties it.
  std::vector<InclusiveRectangle> take_updated_rects() { return std::exchange(updated_rects_, {}); }
  const std::vector<InclusiveRectangle>& updated_rects() const { return updated_rects_; }

  fast_path::Processor& fast_path_processor() { return fast_path_processor_; }
  x224::Processor& x224_processor() { return x224_processor_; }
  void set_window_support_level(std::optional<pdu::capability_sets::WindowSupportLevel> level) {
    window_support_level_ = level;
  }
  bool full_frame_pending() const { return full_frame_pending_; }

 private:
  friend struct ActiveStageBuilder;
  ActiveStage(fast_path::Processor fast_path_processor, x224::Processor x224_processor,
              std::optional<bulk::BulkCompressor> bulk_decompressor, bool enable_server_pointer,
              std::size_t max_reassembled_update_size, std::size_t pointer_cache_size)
      : fast_path_processor_(std::move(fast_path_processor)),
        x224_processor_(std::move(x224_processor)),
        bulk_decompressor_(std::move(bulk_decompressor)),
        enable_server_pointer_(enable_server_pointer),
        max_reassembled_update_size_(max_reassembled_update_size),
        pointer_cache_size_(pointer_cache_size) {}

  bulk::BulkCompressor* bulk() { return bulk_decompressor_ ? &*bulk_decompressor_ : nullptr; }
  SessionResult<void> process_slow_path_graphics(DecodedImage& image, core::Bytes update,
                                                 std::vector<fast_path::UpdateKind>& pending,
                                                 std::vector<ActiveStageOutput>& outputs);
  SessionResult<std::optional<InclusiveRectangle>> composite_graphics_updates(DecodedImage& image);
  SessionResult<void> convert_update_kinds(std::vector<fast_path::UpdateKind>& kinds,
                                           std::vector<ActiveStageOutput>& outputs);
  void recycle(std::vector<ActiveStageOutput>& outputs);
  SessionResult<void> check_windowing_orders(const pdu::DecodedWindowingOrders& orders) const;
  void widen_full_frame(const DecodedImage& image, std::vector<ActiveStageOutput>& outputs);

  fast_path::Processor fast_path_processor_;
  std::vector<InclusiveRectangle> updated_rects_;
  std::vector<OutputUpdate> graphics_updates_;  // drained from the graphics pipeline, kept for its buffers
  // Reused from frame to frame: the fast-path and slow-path results, the frame acknowledgements
  // written, and the storage of the last response frame handed out.
  std::vector<fast_path::UpdateKind> update_kinds_;
  std::vector<x224::ProcessorOutput> x224_outputs_;
  core::WriteBuf response_buf_;
  std::vector<std::uint8_t> spare_response_;
  x224::Processor x224_processor_;
  std::optional<bulk::BulkCompressor> bulk_decompressor_;
  std::optional<pdu::capability_sets::WindowSupportLevel> window_support_level_;
  bool enable_server_pointer_;
  bool full_frame_pending_ = false;
  std::size_t max_reassembled_update_size_;
  std::size_t pointer_cache_size_;
};

}  // namespace tessel::session
