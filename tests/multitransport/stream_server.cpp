/*
 * Turns the client's reliable-stream bytes into the server's reply bytes, without doing any I/O.
 * Input enters at `on_stream_bytes`, passes through TLS when configured, and reaches
 * `on_plaintext`, which either echoes it or cuts it into tunnel PDUs. Replies go back down through
 * `write_down` and are appended to the caller's `out`, which the caller has to send. Every layer
 * records its progress in `observed_`, and the later steps depend on it: nothing is sent at the
 * top before the handshake, or before an accepted request when there is a tunnel.
 */
#include "multitransport/stream_server.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>

#include "tessel/tls/test_pki.hpp"

namespace orvex::test_multitransport {

namespace {

constexpr std::size_t kBioPairSize = 256 * 1024;
constexpr std::size_t kMaxPayload = 65535;

// Low byte first; bits above 16 are lost, so callers must keep the value at 65,535 or less.
void put_u16(Bytes& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put_u32(Bytes& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

std::uint32_t get_u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// Reports the oldest queued error and clears the rest, because a stale entry would mislead a later
// SSL_get_error on this thread.
std::string openssl_error() {
  char text[256] = "no OpenSSL error queued";
  if (unsigned long e = ERR_get_error()) ERR_error_string_n(e, text, sizeof text);
  ERR_clear_error();
  return text;
}

}  // namespace

Bytes tunnel_create_response(std::uint32_t hr_response) {
  Bytes out{0x01};  // action Create Response, no flags
  put_u16(out, 4);
  out.push_back(4);
  put_u32(out, hr_response);
  return out;
}

// `size` must fit the 16-bit length field. `send_top` splits to ensure it, and an echoed payload
// arrived under the same limit.
Bytes tunnel_data(const std::uint8_t* payload, std::size_t size) {
  Bytes out{0x02};  // action Data, no flags
  put_u16(out, size);
  out.push_back(4);
  out.insert(out.end(), payload, payload + size);
  return out;
}

StreamServer::StreamServer(StreamServerConfig config) : config_(std::move(config)) {
  if (!config_.tls) return;
  namespace pki = tessel::tls::testing;
  pki::Key key;
  pki::Cert cert;
  if (config_.tls->ca != nullptr) {
    auto issued = config_.tls->ca->issue("multitransport test server", config_.tls->san);
    key = std::move(issued.key);
    cert = std::move(issued.cert);
  } else {
    key = pki::make_key();
    cert =
        pki::make_cert("multitransport test server", key.get(), nullptr, nullptr, false, config_.tls->san.c_str(), 1);
  }
  ctx_ = SSL_CTX_new(TLS_server_method());
  // The context takes references of its own to the certificate and key, so the local ones may go
  // when the constructor ends.
  SSL_CTX_use_certificate(ctx_, cert.get());
  SSL_CTX_use_PrivateKey(ctx_, key.get());
  ssl_ = SSL_new(ctx_);
  BIO* inner = nullptr;
  BIO_new_bio_pair(&inner, kBioPairSize, &network_, kBioPairSize);
  // The SSL object now owns `inner`, used for both directions; `network_` stays ours and is freed
  // separately.
  SSL_set_bio(ssl_, inner, inner);
  SSL_set_accept_state(ssl_);
}

StreamServer::~StreamServer() {
  if (network_ != nullptr) BIO_free(network_);
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
}

void StreamServer::on_stream_bytes(const std::uint8_t* data, std::size_t size, Bytes& out) {
  if (closed_) return;
  observed_.stream_bytes += size;
  if (!config_.tls) {
    on_plaintext(data, size, out);
    return;
  }
  if (config_.tls->withhold_server_hello || tls_failed_) return;
  std::size_t at = 0;
  while (at < size && !tls_failed_) {
    // Input larger than the pair goes in by rounds, each emptied by `drive_tls`: 300,000 bytes
    // pass as 262,144 and then 37,856.
    const std::size_t room = std::min(size - at, BIO_ctrl_get_write_guarantee(network_));
    if (room == 0) {
      // TLS took nothing of a full pair: it would never take more.
      tls_failed_ = true;
      observed_.tls_error = "the TLS server stopped reading";
      return;
    }
    const int n = BIO_write(network_, data + at, static_cast<int>(room));
    at += static_cast<std::size_t>(std::max(n, 0));
    drive_tls(out);
  }
}

void StreamServer::drive_tls(Bytes& out) {
  if (!observed_.tls_established) {
    const int r = SSL_do_handshake(ssl_);
    if (r == 1) {
      observed_.tls_established = true;
    } else {
      const int e = SSL_get_error(ssl_, r);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        tls_failed_ = true;
        observed_.tls_error = openssl_error();
      }
    }
  }
  // Not an else: the bytes that finish the handshake may be followed by application data already
  // in the pair, and no further call is certain to come for it.
  if (observed_.tls_established) {
    std::uint8_t buf[16384];
    for (;;) {
      const int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) break;
      on_plaintext(buf, static_cast<std::size_t>(n), out);
    }
  }
  // Runs after a failure as well, so that the alert TLS wrote still reaches the client.
  drain_tls(out);
}

void StreamServer::drain_tls(Bytes& out) {
  while (const std::size_t pending = BIO_ctrl_pending(network_)) {
    const std::size_t at = out.size();
    out.resize(at + pending);
    const int n = BIO_read(network_, out.data() + at, static_cast<int>(pending));
    // Shrinks `out` to what was really read, leaving no zero bytes in the stream.
    out.resize(at + static_cast<std::size_t>(std::max(n, 0)));
    if (n <= 0) break;
  }
}

void StreamServer::tls_write(const std::uint8_t* data, std::size_t size, Bytes& out) {
  std::size_t at = 0;
  while (at < size && !tls_failed_) {
    // WANT_WRITE means the pair is full. Draining makes room, and the loop repeats the call with
    // the same pointer and length, as OpenSSL requires of a retried write.
    const int n = SSL_write(ssl_, data + at, static_cast<int>(std::min<std::size_t>(size - at, 16384)));
    if (n > 0)
      at += static_cast<std::size_t>(n);
    else if (SSL_get_error(ssl_, n) != SSL_ERROR_WANT_WRITE)
      tls_failed_ = true;
    drain_tls(out);
  }
}

void StreamServer::write_down(const std::uint8_t* data, std::size_t size, Bytes& out) {
  if (config_.tls) {
    tls_write(data, size, out);
  } else {
    out.insert(out.end(), data, data + size);
  }
}

void StreamServer::send_top(const std::uint8_t* data, std::size_t size, Bytes& out) {
  if (closed_ || (config_.tls && !observed_.tls_established)) return;
  if (!config_.tunnel) {
    write_down(data, size, out);
    return;
  }
  if (!observed_.tunnel_established) return;
  std::size_t at = 0;
  // Splits at the 16-bit limit: 100,000 bytes become PDUs of 65,535 and 34,465. The do-while still
  // sends one empty PDU for size 0.
  do {
    const std::size_t n = std::min(size - at, kMaxPayload);
    Bytes pdu = tunnel_data(data + at, n);
    write_down(pdu.data(), pdu.size(), out);
    at += n;
  } while (at < size);
}

void StreamServer::close(Bytes& out) {
  if (config_.tls && ssl_ != nullptr && observed_.tls_established && !tls_failed_) {
    SSL_shutdown(ssl_);
    drain_tls(out);
  }
  // Set without TLS too; from here `on_stream_bytes` and `send_top` return at once.
  closed_ = true;
}

void StreamServer::on_plaintext(const std::uint8_t* data, std::size_t size, Bytes& out) {
  if (!config_.tunnel || !config_.tls) {
    ++observed_.payloads;
    observed_.payload_bytes += size;
    if (config_.echo) write_down(data, size, out);
    return;
  }
  if (tunnel_dead_) return;
  // A PDU may span several reads, and one read may hold several PDUs, so bytes are collected until
  // a PDU is whole.
  tunnel_pending_.insert(tunnel_pending_.end(), data, data + size);
  std::size_t at = 0;
  while (tunnel_pending_.size() - at >= 4) {
    const std::uint8_t* p = tunnel_pending_.data() + at;
    const std::size_t header_length = p[3];
    const std::size_t payload_length = p[1] | std::size_t{p[2]} << 8;
    // Without this check a PDU of four zero bytes would have length 0 and the loop would never
    // advance.
    if (header_length < 4) {
      observed_.tunnel_error = "header length below 4";
      tunnel_dead_ = true;
      break;
    }
    if (tunnel_pending_.size() - at < header_length + payload_length) break;
    const Bytes pdu(p, p + header_length + payload_length);
    at += pdu.size();
    on_tunnel_pdu(pdu, out);
    if (tunnel_dead_) break;
  }
  tunnel_pending_.erase(tunnel_pending_.begin(), tunnel_pending_.begin() + static_cast<std::ptrdiff_t>(at));
}

void StreamServer::on_tunnel_pdu(const Bytes& pdu, Bytes& out) {
  const std::uint8_t action = pdu[0] & 0x0F;
  const std::size_t header_length = pdu[3];
  const TunnelServerConfig& tunnel = *config_.tunnel;
  // The low four bits are the action and the high four the flags: 0x12 is action 2 with flags 1.
  // Such a PDU is skipped and the tunnel goes on.
  if ((pdu[0] >> 4) != 0) {
    observed_.tunnel_error = "flags set";
    return;
  }
  if (action == 0 && !observed_.request_id) {
    // 28 bytes are the 4-byte header, the request id at 4, four bytes not looked at, and the
    // 16-byte cookie at 12.
    if (header_length != 4 || pdu.size() != 28) {
      observed_.tunnel_error = "create request of the wrong size";
      tunnel_dead_ = true;
      return;
    }
    observed_.request_id = get_u32(&pdu[4]);
    Cookie cookie;
    std::memcpy(cookie.data(), &pdu[12], cookie.size());
    observed_.cookie = cookie;
    observed_.request_matched = *observed_.request_id == tunnel.request_id && cookie == tunnel.cookie;
    switch (tunnel.answer) {
      case TunnelAnswer::Respond: {
        const std::uint32_t hr = observed_.request_matched ? tunnel.hr_response : tunnel.mismatch_hr_response;
        const Bytes response = tunnel_create_response(hr);
        write_down(response.data(), response.size(), out);
        // The sign bit marks failure: 0 establishes the tunnel, while 0x80070005 is negative as a
        // signed value and does not.
        observed_.tunnel_established = static_cast<std::int32_t>(hr) >= 0;
        break;
      }
      case TunnelAnswer::Withhold:
        break;
      case TunnelAnswer::Malformed:
        write_down(tunnel.malformed.data(), tunnel.malformed.size(), out);
        break;
      case TunnelAnswer::CloseTls:
        SSL_shutdown(ssl_);
        drain_tls(out);
        // Later plaintext is ignored, though stream bytes are still counted because `closed_`
        // stays false.
        tunnel_dead_ = true;
        break;
    }
    return;
  }
  if (action == 2 && observed_.tunnel_established) {
    const std::uint8_t* payload = pdu.data() + header_length;
    const std::size_t size = pdu.size() - header_length;
    ++observed_.payloads;
    observed_.payload_bytes += size;
    if (config_.echo) {
      const Bytes echo = tunnel_data(payload, size);
      write_down(echo.data(), echo.size(), out);
    }
    if (config_.on_payload) config_.on_payload(Bytes(payload, payload + size));
    return;
  }
  // Reached by data before the tunnel is up, a second create request or another action; the tunnel
  // keeps reading after it.
  observed_.tunnel_error = "unexpected tunnel PDU";
}

}  // namespace orvex::test_multitransport
