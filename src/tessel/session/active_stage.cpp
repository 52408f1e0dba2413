/*
 * Turns each frame from the server into a list of outputs for the caller and draws its graphics
 * into the image. A fast-path frame goes to the fast-path processor, which yields response bytes
 * and update kinds. Other frames go to the X.224 processor; the slow-path graphics and pointer
 * updates it returns are passed on to the fast-path processor, so both routes share one palette
 * and pointer cache. Graphics pipeline deltas are composited after that. Scratch vectors, the
 * spare response buffer and the updated rectangles are members reused between calls, and a pending
 * full-frame flag outlives a call until a graphics update can carry it.
 */
#include "tessel/session/active_stage.hpp"

#include <algorithm>

#include "tessel/pdu/basic_output/slow_path.hpp"
#include "tessel/pdu/basic_output/window.hpp"
#include "tessel/session/graphics_pipeline.hpp"
#include "tessel/session/log.hpp"

namespace tessel::session {
namespace {

using Output = ActiveStageOutput;
using fast_path::UpdateKind;

// A function-local static, so the logger is created on first use and the same one is returned
// afterwards.
const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> log = module_logger("tessel_session::active_stage");
  return log;
}

SessionError decode_error(core::DecodeError e) {
  return SessionError("decode error", {SessionErrorKind::Decode(std::move(e))});
}

// The two reasons that name a side become typed values; the rest keep a text. The default branch
// also takes in a value outside the enumeration, so a disconnect is always reported.
GracefulDisconnectReason from_mcs_reason(pdu::DisconnectReason reason) {
  switch (reason) {
    case pdu::DisconnectReason::ProviderInitiated:
      return {GracefulDisconnectReason::ServerInitiated{}};
    case pdu::DisconnectReason::UserRequested:
      return {GracefulDisconnectReason::UserInitiated{}};
    case pdu::DisconnectReason::TokenPurged:
      return {GracefulDisconnectReason::Other{"token purged"}};
    case pdu::DisconnectReason::ChannelPurged:
      return {GracefulDisconnectReason::Other{"channel purged"}};
    default:
      return {GracefulDisconnectReason::Other{"domain disconnected"}};
  }
}

// Visits the output as an rvalue, so byte buffers and lists are moved out and `output` must not be
// used afterwards. The last branch is reached by kinds that process() has to handle itself because
// they need the image; it makes a forgotten kind an error instead of a lost update.
SessionResult<Output> convert_processor_output(x224::ProcessorOutput output) {
  using P = x224::ProcessorOutput;
  return std::visit(
      [](auto&& o) -> SessionResult<Output> {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, P::ResponseFrame>) {
          return Output{Output::ResponseFrame{std::move(o.bytes)}};
        } else if constexpr (std::is_same_v<T, P::Disconnect>) {
          // The description holds either an MCS reason or an error info. The first is tried with
          // get_if; std::get on the second would throw if neither were held.
          if (const auto* mcs = std::get_if<pdu::DisconnectReason>(&o.description.value))
            return Output{Output::Terminate{from_mcs_reason(*mcs)}};
          return Output{Output::Terminate{
              {GracefulDisconnectReason::Other{std::get<pdu::ErrorInfo>(o.description.value).description()}}}};
        } else if constexpr (std::is_same_v<T, P::DeactivateAll>) {
          return Output{Output::DeactivateAll{}};
        } else if constexpr (std::is_same_v<T, P::LogonNotice>) {
          return Output{Output::LogonNotice{o.logon}};
        } else if constexpr (std::is_same_v<T, P::MultitransportRequest>) {
          return Output{Output::MultitransportRequest{o.pdu}};
        } else if constexpr (std::is_same_v<T, P::ServerAutoReconnect>) {
          return Output{Output::ServerAutoReconnect{o.logon_id, o.random_bits}};
        } else if constexpr (std::is_same_v<T, P::AutoReconnectFailed>) {
          return Output{Output::AutoReconnectFailed{}};
        } else if constexpr (std::is_same_v<T, P::AutoDetect>) {
          return Output{Output::AutoDetect{std::move(o.request)}};
        } else if constexpr (std::is_same_v<T, P::MonitorLayout>) {
          return Output{Output::MonitorLayout{std::move(o.monitors)}};
        } else {
          return std::unexpected(
              SessionErrorExt::general("slow-path graphics/pointer updates should be handled before this conversion"));
        }
      },
      std::move(output.value));
}

