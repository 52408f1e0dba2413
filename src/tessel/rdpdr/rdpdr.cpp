/*
 * Runs the client end of the device-redirection dialogue as a state machine driven by decoded
 * server messages. `process` decodes a message and passes it to one handler, which updates the
 * channel's flags and id lists and returns the messages to send. A session goes from server
 * announce through capabilities and id confirm to logon, and devices are announced at the last two
 * steps. An announced id waits in the pending list until the server's answer moves it to the
 * active or the rejected list. Drives added or removed during the session pass through the same
 * lists, so every handler must leave them consistent.
 */
#include "tessel/rdpdr/rdpdr.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "tessel/logging/logging.hpp"

namespace tessel::rdpdr {
namespace {

// The static pointer keeps the logger alive for the whole run, which is why handing out a plain
// reference is enough.
spdlog::logger& log() {
  static const std::shared_ptr<spdlog::logger> logger = logging::module_logger("tessel_rdpdr");
  return *logger;
}

// The id lists are small vectors used as sets, so a linear search does. They keep insertion order,
// which also makes the debug text and the tests predictable.
bool contains(const std::vector<std::uint32_t>& ids, std::uint32_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Does nothing when the id is absent, so callers clear an id from a list without asking first.
void remove_all(std::vector<std::uint32_t>& ids, std::uint32_t id) { std::erase(ids, id); }

// Keeps a list free of duplicates; an id already present stays at its old position.
void add_once(std::vector<std::uint32_t>& ids, std::uint32_t id) {
  if (!contains(ids, id)) ids.push_back(id);
}

// The location is a default argument, evaluated where `fail` is called, so the error names the
// caller's place and not this helper.
std::unexpected<pdu::PduError> fail(const char* context, const char* description,
                                    core::Loc loc = core::Loc::current()) {
  return std::unexpected(pdu::pdu_other_err(context, description, loc));
}

// The level is tested first because `debug()` builds a whole string, which would be wasted when
// tracing is off. `what` must still be intact, so callers trace before they move the record into a
// message.
void trace_sending(const auto& what) {
  if (log().should_log(spdlog::level::trace)) log().trace("sending {}", what.debug());
}

// The operating-system error of the entropy source.
struct OsError {
  int code;
  void write_text(std::string& out, bool /*alternate*/) const { out += std::strerror(code); }
  // The doubled braces print as single ones: code 5 gives "Os { code: 5 }".
  void write_debug(std::string& out) const { out += fmt::format("Os {{ code: {} }}", code); }
  const tessel::error::Source* source() const { return nullptr; }
};

constexpr const char* kMissingBackend = Rdpdr::kMissingBackendText;

}  // namespace

// The general capability set is put in first and stays at index 0, since the builders only append.
// The other sets depend on which devices are configured.
Rdpdr::Rdpdr(std::unique_ptr<RdpdrBackend> backend, std::string computer_name)
    : computer_name_(std::move(computer_name)), backend_(std::move(backend)) {
  GeneralCapabilitySet general;
  general.version = 2;
  general.os_type = 0;
  general.os_version = 0;
  general.protocol_major_version = 1;
  general.protocol_minor_version = 0x000D;
  general.io_code_1 = IoCode1::REQUIRED;
  general.io_code_2 = 0;
  general.extended_pdu = ExtendedPdu::RDPDR_DEVICE_REMOVE_PDUS | ExtendedPdu::RDPDR_CLIENT_DISPLAY_NAME_PDU |
                         ExtendedPdu::RDPDR_USER_LOGGEDON_PDU;
  // Starts at zero and is raised by `with_smartcard`; the value sent is counted again for each
  // capability response.
  general.special_type_device_cap = 0;
  capabilities_.push_back(CapabilityMessage::general(general));
}

// The pointer leads into `capabilities_`, so a later push_back may invalidate it. Callers append
// their own capability first and ask for the general set afterwards.
GeneralCapabilitySet* Rdpdr::general_capability() {
  for (auto& cap : capabilities_)
    if (auto* general = std::get_if<GeneralCapabilitySet>(&cap.capability_data)) return general;
  return nullptr;
}

// Adds the drive capability at most once, however many drives are configured. The security bits go
// into the general set only when the back end can serve security queries, so the server is not
// invited to send requests the back end does not support.
void Rdpdr::configure_drive_capability() {
  if (drive_capability_configured_) return;
  capabilities_.push_back(CapabilityMessage::empty(CapabilityType::Drive, 2));
  if (backend_ && backend_->supports_drive_security())
    if (auto* general = general_capability())
      general->io_code_1 |= IoCode1::RDPDR_IRP_MJ_QUERY_SECURITY | IoCode1::RDPDR_IRP_MJ_SET_SECURITY;
  drive_capability_configured_ = true;
}

// The capability is configured even for nullopt or an empty list, because `add_dynamic_drive`
// refuses a drive after the server's capability request if this has not happened.
Rdpdr& Rdpdr::with_drives(const std::optional<std::vector<RdpdrDrive>>& drives) {
  configure_drive_capability();
  if (drives)
    for (const auto& drive : *drives)
      device_list_.list.push_back(DeviceAnnounceHeader::new_drive(drive.device_id, drive.name));
  return *this;
}

// Whether the printer is ever announced depends on the server: both announcing handlers skip
// printers unless its last capability request offered the printer type.
Rdpdr& Rdpdr::with_printer_driver_and_network(std::uint32_t device_id, std::string_view printer_name,
                                              std::string_view driver_name, bool network) {
  capabilities_.push_back(CapabilityMessage::empty(CapabilityType::Printer, 1));
  device_list_.list.push_back(
      DeviceAnnounceHeader::new_printer_with_driver_and_network(device_id, printer_name, driver_name, network));
  return *this;
}

// The count in the general set grows with each card. This is the configured number; a response to
// a server that offers no smart-card capability reports zero instead.
Rdpdr& Rdpdr::with_smartcard(std::uint32_t device_id) {
  capabilities_.push_back(CapabilityMessage::empty(CapabilityType::Smartcard, 1));
  if (auto* general = general_capability()) general->special_type_device_cap += 1;
  device_list_.add_smartcard(device_id);
  return *this;
}

// The client id is printed ten characters wide including the prefix, so 7 appears as 0x00000007.
std::string Rdpdr::fmt() const {
  // Ids and counts only: drive names are the user's folder names.
  return fmt::format(
      "Rdpdr {{ devices: {}, client_id: {}, server_capabilities_received: {}, client_id_confirmed: {}, "
      "user_logged_on_pending: {}, post_logon_devices_announced: {}, pending: {}, active: {}, rejected: {}, "
      "backend: {} }}",
      device_list_.list.size(), client_id_ ? fmt::format("{:#010x}", *client_id_) : std::string("None"),
      server_capabilities_received_, client_id_confirmed_, user_logged_on_pending_, post_logon_devices_announced_,
      pending_device_announcements_, active_device_ids_, rejected_device_ids_,
      backend_ ? backend_->debug() : std::string("None"));
}

// Looks through the configured devices whatever their announcement state; nullopt means that no
// device has this id.
std::optional<DeviceType> Rdpdr::type_of(std::uint32_t device_id) const {
  for (const auto& device : device_list_.list)
    if (device.device_id == device_id) return device.device_type;
  return std::nullopt;
}

bool Rdpdr::is_configured_drive(std::uint32_t device_id) const {
  return std::any_of(device_list_.list.begin(), device_list_.list.end(), [&](const DeviceAnnounceHeader& d) {
    return d.device_id == device_id && d.device_type == DeviceType::Filesystem;
  });
}

// Decoding takes two steps, the shared header and then the body it selects, with one cursor
// running through both. A failure in either returns an error before any channel state is touched.
pdu::PduResult<std::vector<svc::SvcMessage>> Rdpdr::process(core::Bytes payload) {
  core::ReadCursor cursor(payload);
  auto header = SharedHeader::decode(cursor);
  if (!header) return std::unexpected(pdu::pdu_decode_err("Rdpdr", std::move(header).error()));
  // Tested before the body is decoded, so the contents of these two messages cannot cause a decode
  // error that would fail the channel.
  if (header->packet_id == PacketId::PrnCacheData || header->packet_id == PacketId::PrnUsingXps) {
    log().warn("Ignoring unhandled RDPDR printer-cache PDU packet_id={:#06x}",
               static_cast<unsigned>(header->packet_id));
    return Messages{};
  }
  auto decoded = RdpdrPdu::decode_body(*header, cursor);
  if (!decoded) return std::unexpected(pdu::pdu_decode_err("Rdpdr", std::move(decoded).error()));
  if (log().should_log(spdlog::level::debug)) log().debug("Received {}", decoded->debug());

  // One record type can stand for several messages, so the kind is checked as well as the type. A
  // kind that only a client sends matches no inner test and falls through to the error at the end.
  auto& value = decoded->value;
  if (const auto* v = std::get_if<VersionAndIdPdu>(&value)) {
    if (v->kind == VersionAndIdPduKind::ServerAnnounceRequest) return handle_server_announce(*v);
    if (v->kind == VersionAndIdPduKind::ServerClientIdConfirm) return handle_client_id_confirm(*v);
  } else if (const auto* caps = std::get_if<CoreCapability>(&value)) {
    if (caps->kind == CoreCapabilityKind::ServerCoreCapabilityRequest) return handle_capability_request(*caps);
  } else if (const auto* response = std::get_if<ServerDeviceAnnounceResponse>(&value)) {
    return handle_server_device_announce_response(*response);
  } else if (const auto* io = std::get_if<DeviceIoRequest>(&value)) {
    // The cursor goes along because the part of the request that depends on its function has yet
    // to be read from it.
    return handle_device_io_request(*io, cursor);
  } else if (std::holds_alternative<UserLoggedon>(value)) {
    return handle_user_logged_on();
  }
  return fail("Rdpdr", "received unexpected packet");
}

// Begins the initialization phase, for the first time or again in a running session. Configured
// devices survive a restart, while everything the server had acknowledged is forgotten and must be
// announced anew.
pdu::PduResult<Messages> Rdpdr::handle_server_announce(const VersionAndIdPdu& announce) {
  constexpr const char* kContext = "tessel_rdpdr::Rdpdr::handle_server_announce";
  // The list is taken out before the loop because `unregister_drive` erases from
  // `pending_drive_removals_`, which would invalidate an iteration over the member itself.
  // Finishing these removals first also keeps the drives out of the restore list below.
  auto removals = std::exchange(pending_drive_removals_, {});
  for (std::uint32_t id : removals) TESSEL_TRY(unregister_drive(id));

  std::vector<std::uint32_t> drives;
  for (const auto& device : device_list_.list)
    if (device.device_type == DeviceType::Filesystem) drives.push_back(device.device_id);
  if (!backend_) return fail(kContext, kMissingBackend);
  // The reset comes before the restores, so that each remaining drive is set up again in a freshly
  // reset back end. The list of drives the back end holds is replaced only after every restore has
  // succeeded.
  TESSEL_TRY(backend_->reset());
  for (std::uint32_t id : drives) TESSEL_TRY(backend_->restore_drive(id));
  backend_active_drive_ids_ = std::move(drives);

  // These flags and lists describe what was agreed with the server in the previous phase. A
  // leftover pending id, for instance, would make the next announcement of that device fail as a
  // duplicate.
  server_capabilities_received_ = false;
  printer_capability_negotiated_ = false;
  client_id_confirmed_ = false;
  post_logon_devices_announced_ = false;
  pending_device_announcements_.clear();
  active_device_ids_.clear();
  rejected_device_ids_.clear();

  std::uint32_t id = announce.client_id;
  // From minor version 12 on, the id in the server's announce is used as it is; for a lower one,
  // such as 10, it is replaced by four random bytes.
  if (announce.version_minor < 0x000C) {
    // Older servers expect the client to pick an id; it must not be guessable.
    std::uint8_t bytes[4];
    if (getentropy(bytes, sizeof bytes) != 0)
      return std::unexpected(pdu::PduError("generating rdpdr legacy client id",
                                           {pdu::PduErrorKind::Other{"generating rdpdr legacy client id"}})
                                 .with_source(OsError{errno}));
    // The first byte becomes the lowest one: 78 56 34 12 in hexadecimal gives 0x12345678.
    id = static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
  }
  // Stored only once the id is settled; `handle_client_id_confirm` takes an empty value to mean
  // that no announce has been handled.
  client_id_ = id;

  Messages out;
  // The reply states version 1.13 whatever the server announced, and the client name follows it in
  // the same batch.
  VersionAndIdPdu reply{1, 0x000D, id, VersionAndIdPduKind::ClientAnnounceReply};
  trace_sending(reply);
  out.push_back(rdpdr_message(RdpdrPdu{reply}));
  ClientNameRequest name{ClientNameRequestUnicodeFlag::Unicode, computer_name_};
  trace_sending(name);
  out.push_back(rdpdr_message(RdpdrPdu{std::move(name)}));
  return out;
}

// Answers with those configured capabilities that the server also offers. The general set is
// exempt from this test and is sent in any case.
pdu::PduResult<Messages> Rdpdr::handle_capability_request(const CoreCapability& request) {
  if (server_capabilities_received_) log().debug("repeated RDPDR server capability request, answering again");
  server_capabilities_received_ = true;
  auto server_offers = [&](CapabilityType type) {
    return std::any_of(request.capabilities.begin(), request.capabilities.end(),
                       [&](const CapabilityMessage& c) { return c.header.cap_type == type; });
  };
  // Taken from the latest request, so a repeated one can change whether printers are announced
  // later.
  printer_capability_negotiated_ = server_offers(CapabilityType::Printer);

  CoreCapability response;
  response.kind = CoreCapabilityKind::ClientCoreCapabilityResponse;
  std::uint32_t smartcards = 0;
  for (const auto& cap : capabilities_) {
    if (cap.header.cap_type != CapabilityType::General && !server_offers(cap.header.cap_type)) continue;
    // The test against the maximum stops the count from wrapping round to zero.
    if (cap.header.cap_type == CapabilityType::Smartcard && smartcards != std::numeric_limits<std::uint32_t>::max())
      ++smartcards;
    response.capabilities.push_back(cap);
  }
  // Only the copy in the response is corrected; `capabilities_` keeps the configured count. With
  // one card configured and no smart-card offer from the server, the stored set says 1 and the
  // response says 0.
  for (auto& cap : response.capabilities) {
    if (auto* general = std::get_if<GeneralCapabilitySet>(&cap.capability_data)) {
      general->special_type_device_cap = smartcards;
      break;
    }
  }
  trace_sending(response);
  Messages out;
  out.push_back(rdpdr_message(RdpdrPdu{std::move(response)}));
  return out;
}

// Completes the initialization and makes the first device announcement. A confirm before any
// server announce is an error, and a second confirm in the same phase yields no messages.
pdu::PduResult<Messages> Rdpdr::handle_client_id_confirm(const VersionAndIdPdu& confirm) {
  constexpr const char* kContext = "tessel_rdpdr::Rdpdr::handle_client_id_confirm";
  if (!client_id_) return fail(kContext, "received RDPDR client ID confirm before server announce");
  // The server has the last word on the id. This comes before the duplicate test, so even a
  // repeated confirm can change the stored id.
  if (confirm.client_id != *client_id_) {
    log().debug("server assigned a different RDPDR client ID announced={} confirmed={}", *client_id_,
                confirm.client_id);
    client_id_ = confirm.client_id;
  }
  if (client_id_confirmed_) {
    log().debug("ignoring duplicate RDPDR client ID confirm");
    return Messages{};
  }
  // A server of minor version 5 takes every device now; later servers take the smart cards now and
  // the rest after the user has logged on.
  const bool legacy_server = confirm.version_minor == 0x0005;
  std::vector<DeviceAnnounceHeader> devices;
  std::vector<std::uint32_t> ids;
  for (const auto& device : device_list_.list) {
    // The printer rule holds for old servers too. Drives have no such test and are announced even
    // when the server did not offer the drive capability.
    if (device.device_type == DeviceType::Print && !printer_capability_negotiated_) continue;
    if (!legacy_server && device.device_type != DeviceType::Smartcard) continue;
    devices.push_back(device);
    ids.push_back(device.device_id);
  }
  Messages out;
  // With nothing to announce, no message is sent at all, rather than an announcement with an empty
  // list.
  if (!devices.empty()) out = TESSEL_TRY(announce_devices(std::move(devices), ids));
  // Both flags must be set before the deferred logon runs below. Without the first,
  // `handle_user_logged_on` would defer itself again; the second tells it that an old server
  // already has every device it will get.
  client_id_confirmed_ = true;
  post_logon_devices_announced_ = legacy_server;
  if (user_logged_on_pending_) {
    user_logged_on_pending_ = false;
    auto logon = TESSEL_TRY(handle_user_logged_on());
    for (auto& message : logon) out.push_back(std::move(message));
  }
  return out;
}

// Passes the logon to the back end, then announces the devices that had to wait for it. The back
// end's own messages come first in the result. A further logon in the same phase reaches the back
// end again but announces nothing.
pdu::PduResult<Messages> Rdpdr::handle_user_logged_on() {
  constexpr const char* kContext = "tessel_rdpdr::Rdpdr::handle_user_logged_on";
  if (!client_id_confirmed_) {
    // xrdp sends its logon before the confirm; the devices must wait for the confirm all the same.
    log().debug("RDPDR user logged on before client ID confirmation, deferring");
    user_logged_on_pending_ = true;
    return Messages{};
  }
  if (!backend_) return fail(kContext, kMissingBackend);
  // The back end sees the channel while it is lent out; it comes back however the call ends.
  std::unique_ptr<RdpdrBackend> lent = std::move(backend_);
  // Locals are destroyed in reverse order, so this destructor runs while `lent` still exists and
  // puts the back end back, also when TESSEL_TRY returns early. It must therefore stay declared
  // after `lent`.
  struct Restore {
    std::unique_ptr<RdpdrBackend>& slot;
    std::unique_ptr<RdpdrBackend>& lent;
    ~Restore() { slot = std::move(lent); }
  } restore{backend_, lent};
  Messages out = TESSEL_TRY(lent->handle_user_logged_on(*this));

  // Already true after the confirm of an old server, or after an earlier logon. Smart cards are
  // left out below because the confirm has announced them.
  if (!post_logon_devices_announced_) {
    post_logon_devices_announced_ = true;
    std::vector<DeviceAnnounceHeader> devices;
    std::vector<std::uint32_t> ids;
    for (const auto& device : device_list_.list) {
      if (device.device_type == DeviceType::Smartcard) continue;
      if (device.device_type == DeviceType::Print && !printer_capability_negotiated_) continue;
      devices.push_back(device);
      ids.push_back(device.device_id);
    }
    if (!devices.empty()) {
      auto announced = TESSEL_TRY(announce_devices(std::move(devices), ids));
      for (auto& message : announced) out.push_back(std::move(message));
    }
  }
  if (log().should_log(spdlog::level::trace)) {
    std::string text = "[";
    for (std::size_t i = 0; i < out.size(); ++i) text += (i ? ", " : "") + out[i].debug();
    log().trace("sending {}]", text);
  }
  return out;
}

// Records the ids as awaiting an answer and builds a single announcement for all of them. `ids`
// must list the devices' ids in the same order as `devices`; only the lengths are compared.
pdu::PduResult<Messages> Rdpdr::announce_devices(std::vector<DeviceAnnounceHeader> devices,
                                                 const std::vector<std::uint32_t>& ids) {
  constexpr const char* kContext = "tessel_rdpdr::Rdpdr::announce_devices";
  if (devices.size() != ids.size())
    return fail(kContext, "device announcement does not match the configured RDPDR device list");
  // Every id is checked against the pending list and against the rest of its own list before one
  // is recorded, so a refused call leaves the pending list unchanged. For 1, 3, 1 the first step
  // already finds the second 1.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (contains(pending_device_announcements_, ids[i]) ||
        std::find(ids.begin() + static_cast<std::ptrdiff_t>(i) + 1, ids.end(), ids[i]) != ids.end())
      return fail(kContext, "device was announced more than once before server acknowledgement");
  }
  pending_device_announcements_.insert(pending_device_announcements_.end(), ids.begin(), ids.end());
  ClientDeviceListAnnounce announce{std::move(devices)};
  trace_sending(announce);
  Messages out;
  out.push_back(rdpdr_message(RdpdrPdu{std::move(announce)}));
  return out;
}

