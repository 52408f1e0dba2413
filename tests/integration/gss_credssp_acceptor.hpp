// The server side of CredSSP for the Kerberos tests, on MIT GSSAPI's SPNEGO: the service key comes
// from the fixture's keytab for TERMSRV/<host>, NTLM from gss-ntlmssp with a user file. It checks
// every client token, the public-key binding and the delegated credentials (a password or a smart
// card), which it keeps decoded.
#pragma once

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <gssapi/gssapi_krb5.h>
#include <stdlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tessel/auth/credssp.hpp"
#include "tessel/auth/gss_acceptor_test_support.hpp"
#include "tessel/auth/ts_request.hpp"

namespace tessel::auth::test {

// Plays the server in a CredSSP exchange, one client TSRequest at a time. answer() feeds SPNEGO
// tokens to accept() until the security context is complete, then checks the public-key binding
// and last decodes the delegated credentials. These steps share `ctx_`, which accept() builds and
// wrap() and unwrap() use. Since an empty answer means either the end or a failure, callers look
// at delegated() and failure() to tell which. ready() has to hold before the first token.
inline gss_OID_desc spnego_oid = {6, const_cast<char*>("\x2b\x06\x01\x05\x05\x02")};

class GssCredsspAcceptor {
 public:
  // KerberosAndNtlm leaves the acquired credential as it is; NtlmOnly narrows what SPNEGO may
  // negotiate with it.
  enum class Offer { KerberosAndNtlm, NtlmOnly };

  // `ntlm_user_line`: "DOMAIN:USER:PASSWORD" for gss-ntlmssp.
  GssCredsspAcceptor(const std::string& keytab, const std::string& ntlm_user_line, Offer offer,
                     std::vector<std::uint8_t> public_key)
      : public_key_(std::move(public_key)), users_(ntlm_user_line) {
    // MIT finds the acceptor's keys through this variable, so it must be set before the credential
    // is acquired. It applies to the whole process and stays set after this object is gone.
    setenv("KRB5_KTNAME", keytab.c_str(), 1);
    gss_OID_set_desc mechs{1, &spnego_oid};
    OM_uint32 minor = 0;
    // With no name given, the acceptor is not tied to one service principal. A failure does not
    // throw; it stays in `status_` for ready() to report.
    status_ = gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &mechs, GSS_C_ACCEPT, &cred_, nullptr, nullptr);
    if (status_ == GSS_S_COMPLETE && offer == Offer::NtlmOnly) {
      gss_OID_set_desc only{1, &ntlmssp_mech_oid};
      // Overwriting `status_` makes ready() false when the restriction fails, so a test for NTLM
      // cannot run with Kerberos still on offer.
      status_ = gss_set_neg_mechs(&minor, cred_, &only);
    }
  }
  ~GssCredsspAcceptor() {
    OM_uint32 minor = 0;
    if (ctx_ != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &ctx_, GSS_C_NO_BUFFER);
    if (cred_ != GSS_C_NO_CREDENTIAL) gss_release_cred(&minor, &cred_);
  }
  // A copy would hold the same GSSAPI handles and release them a second time.
  GssCredsspAcceptor(const GssCredsspAcceptor&) = delete;
  GssCredsspAcceptor& operator=(const GssCredsspAcceptor&) = delete;

  bool ready() const { return status_ == GSS_S_COMPLETE; }
  bool complete() const { return complete_; }
  const std::string& client_name() const { return client_name_; }
  const std::string& failure() const { return failure_; }
  // The mechanism SPNEGO settled on: "krb5", "ntlm" or "".
  const std::string& mech() const { return mech_; }
  // The delegated credentials, by their type.
  std::optional<auth::TsPasswordCreds> credentials;
  std::optional<auth::TsSmartCardCreds> smart_card_credentials;
  bool delegated() const { return credentials.has_value() || smart_card_credentials.has_value(); }

  // Answers one client TSRequest; nothing when the exchange is over or failed (see failure()).
  std::optional<auth::TsRequest> answer(const auth::TsRequest& request) {
    // One request may carry several fields. The token goes first, so a request with both the last
    // token and pubKeyAuth completes the context before the binding is checked.
    auth::TsRequest out;
    if (!request.nego_tokens.empty()) {
      auto token = accept(request.nego_tokens.front());
      if (!token) return std::nullopt;
      // An empty token is not a failure: the context can complete with nothing left to send, and
      // the reply then has no token.
      if (!token->empty()) out.nego_tokens.push_back(std::move(*token));
    }
    if (request.pub_key_auth) {
      if (!complete_) return fail("binding before the context is complete");
      auto value = unwrap(*request.pub_key_auth);
      if (!value) return fail("pubKeyAuth does not unwrap");
      // The binding is the one for version 6 whatever version the request states, and a request
      // without a nonce is checked with an empty one.
      auth::PublicKeyBinding binding = auth::binding_for_version(6);
      std::vector<std::uint8_t> nonce = request.client_nonce.value_or(std::vector<std::uint8_t>{});
      if (*value != auth::client_binding_value(binding, public_key_, nonce)) return fail("wrong client binding");
      // The reply is not an echo: the server's value is computed separately from the same key and
      // nonce.
      auto sealed = wrap(auth::server_binding_value(binding, public_key_, nonce));
      if (!sealed) return fail("wrap failed");
      out.pub_key_auth = std::move(*sealed);
    }
    // Credentials are the last message, so success also returns nothing, but with `failure_` left
    // untouched and one of the credential members set.
    if (request.auth_info) {
      auto plain = unwrap(*request.auth_info);
      if (!plain) return fail("authInfo does not unwrap");
      auto creds = auth::TsCredentials::decode(*plain);
      if (!creds) return fail("TSCredentials");
      if (creds->cred_type == auth::TsCredentials::kSmartCard) {
        auto card = auth::TsSmartCardCreds::decode(creds->credentials.bytes());
        if (!card) return fail("TSSmartCardCreds");
        smart_card_credentials = std::move(*card);
        return std::nullopt;
      }
      if (creds->cred_type != auth::TsCredentials::kPassword) return fail("unknown credType");
      auto password = auth::TsPasswordCreds::decode(creds->credentials.bytes());
      if (!password) return fail("TSPasswordCreds");
      credentials = std::move(*password);
      return std::nullopt;
    }
    return out;
  }

