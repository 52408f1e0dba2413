// A scripted server for the host drive back end: it brings a device-redirection channel with the
// real back end to the point where one drive is in use, sends drive requests as the server encodes
// them, and reads the answers from the bytes the channel returns. Also a temporary folder and a
// snapshot of a tree, for checking that a folder outside a share stayed as it was.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/rdpdr/rdpdr.hpp"
#include "tessel/rdpdr_native/nix/backend.hpp"

namespace tessel::rdpdr_native::testing {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint32_t kGenericRead = 0x80000000;
inline constexpr std::uint32_t kGenericWrite = 0x40000000;
inline constexpr std::uint32_t kFileReadData = 0x1;

// A folder made fresh (on tmpfs when /dev/shm is usable) and removed with everything in it.
class TempDir {
 public:
  // `mkdtemp` rewrites the X characters of `pattern` in place, so after success `pattern` holds
  // the real folder name. On failure `path_` stays empty, which the destructor takes to mean that
  // there is nothing to remove.
  TempDir() {
    std::string base = "/dev/shm";
    if (::access(base.c_str(), W_OK) != 0) base = std::filesystem::temp_directory_path().string();
    std::string pattern = base + "/tessel-drive-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) {
      // A test may leave folders without permissions behind.
      for (auto it = std::filesystem::recursive_directory_iterator(
               path_, std::filesystem::directory_options::skip_permission_denied, ec);
           !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // `is_directory` follows links, so the second test is needed to keep a link's target,
        // perhaps outside this folder, from having its permissions changed. The owner's rights are
        // added before `increment` descends, because a folder without them could not be opened and
        // its contents would block the removal.
        if (it->is_directory(ec) && !it->is_symlink(ec))
          std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                       std::filesystem::perm_options::add, ec);
      }
      std::filesystem::remove_all(path_, ec);
    }
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Replaces the content of an existing file. The temporary stream is flushed and closed at the end
// of the statement, so the bytes can be read back as soon as this returns.
inline void write_file(const std::filesystem::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every entry below a folder (the folder itself included), with its content and times, links
// unfollowed.
inline std::map<std::string, std::string> snapshot(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  // An entry that `lstat` cannot find gets no key, so a deleted file shows up as a difference
  // between two maps. The access time is left out, since reading the content here could itself
  // change it.
  const auto note = [&](const std::filesystem::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return;
    std::string value = std::to_string(st.st_mode) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
                        std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string(st.st_size);
    if (S_ISREG(st.st_mode)) value += ":" + read_file(p);
    out[p.string()] = value;
  };
  // The iterator yields only what lies below the root, so the root needs its own entry.
  note(root);
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    note(it->path());
  return out;
}

inline void put_u8(Bytes& v, std::uint8_t x) { v.push_back(x); }
// Least significant byte first: 0x80000000 becomes 00 00 00 80.
inline void put_u32(Bytes& v, std::uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
}
inline void put_u64(Bytes& v, std::uint64_t x) {
  for (int i = 0; i < 8; ++i) v.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
}
inline void put_zeros(Bytes& v, std::size_t n) { v.insert(v.end(), n, 0); }
// ASCII (or any text of single-unit characters) as UTF-16LE, with or without the terminator.
inline Bytes utf16(std::string_view text, bool terminator = true) {
  // "ab" gives 61 00 62 00 and then 00 00, six bytes in all. An empty text with the terminator is
  // still two bytes long, which matters where a length field is taken from the size.
  Bytes out;
  for (const char c : text) {
    out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(0);
  }
  if (terminator) put_zeros(out, 2);
  return out;
}
// Reading past the end gives 0xDEADBEEF, so a short or empty answer turns into a status that a
// test's comparison rejects. The top byte is widened before its shift because 0x80 << 24 does not
// fit a signed int.
inline std::uint32_t get_u32(const Bytes& v, std::size_t at) {
  if (at + 4 > v.size()) return 0xDEADBEEF;
  return v[at] | v[at + 1] << 8 | v[at + 2] << 16 | static_cast<std::uint32_t>(v[at + 3]) << 24;
}
// Each half is checked by itself, so a buffer that ends after the low half gives 0xDEADBEEF in the
// upper 32 bits.
inline std::uint64_t get_u64(const Bytes& v, std::size_t at) {
  return get_u32(v, at) | static_cast<std::uint64_t>(get_u32(v, at + 4)) << 32;
}

// The server's messages, as a server encodes them.
struct ServerMessages {
  // A PDU that cannot be encoded becomes an empty message.
  static Bytes encode(const rdpdr::RdpdrPdu& pdu) {
    auto bytes = core::encode_vec(pdu);
    return bytes.value_or(Bytes{});
  }
  // Only the request header goes through the encoder. The body is appended byte for byte, so a
  // test can also send one whose fields do not agree with each other.
  static Bytes io(std::uint32_t device_id, std::uint32_t file_id, std::uint32_t completion_id,
                  rdpdr::MajorFunction major, const Bytes& body, std::uint32_t minor = 0) {
    Bytes out = encode(
        rdpdr::RdpdrPdu{rdpdr::DeviceIoRequest{device_id, file_id, completion_id, major, rdpdr::MinorFunction{minor}}});
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }
  // The fixed part takes 32 bytes (4 + 8 + 4 + 4 + 4 + 4 + 4) and the name follows it. The length
  // field counts bytes and includes the terminator: a three-character path gives 8.
  static Bytes create_body(std::string_view path, std::uint32_t disposition, std::uint32_t options,
                           std::uint32_t access) {
    Bytes b;
    put_u32(b, access);
    put_u64(b, 0);  // AllocationSize
    put_u32(b, 0);  // FileAttributes
    put_u32(b, 7);  // SharedAccess
    put_u32(b, disposition);
    put_u32(b, options);
    const Bytes name = utf16(path);
    put_u32(b, static_cast<std::uint32_t>(name.size()));
    b.insert(b.end(), name.begin(), name.end());
    return b;
  }
  // Length, offset and padding make 32 bytes (4 + 8 + 20), the same fixed size as the other
  // request bodies here.
  static Bytes read_body(std::uint32_t length, std::uint64_t offset) {
    Bytes b;
    put_u32(b, length);
    put_u64(b, offset);
    put_zeros(b, 20);
    return b;
  }
  // The data starts right after the 32-byte fixed part, and the length field is taken from the
  // data, so the two agree.
  static Bytes write_body(std::uint64_t offset, const Bytes& data) {
    Bytes b;
    put_u32(b, static_cast<std::uint32_t>(data.size()));
    put_u64(b, offset);
    put_zeros(b, 20);
    b.insert(b.end(), data.begin(), data.end());
    return b;
  }
  static Bytes query_body(std::uint32_t info_class) {
    Bytes b;
    put_u32(b, info_class);
    put_u32(b, 0);
    put_zeros(b, 24);
    return b;
  }
  // The length covers `buffer` alone, without the 24 bytes of padding that stand between it and
  // the fields.
  static Bytes set_body(std::uint32_t info_class, const Bytes& buffer) {
    Bytes b;
    put_u32(b, info_class);
    put_u32(b, static_cast<std::uint32_t>(buffer.size()));
    put_zeros(b, 24);
    b.insert(b.end(), buffer.begin(), buffer.end());
    return b;
  }
  // The name starts at offset 6, after two single bytes and the 4-byte length, and its length
  // includes the terminator.
  static Bytes rename_buffer(std::string_view name, bool replace) {
    Bytes b;
    put_u8(b, replace ? 1 : 0);
    put_u8(b, 0);  // RootDirectory
    const Bytes text = utf16(name);
    put_u32(b, static_cast<std::uint32_t>(text.size()));
    b.insert(b.end(), text.begin(), text.end());
    return b;
  }
  // Only the initial request carries the path. A continuation sends length 0 and no name, whatever
  // `path` holds, because the listing goes on from the state kept for the open file. The padding
  // is 23 bytes because the flag takes one: 4 + 1 + 4 + 23 = 32.
  static Bytes query_directory_body(std::uint32_t info_class, bool initial, std::string_view path) {
    Bytes b;
    put_u32(b, info_class);
    put_u8(b, initial ? 1 : 0);
    const Bytes text = initial ? utf16(path) : Bytes{};
    put_u32(b, static_cast<std::uint32_t>(text.size()));
    put_zeros(b, 23);
    b.insert(b.end(), text.begin(), text.end());
    return b;
  }
};

// Offsets in a completion: the shared header (4), DeviceId, CompletionId, IoStatus, then the body.
inline constexpr std::size_t kStatusAt = 12;
// Create answers hold the file id here and the information byte at 20. Read and query answers hold
// a 4-byte length here and their data from 20 on.
inline constexpr std::size_t kBodyAt = 16;

// Drives the channel synchronously: each helper builds a body, passes it through `request` and
// picks fields out of the single answer. An answer that is missing or too short comes back as
// status 0xDEADBEEF, so callers need no separate check for it.
class DriveSession {
 public:
  struct Created {
    std::uint32_t status = 0;
    std::uint32_t file_id = 0;
    std::uint8_t information = 0xFF;
  };
  // A size of -1 means that no entry was read, which tells a failed or finished listing from an
  // empty file.
  struct Listed {
    std::uint32_t status = 0;
    std::string name;
    std::uint32_t attributes = 0;
    std::int64_t size = -1;
  };

  // Plays the server's half of the handshake in order: announce, capabilities, client id
  // confirmation, logon, then one successful response for each device. The answers are discarded,
  // but an error in any step leaves `failed` set.
  explicit DriveSession(std::shared_ptr<DriveTable> table, NixBackendOptions options = {},
                        std::vector<std::uint32_t> device_ids = {1})
      : table_(std::move(table)), channel_(NixRdpdrBackend::with_roots(table_, std::move(options)), "TESSEL-TEST") {
    std::vector<rdpdr::RdpdrDrive> drives;
    // The ids given here are the ones confirmed at the end of the handshake; id 1 is named
    // "Drive1".
    for (const std::uint32_t id : device_ids) drives.push_back({"Drive" + std::to_string(id), id});
    channel_.with_drives(drives);
    using namespace rdpdr;
    send(ServerMessages::encode(RdpdrPdu{VersionAndIdPdu{1, 0x000C, 7, VersionAndIdPduKind::ServerAnnounceRequest}}));
    CoreCapability caps;
    caps.kind = CoreCapabilityKind::ServerCoreCapabilityRequest;
    GeneralCapabilitySet general;
    general.protocol_minor_version = 0x000C;
    caps.capabilities.push_back(CapabilityMessage::general(general));
    caps.capabilities.push_back(CapabilityMessage::empty(CapabilityType::Drive, 1));
    send(ServerMessages::encode(RdpdrPdu{caps}));
    send(ServerMessages::encode(RdpdrPdu{VersionAndIdPdu{1, 0x000C, 7, VersionAndIdPduKind::ServerClientIdConfirm}}));
    send(ServerMessages::encode(RdpdrPdu{UserLoggedon{}}));
    for (const std::uint32_t id : device_ids)
      send(ServerMessages::encode(RdpdrPdu{ServerDeviceAnnounceResponse{id, 0}}));
  }

  rdpdr::Rdpdr& channel() { return channel_; }
  NixRdpdrBackend& backend() { return *channel_.backend()->as<NixRdpdrBackend>(); }
  // Goes into each later request. With several `device_ids`, set it to choose which drive is
  // addressed; the default matches the default list.
  std::uint32_t device_id = 1;

  // Every message the channel answers with, encoded; a failed call gives none and sets `failed`.
  std::vector<Bytes> send(const Bytes& message) {
    std::vector<Bytes> out;
    auto result = channel_.process(message);
    if (!result) {
      failed = true;
      return out;
    }
    for (const auto& m : *result) {
      auto bytes = m.encode_unframed_pdu();
      if (bytes) out.push_back(std::move(*bytes));
    }
    return out;
  }
  bool failed = false;

  // The one answer to a request (empty when there was none or more than one).
  Bytes request(std::uint32_t file_id, rdpdr::MajorFunction major, const Bytes& body, std::uint32_t minor = 0) {
    // The completion id is raised before use, so the first request carries 1 and no two requests
    // in a row share an id.
    auto out = send(ServerMessages::io(device_id, file_id, ++completion_, major, body, minor));
    return out.size() == 1 ? out.front() : Bytes{};
  }

  // The file id is 0 because no file is open yet. A full answer needs 21 bytes: 16 up to the body,
  // 4 for the new file id and 1 for the information byte.
  Created create(std::string_view path, std::uint32_t disposition, std::uint32_t options = 0,
                 std::uint32_t access = kGenericRead | kGenericWrite) {
    const Bytes r =
        request(0, rdpdr::MajorFunction::Create, ServerMessages::create_body(path, disposition, options, access));
    if (r.size() < 21) return {0xDEADBEEF, 0, 0xFF};
    return {get_u32(r, kStatusAt), get_u32(r, kBodyAt), r[20]};
  }
  std::uint32_t close(std::uint32_t file_id) {
    return get_u32(request(file_id, rdpdr::MajorFunction::Close, Bytes(32, 0)), kStatusAt);
  }
  // The announced length must equal the bytes that really follow: a 5-byte read has to arrive as
  // 25 bytes. The size is tested first so that the subtraction cannot wrap.
  std::pair<std::uint32_t, Bytes> read(std::uint32_t file_id, std::uint32_t length, std::uint64_t offset) {
    const Bytes r = request(file_id, rdpdr::MajorFunction::Read, ServerMessages::read_body(length, offset));
    const std::uint32_t n = get_u32(r, kBodyAt);
    if (r.size() < 20 || r.size() - 20 != n) return {0xDEADBEEF, {}};
    return {get_u32(r, kStatusAt), Bytes(r.begin() + 20, r.end())};
  }
  // The second value is the count of bytes the answer reports as written.
  std::pair<std::uint32_t, std::uint32_t> write(std::uint32_t file_id, std::uint64_t offset, const Bytes& data) {
    const Bytes r = request(file_id, rdpdr::MajorFunction::Write, ServerMessages::write_body(offset, data));
    return {get_u32(r, kStatusAt), get_u32(r, kBodyAt)};
  }
  std::uint32_t set(std::uint32_t file_id, std::uint32_t info_class, const Bytes& buffer) {
    return get_u32(request(file_id, rdpdr::MajorFunction::SetInformation, ServerMessages::set_body(info_class, buffer)),
                   kStatusAt);
  }
  std::uint32_t rename(std::uint32_t file_id, std::string_view name, bool replace) {
    // Class 10 is the rename class, and its buffer is the one `rename_buffer` lays out.
    return set(file_id, 10, ServerMessages::rename_buffer(name, replace));
  }
  std::uint32_t set_delete(std::uint32_t file_id, bool pending = true) {
    // Class 13 carries a single byte: 1 marks the file for deletion, 0 takes the mark back.
    return set(file_id, 13, Bytes{static_cast<std::uint8_t>(pending ? 1 : 0)});
  }
  // The answer's status and information buffer.
  std::pair<std::uint32_t, Bytes> query(rdpdr::MajorFunction major, std::uint32_t file_id, std::uint32_t info_class) {
    const Bytes r = request(file_id, major, ServerMessages::query_body(info_class));
    if (r.size() < 20) return {0xDEADBEEF, {}};
    return {get_u32(r, kStatusAt), Bytes(r.begin() + 20, r.end())};
  }
  // One entry of a listing, read as FileDirectoryInformation.
  Listed list(std::uint32_t file_id, bool initial, std::string_view path = {}) {
    const Bytes r = request(file_id, rdpdr::MajorFunction::DirectoryControl,
                            ServerMessages::query_directory_body(1, initial, path), 1);
    Listed out;
    out.status = get_u32(r, kStatusAt);
    // A listing that has ended or failed has a nonzero status and no entry to read. Otherwise 84
    // bytes are needed: 20 before the entry and 64 for its fixed fields.
    if (out.status != 0 || r.size() < 20 + 64) return out;
    // Within the entry, the end-of-file size is at 40, the attributes at 56, the name's byte
    // length at 60 and the name at 64.
    out.size = static_cast<std::int64_t>(get_u64(r, 20 + 40));
    out.attributes = get_u32(r, 20 + 56);
    const std::uint32_t length = get_u32(r, 20 + 60);
    // Steps through two-byte units and keeps the low byte, so a length of 10 gives five
    // characters. The second condition stops at the end of the answer even if the length claims
    // more, and zero units such as a terminator are skipped.
    for (std::size_t i = 0; i + 1 < length && 20 + 64 + i < r.size(); i += 2) {
      const char c = static_cast<char>(r[20 + 64 + i]);
      if (c != 0) out.name += c;
    }
    return out;
  }

 private:
  // Must stay declared before `channel_`: members are initialized in declaration order, and the
  // channel's initializer reads `table_`, the constructor's parameter having been moved from by
  // then.
  std::shared_ptr<DriveTable> table_;
  rdpdr::Rdpdr channel_;
  std::uint32_t completion_ = 0;
};

}  // namespace tessel::rdpdr_native::testing
