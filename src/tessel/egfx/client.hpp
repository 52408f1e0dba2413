// The client end of the graphics pipeline channel: advertises the capability sets, then applies
// every server message (ZGFX-decompressed, split into PDUs) to the compositor and the codec
// decoders, reports each event to a host handler and acknowledges every frame.
//
// A message is decoded whole before any of its PDUs is applied; its PDUs are then applied in order
// and the first failing one ends the message (what came before stays applied, the replies
// gathered so far are dropped). The active stage collects the composed deltas and a pending reset
// through the session's `GraphicsPipelineClient` interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tessel/egfx/compositor.hpp"
#include "tessel/egfx/h264.hpp"
#include "tessel/egfx/pdu/avc.hpp"
#include "tessel/egfx/pdu/cmd.hpp"
#include "tessel/graphics/clearcodec/clearcodec.hpp"
#include "tessel/graphics/progressive.hpp"
#include "tessel/graphics/rdp6/bitmap_stream/decoder.hpp"
#include "tessel/graphics/zgfx/zgfx.hpp"
#include "tessel/session/graphics_pipeline.hpp"

namespace tessel::egfx {

inline constexpr const char* kGraphicsChannelName = "Microsoft::Windows::RDS::Graphics";

struct SurfaceInfo {
  std::uint32_t origin_x = 0;  // of the last mapping; 0 until mapped
  std::uint32_t origin_y = 0;
  std::uint16_t surface_id = 0;
  std::uint16_t width = 0;  // never 0
  std::uint16_t height = 0;
  PixelFormat pixel_format = PixelFormat::XRgb;
  bool mapped = false;
  bool operator==(const SurfaceInfo&) const = default;
};

// Pixels of a surface rectangle, already given to the compositor. `data` is RGBA, `height` rows of
// `width` × 4 bytes, each `stride` bytes after the one before (0: one straight after the other;
// a bitmap drawn in place on its surface has the surface's stride), and stays valid only during
// the handler call.
struct DecodedBitmap {
  std::span<const std::uint8_t> data;
  std::uint16_t left = 0;
  std::uint16_t top = 0;
  std::uint16_t right = 0;  // exclusive
  std::uint16_t bottom = 0;
  Codec1Type codec_id = Codec1Type::Uncompressed;  // also Uncompressed for progressive tiles
  std::uint16_t surface_id = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::size_t stride = 0;
};

// Receives the pipeline's events, synchronously from inside `process`. Every operation but
// `capabilities` does nothing by default.
class GraphicsPipelineHandler {
 public:
  virtual ~GraphicsPipelineHandler() = default;
  virtual std::vector<CapabilitySet> capabilities() = 0;
  virtual void on_capabilities_confirmed(const CapabilitySet&) {}
  virtual void on_reset_graphics(std::uint32_t /*width*/, std::uint32_t /*height*/) {}
  virtual void on_reset_graphics_refused(std::uint32_t /*width*/, std::uint32_t /*height*/) {}
  virtual void on_surface_created(const SurfaceInfo&) {}
  virtual void on_surface_deleted(std::uint16_t /*surface_id*/) {}
  virtual void on_surface_mapped(std::uint16_t /*surface_id*/, std::uint32_t /*origin_x*/, std::uint32_t /*origin_y*/) {
  }
  virtual void on_bitmap_decoded(const DecodedBitmap&) {}
  virtual void on_frame_end(std::uint32_t /*frame_id*/) {}
  virtual void on_channel_closed() {}
  virtual void on_solid_fill(const SolidFillPdu&) {}
  virtual void on_surface_to_surface(const SurfaceToSurfacePdu&) {}
  virtual void on_surface_to_cache(const SurfaceToCachePdu&) {}
  virtual void on_cache_to_surface(const CacheToSurfacePdu&) {}
  virtual void on_evict_cache_entry(const EvictCacheEntryPdu&) {}
  virtual void on_map_surface_to_window(const MapSurfaceToWindowPdu&) {}
  virtual void on_map_surface_to_scaled_output(const MapSurfaceToScaledOutputPdu&) {}
  virtual void on_map_surface_to_scaled_window(const MapSurfaceToScaledWindowPdu&) {}
  virtual void on_wire_to_surface2(const WireToSurface2Pdu&) {}
  virtual void on_delete_encoding_context(const DeleteEncodingContextPdu&) {}
  virtual void on_cache_import_reply(const CacheImportReplyPdu&) {}
  // Client-to-server PDUs received from the server, and WireToSurface1 bitmaps of codecs the
  // client does not draw (AVC444, RemoteFX, alpha).
  virtual void on_unhandled_pdu(const GfxPdu&) {}
};

// The sets to advertise: the handler's list as is with an H.264 decoder; without one only the sets
// that oblige no H.264 decoding, or version 8 (flags 0x2) when none is left.
std::vector<CapabilitySet> filter_capabilities(std::vector<CapabilitySet> sets, bool have_h264);

// `width` × `height` pixels from the top-left of a 64 × 64 RGBA tile; rows the input does not hold
// are left out (logged).
std::vector<std::uint8_t> crop_decoded_frame(std::span<const std::uint8_t> tile, std::uint16_t width,
                                             std::uint16_t height);

class GraphicsPipelineClient final : public session::GraphicsPipelineClient {
 public:
  static constexpr std::uint32_t kMaxResetSide = 32766;
  static constexpr std::uint64_t kMaxResetPixels = 0x4000000;
  // The decompression buffer keeps up to this much between messages: a whole uncompressed frame
  // of 2560 × 1600; a larger one is given back when the next message comes.
  static constexpr std::size_t kRetainedOutputCapacity = 0x1000000;