// Settles one pending announcement: result 0 accepts the device and any other value refuses it.
// The back end hears the result first, and if it fails the id stays pending.
pdu::PduResult<Messages> Rdpdr::handle_server_device_announce_response(const ServerDeviceAnnounceResponse& response) {
  constexpr const char* kContext = "tessel_rdpdr::Rdpdr::handle_server_device_announce_response";
  const std::uint32_t id = response.device_id;
  if (!contains(pending_device_announcements_, id))
    return fail(kContext, "server responded to a device that is not awaiting RDPDR acknowledgement");
  // Copied out before anything is removed, because the last step still needs the type when the
  // drive has already left the device list.
  const auto type = type_of(id);
  if (!type)
    return std::unexpected(pdu::pdu_decode_err(
        kContext, core::invalid_field_err<core::DecodeError>(kContext, "device_id", "no device with that ID", {})));
  if (!backend_) return fail(kContext, kMissingBackend);
  TESSEL_TRY(backend_->handle_server_device_announce_response(id, response.result_code));

  // The id must leave the pending list and enter the active one before `remove_drive` is called.
  // Still pending, the removal would merely be postponed again; not active, the server would not
  // be told about it.
  if (response.result_code == 0) {
    remove_all(pending_device_announcements_, id);
    add_once(active_device_ids_, id);
    remove_all(rejected_device_ids_, id);
    if (contains(pending_drive_removals_, id)) return remove_drive(id);
    return Messages{};
  }

  Messages out;
  // A refused drive is released in the back end at once, and its id is struck off so that a later
  // `remove_drive` does not release it twice.
  if (contains(backend_active_drive_ids_, id)) {
    out = TESSEL_TRY(backend_->remove_drive(id));
    remove_all(backend_active_drive_ids_, id);
  }
  remove_all(pending_device_announcements_, id);
  const bool removal_pending = contains(pending_drive_removals_, id);
  remove_all(pending_drive_removals_, id);
  add_once(rejected_device_ids_, id);
  remove_all(active_device_ids_, id);
  // Runs after the id was put on the rejected list, since `unregister_drive` clears it from there
  // too. Without a waiting removal the refused drive stays configured, which lets
  // `add_dynamic_drive` replace it.
  if (removal_pending) TESSEL_TRY(unregister_drive(id));
  // The server must forget a refused drive; a refused smart card or printer needs no message.
  if (*type == DeviceType::Filesystem) out.push_back(rdpdr_message(RdpdrPdu{ClientDeviceListRemove{{id}}}));
  return out;
}

