/*
 * Runs a scripted HTTP or HTTPS server on one background thread, with a coroutine per connection.
 * start() parses the script, prepares the key, the TLS context and the listening socket, and only
 * then launches the thread, so what it sets up is read afterwards without a lock. Each request is
 * read by serve(), recorded, and then either relayed as a raw byte stream or turned into an
 * Answer, which is sent whole, streamed or withheld. The mutex covers what changes while running:
 * the recorded requests, which callers on other threads read, and the per-resource connect
 * counters.
 */
#include "test_broker.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <tuple>

#include "app/shared/hello_tag.hpp"

namespace orvex::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using json = nlohmann::json;

std::string_view hello_tag() { return app::kHelloTag; }

namespace {

// The output is sized as 4 characters for each started group of 3 bytes: 32 bytes give 4 * 11 =
// 44, 64 bytes give 88. EVP_EncodeBlock also writes a closing NUL, which lands on the string's own
// terminator.
std::string base64(const unsigned char* data, std::size_t len) {
  std::string out(4 * ((len + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(len));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Maps the URL-safe alphabet back to the standard one and restores the dropped padding, because
// EVP_DecodeBlock accepts only whole groups of four. Returns nullopt when the text holds
// characters outside the alphabet.
std::optional<std::string> base64url_decode(std::string text) {
  for (char& c : text) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (text.size() % 4 != 0) text.push_back('=');
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes, so they are cut off here. A 32-byte nonce
  // arrives as 43 characters, is padded to 44 with one '=', decodes to 33 bytes and is trimmed to
  // 32.
  std::size_t pad = 0;
  while (pad < 2 && !text.empty() && text[text.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Returns the first value under that name exactly as sent, without percent-decoding. A missing
// name and an empty value both give an empty string. For "/x?a=1&b=2" and "b", the item "a=1" is
// passed over and "2" is returned.
std::string query_value(std::string_view target, std::string_view name) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view item = rest.substr(0, amp);
    const auto eq = item.find('=');
    if (eq != std::string_view::npos && item.substr(0, eq) == name) return std::string(item.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return {};
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The bound makes sure two characters follow the '%'; a '%' nearer the end is copied as it
    // stands. "pc%201" becomes "pc 1".
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// What serve() is to send. It checks silence first, then endless and size, which both go to
// send_streamed(); with none of them set the answer is sent whole with its length.
struct Answer {
  unsigned status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::map<std::string, std::string> headers;
  bool silence = false;
  bool endless = false;
  // An engaged size selects streaming even when it is 0, and it takes precedence over endless when
  // both are set.
  std::optional<std::size_t> size = std::nullopt;
  std::optional<bool> chunked = std::nullopt;
};

// Where an endless body stops all the same, far above any answer a client should take.
constexpr std::size_t kEndlessBound = std::size_t{256} << 20;

Answer json_answer(unsigned status, const json& body) { return Answer{status, body.dump(), "application/json", {}}; }

}  // namespace

// All state of a running broker. Member order matters: members are destroyed in reverse, so the
// acceptor goes before the io_context it was built on. The thread must already be joined by then,
// which ~TestBroker sees to.
struct TestBroker::Impl {
  // Destroyed after the io_context, whose pending sessions may still hold TLS streams.
  std::optional<asio::ssl::context> tls;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  json script;
  Pkey key;
  std::string relay;
  // Guards recorded and pending_by_resource. The script, key, relay and TLS context need no lock,
  // since they are not changed once the thread runs.
  mutable std::mutex mutex;
  std::vector<RecordedRequest> recorded;
  std::map<std::string, int> pending_by_resource;

  // Gives an empty array when the member is missing or is not an array, so callers can loop
  // without checking. The fallback is static because a reference to it is returned.
  const json& list(const char* key) const {
    static const json empty = json::array();
    const auto it = script.find(key);
    return it != script.end() && it->is_array() ? *it : empty;
  }

  // An Ed25519 public key is 32 raw bytes, hence the fixed buffer. len goes in as the capacity and
  // comes back as the length written.
  std::string public_key() const {
    unsigned char raw[32];
    std::size_t len = sizeof raw;
    EVP_PKEY_get_raw_public_key(key.get(), raw, &len);
    return base64(raw, len);
  }

  // Ed25519 hashes internally, so no digest is named and the message is signed in one call rather
  // than in updates. The signature is 64 bytes, 88 characters in Base64.
  std::string sign(const std::string& message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char sig[64];
    std::size_t len = sizeof sig;
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key.get());
    EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    return base64(sig, len);
  }

  // Stores a copy of the request for requests(). When a header is repeated, the last value wins,
  // because the map holds one entry per name.
  void record(const http::request<http::string_body>& req) {
    RecordedRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    for (const auto& field : req) {
      std::string name(field.name_string());
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers[name] = std::string(field.value());
    }
    r.body = req.body();
    // Parsing without exceptions lets a body that is not JSON be kept as sent. Only a top-level
    // "password" is masked, and then the body is written anew, so spacing and member order can
    // differ from what came in: {"password":"x","login":"a"} is kept as
    // {"login":"a","password":"***"}.
    json body = json::parse(req.body(), nullptr, false);
    if (body.is_object() && body.contains("password")) {
      body["password"] = "***";
      r.body = body.dump();
    }
    std::lock_guard lock(mutex);
    recorded.push_back(std::move(r));
  }

  // Finds the script user whose token equals the bearer token, or returns null. The pointer leads
  // into the script, which stays unchanged, so it remains valid as long as the broker. The 7 is
  // the length of "Bearer ".
  const json* user_by_token(const http::request<http::string_body>& req) const {
    const auto auth = req[http::field::authorization];
    if (!auth.starts_with("Bearer ")) return nullptr;
    const std::string token(auth.substr(7));
    for (const json& u : list("users")) {
      if (u.value("token", "") == token) return &u;
    }
    return nullptr;
  }

  // Chooses the answer for one request: scripted responses first, then the built-in routes. The
  // caller must hold the mutex, because the connect route changes pending_by_resource.
  Answer answer(const http::request<http::string_body>& req) {
    const std::string target(req.target());
    const std::string path = target.substr(0, target.find('?'));
    // Drops the query and whatever precedes the API root: "/desk/api/v1/hello?challenge=x" gives
    // the route "/api/v1/hello". A path without the root is compared whole.
    const auto api = path.find("/api/v1/");
    const std::string route = api == std::string::npos ? path : path.substr(api);
    const std::string method(req.method_string());

    // The first matching entry wins, ahead of the token checks below. An entry without "method"
    // takes the request's own method as default and so matches any.
    for (const json& r : list("responses")) {
      if (r.value("path", "") != route || r.value("method", method) != method) continue;
      Answer a{r.value("status", 200u), r.value("body", ""), r.value("content_type", "application/json"), {}};
      // Kept in a named variable because items() only refers to the object it walks.
      const json headers = r.value("headers", json::object());
      for (const auto& [name, value] : headers.items()) a.headers[name] = value;
      a.silence = r.value("silence", false);
      a.endless = r.value("endless", false);
      if (r.contains("size")) a.size = r["size"].get<std::size_t>();
      if (r.contains("chunked")) a.chunked = r["chunked"].get<bool>();
      return a;
    }

    // A body that is not JSON becomes a discarded value, for which is_object() is false. The
    // routes test that before reading members, so such a body is treated as having none.
    const json body = json::parse(req.body(), nullptr, false);
    const json unauthorized = {{"error", "требуется вход"}};
    if (route == "/api/v1/hello" && method == "GET") {
      const json hello = script.value("hello", json::object());
      const std::string challenge = query_value(target, "challenge");
      const std::optional<std::string> nonce = base64url_decode(challenge);
      if (!nonce) return json_answer(400, {{"error", "bad challenge"}});
      // "tagged", and any value not named here, signs the tag followed by the decoded nonce.
      // "nonce" leaves out the tag and "challenge-text" signs the text before decoding, so both
      // yield a signature that does not verify over tag and nonce.
      const std::string how = hello.value("sign", "tagged");
      const std::string message = how == "nonce"            ? *nonce
                                  : how == "challenge-text" ? std::string(hello_tag()) + challenge
                                                            : std::string(hello_tag()) + *nonce;
      return json_answer(
          200,
          {{"service", hello.value("service", "orvex-broker")}, {"key", public_key()}, {"signature", sign(message)}});
    }
    if (route == "/api/v1/auth" && method == "POST") {
      for (const json& u : list("users")) {
        if (body.is_object() && body.value("login", "") == u.value("login", "") &&
            body.value("password", "") == u.value("password", "")) {
          json ok = {{"session_token", u.value("token", "token-" + u.value("login", ""))}};
          if (script.contains("policy")) ok["policy"] = script["policy"];
          return json_answer(200, ok);
        }
      }
      return json_answer(401, {{"error", "неверный логин или пароль"}});
    }
    // No token is asked for and nothing is remembered: a token from the script is still accepted
    // after logout.
    if (route == "/api/v1/logout" && method == "POST") return json_answer(200, json::object());
    if (route == "/api/v1/resources" && method == "GET") {
      if (!user_by_token(req)) return json_answer(401, unauthorized);
      return json_answer(200, {{"resources", list("workplaces")}});
    }
    const std::string prefix = "/api/v1/resources/";
    if (route.starts_with(prefix) && route.ends_with("/action") && method == "POST") {
      if (!user_by_token(req)) return json_answer(401, unauthorized);
      // The id lies between the prefix and "/action", whose length is the 7. For
      // "/api/v1/resources/pc%201/action" that is 31 - 18 - 7 = 6 characters, "pc%201", decoded to
      // "pc 1" for comparison with the script.
      const std::string id = percent_decode(route.substr(prefix.size(), route.size() - prefix.size() - 7));
      bool known = false;
      for (const json& w : list("workplaces")) known = known || w.value("id", "") == id;
      if (!known) return json_answer(404, {{"error", "нет такого рабочего места"}});
      const json actions = script.value("actions", json::object());
      const std::string action = body.is_object() ? body.value("action", "") : "";
      if (actions.contains(action)) return json_answer(200, {{"message", actions[action]}});
      return Answer{200, "", "application/json", {}};
    }
    if (route == "/api/v1/connect" && method == "POST") {
      if (!user_by_token(req)) return json_answer(401, unauthorized);
      const json connect = script.value("connect", json::object());
      const std::string id = body.is_object() ? body.value("resource_id", "") : "";
      // Counts the 202 answers per resource id, starting at 0 for a new one. With "pending": 2 the
      // calls get 202, 202 and then 200 with the grant; the reset after it makes the next connect
      // wait through the same sequence again.
      int& seen = pending_by_resource[id];
      if (seen < connect.value("pending", 0)) {
        ++seen;
        return json_answer(202, connect.contains("message") ? json{{"message", connect["message"]}} : json::object());
      }
      seen = 0;
      return json_answer(200, connect.value("grant", json::object()));
    }
    return json_answer(404, {{"error", "not found"}});
  }

  // Without a relay address, upgrade requests fall through to answer() like others. The prefix is
  // compared with the start of the full target, not with the shortened route.
  bool is_relayed(const http::request<http::string_body>& req) const {
    const std::string prefix = script.value("gateway_prefix", "/gateway");
    return !relay.empty() && beast::websocket::is_upgrade(req) && std::string_view(req.target()).starts_with(prefix);
  }

  // Copies client bytes upstream until a read or write fails. Errors arrive as values through
  // as_tuple, so the end of a stream is an ordinary loop exit. Only the sending side is then shut
  // down: upstream sees the end but can still finish what it is sending.
  template <class Stream>
  asio::awaitable<void> splice(Stream& from, tcp::socket& to) {
    std::array<char, 16384> buf{};
    for (;;) {
      auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      auto [wec, w] = co_await asio::async_write(to, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
      if (wec) break;
    }
    beast::error_code ignored;
    to.shutdown(tcp::socket::shutdown_send, ignored);
  }

  // Connects to the relay, replays the request already parsed from the client, then copies bytes
  // both ways. The upgrade response is not interpreted; it travels back as the first bytes of the
  // downward copy. A failed connect or write ends the session without an answer.
  template <class Stream>
  asio::awaitable<void> relay_upgrade(Stream& stream, beast::flat_buffer& buffer,
                                      http::request<http::string_body>& req) {
    // Splitting at the last colon keeps the colons of an IPv6 address in the host part: "::1:8080"
    // gives "::1" and 8080. The host must be a numeric address, as make_address resolves no names.
    const auto colon = relay.rfind(':');
    tcp::socket upstream(io);
    auto [ec] =
        co_await upstream.async_connect(tcp::endpoint(asio::ip::make_address(relay.substr(0, colon)),
                                                      static_cast<std::uint16_t>(std::stoi(relay.substr(colon + 1)))),
                                        asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto [wec, w] = co_await http::async_write(upstream, req, asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
    // Reading the request may have pulled in bytes that follow it. They must go upstream before
    // copying starts, since splice() reads from the stream and would never see them.
    if (buffer.size() > 0) {
      auto [bec, b] = co_await asio::async_write(upstream, buffer.data(), asio::as_tuple(asio::use_awaitable));
      if (bec) co_return;
      buffer.consume(buffer.size());
    }
    // Upstream to client runs beside; client to upstream here. Each ends on its reader's end.
    auto down = [this, &upstream, &stream]() -> asio::awaitable<void> {
      std::array<char, 16384> buf{};
      for (;;) {
        auto [rec, n] = co_await upstream.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (rec) break;
        auto [xec, x] = co_await asio::async_write(stream, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
        if (xec) break;
      }
      beast::error_code ignored;
      // The lowest layer is the TCP stream for both plain and TLS connections, so one line serves
      // either kind.
      beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ignored);
    };
    using namespace asio::experimental::awaitable_operators;
    // Waits for both directions, so one side finishing early does not cut off the other. The
    // lambda is a named local because its coroutine uses the captured references until this line
    // completes.
    co_await (splice(stream, upstream) && down());
  }

  // The answer's head, then its body in 64 KiB pieces: the body over and over (64 KiB of spaces
  // when it has none) up to kEndlessBound or until the client goes, or exactly `size` bytes of it
  // padded with spaces. Chunked unless told otherwise or the script gave a Content-Length; the
  // connection ends after it.
  template <class Stream>
  asio::awaitable<void> send_streamed(Stream& stream, const http::request<http::string_body>& req, const Answer& a) {
    http::response<http::empty_body> res{static_cast<http::status>(a.status), req.version()};
    res.set(http::field::content_type, a.content_type);
    for (const auto& [name, value] : a.headers) res.set(name, value);
    // Checked after the scripted headers are set, so a Content-Length from the script counts. It
    // switches chunking off by default and is left untouched by the line that announces the size.
    const bool announced = res.find(http::field::content_length) != res.end();
    const bool chunked = a.chunked.value_or(!announced);
    if (chunked) res.chunked(true);
    if (!chunked && !announced && a.size) res.content_length(*a.size);
    // The empty body type makes the serializer write only the head; the loop below writes the body
    // itself.
    http::response_serializer<http::empty_body> head{res};
    auto [hec, h] = co_await http::async_write_header(stream, head, asio::as_tuple(asio::use_awaitable));
    if (hec) co_return;
    constexpr std::size_t kPiece = std::size_t{64} << 10;
    // A non-empty body is repeated in units of its own length, whatever that is. Endless sending
    // stops after the first piece that brings the sum to the bound or past it.
    const std::string endless_piece = a.body.empty() ? std::string(kPiece, ' ') : a.body;
    const std::size_t total = a.size.value_or(kEndlessBound);
    std::string piece;
    for (std::size_t sent = 0; sent < total; sent += piece.size()) {
      if (a.size) {
        // A size of 150000 goes out as 65536, 65536 and 18928 bytes. The position is tested before
        // substr, which throws beyond the end, and resize fills what the body lacks: "{}" with
        // size 10 is followed by 8 spaces.
        const std::size_t n = std::min(kPiece, total - sent);
        piece = sent < a.body.size() ? a.body.substr(sent, n) : std::string();
        piece.resize(n, ' ');
      } else {
        piece = endless_piece;
      }
      beast::error_code ec;
      if (chunked) {
        std::tie(ec, std::ignore) = co_await asio::async_write(stream, http::make_chunk(asio::buffer(piece)),
                                                               asio::as_tuple(asio::use_awaitable));
      } else {
        std::tie(ec, std::ignore) =
            co_await asio::async_write(stream, asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
      }
      if (ec) co_return;
    }
    // The zero-length last chunk tells the client the body is complete. It is sent only when all
    // pieces were written, since an error returns earlier.
    if (chunked) {
      co_await asio::async_write(stream, http::make_chunk_last(), asio::as_tuple(asio::use_awaitable));
    }
  }

  // Answers requests on one connection until it fails, is not kept alive, or is used up by a
  // relayed, silent or streamed answer. The buffer lives outside the loop because it may already
  // hold the start of the next request.
  template <class Stream>
  asio::awaitable<void> serve(Stream& stream) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      auto [ec, n] = co_await http::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Recorded before the answer is chosen, so relayed and unanswered requests show up in
      // requests() too.
      record(req);
      if (is_relayed(req)) {
        co_await relay_upgrade(stream, buffer, req);
        co_return;
      }
      Answer a;
      {
        // The inner block releases the lock before any co_await. Held across a suspension, it
        // would let another session on the same thread block on it, and the thread could then
        // never resume this one.
        std::lock_guard lock(mutex);
        a = answer(req);
      }
      if (a.silence) {
        // Holds the connection open for up to an hour without sending anything, then closes it.
        // Stopping the io_context ends the wait sooner.
        asio::steady_timer forever(io, std::chrono::hours(1));
        co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return;
      }
      if (a.endless || a.size) {
        co_await send_streamed(stream, req, a);
        co_return;
      }
      http::response<http::string_body> res{static_cast<http::status>(a.status), req.version()};
      res.set(http::field::content_type, a.content_type);
      for (const auto& [name, value] : a.headers) res.set(name, value);
      res.body() = a.body;
      res.keep_alive(req.keep_alive());
      // Derives the length header from the body, so it has to come after the body is set.
      res.prepare_payload();
      auto [wec, w] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
      if (wec || !res.keep_alive()) co_return;
    }
  }

  // Owns the connection: the stream lives in this coroutine's frame, so returning closes the
  // socket. A failed TLS handshake ends this session alone.
  asio::awaitable<void> session(tcp::socket socket) {
    if (tls) {
      beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *tls);
      auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      co_await serve(stream);
    } else {
      beast::tcp_stream stream(std::move(socket));
      co_await serve(stream);
    }
  }

  // Each connection gets its own coroutine, so a silent or endless one does not hold up the
  // others. An accept error ends the loop, and no further connections are taken.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io, session(std::move(socket)), asio::detached);
    }
  }
};

// Does everything that can be reported as an error before the thread exists, so an early return
// just frees the Impl. The socket is already listening on return, so a client may connect at once.
std::expected<std::unique_ptr<TestBroker>, std::string> TestBroker::start(TestBrokerOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->script = json::parse(options.script, nullptr, false);
  if (!impl->script.is_object()) return std::unexpected("the script is not a JSON object");
  impl->relay = options.relay;
  if (options.key_pem.empty()) {
    impl->key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  } else {
    BIO* bio = BIO_new_mem_buf(options.key_pem.data(), static_cast<int>(options.key_pem.size()));
    impl->key.reset(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
  }
  // Covers both PEM text that could not be read, which leaves a null key, and keys of another
  // type. The fixed buffers in public_key() and sign() depend on this check.
  if (!impl->key || EVP_PKEY_get_id(impl->key.get()) != EVP_PKEY_ED25519) {
    return std::unexpected("no Ed25519 private key");
  }
  if (!options.tls_cert_pem.empty() && !options.tls_key_pem.empty()) {
    impl->tls.emplace(asio::ssl::context::tls_server);
    beast::error_code ec;
    impl->tls->use_certificate_chain(asio::buffer(options.tls_cert_pem), ec);
    if (!ec) impl->tls->use_private_key(asio::buffer(options.tls_key_pem), asio::ssl::context::pem, ec);
    if (ec) return std::unexpected("TLS certificate or key: " + ec.message());
  }
  beast::error_code ec;
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), options.port);
  // Each step runs only if those before it succeeded, so ec keeps the first error. The address
  // reuse option must be set before bind to have effect; it lets a restarted broker take the same
  // port while old connections linger.
  impl->acceptor.open(at.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(at, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected("cannot listen on 127.0.0.1:" + std::to_string(options.port) + ": " + ec.message());
  // Queued before the thread starts, because run() returns at once when there is no work.
  asio::co_spawn(impl->io, impl->accept_loop(), asio::detached);
  // The thread uses the plain pointer since the unique_ptr is moved away below; the Impl itself
  // stays at the same address.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->io.run(); });
  return std::unique_ptr<TestBroker>(new TestBroker(std::move(impl)));
}

TestBroker::TestBroker(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Stops and joins before any member is destroyed, so no handler can touch freed state. Sessions
// still suspended are not resumed; their frames are released with the io_context.
TestBroker::~TestBroker() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

// Asks the socket rather than the options, so that with port 0 the port picked by the system is
// returned.
std::uint16_t TestBroker::port() const { return impl_->acceptor.local_endpoint().port(); }
std::string TestBroker::public_key() const { return impl_->public_key(); }

// Written without a cipher, so the PEM is unencrypted and start() can load it with no passphrase.
// The data pointer refers to memory owned by the BIO, so the text is copied before the BIO is
// freed.
std::string TestBroker::key_pem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, impl_->key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

// Returns a copy taken under the lock, so the caller can walk it while new requests arrive.
// Entries are only appended, and positions stay valid until clear_requests().
std::vector<RecordedRequest> TestBroker::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

// Forgets the recorded requests only; the connect counters keep their values.
void TestBroker::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->recorded.clear();
}

}  // namespace orvex::test
