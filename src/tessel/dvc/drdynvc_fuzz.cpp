// The "drdynvc" handler over a sequence of server messages, and each message decoded on its own.
// Input: messages, each a 2-byte little-endian length and that many bytes. Channels "ECHO" and
// "F" (a listener, any number of openings) answer every message, so that data reaches them
// through reassembly and their answers go through chunking; Soft-Sync tunnel 1 is enabled.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "tessel/core/decode.hpp"
#include "tessel/dvc/client.hpp"

namespace {

using tessel::dvc::DvcMessages;

class Answering final : public tessel::dvc::DvcProcessor {
 public:
  explicit Answering(std::string name) : name_(std::move(name)) {}
  std::string channel_name() const override { return name_; }
  tessel::pdu::PduResult<DvcMessages> start(std::uint32_t) override { return DvcMessages{}; }
  tessel::pdu::PduResult<DvcMessages> process(std::uint32_t, tessel::core::Bytes payload) override {
    return tessel::dvc::dvc_messages(tessel::core::LegacyBytes{{payload.begin(), payload.end()}});
  }

 private:
  std::string name_;
};

class Factory final : public tessel::dvc::DvcChannelListener {
 public:
  std::string channel_name() const override { return "F"; }
  std::unique_ptr<tessel::dvc::DvcClientProcessor> create() override { return std::make_unique<Answering>("F"); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto client = tessel::dvc::DrdynvcClient()
                    .with_dynamic_channel(std::make_unique<Answering>("ECHO"))
                    .with_listener(std::make_unique<Factory>());
  client.enable_soft_sync_tunnel(1);
  std::span<const std::uint8_t> rest(data, size);
  while (rest.size() >= 2) {
    const std::size_t n = std::min<std::size_t>(rest[0] | (rest[1] << 8), rest.size() - 2);
    const auto message = rest.subspan(2, n);
    rest = rest.subspan(2 + n);
    (void)tessel::core::decode<tessel::dvc::DrdynvcServerPdu>(message);
    if (auto out = client.process(message)) {
      for (const auto& m : *out) (void)m.encode_unframed_pdu();
    }
    (void)client.process_tunnel(1, message);
  }
  return 0;
}
