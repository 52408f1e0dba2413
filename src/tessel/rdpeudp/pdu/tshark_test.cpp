// An independent check of the wire format: handshakes and exchanges built from these records are
// written to small captures (UDP over IPv4 on loopback, the server on port 3389) and Wireshark's
// command-line dissector must read every datagram without a malformed mark and with the field
// values we put in. It knows both datagram versions and, once a handshake settles on version 3,
// the framing of the version-2 packets, so it checks the prefix, the byte swap and the ack vectors
// as a peer would.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tessel/core/encode.hpp"
#include "tessel/rdpeudp/pdu.hpp"
#include "tessel/rdpeudp/pdu/test_support.hpp"

namespace tessel::rdpeudp {
namespace {

using testing::Bytes;

constexpr std::uint16_t kServerPort = 3389;

struct Datagram {
  bool from_client;
  Bytes bytes;
};

// A capture of one conversation between 127.0.0.1:client_port and 127.0.0.1:3389, raw IPv4.
class Capture {
 public:
  explicit Capture(std::uint16_t client_port) : client_port_(client_port) {}

  void add(bool from_client, Bytes bytes) { datagrams_.push_back({from_client, std::move(bytes)}); }
  void client(const V1Datagram& d, std::size_t pad_to = 0) { add(true, encode_v1(d, pad_to)); }
  void server(const V1Datagram& d, std::size_t pad_to = 0) { add(false, encode_v1(d, pad_to)); }
  void client(const V2Packet& p) { add(true, frame(p)); }
  void server(const V2Packet& p) { add(false, frame(p)); }

  void write(const std::filesystem::path& path) const {
    std::ofstream out(path, std::ios::binary);
    Bytes file;
    put32(file, 0xa1b2c3d4);
    put16(file, 2);
    put16(file, 4);
    put32(file, 0);
    put32(file, 0);
    put32(file, 65535);
    put32(file, 101);  // raw IP
    std::uint32_t usec = 0;
    for (const Datagram& d : datagrams_) {
      Bytes packet = ip_udp(d);
      put32(file, 1);
      put32(file, usec += 1000);
      put32(file, static_cast<std::uint32_t>(packet.size()));
      put32(file, static_cast<std::uint32_t>(packet.size()));
      file.insert(file.end(), packet.begin(), packet.end());
    }
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  }

 private:
  static Bytes encode_v1(const V1Datagram& d, std::size_t pad_to) {
    auto bytes = core::encode_vec(d);
    EXPECT_TRUE(bytes) << bytes.error().to_string();
    Bytes out = bytes ? std::move(*bytes) : Bytes{};
    if (out.size() < pad_to) out.resize(pad_to, 0);
    return out;
  }
  static Bytes frame(const V2Packet& p) {
    std::vector<std::uint8_t> out;
    out.reserve(1400);
    auto len = encode_packet_with_prefix(p, PacketType::Data, out);
    EXPECT_TRUE(len) << len.error().to_string();
    return out;
  }
  static void put16(Bytes& out, std::uint16_t v) {  // host order for the capture file
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  static void put32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  static void put16_be(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }

  Bytes ip_udp(const Datagram& d) const {
    const std::uint16_t total = static_cast<std::uint16_t>(20 + 8 + d.bytes.size());
    Bytes ip = {0x45, 0x00};
    put16_be(ip, total);
    put16_be(ip, 0);
    put16_be(ip, 0x4000);  // don't fragment
    ip.push_back(64);
    ip.push_back(17);  // UDP
    put16_be(ip, 0);   // checksum, filled below
    for (int i = 0; i < 2; ++i) ip.insert(ip.end(), {127, 0, 0, 1});
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < ip.size(); i += 2) sum += (ip[i] << 8) | ip[i + 1];
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    ip[10] = static_cast<std::uint8_t>(~sum >> 8);
    ip[11] = static_cast<std::uint8_t>(~sum);
    put16_be(ip, d.from_client ? client_port_ : kServerPort);
    put16_be(ip, d.from_client ? kServerPort : client_port_);
    put16_be(ip, static_cast<std::uint16_t>(8 + d.bytes.size()));
    put16_be(ip, 0);  // no UDP checksum
    ip.insert(ip.end(), d.bytes.begin(), d.bytes.end());
    return ip;
  }

