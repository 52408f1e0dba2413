/*
 * Runs gateway_redirection_policy over a table of redirection flags and checks which factory
 * pointers survive, whether drives stay allowed, and the exact log lines in their order. For each
 * case a temporary sink is attached to spdlog's default logger, the call is made, and the logger
 * is restored before the expectations run. The stub factories serve only as non-null pointers to
 * pass in.
 */
#include "tessel/client/rdp/gateway_policy.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <string>
#include <vector>

namespace tessel::client {
namespace {

struct NoClipboard final : CliprdrBackendFactory {
  std::unique_ptr<CliprdrBackend> build_cliprdr_backend() override { return nullptr; }
};
struct NoDevices final : RdpdrBackendFactory {
  std::expected<RdpdrBackendProduct, rdpdr::RdpdrBackendBuildError> build_rdpdr_backend() override {
    return std::unexpected(rdpdr::RdpdrBackendBuildError(tessel::error::MessageSource{"unused"}));
  }
};

TEST(GatewayRedirectionPolicy, WithholdsWhatTheFlagsDisableAndSaysSoInOrder) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> flags;
    bool rdpdr_given;
    bool clipboard, devices, drives;
    std::vector<std::string> logs;
  };
  const std::string suffix = " due to gateway device-redirection policy target=tessel_client::rdp redirection_flags=";
  // 0x40000001 is 1073741824 + 1, logged in decimal as 1073741825. Its low bit alone would log the
  // drive line, but with the whole RDPDR factory withheld only the two channel lines are expected.
  const std::vector<Case> cases = {
      {"no flags", std::nullopt, true, true, true, true, {}},
      {"disable all and drives",
       0x40000001,
       true,
       false,
       false,
       false,
       {"Suppressing CLIPRDR" + suffix + "Some(1073741825)", "Suppressing RDPDR" + suffix + "Some(1073741825)"}},
      {"clipboard", 0x8, true, false, true, true, {"Suppressing CLIPRDR" + suffix + "Some(8)"}},
      {"drives", 0x1, true, true, true, false, {"Suppressing RDPDR drive redirection" + suffix + "Some(1)"}},
      {"drives without a device factory", 0x1, false, true, false, false, {}},
      {"an ignored bit", 0x2, true, true, true, true, {}},
  };
  NoClipboard clipboard;
  NoDevices devices;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    sink->set_pattern("%v");
    // The default logger is shared by the whole process, so its level and sink list are put back
    // right after the call. The pop_back below relies on this sink still being the last one.
    const auto level = spdlog::default_logger()->level();
    spdlog::default_logger()->sinks().push_back(sink);
    spdlog::default_logger()->set_level(spdlog::level::debug);
    const GatewayRedirection out = gateway_redirection_policy(c.flags, &clipboard, c.rdpdr_given ? &devices : nullptr);
    spdlog::default_logger()->sinks().pop_back();
    spdlog::default_logger()->set_level(level);

    EXPECT_EQ(out.cliprdr_factory != nullptr, c.clipboard);
    EXPECT_EQ(out.rdpdr_factory != nullptr, c.devices);
    EXPECT_EQ(out.drives_allowed, c.drives);
    std::vector<std::string> logged;
    // Formatted lines end in a newline, which is cut off here; for a line of newlines alone, npos
    // + 1 wraps to 0 and leaves an empty string.
    for (std::string line : sink->last_formatted()) logged.push_back(line.substr(0, line.find_last_not_of('\n') + 1));
    EXPECT_EQ(logged, c.logs);
  }
}

}  // namespace
}  // namespace tessel::client
