/*
 * Runs whole channels against two back ends, one that overrides only the pure virtual functions
 * and the no-op one, to pin what the server sees when a back end adds nothing of its own. The
 * start helper plays the handshake until drive 1 and printer 6 are accepted, since requests for
 * them would otherwise be dropped. The tests then feed requests through process and compare the
 * described messages or errors. The last test takes a factory product apart without a channel.
 */
#include "tessel/rdpdr/backend.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tessel/rdpdr/rdpdr.hpp"
#include "tessel/rdpdr/test_channel.hpp"

namespace tessel::rdpdr {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Overrides only what every back end must provide; drive requests are recorded.
class MinimalBackend final : public RdpdrBackend {
 public:
  explicit MinimalBackend(std::vector<std::string>& seen) : seen_(seen) {}
  std::string debug() const override { return "MinimalBackend"; }
  pdu::PduResult<void> handle_server_device_announce_response(std::uint32_t, std::uint32_t) override { return {}; }
  pdu::PduResult<Messages> handle_scard_call(const DeviceControlRequest<ScardIoCtlCode>&, const ScardCall&) override {
    return Messages{};
  }
  pdu::PduResult<Messages> handle_drive_io_request(const ServerDriveIoRequest& request) override {
    seen_.push_back(request.debug());
    return Messages{};
  }

 private:
  // Refers to a vector owned by the test, which must outlive the channel because the channel owns
  // this back end. The test declares the vector first, so it is destroyed last.
  std::vector<std::string>& seen_;
};

// Lays out a device-control body: 32 fixed bytes, then the input buffer. The input length sits at
// offset 4 and the control code at offset 8; the output length at offset 0 stays 0.
V control_request(std::uint32_t device_id, std::uint32_t code, std::size_t input) {
  V body(32 + input, 0);
  put_u32(body, 4, static_cast<std::uint32_t>(input));
  put_u32(body, 8, code);
  return io_request(device_id, MajorFunction::DeviceControl, body);
}

// Drive 1 and printer 6 accepted.
void start(Rdpdr& ch) {
  for (const V& m : {server_announce(0x000C, 1), capability_request({CapabilityType::Drive, CapabilityType::Printer}),
                     client_id_confirm(0x000C, 1), user_logged_on(), announce_response(1, 0), announce_response(6, 0)})
    ASSERT_TRUE(ch.process(m).has_value());
}

TEST(RdpdrBackend, DefaultsOfABackendThatOverridesNothingOptional) {
  std::vector<std::string> seen;
  Rdpdr ch(std::make_unique<MinimalBackend>(seen), "W");
  ch.with_drives(std::vector<RdpdrDrive>{{"A", 1}}).with_printer_driver_and_network(6, "P", "D", true);
  // The security functions are absent from these bits because the default supports_drive_security
  // returns false.
  EXPECT_EQ(std::get<GeneralCapabilitySet>(ch.capabilities()[0].capability_data).io_code_1.bits, 0x3FFFu);
  start(ch);  // reset, restore and logon succeed with nothing to say
  EXPECT_THAT(describe(ch.poll_deferred_messages()), IsEmpty());

  // The device control reaches the drive handler without its input buffer.
  EXPECT_THAT(describe(ch.process(control_request(1, 0x90000, 3))), IsEmpty());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_THAT(seen[0], ::testing::HasSubstr("input_buffer_length: 3"));

  EXPECT_THAT(describe(ch.process(io_request(6, MajorFunction::Close, V(32)))),
              ElementsAre("completion(6, 9, 0xc00000bb, 20)"));
  V oversized(32, 0);
  // One byte over the 0x01000000 limit. No data follows, as the router looks at the length before
  // it decodes anything.
  put_u32(oversized, 0, 0x01000001);
  EXPECT_THAT(describe(ch.process(io_request(6, MajorFunction::Write, oversized))),
              ElementsAre("error: printer backend does not support safe oversized-write rejection"));
  EXPECT_THAT(describe(ch.add_dynamic_drive(2, "B")),
              ElementsAre("error: dynamic drive activation is not supported by this RDPDR backend"));
  EXPECT_THAT(describe(ch.remove_drive(1)),
              ElementsAre("error: dynamic drive removal is not supported by this RDPDR backend"));
}

TEST(RdpdrBackend, NoopBackend) {
  Rdpdr ch(std::make_unique<NoopRdpdrBackend>(), "W");
  ch.with_drives(std::vector<RdpdrDrive>{{"A", 1}})
      .with_printer_driver_and_network(6, "P", "D", false)
      .with_smartcard(0);
  start(ch);
  EXPECT_EQ(ch.backend()->debug(), "NoopRdpdrBackend");
  EXPECT_THAT(describe(ch.process(io_request(1, MajorFunction::Close, V(32)))),
              ElementsAre("error: filesystem I/O is not supported by the noop RDPDR backend"));
  // The smart card is device 0 here, so the printer and the drive need other ids.
  EXPECT_THAT(describe(ch.process(control_request(0, 0x900E0, 4))), IsEmpty());  // dropped, unanswered
  V oversized(32, 0);
  put_u32(oversized, 0, 0x01000001);
  // The no-op back end overrides reject_printer_write, so the server gets a completion here where
  // the base class default returns an error.
  EXPECT_THAT(describe(ch.process(io_request(6, MajorFunction::Write, oversized))),
              ElementsAre("completion(6, 9, 0xc000000d, 21)"));
}

TEST(RdpdrBackend, ProductIntoPartsDropsThePrinter) {
  RdpdrBackendProduct product{
      {{"A", 1}, {"B", 2}}, RdpdrPrinter{"P", "D", 6, false}, std::make_unique<NoopRdpdrBackend>(), true};
  // into_parts can be called only on an rvalue, hence the move; it empties the product's back end
  // and drives.
  auto [backend, drives] = std::move(product).into_parts();
  ASSERT_NE(backend, nullptr);
  EXPECT_EQ(drives, (std::vector<RdpdrDrive>{{"A", 1}, {"B", 2}}));
}

}  // namespace
}  // namespace tessel::rdpdr
