// The front's own reading and writing of the few RDP records it touches. It shares no code with the
// client's records on purpose: a mistake on one side must not hide behind the same mistake on the
// other. Everything here works on whole frames held in memory; nothing does I/O.
//
// Readers return nothing for bytes they do not recognise, and the front then relays those bytes
// unchanged; only the frames it means to change or consume are read in full.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orvex::mt_front {

using Bytes = std::vector<std::uint8_t>;
using View = std::span<const std::uint8_t>;

// The length of the frame at the start of `stream` (TPKT or fast-path), or nothing while its
// header is incomplete. A TPKT length below its header's size gives 0 (a broken stream).
std::optional<std::size_t> frame_length(View stream);

// A TPKT frame carrying an X.224 data TPDU around `payload`.
Bytes x224_data(View payload);
// The payload of an X.224 data TPDU in a TPKT frame; nothing for other frames.
std::optional<View> x224_payload(View frame);

// MCS domain PDUs as the connection uses them (PER, aligned).
namespace mcs {
inline constexpr std::uint8_t kAttachUserConfirm = 11;
inline constexpr std::uint8_t kChannelJoinRequest = 14;
inline constexpr std::uint8_t kChannelJoinConfirm = 15;
inline constexpr std::uint8_t kSendDataRequest = 25;
inline constexpr std::uint8_t kSendDataIndication = 26;
inline constexpr std::uint16_t kUserIdBase = 1001;

std::optional<std::uint8_t> pdu_type(View mcs);

struct SendData {
  bool indication = false;
  std::uint16_t user_id = 0;
  std::uint16_t channel_id = 0;
  View data;
};
std::optional<SendData> read_send_data(View mcs);
Bytes send_data(bool indication, std::uint16_t user_id, std::uint16_t channel_id, View data);

struct JoinRequest {
  std::uint16_t user_id = 0;
  std::uint16_t channel_id = 0;
};
std::optional<JoinRequest> read_join_request(View mcs);
// A successful join of `channel_id` for `user_id`.
Bytes join_confirm(std::uint16_t user_id, std::uint16_t channel_id);
// The user id a successful Attach User Confirm assigns.
std::optional<std::uint16_t> read_attach_user_confirm(View mcs);
}  // namespace mcs

// The GCC blocks of the MCS Connect Initial and Connect Response.
namespace gcc {
struct Block {
  std::uint16_t type = 0;
  Bytes body;
};
// The user data blocks of a Connect Initial (client) or Connect Response (server) PDU, the MCS
// PDU without its TPKT and X.224 headers.
std::optional<std::vector<Block>> read_blocks(View connect_pdu);
// The Connect Response with its user data blocks replaced by `blocks`; the lengths around them
// are written anew.
std::optional<Bytes> replace_blocks(View connect_response, const std::vector<Block>& blocks);

// The names of the static channels the client asks for, in order.
std::vector<std::string> client_channel_names(const std::vector<Block>& client_blocks);
// The I/O channel and the static channels' ids from the server's network block.
struct ServerChannels {
  std::uint16_t io_channel = 0;
  std::vector<std::uint16_t> channel_ids;
};
std::optional<ServerChannels> server_channels(const std::vector<Block>& server_blocks);
std::optional<std::uint16_t> message_channel(const std::vector<Block>& server_blocks);

inline constexpr std::uint16_t kServerNetwork = 0x0C03;
inline constexpr std::uint16_t kServerMessageChannel = 0x0C04;
inline constexpr std::uint16_t kServerMultitransport = 0x0C08;
inline constexpr std::uint32_t kTransportUdpReliable = 0x0001;
inline constexpr std::uint32_t kSoftSyncTcpToUdp = 0x0200;

// The server's blocks as the front gives them to the client: any multitransport block replaced by
// one with `multitransport_flags`, and a message channel block naming `message_channel` added when
// the server sent none.
std::vector<Block> with_multitransport(std::vector<Block> blocks, std::uint32_t multitransport_flags,
                                       std::uint16_t message_channel);
}  // namespace gcc

// The multitransport messages of the message channel.
namespace multitransport {
inline constexpr std::uint16_t kTransportRequest = 0x0002;
inline constexpr std::uint16_t kTransportResponse = 0x0004;
inline constexpr std::uint32_t kSOk = 0;
inline constexpr std::uint32_t kEAbort = 0x80004004;

using Cookie = std::array<std::uint8_t, 16>;
Bytes request(std::uint32_t request_id, std::uint16_t protocol, const Cookie& cookie);

struct Response {
  std::uint32_t request_id = 0;
  std::uint32_t hresult = 0;
};
std::optional<Response> read_response(View data);
}  // namespace multitransport

