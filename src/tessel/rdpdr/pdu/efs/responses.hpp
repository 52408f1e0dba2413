// The completions a client sends for drive and printer requests. Each starts with the 12-byte
// `DeviceIoResponse`; `size` counts from there (the shared header is the envelope's). Encoders check
// the room for the whole record before writing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/encode.hpp"
#include "tessel/core/error.hpp"
#include "tessel/rdpdr/pdu/efs/drive_io.hpp"
#include "tessel/rdpdr/pdu/efs/information.hpp"
#include "tessel/rdpdr/pdu/efs/initialization.hpp"

namespace tessel::rdpdr {

// 17 bytes.
struct DeviceCreateResponse {
  DeviceIoResponse device_io_reply;
  std::uint32_t file_id = 0;
  Information information;

  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  std::size_t size() const { return 17; }
  std::string debug() const;
  bool operator==(const DeviceCreateResponse&) const = default;
};

// 16 bytes: four zero bytes of padding after the completion.
struct DeviceCloseResponse {
  DeviceIoResponse device_io_response;

  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  std::size_t size() const { return 16; }
  std::string debug() const;
  bool operator==(const DeviceCloseResponse&) const = default;
};

struct DeviceReadResponse {
  DeviceIoResponse device_io_reply;
  std::vector<std::uint8_t> read_data;

  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  std::size_t size() const { return 16 + read_data.size(); }
  // The data's byte count only.
  std::string debug() const;
  bool operator==(const DeviceReadResponse&) const = default;
};

// 17 bytes: Length and one zero byte of padding.
struct DeviceWriteResponse {
  DeviceIoResponse device_io_reply;
  std::uint32_t length = 0;

  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  std::size_t size() const { return 17; }
  std::string debug() const;
  bool operator==(const DeviceWriteResponse&) const = default;
};

// 12 bytes: the completion alone.
struct DeviceFlushBuffersResponse {
  DeviceIoResponse device_io_response;

  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  std::size_t size() const { return 12; }
  std::string debug() const;
  bool operator==(const DeviceFlushBuffersResponse&) const = default;
};

// The output buffer is any encodable record, written in place with its own encoder.
struct DeviceControlResponse {
  DeviceIoResponse device_io_reply;
  std::shared_ptr<const core::DynEncode> output_buffer;

  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  std::size_t size() const { return 16 + (output_buffer ? output_buffer->size() : 0); }
  std::string debug() const;
  bool operator==(const DeviceControlResponse&) const = default;
};

struct ClientDriveQueryInformationResponse {
  DeviceIoResponse device_io_response;
  std::optional<FileInformationClass> buffer;

  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  std::size_t size() const { return 16 + (buffer ? buffer->size() : 0); }
  std::string debug() const;
  bool operator==(const ClientDriveQueryInformationResponse&) const = default;
};

struct ClientDriveQueryVolumeInformationResponse {
  DeviceIoResponse device_io_reply;
  std::optional<FileSystemInformationClass> buffer;

  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  std::size_t size() const { return 16 + (buffer ? buffer->size() : 0); }
  std::string debug() const;
  bool operator==(const ClientDriveQueryVolumeInformationResponse&) const = default;
};

// Without a buffer: Length 0 and one zero byte of padding (17 bytes).
struct ClientDriveQueryDirectoryResponse {
  DeviceIoResponse device_io_reply;
  std::optional<FileInformationClass> buffer;

  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  std::size_t size() const { return buffer ? 16 + buffer->size() : 17; }
  std::string debug() const;
  bool operator==(const ClientDriveQueryDirectoryResponse&) const = default;
};

struct ClientDriveNotifyChangeDirectoryResponse {
  DeviceIoResponse device_io_reply;
  std::vector<std::uint8_t> buffer;

  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  std::size_t size() const { return 16 + buffer.size(); }
  std::string debug() const;
  bool operator==(const ClientDriveNotifyChangeDirectoryResponse&) const = default;
};

struct ClientDriveSetInformationResponse {
  DeviceIoResponse device_io_reply;
  std::uint32_t length = 0;

  // Ids from the request; `length` is the encoded size of the request's set buffer, not the
  // Length the server sent. InvalidField "ClientDriveSetInformationResponse" / "length" when it
  // does not fit 32 bits.
  static core::EncodeResult<ClientDriveSetInformationResponse> make(const ServerDriveSetInformationRequest& req,
                                                                    NtStatus io_status);
  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  std::size_t size() const { return 16; }
  std::string debug() const;
  bool operator==(const ClientDriveSetInformationResponse&) const = default;
};

struct ClientDriveQuerySecurityResponse {
  DeviceIoResponse device_io_response;
  std::optional<std::vector<std::uint8_t>> security_descriptor;

  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  std::size_t size() const { return 16 + (security_descriptor ? security_descriptor->size() : 0); }
  std::string debug() const;
  bool operator==(const ClientDriveQuerySecurityResponse&) const = default;
};

struct ClientDriveSetSecurityResponse {
  DeviceIoResponse device_io_response;
  std::uint32_t length = 0;

  // Ids from the request; `length` is the byte length of its security descriptor.
  static core::EncodeResult<ClientDriveSetSecurityResponse> make(const ServerDriveSetSecurityRequest& req,
                                                                 NtStatus io_status);
  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  std::size_t size() const { return 16; }
  std::string debug() const;
  bool operator==(const ClientDriveSetSecurityResponse&) const = default;
};

// 17 bytes: five zero bytes of padding after the completion.
struct ClientDriveLockControlResponse {
  DeviceIoResponse device_io_reply;

  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  std::size_t size() const { return 17; }
  std::string debug() const;
  bool operator==(const ClientDriveLockControlResponse&) const = default;
};

}  // namespace tessel::rdpdr