// Fast-path orders (numberOrders, orders) in the slow-path layout (updateType, pad, numberOrders, pad).
std::vector<std::uint8_t> to_slow_path_orders(const std::vector<std::uint8_t>& data) {
  // The four zeros are updateType 0 and its padding. The octets 01 00 AA BB become 00 00 00 00 01
  // 00 00 00 AA BB: the count stays in front and two more padding octets separate it from the
  // orders. The min() and the size test keep input shorter than the count from being read past its
  // end.
  std::vector<std::uint8_t> out{0, 0, 0, 0};
  out.insert(out.end(), data.begin(), data.begin() + std::min<std::size_t>(2, data.size()));
  out.insert(out.end(), {0, 0});
  if (data.size() > 2) out.insert(out.end(), data.begin() + 2, data.end());
  return out;
}

}  // namespace

std::string GracefulDisconnectReason::description() const {
  if (std::holds_alternative<UserInitiated>(value)) return "user initiated disconnect";
  if (std::holds_alternative<ServerInitiated>(value)) return "server initiated disconnect";
  return std::get<Other>(value).text;
}

// Consumes the builder, since the static channels move into the X.224 processor. The processor
// builder is filled by position, so its values must stay in this order.
ActiveStage ActiveStageBuilder::build() && {
  fast_path::Processor fast_path = fast_path::ProcessorBuilder{share_id,
                                                               io_channel_id,
                                                               user_channel_id,
                                                               enable_server_pointer,
                                                               pointer_software_rendering,
                                                               max_reassembled_update_size,
                                                               pointer_cache_size}
                                       .build();
  x224::Processor x224(std::move(static_channels), user_channel_id, io_channel_id, message_channel_id, share_id);
  // Stays empty when no compression type is given.
  std::optional<bulk::BulkCompressor> bulk;
  if (compression_type) bulk.emplace(*compression_type);
  return ActiveStage(std::move(fast_path), std::move(x224), std::move(bulk), enable_server_pointer,
                     max_reassembled_update_size, pointer_cache_size);
}

bool ActiveStage::reactivate(std::uint16_t io_channel_id, std::uint16_t user_channel_id, std::uint32_t share_id,
                             bool enable_server_pointer, bool pointer_software_rendering,
                             std::size_t static_channel_chunk_size) {
  // Done first because it can refuse: on false the fast-path processor, its caches and the share
  // id are still the old ones.
  if (!x224_processor_.static_channels().set_maximum_chunk_size(static_channel_chunk_size)) return false;
  // A server may send its RemoteFX headers with the first frame after its Demand Active, before
  // the sequence has ended, and not again: the decoder that frame set up goes on to the new
  // processor.
  rfx::DecodingContext rfx_context = std::move(fast_path_processor_.rfx_context());
  // A pointer shape stays usable by its index until the server sends another under it: xrdp sends
  // the shape under the pointer during the sequence, and names it by its index alone afterwards.
  PointerCache pointers = std::move(fast_path_processor_.pointer_cache());
  // The assignment destroys the old processor's state, so the decoder and the pointer shapes have
  // to be moved out before it and put back after it. The reassembly limit and the pointer cache
  // size are not parameters here; they are the values the stage was built with.
  fast_path_processor_ = fast_path::ProcessorBuilder{share_id,
                                                     io_channel_id,
                                                     user_channel_id,
                                                     enable_server_pointer,
                                                     pointer_software_rendering,
                                                     max_reassembled_update_size_,
                                                     pointer_cache_size_}
                             .build();
  fast_path_processor_.rfx_context() = std::move(rfx_context);
  fast_path_processor_.pointer_cache().adopt(std::move(pointers));
  x224_processor_.set_share_id(share_id);
  enable_server_pointer_ = enable_server_pointer;
  return true;
}

DrdynvcClient* ActiveStage::drdynvc() { return x224_processor_.static_channels().get_by_type<DrdynvcClient>(); }

// Convenience form with a fresh vector for each call. That vector gives recycle() no old buffer to
// reuse, and on failure the outputs gathered so far are lost with it.
SessionResult<std::vector<Output>> ActiveStage::process(DecodedImage& image, Action action, core::Bytes frame) {
  std::vector<Output> outputs;
  TESSEL_TRY(process(image, action, frame, outputs));
  return outputs;
}