// Adds a drive, or settles what a known id means: a waiting removal is cancelled, a drive that was
// not refused is left alone, and a refused one is dropped and added afresh. In the first two cases
// the existing entry keeps its name and the new one is not used.
pdu::PduResult<Messages> Rdpdr::add_dynamic_drive(std::uint32_t device_id, std::string_view name) {
  constexpr const char* kContext = "tessel_rdpdr::Rdpdr::add_dynamic_drive";
  if (name.empty() || name.find('\0') != std::string_view::npos)
    return fail(kContext, "dynamic drive name must be nonempty and contain no NUL");
  if (const auto type = type_of(device_id)) {
    if (*type != DeviceType::Filesystem) return fail(kContext, "dynamic drive uses an already-live device ID");
    if (contains(pending_drive_removals_, device_id)) {
      remove_all(pending_drive_removals_, device_id);
      return Messages{};
    }
    if (!contains(rejected_device_ids_, device_id)) return Messages{};
    TESSEL_TRY(unregister_drive(device_id));
  }
  // Once the server's capability request has been seen, the drive capability can no longer be
  // added to the answer, so it must have been configured by then.
  if (!drive_capability_configured_ && server_capabilities_received_)
    return fail(kContext, "dynamic drives require capability configuration before server negotiation");
  if (!backend_) return fail(kContext, kMissingBackend);
  configure_drive_capability();
  // The back end goes first: if it declines the drive, neither the device list nor the list of its
  // active drives has changed.
  TESSEL_TRY(backend_->add_drive(device_id));
  add_once(backend_active_drive_ids_, device_id);
  device_list_.list.push_back(DeviceAnnounceHeader::new_drive(device_id, name));
  // Before the post-logon announcement the entry in the device list is enough, since that
  // announcement is built from the list.
  if (!post_logon_devices_announced_) return Messages{};
  return announce_devices(ClientDeviceListAnnounce::new_drive(device_id, name).device_list, {device_id});
}

