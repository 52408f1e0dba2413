// The "drdynvc" handler: capabilities, opening and closing channels, data to the processors and
// their answers back, Soft-Sync routing, and the server messages of a captured session.
#include "tessel/dvc/client.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "tessel/dvc/test_support.hpp"
#include "tessel/pdu/mcs.hpp"
#include "tessel/pdu/pdu.hpp"

namespace tessel::dvc {
namespace {

using namespace testing;

// What the processors of one test saw, in order: "start A 3", "process A 3 <size>", "close A 3".
using Journal = std::shared_ptr<std::vector<std::string>>;

// Writes every call into the journal shared with its test before looking at the failure switches,
// so a refused start or process still leaves its entry. The switches and replies are public
// because a test goes on setting them after the client has taken ownership.
class Recorder : public DvcProcessor {
 public:
  Recorder(std::string name, Journal journal) : name_(std::move(name)), journal_(std::move(journal)) {}

  std::string channel_name() const override { return name_; }
  pdu::PduResult<DvcMessages> start(std::uint32_t id) override {
    journal_->push_back("start " + name_ + " " + std::to_string(id));
    if (fail_start) return std::unexpected(pdu::pdu_other_err("Recorder::start", "refused"));
    return dvc_messages(core::LegacyBytes{start_reply});
  }
  pdu::PduResult<DvcMessages> process(std::uint32_t id, core::Bytes payload) override {
    journal_->push_back("process " + name_ + " " + std::to_string(id) + " " + std::to_string(payload.size()));
    // The payload is a view that can point into the channel's reassembly buffer, which the next
    // message reuses, so the bytes are copied for later comparison.
    received.emplace_back(payload.begin(), payload.end());
    if (fail_process) return std::unexpected(pdu::pdu_other_err("Recorder::process", "refused"));
    return dvc_messages(core::LegacyBytes{reply});
  }
  void close(std::uint32_t id) override { journal_->push_back("close " + name_ + " " + std::to_string(id)); }

  // Sent right after the create response. An empty reply, here or in `reply`, puts no data PDU on
  // the wire, because chunking skips messages of zero bytes.
  V start_reply;
  V reply;
  bool fail_start = false;
  bool fail_process = false;
  std::vector<V> received;

 private:
  std::string name_;
  Journal journal_;
};

// Adds nothing but a second typeid, so that a test can register two ready processors that lookups
// by type tell apart.
class OtherRecorder final : public Recorder {
  using Recorder::Recorder;
};

// Makes a new recorder for every opening.
class Factory final : public DvcChannelListener {
 public:
  Factory(std::string name, Journal journal) : name_(std::move(name)), journal_(std::move(journal)) {}
  std::string channel_name() const override { return name_; }
  // All recorders made here write to one journal, which lets a test check the order of events
  // across channels.
  std::unique_ptr<DvcClientProcessor> create() override { return std::make_unique<Recorder>(name_, journal_); }

 private:
  std::string name_;
  Journal journal_;
};

// Answers each message with its own bytes through the caller's list; with `fail` it fails after
// appending its answer.
class ListAnswerer final : public DvcProcessor {
 public:
  std::string channel_name() const override { return "L"; }
  pdu::PduResult<DvcMessages> start(std::uint32_t) override { return DvcMessages{}; }
  // Overriding process_into bypasses the default that forwards to process, so a call arriving here
  // means the channel layer took the wrong entry point.
  pdu::PduResult<DvcMessages> process(std::uint32_t, core::Bytes) override {
    ADD_FAILURE() << "the channel layer hands messages to process_into";
    return DvcMessages{};
  }
  pdu::PduResult<void> process_into(std::uint32_t, core::Bytes payload, DvcMessages& replies) override {
    // Leftovers from an earlier message would be sent a second time, so the list has to arrive
    // empty on each call.
    EXPECT_TRUE(replies.empty());
    replies.push_back(make_recycled_dvc_message(core::LegacyBytes{V(payload.begin(), payload.end())}));
    if (fail) return std::unexpected(pdu::pdu_other_err("ListAnswerer::process_into", "refused"));
    return {};
  }