// Takes back the vector of an earlier call. If no spare is held, the first response frame with
// allocated memory gives up its buffer, so a steady stream of responses needs no new allocation.
// All old outputs are then destroyed, so the caller must be done with them before passing the
// vector in again.
void ActiveStage::recycle(std::vector<Output>& outputs) {
  if (spare_response_.capacity() == 0) {
    for (Output& output : outputs) {
      if (auto* frame = std::get_if<Output::ResponseFrame>(&output.value); frame && frame->bytes.capacity() > 0) {
        spare_response_.swap(frame->bytes);
        break;
      }
    }
  }
  outputs.clear();
}

// Handles one frame. On failure `outputs` may already hold entries from before the error, and the
// widening at the end is skipped, so a pending full frame waits for a later call.
SessionResult<void> ActiveStage::process(DecodedImage& image, Action action, core::Bytes frame,
                                         std::vector<Output>& outputs) {
  recycle(outputs);
  // Restarted for each frame: afterwards the list describes the areas this call changed, not those
  // of earlier calls.
  updated_rects_.clear();
  if (action == Action::FastPath) {
    response_buf_.clear();
    update_kinds_.clear();
    TESSEL_TRY(fast_path_processor_.process(image, frame, response_buf_, bulk(), update_kinds_));
    const core::Bytes filled = response_buf_.filled();
    std::vector<std::uint8_t> response;
    // The spare buffer is taken when there is something to send, so an empty response leaves it
    // for the next frame. Its old contents do not matter, as assign() replaces them and keeps the
    // capacity. A ResponseFrame is pushed even when it is empty.
    if (!filled.empty()) response.swap(spare_response_);
    response.assign(filled.begin(), filled.end());
    outputs.push_back(Output{Output::ResponseFrame{std::move(response)}});
    TESSEL_TRY(convert_update_kinds(update_kinds_, outputs));
  } else {
    std::vector<x224::ProcessorOutput>& processed = x224_outputs_;
    processed.clear();
    TESSEL_TRY(x224_processor_.process_into(frame, bulk(), processed, spare_response_));
    // Update kinds from all outputs of the frame are gathered here and converted after the loop,
    // so their outputs follow the other ones, such as a logon notice, whatever their order in the
    // frame.
    std::vector<UpdateKind>& pending = update_kinds_;
    pending.clear();
    for (x224::ProcessorOutput& output : processed) {
      if (const auto* graphics = output.get<x224::ProcessorOutput::SlowPathGraphics>()) {
        TESSEL_TRY(process_slow_path_graphics(image, graphics->bytes, pending, outputs));
      } else if (const auto* pointer = output.get<x224::ProcessorOutput::SlowPathPointer>()) {
        core::ReadCursor c(pointer->bytes);
        auto update = pdu::decode_slow_path_pointer(c);
        if (!update) return std::unexpected(decode_error(std::move(update).error()));
        TESSEL_TRY(fast_path_processor_.process_pointer_update(image, *update, pending));
      } else {
        outputs.push_back(TESSEL_TRY(convert_processor_output(std::move(output))));
      }
    }
    // Runs after the loop, when the X.224 processor has taken in the whole frame, including what
    // it carried for the graphics pipeline channel.
    const std::optional<InclusiveRectangle> composed = TESSEL_TRY(composite_graphics_updates(image));
    if (composed) outputs.push_back(Output{Output::GraphicsUpdate{*composed}});
    TESSEL_TRY(convert_update_kinds(pending, outputs));
  }
  // Comes last because it looks for a graphics update among the finished outputs.
  widen_full_frame(image, outputs);
  return {};
}

SessionResult<void> ActiveStage::process_slow_path_graphics(DecodedImage& image, core::Bytes update,
                                                            std::vector<UpdateKind>& pending,
                                                            std::vector<Output>& outputs) {
  core::ReadCursor c(update);
  auto type = pdu::read_graphics_update_type(c);
  if (!type) return std::unexpected(decode_error(std::move(type).error()));
  switch (*type) {
    case pdu::UpdateType::Orders: {
      // Without negotiated window support the orders are dropped undecoded, so even malformed ones
      // do not end the session.
      if (!window_support_level_) return {};
      auto orders = pdu::try_decode_slow_path_windowing_orders(c);
      if (!orders) return std::unexpected(decode_error(std::move(orders).error()));
      TESSEL_TRY(check_windowing_orders(*orders));
      // Decoding served to check the orders; what goes out is the raw update with its type field,
      // the same layout to_slow_path_orders builds for the fast path.
      outputs.push_back(Output{Output::WindowingOrders{std::vector<std::uint8_t>(update.begin(), update.end())}});
      return {};
    }
    case pdu::UpdateType::Bitmap: {
      auto bitmap = pdu::decode_slow_path_bitmap(c);
      if (!bitmap) return std::unexpected(decode_error(std::move(bitmap).error()));
      TESSEL_TRY(fast_path_processor_.process_bitmap_update(image, *bitmap, pending));
      return {};
    }
    case pdu::UpdateType::Palette:
      // Gets the whole update, not the rest after the cursor, so the bytes it reads still begin
      // with the type field. There is no output.
      fast_path_processor_.palette().process_update(update);
      return {};
    case pdu::UpdateType::Synchronize:
      logger()->debug("Ignoring slow-path synchronize update");
      return {};
  }
  return {};
}

