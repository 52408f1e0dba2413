// The test gateway's tunnel: the gateway side of the connect sequence and of a running tunnel, over
// whatever carries its packets (the gateway's transports, or an in-memory link). Its packet
// encoders and decoders are its own, not the client library's, so that a mistake in the client's
// records cannot hide behind the same mistake here.
//
// It answers the handshake, the tunnel request (with an optional consent message), the tunnel
// authorisation (redirection flags and idle timeout as scripted) and the channel request: a
// resource "127.0.0.1" or a name of its own map is dialled on loopback and relayed both ways as
// Data packets; anything else, or a failed dial, gets E_PROXY_TS_CONNECTFAILED. Tests inject
// service messages, reauthentication requests and channel closes, and read what the client did.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orvex::test_gateway {

using Packet = std::vector<std::uint8_t>;

struct TsguScript {
  std::uint32_t handshake_error = 0;
  // The handshake's extended-authentication field.
  std::uint16_t extended_auth = 0;
  // The consent message as UTF-16LE bytes (none when empty).
  Packet consent;
  std::optional<std::uint32_t> redir_flags = 0x40000000;
  std::optional<std::uint32_t> idle_timeout;
  // Sent in place of a successful channel response when not 0.
  std::uint32_t channel_error = 0;
  // Names the channel may reach, to loopback ports.
  std::map<std::string, std::uint16_t> names;
  // The largest payload of one Data packet towards the client.
  std::size_t max_data = 8000;
  // Leaves tunnel requests unanswered: the client waits in the middle of opening the tunnel.
  bool withhold_tunnel_response = false;
};

// What the gateway saw, over all transports of one test.
struct TsguRecord {
  // Every tunnel request's reauthentication context (nothing for a first connection), with the
  // request's size.
  std::vector<std::optional<std::uint64_t>> tunnel_contexts;
  std::vector<std::size_t> tunnel_request_sizes;
  std::vector<std::string> client_names;
  // "resource:port" of every channel request.
  std::vector<std::string> channel_requests;
  int keepalives = 0;
  int close_responses = 0;
  // Packets the gateway could not make sense of.
  int malformed = 0;
  std::uint64_t data_bytes_from_client = 0;
  // Data packets from the client, empty ones included.
  std::uint64_t data_packets_from_client = 0;
  // Data packets relayed from the target to the client.
  std::uint64_t data_packets_to_client = 0;
};

class TsguServer : public std::enable_shared_from_this<TsguServer> {
 public:
  // `send` carries one packet to the client; `end` ends the gateway's side of the transport.
  TsguServer(boost::asio::any_io_executor ex, TsguScript script, std::shared_ptr<TsguRecord> record,
             std::function<void(Packet)> send, std::function<void()> end);
  ~TsguServer();

  void on_packet(const Packet& packet) { on_packet_bytes(packet); }
  // A packet read where it lies (valid during the call only).
  void on_packet_bytes(std::span<const std::uint8_t> packet);
  // The client's side ended.
  void on_end();

  // Injections.
  void service_message(const std::string& text);
  void reauth(std::uint64_t context);
  void channel_close(std::uint32_t status);
  // Sends bytes as they are (a malformed packet, a packet of the wrong type).
  void send_raw(Packet bytes) { send_(std::move(bytes)); }

  bool channel_open() const { return socket_ != nullptr; }
  // What the relay from the target awaits after the Data packets of each read, so that a client that
  // reads slower than the target writes holds the target back instead of growing a queue here.
  void set_room(std::function<boost::asio::awaitable<void>()> room) { room_ = std::move(room); }

  // The gateway's packets, each a whole packet with its header.
  static Packet handshake_response(std::uint32_t error, std::uint16_t extended_auth);
  static Packet tunnel_response(std::uint32_t status, const Packet& consent);
  static Packet tunnel_auth_response(std::optional<std::uint32_t> redir, std::optional<std::uint32_t> idle);
  static Packet channel_response(std::uint32_t error);
  static Packet data(const std::uint8_t* bytes, std::size_t n);
  static Packet service_message_packet(const std::string& text);
  static Packet reauth_packet(std::uint64_t context);
  static Packet channel_close_packet(std::uint32_t status);

 private:
  // The most the relay reads from the target at once.
  static constexpr std::size_t kRelayRead = 64 * 1024;

  void on_channel(const std::vector<std::string>& resources, std::uint16_t port);
  boost::asio::awaitable<void> dial(std::uint16_t port);
  boost::asio::awaitable<void> relay_from_target();
  boost::asio::awaitable<void> relay_to_target();

  boost::asio::any_io_executor ex_;
  TsguScript script_;
  std::shared_ptr<TsguRecord> record_;
  std::function<void(Packet)> send_;
  std::function<void()> end_;
  std::shared_ptr<boost::asio::ip::tcp::socket> socket_;
  // Data payloads for the target, back to back, until the relay writes them.
  std::vector<std::uint8_t> to_target_;
  std::shared_ptr<boost::asio::steady_timer> to_target_bell_;
  bool ended_ = false;
  std::function<boost::asio::awaitable<void>()> room_;
};

// Puts a `TsguServer` behind a transport's packet handler: `Handler` is the transport's handler
// interface (virtual `on_packet` and `on_end`), `Sender` its sending side (`send`, `end`).
template <class Handler, class Sender>
class TsguPacketHandler final : public Handler {
 public:
  // The relay's bytes that may wait in the transport before it stops reading from the target.
  static constexpr std::size_t kRelayBacklog = 256 * 1024;

  TsguPacketHandler(boost::asio::any_io_executor ex, TsguScript script, std::shared_ptr<TsguRecord> record,
                    Sender sender)
      : server_(std::make_shared<TsguServer>(
            std::move(ex), std::move(script), std::move(record), [sender](Packet p) { sender.send(std::move(p)); },
            [sender] { sender.end(); })) {
    if constexpr (requires(const Sender& s) { s.room(std::size_t{}); })
      server_->set_room([sender] { return sender.room(kRelayBacklog); });
  }

  void on_packet(std::vector<std::uint8_t> packet) override { server_->on_packet(packet); }
  void on_packet_bytes(std::span<const std::uint8_t> packet) override { server_->on_packet_bytes(packet); }
  void on_end() override { server_->on_end(); }
  TsguServer& server() { return *server_; }

 private:
  std::shared_ptr<TsguServer> server_;
};

}  // namespace orvex::test_gateway
