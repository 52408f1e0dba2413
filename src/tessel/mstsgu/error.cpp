/*
 * Turns the gateway client's error kinds and status codes into text. Both printers visit the
 * variant held by an error kind and append to the caller's string, so nested pieces such as an
 * authentication method's name go straight into the same buffer. The readable form looks a status
 * code up in a constant table and shows it in hexadecimal, while the debug form keeps the bare
 * decimal number. Nothing here keeps mutable state, so no call depends on an earlier one.
 */
#include "tessel/mstsgu/error.hpp"

#include <array>
#include <charconv>

#include "tessel/core/overloaded.hpp"

namespace tessel::mstsgu {

using core::Overloaded;

namespace {

// One row of the lookup table. The name points at a string literal, so it stays valid for the
// whole run and can be handed out without copying.
struct CodeLabel {
  std::uint32_t code;
  const char* name;
};

// Sorted by code. The HRESULT forms (0x8007xxxx) are listed only for the codes a gateway is known
// to send in that form; the others stay unnamed.
constexpr std::array<CodeLabel, 36> code_labels{{
    {0x00000000, "ERROR_SUCCESS"},
    {0x00000005, "ERROR_ACCESS_DENIED"},
    {0x000000A0, "ERROR_BAD_ARGUMENTS"},
    {0x000004CA, "ERROR_GRACEFUL_DISCONNECT"},
    {0x000004D4, "E_PROXY_CONNECTIONABORTED"},
    {0x000059D8, "E_PROXY_INTERNALERROR"},
    {0x000059DA, "E_PROXY_RAP_ACCESSDENIED"},
    {0x000059DB, "E_PROXY_NAP_ACCESSDENIED"},
    {0x000059DD, "E_PROXY_TS_CONNECTFAILED"},
    {0x000059DF, "E_PROXY_ALREADYDISCONNECTED"},
    {0x000059E6, "E_PROXY_MAXCONNECTIONSREACHED"},
    {0x000059E8, "E_PROXY_NOTSUPPORTED"},
    {0x000059E9, "E_PROXY_CAPABILITYMISMATCH"},
    {0x000059ED, "E_PROXY_QUARANTINE_ACCESSDENIED"},
    {0x000059EE, "E_PROXY_NOCERTAVAILABLE"},
    {0x000059F6, "E_PROXY_SESSIONTIMEOUT"},
    {0x000059F7, "E_PROXY_COOKIE_BADPACKET"},
    {0x000059F8, "E_PROXY_COOKIE_AUTHENTICATION_ACCESS_DENIED"},
    {0x000059F9, "E_PROXY_UNSUPPORTED_AUTHENTICATION_METHOD"},
    {0x000059FA, "E_PROXY_REAUTH_AUTHN_FAILED"},
    {0x000059FB, "E_PROXY_REAUTH_CAP_FAILED"},
    {0x000059FC, "E_PROXY_REAUTH_RAP_FAILED"},
    {0x000059FD, "E_PROXY_SDR_NOT_SUPPORTED_BY_TS"},
    {0x00005A00, "E_PROXY_REAUTH_NAP_FAILED"},
    {0x800759D8, "E_PROXY_INTERNALERROR"},
    {0x800759DA, "E_PROXY_RAP_ACCESSDENIED"},
    {0x800759DB, "E_PROXY_NAP_ACCESSDENIED"},
    {0x800759DD, "E_PROXY_TS_CONNECTFAILED"},
    {0x800759DF, "E_PROXY_ALREADYDISCONNECTED"},
    {0x800759E9, "E_PROXY_CAPABILITYMISMATCH"},
    {0x800759ED, "E_PROXY_QUARANTINE_ACCESSDENIED"},
    {0x800759EE, "E_PROXY_NOCERTAVAILABLE"},
    {0x800759F7, "E_PROXY_COOKIE_BADPACKET"},
    {0x800759F8, "E_PROXY_COOKIE_AUTHENTICATION_ACCESS_DENIED"},
    {0x800759F9, "E_PROXY_UNSUPPORTED_AUTHENTICATION_METHOD"},
    {0x8009030C, "SEC_E_LOGON_DENIED"},
}};

// Appends exactly eight lowercase digits without a prefix, taking four bits at a time from the top
// down. Leading zeros stay: 0x59E6 gives "000059e6". The shift has to be signed, because the loop
// ends when it goes from 0 to -4.
void write_hex8(std::string& out, std::uint32_t code) {
  static constexpr char digits[] = "0123456789abcdef";
  for (int shift = 28; shift >= 0; shift -= 4) out += digits[(code >> shift) & 0xF];
}

// Appends the number without padding. Ten characters hold the largest 32-bit value, 4294967295, so
// the conversion cannot run out of room and its error code can be ignored. Narrower values, such
// as a 16-bit HTTP status, widen on the way in.
void write_decimal(std::string& out, std::uint32_t value) {
  std::array<char, 10> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  (void)ec;
  // to_chars writes no terminating zero, so the end pointer it returns marks where the digits
  // stop.
  out.append(buf.data(), end);
}

}  // namespace

// Scans the table from the front and compares the full 32 bits, so an HRESULT is not reduced to
// its low half: 0x59E6 has a name but 0x800759E6 has none. The scan does not rely on the sort
// order; a duplicate code would yield its first row.
std::optional<const char*> gateway_code_label(std::uint32_t code) {
  for (const CodeLabel& label : code_labels) {
    if (label.code == code) return label.name;
  }
  return std::nullopt;
}

void ExtendedAuthMethod::write_name(std::string& out) const {
  // There is no catch-all handler, so a new alternative in the variant does not compile until it
  // is given a name here.
  std::visit(Overloaded{
                 [&](const SmartCard&) { out += "SmartCard"; },
                 [&](const PluggableAuthentication&) { out += "PluggableAuthentication"; },
                 [&](const NtlmSspi&) { out += "NtlmSspi"; },
                 [&](const Unknown& u) {
                   out += "Unknown(";
                   write_decimal(out, u.value);
                   out += ')';
                 },
             },
             value);
}

// Two methods are equal when they hold the same alternative and, for unknown ones, the same
// number: Unknown 9 differs from Unknown 10, and both differ from NtlmSspi.
bool ExtendedAuthMethod::operator==(const ExtendedAuthMethod& o) const {
  if (value.index() != o.value.index()) return false;
  const auto* a = std::get_if<Unknown>(&value);
  const auto* b = std::get_if<Unknown>(&o.value);
  // The indexes already match, so either both pointers are set or both are null. Testing one is
  // enough before reading through the other, and the named alternatives have no data left to
  // compare.
  return a == nullptr || a->value == b->value;
}

// Appends without clearing the string first, so a caller can put its own prefix in front. Only the
// kind is described; the context and the cause are not known at this level.
void GwErrorKind::write_text(std::string& out) const {
  std::visit(Overloaded{
                 [&](const InvalidGwTarget&) { out += "invalid GW Target"; },
                 [&](const InvalidCertificateValidation&) { out += "invalid certificate validation configuration"; },
                 [&](const Connect&) { out += "connection error"; },
                 [&](const GatewayCode& g) {
                   out += "gateway error 0x";
                   write_hex8(out, g.code);
                   // A code without a label prints as the bare number, so an unfamiliar status
                   // still reaches the log in full: 0x800759E6 ends after its digits, whereas
                   // 0x800759DB goes on with its name in parentheses.
                   if (auto name = gateway_code_label(g.code)) {
                     out += " (";
                     out += *name;
                     out += ')';
                   }
                 },
                 [&](const HttpStatus& h) {
                   out += "unexpected http status ";
                   write_decimal(out, h.status);
                 },
                 [&](const PacketEof&) { out += "PacketEOF"; },
                 [&](const UnsupportedFeature&) { out += "unsupported feature"; },
                 [&](const UnsupportedExtendedAuthentication& u) {
                   out += "unsupported extended authentication method ";
                   u.method.write_name(out);
                 },
                 [&](const ConsentDeclined&) { out += "gateway consent declined"; },
                 [&](const Custom&) { out += "custom"; },
                 [&](const Encode&) { out += "encode"; },
                 [&](const Decode&) { out += "decode"; },
             },
             value);
}

// Mirrors the readable form but writes the alternatives' own names, with any value in parentheses.
// Gateway codes appear in decimal and without a label, so 0x800759DB becomes
// "GatewayCode(2147965403)".
void GwErrorKind::write_debug(std::string& out) const {
  std::visit(Overloaded{
                 [&](const InvalidGwTarget&) { out += "InvalidGwTarget"; },
                 [&](const InvalidCertificateValidation&) { out += "InvalidCertificateValidation"; },
                 [&](const Connect&) { out += "Connect"; },
                 [&](const GatewayCode& g) {
                   out += "GatewayCode(";
                   write_decimal(out, g.code);
                   out += ')';
                 },
                 [&](const HttpStatus& h) {
                   out += "HttpStatus(";
                   write_decimal(out, h.status);
                   out += ')';
                 },
                 [&](const PacketEof&) { out += "PacketEof"; },
                 [&](const UnsupportedFeature&) { out += "UnsupportedFeature"; },
                 [&](const UnsupportedExtendedAuthentication& u) {
                   out += "UnsupportedExtendedAuthentication(";
                   u.method.write_name(out);
                   out += ')';
                 },
                 [&](const ConsentDeclined&) { out += "ConsentDeclined"; },
                 [&](const Custom&) { out += "Custom"; },
                 [&](const Encode&) { out += "Encode"; },
                 [&](const Decode&) { out += "Decode"; },
             },
             value);
}

}  // namespace tessel::mstsgu