// Full extended support lets everything pass. Below that level one order with extended fields
// fails the whole batch. Both callers have already made sure that some support level is set.
SessionResult<void> ActiveStage::check_windowing_orders(const pdu::DecodedWindowingOrders& orders) const {
  if (window_support_level_ == pdu::capability_sets::WindowSupportLevel::SupportedEx) return {};
  for (const pdu::WindowingOrder& order : orders.orders)
    if (order.uses_extended_fields())
      return std::unexpected(
          SessionErrorExt::general("received extended window order fields without negotiated extended window support"));
  return {};
}

// Keeps the order of the kinds. Pointer bitmaps are moved out, so the entries are spent
// afterwards; process() clears the vector before it fills it again.
SessionResult<void> ActiveStage::convert_update_kinds(std::vector<UpdateKind>& kinds, std::vector<Output>& outputs) {
  for (UpdateKind& kind : kinds) {
    std::visit(
        [&](auto&& k) {
          using T = std::decay_t<decltype(k)>;
          if constexpr (std::is_same_v<T, UpdateKind::Region>) {
            updated_rects_.push_back(k.rectangle);
            outputs.push_back(Output{Output::GraphicsUpdate{k.rectangle}});
          } else if constexpr (std::is_same_v<T, UpdateKind::PointerDefault>) {
            outputs.push_back(Output{Output::PointerDefault{}});
          } else if constexpr (std::is_same_v<T, UpdateKind::PointerHidden>) {
            outputs.push_back(Output{Output::PointerHidden{}});
          } else if constexpr (std::is_same_v<T, UpdateKind::PointerPosition>) {
            outputs.push_back(Output{Output::PointerPosition{k.x, k.y}});
          } else if constexpr (std::is_same_v<T, UpdateKind::PointerBitmap>) {
            outputs.push_back(Output{Output::PointerBitmap{std::move(k.pointer)}});
          }
        },
        kind.value);
    // Handled outside the visitor because it can fail: a return inside the lambda would leave just
    // the lambda, not this method. Orders match no branch above and are dropped when no window
    // support was negotiated.
    if (auto* orders = std::get_if<UpdateKind::Orders>(&kind.value); orders && window_support_level_) {
      core::ReadCursor c(orders->data);
      auto decoded = pdu::try_decode_fast_path_windowing_orders(c);
      if (!decoded) return std::unexpected(decode_error(std::move(decoded).error()));
      TESSEL_TRY(check_windowing_orders(*decoded));
      outputs.push_back(Output{Output::WindowingOrders{to_slow_path_orders(orders->data)}});
    }
  }
  return {};
}

