// Carries the authentication provider's KDC requests in the Kerberos tests: blocking TCP, UDP and
// HTTPS (with the fixture's CA as the only trust anchor), each bounded by a short time limit.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tessel/auth/network.hpp"

namespace tessel::test {

struct Url {
  std::string scheme, host, port, path;
  static std::optional<Url> parse(const std::string& text) {
    const auto s = text.find("://");
    if (s == std::string::npos) return std::nullopt;
    Url u{text.substr(0, s), "", "", "/"};
    std::string rest = text.substr(s + 3);
    if (auto slash = rest.find('/'); slash != std::string::npos) {
      u.path = rest.substr(slash);
      rest.resize(slash);
    }
    const auto colon = rest.rfind(':');
    u.host = colon == std::string::npos ? rest : rest.substr(0, colon);
    u.port = colon == std::string::npos ? (u.scheme == "https" ? "443" : "88") : rest.substr(colon + 1);
    return u;
  }
};

inline int connect_to(const Url& url, int type) {
  addrinfo hints{};
  hints.ai_socktype = type;
  addrinfo* found = nullptr;
  if (getaddrinfo(url.host.c_str(), url.port.c_str(), &hints, &found) != 0) return -1;
  int fd = socket(found->ai_family, found->ai_socktype, 0);
  timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (fd >= 0 && connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
    close(fd);
    fd = -1;
  }
  freeaddrinfo(found);
  return fd;
}

inline bool read_exact(int fd, std::uint8_t* out, std::size_t n) {
  while (n > 0) {
    ssize_t got = recv(fd, out, n, 0);
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

inline std::optional<std::vector<std::uint8_t>> send_tcp(const Url& url, const std::vector<std::uint8_t>& data) {
  int fd = connect_to(url, SOCK_STREAM);
  if (fd < 0) return std::nullopt;
  std::optional<std::vector<std::uint8_t>> result;
  std::vector<std::uint8_t> reply(4);
  if (send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size()) &&
      read_exact(fd, reply.data(), 4)) {
    const std::uint32_t n = std::uint32_t{reply[0]} << 24 | reply[1] << 16 | reply[2] << 8 | reply[3];
    if (n <= (1u << 20)) {
      reply.resize(4 + n);
      if (read_exact(fd, reply.data() + 4, n)) result = std::move(reply);
    }
  }
  close(fd);
  return result;
}

inline std::optional<std::vector<std::uint8_t>> send_udp(const Url& url, const std::vector<std::uint8_t>& data) {
  int fd = connect_to(url, SOCK_DGRAM);
  if (fd < 0) return std::nullopt;
  std::optional<std::vector<std::uint8_t>> result;
  std::vector<std::uint8_t> reply(4 + 65536);
  if (send(fd, data.data(), data.size(), 0) == static_cast<ssize_t>(data.size())) {
    ssize_t got = recv(fd, reply.data() + 4, 65536, 0);
    if (got >= 0) {
      const auto n = static_cast<std::uint32_t>(got);
      reply[0] = static_cast<std::uint8_t>(n >> 24);
      reply[1] = static_cast<std::uint8_t>(n >> 16);
      reply[2] = static_cast<std::uint8_t>(n >> 8);
      reply[3] = static_cast<std::uint8_t>(n);
      reply.resize(4 + n);
      result = std::move(reply);
    }
  }
  close(fd);
  return result;
}

inline std::optional<std::vector<std::uint8_t>> send_https(const Url& url, const std::vector<std::uint8_t>& data,
                                                           const std::string& ca_file) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr);
  BIO* bio = BIO_new_ssl_connect(ctx);
  SSL* ssl = nullptr;
  BIO_get_ssl(bio, &ssl);
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url.host.c_str());
  BIO_set_conn_hostname(bio, (url.host + ":" + url.port).c_str());
  std::optional<std::vector<std::uint8_t>> result;
  std::string head = "POST " + url.path + " HTTP/1.0\r\nHost: " + url.host +
                     "\r\nContent-Type: application/kerberos\r\nContent-Length: " + std::to_string(data.size()) +
                     "\r\n\r\n";
  if (BIO_do_connect(bio) == 1 && SSL_get_verify_result(ssl) == X509_V_OK &&
      BIO_write(bio, head.data(), static_cast<int>(head.size())) == static_cast<int>(head.size()) &&
      BIO_write(bio, data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size())) {
    std::string response;
    char buf[4096];
    for (int n; (n = BIO_read(bio, buf, sizeof buf)) > 0 && response.size() < (1u << 20);) response.append(buf, n);
    const auto body = response.find("\r\n\r\n");
    if (response.rfind("HTTP/1.", 0) == 0 && response.compare(8, 5, " 200 ") == 0 && body != std::string::npos)
      result = std::vector<std::uint8_t>(response.begin() + static_cast<long>(body) + 4, response.end());
  }
  BIO_free_all(bio);
  SSL_CTX_free(ctx);
  return result;
}

inline std::optional<std::vector<std::uint8_t>> send_kdc(const auth::NetworkRequest& request,
                                                         const std::string& ca_file) {
  auto url = Url::parse(request.url);
  if (!url) return std::nullopt;
  switch (request.protocol) {
    case auth::NetworkProtocol::Tcp:
      return send_tcp(*url, request.data);
    case auth::NetworkProtocol::Udp:
      return send_udp(*url, request.data);
    case auth::NetworkProtocol::Https:
      return send_https(*url, request.data, ca_file);
    case auth::NetworkProtocol::Http:
      break;
  }
  return std::nullopt;
}

}  // namespace tessel::test
