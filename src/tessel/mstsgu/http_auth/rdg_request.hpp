// The gateway's RDG_OUT_DATA and RDG_IN_DATA requests: building them, the gateway's cookies, reading
// away unwanted bodies, and the authentication rounds that precede a usable response.
//
// `authenticated_rdg_request` sends one request after the other on the caller's connection (any
// stream Beast can read and write) until the gateway answers with something other than 401, at
// most eight requests. A 401 body is read away (at most 16384 bytes) before the next request, so
// that connection-bound schemes (NTLM, Negotiate) keep their one connection. Provider steps run
// on a worker thread (`run_http_auth`); the runtime's threads never block on a KDC.
//
// Each round (the request written, the response head and a 401 body read) has a time limit and
// ends, at the latest, at the caller's connect deadline; a gateway that accepts and stays silent
// ends the sequence with a "timed out" error, and the stream is then to be given up.
#pragma once

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/async/io_error.hpp"
#include "tessel/mstsgu/error.hpp"
#include "tessel/mstsgu/http_auth/challenge.hpp"
#include "tessel/mstsgu/http_auth/http_auth.hpp"

namespace tessel::mstsgu {

namespace asio = boost::asio;
namespace http = boost::beast::http;

inline constexpr std::string_view kRdgPath = "/remoteDesktopGateway/";
inline constexpr std::size_t kMaxDrainedBody = 16384;
inline constexpr std::uint32_t kMaxResponseHeader = 16 * 1024;
inline constexpr int kMaxRdgRequests = 8;

struct RdgRequestParams {
  // "RDG_OUT_DATA" or "RDG_IN_DATA".
  std::string method;
  // The Host value: the gateway host, without port.
  std::string host;
  // "{" + a version 4 UUID + "}", one for both requests of a transport.
  std::string connection_id;
  const GatewayCredentials* credentials = nullptr;
  bool websocket_upgrade = false;
};

// The gateway's cookies, by name; a later cookie of the same name replaces the earlier one.
class GatewayCookies {
 public:
  // Takes the cookies the response's Set-Cookie headers set (attributes ignored).
  void capture(const http::fields& headers);
  // The Cookie header value: every cookie in name order, joined by "; "; empty without cookies.
  std::string header() const;
  bool empty() const { return cookies_.empty(); }

 private:
  std::map<std::string, std::string> cookies_;
};

// The request head; the caller attaches the body (`empty_rdg_body` for authentication rounds).
// Headers in this order: Host, Rdg-Connection-Id, Accept, Cache-Control, Pragma, Cookie (with
// cookies), Connection/Upgrade/Sec-WebSocket-Version/Sec-WebSocket-Key (upgrade), Authorization
// (Basic wins over `authorization`), Content-Type (with `content_type`). Errors: Custom "build rdg
// request" when the method or a header value cannot be sent.
GwResult<http::request_header<>> build_rdg_request(const RdgRequestParams& params,
                                                   const std::optional<std::string>& authorization, bool use_basic,
                                                   const GatewayCookies& cookies, bool content_type);

// The request of an authentication round: the head and a body with no data (length 0).
using RdgRequest = http::request<http::empty_body>;
RdgRequest empty_rdg_body(http::request_header<> head);

// A printable form of a request with Authorization and Cookie values shown as their lengths.
std::string rdg_request_debug(const http::request_header<>& head);

// All WWW-Authenticate values of a response in header order; values with bytes other than TAB
// and 32..126 are skipped.
std::vector<std::string> www_authenticate_values(const http::fields& headers);

enum class ExtendedAuthSetting { No, Yes, WhenOffered };

// A response whose body is still unread (the parser reads it on).
using RdgResponseParser = http::response_parser<http::buffer_body>;

struct RdgResponse {
  std::unique_ptr<RdgResponseParser> parser;
  // The gateway takes its own NTLM extended authentication on this transport.
  bool extended_auth = false;
  const http::response_header<>& head() const { return parser->get().base(); }
};

// What a request sequence needs beside the request: the provider, how the gateway's certificate
// was accepted, and the target name "HTTP/" + gateway host.
struct RdgAuth {
  std::shared_ptr<AuthProvider> provider;
  GatewayTrust trust = GatewayTrust::Verified;
  std::optional<std::string> target_name;
};

// How long a request sequence may take.
struct RdgTimeLimits {
  // One round: the request written, the response head and a 401 body read.
  std::chrono::steady_clock::duration round = std::chrono::seconds(20);
  // The connect attempt's deadline, when it has one: no round runs past it.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

namespace detail {

asio::thread_pool& http_auth_pool();
GwError worker_failure(std::exception_ptr failure);
GwResult<void> drain_status(bool read_failed, async::IoError* error, std::size_t total, const char* context);
GwError send_failure(const boost::system::error_code& code);
GwError basic_refused();
void wipe_authorization(http::fields& headers);
// Traces a request in its debug form (secret headers as lengths).
void trace_request(int round, const http::request_header<>& head);
// When the round that starts now ends: after `round_limit`, or at the deadline if that is sooner.
std::chrono::steady_clock::time_point round_end(const RdgTimeLimits& limits);
GwError round_timed_out(const RdgTimeLimits& limits);

// The operation's result, or nothing when `until` passed first; the operation is then cancelled
// and the stream it used is to be given up.
template <class T>
asio::awaitable<std::optional<T>> before(asio::awaitable<T> op, std::chrono::steady_clock::time_point until) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, until);
  auto outcome = co_await (std::move(op) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 0) co_return std::optional<T>(std::move(std::get<0>(outcome)));
  co_return std::nullopt;
}

}  // namespace detail

