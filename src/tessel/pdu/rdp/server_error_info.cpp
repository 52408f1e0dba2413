/*
 * Turns numeric disconnect codes into typed values and readable text, and reads and writes the
 * record that carries one code. Four sorted constant tables hold the known codes, and one binary
 * search serves them all. Decoding reads a 32-bit number and asks ErrorInfo::from_u64 which table
 * lists it; the matching table decides which enum type is stored. Later, code() gives the number
 * back for encoding, while description() uses the stored type to pick the table again and put a
 * category prefix before its text. Codes found in no table are refused at decoding.
 */
#include "tessel/pdu/rdp/server_error_info.hpp"

#include <algorithm>
#include <iterator>

namespace tessel::pdu {
namespace {

// One row of a lookup table. The description fields point at string literals, so they need no
// cleanup and stay valid for the whole run.
struct Entry {
  std::uint32_t code;
  const char* description;
};

// Rows must stay in ascending order of code, because find does a binary search and could miss rows
// that are out of place. Gaps are allowed: 0x0008 has no row and is therefore an unknown code.
// Code 0 is a normal row, so "no error" is a recognised value and not a failed lookup.
constexpr Entry kProtocolIndependent[] = {
    {0x0000, "No error has occurred"},
    {0x0001, "The disconnection was initiated by an administrative tool on the server in another session"},
    {0x0002,
     "The disconnection was due to a forced logoff initiated by an administrative tool on the server in another "
     "session"},
    {0x0003, "The idle session limit timer on the server has elapsed"},
    {0x0004, "The active session limit timer on the server has elapsed"},
    {0x0005, "Another user connected to the server, forcing the disconnection of the current connection"},
    {0x0006, "The server ran out of available memory resources"},
    {0x0007, "The server denied the connection"},
    {0x0009, "The user cannot connect to the server due to insufficient access privileges"},
    {0x000A,
     "The server does not accept saved user credentials and requires that the user enter their credentials for "
     "each connection"},
    {0x000B, "The disconnection was initiated by an administrative tool on the server running in the user's session"},
    {0x000C, "The disconnection was initiated by the user logging off his or her session on the server"},
    {0x000F, "The display driver in the remote session did not report any status within the time allotted for startup"},
    {0x0010, "The DWM process running in the remote session terminated unexpectedly"},
    {0x0011,
     "The display driver in the remote session was unable to complete all the tasks required for startup"},
    {0x0012,
     "The display driver in the remote session started up successfully, but due to internal failures was not "
     "usable by the remoting stack"},
    {0x0017, "The Winlogon process running in the remote session terminated unexpectedly"},
    {0x0018, "The CSRSS process running in the remote session terminated unexpectedly"},
    {0x0019, "The remote server is busy shutting down"},
    {0x001A, "The remote server is busy rebooting"},
};

// An unbroken run of 11 codes, lying wholly above the previous table and below the next one. The
// four ranges are disjoint, so a code can match only one table.
constexpr Entry kLicensing[] = {
    {0x0100, "An internal error has occurred in the Terminal Services licensing component"},
    {0x0101, "A Remote Desktop License Server could not be found to provide a license"},
    {0x0102, "There are no Client Access Licenses available for the target remote computer"},
    {0x0103, "The remote computer received an invalid licensing message from the client"},
    {0x0104, "The Client Access License stored by the client has been modified"},
    {0x0105, "The Client Access License stored by the client is in an invalid format"},
    {0x0106, "Network problems have caused the licensing protocol to be terminated"},
    {0x0107, "The client prematurely ended the licensing protocol"},
    {0x0108, "A licensing message was incorrectly encrypted"},
    {0x0109, "The Client Access License stored by the client could not be upgraded or renewed"},
    {0x010A, "The remote computer is not licensed to accept remote connections"},
};

// The gaps are easy to misread in hexadecimal: 0x0409 is followed by 0x0410, so the six values
// 0x040A to 0x040F are unknown, as are 0x0401 and 0x0403.
constexpr Entry kConnectionBroker[] = {
    {0x0400, "The target endpoint could not be found"},
    {0x0402, "The target endpoint to which the client is being redirected is disconnecting from the Connection Broker"},
    {0x0404, "An error occurred while the connection was being redirected to the target endpoint"},
    {0x0405, "An error occurred while the target endpoint (a virtual machine) was being awakened"},
    {0x0406, "An error occurred while the target endpoint (a virtual machine) was being started"},
    {0x0407, "The IP address of the target endpoint (a virtual machine) cannot be determined"},
    {0x0408, "There are no available endpoints in the pool managed by the Connection Broker"},
    {0x0409, "Processing of the connection has been canceled"},
    {0x0410,
     "The settings contained in the routingToken field of the X.224 Connection Request PDU cannot be validated"},
    {0x0411, "A time-out occurred while the target endpoint (a virtual machine) was being started"},
    {0x0412, "A session monitoring error occurred while the target endpoint (a virtual machine) was being started"},
};

// A macro rather than a constant, because the compiler joins adjacent string literals but not
// const char* variables. The leading space matters: "clientDir field" becomes "clientDir field in
// the Extended Info Packet".
#define EXT_INFO " in the Extended Info Packet"
// This text and the five after it each serve two codes that lie ten apart, once in 0x1116 to
// 0x111B and again in 0x1120 to 0x1125. Rewording one changes both, and the text alone does not
// tell which code was received.
constexpr const char* kClientAddressFamily =
    "There is not enough data to read the clientAddressFamily and cbClientAddress fields" EXT_INFO;
constexpr const char* kClientAddress = "There is not enough data to read the clientAddress field" EXT_INFO;
constexpr const char* kCbClientDir = "There is not enough data to read the cbClientDir field" EXT_INFO;
constexpr const char* kClientDir = "There is not enough data to read the clientDir field" EXT_INFO;
constexpr const char* kClientTimeZone = "There is not enough data to read the clientTimeZone field" EXT_INFO;
constexpr const char* kClientSessionId = "There is not enough data to read the clientSessionId field" EXT_INFO;

// Ascending from 0x10C9 to 0x1195 with many gaps, such as 0x10CC. This is the only table that
// rdp_specific_code_from_i64 and the free description function consult. A new row has to go at its
// sorted place, not simply at the end.
constexpr Entry kRdpSpecific[] = {
    {0x10C9, "Unknown pduType2 field in a received Share Data Header"},
    {0x10CA, "Unknown pduType field in a received Share Control Header"},
    {0x10CB, "An out-of-sequence Slow-Path Data PDU has been received"},
    {0x10CD, "An out-of-sequence Slow-Path Non-Data PDU has been received"},
    {0x10CE, "A Control PDU has been received with an invalid action field"},
    {0x10CF,
     "One of two possible errors: A Slow-Path Input Event has been received with an invalid messageType field; or "
     "A Fast-Path Input Event has been received with an invalid eventCode field"},
    {0x10D0,
     "One of two possible errors: A Slow-Path Mouse Event or Extended Mouse Event has been received with an invalid "
     "pointerFlags field; or A Fast-Path Mouse Event or Fast-Path Extended Mouse Event has been received with an "
     "invalid pointerFlags field"},
    {0x10D1, "An invalid Refresh Rect PDU has been received"},
    {0x10D2, "The server failed to construct the GCC Conference Create Response user data"},
    {0x10D3, "Processing during the Channel Connection phase of the RDP Connection Sequence has failed"},
    {0x10D4, "A Confirm Active PDU was received from the client with an invalid shareID field"},
    {0x10D5, "A Confirm Active PDU was received from the client with an invalid originatorID field"},
    {0x10DA, "There is not enough data to process a Persistent Key List PDU"},
    {0x10DB,
     "A Persistent Key List PDU marked as PERSIST_PDU_FIRST (0x01) was received after the reception of a prior "
     "Persistent Key List PDU also marked as PERSIST_PDU_FIRST"},
    {0x10DC,
     "A Persistent Key List PDU was received which specified a total number of bitmap cache entries larger than "
     "262144"},
    {0x10DD,
     "A Persistent Key List PDU was received which specified an invalid total number of keys for a bitmap cache (the "
     "number of entries that can be stored within each bitmap cache is specified in the Revision 1 or 2 Bitmap Cache "
     "Capability Set that is sent from client to server)"},
    {0x10DE, "There is not enough data to process Input Event PDU Data or a Fast-Path Input Event PDU"},
    {0x10DF,
     "There is not enough data to process the shareDataHeader, NumInfoBlocks, Pad1, and Pad2 fields of the Bitmap "
     "Cache Error PDU Data"},
    {0x10E0,
     "One of two possible errors: The dataSignature field of the Fast-Path Input Event PDU does not contain enough "
     "data; or The fipsInformation and dataSignature fields of the Fast-Path Input Event PDU do not contain enough "
     "data"},
    {0x10E1,
     "One of two possible errors: There is not enough data in the Client Network Data to read the virtual channel "
     "configuration data; or There is not enough data to read a complete Channel PDU Header"},
    {0x10E2,
     "One of four possible errors: There is not enough data to process Control PDU Data; or There is not enough data "
     "to read a complete Share Control Header; or There is not enough data to read a complete Share Data Header of a "
     "Slow-Path Data PDU; or There is not enough data to process Font List PDU Data"},
    {0x10E3,
     "One of two possible errors: There is not enough data to process Suppress Output PDU Data; or The "
     "allowDisplayUpdates field of the Suppress Output PDU Data is invalid"},
    {0x10E5,
     "One of two possible errors: There is not enough data to read the shareControlHeader, shareID, originatorID, "
     "lengthSourceDescriptor, and lengthCombinedCapabilities fields of the Confirm Active PDU Data; or There is not "
     "enough data to read the sourceDescriptor, numberCapabilities, pad2Octets, and capabilitySets fields of the "
     "Confirm Active PDU Data"},
    {0x10E7,
     "There is not enough data to read the capabilitySetType and the lengthCapability fields in a received "
     "Capability Set"},
    {0x10E8,
     "A Capability Set has been received with a lengthCapability field that contains a value greater than the total "
     "length of the data received"},
    {0x10E9, "Both the colorPointerCacheSize and pointerCacheSize fields in the Pointer Capability Set are set to zero"},
    {0x10EA, "The capabilities received from the client in the Confirm Active PDU were not accepted by the server"},
    {0x10EC, "An error occurred while using the bulk compressor to decompress a Virtual Channel PDU"},
    {0x10ED, "An invalid bulk compression package was specified in the flags field of the Channel PDU Header"},
    {0x10EF, "An invalid MCS channel ID was specified in the mcsPdu field of the Virtual Channel PDU)"},
    {0x10F0,
     "The client requested more than the maximum allowed 31 static virtual channels in the Client Network Data"},
    {0x10F3,
     "The INFO_RAIL flag (0x0000_8000) MUST be set in the flags field of the Info Packet as the session on the "
     "remote server can only host remote applications"},
    {0x10F4,
     "The client sent a Persistent Key List PDU without including the prerequisite Revision 2 Bitmap Cache "
     "Capability Set in the Confirm Active PDU"},
    {0x10F5,
     "The NumInfoBlocks field in the Bitmap Cache Error PDU Data is inconsistent with the amount of data in the Info "
     "field"},
    {0x10F6, "There is not enough data to process an Offscreen Bitmap Cache Error PDU"},
    {0x10F7, "There is not enough data to process a DrawNineGrid Cache Error PDU"},
    {0x10F8, "There is not enough data to process a GDI+ Error PDU"},
    {0x1111, "There is not enough data to read a Basic Security Header"},
    {0x1112, "There is not enough data to read a Non-FIPS Security Header or FIPS Security Header"},
    {0x1113,
     "There is not enough data to read the basicSecurityHeader and length fields of the Security Exchange PDU Data"},
    {0x1114,
     "There is not enough data to read the CodePage, flags, cbDomain, cbUserName, cbPassword, cbAlternateShell, "
     "cbWorkingDir, Domain, UserName, Password, AlternateShell, and WorkingDir fields in the Info Packet"},
    {0x1115,
     "There is not enough data to read the CodePage, flags, cbDomain, cbUserName, cbPassword, cbAlternateShell, and "
     "cbWorkingDir fields in the Info Packet"},
    {0x1116, kClientAddressFamily},
    {0x1117, kClientAddress},
    {0x1118, kCbClientDir},
    {0x1119, kClientDir},
    {0x111A, kClientTimeZone},
    {0x111B, kClientSessionId},
    {0x111C, "There is not enough data to read the performanceFlags field" EXT_INFO},
    {0x111D, "There is not enough data to read the cbAutoReconnectCookie field" EXT_INFO},
    {0x111E, "There is not enough data to read the autoReconnectCookie field" EXT_INFO},
    {0x111F,
     "The cbAutoReconnectCookie field" EXT_INFO
     " contains a value which is larger than the maximum allowed length of 128 bytes"},
    {0x1120, kClientAddressFamily},
    {0x1121, kClientAddress},
    {0x1122, kCbClientDir},
    {0x1123, kClientDir},
    {0x1124, kClientTimeZone},
    {0x1125, kClientSessionId},
    {0x1126, "There is not enough data to read the Client Info PDU Data"},
    {0x1129, "The monitorCount field in the Client Monitor Data is invalid"},
    {0x112A,
     "The server-side decompression buffer is invalid, or the size of the decompressed VC data exceeds the chunking "
     "size specified in the Virtual Channel Capability Set"},
    {0x112B,
     "The size of a received Virtual Channel PDU exceeds the chunking size specified in the Virtual Channel "
     "Capability Set"},
    {0x112C, "There is not enough data to read a TS_FRAME_ACKNOWLEDGE_PDU"},
    {0x112D, "The graphics mode requested by the client is not supported by the server"},
    {0x112E, "The server-side graphics subsystem failed to reset"},
    {0x112F, "The server-side graphics subsystem is in an error state and unable to continue graphics encoding"},
    {0x1130, "There is not enough data to read the cbDynamicDSTTimeZoneKeyName field" EXT_INFO},
    {0x1131, "The length reported in the cbDynamicDSTTimeZoneKeyName field" EXT_INFO " is too long"},
    {0x1132, "The dynamicDaylightTimeDisabled field is not present" EXT_INFO},
    {0x1133, "An error occurred when processing dynamic virtual channel data"},
    {0x1134,
     "The width or height of the virtual desktop defined by the monitor layout in the Client Monitor Data is larger "
     "than the maximum allowed value of 32,766"},
    {0x1135, "The monitor geometry defined by the Client Monitor Data is invalid"},
    {0x1136, "The monitorCount field in the Client Monitor Data is too large"},
    {0x1191, "An attempt to update the session keys while using Standard RDP Security mechanisms failed"},
    {0x1192,
     "One of two possible error conditions: Decryption using Standard RDP Security mechanisms failed; or Session key "
     "creation using Standard RDP Security mechanisms failed"},
    {0x1193, "Encryption using Standard RDP Security mechanisms failed"},
    {0x1194,
     "Failed to find a usable Encryption Method in the encryptionMethods field of the Client Security Data"},
    {0x1195,
     "Unencrypted data was encountered in a protocol stream which is meant to be encrypted with Standard RDP "
     "Security mechanisms"},
};
#undef EXT_INFO

// The row counts are pinned at compile time, so a row lost or added by accident stops the build; a
// deliberate change needs the matching number changed here. The order of rows is not tested and
// has to be kept by hand.
static_assert(std::size(kProtocolIndependent) == 20);
static_assert(std::size(kLicensing) == 11);
static_assert(std::size(kConnectionBroker) == 11);
static_assert(std::size(kRdpSpecific) == 78);

// Returns the row for a code, or nullptr if there is none. Taking the table by reference lets the
// compiler deduce its length N. The code is 64 bits wide so that large inputs are compared whole:
// 0x100000007 matches nothing, whereas cut to 32 bits it would be taken for 0x0007.
template <std::size_t N>
const Entry* find(const Entry (&table)[N], std::uint64_t code) {
  const Entry* end = table + N;
  // Gives the first row whose code is not less than the one sought. The comparator takes a row on
  // the left and a plain number on the right, so no dummy Entry has to be built.
  const Entry* it = std::lower_bound(table, end, code, [](const Entry& e, std::uint64_t c) { return e.code < c; });
  // The row found may only be the next larger one, so equality is tested too: seeking 0x0008 stops
  // at 0x0009 and yields nullptr. Seeking 0x001B in the first table reaches end, which must be
  // ruled out before the row is read.
  return it != end && it->code == code ? it : nullptr;
}

}  // namespace

// Accepts a signed number only if the RDP-specific table lists it. The gap 0x10CC gives nullopt,
// as does any negative value, and so does 0x0007, though ErrorInfo::from_u64 would accept that one
// through another table.
std::optional<RdpSpecificCode> rdp_specific_code_from_i64(std::int64_t value) {
  if (value < 0 || !find(kRdpSpecific, static_cast<std::uint64_t>(value))) return std::nullopt;
  return static_cast<RdpSpecificCode>(value);
}

// The returned text is constant and must not be freed. An enum variable can hold a number that has
// no row, so a miss gives an empty string instead of a null pointer and the result can be appended
// without a check.
const char* description(RdpSpecificCode code) {
  const Entry* e = find(kRdpSpecific, static_cast<std::uint32_t>(code));
  return e ? e->description : "";
}

// Tries the tables in turn, and the enum type in the result records which one matched. As the
// ranges do not overlap, the order of the tests does not affect the outcome. For example, 0x0102
// misses the first table and matches the licensing one, while 0x0200 is in none and gives nullopt.
// Zero yields a value, so a filled optional does not by itself mean that an error was reported.
std::optional<ErrorInfo> ErrorInfo::from_u64(std::uint64_t code) {
  if (find(kProtocolIndependent, code)) return ErrorInfo{static_cast<ProtocolIndependentCode>(code)};
  if (find(kLicensing, code)) return ErrorInfo{static_cast<ProtocolIndependentLicensingCode>(code)};
  if (find(kConnectionBroker, code)) return ErrorInfo{static_cast<ProtocolIndependentConnectionBrokerCode>(code)};
  if (find(kRdpSpecific, code)) return ErrorInfo{static_cast<RdpSpecificCode>(code)};
  return std::nullopt;
}

// The generic lambda is instantiated for each enum type the variant can hold, so one cast covers
// them all and the category is dropped.
std::uint32_t ErrorInfo::code() const {
  return std::visit([](auto c) { return static_cast<std::uint32_t>(c); }, value);
}

// Joins a category prefix and the table text; code 0x0007 gives "[Protocol independent error] The
// server denied the connection".
std::string ErrorInfo::description() const {
  std::uint32_t c = code();
  // The case numbers are positions in the variant's list of types, so a reordering there must be
  // followed here. Cases 0 to 2 use the found row directly and therefore need a code that their
  // table lists, which from_u64 ensures.
  switch (value.index()) {
    case 0:
      return std::string("[Protocol independent error] ") + find(kProtocolIndependent, c)->description;
    case 1:
      return std::string("[Protocol independent licensing error] ") + find(kLicensing, c)->description;
    case 2:
      return std::string("[Protocol independent connection broker error] ") + find(kConnectionBroker, c)->description;
    default:
      // The pdu:: qualifier is needed because a plain description would name this member function,
      // which takes no argument.
      return std::string("[RDP specific code]: ") + pdu::description(std::get<RdpSpecificCode>(value));
  }
}

// Fails on a short buffer or on a code that is in none of the tables. A code of 0 decodes
// successfully.
core::DecodeResult<ServerSetErrorInfoPdu> ServerSetErrorInfoPdu::decode(core::ReadCursor& c) {
  constexpr const char* kCtx = "tessel_pdu::rdp::server_error_info::ServerSetErrorInfoPdu::decode";
  TESSEL_TRY(core::require_remaining(kCtx, c, kSize));
  std::uint32_t code = c.read_u32();
  auto info = ErrorInfo::from_u64(code);
  // The code has already been read, so the position put in the error is the one after it.
  if (!info)
    return core::fail(core::invalid_field_err<core::DecodeError>(kCtx, "errorInfo", "unexpected info code", c.pos()));
  return ServerSetErrorInfoPdu{*info};
}

// Writes only the number, not the category, since a reader can find that again from the code as
// decode does. A decoded record is therefore written back with the same value.
core::EncodeResult<void> ServerSetErrorInfoPdu::encode(core::WriteCursor& c) const {
  TESSEL_TRY(
      core::require_remaining("tessel_pdu::rdp::server_error_info::ServerSetErrorInfoPdu::encode", c, kSize));
  c.write_u32(error_info.code());
  return {};
}

}  // namespace tessel::pdu
