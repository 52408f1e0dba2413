// GCC user data blocks and the conference create records.
#include "tessel/pdu/gcc.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessel/core/core.hpp"
#include "tessel/pdu/gcc/conference_create.hpp"
#include "tessel/pdu/test_support.hpp"

namespace tessel::pdu {
namespace {

using V = std::vector<std::uint8_t>;

// A failed encoding is recorded as a test failure and gives an empty vector, so the calling test
// carries on. The error text is only asked for when there is an error.
template <class T>
V enc(const T& record) {
  auto r = core::encode_vec(record);
  EXPECT_TRUE(r) << r.error().to_string();
  return r ? *r : V{};
}

// Gives "ok" when encoding succeeds, so a record that was wrongly accepted shows up as a plain
// text mismatch.
template <class T>
std::string enc_err(const T& record) {
  auto r = core::encode_vec(record);
  return r ? std::string("ok") : r.error().to_string();
}

// Builds the 4-byte block header by hand, independently of the encoder under test. Both fields are
// little-endian and the length counts the header: type 0x0C05 with body {1, 2} becomes 05 0C 06 00
// 01 02.
V block(std::uint16_t type, V body) {
  V out{std::uint8_t(type), std::uint8_t(type >> 8), std::uint8_t(body.size() + 4),
        std::uint8_t((body.size() + 4) >> 8)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

V cat(std::initializer_list<V> parts) {
  V out;
  for (const V& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The client core data of the protocol documents' connect-initial example.
ClientCoreData example_core() {
  // The fields after connection type and selected protocol stay unset, so the body ends there: 128
  // fixed bytes and 84 optional ones, 212 in all.
  ClientCoreData core;
  core.version = RdpVersion::V5_PLUS;
  core.desktop_width = 1280;
  core.desktop_height = 1024;
  core.color_depth = ColorDepth::Bpp8;
  core.keyboard_layout = 0x409;
  core.client_build = 3790;
  core.client_name = "ELTONS-DEV2";
  core.keyboard_type = KeyboardType::IbmEnhanced;
  core.keyboard_functional_keys_count = 12;
  auto& o = core.optional_data;
  o.post_beta2_color_depth = ColorDepth::Bpp8;
  o.client_product_id = 1;
  o.serial_number = 0;
  o.high_color_depth = HighColorDepth::Bpp24;
  o.supported_color_depths = SupportedColorDepths(0x7);
  o.early_capability_flags = ClientEarlyCapabilityFlags::SUPPORT_ERR_INFO_PDU;
  o.dig_product_id = "69712-783-0357974-42714";
  o.connection_type = ConnectionType::NotUsed;
  o.server_selected_protocol = SecurityProtocol();
  return core;
}

// The caller must keep at + n within v; the range is not checked here.
V slice(const V& v, std::size_t at, std::size_t n) { return V(v.begin() + at, v.begin() + at + n); }

TEST(ClientBlocks, MatchTheConnectInitialExample) {
  const V dump = testing::example("4.1.3-client-mcs-connect-initial-gcc-create-request.partial.hex");
  // The example orders its blocks core, cluster, security, network; each block is compared alone.
  const std::size_t core_at = 0x84;
  // Sized exactly, 4 header bytes and the 212-byte body, so an encoder that needs more room fails
  // instead of writing on.
  V core(4 + 212);
  core::WriteCursor c(core);
  ASSERT_TRUE(UserDataHeader::encode(c, block_type::kClientCore, example_core()));
  EXPECT_EQ(core, slice(dump, core_at, 216));

  // From here the test's own block helper supplies the header, and only the body comes from the
  // encoder.
  const V cluster = block(block_type::kClientCluster,
                          enc(ClientClusterData{RedirectionFlags::REDIRECTION_SUPPORTED, RedirectionVersion::V4, 0}));
  EXPECT_EQ(cluster, slice(dump, core_at + 216, 12));
  // 0x1B offers all four methods at once.
  const V security = block(block_type::kClientSecurity, enc(ClientSecurityData{EncryptionMethod(0x1B), 0}));
  EXPECT_EQ(security, slice(dump, core_at + 228, 12));
  // The network block up to where the dump is cut.
  const V network = block(block_type::kClientNetwork,
                          enc(ClientNetworkData{{ChannelDef{ChannelName("rdpdr"), {}}, ChannelDef{}, ChannelDef{}}}));
  // Twelve bytes cover the block header, the channel count and the first four letters of "rdpdr".
  // The two empty channels are still needed, since they bring the count to 3 and the block length
  // to 4 + 4 + 3 * 12 = 44.
  EXPECT_EQ(slice(network, 0, 12), slice(dump, core_at + 240, 12));
  // The conference create header, except the connect PDU length, which the example counts with
  // the user data length bytes.
  const std::size_t gcc_at = 0x6D;
  // Seven bytes, then the two length bytes that are passed over, then fourteen more: 23 in all,
  // which ends exactly where the core block starts (0x6D + 23 = 0x84).
  EXPECT_EQ(slice(dump, gcc_at, 7), (V{0x00, 0x05, 0x00, 0x14, 0x7C, 0x00, 0x01}));
  // The last two bytes are the user data length with the top bit set as a marker: 0x11C = 284, the
  // sum of the four blocks, 216 + 12 + 12 + 44.
  EXPECT_EQ(slice(dump, gcc_at + 9, 14),
            (V{0x00, 0x08, 0x00, 0x10, 0x00, 0x01, 0xC0, 0x00, 0x44, 0x75, 0x63, 0x61, 0x81, 0x1C}));
}

TEST(ClientCoreData, SizesAndTextFields) {
  ClientCoreData core;
  // With no optional field set, only the fixed part counts.
  EXPECT_EQ(core.size(), 128u);
  // Two optional 16-bit fields add 4 bytes to the 128.
  core.optional_data.post_beta2_color_depth = ColorDepth::Bpp24;
  core.optional_data.client_product_id = 1;
  EXPECT_EQ(core.size(), 132u);
  ClientCoreData full = example_core();
  auto& o = full.optional_data;
  // Fills the rest of the tail. These five fields take 4 + 4 + 2 + 4 + 4 = 18 bytes on top of the
  // example's 212, hence 230.
  o.desktop_physical_width = 1;
  o.desktop_physical_height = 2;
  o.desktop_orientation = 0;
  o.desktop_scale_factor = 100;
  o.device_scale_factor = 100;
  o.connection_type = ConnectionType::Lan;
  EXPECT_EQ(full.size(), 230u);
  const V bytes = enc(full);
  ASSERT_EQ(bytes.size(), 230u);
  // Connection type sits 78 bytes into the tail, after fields of 2, 2, 4, 2, 2, 2 and 64 bytes. It
  // is a single byte, followed by a zero pad byte.
  EXPECT_EQ(slice(bytes, 128 + 78, 2), (V{0x06, 0x00}));

  // Names are cut to 15 UTF-16 units and always end with a zero unit.
  core.client_name = "ABCDEFGHIJKLMNOPQRSTUV";
  // The name starts at offset 20, after the version, desktop size, colour depth, SAS sequence,
  // keyboard layout and build, and fills 32 bytes, or 16 UTF-16 units.
  V name = slice(enc(core), 20, 32);
  // Byte 28 begins the fifteenth unit, and O is the fifteenth letter: the last one kept.
  EXPECT_EQ(name[28], 'O');
  EXPECT_EQ(slice(name, 30, 2), (V{0, 0}));
  core.client_name = "";
  // An empty name still fills its field, so the fields behind it do not move.
  EXPECT_EQ(slice(enc(core), 20, 32), V(32, 0));
  // A character outside the BMP that does not fit whole is left out rather than split.
  core.client_name = std::string(14, 'a') + "\U0001F600";
  name = slice(enc(core), 20, 32);
  // The fourteen letters end with the unit at byte 26. One unit is left before the terminator, but
  // the emoji needs a surrogate pair, so the last two units are both zero.
  EXPECT_EQ(name[26], 'a');
  EXPECT_EQ(slice(name, 28, 4), (V{0, 0, 0, 0}));
}

TEST(ClientCoreData, GapsInTheTailAreRefused) {
  ClientCoreData core;
  // The tail has no presence markers; a reader tells fields apart by position and total length.
  // Setting the second field without the first would therefore be read back as the first.
  core.optional_data.client_product_id = 1;
  EXPECT_EQ(enc_err(core),
            "[tessel_pdu::gcc::core_data::client::ClientCoreOptionalData::encode] invalid `postBeta2ColorDepth` at "
            "offset 128: postBeta2ColorDepth must be present");
  ClientCoreData late = example_core();
  // Leaves the physical size, orientation and desktop scale unset in front of a field that is set.
  // The error names the direct predecessor, the desktop scale.
  late.optional_data.device_scale_factor = 100;
  V out(late.size());
  // Uses its own cursor rather than enc_err, because the position after the failure is checked as
  // well.
  core::WriteCursor c(out);
  auto e = late.encode(c);
  ASSERT_FALSE(e);
  EXPECT_STREQ(e.error().kind().get<core::InvalidField>()->field, "desktopScaleFactor");
  EXPECT_EQ(c.pos(), 128u + 84u);  // the earlier fields are written
}

TEST(ServerCoreData, OptionalFieldsByBodyLength) {
  // Version 0x00080004, then requested protocols 3, then early capability flags 1, each a
  // little-endian 32-bit value. The cases below cut this one body at different lengths.
  const V body{0x04, 0x00, 0x08, 0x00, 0x03, 0, 0, 0, 0x01, 0, 0, 0};
  struct Case {
    std::size_t len;
    bool protocols;
    bool flags;
  };
  // Length 10 is the odd one: two bytes follow the protocols, too few for the flags. The body is
  // accepted with the flags absent, not refused.
  for (const Case& k : {Case{4, false, false}, Case{8, true, false}, Case{10, true, false}, Case{12, true, true}}) {
    SCOPED_TRACE(k.len);
    auto d = core::decode<ServerCoreData>(core::Bytes(body.data(), k.len));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->version, RdpVersion::V5_PLUS);
    EXPECT_EQ(d->optional_data.client_requested_protocols.has_value(), k.protocols);
    EXPECT_EQ(d->optional_data.early_capability_flags.has_value(), k.flags);
  }
  // The version is mandatory, so three bytes fail and the error asks for all four.
  auto short_body = core::decode<ServerCoreData>(core::Bytes(body.data(), 3));
  ASSERT_FALSE(short_body);
  EXPECT_EQ(short_body.error().kind().get<core::NotEnoughBytes>()->expected, 4u);
}

TEST(OtherBlocks, Encodings) {
  // A 32-bit count, then 12 bytes per channel: the name padded with zeros to 8 bytes and the
  // options as a little-endian 32-bit value, here 0x00800000.
  EXPECT_EQ(enc(ClientNetworkData{{ChannelDef{ChannelName("cliprdr"), ChannelOptions::COMPRESS_RDP}}}),
            (V{1, 0, 0, 0, 0x63, 0x6C, 0x69, 0x70, 0x72, 0x64, 0x72, 0x00, 0x00, 0x00, 0x80, 0x00}));
  // Flags and version share the first 32-bit value, 0x0D; the 7 follows in a value of its own.
  EXPECT_EQ(enc(ClientClusterData{RedirectionFlags::REDIRECTION_SUPPORTED, RedirectionVersion::V4, 7}),
            (V{0x0D, 0, 0, 0, 7, 0, 0, 0}));
  // A monitor left of the primary one has negative edges, written in two's complement: -1920 is
  // 0xFFFFF880, low byte first.
  EXPECT_EQ(slice(enc(Monitor{-1920, 0, -1, 1079, MonitorFlags::PRIMARY}), 0, 4), (V{0x80, 0xF8, 0xFF, 0xFF}));
  // Offset 8 lies behind the two 32-bit physical sizes. Portrait is sent as its angle, 0x5A = 90.
  EXPECT_EQ(slice(enc(ExtendedMonitorInfo{1, 2, MonitorOrientation::Portrait, 100, 100}), 8, 4), (V{0x5A, 0, 0, 0}));
  // Sixteen monitors of 20 bytes each are the most that is accepted; the next check takes one
  // more.
  EXPECT_EQ(enc(ClientMonitorData{std::vector<Monitor>(16)}).size(), 8u + 320u);

  // Lists the protocol cannot carry would make the count and the block length disagree.
  EXPECT_EQ(enc_err(ClientMonitorData{std::vector<Monitor>(17)}),
            "[tessel_pdu::gcc::monitor_data::ClientMonitorData::encode] invalid `nMonitors`: too many monitors");
  EXPECT_NE(enc_err(ClientMonitorExtendedData{std::vector<ExtendedMonitorInfo>(17)}).find("invalid `nMonitors`"),
            std::string::npos);
  // The same limit of 16, behind a 12-byte fixed part instead of 8.
  EXPECT_EQ(enc(ClientMonitorExtendedData{std::vector<ExtendedMonitorInfo>(16)}).size(), 12u + 320u);
  // Channels stop at 31, checked from both sides: 32 fail, and 31 encode to the count plus 12
  // bytes each.
  EXPECT_NE(enc_err(ClientNetworkData{std::vector<ChannelDef>(32)}).find("invalid `channelCount`"), std::string::npos);
  EXPECT_EQ(enc(ClientNetworkData{std::vector<ChannelDef>(31)}).size(), 4u + 31u * 12u);
}

TEST(ServerSecurityData, Decode) {
  // Method and level both zero end the body at once, so eight bytes are complete and neither
  // random nor certificate is set.
  auto none = core::decode<ServerSecurityData>(V(8, 0));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, ServerSecurityData::no_security());

  // Method 2, level 2, a random length of 32 and a certificate length of 3. Both lengths come
  // before the data of either, so the 32 random bytes and the certificate are appended afterwards.
  V with_cert{0x02, 0, 0, 0, 0x02, 0, 0, 0, 32, 0, 0, 0, 3, 0, 0, 0};
  with_cert.resize(with_cert.size() + 32, 0xAA);
  with_cert.insert(with_cert.end(), {1, 2, 3});
  auto full = core::decode<ServerSecurityData>(with_cert);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->encryption_level, EncryptionLevel::ClientCompatible);
  EXPECT_EQ(full->server_cert, (V{1, 2, 3}));
  // The fixed 8 bytes, a length and 32 bytes for the random, and a length and 3 bytes for the
  // certificate: 51.
  EXPECT_EQ(full->size(), 8u + 36u + 7u);

  struct Case {
    V bytes;
    std::string text;
  };
  const std::string ctx = "[tessel_pdu::gcc::security_data::ServerSecurityData::decode] ";
  // Each case gets past the checks before its own, so together they pin the order of the checks.
  // The offset is the position after the refused field: 4, 8, 12 and 16. The last case has a
  // certificate length of 0x0401 = 1025, one over the limit, and is refused for that although the
  // random is missing too.
  const Case cases[] = {
      {{0x02, 0, 0, 0, 0, 0, 0, 0},
       ctx + "not enough bytes provided to decode at offset 8: received 0 bytes, expected 8 bytes"},
      {{0x04, 0, 0, 0, 0, 0, 0, 0}, ctx + "invalid `encryptionMethod` at offset 4: invalid encryption method"},
      {{0, 0, 0, 0, 5, 0, 0, 0}, ctx + "invalid `encryptionLevel` at offset 8: invalid encryption level"},
      {{0x02, 0, 0, 0, 2, 0, 0, 0, 31, 0, 0, 0, 0, 0, 0, 0},
       ctx + "invalid `serverRandomLen` at offset 12: Invalid server random length"},
      {{0x02, 0, 0, 0, 2, 0, 0, 0, 32, 0, 0, 0, 0x01, 0x04, 0, 0},
       ctx + "invalid `serverCetLen` at offset 16: Invalid server certificate length"},
  };
  for (const Case& k : cases) EXPECT_EQ(core::decode<ServerSecurityData>(k.bytes).error().to_string(), k.text);
}

TEST(ServerNetworkData, PadIsOptional) {
  // I/O channel 0x03EB = 1003, a count of 3 and three channel ids take 10 bytes; with an odd
  // count, two pad bytes round the body up to 12.
  const V padded{0xEB, 0x03, 3, 0, 0xEC, 0x03, 0xED, 0x03, 0xEE, 0x03, 0, 0};
  // Runs once with the pad and once without. The cursor must end at zero remaining both times, so
  // a pad that is present has to be consumed.
  for (std::size_t len : {padded.size(), padded.size() - 2}) {
    core::ReadCursor c(core::Bytes(padded.data(), len));
    auto d = ServerNetworkData::decode(c);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->io_channel, 1003);
    EXPECT_EQ(d->channel_ids, (std::vector<std::uint16_t>{1004, 1005, 1006}));
    EXPECT_EQ(c.remaining(), 0u);
  }
  // A count larger than the body is refused without reading past it.
  EXPECT_EQ(core::decode<ServerNetworkData>(V{0xEB, 0x03, 0xFF, 0xFF, 0, 0})
                .error()
                .kind()
                .get<core::NotEnoughBytes>()
                ->expected,
            2u * 0xFFFF);
}

// The smallest accepted bodies for the three required blocks: a version alone, a channel id with a
// zero count, and no encryption. With headers they take 8, 8 and 12 bytes.
V server_core() { return block(block_type::kServerCore, {0x04, 0x00, 0x08, 0x00}); }
V server_net() { return block(block_type::kServerNetwork, {0xEB, 0x03, 0x00, 0x00}); }
V server_sec() { return block(block_type::kServerSecurity, V(8, 0)); }

TEST(ServerGccBlocks, Decode) {
  auto in_order = core::decode<ServerGccBlocks>(cat({server_core(), server_sec(), server_net()}));
  // Blocks are recognised by type, so their order must not affect the result.
  auto reordered = core::decode<ServerGccBlocks>(cat({server_net(), server_sec(), server_core()}));
  ASSERT_TRUE(in_order);
  ASSERT_TRUE(reordered);
  EXPECT_EQ(*in_order, *reordered);
  EXPECT_FALSE(in_order->message_channel);

  // Unknown and client types are skipped; a repeated block replaces the earlier one.
  auto extra =
      core::decode<ServerGccBlocks>(cat({server_core(), block(0x0C05, {1, 2}), block(0xC001, {1}),
                                         block(block_type::kServerCore, {0x05, 0x00, 0x08, 0x00}), server_net(),
                                         server_sec(), block(block_type::kServerMessageChannel, {0xF0, 0x03}),
                                         block(block_type::kServerMultiTransport, {0x01, 0x03, 0, 0})}));
  // The version tells which core block won: the later one starts with 05 and the first with 04.
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->core.version.value, 0x00080005u);
  EXPECT_EQ(extra->message_channel->mcs_message_channel_id, 1008);
  EXPECT_EQ(extra->multi_transport_channel->flags.bits, 0x301u);