  // Checked after the answer is appended, which leaves the caller with an entry it has to drop.
  bool fail = false;
};

// Borrows the close PDU's encoding, since both start with a header byte whose low two bits give
// the width of the id that follows. For id 300 and "A" the result is 0x11, 0x2C, 0x01, 'A', 0.
V create_request(std::uint32_t id, const std::string& name) {
  V out = encode_bytes(ClosePdu::make(id));  // header and id at the width the id needs
  // Keeps the width bits and replaces the command in the high nibble with that of a create
  // request.
  out[0] = static_cast<std::uint8_t>(0x10 | (out[0] & 3));
  out.insert(out.end(), name.begin(), name.end());
  out.push_back(0);
  return out;
}
V create_response(std::uint32_t id, CreationStatus status) { return encode_bytes(CreateResponsePdu::make(id, status)); }
V close_pdu(std::uint32_t id) { return encode_bytes(ClosePdu::make(id)); }
V data_pdu(std::uint32_t id, const V& bytes) { return encode_bytes(DataPdu::make(id, DataBytes::owned(bytes))); }
// Version 1 is four bytes long; the other versions carry eight more, all zero here.
V caps(std::uint8_t version) {
  return version == 1 ? V{0x50, 0, 1, 0} : V{0x50, 0, version, 0, 0, 0, 0, 0, 0, 0, 0, 0};
}
V caps_response(std::uint8_t version) { return {0x50, 0, version, 0}; }

const V kNoReply{};

struct Fixture {
  Journal journal = std::make_shared<std::vector<std::string>>();
  DrdynvcClient client;
  // Borrowed from the client, which owns the recorder: use it only while the client still keeps
  // that processor.
  Recorder* a = nullptr;

  // Registers a ready recorder "A" under its own type.
  Fixture() {
    auto recorder = std::make_unique<Recorder>("A", journal);
    // Taken before the move below, which leaves `recorder` null.
    a = recorder.get();
    client.attach_dynamic_channel(std::move(recorder));
  }

