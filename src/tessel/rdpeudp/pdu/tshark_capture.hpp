// Captures for Wireshark's command-line dissector, the independent check of the wire format:
// datagrams written as UDP over IPv4 on loopback (the server on port 3389) to a small pcap file,
// read back field by field, and a test fixture that requires every frame to be dissected without
// a malformed mark and with the expected field values.
#pragma once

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

namespace tessel::rdpeudp::testing {

constexpr std::uint16_t kServerPort = 3389;

struct Datagram {
  bool from_client;
  Bytes bytes;
};

// A capture of one conversation between 127.0.0.1:client_port and 127.0.0.1:3389, raw IPv4.
class Capture {
 public:
  // The client port tells conversations apart; the server side is fixed at kServerPort, the port
  // the dissector is bound to.
  explicit Capture(std::uint16_t client_port) : client_port_(client_port) {}

  void add(bool from_client, Bytes bytes) { datagrams_.push_back({from_client, std::move(bytes)}); }
  // The version-1 overloads take a minimum size, reached with trailing zeros; the default 0 adds
  // none. Version-2 packets have no such parameter because framing does its own padding.
  void client(const V1Datagram& d, std::size_t pad_to = 0) { add(true, encode_v1(d, pad_to)); }
  void server(const V1Datagram& d, std::size_t pad_to = 0) { add(false, encode_v1(d, pad_to)); }
  void client(const V2Packet& p) { add(true, frame(p)); }
  void server(const V2Packet& p) { add(false, frame(p)); }

  // Builds the whole file in memory and writes it in one go. It can be called again after more
  // datagrams are added, since it changes nothing in the capture.
  void write(const std::filesystem::path& path) const {
    std::ofstream out(path, std::ios::binary);
    Bytes file;
    // The pcap file header: magic number, format version 2.4, two zero fields, the largest
    // captured length and the link type. Readers work out the file's byte order from the magic
    // number, so it must go through the same put32 as the other fields.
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
      // Frames are stamped 1 ms apart in the order they were added, the first at 1.001 s.
      put32(file, usec += 1000);
      // Captured length, then original length; they are equal because no packet is cut short.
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
    // A failed encode marks the test as failed but does not stop it; an empty datagram, or one of
    // padding alone, takes the record's place.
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
  // The low byte goes first whatever the machine, unlike put16_be, which serves the network
  // headers inside each packet.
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

  // Wraps the payload in a 20-byte IPv4 header and an 8-byte UDP header. For 100 bytes of payload
  // the IP total length is 128 and the UDP length 108.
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
    // The IPv4 header checksum is the complement of the one's-complement sum of the header's
    // 16-bit words. It must run while the vector holds just the 20 header bytes, with the checksum
    // field still zero. With 8 bytes of payload the sum is 0x1C337, folded to 0xC338, and its
    // complement 0x3CC7 is stored as 3C C7.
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

// Returns the first executable match in PATH order, or an empty string when there is none or PATH
// is unset. Empty PATH entries are skipped.
inline std::string find_tshark() {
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

// Runs the dissector once over the file and turns each output line into a frame. If the command
// cannot be started the result is empty, and since its error output is discarded, callers notice a
// failure by the number of frames.
inline std::vector<Frame> dissect(const std::string& tshark, const std::filesystem::path& capture,
                                  const std::vector<std::string>& fields) {
  // The port is bound to the dissector explicitly, and tab-separated output lets a field hold
  // several comma-joined values without breaking the columns.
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
      // Columns arrive in the order of the -e options. Once the line is used up, getline leaves
      // the previous value in place, so it is cleared here; each requested field thus gets an
      // entry, empty if absent.
      if (!std::getline(values, value, '\t')) value.clear();
      frame[f] = value;
    }
    frames.push_back(std::move(frame));
  }
  return frames;
}

// Each test gets its own scratch directory and is skipped, not failed, where the tool is absent.
class TsharkCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    tshark_ = find_tshark();
    if (tshark_.empty()) GTEST_SKIP() << "tshark is not installed (scripts/packages.txt lists it)";
    // The process id and test name keep tests running in parallel out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("rdpeudp-tshark-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // The directory name is still empty after a skip, so nothing is removed then. After a failure
    // the capture stays on disk for inspection.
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
        // One run serves all frames, so the request is the union of the expected fields, each
        // named once. This also guarantees that the lookups by name below find their entry.
        if (std::find(fields.begin(), fields.end(), name) == fields.end()) fields.push_back(name);
      }
    }
    const std::vector<Frame> frames = dissect(tshark_, path, fields);
    // This must stop the check on a mismatch, because the loop indexes both lists with the same
    // counter.
    ASSERT_EQ(frames.size(), expected.size()) << "capture kept in " << path;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << "frame " << i + 1 << " of " << path);
      EXPECT_EQ(frames[i].at("_ws.malformed"), "");
      // Severity 8388608 is an error note (a malformed or impossible field).
      EXPECT_EQ(frames[i].at("_ws.expert.severity").find("8388608"), std::string::npos)
          << frames[i].at("_ws.expert.severity");
      // Fields that another frame asked for but this one does not list are not compared.
      for (const auto& [name, value] : expected[i]) EXPECT_EQ(frames[i].at(name), value) << name;
    }
  }

  std::string tshark_;
  std::filesystem::path dir_;
};

}  // namespace tessel::rdpeudp::testing
