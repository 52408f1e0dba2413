// Everything the client reads from a broker's answers: failure texts, the workplace list, the
// grant, and the hello proof.
// Seeds: src/app/shared/testdata/broker_answers
#include <cstddef>
#include <cstdint>

#include "app/shared/broker.hpp"
#include "app/shared/server_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QByteArray body(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  (void)orvex::app::brokerFailure(500, body);
  (void)orvex::app::decodeResources(body);
  (void)orvex::app::decodeGrant(body);
  (void)orvex::app::helloProof(QByteArray(32, '\x5a'), 200, body);
  return 0;
}