// Runs `work` (a callable returning GwResult<T>, borrowed for the call) on a worker thread for
// blocking work and resumes the caller on its own executor. Errors: Custom "http auth task" when
// the work fails by exception; else the work's result.
template <class T, class Work>
asio::awaitable<GwResult<T>> run_http_auth(Work& work) {
  // Only a pointer crosses into the worker's coroutine: the caller's frame owns the work and
  // stays suspended until the worker is done with it.
  Work* borrowed = &work;
  auto [failure, result] = co_await asio::co_spawn(
      detail::http_auth_pool(),
      [borrowed]() -> asio::awaitable<std::optional<GwResult<T>>> { co_return (*borrowed)(); },
      asio::as_tuple(asio::use_awaitable));
  if (failure || !result) co_return std::unexpected(detail::worker_failure(failure));
  co_return std::move(*result);
}

// Reads the body away, at most 16384 bytes. Errors: Decode "http response body too large";
// Custom `context` (cause: the read error).
template <class Stream>
asio::awaitable<GwResult<void>> drain_response_body(Stream& stream, boost::beast::flat_buffer& buffer,
                                                    RdgResponseParser& parser, const char* context) {
  std::array<char, 4096> chunk;
  std::size_t total = 0;
  while (!parser.is_done()) {
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    auto [code, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (code == http::error::need_buffer) code = {};
    if (code) {
      async::IoError error = async::IoError::from_code(code);
      co_return detail::drain_status(true, &error, total, context);
    }
    total += chunk.size() - parser.get().body().size;
    if (total > kMaxDrainedBody) co_return detail::drain_status(false, nullptr, total, context);
  }
  co_return GwResult<void>{};
}

// Runs the authentication rounds of one request sequence on `stream` (see the file comment).
// Errors: Custom "build rdg request"; Custom "send rdg authentication request" (cause: the
// connection's error); HttpStatus(401) "rdg extended authentication" / "rdg basic authentication";
// Connect "rdg authentication completed without a successful response"; Connect "rdg
// authentication rounds exceeded"; Connect "basic authentication needs a verified gateway
// certificate" (Basic is never sent under accept-any); Custom "rdg authentication timed out"
// (cause: a TimedOut I/O error) when a round outlasts its limit or the deadline, or a provider
// step returns past the deadline; the drains' errors; "http auth task"; and the errors of
// `GatewayHttpAuth` unchanged.
template <class Stream>
asio::awaitable<GwResult<RdgResponse>> authenticated_rdg_request(Stream& stream, boost::beast::flat_buffer& buffer,
                                                                 const RdgRequestParams& params,
                                                                 GatewayCookies& cookies, const RdgAuth& auth,
                                                                 ExtendedAuthSetting setting,
                                                                 RdgTimeLimits limits = {}) {
  std::optional<GatewayHttpAuth> context;
  bool use_basic = false;
  std::optional<std::string> authorization;
  bool extended = setting == ExtendedAuthSetting::Yes;
  if (extended) authorization = "SSPI_NTLM";
  // The Authorization text is a secret while it holds a token.
  struct Wipe {
    std::optional<std::string>& text;
    ~Wipe() {
      if (text) auth::wipe(*text);
    }
  } wipe_authorization{authorization};

  for (int round = 0;; ++round) {
    if (round == kMaxRdgRequests)
      co_return std::unexpected(GwError(ctx::rdg_authentication_rounds_exceeded, {GwErrorKind::Connect{}}));
    if (use_basic && auth.trust == GatewayTrust::AcceptAny) co_return std::unexpected(detail::basic_refused());
    // A provider step may have used up the time that was left.
    if (limits.deadline && std::chrono::steady_clock::now() >= *limits.deadline)
      co_return std::unexpected(detail::round_timed_out(limits));
    const auto round_end = detail::round_end(limits);
    auto head = build_rdg_request(params, authorization, use_basic, cookies, false);
    if (!head) co_return std::unexpected(std::move(head).error());
    RdgRequest request = empty_rdg_body(std::move(*head));
    detail::trace_request(round, request);
    auto sent =
        co_await detail::before(http::async_write(stream, request, asio::as_tuple(asio::use_awaitable)), round_end);
    detail::wipe_authorization(request);
    if (!sent) co_return std::unexpected(detail::round_timed_out(limits));
    if (auto [write_code, written] = *sent; write_code) co_return std::unexpected(detail::send_failure(write_code));

    auto parser = std::make_unique<RdgResponseParser>();
    parser->header_limit(kMaxResponseHeader);
    parser->body_limit(boost::none);
    auto got = co_await detail::before(
        http::async_read_header(stream, buffer, *parser, asio::as_tuple(asio::use_awaitable)), round_end);
    if (!got) co_return std::unexpected(detail::round_timed_out(limits));
    if (auto [read_code, read] = *got; read_code) co_return std::unexpected(detail::send_failure(read_code));
    const auto& response = parser->get();
    cookies.capture(response.base());
    // A 401 body is read away within the same round.
    auto drain_within = [&](std::chrono::steady_clock::time_point until,
                            const char* context) -> asio::awaitable<GwResult<void>> {
      auto drained = co_await detail::before(drain_response_body(stream, buffer, *parser, context), until);
      if (!drained) co_return std::unexpected(detail::round_timed_out(limits));
      co_return std::move(*drained);
    };

    if (response.result() != http::status::unauthorized) {
      if (context) {
        auto values = www_authenticate_values(response.base());
        auto finish = [&]() -> GwResult<void> { return context->finish_www_authenticate(values, auth.trust); };
        auto finished = co_await run_http_auth<void>(finish);
        if (!finished) co_return std::unexpected(std::move(finished).error());
      }
      co_return RdgResponse{std::move(parser), extended};
    }

    if (setting == ExtendedAuthSetting::Yes) {
      if (auto drained = co_await drain_within(round_end, ctx::drain_rdg_extended_authentication_body); !drained)
        co_return std::unexpected(std::move(drained).error());
      co_return std::unexpected(GwError(ctx::rdg_extended_authentication, {GwErrorKind::HttpStatus{401}}));
    }
    if (use_basic) {
      if (auto drained = co_await drain_within(round_end, ctx::drain_rdg_basic_authentication_body); !drained)
        co_return std::unexpected(std::move(drained).error());
      co_return std::unexpected(GwError(ctx::rdg_basic_authentication, {GwErrorKind::HttpStatus{401}}));
    }
    std::vector<std::string> values = www_authenticate_values(response.base());
    if (auto drained = co_await drain_within(round_end, ctx::drain_rdg_authentication_body); !drained)
      co_return std::unexpected(std::move(drained).error());

    if (setting == ExtendedAuthSetting::WhenOffered && !context && !params.credentials->smart_card) {
      bool offered = false;
      for (const auto& value : values) offered = offered || split_auth_challenge(value, "SSPI_NTLM").has_value();
      if (offered) {
        authorization = "SSPI_NTLM";
        extended = true;
        continue;
      }
    }

    GwResult<AuthStep> step = std::unexpected(GwError(ctx::http_auth_task, {GwErrorKind::Custom{}}));
    if (context) {
      auto next = [&]() { return context->step_www_authenticate(values); };
      step = co_await run_http_auth<AuthStep>(next);
    } else {
      auto choose = [&]() {
        return GatewayHttpAuth::from_challenges(auth.provider, *params.credentials, auth.target_name, values);
      };
      auto first = co_await run_http_auth<std::pair<std::optional<GatewayHttpAuth>, AuthStep>>(choose);
      if (!first) co_return std::unexpected(std::move(first).error());
      context = std::move(first->first);
      step = std::move(first->second);
    }
    if (!step) co_return std::unexpected(std::move(step).error());
    if (step->template is<AuthStep::Basic>()) {
      use_basic = true;
    } else if (step->template is<AuthStep::Done>()) {
      co_return std::unexpected(GwError(ctx::rdg_authentication_without_success, {GwErrorKind::Connect{}}));
    } else {
      if (authorization) auth::wipe(*authorization);
      authorization = std::get<AuthStep::Header>(step->value).value.expose();
    }
  }
}

}  // namespace tessel::mstsgu
