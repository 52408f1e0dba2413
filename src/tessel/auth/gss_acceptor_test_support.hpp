// gss-ntlmssp, through GSSAPI, as an independent NTLM acceptor for tests. It reads its accounts
// from the file named by NTLM_USER_FILE ("DOMAIN:USER:PASSWORD" lines).
#pragma once

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace tessel::auth::test {

// Takes a GSSAPI output buffer's bytes and releases it.
inline std::vector<std::uint8_t> take_gss_buffer(gss_buffer_desc& buffer) {
  const auto* p = static_cast<const std::uint8_t*>(buffer.value);
  std::vector<std::uint8_t> out(p, p + buffer.length);
  OM_uint32 minor = 0;
  gss_release_buffer(&minor, &buffer);
  return out;
}

// Seals a message under a complete context; nothing when it cannot be sealed with confidentiality.
inline std::optional<std::vector<std::uint8_t>> gss_seal(gss_ctx_id_t ctx, const std::vector<std::uint8_t>& message) {
  OM_uint32 minor = 0;
  gss_buffer_desc in{message.size(), const_cast<std::uint8_t*>(message.data())};
  gss_buffer_desc out{0, nullptr};
  int conf = 0;
  if (gss_wrap(&minor, ctx, 1, GSS_C_QOP_DEFAULT, &in, &conf, &out) != GSS_S_COMPLETE || conf == 0) {
    gss_release_buffer(&minor, &out);
    return std::nullopt;
  }
  return take_gss_buffer(out);
}

// Opens a sealed token; nothing when it does not verify or was not sealed.
inline std::optional<std::vector<std::uint8_t>> gss_open(gss_ctx_id_t ctx, const std::vector<std::uint8_t>& token) {
  OM_uint32 minor = 0;
  gss_buffer_desc in{token.size(), const_cast<std::uint8_t*>(token.data())};
  gss_buffer_desc out{0, nullptr};
  int conf = 0;
  if (gss_unwrap(&minor, ctx, &in, &out, &conf, nullptr) != GSS_S_COMPLETE || conf == 0) {
    gss_release_buffer(&minor, &out);
    return std::nullopt;
  }
  return take_gss_buffer(out);
}

// The account file gss-ntlmssp reads (NTLM_USER_FILE), one "DOMAIN:USER:PASSWORD" line, removed
// again when the acceptor goes.
class NtlmUserFile {
 public:
  explicit NtlmUserFile(const std::string& line) {
    std::string path = (std::filesystem::temp_directory_path() / "orvex-ntlm-users-XXXXXX").string();
    int fd = mkstemp(path.data());
    if (fd >= 0) close(fd);
    path_ = path;
    std::ofstream(path_) << line << '\n';
    setenv("NTLM_USER_FILE", path_.c_str(), 1);
  }
  ~NtlmUserFile() { unlink(path_.c_str()); }
  NtlmUserFile(const NtlmUserFile&) = delete;
  NtlmUserFile& operator=(const NtlmUserFile&) = delete;

 private:
  std::string path_;
};

inline gss_OID_desc ntlmssp_mech_oid = {10, const_cast<char*>("\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a")};

class GssNtlmAcceptor {
 public:
  GssNtlmAcceptor(const std::string& domain, const std::string& user, const std::string& password)
      : users_(domain + ':' + user + ':' + password) {
    gss_OID_set_desc mechs = {1, &ntlmssp_mech_oid};
    OM_uint32 minor = 0;
    acquire_status_ =
        gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &mechs, GSS_C_ACCEPT, &cred_, nullptr, nullptr);
  }
  ~GssNtlmAcceptor() {
    OM_uint32 minor = 0;
    if (ctx_ != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &ctx_, GSS_C_NO_BUFFER);
    if (cred_ != GSS_C_NO_CREDENTIAL) gss_release_cred(&minor, &cred_);
  }
  GssNtlmAcceptor(const GssNtlmAcceptor&) = delete;
  GssNtlmAcceptor& operator=(const GssNtlmAcceptor&) = delete;

  bool ready() const { return acquire_status_ == GSS_S_COMPLETE; }
  OM_uint32 last_status() const { return last_status_; }
  bool complete() const { return last_status_ == GSS_S_COMPLETE; }

  // Feeds a client token; returns the answer token (empty when there is none) or nothing on failure.
  // `channel_bindings`, when given, is the application data the client must have bound to.
  std::optional<std::vector<std::uint8_t>> accept(const std::vector<std::uint8_t>& token,
                                                  const std::vector<std::uint8_t>* channel_bindings = nullptr) {
    gss_channel_bindings_struct bindings{};
    gss_channel_bindings_t cb = GSS_C_NO_CHANNEL_BINDINGS;
    if (channel_bindings != nullptr) {
      bindings.application_data = {channel_bindings->size(), const_cast<std::uint8_t*>(channel_bindings->data())};
      cb = &bindings;
    }
    OM_uint32 minor = 0;
    gss_buffer_desc in{token.size(), const_cast<std::uint8_t*>(token.data())};
    gss_buffer_desc out{0, nullptr};
    gss_name_t source = GSS_C_NO_NAME;
    last_status_ =
        gss_accept_sec_context(&minor, &ctx_, cred_, &in, cb, &source, nullptr, &out, nullptr, nullptr, nullptr);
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
    return take_gss_buffer(out);
  }

  const std::string& source_name() const { return source_name_; }

  std::optional<std::vector<std::uint8_t>> wrap(const std::vector<std::uint8_t>& message) {
    return gss_seal(ctx_, message);
  }
  std::optional<std::vector<std::uint8_t>> unwrap(const std::vector<std::uint8_t>& token) {
    return gss_open(ctx_, token);
  }

 private:
  NtlmUserFile users_;
  gss_cred_id_t cred_ = GSS_C_NO_CREDENTIAL;
  gss_ctx_id_t ctx_ = GSS_C_NO_CONTEXT;
  OM_uint32 acquire_status_ = GSS_S_FAILURE;
  OM_uint32 last_status_ = GSS_S_FAILURE;
  std::string source_name_;
};

}  // namespace tessel::auth::test
