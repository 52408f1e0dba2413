// The echo channel through the "drdynvc" handler: requests come back unchanged on their channel.
#include "tessel/echo/echo.hpp"

#include <gtest/gtest.h>

#include "tessel/dvc/client.hpp"
#include "tessel/dvc/test_support.hpp"

namespace tessel::echo {
namespace {

using namespace dvc::testing;

std::vector<V> process(dvc::DrdynvcClient& client, const V& bytes) {
  auto out = client.process(bytes);
  EXPECT_TRUE(out) << error::report(out.error());
  return out ? wire(*out) : std::vector<V>{};
}

V data_pdu(const V& bytes) { return encode_bytes(dvc::DataPdu::make(4, dvc::DataBytes::owned(bytes))); }

TEST(EchoClient, AnswersEveryRequestWithItsBytes) {
  auto client = dvc::DrdynvcClient().with_dynamic_channel(std::make_unique<EchoClient>());
  EXPECT_EQ(process(client, {0x10, 0x04, 'E', 'C', 'H', 'O', 0}),
            (std::vector<V>{{0x50, 0, 2, 0}, {0x10, 4, 0, 0, 0, 0}}));

  EXPECT_EQ(process(client, data_pdu(pattern(10))), std::vector<V>{data_pdu(pattern(10))});
  EXPECT_TRUE(process(client, data_pdu({})).empty());

  // 5000 bytes arrive in four PDUs and go back as a DataFirst and three Data PDUs.
  const V request = pattern(5000, 3);
  const auto in = wire(dvc::encode_dvc_messages(4, dvc::dvc_messages(core::LegacyBytes{request}), {}).value());
  ASSERT_EQ(in.size(), 4u);
  for (std::size_t i = 0; i + 1 < in.size(); ++i) EXPECT_TRUE(process(client, in[i]).empty());
  const auto out = process(client, in.back());
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0][0], 0x24);
  EXPECT_EQ(V(out[0].begin() + 2, out[0].begin() + 4), (V{0x88, 0x13}));  // Length 5000
  const std::vector<std::size_t> sizes{1590, 1590, 1590, 230};
  V echoed;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::size_t header = i == 0 ? 4 : 2;
    EXPECT_EQ(out[i].size() - header, sizes[i]) << i;
    echoed.insert(echoed.end(), out[i].begin() + static_cast<std::ptrdiff_t>(header), out[i].end());
  }
  EXPECT_EQ(echoed, request);

  // Once the server closed it, the channel is not offered again.
  EXPECT_EQ(process(client, {0x40, 0x04}), (std::vector<V>{{0x40, 0x04}}));
  EXPECT_EQ(process(client, {0x10, 0x06, 'E', 'C', 'H', 'O', 0}), (std::vector<V>{{0x10, 6, 1, 0, 0, 0xC0}}));
}

}  // namespace
}  // namespace tessel::echo
