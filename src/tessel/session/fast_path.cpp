/*
 * Decodes Fast-Path packets update by update, applies them to the desktop image and lists what the
 * session has to act on. A fragment is first decompressed on its own, then used at once or
 * collected in CompleteData until the last one arrives; the finished body is decoded and passed to
 * the handler for its type. Packets must come in the order received, because decompressor,
 * reassembly buffer and palette keep state between calls. Damaged visual data is mostly logged and
 * skipped, with a full redraw requested where pixels are lost, while other failures are returned
 * as errors.
 */
#include "tessel/session/fast_path.hpp"

#include <fmt/format.h>

#include "tessel/pdu/rdp/headers.hpp"
#include "tessel/session/log.hpp"

namespace tessel::session::fast_path {
namespace {

using pdu::Fragmentation;
using pdu::UpdateCode;

const std::shared_ptr<spdlog::logger>& logger() {
  // The static is created on the first call and shared from then on, so the logger is not looked
  // up for each packet.
  static const std::shared_ptr<spdlog::logger> log = module_logger("tessel_session::fast_path");
  return log;
}

// Truncated updates of these codes are skipped rather than ending the session.
bool is_visual_code(std::uint8_t code) {
  // Takes the raw code, because it is also needed when decoding failed and no typed code exists.
  // Code 1 is the bitmap, 5 to 12 are pointer updates. Orders (0), palette (2) and surface
  // commands (4) are not listed, so cutting one of those short is an error.
  switch (code) {
    case 1:
    case 5:
    case 6:
    case 8:
    case 9:
    case 10:
    case 11:
    case 12:
      return true;
    default:
      return false;
  }
}

const char* fragmentation_name(Fragmentation f) {
  switch (f) {
    case Fragmentation::Single:
      return "Single";
    case Fragmentation::Last:
      return "Last";
    case Fragmentation::First:
      return "First";
    case Fragmentation::Next:
      return "Next";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when an enumerator is added.
  return "?";
}

SessionError reason(const char* context, std::string text) {
  return SessionError(context, {SessionErrorKind::Reason{std::move(text)}});
}

bool same_metadata(const CompleteData::Metadata& a, const CompleteData::Metadata& b) {
  // Only the update code has to agree within a sequence. The fragmentation differs by nature, and
  // the compression fields may differ because each fragment is decompressed before it gets here.
  return a.update_code == b.update_code;
}

}  // namespace

// ---- CompleteData ----

// Reassembly keeps its buffer from sequence to sequence unless a sequence made it this large.
constexpr std::size_t kRetainedReassemblyCapacity = std::size_t{8} << 20;

// Runs before a Single or First fragment. A sequence still open at that point can no longer be
// completed and is given up with a warning; a sequence being dropped is over too, so its state
// must not swallow the new one.
void CompleteData::check_data_is_empty() {
  dropping_ = false;
  if (open_) {
    logger()->warn("Skipping pending Fast-Path Update internal multiple elements data");
    open_ = false;
  }
}

bool CompleteData::open(core::Bytes fragment, const Metadata& metadata) {
  metadata_ = metadata;
  // The first fragment alone can pass the limit. The false return tells the caller that pixels may
  // be missing, and the object is then in the dropping state, not open.
  if (fragment.size() > limit_) {
    drop_oversized();
    return false;
  }
  // assign() does not give capacity back, so an unusually large buffer is swapped with an empty
  // vector to free its memory.
  if (data_.capacity() > kRetainedReassemblyCapacity) std::vector<std::uint8_t>().swap(data_);
  data_.assign(fragment.begin(), fragment.end());
  open_ = true;
  return true;
}

SessionResult<bool> CompleteData::append_data(core::Bytes fragment, const Metadata& metadata) {
  // A missing start or a changed update code is a protocol error, while a sequence that is merely
  // too large returns false and lets the session go on.
  if (!open_)
    return std::unexpected(reason("FastPath", "received a non-initial fragment without an active fragment sequence"));
  if (!same_metadata(metadata_, metadata))
    return std::unexpected(reason("FastPath", "inconsistent fragmented update metadata"));
  // data_ never exceeds limit_ while a sequence is open, so the subtraction cannot wrap, whereas a
  // sum of the sizes could. With a limit of 64 and 40 bytes held, 24 more fit and 25 do not.
  if (fragment.size() > limit_ - data_.size()) {
    drop_oversized();
    return false;
  }
  data_.insert(data_.end(), fragment.begin(), fragment.end());
  return true;
}

// Closes the sequence but leaves data_ filled; its content changes only when a later sequence is
// opened or dropped as too large.
core::Bytes CompleteData::take() {
  open_ = false;
  return data_;
}

// Used when an update is cut short in its framing: whatever was being collected or dropped ends
// there.
void CompleteData::discard() {
  dropping_ = false;
  if (open_) {
    open_ = false;
    logger()->warn("Discarding pending Fast-Path update after malformed visual data");
  }
}

void CompleteData::drop_oversized() {
  logger()->warn("Dropping a fragmented Fast-Path update larger than {} bytes", limit_);
  open_ = false;
  data_.clear();
  // The fragments still to come have no open sequence and would fail in append_data. This flag
  // makes process_update ignore them until the last one, or until a new update begins.
  dropping_ = true;
}

// ---- Processor ----

Processor ProcessorBuilder::build() && { return Processor(*this); }

// A size of 0 selects the built-in maximum, and a larger size is cut down to it; a size of 64
// stays 64.
Processor::Processor(const ProcessorBuilder& builder)
    : complete_data_(builder.max_reassembled_update_size == 0
                         ? kMaxReassembledUpdateSize
                         : std::min(builder.max_reassembled_update_size, kMaxReassembledUpdateSize)),
      pointer_cache_(builder.pointer_cache_size),
      share_id_(builder.share_id),
      io_channel_id_(builder.io_channel_id),
      user_channel_id_(builder.user_channel_id),
      enable_server_pointer_(builder.enable_server_pointer),
      pointer_software_rendering_(builder.pointer_software_rendering) {}

// Two flags, because asking and delivering are separate. full_redraw_requested_ lets a run of
// damaged updates ask only once, even after the pending flag has been taken.
void Processor::request_full_redraw() {
  if (full_redraw_requested_) return;
  full_redraw_requested_ = true;
  full_redraw_pending_ = true;
}

// Reports the request once: reading it clears it.
bool Processor::take_full_redraw_request() { return std::exchange(full_redraw_pending_, false); }

// On failure the list built here is lost, including updates that were already applied to the
// image. The overload with an out parameter leaves those with the caller.
SessionResult<std::vector<UpdateKind>> Processor::process(DecodedImage& image, core::Bytes input,
                                                          core::WriteBuf& output,
                                                          bulk::BulkCompressor* bulk_decompressor) {
  std::vector<UpdateKind> out;
  TESSEL_TRY(process(image, input, output, bulk_decompressor, out));
  return out;
}

SessionResult<void> Processor::process(DecodedImage& image, core::Bytes input, core::WriteBuf& output,
                                       bulk::BulkCompressor* bulk_decompressor, std::vector<UpdateKind>& out) {
  // The loop below runs to the end of input, not to the length in the header, so input must hold
  // exactly one packet.
  core::ReadCursor c(input);
  auto header = pdu::FastPathHeader::decode(c);
  if (!header)
    return std::unexpected(SessionError("decode error", {SessionErrorKind::Decode(std::move(header).error())}));
  logger()->trace("Received Fast-Path packet fast_path_header={{flags: {:#x}, data_length: {}}}", header->flags.bits,
                  header->data_length);

  while (!c.is_empty()) {
    const std::size_t before = c.pos();
    TESSEL_TRY(process_update(image, c, output, bulk_decompressor, out));
    // Every update consumes at least its header; a step that did not is never repeated.
    if (c.pos() == before) break;
  }
  return {};
}

SessionResult<void> Processor::process_update(DecodedImage& image, core::ReadCursor& c, core::WriteBuf& output,
                                              bulk::BulkCompressor* bulk_decompressor, std::vector<UpdateKind>& out) {
  std::optional<std::uint8_t> noted_code;
  // The code is noted before decoding, since a failed decode returns no update to read it from. It
  // is the low four bits of the header byte: 0x21 gives code 1.
  if (!c.is_empty()) noted_code = c.peek_remaining().front() & 0x0F;

  auto decoded = pdu::FastPathUpdatePdu::decode(c);
  if (!decoded) {
    const auto* short_input = decoded.error().kind().get<core::NotEnoughBytes>();
    if (short_input && noted_code && is_visual_code(*noted_code)) {
      const std::size_t dropped = c.remaining();
      // Where the next update would begin is unknown once this one is cut short, so the rest of
      // the packet is consumed, which also ends the loop in process(). The size is read first
      // because nothing remains afterwards.
      c.read_remaining();
      complete_data_.discard();
      // A lost bitmap leaves stale pixels on the desktop; a lost pointer update does not, so it
      // needs no redraw.
      if (*noted_code == 1) request_full_redraw();
      logger()->warn(
          "Ignoring truncated Fast-Path visual update PDU update_code={} payload_length={} received={} expected={}",
          *noted_code, dropped, short_input->received, short_input->expected);
      out.push_back(UpdateKind{UpdateKind::None{}});
      return {};
    }
    return std::unexpected(SessionError("decode error", {SessionErrorKind::Decode(std::move(decoded).error())}));
  }
  const pdu::FastPathUpdatePdu& update = *decoded;
  logger()->trace("fast_path_update_fragmentation={}", fragmentation_name(update.fragmentation));

  // Bulk decompression of this fragment on its own.
  core::Bytes fragment = update.data;
  // Absent or empty flags mean that the data was sent uncompressed and is used as it is.
  if (update.compression_flags && !update.compression_flags->is_empty()) {
    if (bulk_decompressor == nullptr)
      return std::unexpected(reason("FastPath", "received compression control flags without a decompressor"));
    const auto type = static_cast<std::uint8_t>(update.compression_type.value_or(pdu::CompressionType::K8));
    // The decompressor takes the type in the low bits and the flags above them in one byte: flags
    // 0x20 with type 1 make 0x21.
    const auto flags = static_cast<std::uint8_t>(update.compression_flags->bits | type);
    // This runs before the check for a dropped sequence on purpose: bulk compression refers back
    // to earlier data, so ignored fragments must pass through as well to keep the history in step
    // with the server.
    auto result = bulk_decompressor->decompress(update.data, flags);
    if (!result)
      return std::unexpected(SessionError("FastPath bulk decompression", {SessionErrorKind::BulkDecompression{}})
                                 .with_source(result.error()));
    // The result ends with this block while fragment is used further down, so the bytes go into a
    // member, whose buffer is reused from call to call.
    decompressed_.assign(result->begin(), result->end());
    fragment = decompressed_;
    const auto total_in = bulk_decompressor->total_compressed();
    const auto total_out = bulk_decompressor->total_decompressed();
    // The ratio is uncompressed over compressed, so 300 bytes from 100 give 3.0; the test for zero
    // avoids a division by zero.
    logger()->debug(
        "Decompressed Fast-Path update fragment compressed_size={} decompressed_size={} compression_type={} "
        "compression_ratio={} total_compressed={} total_uncompressed={}",
        update.data.size(), decompressed_.size(), type,
        total_in == 0 ? 0.0 : static_cast<double>(total_out) / static_cast<double>(total_in), total_in, total_out);
  }

  CompleteData::Metadata metadata{
      update.update_code, update.fragmentation, update.compression_type,
      update.compression_flags ? std::optional<std::uint8_t>(update.compression_flags->bits) : std::nullopt};
  core::Bytes data;
  UpdateCode code = update.update_code;
  Fragmentation fragmentation = update.fragmentation;
  switch (update.fragmentation) {
    case Fragmentation::Single:
      complete_data_.check_data_is_empty();
      data = fragment;
      break;
    case Fragmentation::First:
      complete_data_.check_data_is_empty();
      // Nothing is reported for a First fragment; its bytes wait for the Last one.
      if (!complete_data_.open(fragment, metadata)) request_full_redraw();
      return {};
    case Fragmentation::Next:
    case Fragmentation::Last: {
      // This has to come before append_data, which would return an error because a dropped
      // sequence is not open.
      if (complete_data_.is_dropping()) {
        // The rest of a sequence that was too large: ignored up to its last fragment.
        if (update.fragmentation == Fragmentation::Last) complete_data_.end_dropping();
        return {};
      }
      const bool kept = TESSEL_TRY(complete_data_.append_data(fragment, metadata));
      if (!kept) {
        request_full_redraw();
        // If the fragment that passed the limit is itself the last, no other will arrive to end
        // the dropping, so it ends here.
        if (update.fragmentation == Fragmentation::Last) complete_data_.end_dropping();
        return {};
      }
      if (update.fragmentation == Fragmentation::Next) return {};
      // Code and fragmentation come from the first fragment, whose metadata opened the sequence,
      // so the log lines below show First for a reassembled update.
      code = complete_data_.metadata().update_code;
      fragmentation = complete_data_.metadata().fragmentation;
      data = complete_data_.take();
      break;
    }
  }

  if (code == UpdateCode::Synchronize) {
    // Carries nothing; some servers send one in every session.
    logger()->debug("Received Fast-Path synchronize update");
    out.push_back(UpdateKind{UpdateKind::None{}});
    return {};
  }
  // The body holds a variant, and a change of alternative destroys the old content. Separate
  // bodies for surface commands and bitmaps let decode_into refill the same alternative when
  // update types alternate.
  pdu::FastPathUpdate& body = code == UpdateCode::SurfaceCommands ? surface_update_
                              : code == UpdateCode::Bitmap        ? bitmap_update_
                                                                  : other_update_;
  if (auto read = pdu::FastPathUpdate::decode_into(data, code, body); !read) {
    const auto& kind = read.error().kind();
    const auto raw_code = static_cast<std::uint8_t>(code);
    // The framing was intact here, so the cursor already stands at the next update and the rest of
    // the packet is still processed, unlike after a truncated update above.
    if (const auto* short_body = kind.get<core::NotEnoughBytes>(); short_body && is_visual_code(raw_code)) {
      if (code == UpdateCode::Bitmap) request_full_redraw();
      logger()->warn(
          "Ignoring truncated Fast-Path visual update update_code={} fragmentation={} payload_length={} received={} "
          "expected={}",
          raw_code, fragmentation_name(fragmentation), data.size(), short_body->received, short_body->expected);
      out.push_back(UpdateKind{UpdateKind::None{}});
      return {};
    }
    // An invalid field is skipped for any update code, not just the visual ones, and does not
    // request a redraw.
    if (const auto* invalid = kind.get<core::InvalidField>()) {
      logger()->warn("Ignoring invalid Fast-Path update field={} reason={}", invalid->field, invalid->reason);
      out.push_back(UpdateKind{UpdateKind::None{}});
      return {};
    }
    return std::unexpected(SessionError("FastPathUpdate", {SessionErrorKind::Decode(std::move(read).error())}));
  }
  return handle_update(image, body, output, out);
}

SessionResult<void> Processor::handle_update(DecodedImage& image, const pdu::FastPathUpdate& update,
                                             core::WriteBuf& output, std::vector<UpdateKind>& out) {
  using U = pdu::FastPathUpdate;
  if (const auto* orders = std::get_if<U::Orders>(&update.value)) {
    logger()->trace("Received Fast-Path Orders update");
    // The bytes are copied into a vector of their own, because the packet and the reassembly
    // buffer are reused while the output waits to be consumed.
    out.push_back(UpdateKind{UpdateKind::Orders{std::vector<std::uint8_t>(orders->data.begin(), orders->data.end())}});
    return {};
  }
  if (const auto* bitmap = std::get_if<pdu::BitmapUpdateData>(&update.value)) {
    logger()->trace("Received bitmap update");
    return process_bitmap_update(image, *bitmap, out);
  }
  if (const auto* palette = std::get_if<U::Palette>(&update.value)) {
    logger()->trace("Received palette update");
    // Changes only the colour table and reports nothing; 8-bit surface bitmaps drawn afterwards
    // use the new colours.
    palette_.process_update(palette->data);
    return {};
  }
  if (const auto* surface = std::get_if<U::SurfaceCommands>(&update.value)) {
    logger()->trace("Received Surface Commands: {} pieces", surface->commands.size());
    out.push_back(TESSEL_TRY(process_surface_commands(image, surface->commands, output)));
    return {};
  }
  // Pointer updates are what remains, and std::get throws for anything else, so a new alternative
  // needs its branch above this line.
  return process_pointer_update(image, std::get<pdu::PointerUpdate>(update.value), out);
}

// Handles the commands in order and merges what they drew into one rectangle. Frame markers draw
// nothing, but the end of a frame is acknowledged to the server.
SessionResult<UpdateKind> Processor::process_surface_commands(DecodedImage& image,
                                                              const std::vector<pdu::SurfaceCommand>& commands,
                                                              core::WriteBuf& output) {
  std::optional<InclusiveRectangle> changed;
  for (const pdu::SurfaceCommand& command : commands) {
    if (const auto* marker = std::get_if<pdu::FrameMarkerPdu>(&command.value)) {
      const bool end = marker->frame_action == pdu::FrameAction::End;
      const std::uint32_t frame_id = marker->frame_id.value_or(0);
      logger()->trace("Frame marker: action {} with ID #{}", end ? "End" : "Begin", frame_id);
      if (end) {
        // Written into output at once, after the commands ahead of the marker have been drawn. A
        // marker without an id is acknowledged as frame 0.
        auto written = pdu::encode_share_data(user_channel_id_, io_channel_id_, share_id_,
                                              pdu::ShareDataPdu::frame_acknowledge(frame_id), output);
        if (!written)
          return std::unexpected(SessionError("encode error", {SessionErrorKind::Encode(std::move(written).error())}));
      }
      continue;
    }
    // The two commands are different types, so the first branch is cast to the common base; the
    // second then converts to it, and the reference binds to the command without a copy.
    const pdu::SurfaceBits& bits =
        std::holds_alternative<pdu::SetSurfaceBits>(command.value)
            ? static_cast<const pdu::SurfaceBits&>(std::get<pdu::SetSurfaceBits>(command.value))
            : std::get<pdu::StreamSurfaceBits>(command.value);
    const std::optional<InclusiveRectangle> drawn = TESSEL_TRY(draw_surface_bits(image, bits));
    // The union is the smallest rectangle around both: 0, 0, 3, 3 and 2, 2, 7, 5 give 0, 0, 7, 5.
    if (drawn) changed = changed ? changed->union_with(*drawn) : *drawn;
  }
  // If nothing was drawn, for example with frame markers alone, the region is the default
  // rectangle.
  return UpdateKind{UpdateKind::Region{changed.value_or(InclusiveRectangle{})}};
}

// An empty optional means that nothing was drawn and the session goes on; an error is passed up to
// the caller of process().
SessionResult<std::optional<InclusiveRectangle>> Processor::draw_surface_bits(DecodedImage& image,
                                                                              const pdu::SurfaceBits& bits) {
  const pdu::ExtendedBitmapDataPdu& bitmap = bits.extended_bitmap_data;
  const std::uint8_t codec_id = bitmap.codec_id;
  // An id outside these four is an error. Ids 10 and 11 are recognised but not drawn, so they get
  // a warning below instead.
  if (codec_id != 0 && codec_id != 3 && codec_id != 10 && codec_id != 11)
    return std::unexpected(reason("Fast-Path", fmt::format("unexpected codec ID: {:x}", codec_id)));
  logger()->trace("Surface bits codec_id={}", codec_id);

  const pdu::ExclusiveRectangle& dst = bits.destination;
  // The command gives exclusive edges while the image works with inclusive ones: left 10 and right
  // 20 become 10 to 19, with a source width of 10.
  const InclusiveRectangle destination{
      {dst.left, dst.top, static_cast<std::uint16_t>(dst.right - 1), static_cast<std::uint16_t>(dst.bottom - 1)}};
  const auto source_width = static_cast<std::uint16_t>(dst.right - dst.left);

  if (codec_id == 10 || codec_id == 11) {
    logger()->warn("Unsupported codec ID: {}", codec_id);
    return std::nullopt;
  }
  if (codec_id == 3) {
    std::optional<InclusiveRectangle> changed;
    core::ReadCursor cursor(bitmap.data);
    // One surface command can carry more than one piece of RemoteFX data, so decoding repeats
    // until the cursor is at its end.
    while (!cursor.is_empty()) {
      const std::size_t before = cursor.pos();
      const auto [frame_id, rect] = TESSEL_TRY(rfx_context_.decode(image, destination, cursor));
      static_cast<void>(frame_id);
      changed = changed ? changed->union_with(rect) : rect;
      // A decode that consumed nothing would repeat for ever, so the rest is given up and what was
      // drawn so far is still reported.
      if (cursor.pos() == before) {
        logger()->warn("RemoteFX data left undecoded: {} bytes", cursor.remaining());
        break;
      }
    }
    return changed;
  }

  // Checked ahead of the switch, so that its default case can only mean 32 bits per pixel.
  if (bitmap.bpp != 8 && bitmap.bpp != 15 && bitmap.bpp != 16 && bitmap.bpp != 24 && bitmap.bpp != 32) {
    logger()->warn("Unsupported surface CODEC_ID_NONE bpp: {}", bitmap.bpp);
    return std::nullopt;
  }
  SessionResult<InclusiveRectangle> applied = [&]() -> SessionResult<InclusiveRectangle> {
    switch (bitmap.bpp) {
      case 8:
        // The pixels are indexes into the table that the palette updates have set up so far.
        return image.apply_rgb8_with_palette(bitmap.data, destination, palette_.entries(), source_width);
      case 15:
        return image.apply_rgb15_bitmap(bitmap.data, destination, source_width);
      case 16:
        return image.apply_rgb16_bitmap(bitmap.data, destination, source_width);
      case 24:
        return image.apply_bgr24_bitmap(bitmap.data, destination, source_width);
      default:
        return image.apply_rgb32_bitmap(bitmap.data, PixelFormat::BgrX32, destination, source_width);
    }
  }();
  if (!applied) {
    // A payload whose length does not match the rectangle costs only this bitmap, and the redraw
    // repairs the area. Other image errors are passed on.
    if (applied.error().kind().is<SessionErrorKind::InvalidBitmapSourceLength>()) {
      logger()->warn("Ignoring surface bitmap with an invalid source length");
      request_full_redraw();
      return std::nullopt;
    }
    return std::unexpected(std::move(applied).error());
  }
  return *applied;
}

}  // namespace tessel::session::fast_path