// Applies the deltas queued by the graphics pipeline and returns one rectangle around all of them,
// or nothing when the channel is not open or no delta was applied.
SessionResult<std::optional<InclusiveRectangle>> ActiveStage::composite_graphics_updates(DecodedImage& image) {
  const auto open = get_dvc<GraphicsPipelineClient>();
  if (!open) return std::nullopt;
  GraphicsPipelineClient* pipeline = open->first;

  const auto reset = pipeline->take_pending_reset_size();
  std::vector<OutputUpdate>& updates = graphics_updates_;
  pipeline->drain_output(updates);
  // The image takes its new size before the loop, since the deltas are checked against the image's
  // bounds. The flag stays set even if no delta came with the reset.
  if (reset) {
    TESSEL_TRY(image.reset_preserving_pointer(reset->first, reset->second));
    full_frame_pending_ = true;
  }
  std::optional<InclusiveRectangle> bounds;
  for (const OutputUpdate& update : updates) {
    // A delta's right and bottom are exclusive and the image wants inclusive ones: left 0 and
    // right 64 become 0 to 63. Zero stays zero, because subtracting one would wrap to 65535.
    const InclusiveRectangle rect{{update.left, update.top,
                                   static_cast<std::uint16_t>(update.right == 0 ? 0 : update.right - 1),
                                   static_cast<std::uint16_t>(update.bottom == 0 ? 0 : update.bottom - 1)}};
    // A right edge before the left one means an empty delta: left 10 and right 10 give 10 to 9.
    // Such a delta, or one beyond the image, is skipped with a warning and the others are still
    // applied.
    if (rect.right < rect.left || rect.bottom < rect.top || rect.right >= image.width() ||
        rect.bottom >= image.height()) {
      logger()->warn(
          "Dropping a compositor delta outside the image bounds region=({}, {}, {}, {}) image_width={} "
          "image_height={}",
          rect.left, rect.top, rect.right, rect.bottom, image.width(), image.height());
      continue;
    }
    const InclusiveRectangle applied = TESSEL_TRY(image.apply_rgba32(update.data, rect, false));
    updated_rects_.push_back(applied);
    // The union also covers unchanged pixels: (0, 0, 9, 9) and (20, 20, 29, 29) give (0, 0, 29,
    // 29). The separate areas are kept in updated_rects_.
    bounds = bounds ? bounds->union_with(applied) : applied;
  }
  return bounds;
}

// Composites queued deltas without a frame to process. Unlike process() it appends to `outputs`
// without clearing it, while updated_rects_ starts anew and so describes this pass alone.
SessionResult<void> ActiveStage::composite_graphics_pipeline(DecodedImage& image, std::vector<Output>& outputs) {
  updated_rects_.clear();
  const std::optional<InclusiveRectangle> composed = TESSEL_TRY(composite_graphics_updates(image));
  if (composed) outputs.push_back(Output{Output::GraphicsUpdate{*composed}});
  widen_full_frame(image, outputs);
  return {};
}

// After a reset the first graphics update found is stretched over the whole image, for 1920 by
// 1080 to (0, 0, 1919, 1079), and replaces the list of updated rectangles. Later updates in the
// list lie inside it and stay as they are. Without a graphics update the flag is kept for the next
// call.
void ActiveStage::widen_full_frame(const DecodedImage& image, std::vector<Output>& outputs) {
  if (!full_frame_pending_) return;
  for (Output& output : outputs) {
    if (auto* update = std::get_if<Output::GraphicsUpdate>(&output.value)) {
      const InclusiveRectangle whole{{0, 0, static_cast<std::uint16_t>(image.width() == 0 ? 0 : image.width() - 1),
                                      static_cast<std::uint16_t>(image.height() == 0 ? 0 : image.height() - 1)}};
      update->rectangle = whole;
      updated_rects_.assign(1, whole);
      full_frame_pending_ = false;
      return;
    }
  }
}

}  // namespace tessel::session

namespace tessel::session {

// Uses the same decompressor that process() hands to both processors. RDP bulk compression refers
// back to earlier data, so compressed bodies have to come through in the order of arrival. The
// result is copied, so the caller owns its bytes.
SessionResult<std::vector<std::uint8_t>> ActiveStage::decompress_share_data(core::Bytes compressed,
                                                                            std::uint8_t compression) {
  bulk::BulkCompressor* decompressor = bulk();
  if (decompressor == nullptr)
    return std::unexpected(SessionErrorExt::general("received compressed share data without a decompressor"));
  auto result = decompressor->decompress(compressed, compression);
  if (!result)
    return std::unexpected(SessionError(
        "slow-path", {SessionErrorKind::Reason{"bulk decompression failed: " + result.error().to_string()}}));
  return std::vector<std::uint8_t>(result->begin(), result->end());
}

connector::ShareDataDecompressor ActiveStage::share_data_decompressor() {
  // Captures the stage by pointer, so the returned function must not be called after this stage is
  // destroyed or moved elsewhere. A session error is wrapped as a connector error, keeping the
  // cause.
  return [this](core::Bytes compressed,
                std::uint8_t compression) -> connector::ConnectorResult<std::vector<std::uint8_t>> {
    auto body = decompress_share_data(compressed, compression);
    if (!body) return std::unexpected(connector::ConnectorErrorExt::custom("decompress", std::move(body).error()));
    return std::move(*body);
  };
}

}  // namespace tessel::session
