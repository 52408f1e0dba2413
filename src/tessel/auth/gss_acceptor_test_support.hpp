// gss-ntlmssp, through GSSAPI, as an independent NTLM acceptor for tests. It reads its accounts
// from the file named by NTLM_USER_FILE ("DOMAIN:USER:PASSWORD" lines).
#pragma once

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace tessel::auth::test {

class GssNtlmAcceptor {
 public:
  GssNtlmAcceptor(const std::string& domain, const std::string& user, const std::string& password) {
    char path[] = "/tmp/orvex-ntlm-users-XXXXXX";
    int fd = mkstemp(path);
    if (fd >= 0) close(fd);
    path_ = path;
    std::ofstream(path_) << domain << ':' << user << ':' << password << '\n';
    setenv("NTLM_USER_FILE", path_.c_str(), 1);

    static gss_OID_desc ntlmssp_oid = {10, const_cast<char*>("\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a")};
    gss_OID_set_desc mechs = {1, &ntlmssp_oid};
    OM_uint32 minor = 0;
    acquire_status_ =
        gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &mechs, GSS_C_ACCEPT, &cred_, nullptr, nullptr);
  }
  ~GssNtlmAcceptor() {
    OM_uint32 minor = 0;
    if (ctx_ != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &ctx_, GSS_C_NO_BUFFER);
    if (cred_ != GSS_C_NO_CREDENTIAL) gss_release_cred(&minor, &cred_);
    unlink(path_.c_str());
  }
  GssNtlmAcceptor(const GssNtlmAcceptor&) = delete;
  GssNtlmAcceptor& operator=(const GssNtlmAcceptor&) = delete;

  bool ready() const { return acquire_status_ == GSS_S_COMPLETE; }
  OM_uint32 last_status() const { return last_status_; }
  bool complete() const { return last_status_ == GSS_S_COMPLETE; }

  // Feeds a client token; returns the answer token (empty when there is none) or nothing on failure.
  std::optional<std::vector<std::uint8_t>> accept(const std::vector<std::uint8_t>& token) {
    OM_uint32 minor = 0;
    gss_buffer_desc in{token.size(), const_cast<std::uint8_t*>(token.data())};
    gss_buffer_desc out{0, nullptr};
    gss_name_t source = GSS_C_NO_NAME;
    last_status_ = gss_accept_sec_context(&minor, &ctx_, cred_, &in, GSS_C_NO_CHANNEL_BINDINGS, &source, nullptr, &out,
                                          nullptr, nullptr, nullptr);
    if (source != GSS_C_NO_NAME) {
      gss_buffer_desc name{0, nullptr};
      if (gss_display_name(&minor, source, &name, nullptr) == GSS_S_COMPLETE)
        source_name_.assign(static_cast<char*>(name.value), name.length);
      while (!source_name_.empty() && source_name_.back() == '\0') source_name_.pop_back();
      gss_release_buffer(&minor, &name);
      gss_release_name(&minor, &source);
    }
    if (GSS_ERROR(last_status_)) {
      gss_release_buffer(&minor, &out);
      return std::nullopt;
    }
    std::vector<std::uint8_t> result(static_cast<std::uint8_t*>(out.value),
                                     static_cast<std::uint8_t*>(out.value) + out.length);
    gss_release_buffer(&minor, &out);
    return result;
  }

  const std::string& source_name() const { return source_name_; }

  std::optional<std::vector<std::uint8_t>> wrap(const std::vector<std::uint8_t>& message) {
    OM_uint32 minor = 0;
    gss_buffer_desc in{message.size(), const_cast<std::uint8_t*>(message.data())};
    gss_buffer_desc out{0, nullptr};
    int conf = 0;
    if (gss_wrap(&minor, ctx_, 1, GSS_C_QOP_DEFAULT, &in, &conf, &out) != GSS_S_COMPLETE || conf == 0)
      return std::nullopt;
    std::vector<std::uint8_t> result(static_cast<std::uint8_t*>(out.value),
                                     static_cast<std::uint8_t*>(out.value) + out.length);
    gss_release_buffer(&minor, &out);
    return result;
  }

  std::optional<std::vector<std::uint8_t>> unwrap(const std::vector<std::uint8_t>& token) {
    OM_uint32 minor = 0;
    gss_buffer_desc in{token.size(), const_cast<std::uint8_t*>(token.data())};
    gss_buffer_desc out{0, nullptr};
    int conf = 0;
    if (gss_unwrap(&minor, ctx_, &in, &out, &conf, nullptr) != GSS_S_COMPLETE || conf == 0) return std::nullopt;
    std::vector<std::uint8_t> result(static_cast<std::uint8_t*>(out.value),
                                     static_cast<std::uint8_t*>(out.value) + out.length);
    gss_release_buffer(&minor, &out);
    return result;
  }

 private:
  std::string path_;
  gss_cred_id_t cred_ = GSS_C_NO_CREDENTIAL;
  gss_ctx_id_t ctx_ = GSS_C_NO_CONTEXT;
  OM_uint32 acquire_status_ = GSS_S_FAILURE;
  OM_uint32 last_status_ = GSS_S_FAILURE;
  std::string source_name_;
};

}  // namespace tessel::auth::test