  const std::string ctx = "[tessel_pdu::gcc::ServerGccBlocks::decode] ";
  // Absence can only be known once the input is used up, so the offset is 16, the end of the two
  // 8-byte blocks.
  EXPECT_EQ(core::decode<ServerGccBlocks>(cat({server_core(), server_net()})).error().to_string(),
            ctx + "invalid `security` at offset 16: required GCC security is absent");
  // With everything missing, core is the block reported.
  EXPECT_EQ(core::decode<ServerGccBlocks>(V{}).error().to_string(),
            ctx + "invalid `core` at offset 0: required GCC core is absent");
  // A block length of 4 covers the header alone and is refused once the header has been read,
  // hence offset 4.
  EXPECT_EQ(core::decode<ServerGccBlocks>(V{0x01, 0x0C, 0x04, 0x00}).error().to_string(),
            "[tessel_pdu::gcc::UserDataHeader::decode_raw] invalid `blockLen` at offset 4: invalid UserDataHeader "
            "length");
  // One byte where the channel id needs two. Core, security and network are missing as well, but
  // the error inside the block ends decoding first, and its context names the inner decoder.
  auto short_message_channel = core::decode<ServerGccBlocks>(block(block_type::kServerMessageChannel, {0xF0}));
  ASSERT_FALSE(short_message_channel);
  EXPECT_STREQ(short_message_channel.error().context(),
               "tessel_pdu::gcc::message_channel_data::ServerMessageChannelData::decode");
}

TEST(ConferenceCreateRequest, Header) {
  // Default blocks encode only core, 4 + 128 bytes, and security, 4 + 8, which makes 144.
  ClientGccBlocks blocks;
  ASSERT_EQ(blocks.size(), 144u);
  auto request = ConferenceCreateRequest::create(blocks);
  ASSERT_TRUE(request);
  const V bytes = enc(*request);
  EXPECT_EQ(bytes.size(), 144u + 23u);
  // The two marked lengths depend on the blocks. 0x80 0x90 is the user data, 144 bytes. 0x80 0x9C
  // is 156: the 158 bytes that follow it, less the two bytes of the user data length.
  EXPECT_EQ(slice(bytes, 0, 23), (V{0x00, 0x05, 0x00, 0x14, 0x7C, 0x00, 0x01, 0x80, 0x9C, 0x00, 0x08, 0x00,
                                    0x10, 0x00, 0x01, 0xC0, 0x00, 0x44, 0x75, 0x63, 0x61, 0x80, 0x90}));
  EXPECT_EQ(slice(bytes, 23, 144), enc(blocks));
}

TEST(ClientGccBlocks, MultitransportBeforeMonitorExtended) {
  ClientGccBlocks blocks;
  // Set in the opposite order to the expected output, and types 0xC00A and 0xC008 are not in
  // numeric order either, so the sequence can only come from the encoder.
  blocks.monitor_extended.emplace();
  blocks.multi_transport_channel = MultiTransportChannelData{MultiTransportFlags::TRANSPORT_TYPE_UDP_FECR};
  const V bytes = enc(blocks);
  // The optional blocks start at 144, after core and security.
  EXPECT_EQ(slice(bytes, 144, 8), (V{0x0A, 0xC0, 0x08, 0x00, 0x01, 0, 0, 0}));
  // With no monitors the extended block is its header and the 12-byte fixed part, 16 bytes.
  EXPECT_EQ(slice(bytes, 152, 4), (V{0x08, 0xC0, 0x10, 0x00}));
}

}  // namespace
}  // namespace tessel::pdu