// Releases the drive in the back end, removes its entry, and tells the server only if it had
// accepted the drive. A refused or not yet announced drive goes without a message to the server.
pdu::PduResult<Messages> Rdpdr::remove_drive(std::uint32_t device_id) {
  constexpr const char* kContext = "tessel_rdpdr::Rdpdr::remove_drive";
  if (!is_configured_drive(device_id)) return fail(kContext, "device removal requires a filesystem device");
  if (contains(pending_device_announcements_, device_id)) {
    // The server has not answered the announcement yet: finish the removal when it does.
    add_once(pending_drive_removals_, device_id);
    return Messages{};
  }
  // Read now because `unregister_drive` erases the id from the active list.
  const bool was_active = contains(active_device_ids_, device_id);
  Messages out;
  if (contains(backend_active_drive_ids_, device_id)) {
    if (!backend_) return fail(kContext, kMissingBackend);
    out = TESSEL_TRY(backend_->remove_drive(device_id));
  }
  TESSEL_TRY(unregister_drive(device_id));
  if (was_active) out.push_back(rdpdr_message(RdpdrPdu{ClientDeviceListRemove{{device_id}}}));
  return out;
}

// Erases a device from the device list and from all five id lists, so that the id can be used
// again with no trace of its past. It neither calls the back end nor builds a message; callers do
// both where needed.
pdu::PduResult<void> Rdpdr::unregister_drive(std::uint32_t device_id) {
  if (!device_list_.remove_device(device_id))
    return fail("tessel_rdpdr::Rdpdr::unregister_drive", "device disappeared from the RDPDR device list");
  remove_all(pending_device_announcements_, device_id);
  remove_all(pending_drive_removals_, device_id);
  remove_all(active_device_ids_, device_id);
  remove_all(rejected_device_ids_, device_id);
  remove_all(backend_active_drive_ids_, device_id);
  return {};
}

pdu::PduResult<Messages> Rdpdr::poll_deferred_messages() {
  if (!backend_) return fail("tessel_rdpdr::Rdpdr::poll_deferred_messages", kMissingBackend);
  return backend_->poll_deferred_messages();
}

// Both ids are echoed from the request, as the server uses them to match the answer to what it
// asked.
svc::SvcMessage Rdpdr::unsupported_printer_io_response(std::uint32_t device_id, std::uint32_t completion_id) {
  return rdpdr_message(
      RdpdrPdu{DeviceCloseResponse{DeviceIoResponse{device_id, completion_id, NtStatus::STATUS_NOT_SUPPORTED}}});
}

}  // namespace tessel::rdpdr
