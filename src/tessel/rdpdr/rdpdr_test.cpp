/*
 * Plays server messages into a channel with a recording back end and compares two traces: the
 * messages the channel returns and the calls the back end receives. Both are short text lines, so
 * a test reads as a dialogue in order. The cases cover the start-up sequence with old and newer
 * servers, the fate of announced devices, a restart by the server, drives that come and go, and
 * malformed or misplaced messages. Most tests build on the state left by their earlier steps, so
 * the order of the statements matters.
 */
#include "tessel/rdpdr/rdpdr.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tessel/rdpdr/test_channel.hpp"

namespace tessel::rdpdr {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Lines = std::vector<std::string>;

// `calls` must stay declared before `rdpdr`: the back end writes into it, so it has to be
// constructed first and destroyed last.
struct Channel {
  Lines calls;
  std::unique_ptr<Rdpdr> rdpdr;

  explicit Channel(bool security = false)
      : rdpdr(std::make_unique<Rdpdr>(std::make_unique<RecordingBackend>(calls, security), "WORKSTATION")) {}
  // Errors come back as a line starting with "error: ", so a failing step is compared in the same
  // way as a successful one.
  Lines feed(const V& bytes) { return describe(rdpdr->process(bytes)); }
  // Announce, capabilities (with drive, printer and smart card offered) and confirm of `minor`.
  Lines start(std::uint16_t minor = 0x000C,
              std::vector<CapabilityType> offered = {CapabilityType::Drive, CapabilityType::Printer,
                                                     CapabilityType::Smartcard}) {
    // Only the confirm's output is returned; what the first two steps send is dropped, and tests
    // that care about it feed the messages themselves.
    feed(server_announce(minor, 7));
    feed(capability_request(offered));
    return feed(client_id_confirm(minor, 7));
  }
};

// Follows one drive from start-up to removal with a logon that comes too early. It must produce
// nothing at first and take full effect at the confirm.
TEST(RdpdrChannel, XrdpOrderLogonBeforeConfirmDefersLogonToTheConfirm) {
  Channel ch;
  ch.rdpdr->with_drives(std::vector<RdpdrDrive>{{"Home", 1}});
  EXPECT_THAT(ch.feed(server_announce(0x000C, 7)), ElementsAre("reply(v1.13, 0x7)", "name"));
  EXPECT_THAT(ch.calls, ElementsAre("reset", "restore_drive(1)"));
  // xrdp: logon right after the client name, before capabilities and confirm.
  EXPECT_THAT(ch.feed(user_logged_on()), IsEmpty());
  EXPECT_TRUE(ch.rdpdr->user_logged_on_pending());
  // The numbers are capability types in the order sent: 1 is the general set and 4 the drive
  // capability.
  EXPECT_THAT(ch.feed(capability_request({CapabilityType::Drive})), ElementsAre("caps(1,4)"));
  // At the confirm: the (empty) first announcement, the back end's logon output, then the drives.
  EXPECT_THAT(ch.feed(client_id_confirm(0x000C, 7)), ElementsAre("remove(48879)", "announce(1)"));
  EXPECT_FALSE(ch.rdpdr->user_logged_on_pending());
  // The back end has seen a single logon although the message came long before the confirm: the
  // early one was held in the channel and not passed on.
  EXPECT_THAT(ch.calls, ElementsAre("reset", "restore_drive(1)", "logged_on(lent)"));
  ASSERT_NE(ch.rdpdr->backend(), nullptr);  // back in place after the call

  EXPECT_THAT(ch.feed(announce_response(1, 0)), IsEmpty());
  EXPECT_THAT(ch.rdpdr->active_device_ids(), ElementsAre(1u));
  // The empty result alone would not show that the request arrived; the "drive(Close)" entry in
  // the call list below does.
  EXPECT_THAT(ch.feed(io_request(1, MajorFunction::Close, V(32))), IsEmpty());
  EXPECT_THAT(ch.feed(user_logged_on()), ElementsAre("remove(48879)"));  // nothing announced twice
  // The server had accepted the drive, so the removal is both carried out in the back end and sent
  // to the server.
  EXPECT_THAT(describe(ch.rdpdr->remove_drive(1)), ElementsAre("remove(1)"));
  EXPECT_THAT(ch.calls, ElementsAre("reset", "restore_drive(1)", "logged_on(lent)", "announce_response(1, 0)",
                                    "drive(Close)", "logged_on(lent)", "remove_drive(1)"));
  EXPECT_THAT(ch.rdpdr->device_list().list, IsEmpty());
}

// Twelve is the first minor version whose id is taken over, so 12 and 13 must echo it, while 10
// and 6 must not.
TEST(RdpdrChannel, ClientIdFollowsTheServerFromMinorTwelveAndIsDrawnBefore) {
  for (std::uint16_t minor : {0x000C, 0x000D}) {
    Channel ch;
    EXPECT_THAT(ch.feed(server_announce(minor, 0x12345678)), ElementsAre("reply(v1.13, 0x12345678)", "name"));
  }
  for (std::uint16_t minor : {0x000A, 0x0006}) {
    Channel ch;
    const Lines out = ch.feed(server_announce(minor, 0x12345678));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_THAT(out[0], ::testing::StartsWith("reply(v1.13, "));
    // The drawn id could equal the announced one by chance, about once in four thousand million
    // runs.
    EXPECT_NE(out[0], "reply(v1.13, 0x12345678)");
    // A confirm that assigns another id is adopted.
    ch.feed(client_id_confirm(minor, 0x42));
    // No capability request was fed before this confirm; the channel needs only the server
    // announce to accept it.
    EXPECT_EQ(ch.rdpdr->client_id(), 0x42u);
  }
}

// Each case gives the expected output at the confirm and at the logon separately, because the
// split between the two is what depends on the server's version.
TEST(RdpdrChannel, AnnouncementsFollowTheServerVersionAndCapabilities) {
  struct Case {
    const char* name;
    std::uint16_t minor;
    std::vector<CapabilityType> offered;
    bool smartcard;
    Lines at_confirm;
    Lines at_logon;
    const char* capability_response;
  };
  // Device 1 is the drive, 3 the printer and 0 the smart card. Lists follow the order of
  // configuration, not of number, hence "announce(1,3,0)" and "caps(1,4,2,5)". The "remove(48879)"
  // line is the back end's own logon output, which shows that its messages come before the
  // channel's announcement.
  const std::vector<Case> cases = {
      {"legacy server takes all at the confirm",
       0x0005,
       {CapabilityType::Drive, CapabilityType::Printer, CapabilityType::Smartcard},
       true,
       {"announce(1,3,0)"},
       {"remove(48879)"},
       "caps(1,4,2,5)"},
      {"smart card first, the rest after logon",
       0x000C,
       {CapabilityType::Drive, CapabilityType::Printer, CapabilityType::Smartcard},
       true,
       {"announce(0)"},
       {"remove(48879)", "announce(1,3)"},
       "caps(1,4,2,5)"},
      {"nothing at the confirm without a smart card",
       0x000C,
       {CapabilityType::Drive, CapabilityType::Printer},
       false,
       {},
       {"remove(48879)", "announce(1,3)"},
       "caps(1,4,2)"},
      {"printer not negotiated is never announced",
       0x000C,
       {CapabilityType::Drive},
       false,
       {},
       {"remove(48879)", "announce(1)"},
       "caps(1,4)"},
      {"server without the drive capability still gets the drives",
       0x000C,
       {},
       false,
       {},
       {"remove(48879)", "announce(1)"},
       "caps(1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Channel ch;
    // The printer is configured in every case, so where it is not announced the reason is the
    // server's offer and not the setup.
    ch.rdpdr->with_drives(std::vector<RdpdrDrive>{{"Home", 1}}).with_printer_driver_and_network(3, "P", "D", false);
    if (c.smartcard) ch.rdpdr->with_smartcard(0);
    ch.feed(server_announce(c.minor, 7));
    EXPECT_THAT(ch.feed(capability_request(c.offered)), ElementsAre(c.capability_response));
    EXPECT_EQ(ch.feed(client_id_confirm(c.minor, 7)), c.at_confirm);
    EXPECT_EQ(ch.feed(user_logged_on()), c.at_logon);
    EXPECT_THAT(ch.feed(client_id_confirm(c.minor, 7)), IsEmpty());  // a repeated confirm is ignored
  }
}

// Checks the general capability set as the server would read it, then the extra bits that a back
// end with drive security adds.
TEST(RdpdrChannel, SmartcardCountFollowsWhatTheServerOffers) {
  for (const bool offered : {true, false}) {
    Channel ch;
    ch.rdpdr->with_smartcard(0);
    ch.feed(server_announce(0x000C, 7));
    auto out = ch.rdpdr->process(
        capability_request(offered ? std::vector{CapabilityType::Smartcard} : std::vector<CapabilityType>{}));
    ASSERT_TRUE(out.has_value());
    // The response is encoded and decoded again, so the values below have been through the wire
    // form.
    auto bytes = (*out)[0].encode_unframed_pdu();
    ASSERT_TRUE(bytes.has_value());
    core::ReadCursor cursor(*bytes);
    auto header = SharedHeader::decode(cursor);
    auto pdu = RdpdrPdu::decode_body(*header, cursor);
    ASSERT_TRUE(pdu.has_value());
    const auto& general =
        std::get<GeneralCapabilitySet>(std::get<CoreCapability>(pdu->value).capabilities[0].capability_data);
    // The card is configured in both rounds and only the server's offer differs. Without the offer
    // the response must report 0, although the stored set counts 1.
    EXPECT_EQ(general.special_type_device_cap, offered ? 1u : 0u);
    EXPECT_EQ(general.io_code_1.bits, 0x3FFFu);
    EXPECT_EQ(general.protocol_minor_version, 0x000D);
    // The three extended-PDU flags set in the constructor together make 7.
    EXPECT_EQ(general.extended_pdu.bits, 7u);
  }
  Channel secure(true);
  secure.rdpdr->with_drives(std::nullopt);
  // Security support adds two bits to the usual 0x3FFF, which gives 0xFFFF. No server message is
  // needed, as `with_drives` sets them at once, even without a list.
  EXPECT_EQ(std::get<GeneralCapabilitySet>(secure.rdpdr->capabilities()[0].capability_data).io_code_1.bits, 0xFFFFu);
}

// Takes three drives through three outcomes: plain refusal, removal before acceptance and removal
// before refusal.
TEST(RdpdrChannel, AnnounceResponsesMoveDevicesBetweenStates) {
  Channel ch;
  ch.rdpdr->with_drives(std::vector<RdpdrDrive>{{"A", 1}, {"B", 2}, {"C", 3}});
  ch.start();
  EXPECT_THAT(ch.feed(user_logged_on()), ElementsAre("remove(48879)", "announce(1,2,3)"));
  // Id 9 was not announced, so the answer is an error, and the call list at the end shows that the
  // back end did not hear of it.
  EXPECT_THAT(ch.feed(announce_response(9, 0)),
              ElementsAre("error: server responded to a device that is not awaiting RDPDR acknowledgement"));

  // Refused: the back end lets it go, the server is told to forget it, its requests are ignored.
  EXPECT_THAT(ch.feed(announce_response(1, 0xC0000001)), ElementsAre("remove(1)"));
  // The refused drive keeps its entry in the device list, which is why one device is left at the
  // end.
  EXPECT_THAT(ch.rdpdr->rejected_device_ids(), ElementsAre(1u));
  EXPECT_THAT(ch.feed(io_request(1, MajorFunction::Close, V(32))), IsEmpty());

  // Removal while pending: nothing now; the acceptance carries it out.
  EXPECT_THAT(describe(ch.rdpdr->remove_drive(2)), IsEmpty());
  EXPECT_THAT(ch.feed(announce_response(2, 0)), ElementsAre("remove(2)"));
  // Removal while pending, then refused: the refusal's removal, and the drive is gone.
  EXPECT_THAT(describe(ch.rdpdr->remove_drive(3)), IsEmpty());
  EXPECT_THAT(ch.feed(announce_response(3, 5)), ElementsAre("remove(3)"));
  ASSERT_EQ(ch.rdpdr->device_list().list.size(), 1u);
  EXPECT_EQ(ch.rdpdr->device_list().list[0].device_id, 1u);
  // The result codes appear in decimal: 3221225473 is 0xC0000001. Each answer reaches the back end
  // before the removal it causes, each drive is removed there once, and the Close request for the
  // refused drive 1 leaves no entry.
  EXPECT_THAT(ch.calls,
              ElementsAre("reset", "restore_drive(1)", "restore_drive(2)", "restore_drive(3)", "logged_on(lent)",
                          "announce_response(1, 3221225473)", "remove_drive(1)", "announce_response(2, 0)",
                          "remove_drive(2)", "announce_response(3, 5)", "remove_drive(3)"));
  EXPECT_THAT(describe(ch.rdpdr->remove_drive(7)), ElementsAre("error: device removal requires a filesystem device"));
}

// Brings the channel into a mixed state before the restart: drive 1 accepted, drive 2 waiting to
// be removed and drive 4 announced but unanswered.
TEST(RdpdrChannel, SecondServerAnnounceRestartsThePhase) {
  Channel ch;
  ch.rdpdr->with_drives(std::vector<RdpdrDrive>{{"A", 1}, {"B", 2}});
  ch.start();
  ch.feed(user_logged_on());
  ch.feed(announce_response(1, 0));
  ASSERT_TRUE(describe(ch.rdpdr->remove_drive(2)).empty());  // pending removal
  ASSERT_TRUE(ch.rdpdr->add_dynamic_drive(4, "Dyn").has_value());
  // Cleared so that the next comparison sees only what the restart itself causes.
  ch.calls.clear();

  EXPECT_THAT(ch.feed(server_announce(0x000C, 8)), ElementsAre("reply(v1.13, 0x8)", "name"));
  // The pending removal is done without a word; the dynamic drive is restored like the others.
  EXPECT_THAT(ch.calls, ElementsAre("reset", "restore_drive(1)", "restore_drive(4)"));
  EXPECT_THAT(ch.rdpdr->active_device_ids(), IsEmpty());
  EXPECT_THAT(ch.rdpdr->pending_device_announcements(), IsEmpty());
  EXPECT_THAT(ch.feed(io_request(1, MajorFunction::Close, V(32))), IsEmpty());  // not acknowledged any more
  ch.feed(capability_request({CapabilityType::Drive}));
  ch.feed(client_id_confirm(0x000C, 8));
  // Drive 1 is announced again although it was accepted before the restart, and drive 4 although
  // its first announcement was never answered. Drive 2 is gone.
  EXPECT_THAT(ch.feed(user_logged_on()), ElementsAre("remove(48879)", "announce(1,4)"));
}

// Leaves drive 1 accepted and drive 2 refused, then tries each kind of id and name against that
// state.
TEST(RdpdrChannel, DynamicDrives) {
  Channel ch;
  ch.rdpdr->with_drives(std::vector<RdpdrDrive>{{"A", 1}}).with_smartcard(0);
  ch.feed(server_announce(0x000C, 7));
  ch.feed(capability_request({CapabilityType::Drive, CapabilityType::Smartcard}));
  ch.feed(client_id_confirm(0x000C, 7));
  // Before logon: recorded, announced with the others.
  EXPECT_THAT(describe(ch.rdpdr->add_dynamic_drive(2, "Early")), IsEmpty());
  EXPECT_THAT(ch.feed(user_logged_on()), ElementsAre("remove(48879)", "announce(1,2)"));
  ch.feed(announce_response(1, 0));
  ch.feed(announce_response(2, 0xC0000022));

  struct Case {
    const char* name;
    std::uint32_t id;
    std::string_view drive_name;
    Lines expected;
  };
  // The cases share one channel and run in this order; after them drives 2 and 3 are both awaiting
  // an answer. The name with a NUL is given an explicit length of 3, since a view made from the
  // bare literal would end at the NUL and hold just "a".
  const std::vector<Case> cases = {
      {"live drive: nothing changes", 1, "A", {}},
      {"refused drive: announced afresh", 2, "Again", {"announce(2)"}},
      {"new drive after logon: announced at once", 3, "Late", {"announce(3)"}},
      {"smart card id", 0, "X", {"error: dynamic drive uses an already-live device ID"}},
      {"empty name", 5, "", {"error: dynamic drive name must be nonempty and contain no NUL"}},
      {"name with NUL",
       5,
       std::string_view("a\0b", 3),
       {"error: dynamic drive name must be nonempty and contain no NUL"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(ch.rdpdr->add_dynamic_drive(c.id, c.drive_name)), c.expected);
  }
  // Removal requested while pending, then the drive added again: the removal is cancelled.
  ASSERT_TRUE(describe(ch.rdpdr->remove_drive(3)).empty());
  EXPECT_THAT(describe(ch.rdpdr->add_dynamic_drive(3, "Late")), IsEmpty());
  // Had the removal still been waiting, this acceptance would have returned "remove(3)".
  EXPECT_THAT(ch.feed(announce_response(3, 0)), IsEmpty());
  // Drive 2 is missing because its second announcement has not been answered.
  EXPECT_THAT(ch.rdpdr->active_device_ids(), ElementsAre(1u, 3u));
}

// Separates the two conditions for a dynamic drive: the capability must be in place before the
// server asks for capabilities, and the back end must accept the drive.
TEST(RdpdrChannel, DynamicDrivesNeedTheDriveCapability) {
  {
    Channel ch;
    ch.rdpdr->with_drives(std::vector<RdpdrDrive>{});  // the capability alone
    ch.start();
    ch.feed(user_logged_on());
    EXPECT_THAT(describe(ch.rdpdr->add_dynamic_drive(100, "USB")), ElementsAre("announce(100)"));
  }
  {
    Channel ch;  // no drive capability: still possible before the capability answer, not after
    ch.feed(server_announce(0x000C, 7));
    // Adding the drive also configures the capability, in time for the answer to the server. The
    // drive is only recorded, as no logon has happened yet.
    EXPECT_THAT(describe(ch.rdpdr->add_dynamic_drive(100, "USB")), IsEmpty());
    Channel late;
    late.start();
    EXPECT_THAT(describe(late.rdpdr->add_dynamic_drive(100, "USB")),
                ElementsAre("error: dynamic drives require capability configuration before server negotiation"));
  }
  {
    // The default back end serves no dynamic drives.
    Rdpdr noop(std::make_unique<NoopRdpdrBackend>(), "W");
    // Configures the capability, so that the error below can come only from the back end.
    noop.with_drives(std::nullopt);
    EXPECT_THAT(describe(noop.add_dynamic_drive(100, "USB")),
                ElementsAre("error: dynamic drive activation is not supported by this RDPDR backend"));
    // A drive the back end declined must not stay in the list, or a later logon would announce it.
    EXPECT_TRUE(noop.device_list().list.empty());
  }
}

// Errors here are returned to the caller and leave the channel usable, so the same one serves for
// all the steps.
TEST(RdpdrChannel, ProtocolErrors) {
  Channel ch;
  EXPECT_THAT(ch.feed(client_id_confirm(0x000C, 7)),
              ElementsAre("error: received RDPDR client ID confirm before server announce"));
  // A message a client sends, coming from the server.
  EXPECT_THAT(ch.feed(encode(RdpdrPdu{ClientDeviceListRemove{{1}}})), ElementsAre("error: received unexpected packet"));
  // The message ends after two bytes, before the shared header is complete.
  EXPECT_THAT(ch.feed(V{0x72, 0x44}), ElementsAre("error: decode"));
  // Printer-cache messages are ignored, whatever follows the header.
  EXPECT_THAT(ch.feed(V{0x72, 0x44, 0x43, 0x50, 0xFF}), IsEmpty());
  EXPECT_THAT(ch.feed(V{0x52, 0x50, 0x43, 0x55}), IsEmpty());
  EXPECT_EQ(ch.rdpdr->channel_name(), svc::ChannelName(kChannelName));
  EXPECT_EQ(ch.rdpdr->channel_options(), svc::ChannelOptions::COMPRESS_RDP);
  // The client opens with nothing of its own, because the server speaks first on this channel.
  EXPECT_THAT(ch.rdpdr->start().value(), IsEmpty());
}

}  // namespace
}  // namespace tessel::rdpdr