  // `expected_output`: the output size the session asked for, if known. Once the server confirms a
  // set with AVC the decoder gets ready for pictures of that size, before the graphics reset that
  // gives the actual size.
  GraphicsPipelineClient(std::unique_ptr<GraphicsPipelineHandler> handler, std::unique_ptr<H264Decoder> h264,
                         std::optional<std::pair<std::uint16_t, std::uint16_t>> expected_output = std::nullopt);

  std::string channel_name() const override { return kGraphicsChannelName; }
  pdu::PduResult<dvc::DvcMessages> start(std::uint32_t channel_id) override;
  pdu::PduResult<dvc::DvcMessages> process(std::uint32_t channel_id, core::Bytes payload) override;
  // Appends the message's replies (a FrameAcknowledge for each EndFrame) to `replies`; a steady
  // stream of frames allocates nothing here once the work buffers are warm.
  pdu::PduResult<void> process_into(std::uint32_t channel_id, core::Bytes payload, dvc::DvcMessages& replies) override;
  void close(std::uint32_t channel_id) override;

  std::optional<std::pair<std::uint16_t, std::uint16_t>> take_pending_reset_size() override {
    return std::exchange(pending_graphics_reset_, std::nullopt);
  }
  void drain_output(std::vector<OutputUpdate>& updates) override;

  // Applies one PDU; the replies (one FrameAcknowledge for EndFrame, else none).
  pdu::PduResult<std::vector<GfxPdu>> handle_pdu(const GfxPdu& pdu);

  const std::optional<std::pair<std::uint16_t, std::uint16_t>>& pending_graphics_reset() const {
    return pending_graphics_reset_;
  }
  const std::map<std::uint16_t, SurfaceInfo>& surfaces() const { return surfaces_; }
  const std::optional<CapabilitySet>& confirmed_capabilities() const { return confirmed_capabilities_; }
  const Compositor& compositor() const { return compositor_; }
  GraphicsPipelineHandler& handler() { return *handler_; }
  std::uint32_t frames_in_flight() const { return frames_in_flight_; }
  std::uint32_t total_frames_decoded() const { return total_frames_decoded_; }
  std::uint64_t h264_failures() const { return h264_failures_; }
  bool has_clearcodec_decoder() const { return clearcodec_decoder_ != nullptr; }

 private:
  // `bitmap` is a WireToSurface1 PDU's bitmap data when the record does not hold it.
  pdu::PduResult<void> apply(const GfxPdu& pdu, core::Bytes bitmap, std::vector<GfxPdu>& replies);
  void handle_capabilities_confirm(const CapabilitiesConfirmPdu& pdu);
  pdu::PduResult<void> handle_reset_graphics(const ResetGraphicsPdu& pdu);
  void handle_create_surface(const CreateSurfacePdu& pdu);
  void handle_delete_surface(const DeleteSurfacePdu& pdu);
  void handle_map_surface(const MapSurfaceToOutputPdu& pdu);
  void handle_map_surface_to_scaled_output(const MapSurfaceToScaledOutputPdu& pdu);
  GfxPdu handle_end_frame(const EndFramePdu& pdu);
  pdu::PduResult<void> handle_wire_to_surface1(const GfxPdu& whole, const WireToSurface1Pdu& pdu, core::Bytes bitmap);
  pdu::PduResult<void> decode_avc420(const WireToSurface1Pdu& pdu, core::Bytes bitmap, const Rectangle& dest);
  const GfxPdu& with_bitmap(const GfxPdu& whole, core::Bytes bitmap);
  pdu::PduResult<void> handle_wire_to_surface2(const WireToSurface2Pdu& pdu);
  // `pixels` as `Compositor::apply_bitmap` takes them; the handler sees the same.
  void emit(std::uint16_t surface_id, const Rectangle& rect, Codec1Type codec, std::span<const std::uint8_t> pixels,
            std::size_t stride = 0);

  std::unique_ptr<GraphicsPipelineHandler> handler_;
  std::unique_ptr<H264Decoder> h264_decoder_;
  graphics::zgfx::Decompressor zgfx_;
  std::vector<std::uint8_t> zgfx_output_;
  // The PDUs of the messages so far, kept so that the next message decodes into their storage
  // (its own PDUs come first), with the bitmap data of each WireToSurface1 in the message;
  // and the replies of the message being applied.
  std::vector<GfxPdu> pdus_;
  std::vector<core::Bytes> bitmaps_;
  GfxPdu forwarded_;  // a bitmap the client does not draw, with its data, for the handler
  std::vector<GfxPdu> replies_;
  graphics::BitmapStreamDecoder planar_decoder_;
  std::unique_ptr<graphics::clearcodec::ClearCodecDecoder> clearcodec_decoder_;
  graphics::progressive::ProgressiveDecoder progressive_decoder_;
  Compositor compositor_;
  std::map<std::uint16_t, SurfaceInfo> surfaces_;
  std::optional<CapabilitySet> confirmed_capabilities_;
  std::optional<std::pair<std::uint16_t, std::uint16_t>> expected_output_;
  std::uint32_t frames_in_flight_ = 0;
  std::uint32_t total_frames_decoded_ = 0;
  std::uint64_t h264_failures_ = 0;
  std::optional<std::pair<std::uint16_t, std::uint16_t>> pending_graphics_reset_;
  std::vector<std::uint8_t> pixels_;   // converted bitmap, reused
  // An AVC420 bitmap's lists, picture and the regions drawn from it, reused.
  Avc420BitmapStream avc_stream_;
  DecodedFrame h264_frame_;
  std::vector<Rectangle> regions_;
};

}  // namespace tessel::egfx
