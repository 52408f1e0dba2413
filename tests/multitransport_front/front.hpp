// A multitransport front: a TLS-terminating relay on a free 127.0.0.1 port before a real RDP server
// that offers the client a reliable UDP transport the server itself never offers.
//
// The front reads every PDU it relays and changes a few: the server's GCC data gains a
// multitransport block and, when the server has none, a message channel the front owns (it confirms
// the client's join of it and keeps its traffic to itself); the dynamic-channel capabilities reach
// the client as version 3 while the server sees the version it offered. It sends Initiate
// Multitransport Requests after licensing, after the first graphics output or on command, and keeps
// the client's answers. It runs on a thread of its own; its accessors may be called from any thread.
//
// An offer of protocol 1 also brings up the server side of reliable UDP (the multitransport test
// server: the engine, TLS with the front's certificate authority, the tunnel expecting the offer's
// request id and cookie) behind UDP on the front's own address and port.
//
// The server side must be TLS without network-level authentication: the front cannot relay a
// CredSSP exchange bound to the server's key.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "wire.hpp"

namespace orvex::mt_front {

struct FrontOptions {
  std::string server_host = "127.0.0.1";
  std::uint16_t server_port = 0;
  // 0: a free port.
  std::uint16_t port = 0;
  // The flags of the multitransport block the client is given.
  std::uint32_t multitransport_flags = gcc::kTransportUdpReliable | gcc::kSoftSyncTcpToUdp;
  // Whether the client is offered dynamic-channel capabilities of version 3.
  bool dvc_version_3 = true;
  // Requested protocols (1 reliable, 2 lossy) of the offers made after licensing and after the
  // first graphics output (a fast-path update) of each connection.
  std::optional<std::uint16_t> offer_after_licensing;
  std::optional<std::uint16_t> offer_after_first_output;
  // Whether an offer of protocol 1 gets the server side of reliable UDP behind the front's port.
  bool udp = true;
  // Whether the front sends the Soft-Sync Request on drdynvc once an offer's tunnel is up and the
  // dynamic channels in `soft_sync_channels` are open (any one when empty), naming those (all open
  // ones when empty); off withholds it.
  bool soft_sync_when_tunnel_up = false;
  std::vector<std::string> soft_sync_channels;
  std::uint16_t soft_sync_flags = dvc::kTcpFlushed | dvc::kChannelListPresent;
  // Whether the front closes an offer's tunnel from its side as soon as it is up, before any
  // Soft-Sync Request (which it then withholds).
  bool close_udp_when_tunnel_up = false;
  // Whether the front gives the client an auto-reconnect cookie (a Save Session Info PDU on the I/O
  // channel) after the first graphics output of each connection, as a server does once the user
  // has logged on; the shadow server sends none.
  bool save_session_cookie = false;
  // One line per event (connections, rewrites, offers, answers, errors); may be empty.
  std::function<void(const std::string&)> log;
};

struct OfferRecord {
  std::uint32_t request_id = 0;
  std::uint16_t protocol = 0;
  multitransport::Cookie cookie{};
  // The client's answer, once it came.
  std::optional<std::uint32_t> hresult;
};

// Bytes of a static channel relayed over TCP, by direction.
struct ChannelBytes {
  std::uint64_t to_client = 0;
  std::uint64_t to_server = 0;
};

// The reliable UDP side of one offer, as its test server saw it.
struct TunnelRecord {
  std::uint32_t request_id = 0;
  bool client_seen = false;
  bool udp_established = false;
  bool tls_established = false;
  bool tunnel_established = false;
  // Whether the client's tunnel request carried the offer's request id and cookie.
  bool request_matched = false;
  std::uint64_t payloads = 0;
  std::uint64_t payload_bytes = 0;
  // Reliable UDP datagrams with data the server sent (retransmissions apart) and retransmitted.
  std::uint64_t data_sent = 0;
  std::uint64_t retransmitted = 0;
  std::string error;
};

// What the front has seen, over all connections.
struct FrontState {
  int connections = 0;
  // The message channel of the latest connection, and whether the front owns it.
  std::optional<std::uint16_t> message_channel;
  bool message_channel_owned = false;
  bool message_channel_joined = false;
  bool licensing_done = false;
  bool first_output = false;
  // Versions in the capabilities request the server sent and in the response the client sent.
  std::optional<std::uint16_t> server_dvc_version;
  std::optional<std::uint16_t> client_dvc_version;
  std::vector<OfferRecord> offers;
  std::map<std::string, ChannelBytes> tcp_channel_bytes;
  // The dynamic channels open on the latest connection, and the data bytes of each dynamic
  // channel relayed over TCP (by name; "" for data on a channel the front saw no open of).
  std::vector<std::string> open_dvcs;
  std::map<std::string, ChannelBytes> dvc_tcp_bytes;
  // The data bytes of the moved dynamic channels relayed through the tunnel, both ways (what the
  // client sends through it goes on to the server's drdynvc over TCP).
  std::map<std::string, ChannelBytes> dvc_udp_bytes;
  // The data bytes of moved channels that still went over TCP after the client's Soft-Sync
  // Response (by name). The server's data of a moved channel goes through the tunnel from the
  // Soft-Sync Request on, which says that TCP has been flushed.
  std::map<std::string, ChannelBytes> dvc_tcp_bytes_after_move;
  // The server's data messages on each dynamic channel of the latest connection, by name, over
  // either path: a graphics pipeline's first one is the server's capabilities confirm.
  std::map<std::string, std::uint64_t> latest_dvc_messages_to_client;
  // Tunnels the front closed from its side, and auto-reconnect cookies it gave the client.
  int udp_closes = 0;
  int cookies_sent = 0;
  int soft_sync_requests = 0;
  // Tunnel types of the client's Soft-Sync Responses (on drdynvc, which the front keeps from the
  // server).
  std::vector<std::vector<std::uint32_t>> soft_sync_responses;
  std::vector<TunnelRecord> tunnels;
  std::uint64_t udp_datagrams_dropped = 0;
  std::vector<std::string> errors;
};

class Front {
 public:
  // Listens at once; fails (nothing) when the port cannot be bound.
  static std::unique_ptr<Front> start(FrontOptions options, std::string* error = nullptr);
  ~Front();
  Front(const Front&) = delete;
  Front& operator=(const Front&) = delete;

  std::uint16_t port() const;
  // The PEM file of the certificate authority that issued the front's certificate (for
  // SSL_CERT_FILE); removed with the front.
  std::string ca_file() const;

  // Sends an Initiate Multitransport Request to every connected client whose message channel is
  // ready; false when there is none.
  bool offer(std::uint16_t protocol);

  // Sends a Soft-Sync Request on drdynvc to every connected client, naming the open dynamic
  // channels in `channels` (all open ones when empty) for the reliable UDP tunnel; false when no
  // client has drdynvc. From the request on (it says that TCP has been flushed), the server's data
  // of those channels goes through the latest tunnel that is up, if any.
  bool soft_sync(const std::vector<std::string>& channels = {},
                 std::uint16_t flags = dvc::kTcpFlushed | dvc::kChannelListPresent);

  // Closes every tunnel that is up from the front's side (a TLS close_notify on the reliable
  // stream); false when none is up.
  bool close_udp();

  FrontState state() const;
  // Waits until `done` holds for the state or `timeout` passes; whether it held.
  bool wait_until(const std::function<bool(const FrontState&)>& done, std::chrono::milliseconds timeout) const;

  class Impl;

 private:
  explicit Front(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvex::mt_front