  // Feeds one SPNEGO token to the acceptor.
  std::optional<std::vector<std::uint8_t>> accept(const std::vector<std::uint8_t>& token) {
    OM_uint32 minor = 0;
    gss_buffer_desc in{token.size(), const_cast<std::uint8_t*>(token.data())};
    gss_buffer_desc out{0, nullptr};
    gss_name_t source = GSS_C_NO_NAME;
    gss_OID mech = GSS_C_NO_OID;
    // The first call finds `ctx_` empty and creates the context; later calls continue it. No
    // channel bindings are passed here, as the tie to the server's key is checked through
    // pubKeyAuth.
    OM_uint32 major = gss_accept_sec_context(&minor, &ctx_, cred_, &in, GSS_C_NO_CHANNEL_BINDINGS, &source, &mech, &out,
                                             nullptr, nullptr, nullptr);
    std::vector<std::uint8_t> answer = take_gss_buffer(out);
    if (GSS_ERROR(major)) return fail_token("accept " + status_text(major, minor));
    // While more tokens are needed this block is skipped, so the mechanism and the client's name
    // stay empty until the context is complete.
    if (major == GSS_S_COMPLETE) {
      complete_ = true;
      // The mechanisms are told apart by the length of their OID alone: 9 bytes is taken as
      // Kerberos, 10 as NTLM.
      if (mech != GSS_C_NO_OID) mech_ = mech->length == 9 ? "krb5" : mech->length == 10 ? "ntlm" : "other";
      gss_buffer_desc name{0, nullptr};
      if (gss_display_name(&minor, source, &name, nullptr) == GSS_S_COMPLETE)
        client_name_.assign(static_cast<char*>(name.value), name.length);
      gss_release_buffer(&minor, &name);
    }
    if (source != GSS_C_NO_NAME) gss_release_name(&minor, &source);
    return answer;
  }

  std::optional<std::vector<std::uint8_t>> wrap(const std::vector<std::uint8_t>& message) {
    return gss_seal(ctx_, message);
  }
  std::optional<std::vector<std::uint8_t>> unwrap(const std::vector<std::uint8_t>& token) {
    return gss_open(ctx_, token);
  }

 private:
  static std::string status_text(OM_uint32 major, OM_uint32 minor) {
    std::string text;
    // The major code is looked up as a GSSAPI status and the minor as the mechanism's own; the
    // first message of each is joined, as in "major text; minor text; ".
    for (auto [status, type] : {std::pair{major, GSS_C_GSS_CODE}, std::pair{minor, GSS_C_MECH_CODE}}) {
      OM_uint32 context = 0;
      OM_uint32 ignored = 0;
      gss_buffer_desc message{0, nullptr};
      gss_display_status(&ignored, status, type, GSS_C_NO_OID, &context, &message);
      text += std::string(static_cast<char*>(message.value), message.length) + "; ";
      gss_release_buffer(&ignored, &message);
    }
    return text;
  }
  // nullopt_t converts to any optional, so answer() can record the reason and return in one
  // statement.
  std::nullopt_t fail(const std::string& why) {
    failure_ = why;
    return std::nullopt;
  }
  std::optional<std::vector<std::uint8_t>> fail_token(const std::string& why) {
    failure_ = why;
    return std::nullopt;
  }

  std::vector<std::uint8_t> public_key_;
  // Built before the constructor's body acquires the credential, and destroyed after the
  // destructor's body has released it.
  NtlmUserFile users_;
  // Both handles start out empty so that the destructor releases only what was really obtained.
  gss_cred_id_t cred_ = GSS_C_NO_CREDENTIAL;
  gss_ctx_id_t ctx_ = GSS_C_NO_CONTEXT;
  OM_uint32 status_ = GSS_S_FAILURE;
  bool complete_ = false;
  std::string client_name_;
  std::string mech_;
  std::string failure_;
};

}  // namespace tessel::auth::test
