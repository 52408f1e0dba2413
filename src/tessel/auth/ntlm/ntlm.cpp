/*
 * Runs the client half of an NTLMv2 logon and then protects the traffic of the context it sets up.
 * NtlmClient moves strictly from negotiate to authenticate. The second call turns the password
 * into a response key, proves knowledge of it over the server's challenge and an edited attribute
 * list, and settles the exported session key. That key and the agreed flags build an NtlmSecurity,
 * which holds separate signing keys, RC4 streams and sequence numbers for each direction. Since
 * streams and counters advance with each message, messages must be processed in the order the peer
 * produced them.
 */
#include "tessel/auth/ntlm/ntlm.hpp"

#include <openssl/crypto.h>

#include <chrono>
#include <cstring>

#include "tessel/auth/ntlm/messages.hpp"
#include "tessel/auth/text.hpp"

namespace tessel::auth::ntlm {
namespace {

// The key-derivation constants, each with its terminating NUL.
constexpr char kClientSigningMagic[] = "session key to client-to-server signing key magic constant";
constexpr char kServerSigningMagic[] = "session key to server-to-client signing key magic constant";
constexpr char kClientSealingMagic[] = "session key to client-to-server sealing key magic constant";
constexpr char kServerSealingMagic[] = "session key to server-to-client sealing key magic constant";

// N counts the terminating NUL of the array, so the NUL is hashed too; leaving it out would give
// keys that differ from the server's. The result is a view into the constant, not a copy.
template <std::size_t N>
core::Bytes magic(const char (&text)[N]) {
  return core::Bytes(reinterpret_cast<const std::uint8_t*>(text), N);
}

Key derive(core::Bytes key, core::Bytes magic_constant) { return Key(md5({key, magic_constant})); }

// The sealing key is cut to the strength the flags agree on before it is derived.
Key sealing_key(const Key& exported, std::uint32_t flags, core::Bytes magic_constant) {
  // The 128-bit flag wins when both are set. Without either flag 5 bytes (40 bits) remain; with
  // the 56-bit flag alone, 7 bytes. Signing keys skip this cut and use all 16 bytes.
  std::size_t len = (flags & kNegotiate128) != 0 ? 16 : (flags & kNegotiate56) != 0 ? 7 : 5;
  return derive(exported.bytes().first(len), magic_constant);
}

// Least significant byte first, whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
std::array<std::uint8_t, 4> le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

// Default clock of NtlmClient. One second after the Unix epoch is 1000000 microseconds, so the
// result is 10000000 + 116444736000000000 = 116444736010000000.
std::uint64_t filetime_now() {
  using namespace std::chrono;
  auto since_unix = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  // FILETIME counts 100-nanosecond intervals since 1601-01-01.
  return static_cast<std::uint64_t>(since_unix) * 10 + 116444736000000000ULL;
}

AuthResult<void> default_random(core::MutBytes out) { return random_bytes(out); }

// Returns the first pair with this id, or null. The pointer reaches into the vector, so a later
// push_back may invalidate it; authenticate must not dereference an earlier result after
// appending.
AvPair* find(std::vector<AvPair>& pairs, AvId id) {
  for (AvPair& pair : pairs)
    if (pair.id == static_cast<std::uint16_t>(id)) return &pair;
  return nullptr;
}

}  // namespace

// Two steps: MD4 over the UTF-16LE password gives the NT hash, which then keys HMAC-MD5 over user
// and domain. Only the user is upper-cased; the domain goes in exactly as given, so its case
// affects the key.
AuthResult<Key> ntowf_v2(const std::string& password, const std::string& user, const std::string& domain) {
  constexpr const char* ctx = "NTOWFv2";
  auto password16 = utf16le(password);
  if (!password16) return auth_err(ctx, AuthErrorCode::InvalidUsername);
  Key nt_hash(md4(*password16));
  // The UTF-16 copy of the password is cleared as soon as it is hashed, ahead of the later error
  // returns.
  wipe(*password16);
  auto upper = to_upper(user);
  if (!upper) return auth_err(ctx, AuthErrorCode::InvalidUsername);
  auto user16 = utf16le(*upper + domain);
  if (!user16) return auth_err(ctx, AuthErrorCode::InvalidUsername);
  return Key(hmac_md5(nt_hash.bytes(), {*user16}));
}

// Builds the blob, then derives three values from the same response key. Pure computation: equal
// inputs give equal output, which lets the tests fix the challenge and time.
V2Response compute_v2_response(const Key& response_key, const std::array<std::uint8_t, 8>& server_challenge,
                               const std::array<std::uint8_t, 8>& client_challenge, std::uint64_t timestamp,
                               core::Bytes target_info) {
  // The client's blob: versions 1 and 1, reserved bytes, time, client challenge, reserved bytes,
  // the attribute list and four reserved bytes.
  std::vector<std::uint8_t> blob = {1, 1, 0, 0, 0, 0, 0, 0};
  // The time goes in little-endian, at blob offset 8. With a 36-byte attribute list the blob is 8
  // + 8 + 8 + 4 + 36 + 4 = 68 bytes and the NT response 16 + 68 = 84.
  for (int i = 0; i < 8; ++i) blob.push_back(static_cast<std::uint8_t>(timestamp >> (8 * i)));
  blob.insert(blob.end(), client_challenge.begin(), client_challenge.end());
  blob.insert(blob.end(), 4, 0);
  blob.insert(blob.end(), target_info.begin(), target_info.end());
  blob.insert(blob.end(), 4, 0);

  V2Response out;
  // The proof covers the server challenge and the whole blob, so the server must receive the blob
  // unchanged to recompute it. That is why the blob follows the proof in the response.
  Digest16 proof = hmac_md5(response_key.bytes(), {server_challenge, blob});
  out.nt_response.assign(proof.begin(), proof.end());
  out.nt_response.insert(out.nt_response.end(), blob.begin(), blob.end());

  // The LMv2 response is a 16-byte HMAC over both challenges, followed by the client challenge the
  // server needs to repeat it: 24 bytes in total.
  Digest16 lm = hmac_md5(response_key.bytes(), {server_challenge, client_challenge});
  std::memcpy(out.lm_response.data(), lm.data(), 16);
  std::memcpy(out.lm_response.data() + 16, client_challenge.data(), 8);

  // The session base key depends on the proof, and through it on both challenges, the time and the
  // attribute list.
  out.session_base_key = Key(hmac_md5(response_key.bytes(), {proof}));
  return out;
}

// The initializers rely on the declaration order in the class: the sealing keys come before the
// RC4 states that are built from them.
NtlmSecurity::NtlmSecurity(const Key& exported, std::uint32_t flags)
    : key_exch_((flags & kNegotiateKeyExch) != 0),
      client_signing_key_(derive(exported.bytes(), magic(kClientSigningMagic))),
      server_signing_key_(derive(exported.bytes(), magic(kServerSigningMagic))),
      client_sealing_key_(sealing_key(exported, flags, magic(kClientSealingMagic))),
      server_sealing_key_(sealing_key(exported, flags, magic(kServerSealingMagic))),
      client_sealing_(client_sealing_key_.bytes()),
      server_sealing_(server_sealing_key_.bytes()) {}

// The MAC covers the sequence number and the message. Layout: version 1 in bytes 0-3, eight MAC
// bytes in 4-11, the sequence number in 12-15. With key exchange the MAC bytes are also encrypted,
// which uses up 8 bytes of the sending key stream although the message itself stays in the clear.
std::vector<std::uint8_t> NtlmSecurity::sign(core::Bytes message) {
  auto seq = le32(send_sequence_++);
  Digest16 mac = hmac_md5(client_signing_key_.bytes(), {seq, message});
  if (key_exch_) client_sealing_.apply(core::MutBytes(mac).first(8));
  std::vector<std::uint8_t> out(16);
  out[0] = 1;
  std::memcpy(out.data() + 4, mac.data(), 8);
  std::memcpy(out.data() + 12, seq.data(), 4);
  return out;
}

AuthResult<void> NtlmSecurity::verify(core::Bytes message, core::Bytes signature) {
  constexpr const char* ctx = "NTLM signature";
  // A wrong length is refused before the sequence number or key stream moves; a mismatch further
  // down is found after both have advanced.
  if (signature.size() != 16) return auth_err(ctx, AuthErrorCode::InvalidToken);
  auto seq = le32(receive_sequence_++);
  Digest16 mac = hmac_md5(server_signing_key_.bytes(), {seq, message});
  // Encrypts the expected MAC instead of decrypting the received one. RC4 is a plain XOR, so the
  // comparison is equivalent and the stream advances by the same 8 bytes as on the server.
  if (key_exch_) server_sealing_.apply(core::MutBytes(mac).first(8));
  static constexpr std::uint8_t kVersion[4] = {1, 0, 0, 0};
  if (std::memcmp(signature.data(), kVersion, 4) != 0 || CRYPTO_memcmp(signature.data() + 4, mac.data(), 8) != 0 ||
      std::memcmp(signature.data() + 12, seq.data(), 4) != 0)
    return auth_err(ctx, AuthErrorCode::MessageAltered);
  return {};
}

// Starts the stream again from its first byte, which is why the sealing key is kept beside the
// cipher state.
void NtlmSecurity::reset_send() { client_sealing_ = Rc4(client_sealing_key_.bytes()); }

void NtlmSecurity::reset_receive() { server_sealing_ = Rc4(server_sealing_key_.bytes()); }

std::vector<std::uint8_t> NtlmSecurity::seal(core::Bytes message) {
  std::vector<std::uint8_t> out(16 + message.size());
  std::memcpy(out.data() + 16, message.data(), message.size());
  auto seq = le32(send_sequence_++);
  // The message is encrypted before the MAC because both draw on one RC4 stream: a 10-byte message
  // takes stream bytes 0-9 and its MAC 10-17. Swapping the two steps would break decryption at the
  // peer. The MAC itself is computed over the plaintext.
  client_sealing_.apply(core::MutBytes(out).subspan(16));
  Digest16 mac = hmac_md5(client_signing_key_.bytes(), {seq, message});
  if (key_exch_) client_sealing_.apply(core::MutBytes(mac).first(8));
  out[0] = 1;
  std::memcpy(out.data() + 4, mac.data(), 8);
  std::memcpy(out.data() + 12, seq.data(), 4);
  return out;
}

// Mirrors seal with the server's keys: decrypt first, then compute the MAC over the recovered
// text, then encrypt that MAC with the next 8 stream bytes. A token of exactly 16 bytes carries an
// empty message.
AuthResult<std::vector<std::uint8_t>> NtlmSecurity::unseal(core::Bytes token) {
  constexpr const char* ctx = "NTLM unseal";
  if (token.size() < 16) return auth_err(ctx, AuthErrorCode::InvalidToken);
  std::vector<std::uint8_t> plain(token.begin() + 16, token.end());
  auto seq = le32(receive_sequence_++);
  server_sealing_.apply(plain);
  Digest16 mac = hmac_md5(server_signing_key_.bytes(), {seq, plain});
  if (key_exch_) server_sealing_.apply(core::MutBytes(mac).first(8));
  static constexpr std::uint8_t kVersion[4] = {1, 0, 0, 0};
  if (std::memcmp(token.data(), kVersion, 4) != 0 || std::memcmp(token.data() + 4, mac.data(), 8) != 0 ||
      std::memcmp(token.data() + 12, seq.data(), 4) != 0) {
    // Text that did not match its MAC is cleared and never reaches the caller.
    wipe(plain);
    return auth_err(ctx, AuthErrorCode::MessageAltered);
  }
  return plain;
}

Digest16 channel_bindings_hash(core::Bytes application_data) {
  // Initiator and acceptor address types and lengths (all zero), then the application data's
  // length, each 32-bit little-endian.
  std::array<std::uint8_t, 20> head{};
  // Bytes 0-15 of the head stay zero and the length fills 16-19, so 53 bytes of data give 35 00 00
  // 00 there.
  const auto n = static_cast<std::uint32_t>(application_data.size());
  for (int i = 0; i < 4; ++i) head[16 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  return md5({head, application_data});
}

const std::uint32_t NtlmClient::kClientFlags =
    kNegotiate56 | kNegotiateKeyExch | kNegotiate128 | kNegotiateVersion | kNegotiateExtendedSessionSecurity |
    kNegotiateAlwaysSign | kNegotiateNtlm | kNegotiateSeal | kNegotiateSign | kRequestTarget | kNegotiateUnicode;

NtlmClient::NtlmClient(AuthIdentity identity, std::string target_name, std::optional<std::string> workstation)
    : identity_(std::move(identity)),
      target_name_(std::move(target_name)),
      workstation_(std::move(workstation)),
      random_(default_random),
      clock_(filetime_now) {}

// Runs once per client. The exact bytes sent are kept because the MIC in authenticate covers them.
AuthResult<std::vector<std::uint8_t>> NtlmClient::negotiate() {
  if (step_ != Step::Negotiate) return auth_err("NTLM NEGOTIATE", AuthErrorCode::InvalidState);
  negotiate_message_ = encode_negotiate(kClientFlags);
  step_ = Step::Authenticate;
  return negotiate_message_;
}

// Needs a successful negotiate first. An error return leaves the step unchanged and `security_`
// empty; both are set just before the message is returned.
AuthResult<std::vector<std::uint8_t>> NtlmClient::authenticate(core::Bytes challenge_bytes) {
  constexpr const char* ctx = "NTLM AUTHENTICATE";
  if (step_ != Step::Authenticate) return auth_err(ctx, AuthErrorCode::InvalidState);
  auto challenge = ChallengeMessage::decode(challenge_bytes);
  if (!challenge) return auth_err_with_source(ctx, AuthErrorCode::InvalidToken, std::move(challenge).error());

  // Without these the exchange would fall back to schemes this client does not speak (OEM
  // strings, NTLMv1 session security) or could not seal the delegated credentials.
  std::uint32_t flags = kClientFlags & challenge->flags;
  constexpr std::uint32_t kRequired =
      kNegotiateUnicode | kNegotiateExtendedSessionSecurity | kNegotiateSign | kNegotiateSeal;
  if ((flags & kRequired) != kRequired) return auth_err(ctx, AuthErrorCode::Unsupported);

  auto pairs = decode_av_pairs(challenge->target_info);
  if (!pairs) return auth_err_with_source(ctx, AuthErrorCode::InvalidToken, std::move(pairs).error());

  std::uint64_t timestamp = 0;
  // A time stamp counts only if it is 8 bytes long. Any other size is treated like an absent one:
  // the local clock is used and the LMv2 response is kept.
  const AvPair* server_time = find(*pairs, AvId::Timestamp);
  if (server_time != nullptr && server_time->value.size() == 8) {
    for (int i = 0; i < 8; ++i) timestamp |= std::uint64_t{server_time->value[i]} << (8 * i);
  } else {
    server_time = nullptr;
    timestamp = clock_();
  }

  // The attribute list of the client's blob: the server's, with the MIC announced, the channel
  // bindings (zeros when none were given) and the service principal name.
  if (AvPair* av_flags = find(*pairs, AvId::Flags); av_flags != nullptr && av_flags->value.size() == 4) {
    // OR keeps the other flag bits the server sent.
    av_flags->value[0] |= kAvFlagMicPresent;
  } else {
    pairs->push_back(AvPair{static_cast<std::uint16_t>(AvId::Flags), {kAvFlagMicPresent, 0, 0, 0}});
  }
  if (find(*pairs, AvId::ChannelBindings) == nullptr) {
    std::vector<std::uint8_t> bindings(16, 0);
    if (channel_bindings_) {
      const Digest16 hash = channel_bindings_hash(*channel_bindings_);
      bindings.assign(hash.begin(), hash.end());
    }
    pairs->push_back(AvPair{static_cast<std::uint16_t>(AvId::ChannelBindings), std::move(bindings)});
  }
  if (find(*pairs, AvId::TargetName) == nullptr && !target_name_.empty()) {
    auto name = utf16le(target_name_);
    // The limit is in bytes of UTF-16, so 32767 code units are the most that fit a 16-bit length.
    if (!name || name->size() > 0xFFFF) return auth_err(ctx, AuthErrorCode::InvalidUsername);
    pairs->push_back(AvPair{static_cast<std::uint16_t>(AvId::TargetName), std::move(*name)});
  }
  // The list must be final here: it is hashed into the proof, so a later change to it would not
  // reach the response.
  std::vector<std::uint8_t> target_info = encode_av_pairs(*pairs);

  Key response_key = TESSEL_TRY(ntowf_v2(identity_.password.expose(), identity_.user, identity_.domain));
  std::array<std::uint8_t, 8> client_challenge{};
  TESSEL_TRY(random_(client_challenge));
  V2Response response =
      compute_v2_response(response_key, challenge->server_challenge, client_challenge, timestamp, target_info);
  // With a server time stamp the LMv2 response is left out (sent as zeros).
  if (server_time != nullptr) response.lm_response.fill(0);
  if (response.nt_response.size() > 0xFFFF) return auth_err(ctx, AuthErrorCode::InvalidToken);

  Key exported = response.session_base_key;
  std::vector<std::uint8_t> encrypted_key;
  if ((flags & kNegotiateKeyExch) != 0) {
    // The second draw from the random source, after the client challenge. The random key replaces
    // the session base key and travels encrypted under it; without key exchange the base key
    // itself is exported and the encrypted key stays empty.
    TESSEL_TRY(random_(exported.value));
    encrypted_key.assign(exported.value.begin(), exported.value.end());
    Rc4(response.session_base_key.bytes()).apply(encrypted_key);
  }

  auto domain = utf16le(identity_.domain);
  auto user = utf16le(identity_.user);
  auto workstation = utf16le(workstation_.value_or(std::string{}));
  if (!domain || !user || !workstation || domain->size() > 0xFFFF || user->size() > 0xFFFF ||
      workstation->size() > 0xFFFF)
    return auth_err(ctx, AuthErrorCode::InvalidUsername);

  std::vector<std::uint8_t> message = encode_authenticate(AuthenticateFields{
      response.lm_response, response.nt_response, *domain, *user, *workstation, encrypted_key, flags});
  // The MIC is keyed with the exported key and covers the three messages in the order they were
  // exchanged. It is computed before its own field in the message is filled in.
  Digest16 mic = hmac_md5(exported.bytes(), {negotiate_message_, challenge_bytes, message});
  std::memcpy(message.data() + kMicOffset, mic.data(), mic.size());

  security_.emplace(exported, flags);
  step_ = Step::Done;
  wipe(response.nt_response);
  return message;
}

}  // namespace tessel::auth::ntlm