  std::uint16_t client_port_;
  std::vector<Datagram> datagrams_;
};

std::string find_tshark() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::filesystem::path candidate = std::filesystem::path(dir) / "tshark";
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// One line per frame: field name to the values shown (several joined by ',').
using Frame = std::map<std::string, std::string>;

std::vector<Frame> dissect(const std::string& tshark, const std::filesystem::path& capture,
                           const std::vector<std::string>& fields) {
  std::string command = tshark + " -n -r '" + capture.string() +
                        "' -d udp.port==3389,rdpudp -T fields -E separator=/t -E occurrence=a -E aggregator=,";
  for (const std::string& f : fields) command += " -e " + f;
  command += " 2>/dev/null";
  std::vector<Frame> frames;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return frames;
  std::string output;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof(buf), pipe)) output.append(buf, n);
  ::pclose(pipe);
  std::stringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    Frame frame;
    std::stringstream values(line);
    std::string value;
    for (const std::string& f : fields) {
      if (!std::getline(values, value, '\t')) value.clear();
      frame[f] = value;
    }
    frames.push_back(std::move(frame));
  }
  return frames;
}

class TsharkCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    tshark_ = find_tshark();
    if (tshark_.empty()) GTEST_SKIP() << "tshark is not installed (scripts/packages.txt lists it)";
    dir_ = std::filesystem::temp_directory_path() / ("rdpeudp-tshark-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty() && !HasFailure()) std::filesystem::remove_all(dir_);
  }

  // Dissects the capture and checks every frame against `expected` (one map per datagram, field
  // to exact shown value). No frame may carry a malformed mark or an error-level expert note.
  void check(const Capture& capture, const std::vector<Frame>& expected) {
    const auto path = dir_ / "exchange.pcap";
    capture.write(path);
    std::vector<std::string> fields = {"_ws.malformed", "_ws.expert.severity", "frame.protocols"};
    for (const Frame& f : expected) {
      for (const auto& [name, value] : f) {
        if (std::find(fields.begin(), fields.end(), name) == fields.end()) fields.push_back(name);
      }
    }
    const std::vector<Frame> frames = dissect(tshark_, path, fields);
    ASSERT_EQ(frames.size(), expected.size()) << "capture kept in " << path;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << "frame " << i + 1 << " of " << path);
      EXPECT_EQ(frames[i].at("_ws.malformed"), "");
      // Severity 8388608 is an error note (a malformed or impossible field).
      EXPECT_EQ(frames[i].at("_ws.expert.severity").find("8388608"), std::string::npos)
          << frames[i].at("_ws.expert.severity");
      for (const auto& [name, value] : expected[i]) EXPECT_EQ(frames[i].at(name), value) << name;
    }
  }

  std::string tshark_;
  std::filesystem::path dir_;
};

CookieHash sample_hash() {
  CookieHash h{};
  for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<std::uint8_t>(0xA0 + i);
  return h;
}

V1Datagram syn(std::uint16_t version) {
  V1Datagram d;
  d.sn_source_ack = 0xFFFFFFFF;
  d.receive_window_size = 64;
  d.syn_data = SynDataPayload{0, 1232, 1232};
  d.syn_data_ex = SynDataExPayload{SynDataExPayload::kVersionInfoValid, version, std::nullopt};
  if (version == kUdpVersion3) d.syn_data_ex->cookie_hash = sample_hash();
  return d;
}

V1Datagram syn_ack(std::uint16_t version, std::uint32_t server_isn) {
  V1Datagram d;
  d.sn_source_ack = 0;
  d.receive_window_size = 64;
  d.flags = FecFlags::kAck;
  d.syn_data = SynDataPayload{server_isn, 1232, 1232};
  d.syn_data_ex = SynDataExPayload{SynDataExPayload::kVersionInfoValid, version, std::nullopt};
  return d;
}

V1Datagram final_ack(std::uint32_t server_isn) {
  V1Datagram d;
  d.sn_source_ack = server_isn;
  d.receive_window_size = 64;
  d.ack_vector = V1AckVectorHeader{};
  d.ack_vector->elements.push_back(V1AckElement{V1AckElement::kReceived, 0});
  return d;
}

const Bytes kHello = {'h', 'e', 'l', 'l', 'o'};
const Bytes kWorld = {'w', 'o', 'r', 'l', 'd', '!', '!'};
const Bytes kHi = {'h', 'i'};

V1AckVectorHeader ack_vector(std::initializer_list<V1AckElement> elements) {
  V1AckVectorHeader h;
  for (const V1AckElement& e : elements) h.elements.push_back(e);
  return h;
}

