// Fast-path frames of real server sessions: every listed frame splits into its updates; the
// uncompressed RemoteFX session decodes fully.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "tessel/pdu/basic_output/fast_path.hpp"
#include "tessel/pdu/basic_output/test_helpers.hpp"
#include "tessel/pdu/pdu.hpp"

namespace tessel::pdu {
namespace {

using namespace tessel::pdu::testing;

// Each capture has two files under this path: the raw stream ending in `.server.bin` and the
// listing ending in `.pdus.txt`.
const std::string kCaptures = std::string(ORVEX_TEST_DATA_DIR) + "/captures/";

// The check is not fatal, so an unreadable file is recorded as a failure and yields an empty
// stream.
Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The offset counts from the start of the server's stream, and the length covers the whole frame
// with its header.
struct Frame {
  std::size_t offset;
  std::size_t length;
};

// The fast-path frames the capture's listing gives for the server's stream.
std::vector<Frame> listed_server_fast_path_frames(const std::string& name) {
  // A missing listing is not reported here; it gives an empty list, which `split_frames` rejects.
  std::ifstream in(kCaptures + name + ".pdus.txt");
  std::vector<Frame> frames;
  std::string line;
  bool server = false;
  while (std::getline(in, line)) {
    // Lines beginning with "== " are section headings that switch collection on or off, so client
    // frames are skipped until the next server heading.
    if (line.rfind("== ", 0) == 0) server = line.find("server->client") != std::string::npos;
    if (!server) continue;
    std::istringstream fields(line);
    std::size_t offset = 0, length = 0;
    std::string kind;
    // A heading does not start with a number, so it fails to parse here and adds no frame.
    if (fields >> offset >> length >> kind && kind == "fast-path") frames.push_back({offset, length});
  }
  return frames;
}

// Walks the whole stream with the framing layer's length detection; for fast-path frames the
// decoded header must give the same length. The walk must end exactly at the end of the stream.
std::vector<Frame> walk_fast_path_frames(const Bytes& stream) {
  std::vector<Frame> frames;
  core::ReadCursor c(stream);
  while (!c.is_empty()) {
    const std::size_t start = c.pos();
    auto info = find_size(c.peek_remaining());
    EXPECT_TRUE(info && *info) << "@" << start;
    // Stops when the size cannot be determined or runs past the end, since the walk could not
    // advance correctly. The bytes left over then also fail the check after the loop.
    if (!info || !*info || (*info)->length > c.remaining()) break;
    if ((*info)->framing == PduFraming::FastPath) {
      // A second cursor reads the header, so the outer one stays at the frame's start and can be
      // advanced by the full length below.
      core::ReadCursor frame(c.peek_remaining());
      auto h = FastPathHeader::decode(frame);
      EXPECT_TRUE(h) << "@" << start;
      if (h) {
        // After decoding, `frame.pos()` is the header's size, so the sum is the total frame
        // length.
        EXPECT_EQ(frame.pos() + h->data_length, (*info)->length) << "@" << start;
      }
      frames.push_back({start, (*info)->length});
    }
    c.advance((*info)->length);
  }
  EXPECT_TRUE(c.is_empty());
  return frames;
}

// Needed for comparing whole vectors of frames in `split_frames`.
bool operator==(const Frame& a, const Frame& b) { return a.offset == b.offset && a.length == b.length; }

// Splits every listed frame into its updates; each frame's header must account for its length.
// The updates point into `stream`.
std::vector<std::vector<FastPathUpdatePdu>> split_frames(const std::string& name, const Bytes& stream) {
  std::vector<std::vector<FastPathUpdatePdu>> out;
  const std::vector<Frame> listed = listed_server_fast_path_frames(name);
  EXPECT_FALSE(listed.empty()) << name;
  EXPECT_TRUE(walk_fast_path_frames(stream) == listed) << name;
  for (const Frame& f : listed) {
    // The cursor sees only this frame, so an update with too large a size fails instead of reading
    // into the next frame.
    core::ReadCursor c(core::Bytes(stream).subspan(f.offset, f.length));
    auto h = FastPathHeader::decode(c);
    EXPECT_TRUE(h) << name << " @" << f.offset;
    if (!h) continue;
    EXPECT_EQ(c.pos() + h->data_length, f.length) << name << " @" << f.offset;
    EXPECT_TRUE(h->flags.is_empty());
    std::vector<FastPathUpdatePdu> updates;
    while (!c.is_empty()) {
      auto u = FastPathUpdatePdu::decode(c);
      EXPECT_TRUE(u) << name << " @" << f.offset << ": " << u.error().debug();
      // Without this, a failed update could keep the loop running on a cursor that is not at an
      // update boundary.
      if (!u) break;
      updates.push_back(*u);
    }
    out.push_back(std::move(updates));
  }
  return out;
}

// First, Next..., Last or Single, never interleaved.
void expect_well_formed_fragments(const std::vector<std::vector<FastPathUpdatePdu>>& frames) {
  // True while a First has been seen without its Last. It is kept across frames because the pieces
  // of one update may be spread over several.
  bool open = false;
  for (const auto& frame : frames) {
    for (const FastPathUpdatePdu& u : frame) {
      switch (u.fragmentation) {
        case Fragmentation::Single:
        case Fragmentation::First:
          EXPECT_FALSE(open);
          // First opens a sequence; Single leaves it closed.
          open = u.fragmentation == Fragmentation::First;
          break;
        case Fragmentation::Next:
        case Fragmentation::Last:
          EXPECT_TRUE(open);
          // Next keeps the sequence open and Last closes it.
          open = u.fragmentation == Fragmentation::Next;
          break;
      }
    }
  }
  // The capture must not end in the middle of an update.
  EXPECT_FALSE(open);
}

TEST(FastPathCapture, ShadowBitmapSessionsAreBulkCompressed) {
  for (const char* name : {"shadow-rdp-bpp16", "shadow-rdp-bpp32"}) {
    const Bytes stream = read_file(kCaptures + name + ".server.bin");
    const auto frames = split_frames(name, stream);
    EXPECT_GE(frames.size(), 20u) << name;
    // Counted so that the fragment check below is known to meet real fragments; a capture made of
    // Single updates alone would satisfy it trivially.
    std::size_t fragmented = 0;
    for (const auto& frame : frames) {
      ASSERT_FALSE(frame.empty());
      for (const FastPathUpdatePdu& u : frame) {
        EXPECT_EQ(u.update_code, UpdateCode::Bitmap);
        EXPECT_EQ(u.compression_type, CompressionType::Rdp61);
        EXPECT_EQ(u.compression_flags, CompressionFlags::COMPRESSED);
        if (u.fragmentation != Fragmentation::Single) ++fragmented;
      }
    }
    EXPECT_GT(fragmented, 0u) << name;
    expect_well_formed_fragments(frames);
  }
}

TEST(FastPathCapture, XrdpPointerUpdates) {
  for (const char* name : {"xrdp-tls-login-bpp32", "xrdp-tls-user-bpp16"}) {
    const Bytes stream = read_file(kCaptures + name + ".server.bin");
    const auto frames = split_frames(name, stream);
    ASSERT_GE(frames.size(), 3u) << name;
    // A synchronize update (which the dispatcher refuses), then new pointers, MPPC-compressed.
    ASSERT_EQ(frames[0].size(), 1u);
    EXPECT_EQ(frames[0][0].update_code, UpdateCode::Synchronize);
    EXPECT_TRUE(frames[0][0].data.empty());
    EXPECT_TRUE(fails_invalid(FastPathUpdate::decode_with_code(frames[0][0].data, frames[0][0].update_code),
                              "updateCode", "unsupported fast-path update code"));
    // Only the first pointer update is held to this exact flag set; the loop below asks just for
    // COMPRESSED, as later updates may carry other flags.
    EXPECT_EQ(frames[1][0].compression_flags, CompressionFlags::COMPRESSED | CompressionFlags::AT_FRONT);
    // Frame 0 is the synchronize update checked above, so the pointer frames start at 1.
    for (std::size_t i = 1; i < frames.size(); ++i) {
      ASSERT_EQ(frames[i].size(), 1u);
      EXPECT_EQ(frames[i][0].update_code, UpdateCode::NewPointer);
      EXPECT_EQ(frames[i][0].fragmentation, Fragmentation::Single);
      EXPECT_EQ(frames[i][0].compression_type, CompressionType::K64);
      EXPECT_TRUE(frames[i][0].compression_flags->contains(CompressionFlags::COMPRESSED));
    }
  }
}

TEST(FastPathCapture, RemoteFxSurfaceCommandsDecode) {
  const Bytes stream = read_file(kCaptures + "shadow-rdp-rfx.server.bin");
  const auto frames = split_frames("shadow-rdp-rfx", stream);
  EXPECT_EQ(frames.size(), 16u);
  expect_well_formed_fragments(frames);

  // Join fragments and decode each complete update.
  std::vector<SurfaceCommand> commands;
  // The decoded commands point into these bytes, so each body must outlive the checks at the end
  // of the test.
  std::vector<Bytes> bodies;  // joined bodies, kept while their commands are inspected
  bodies.reserve(64);
  Bytes joined;
  for (const auto& frame : frames) {
    for (const FastPathUpdatePdu& u : frame) {
      EXPECT_FALSE(u.compression_type);
      ASSERT_EQ(u.update_code, UpdateCode::SurfaceCommands);
      joined.insert(joined.end(), u.data.begin(), u.data.end());
      // First and Next wait for more data; Single and Last complete the update and fall through to
      // decoding.
      if (u.fragmentation == Fragmentation::First || u.fragmentation == Fragmentation::Next) continue;
      bodies.push_back(std::move(joined));
      // A moved-from container has unspecified contents, so it is cleared before the next update
      // is gathered.
      joined.clear();
      // Decodes the stored body and not `u.data`, which may be only the last piece.
      auto update = FastPathUpdate::decode_with_code(bodies.back(), u.update_code);
      ASSERT_TRUE(update) << update.error().debug();
      // `update` ends with this iteration, so its commands are moved out; their pixel data still
      // lies in `bodies`.
      for (SurfaceCommand& c : std::get<FastPathUpdate::SurfaceCommands>(update->value).commands)
        commands.push_back(std::move(c));
    }
  }

  // Ten frames, each: begin marker, one RemoteFX stream surface bits command, end marker.
  ASSERT_EQ(commands.size(), 30u);
  // Frame 4, for example, uses commands 12, 13 and 14. Marker ids start at 1, hence `frame + 1` in
  // the checks.
  for (std::uint32_t frame = 0; frame < 10; ++frame) {
    const auto* begin = std::get_if<FrameMarkerPdu>(&commands[3 * frame].value);
    const auto* bits = std::get_if<StreamSurfaceBits>(&commands[3 * frame + 1].value);
    const auto* end = std::get_if<FrameMarkerPdu>(&commands[3 * frame + 2].value);
    ASSERT_TRUE(begin && bits && end) << frame;
    EXPECT_EQ(*begin, (FrameMarkerPdu{FrameAction::Begin, frame + 1}));
    EXPECT_EQ(*end, (FrameMarkerPdu{FrameAction::End, frame + 1}));
    EXPECT_EQ(bits->destination, (ExclusiveRectangle{{0, 0, 1024, 768}}));
    const ExtendedBitmapDataPdu& ex = bits->extended_bitmap_data;
    EXPECT_EQ(ex.codec_id, 3);
    EXPECT_EQ(ex.bpp, 32);
    EXPECT_EQ(ex.width, 1024);
    EXPECT_EQ(ex.height, 768);
    EXPECT_FALSE(ex.header);
    EXPECT_GT(ex.data.size(), 4000u);
  }
  // Command 1 is the surface bits of the first frame. An exact size would expose a fragment lost
  // or added twice in joining.
  EXPECT_EQ(std::get<StreamSurfaceBits>(commands[1].value).extended_bitmap_data.data.size(), 53431u);
}

}  // namespace
}  // namespace tessel::pdu
