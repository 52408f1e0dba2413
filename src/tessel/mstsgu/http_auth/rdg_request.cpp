/*
 * Builds and checks the request heads, keeps the cookies, and supplies the pieces the header's
 * round loop calls: challenge values, error values, time limits, the worker pool and wiping. In a
 * round the parameters, the authorization text and the cookies become a head, the head becomes a
 * message with an empty body, a masked form is traced, and the sent Authorization text is
 * overwritten after the write. The response's fields then feed the cookie store and the challenge
 * list for the next round. The cookies belong to the caller and last over rounds; the worker pool
 * is shared by the whole process.
 */
#include "tessel/mstsgu/http_auth/rdg_request.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include "tessel/mstsgu/http_auth/base64.hpp"
#include "tessel/mstsgu/http_auth/basic.hpp"

namespace tessel::mstsgu {
namespace {

constexpr const char* kBasicNeedsVerifiedGateway = "basic authentication needs a verified gateway certificate";

// The characters HTTP allows in a token. A space or a control character in the method would break
// the request line apart, so anything outside this set is refused.
bool is_token_char(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A value that can go on the wire as it is: no control characters but TAB (CR and LF would end
// the header and let a value inject others).
bool is_sendable_value(std::string_view v) {
  for (char c : v) {
    // Where char is signed, bytes from 128 up would be negative and fall under the `b < 32` test;
    // the cast lets them pass.
    const auto b = static_cast<unsigned char>(c);
    if ((b < 32 && b != '\t') || b == 127) return false;
  }
  return true;
}

// Refusals share one context, so callers can match on that; `why` travels as the InvalidInput
// cause.
GwError build_failure(const char* why) {
  return GwErrorExt::custom(ctx::build_rdg_request, async::IoError(async::IoErrorKind::InvalidInput, why));
}

std::string trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// For "sid=1; Path=/" this stores "sid=1" under "sid". A value without "=" or with a blank name is
// skipped, and the headers after it are still read.
void GatewayCookies::capture(const http::fields& headers) {
  for (const auto& field : headers) {
    if (field.name() != http::field::set_cookie) continue;
    std::string_view value = field.value();
    if (!is_plain_header_value(value)) continue;
    // Without a semicolon find gives npos, and substr then keeps the whole value.
    value = value.substr(0, value.find(';'));
    const auto eq = value.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name = trim_blanks(value.substr(0, eq));
    if (name.empty()) continue;
    // Only the name is trimmed: " trimmed =x" becomes "trimmed=x", while "b= spaced value" keeps
    // its blank. The text must be built before `name` is moved into the map.
    std::string text = name + "=" + std::string(value.substr(eq + 1));
    cookies_.insert_or_assign(std::move(name), std::move(text));
  }
}

// The map holds complete name=value texts sorted by name, so the order does not depend on when a
// cookie arrived.
std::string GatewayCookies::header() const {
  std::string out;
  for (const auto& [name, text] : cookies_) {
    if (!out.empty()) out += "; ";
    out += text;
  }
  return out;
}

GwResult<http::request_header<>> build_rdg_request(const RdgRequestParams& params,
                                                   const std::optional<std::string>& authorization, bool use_basic,
                                                   const GatewayCookies& cookies, bool content_type) {
  // The loop below accepts an empty method, as it has no character to refuse, hence the separate
  // test.
  if (params.method.empty()) return std::unexpected(build_failure("invalid method"));
  for (char c : params.method)
    if (!is_token_char(c)) return std::unexpected(build_failure("invalid method"));
  if (!is_sendable_value(params.host) || !is_sendable_value(params.connection_id))
    return std::unexpected(build_failure("invalid header value"));

  // Fields are written in the order of insertion, so moving an insert changes the order on the
  // wire.
  http::request_header<> head;
  head.method_string(params.method);
  head.target(kRdgPath);
  // Beast writes the version as major times ten plus minor: 11 is HTTP/1.1.
  head.version(11);
  head.insert(http::field::host, params.host);
  head.insert("Rdg-Connection-Id", params.connection_id);
  head.insert(http::field::accept, "*/*");
  head.insert(http::field::cache_control, "no-cache");
  head.insert(http::field::pragma, "no-cache");
  if (!cookies.empty()) {
    std::string cookie = cookies.header();
    if (!is_sendable_value(cookie)) return std::unexpected(build_failure("invalid header value"));
    head.insert(http::field::cookie, cookie);
  }
  if (params.websocket_upgrade) {
    // Each call draws a new key, so a repeated upgrade request carries a different one. The 16
    // bytes become 24 base64 characters.
    std::array<std::uint8_t, 16> nonce{};
    if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1)
      return std::unexpected(build_failure("no random bytes for the WebSocket key"));
    head.insert(http::field::connection, "Upgrade");
    head.insert(http::field::upgrade, "websocket");
    head.insert(http::field::sec_websocket_version, "13");
    head.insert(http::field::sec_websocket_key, base64_encode(nonce));
  }
  if (use_basic) {
    if (params.credentials == nullptr) return std::unexpected(build_failure("no credentials for Basic"));
    // The SecretString covers only this local text; the head receives a plain copy, which the
    // round loop overwrites with `wipe_authorization` after sending.
    auth::SecretString basic = basic_authorization(params.credentials->user, params.credentials->password.expose());
    if (!is_sendable_value(basic.expose())) return std::unexpected(build_failure("invalid header value"));
    head.insert(http::field::authorization, basic.expose());
  } else if (authorization) {
    if (!is_sendable_value(*authorization)) return std::unexpected(build_failure("invalid header value"));
    head.insert(http::field::authorization, *authorization);
  }
  if (content_type) head.insert(http::field::content_type, "application/octet-stream");
  return head;
}

// Takes the head over and states Content-Length: 0 explicitly.
RdgRequest empty_rdg_body(http::request_header<> head) {
  RdgRequest request(std::move(head));
  request.content_length(0);
  return request;
}

std::string rdg_request_debug(const http::request_header<>& head) {
  std::string out(head.method_string());
  out += ' ';
  out += head.target();
  for (const auto& field : head) {
    out += "\n";
    out += field.name_string();
    out += ": ";
    if (field.name() == http::field::authorization || field.name() == http::field::cookie) {
      out += "<" + std::to_string(field.value().size()) + " bytes>";
    } else {
      out += field.value();
    }
  }
  return out;
}

// Repeated headers stay separate entries and are not split at commas. The strings are copies, so
// they do not depend on the response's fields.
std::vector<std::string> www_authenticate_values(const http::fields& headers) {
  std::vector<std::string> out;
  for (const auto& field : headers) {
    if (field.name() != http::field::www_authenticate) continue;
    if (is_plain_header_value(field.value())) out.emplace_back(field.value());
  }
  return out;
}

namespace detail {

// The pool is created on the first call and then shared by all request sequences.
asio::thread_pool& http_auth_pool() {
  // Authentication steps are rare and short; two threads keep one slow KDC from stalling the rest.
  static asio::thread_pool pool(2);
  return pool;
}

// Rethrowing is the way to reach the message inside an exception_ptr. A null pointer, or an
// exception not derived from std::exception, leaves the general text.
GwError worker_failure(std::exception_ptr failure) {
  std::string text = "authentication worker failed";
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      text += ": ";
      text += e.what();
    } catch (...) {
    }
  }
  return GwErrorExt::custom(ctx::http_auth_task, async::IoError(async::IoErrorKind::Other, std::move(text)));
}

// Called for failed drains only, so both paths return an error. `error` is read and moved from
// only when `read_failed` is set and may be null otherwise.
GwResult<void> drain_status(bool read_failed, async::IoError* error, std::size_t, const char* context) {
  if (read_failed) return std::unexpected(GwErrorExt::custom(context, std::move(*error)));
  return std::unexpected(GwError(ctx::http_response_body_too_large, {GwErrorKind::Decode{}}));
}

GwError send_failure(const boost::system::error_code& code) {
  return GwErrorExt::custom(ctx::send_rdg_authentication_request, async::IoError::from_code(code));
}

// Computed once per round and shared by the write, the head and the drain, so they draw on one
// budget. With a limit of 20 s and a deadline 5 s away, the round gets 5 s.
std::chrono::steady_clock::time_point round_end(const RdgTimeLimits& limits) {
  const auto end = std::chrono::steady_clock::now() + limits.round;
  return limits.deadline ? std::min(end, *limits.deadline) : end;
}

GwError round_timed_out(const RdgTimeLimits& limits) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limits.round).count();
  std::string text = "rdg authentication round timed out (limit " + std::to_string(ms) + " ms";
  text += limits.deadline ? ", or the connect deadline)" : ")";
  return GwErrorExt::custom(ctx::rdg_authentication_timed_out,
                            async::IoError(async::IoErrorKind::TimedOut, std::move(text)));
}

GwError basic_refused() { return GwError(kBasicNeedsVerifiedGateway, {GwErrorKind::Connect{}}); }

void trace_request(int round, const http::request_header<>& head) {
  // Checked first so that the debug text is not built when tracing is off.
  if (!spdlog::should_log(spdlog::level::trace)) return;
  spdlog::trace("[tessel_mstsgu::http_auth] rdg request round={} {}", round + 1, rdg_request_debug(head));
}

// Overwrites the value in place and leaves the field and its length. Call it only once the write
// has ended, because the write reads from this same memory.
void wipe_authorization(http::fields& headers) {
  for (const auto& field : headers) {
    if (field.name() != http::field::authorization) continue;
    const auto value = field.value();
    if (!value.empty()) OPENSSL_cleanse(const_cast<char*>(value.data()), value.size());
  }
}

}  // namespace detail

}  // namespace tessel::mstsgu
