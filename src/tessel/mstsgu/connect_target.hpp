// What a gateway tunnel reaches, and with which gateway credentials.
#pragma once

#include <memory>
#include <string>

#include "tessel/auth/secret.hpp"
#include "tessel/mstsgu/http_auth/http_auth.hpp"

namespace tessel::connector {
struct SmartCardIdentity;
}

namespace tessel::mstsgu {

struct GwConnectTarget {
  // The gateway's address: a host with an optional port.
  std::string gw_endpoint;
  std::string gw_user;
  auth::SecretString gw_pass;
  // The RDP server's host name: the one resource of the channel request.
  std::string server;
  // Smart-card credentials for the gateway, when the user signs in with a card.
  std::shared_ptr<const connector::SmartCardIdentity> smart_card;

  // The credentials that answer the gateway's HTTP authentication (a copy).
  GatewayCredentials credentials() const { return GatewayCredentials{gw_user, gw_pass, smart_card}; }
};

}  // namespace tessel::mstsgu