// Wireshark 4.0 reads the part after a version-1 ack vector straight after its elements, without
// the padding to four bytes that the vector carries. So where another part follows the vector, the
// vectors here have two elements (no padding); padded vectors come last in their datagram. The
// padding itself is covered by the record tests.
TEST_F(TsharkCheck, Version1Exchange) {
  constexpr std::uint32_t kServerIsn = 0x00012345;
  constexpr V1AckElement kGot{V1AckElement::kReceived, 0};
  Capture capture(50002);
  capture.client(syn(kUdpVersion2), 1232);
  capture.server(syn_ack(kUdpVersion2, kServerIsn), 1232);
  capture.client(final_ack(kServerIsn));

  V1Datagram data;  // client data, acknowledging the server's ISN
  data.sn_source_ack = kServerIsn;
  data.receive_window_size = 64;
  data.ack_vector = ack_vector({kGot, kGot});
  data.data = V1Data{SourcePayloadHeader{1, 1}, kHello};
  capture.client(data);

  V1Datagram reply;  // server data, with ACKDELAYED from the caller
  reply.sn_source_ack = 1;
  reply.receive_window_size = 64;
  reply.flags = FecFlags::kAckDelayed;
  reply.ack_vector = ack_vector({{V1AckElement::kReceived, 1}, {V1AckElement::kNotReceived, 2}});
  reply.data = V1Data{SourcePayloadHeader{kServerIsn + 1, kServerIsn + 1}, kWorld};
  capture.server(reply);

  V1Datagram ack_of_acks;  // a pure acknowledgement with ack of acks
  ack_of_acks.sn_source_ack = kServerIsn + 1;
  ack_of_acks.receive_window_size = 64;
  ack_of_acks.ack_vector = ack_vector({kGot, {V1AckElement::kReceived, 1}});
  ack_of_acks.ack_of_acks = 1;
  capture.client(ack_of_acks);

  V1Datagram padded;  // a pure acknowledgement whose three elements take three padding bytes, and CWR
  padded.sn_source_ack = 1;
  padded.receive_window_size = 64;
  padded.flags = FecFlags::kCwr;
  padded.ack_vector = ack_vector({kGot, {V1AckElement::kNotReceived, 3}, {V1AckElement::kReceived, 5}});
  capture.server(padded);

  check(capture, {
                     {{"rdpudp.flags", "0x1001"},
                      {"rdpudp.snsourceack", "0xffffffff"},
                      {"rdpudp.receivewindowsize", "64"},
                      {"rdpudp.upstreammtu", "1232"},
                      {"rdpudp.downstreammtu", "1232"},
                      {"rdpudp.synex.version", "0x0002"},
                      {"rdpudp.synex.cookiehash", ""}},
                     {{"rdpudp.flags", "0x1005"},
                      {"rdpudp.initialsequencenumber", "0x00012345"},
                      {"rdpudp.synex.version", "0x0002"}},
                     {{"rdpudp.flags", "0x0004"}, {"rdpudp.snsourceack", "0x00012345"}, {"rdpudp.ack.item", "0x00"}},
                     {{"rdpudp.flags", "0x000c"},
                      {"rdpudp.ack.item", "0x00,0x00"},
                      {"rdpudp.data.sncoded", "0x00000001"},
                      {"rdpudp.data.sourceStart", "0x00000001"},
                      {"data.data", "68656c6c6f"}},
                     {{"rdpudp.flags", "0x040c"},
                      {"rdpudp.ack.item", "0x01,0xc2"},
                      {"rdpudp.ack.item.rle", "1,2"},
                      {"rdpudp.data.sncoded", "0x00012346"},
                      {"rdpudp.data.sourceStart", "0x00012346"},
                      {"data.data", "776f726c642121"}},
                     {{"rdpudp.flags", "0x0104"}, {"rdpudp.ack.item", "0x00,0x01"}},
                     {{"rdpudp.flags", "0x0044"}, {"rdpudp.ack.item", "0x00,0xc3,0x05"}},
                 });
}

