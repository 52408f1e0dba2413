// Client info, save session info, set error info and message-channel records.
#include <gtest/gtest.h>

#include "tessel/core/core.hpp"
#include "tessel/pdu/rdp/autodetect.hpp"
#include "tessel/pdu/rdp/client_info.hpp"
#include "tessel/pdu/rdp/heartbeat.hpp"
#include "tessel/pdu/rdp/multitransport.hpp"
#include "tessel/pdu/rdp/server_error_info.hpp"
#include "tessel/pdu/rdp/session_info.hpp"

namespace tessel::pdu {
namespace {

using V = std::vector<std::uint8_t>;

// Joins byte groups so that expected records can be written one wire section at a time.
V concat(std::initializer_list<V> parts) {
  V out;
  for (const V& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

template <class E>
const core::InvalidField* invalid(const E& e) {
  // `template` is needed because the type of `e` depends on `E`; without it the `<` would be
  // parsed as less-than.
  return e.kind().template get<core::InvalidField>();
}

// The smallest useful record: only the user name has text. The `unicode` argument sets the flag
// that switches the string width.
ClientInfo basic_info(bool unicode) {
  ClientInfo info;
  info.credentials.username = "abc";
  info.flags = unicode ? ClientInfoFlags::UNICODE : ClientInfoFlags();
  info.extra_info.address = "";
  info.extra_info.dir = "";
  return info;
}

TEST(ClientInfo, EncodesUnicodeAndSingleByteStrings) {
  ClientInfoPdu pdu{BasicSecurityHeader{BasicSecurityHeaderFlags::INFO_PKT}, basic_info(true)};
  pdu.client_info.code_page = 0x0409;
  // The user name counts as 6 bytes, without its terminator, yet the strings section carries one
  // for each of the five strings: 6 + 5 * 2 = 16 bytes. The lengths in the extended part do
  // include the terminator, so an empty string there counts as 2.
  const V expected_unicode = concat({
      {0x40, 0x00, 0x00, 0x00},                                   // security header
      {0x09, 0x04, 0, 0},                                         // code page
      {0x10, 0, 0, 0},                                            // flags
      {0, 0, 6, 0, 0, 0, 0, 0, 0, 0},                             // cbDomain .. cbWorkingDir
      {0, 0, 'a', 0, 'b', 0, 'c', 0, 0, 0, 0, 0, 0, 0, 0, 0},     // strings
      {0x02, 0x00, 0x02, 0x00, 0, 0, 0x02, 0x00, 0, 0},           // extended info, empty
  });
  EXPECT_EQ(*core::encode_vec(pdu), expected_unicode);
  EXPECT_EQ(pdu.size(), expected_unicode.size());

  ClientInfo ansi = basic_info(false);
  ansi.credentials.username = "é";
  // There is no security header here, since the inner record is encoded alone. The letter takes
  // two bytes, 0xC3 0xA9, so its length is 2, and terminators shrink to one byte: the strings take
  // 7 bytes and an empty extended string counts as 1.
  const V expected_ansi = concat({
      {0, 0, 0, 0, 0, 0, 0, 0},
      {0, 0, 2, 0, 0, 0, 0, 0, 0, 0},
      {0, 0xC3, 0xA9, 0, 0, 0, 0},
      {0x02, 0x00, 0x01, 0x00, 0, 0x01, 0x00, 0},
  });
  EXPECT_EQ(*core::encode_vec(ansi), expected_ansi);
}

TEST(ClientInfo, CompressionLevelAndOptionalTail) {
  ClientInfo info = basic_info(true);
  info.flags = ClientInfoFlags::COMPRESSION | ClientInfoFlags::UNICODE;
  info.compression_type = CompressionType::Rdp61;
  auto bytes = *core::encode_vec(info);
  // The flags follow the 4-byte code page. 0x690 is the Unicode bit 0x10 plus 0x680 for
  // compression and its type.
  EXPECT_EQ(bytes[4] | (bytes[5] << 8), 0x690);

  TimezoneInfo tz;
  // Longer than the field on purpose: 32 of the 40 letters fit into its 64 bytes.
  tz.standard_name = std::string(40, 'x');
  tz.daylight_name = "abc";
  tz.standard_date.time = SystemTime{Month::March, DayOfWeek::Sunday, DayOfWeekOccurrence::Last, 2, 0, 0, 0};
  auto with_tz = ExtendedClientOptionalInfoBuilder().timezone(tz).build();
  auto tz_bytes = *core::encode_vec(with_tz);
  // 4 + 64 + 16 + 4 + 64 + 16 + 4 = 172: three 4-byte values around two pairs of name and date.
  ASSERT_EQ(tz_bytes.size(), 172u);
  EXPECT_EQ(tz_bytes[4 + 62], 'x') << "32 units kept, no terminator";
  EXPECT_EQ(tz_bytes[4 + 64], 0) << "wYear";
  EXPECT_EQ(tz_bytes[4 + 66], 3) << "March";
  // Skips the first 4-byte value, the standard name, its date and the next 4-byte value, which
  // gives offset 88.
  const std::size_t daylight = 4 + 64 + 16 + 4;
  EXPECT_EQ(tz_bytes[daylight + 4], 'c');
  // "abc" fills 6 of the 64 bytes, so the other 58 must be zero.
  EXPECT_EQ(V(tz_bytes.begin() + daylight + 6, tz_bytes.begin() + daylight + 64), V(58, 0));
  EXPECT_EQ(V(tz_bytes.begin() + daylight + 64, tz_bytes.begin() + daylight + 80), V(16, 0)) << "absent date";

  // The session id and the performance flags add 4 bytes each to the 172.
  auto three = ExtendedClientOptionalInfoBuilder().timezone(tz).session_id(1).performance_flags({}).build();
  EXPECT_EQ(core::encode_vec(three)->size(), 180u);
  ClientAutoReconnect arc{7, {}};
  auto all = ExtendedClientOptionalInfoBuilder()
                 .timezone(tz)
                 .session_id(1)
                 .performance_flags(PerformanceFlags::DISABLE_WALLPAPER)
                 .reconnect_cookie(arc.to_bytes())
                 .build();
  // The cookie adds its 28 bytes and 2 more in front: 180 + 30 = 210.
  EXPECT_EQ(core::encode_vec(all)->size(), 210u);
  // The builder got raw bytes only, so a filled `auto_reconnect` shows that it decoded the cookie
  // itself.
  ASSERT_TRUE(all.auto_reconnect);
  EXPECT_EQ(all.auto_reconnect->logon_id, 7u);
}

TEST(ClientInfo, OverlongStringIsRefusedWithSource) {
  ClientInfo info = basic_info(true);
  // 40000 letters take 80000 bytes in UTF-16, more than the 2-byte length field can hold.
  info.alternate_shell = std::string(40000, 's');
  // Sized by the record itself, so the failure cannot come from a short buffer.
  std::vector<std::uint8_t> out(info.size());
  core::WriteCursor c(out);
  auto r = info.encode(c);
  ASSERT_FALSE(r);
  EXPECT_STREQ(invalid(r.error())->field, "alternate shell length");
  // The report must also contain the text of the underlying conversion error, not just the field
  // name.
  EXPECT_NE(error::report(r.error()).find("out of range integral type conversion"), std::string::npos);
}

TEST(ClientInfo, PasswordNeverPrinted) {
  ClientInfoPdu pdu{BasicSecurityHeader{BasicSecurityHeaderFlags::INFO_PKT}, basic_info(true)};
  pdu.client_info.credentials.password = "S3cr3t-Pa55";
  pdu.client_info.credentials.domain = "CORP";
  ServerAutoReconnect server{42, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
  auto arc = ClientAutoReconnect::from_server_cookie(server);
  pdu.client_info.extra_info.optional_data = ExtendedClientOptionalInfoBuilder()
                                                 .timezone({})
                                                 .session_id(0)
                                                 .performance_flags({})
                                                 .reconnect_cookie(arc.to_bytes())
                                                 .build();
  // All three nested levels are printed, since each could leak the password on its own. Finding
  // the user name as well proves that the output is not simply empty.
  for (const std::string& printed : {pdu.debug(), pdu.client_info.debug(), pdu.client_info.credentials.debug()}) {
    EXPECT_EQ(printed.find("S3cr3t"), std::string::npos) << printed;
    EXPECT_NE(printed.find("abc"), std::string::npos);
  }
  EXPECT_NE(pdu.client_info.credentials.debug().find("CORP"), std::string::npos);
  // Compared in full, so that printing any of the random bytes would fail the test.
  EXPECT_EQ(server.debug(), "ServerAutoReconnect { logon_id: 42 }");
  EXPECT_EQ(arc.debug(), "ClientAutoReconnect { logon_id: 42 }");
}

TEST(ClientAutoReconnect, DecodeChecksAndServerCookie) {
  // Length 28, version 1 and logon id 5; the resize fills the remaining 16 bytes.
  V good = {28, 0, 0, 0, 1, 0, 0, 0, 5, 0, 0, 0};
  good.resize(28, 0xAA);
  EXPECT_EQ(core::decode<ClientAutoReconnect>(good)->logon_id, 5u);
  V bad_version = good;
  bad_version[4] = 2;
  EXPECT_STREQ(invalid(core::decode<ClientAutoReconnect>(bad_version).error())->field, "Version");
  // Built from the copy with the bad version, so both fields are wrong. That the error names
  // `cbLen` pins the order: length before version.
  V bad_len = bad_version;
  bad_len[0] = 24;
  EXPECT_STREQ(invalid(core::decode<ClientAutoReconnect>(bad_len).error())->field, "cbLen");

  // A cookie that does not decode is still written, without a decoded form.
  std::array<std::uint8_t, 28> raw{};
  std::copy(bad_version.begin(), bad_version.end(), raw.begin());
  auto info = ExtendedClientOptionalInfoBuilder().timezone({}).session_id(0).performance_flags({}).reconnect_cookie(raw).build();
  EXPECT_FALSE(info.auto_reconnect);
  EXPECT_TRUE(info.reconnect_cookie);

  // HMAC-MD5 keyed with 16 bytes of 0x01 over 32 zero bytes (computed with `openssl dgst -md5 -mac hmac`).
  ServerAutoReconnect server{3, {}};
  server.random_bits.fill(0x01);
  auto arc = ClientAutoReconnect::from_server_cookie(server);
  const std::array<std::uint8_t, 16> expected{0xfa, 0x65, 0x24, 0x7a, 0x19, 0x69, 0xd2, 0x60,
                                              0xa6, 0x92, 0xe9, 0x6a, 0x48, 0x4f, 0x32, 0x88};
  EXPECT_EQ(arc.security_verifier, expected);
}

TEST(SaveSessionInfo, LogonInfoVersion1) {
  V body(576, 0);
  core::WriteCursor w(body);
  // Deliberately less than the 28 bytes the 14-letter name takes, to show that the size does not
  // cut it.
  w.write_u32(20);
  auto domain = to_utf16_bytes("LONGDOMAINNAME");
  w.write_slice(domain);
  // Moves over the unused 24 bytes of the field, so the user name size lands at offset 56.
  w.advance(52 - domain.size());
  w.write_u32(8);
  w.write_slice(to_utf16_bytes("user"));
  w.advance(512 - 8);
  w.write_u32(9);
  V pdu = concat({{0, 0, 0, 0}, body});
  auto r = core::decode<SaveSessionInfoPdu>(pdu);
  ASSERT_TRUE(r);
  auto& v1 = std::get<LogonInfoVersion1>(r->info_data.value);
  EXPECT_EQ(v1.logon_info.domain_name, "LONGDOMAINNAME") << "cbDomain only checked";
  EXPECT_EQ(v1.logon_info.user_name, "user");
  EXPECT_EQ(v1.logon_info.session_id, 9u);
  EXPECT_EQ(r->size(), 580u);

  // One more than the 52-byte field, the smallest size that must be refused.
  body[0] = 53;
  EXPECT_STREQ(invalid(core::decode<SaveSessionInfoPdu>(concat({{0, 0, 0, 0}, body})).error())->field,
               "domainNameSize");

  LogonInfoVersion1 long_domain{{1, "u", std::string(30, 'D')}};
  auto enc = *core::encode_vec(long_domain);
  // The domain is cut to 25 letters, 50 bytes, and the size adds the terminator. The last letter
  // sits at offset 48 of the field and the terminator at 50.
  EXPECT_EQ(enc[0], 52);
  EXPECT_EQ(enc[4 + 48], 'D');
  EXPECT_EQ(enc[4 + 50], 0);
  EXPECT_EQ(core::decode<LogonInfoVersion1>(enc)->logon_info.domain_name, std::string(25, 'D'));
}

TEST(SaveSessionInfo, LogonInfoVersion2RoundTripAndChecks) {
  SaveSessionInfoPdu pdu{InfoType::LogonLong, {LogonInfoVersion2{{7, "Пользователь", "DOM"}}}};
  auto bytes = *core::encode_vec(pdu);
  // Type, fixed part, "DOM" with terminator (3 * 2 + 2) and the 12-letter user name with
  // terminator (12 * 2 + 2).
  EXPECT_EQ(bytes.size(), 4u + 576 + 8 + 26);
  EXPECT_EQ(pdu.size(), bytes.size());
  auto back = core::decode<SaveSessionInfoPdu>(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, pdu);

  V bad = bytes;
  // Past the 4-byte type and the 2-byte version, this is the low byte of the size, 18 before the
  // change.
  bad[4 + 2] = 19;  // Size
  EXPECT_STREQ(invalid(core::decode<SaveSessionInfoPdu>(bad).error())->reason, "invalid logon info size");
  // Leaves 24 of the 26 user name bytes, so the check made just before that name has to fail.
  V truncated(bytes.begin(), bytes.end() - 2);
  EXPECT_TRUE(core::decode<SaveSessionInfoPdu>(truncated).error().kind().is<core::NotEnoughBytes>());
}

TEST(SaveSessionInfo, ExtendedAndPlainNotify) {
  LogonInfoExtended ext{LogonExFlags(0x3), ServerAutoReconnect{5, {}},
                        LogonErrorsInfo{LogonErrorNotificationType::SessionContinue, {LogonErrorCode::Warning}}};
  SaveSessionInfoPdu pdu{InfoType::LogonExtended, {ext}};
  auto bytes = *core::encode_vec(pdu);
  // 4 for the type, 6 for length and flags, 32 for the cookie, 12 for the errors and 570 of
  // padding.
  EXPECT_EQ(bytes.size(), 624u);
  EXPECT_EQ(*core::decode<SaveSessionInfoPdu>(bytes), pdu);

  // Flag value 4 stands for neither optional part. It must be kept in the flags without making the
  // decoder read anything more.
  V flags_only = {3, 0, 0, 0, 6, 0, 4, 0, 0, 0};
  flags_only.resize(10 + 570, 0);
  auto r = core::decode<SaveSessionInfoPdu>(flags_only);
  ASSERT_TRUE(r);
  const auto& e = std::get<LogonInfoExtended>(r->info_data.value);
  EXPECT_EQ(e.present_fields_flags.bits, 4u);
  EXPECT_FALSE(e.auto_reconnect);

  // 0xFFFFFFF7 lies just below the lowest error type; the change to 0xF8 makes it the lowest valid
  // one.
  V errors = {12, 0, 0, 0, 0xF7, 0xFF, 0xFF, 0xFF, 7, 0, 0, 0};
  EXPECT_STREQ(invalid(core::decode<LogonErrorsInfo>(errors).error())->field, "errorType");
  errors[4] = 0xF8;
  // 7 is above the last error code, so it has to come back as a session id.
  EXPECT_EQ(core::decode<LogonErrorsInfo>(errors)->error_data.value,
            (LogonErrorNotificationData{LogonErrorNotificationData::SessionId{7}}.value));

  V plain = {2, 0, 0, 0};
  // One byte short of the required padding, to pin the exact size the error reports.
  plain.resize(4 + 575, 0);
  auto short_plain = core::decode<SaveSessionInfoPdu>(plain);
  EXPECT_EQ(short_plain.error().kind().get<core::NotEnoughBytes>()->expected, 576u);
  // Four bytes are enough: an unknown type is refused before any body is looked at.
  EXPECT_STREQ(invalid(core::decode<SaveSessionInfoPdu>(V{4, 0, 0, 0}).error())->field, "infoType");
}

TEST(SetErrorInfo, ClassesDescriptionsAndRoundTrip) {
  EXPECT_EQ(ErrorInfo::from_u64(0)->description(), "[Protocol independent error] No error has occurred");
  EXPECT_EQ(ErrorInfo::from_u64(3)->description(),
            "[Protocol independent error] The idle session limit timer on the server has elapsed");
  // The number alone decides the class, so each of these must land in the right enum.
  EXPECT_EQ(ErrorInfo::from_u64(0x010A)->value, (ErrorInfo{ProtocolIndependentLicensingCode::NoRemoteConnections}.value));
  EXPECT_EQ(ErrorInfo::from_u64(0x0412)->value,
            (ErrorInfo{ProtocolIndependentConnectionBrokerCode::SessionOnlineVmSessmonFailed}.value));
  EXPECT_EQ(ErrorInfo::from_u64(0x1195)->value, (ErrorInfo{RdpSpecificCode::DecryptFailed2}.value));
  // `rfind` with position 0 tests for a prefix. This class has a colon after the bracket; the
  // protocol independent texts above have none.
  EXPECT_EQ(ErrorInfo::from_u64(0x1195)->description().rfind("[RDP specific code]: ", 0), 0u);
  EXPECT_STREQ(description(RdpSpecificCode::UnknownPduType2), "Unknown pduType2 field in a received Share Data Header");
  EXPECT_STREQ(description(RdpSpecificCode::InvalidChannelId),
               "An invalid MCS channel ID was specified in the mcsPdu field of the Virtual Channel PDU)");
  EXPECT_STREQ(description(RdpSpecificCode::SecurityDataTooShort23),
               "There is not enough data to read the Client Info PDU Data");
  // Two different codes share one text, so a description cannot be mapped back to its code.
  EXPECT_STREQ(description(RdpSpecificCode::SecurityDataTooShort17),
               description(RdpSpecificCode::SecurityDataTooShort7));
  EXPECT_STREQ(description(RdpSpecificCode::DecryptFailed),
               "One of two possible error conditions: Decryption using Standard RDP Security mechanisms failed; or "
               "Session key creation using Standard RDP Security mechanisms failed");
  EXPECT_FALSE(rdp_specific_code_from_i64(-1));
  EXPECT_EQ(rdp_specific_code_from_i64(0x10C9), RdpSpecificCode::UnknownPduType2);

  // These numbers belong to no class and must be refused rather than passed on as unknown codes.
  for (std::uint32_t code : {0x0008u, 0x0401u, 0x10CCu, 0x1137u}) {
    V bytes = {static_cast<std::uint8_t>(code), static_cast<std::uint8_t>(code >> 8), 0, 0};
    auto r = core::decode<ServerSetErrorInfoPdu>(bytes);
    ASSERT_FALSE(r) << code;
    EXPECT_STREQ(invalid(r.error())->reason, "unexpected info code");
  }
  // Every classified code encodes back to its own bytes, and has a non-empty description.
  int classified = 0;
  // Walks every number below 0x1200, so two bytes are enough to write it. Unclassified ones are
  // skipped, and the total after the loop catches codes that were lost or added.
  for (std::uint32_t code = 0; code < 0x1200; ++code) {
    V bytes = {static_cast<std::uint8_t>(code), static_cast<std::uint8_t>(code >> 8), 0, 0};
    auto r = core::decode<ServerSetErrorInfoPdu>(bytes);
    if (!r) continue;
    ++classified;
    EXPECT_EQ(*core::encode_vec(*r), bytes);
    EXPECT_GT(r->error_info.description().size(), 30u) << code;
  }
  // 120 codes in four groups. Adding a code below 0x1200 means raising the matching number.
  EXPECT_EQ(classified, 20 + 11 + 11 + 78);
}

TEST(MessageChannel, AutoDetect) {
  // The security flags read 0x1001, and 0x99 stands where the other requests have 6. The decode
  // must succeed with both.
  V rtt = {0x01, 0x10, 0, 0, 0x99, 0x00, 7, 0, 0x01, 0x10};
  auto r = core::decode<AutoDetectReqPdu>(rtt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->request.value, (AutoDetectRequest{RttRequest{7, 0x1001}}.value));
  rtt[0] = 0x01;
  // Clears 0x1000 and leaves 0x0001, which is no longer accepted as a request.
  rtt[1] = 0x00;
  EXPECT_STREQ(invalid(core::decode<AutoDetectReqPdu>(rtt).error())->field, "securityHeader");
  // Starts at the request itself, without a security header. The 1 in the second byte is what a
  // response carries, as the encoded one below shows.
  V wrong_type = {6, 1, 7, 0, 1, 0};
  EXPECT_STREQ(invalid(core::decode<AutoDetectRequest>(wrong_type).error())->field, "headerTypeId");

  AutoDetectRspPdu rsp{BasicSecurityHeaderFlags::AUTODETECT_RSP, {RttResponse{7}}};
  EXPECT_EQ(*core::encode_vec(rsp), (V{0x00, 0x20, 0, 0, 0x06, 0x01, 0x07, 0x00, 0x00, 0x00}));

  // Request type 0x0840 brings two 4-byte values, the base and average round trip times, so the
  // bandwidth has to stay empty.
  V netchar = {6, 0, 1, 0, 0x40, 0x08, 10, 0, 0, 0, 20, 0, 0, 0};
  auto nc = std::get<NetworkCharacteristicsResult>(core::decode<AutoDetectRequest>(netchar)->value);
  EXPECT_EQ(nc.base_rtt_ms, 10u);
  EXPECT_FALSE(nc.bandwidth_kbps);
  EXPECT_EQ(nc.average_rtt_ms, 20u);
  // Keeps the 6-byte header and 4 bytes of data where this type needs 8.
  netchar.resize(10);
  EXPECT_EQ(core::decode<AutoDetectRequest>(netchar).error().kind().get<core::NotEnoughBytes>()->expected, 8u);

  // Type 0x0429 ends after the header and has no payload; 0x002B below has a 2-byte length, 3, and
  // that many bytes.
  auto stop = std::get<BandwidthMeasureStop>(core::decode<AutoDetectRequest>(V{6, 0, 1, 0, 0x29, 0x04})->value);
  EXPECT_FALSE(stop.payload);
  auto stop2 = std::get<BandwidthMeasureStop>(
      core::decode<AutoDetectRequest>(V{6, 0, 1, 0, 0x2B, 0x00, 3, 0, 9, 9, 9})->value);
  EXPECT_EQ(stop2.payload, (V{9, 9, 9}));
  // 0x0033 matches no request type, and the error must name that field.
  EXPECT_STREQ(invalid(core::decode<AutoDetectRequest>(V{6, 0, 1, 0, 0x33, 0x00}).error())->field, "requestType");
}

TEST(MessageChannel, HeartbeatAndMultitransport) {
  EXPECT_EQ(core::decode<HeartbeatPdu>(V{0x30, 0x40, 0, 0, 0, 5, 1, 2})->period, 5);
  // Differs from the accepted record in the first byte only, so the refusal comes from the
  // security flags.
  EXPECT_STREQ(invalid(core::decode<HeartbeatPdu>(V{0x40, 0x40, 0, 0, 0, 5, 1, 2}).error())->field, "securityHeader");

  V req = {0x32, 0x00, 0, 0, 5, 0, 0, 0, 1, 0, 0, 0};
  // The first 12 bytes hold the flags, the request id 5 and the protocol 1; the other 16 are
  // filler.
  req.resize(28, 0xCC);
  auto mt = core::decode<MultitransportRequestPdu>(req);
  ASSERT_TRUE(mt);
  EXPECT_EQ(mt->request_id, 5u);
  EXPECT_EQ(mt->requested_protocol, RequestedProtocol::UdpFecR);
  V wrong = req;
  // Changes only the security flags. The test asks for an invalid field without fixing which one.
  wrong[0] = 0x06;
  EXPECT_TRUE(invalid(core::decode<MultitransportRequestPdu>(wrong).error()));
  V proto = req;
  // The low byte of the protocol value, which follows the two 4-byte fields before it.
  proto[8] = 4;
  EXPECT_STREQ(invalid(core::decode<MultitransportRequestPdu>(proto).error())->reason, "unknown protocol value");

  MultitransportResponsePdu rsp{BasicSecurityHeaderFlags::TRANSPORT_RSP, 5, MultitransportResponsePdu::kEAbort};
  // The last four bytes are the result code 0x80004004 in little-endian order.
  EXPECT_EQ(*core::encode_vec(rsp), (V{0x04, 0x00, 0, 0, 5, 0, 0, 0, 0x04, 0x40, 0x00, 0x80}));
}

}  // namespace
}  // namespace tessel::pdu