// The slow-path share PDUs the front writes on the I/O channel itself.
namespace share {
inline constexpr std::uint16_t kDemandActive = 0x1;
// The share id of a Demand Active PDU (the share control header's type 1); nothing for others.
std::optional<std::uint32_t> demand_active_share_id(View io_data);

// A Save Session Info PDU carrying extended logon information with an auto-reconnect cookie, as a
// server sends it once the user has logged on.
Bytes save_session_cookie(std::uint32_t share_id, std::uint16_t pdu_source, std::uint32_t logon_id,
                          const std::array<std::uint8_t, 16>& random_bits);
}  // namespace share

// Static virtual channel chunks and the dynamic-channel capabilities carried in them.
namespace svc {
inline constexpr std::uint32_t kFirst = 0x01;
inline constexpr std::uint32_t kLast = 0x02;

struct Chunk {
  std::uint32_t total_length = 0;
  std::uint32_t flags = 0;
  View data;
};
std::optional<Chunk> read_chunk(View channel_pdu);
Bytes chunk(std::uint32_t total_length, std::uint32_t flags, View data);
// A whole message cut into chunks of at most `chunk_length` bytes of data, first and last flagged
// (one chunk carries both for a short message); each chunk is a channel PDU.
std::vector<Bytes> chunks(View message, std::size_t chunk_length = 1600);
}  // namespace svc

namespace dvc {
// The version of a capabilities message (request or response); nothing for other messages.
std::optional<std::uint16_t> caps_version(View message);
// A capabilities request of version 3 (priority charges all zero).
Bytes caps_request_v3();
// A capabilities response of `version`.
Bytes caps_response(std::uint16_t version);

inline constexpr std::uint8_t kCreate = 1;
inline constexpr std::uint8_t kDataFirst = 2;
inline constexpr std::uint8_t kData = 3;
inline constexpr std::uint8_t kClose = 4;
inline constexpr std::uint8_t kCaps = 5;
inline constexpr std::uint8_t kSoftSyncRequest = 8;
inline constexpr std::uint8_t kSoftSyncResponse = 9;

// One dynamic-channel message, as far as the front looks into it.
struct Message {
  std::uint8_t cmd = 0;
  std::uint32_t channel_id = 0;
  std::string name;          // create request
  std::uint32_t status = 0;  // create response
  View data;                 // data first, data
};
// Nothing for a message too short for its fields or with a reserved width code; `from_server`
// tells a create request (name) from a create response (status).
std::optional<Message> read_message(View message, bool from_server);

inline constexpr std::uint16_t kTcpFlushed = 0x0001;
inline constexpr std::uint16_t kChannelListPresent = 0x0002;
inline constexpr std::uint32_t kTunnelUdpReliable = 1;
struct ChannelList {
  std::uint32_t tunnel_type = kTunnelUdpReliable;
  std::vector<std::uint32_t> channel_ids;
};
Bytes soft_sync_request(std::uint16_t flags, const std::vector<ChannelList>& lists);
// The tunnel types of a Soft-Sync Response.
std::optional<std::vector<std::uint32_t>> read_soft_sync_response(View message);
}  // namespace dvc

// The dynamic channels of one connection as the front relays drdynvc over TCP: static-channel
// chunks reassembled per direction, the channels opened and closed, and the data bytes of each.
class DvcTracker {
 public:
  // A whole dynamic-channel message, once its last chunk came.
  std::optional<Bytes> server_chunk(const svc::Chunk& chunk) { return add(server_, chunk); }
  std::optional<Bytes> client_chunk(const svc::Chunk& chunk) { return add(client_, chunk); }
  // Whether the server is in the middle of a chunked message (nothing may go between its chunks).
  bool server_mid_message() const { return server_.open; }
  bool client_mid_message() const { return client_.open; }

  // Looks at a whole message; returns it read (when readable).
  std::optional<dvc::Message> server_message(View message);
  std::optional<dvc::Message> client_message(View message);

  // Open channels: id to name.
  const std::map<std::uint32_t, std::string>& open() const { return open_; }
  std::string name_of(std::uint32_t id) const;

 private:
  struct Reassembly {
    Bytes buffer;
    bool open = false;
  };
  static std::optional<Bytes> add(Reassembly& r, const svc::Chunk& chunk);

  std::map<std::uint32_t, std::string> requested_;
  std::map<std::uint32_t, std::string> open_;
  Reassembly server_;
  Reassembly client_;
};

}  // namespace orvex::mt_front