// Once the SYN+ACK settles on version 3 the dissector reads every later datagram of the
// conversation as a framed version-2 packet, the client's final handshake ACK included, which is a
// version-1 datagram; that ACK is checked in the version-1 exchange above and left out here. The
// dissector also reads a cookie hash after the SYN+ACK's SynDataEx (our zero padding).
TEST_F(TsharkCheck, Version3Exchange) {
  constexpr std::uint32_t kServerIsn = 0x0000FFFE;  // the server's 16-bit numbers wrap
  Capture capture(50003);
  capture.client(syn(kUdpVersion3), 1232);
  capture.server(syn_ack(kUdpVersion3, kServerIsn), 1232);

  V2Packet data;
  data.log_window_size = 6;
  data.data_header = DataHeader{1};
  data.data_body = DataBody{1, kHello};
  capture.client(data);

  V2Packet reply;  // server data with an ack carrying delay additions
  reply.log_window_size = 6;
  reply.ack = AckPayload{1, 0x123456, 3, 2, {}};
  reply.ack->delay_ack_time_additions.push_back(5);
  reply.ack->delay_ack_time_additions.push_back(6);
  reply.data_header = DataHeader{0xFFFF};
  reply.data_body = DataBody{1, kWorld};
  capture.server(reply);

  V2Packet more;  // client data with an ack vector, a time stamp and ack of acks
  more.log_window_size = 6;
  more.ack_of_acks = 1;
  more.data_header = DataHeader{2};
  more.ack_vector = AckVectorPayload{};
  more.ack_vector->base_seq_num = 0xFFFF;
  more.ack_vector->entries.push_back(RunLength{RunLength::kReceived, 2});
  more.ack_vector->entries.push_back(StateMap{0x05});
  more.ack_vector->timestamp = 0x00ABCD;
  more.ack_vector->send_ack_time_gap_ms = 7;
  more.data_body = DataBody{2, kHi};
  capture.client(more);

  V2Packet short_ack;  // 6 bytes: the prefix carries the exact length
  short_ack.log_window_size = 6;
  short_ack.ack_vector = AckVectorPayload{};
  short_ack.ack_vector->base_seq_num = 3;
  short_ack.ack_vector->entries.push_back(RunLength{RunLength::kReceived, 3});
  capture.server(short_ack);

  V2Packet seven;  // 7 bytes: the first length the prefix no longer carries
  seven.log_window_size = 6;
  seven.ack_vector = AckVectorPayload{};
  seven.ack_vector->base_seq_num = 1;
  seven.ack_vector->entries.push_back(RunLength{RunLength::kReceived, 2});
  seven.ack_vector->entries.push_back(RunLength{RunLength::kNotReceived, 1});
  capture.server(seven);

  check(capture, {
                     {{"rdpudp.flags", "0x1001"},
                      {"rdpudp.synex.version", "0x0101"},
                      {"rdpudp.synex.cookiehash", "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf"}},
                     {{"rdpudp.flags", "0x1005"},
                      {"rdpudp.initialsequencenumber", "0x0000fffe"},
                      {"rdpudp.synex.version", "0x0101"}},
                     {{"rdpudp2.prefixbyte", "0xe0"},
                      {"rdpudp2.flags", "0x0004"},
                      {"rdpudp2.logWindow", "6"},
                      {"rdpudp2.data.seqnum", "0x0001"},
                      {"rdpudp2.data.channelseqnumber", "0x0001"}},
                     {{"rdpudp2.prefixbyte", "0xe0"},
                      {"rdpudp2.flags", "0x0005"},
                      {"rdpudp2.ack.seqnum", "0x0001"},
                      {"rdpudp2.ack.ts", "1193046"},
                      {"rdpudp2.ack.sendTimeGap", "3"},
                      {"rdpudp2.ack.numDelayedAcks", "2"},
                      {"rdpudp2.ack.delayedTimeScale", "2"},
                      {"rdpudp2.data.seqnum", "0xffff"},
                      {"rdpudp2.data.channelseqnumber", "0x0001"},
                      {"data.data", "776f726c642121"}},
                     {{"rdpudp2.prefixbyte", "0xe0"},
                      {"rdpudp2.flags", "0x001c"},
                      {"rdpudp2.ackofacksseqnum", "0x0001"},
                      {"rdpudp2.data.seqnum", "0x0002"},
                      {"rdpudp2.ackvec.baseseqnum", "0xffff"},
                      {"rdpudp2.ackvec.codedackvecsize", "2"},
                      {"rdpudp2.ackvec.havets", "1"},
                      {"rdpudp2.ackvec.timestamp", "0x00abcd"},
                      {"rdpudp2.ackvec.sendacktimegap", "7"},
                      {"rdpudp2.ackvec.codecAckMode", "0x01,0x00"},
                      {"rdpudp2.ackvec.codecAckRleState", "1"},
                      {"rdpudp2.ackvec.codecAckRleLen", "2"},
                      {"rdpudp2.data.channelseqnumber", "0x0002"}},
                     {{"rdpudp2.prefixbyte", "0xc0"},
                      {"rdpudp2.flags", "0x0008"},
                      {"rdpudp2.ackvec.baseseqnum", "0x0003"},
                      {"rdpudp2.ackvec.codedackvecsize", "1"},
                      {"rdpudp2.ackvec.codecAckRleLen", "3"}},
                     {{"rdpudp2.prefixbyte", "0xe0"},
                      {"rdpudp2.flags", "0x0008"},
                      {"rdpudp2.ackvec.baseseqnum", "0x0001"},
                      {"rdpudp2.ackvec.codedackvecsize", "2"},
                      {"rdpudp2.ackvec.codecAckRleState", "1,0"},
                      {"rdpudp2.ackvec.codecAckRleLen", "2,1"}},
                 });
}

}  // namespace
}  // namespace tessel::rdpeudp
