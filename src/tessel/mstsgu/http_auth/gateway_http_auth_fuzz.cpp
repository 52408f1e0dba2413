// Challenge parsing, strict base64, the cookie jar and the authentication steps (with the scripted
// provider) on arbitrary header text. Each input line is one header value; the same lines serve as
// WWW-Authenticate and Set-Cookie values. Checked: every challenge piece is non-empty and trimmed,
// a matched token carries no outer blanks, base64 that decodes encodes back to the same text, and
// the cookie header holds only plain text.
// Seeds: tests/data/fuzz/gateway_http_auth_fuzz
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/mstsgu/http_auth/base64.hpp"
#include "tessel/mstsgu/http_auth/challenge.hpp"
#include "tessel/mstsgu/http_auth/fake_auth_provider.hpp"
#include "tessel/mstsgu/http_auth/rdg_request.hpp"

using namespace tessel::mstsgu;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> values;
  for (std::size_t start = 0; start <= text.size() && values.size() < 64;) {
    const auto end = text.find('\n', start);
    values.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }

  for (const auto& value : values) {
    for (const auto& piece : split_challenge_list(value)) {
      if (piece.empty() || piece.front() == ' ' || piece.back() == ' ') std::abort();
      for (const char* scheme : {"Negotiate", "NTLM", "Basic", "SSPI_NTLM"}) {
        if (auto token = split_auth_challenge(piece, scheme)) {
          if (!token->empty() && (token->front() == ' ' || token->back() == ' ' || token->front() == '\t'))
            std::abort();
          if (auto decoded = base64_decode(*token); decoded && base64_encode(*decoded) != *token) std::abort();
        }
      }
    }
  }

  http::fields headers;
  for (const auto& value : values) {
    if (value.find_first_of("\r\n") != std::string::npos) continue;
    headers.insert(http::field::set_cookie, value);
  }
  GatewayCookies jar;
  jar.capture(headers);
  if (!is_plain_header_value(jar.header())) std::abort();

  for (bool negotiate : {false, true}) {
    test::FakeScript script;
    script.kerberos = negotiate;
    auto provider = std::make_shared<test::FakeProvider>(script);
    const GatewayCredentials credentials{"EXAMPLE\\alice", tessel::auth::SecretString("pw"), nullptr};
    auto first =
        GatewayHttpAuth::from_challenges(provider, credentials, std::nullopt, {negotiate ? "Negotiate" : "NTLM"});
    if (!first || !first->first) std::abort();
    GatewayHttpAuth& auth = *first->first;
    (void)auth.step_www_authenticate(values);
    (void)auth.finish_www_authenticate(values, GatewayTrust::AcceptAny);
  }
  test::FakeScript script;
  const GatewayCredentials credentials{"alice", tessel::auth::SecretString("pw"), nullptr};
  (void)GatewayHttpAuth::from_challenges(std::make_shared<test::FakeProvider>(script), credentials, std::nullopt,
                                         values);
  return 0;
}