  // For messages that must succeed. A failure is reported with its cause and yields an empty list,
  // so the test runs on; the error is read only when the expectation fails. Tests that expect a
  // refusal call client.process themselves.
  std::vector<V> process(const V& bytes) {
    auto out = client.process(bytes);
    EXPECT_TRUE(out) << error::report(out.error());
    return out ? wire(*out) : std::vector<V>{};
  }
};

TEST(DrdynvcClient, StaticChannelIdentity) {
  DrdynvcClient client;
  EXPECT_EQ(client.channel_name(), svc::ChannelName("drdynvc"));
  EXPECT_EQ(client.channel_options(), svc::ChannelOptions::COMPRESS_RDP);
  EXPECT_EQ(client.fmt(), "DrdynvcClient([])");
}

TEST(DrdynvcClient, CapabilitiesAnswers) {
  Fixture f;
  EXPECT_EQ(f.process(caps(1)), (std::vector<V>{caps_response(1)}));
  // A repeated request is answered again, and the version may change between requests, as the next
  // line shows.
  EXPECT_EQ(f.process(caps(1)), (std::vector<V>{caps_response(1)}));
  EXPECT_EQ(f.process(caps(3)), (std::vector<V>{caps_response(3)}));

  // Compressed data is refused whatever version was answered.
  auto compressed = f.client.process(V{0x70, 0x03, 0xAA});
  ASSERT_FALSE(compressed);
  EXPECT_TRUE(compressed.error().kind().is<pdu::PduErrorKind::Decode>());
  EXPECT_STREQ(compressed.error().context(), "DrdynvcClient::process");
}

TEST(DrdynvcClient, CreateBeforeCapabilitiesAndUnknownNames) {
  Fixture f;
  f.a->start_reply = {};
  // No capabilities request has come yet, so the client puts a version 2 capabilities response
  // ahead of the create response. The next create gets its response alone: the early answer is
  // sent once.
  EXPECT_EQ(f.process(create_request(3, "A")),
            (std::vector<V>{caps_response(2), create_response(3, CreationStatus::OK)}));
  EXPECT_EQ(f.process(create_request(4, "nobody")), (std::vector<V>{create_response(4, CreationStatus::NO_LISTENER)}));
  // Having answered early does not stop a later request from being answered with its own version.
  EXPECT_EQ(f.process(caps(3)), (std::vector<V>{caps_response(3)}));
  EXPECT_EQ(*f.journal, (std::vector<std::string>{"start A 3"}));
}

TEST(DrdynvcClient, StartMessagesFollowTheResponseAndDataReachesTheProcessor) {
  Fixture f;
  f.a->start_reply = {0xAB};
  // Long enough to need a second chunk, which the two PDUs counted below confirm.
  f.a->reply = pattern(2000);
  f.process(caps(3));
  // The order matters: the server must see the channel accepted before data arrives on it.
  EXPECT_EQ(f.process(create_request(300, "A")),
            (std::vector<V>{create_response(300, CreationStatus::OK), data_pdu(300, {0xAB})}));

  // A message in two PDUs reaches the processor once, whole; its answer is chunked.
  const V message = pattern(1700, 5);
  // Announces 1700 bytes and carries 1000, so nothing is delivered until the next PDU brings the
  // other 700.
  V df = encode_bytes(DataFirstPdu::make(300, 1700, DataBytes::owned(V(message.begin(), message.begin() + 1000))));
  EXPECT_TRUE(f.process(df).empty());
  const auto answer = f.process(data_pdu(300, V(message.begin() + 1000, message.end())));
  ASSERT_EQ(answer.size(), 2u);
  // Command 0x20 for the first data PDU, plus 1 << 2 because length 2000 takes two bytes, plus 1
  // because id 300 takes two bytes: 0x25.
  EXPECT_EQ(answer[0][0], 0x25);
  EXPECT_EQ(f.a->received, std::vector<V>{message});
  EXPECT_EQ(*f.journal, (std::vector<std::string>{"start A 300", "process A 300 1700"}));

  // The processor's own failure comes back unchanged.
  f.a->fail_process = true;
  auto failed = f.client.process(data_pdu(300, {1}));
  ASSERT_FALSE(failed);
  EXPECT_STREQ(failed.error().context(), "Recorder::process");
}

TEST(DrdynvcClient, AnswersThroughTheKeptListGoOutOnce) {
  Fixture f;
  auto owned = std::make_unique<ListAnswerer>();
  ListAnswerer* answerer = owned.get();
  f.client.attach_dynamic_channel(std::move(owned));
  f.process(caps(3));
  EXPECT_EQ(f.process(create_request(5, "L")), std::vector<V>{create_response(5, CreationStatus::OK)});
  EXPECT_EQ(f.process(data_pdu(5, {1, 2})), std::vector<V>{data_pdu(5, {1, 2})});
  // Holds the second answer alone, so the list was emptied after the first message went out.
  EXPECT_EQ(f.process(data_pdu(5, {3})), std::vector<V>{data_pdu(5, {3})});

  // A failure drops what was appended before it: the next message's answer goes alone.
  answerer->fail = true;
  auto failed = f.client.process(data_pdu(5, {4}));
  ASSERT_FALSE(failed);
  EXPECT_STREQ(failed.error().context(), "ListAnswerer::process_into");
  answerer->fail = false;
  EXPECT_EQ(f.process(data_pdu(5, {6})), std::vector<V>{data_pdu(5, {6})});
}

TEST(DrdynvcClient, CloseEndsAChannelOnce) {
  Fixture f;
  f.process(caps(1));
  EXPECT_TRUE(f.process(close_pdu(7)).empty());  // never opened: no answer
  f.process(create_request(7, "A"));
  // A close for an open channel is echoed with the same id. Once it is closed, a further close is
  // treated like one for an id that was never opened.
  EXPECT_EQ(f.process(close_pdu(7)), (std::vector<V>{close_pdu(7)}));
  EXPECT_TRUE(f.process(close_pdu(7)).empty());
  // The ready processor served its one opening.
  EXPECT_EQ(f.process(create_request(8, "A")), (std::vector<V>{create_response(8, CreationStatus::NO_LISTENER)}));
  // Unlike a stray close, data for a closed channel is an error.
  auto data = f.client.process(data_pdu(7, {1}));
  ASSERT_FALSE(data);
  EXPECT_EQ(other_of(data.error()), "access to non existing DVC channel");
  // Three close PDUs gave one close call, and the refused opening of channel 8 reached no
  // processor.
  EXPECT_EQ(*f.journal, (std::vector<std::string>{"start A 7", "close A 7"}));
}

TEST(DrdynvcClient, ReusedIdClosesTheOldChannelFirstAndTheEndClosesTheRest) {
  Fixture f;
  f.client.attach_listener(std::make_unique<Factory>("F", f.journal));
  f.process(caps(1));
  f.process(create_request(5, "A"));
  // Channel 5 is still open under "A". The journal below has "close A 5" before "start F 5", so
  // the old processor is ended before the new one begins.
  f.process(create_request(5, "F"));
  f.process(create_request(6, "F"));
  EXPECT_EQ(f.client.fmt(), "DrdynvcClient([F, F])");
  // Both open channels hold a Recorder, yet the lookup finds none: processors made by a listener
  // are not entered by type, and the entry of "A" went with its channel.
  EXPECT_FALSE(f.client.dynamic_channels().get_by_type_id(typeid(Recorder)));
  // Replacing the client destroys the old one's channels, which must close their processors.
  f.client = DrdynvcClient();
  // Asserted before the sort, whose start at entry 4 would otherwise lie past the end of a shorter
  // journal.
  ASSERT_EQ(f.journal->size(), 6u);
  // The test leaves open in which order the remaining channels close, so just the last two entries
  // are sorted; the first four keep the order in which they happened.
  std::sort(f.journal->begin() + 4, f.journal->end());
  EXPECT_EQ(*f.journal,
            (std::vector<std::string>{"start A 5", "close A 5", "start F 5", "start F 6", "close F 5", "close F 6"}));
}

TEST(DrdynvcClient, FailedStartIsNoListenerAndNeverCloses) {
  Fixture f;
  f.a->fail_start = true;
  f.process(caps(1));
  // The processor's error is not passed on to the session: the server is told there is no listener
  // and process succeeds.
  EXPECT_EQ(f.process(create_request(9, "A")), (std::vector<V>{create_response(9, CreationStatus::NO_LISTENER)}));
  EXPECT_FALSE(f.client.dynamic_channels().get_by_channel_id(9));
  EXPECT_FALSE(f.client.dynamic_channels().get_by_type_id(typeid(Recorder)));
  EXPECT_EQ(other_of(f.client.process(data_pdu(9, {1})).error()), "access to non existing DVC channel");
  f.client = DrdynvcClient();
  // A processor that refused to start gets no close call, not even when the client goes away.
  EXPECT_EQ(*f.journal, (std::vector<std::string>{"start A 9"}));
}

TEST(DrdynvcClient, LookupsByTypeAndDebugText) {
  Fixture f;
  f.client.attach_dynamic_channel(std::make_unique<OtherRecorder>("B", f.journal));
  // A reference to the client's own set, so the checks below follow each opening and the removal
  // at the end changes the client.
  DynamicChannelSet& set = f.client.dynamic_channels();
  // Before its opening a ready processor counts as a listener and is not yet found as a channel;
  // opening it turns both answers round.
  EXPECT_TRUE(set.has_listener_by_type_id(typeid(Recorder)));
  EXPECT_FALSE(set.get_by_type<Recorder>());
  f.process(caps(1));
  f.process(create_request(3, "A"));
  f.process(create_request(1, "B"));
  EXPECT_FALSE(set.has_listener_by_type_id(typeid(Recorder)));
  EXPECT_EQ(set.get_by_type<Recorder>(), (std::pair<Recorder*, std::uint32_t>{f.a, 3}));
  EXPECT_EQ(set.get_by_type_id(typeid(OtherRecorder))->channel_id(), 1u);
  // Listed by channel id, not by order of opening: "B" has id 1 though "A" was opened first with
  // id 3.
  EXPECT_EQ(f.client.fmt(), "DrdynvcClient([B, A])");
  // Removal by id has to clear the entry by type as well, or the lookup below would still find the
  // channel.
  set.remove_by_channel_id(3);
  EXPECT_FALSE(set.get_by_type_id(typeid(Recorder)));
}

TEST(DrdynvcClient, ReassemblyBoundsOnTheSessionPath) {
  Fixture f;
  f.client.attach_listener(std::make_unique<Factory>("F", f.journal));
  f.process(caps(1));
  f.process(create_request(1, "F"));
  f.process(create_request(2, "F"));

  // Announced above the limit: refused at once.
  auto huge =
      f.client.process(encode_bytes(DataFirstPdu::make(1, CompleteData::kMaxMessageLength + 1, DataBytes::owned({1}))));
  ASSERT_FALSE(huge);
  EXPECT_TRUE(huge.error().kind().is<pdu::PduErrorKind::Decode>());
  EXPECT_STREQ(huge.error().context(), "DynamicVirtualChannel::process");

  // Half the limit and a byte, collected on two channels: the second does not fit.
  const std::size_t half = CompleteData::kMaxMessageLength / 2 + 1;
  // The 200 MiB announced is what each channel charges to the budget, not the part carried. One
  // such message passes, so it is within the limit; two together are not.
  V pdu = encode_bytes(DataFirstPdu::make(1, 200u << 20, DataBytes::owned(V(half, 0x5A))));
  EXPECT_TRUE(f.process(pdu).empty());
  // Ids 1 and 2 both take one byte, which sits right after the header, so the large PDU is
  // redirected to channel 2 without being encoded again.
  pdu[1] = 2;
  auto second = f.client.process(pdu);
  ASSERT_FALSE(second);
  // The session error wraps the decode error as its source, and the text that tells this refusal
  // from the others is in the inner one.
  const auto* cause = dynamic_cast<const error::BoxedSource<core::DecodeError>*>(second.error().source());
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(what(cause->get()), "data: DVC messages held across channels exceed the reassembly limit");
  // Closing the first channel gives its bytes back.
  f.process(close_pdu(1));
  // The refusal left channel 2 open with nothing pending, so the same PDU is accepted as the start
  // of a new message.
  EXPECT_TRUE(f.process(pdu).empty());
}

TEST(DrdynvcClient, SoftSyncRouting) {
  Fixture f;
  f.client.attach_listener(std::make_unique<Factory>("F", f.journal));
  f.a->reply = {0x42};
  f.process(caps(3));
  f.process(create_request(3, "A"));
  f.process(create_request(5, "F"));
  // After the two header bytes come the length 22, which counts everything behind them, flags 1
  // and one list: tunnel 1 with two channels, 3 and 5.
  const V one_list{0x80, 0, 22, 0, 0, 0, 1, 0, 1, 0, 1, 0, 0, 0, 2, 0, 3, 0, 0, 0, 5, 0, 0, 0};

  // Tunnel 1 is not enabled yet. The refused request leaves no trace: the same bytes are accepted
  // below instead of being called a duplicate.
  auto unavailable = f.client.process(one_list);
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(other_of(unavailable.error()), "soft-sync request selected an unavailable tunnel");
  EXPECT_STREQ(unavailable.error().context(), "DrdynvcClient::process_soft_sync_request");

  f.client.enable_soft_sync_tunnel(1);
  // The response counts one tunnel and names tunnel 1.
  EXPECT_EQ(f.process(one_list), (std::vector<V>{{0x90, 0, 1, 0, 0, 0, 1, 0, 0, 0}}));
  EXPECT_EQ(f.client.tunnel_for_channel(3), 1u);
  EXPECT_FALSE(f.client.tunnel_for_channel(4));
  // Once a channel is routed to a tunnel, its data is refused on the static channel.
  EXPECT_EQ(other_of(f.client.process(data_pdu(3, {1})).error()),
            "received TCP data for a channel selected by Soft-Sync");

  auto tunneled = f.client.process_tunnel(1, data_pdu(3, {1, 2}));
  ASSERT_TRUE(tunneled);
  EXPECT_EQ(tunneled->channel_id, 3u);
  EXPECT_EQ(wire(tunneled->messages), std::vector<V>{data_pdu(3, {0x42})});
  // The message refused above never reached the processor; the tunneled one is all it received.
  EXPECT_EQ(f.a->received, (std::vector<V>{{1, 2}}));

  struct Case {
    std::uint32_t tunnel;
    V pdu;
    std::string error;
  };
  // Each case breaks one rule: channel 3 arrives on a tunnel other than its own, a close comes
  // instead of data, and channel 4 was in no list.
  const std::vector<Case> refused = {
      {3, data_pdu(3, {1}), "received tunneled data on a tunnel not selected for the dynamic channel"},
      {1, close_pdu(3), "only DVC data is permitted on a multitransport tunnel"},
      {1, data_pdu(4, {1}), "received tunneled data for a channel not selected by Soft-Sync"},
  };
  for (const Case& c : refused) {
    auto out = f.client.process_tunnel(c.tunnel, c.pdu);
    ASSERT_FALSE(out) << c.error;
    EXPECT_EQ(other_of(out.error()), c.error);
    EXPECT_STREQ(out.error().context(), "DrdynvcClient::process_tunnel");
  }
  EXPECT_TRUE(f.client.process_tunnel(1, V{0x00}).error().kind().is<pdu::PduErrorKind::Decode>());

  EXPECT_EQ(other_of(f.client.process(one_list).error()), "received duplicate Soft-Sync request");
  // Assignments outlive the tunnel's enabling and the channel's closing.
  f.client.disable_soft_sync_tunnel(1);
  // Routing moves data alone: the close of a routed channel still arrives on the static channel
  // and is accepted.
  f.process(close_pdu(3));
  EXPECT_EQ(f.client.tunnel_for_channel(3), 1u);
  EXPECT_TRUE(f.client.has_channels_on_tunnel(1));
  EXPECT_FALSE(f.client.has_channels_on_tunnel(3));
}

TEST(DrdynvcClient, SoftSyncListsWithClosedChannelsOrNoChannels) {
  struct Case {
    const char* label;
    V request;
    V response;
  };
  // A list naming a channel that is not open leaves its tunnel out of the response, giving a count
  // of 0, while an empty list still gets its tunnel named. None of the three assigns a channel.
  const std::vector<Case> cases = {
      {"a channel not open",
       {0x80, 0, 22, 0, 0, 0, 1, 0, 1, 0, 1, 0, 0, 0, 2, 0, 3, 0, 0, 0, 9, 0, 0, 0},
       {0x90, 0, 0, 0, 0, 0}},
      {"no channels", {0x80, 0, 14, 0, 0, 0, 1, 0, 1, 0, 1, 0, 0, 0, 0, 0}, {0x90, 0, 1, 0, 0, 0, 1, 0, 0, 0}},
      {"no lists", {0x80, 0, 8, 0, 0, 0, 1, 0, 0, 0}, {0x90, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    // A client accepts one Soft-Sync request, so each case needs a new one.
    Fixture f;
    f.client.enable_soft_sync_tunnel(1);
    f.process(create_request(3, "A"));
    EXPECT_EQ(f.process(c.request), std::vector<V>{c.response}) << c.label;
    EXPECT_FALSE(f.client.has_channels_on_tunnel(1)) << c.label;
    // A request that routed nothing still uses up the one allowed.
    EXPECT_EQ(other_of(f.client.process(c.request).error()), "received duplicate Soft-Sync request") << c.label;
  }
}

// The "drdynvc" messages FreeRDP's shadow server sent in a captured session (its channel 1007):
// a version 1 capabilities request, the audio input and graphics channels, and graphics data.
std::vector<V> captured_drdynvc_messages(const std::string& name) {
  const V stream = pdu::testing::read_file(std::string(ORVEX_TEST_DATA_DIR) + "/captures/" + name + ".server.bin");
  core::Bytes rest(stream);
  std::vector<V> out;
  while (!rest.empty()) {
    auto info = pdu::find_size(rest);
    // Ends at the first frame that cannot be sized or is cut off at the end of the capture,
    // keeping the messages found so far.
    if (!info || !*info || (*info)->length > rest.size()) break;
    const core::Bytes frame = rest.first((*info)->length);
    // Advanced before the filters below, so that a skipped frame cannot stall the loop.
    rest = rest.subspan((*info)->length);
    if ((*info)->framing != pdu::PduFraming::X224) continue;
    auto indication = pdu::decode_send_data_indication(frame);
    // Frames that are no send data indication, or belong to another channel, are passed over
    // rather than treated as errors.
    if (!indication || indication->channel_id != 1007) continue;
    const core::Bytes chunk = indication->user_data.bytes();
    out.emplace_back(chunk.begin() + pdu::ChannelPduHeader::kSize, chunk.end());  // whole messages, one chunk each
  }
  return out;
}

TEST(DrdynvcClient, CapturedShadowServerMessages) {
  const auto messages = captured_drdynvc_messages("shadow-rdp-bpp32");
  ASSERT_EQ(messages.size(), 4u);
  Fixture f;
  // The fixture already registered a Recorder, so the graphics channel uses the other type to keep
  // its own entry by type.
  auto graphics = std::make_unique<OtherRecorder>("Microsoft::Windows::RDS::Graphics", f.journal);
  OtherRecorder* gfx = graphics.get();
  gfx->start_reply = {};
  gfx->reply = {};
  f.client.attach_dynamic_channel(std::move(graphics));

  EXPECT_EQ(f.process(messages[0]), (std::vector<V>{caps_response(1)}));
  // Nothing is registered under the audio input channel's name.
  EXPECT_EQ(f.process(messages[1]), (std::vector<V>{create_response(1, CreationStatus::NO_LISTENER)}));
  EXPECT_EQ(f.process(messages[2]), (std::vector<V>{create_response(2, CreationStatus::OK)}));
  EXPECT_TRUE(f.process(messages[3]).empty());
  ASSERT_EQ(gfx->received.size(), 1u);
  // Channel id 2 fits one byte, so the data starts after two bytes: the header and the id.
  EXPECT_EQ(gfx->received[0], V(messages[3].begin() + 2, messages[3].end()));
}

}  // namespace
}  // namespace tessel::dvc
