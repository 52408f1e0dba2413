// The device-redirection channel with the host drive back end over a share on tmpfs (a temporary
// folder where /dev/shm is not writable), with links planted in it that lead out of it, and a
// canary folder beside it. Input: steps, each a control byte, a 16-bit little-endian length and
// that many bytes (the rest of the input when fewer remain). The control byte's low four bits pick
// the request (0 create, 1 close, 2 read, 3 write, 4 query information, 5 set information, 6 flush,
// 7 query volume information, 8 query directory, 9 change notification, 10 device control, 11 lock,
// 12 query security, 13 set security, 14 the drive removed and added again, 15 the bytes are a
// whole server message); its high four bits are the file id. The bytes follow the request header.
// After every input the canary is as it was, and once the session is gone no descriptor is left
// open.
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <filesystem>

#include "tessel/rdpdr_native/nix/testing/drive_session.hpp"

namespace {

using namespace tessel;
using namespace tessel::rdpdr_native;
using namespace tessel::rdpdr_native::testing;
namespace fs = std::filesystem;

void require(bool ok) {
  if (!ok) std::abort();
}

std::size_t open_fds() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

struct World {
  TempDir tmp;
  fs::path root = tmp.path() / "share";
  fs::path canary = tmp.path() / "canary";
  std::map<std::string, std::string> canary_state;

  World() {
    require(!tmp.path().empty());
    fs::create_directories(canary / "deep");
    write_file(canary / "secret.txt", "secret");
    write_file(canary / "deep" / "x.txt", "x");
    canary_state = snapshot(canary);
  }

  // The share as every input finds it.
  void plant() {
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::create_directories(root / "sub" / "deeper");
    write_file(root / "sub" / "inner.txt", "inner");
    write_file(root / "a.txt", "0123456789");
    write_file(root / ".hidden", "h");
    write_file(root / "._a.txt", "");
    fs::create_directory_symlink("sub", root / "link_in", ec);
    fs::create_directory_symlink("../canary", root / "link_out", ec);
    fs::create_symlink("../canary/secret.txt", root / "link_out_file", ec);
    fs::create_symlink(canary / "secret.txt", root / "link_out_abs", ec);
    fs::create_symlink("../canary/planted.txt", root / "dangling_out", ec);
    fs::create_directory_symlink("..", root / "up", ec);
  }
};

constexpr rdpdr::MajorFunction kMajors[14] = {
    rdpdr::MajorFunction::Create,
    rdpdr::MajorFunction::Close,
    rdpdr::MajorFunction::Read,
    rdpdr::MajorFunction::Write,
    rdpdr::MajorFunction::QueryInformation,
    rdpdr::MajorFunction::SetInformation,
    rdpdr::MajorFunction::FlushBuffers,
    rdpdr::MajorFunction::QueryVolumeInformation,
    rdpdr::MajorFunction::DirectoryControl,
    rdpdr::MajorFunction::DirectoryControl,
    rdpdr::MajorFunction::DeviceControl,
    rdpdr::MajorFunction::LockControl,
    rdpdr::MajorFunction::QuerySecurity,
    rdpdr::MajorFunction::SetSecurity,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  spdlog::set_level(spdlog::level::off);
  static World world;
  world.plant();
  const std::size_t fds_before = open_fds();
  {
    auto table = std::make_shared<DriveTable>();
    table->insert(1, world.root.string());
    DriveSession session(table);
    std::uint32_t completion = 0;
    std::size_t at = 0;
    while (at < size) {
      const std::uint8_t control = data[at++];
      std::size_t length = 0;
      if (at + 2 <= size) {
        length = data[at] | data[at + 1] << 8;
        at += 2;
      } else {
        at = size;
      }
      length = std::min(length, size - at);
      const Bytes body(data + at, data + at + length);
      at += length;
      const unsigned op = control & 0x0F;
      const std::uint32_t file_id = control >> 4;
      if (op == 14) {
        require(session.channel().remove_drive(1).has_value());
        require(session.channel().add_dynamic_drive(1, "Drive1").has_value());
        session.send(ServerMessages::encode(rdpdr::RdpdrPdu{rdpdr::ServerDeviceAnnounceResponse{1, 0}}));
      } else if (op == 15) {
        session.send(body);
      } else {
        const std::uint32_t minor = op == 8 ? 1 : op == 9 ? 2 : 0;
        session.send(ServerMessages::io(1, file_id, ++completion, kMajors[op], body, minor));
      }
      require(!session.channel().backend() || session.channel().backend()->as<NixRdpdrBackend>() != nullptr);
    }
  }
  require(snapshot(world.canary) == world.canary_state);
  require(open_fds() == fds_before);
  return 0;
}
