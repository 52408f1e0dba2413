// Session recordings for regression fixtures.
//
// A `Recorder` writes both directions of a session, as the framed reader and writer see them
// (application bytes, after TLS), to one file. The streams that `record` wraps share the
// recorder, so one file holds the whole connection: the bytes before the security upgrade, an
// upgrade marker, the bytes after it. `ReplayStream` plays the server side of one part back.
//
// File: the 8 bytes "ORVXREC1", then records of a tag byte ('S' server to client, 'C' client to
// server, 'U' security upgrade), a 32-bit little-endian length and that many bytes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tessel/async/io_error.hpp"
#include "tessel/async/stream.hpp"
#include "tessel/core/cursor.hpp"

namespace tessel::async {

enum class RecordTag : std::uint8_t { ServerToClient = 'S', ClientToServer = 'C', Upgrade = 'U' };

struct SessionRecord {
  RecordTag tag;
  std::vector<std::uint8_t> bytes;
};

class Recorder {
 public:
  static IoResult<std::shared_ptr<Recorder>> create(const std::string& path);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  void write(RecordTag tag, core::Bytes bytes);
  // Starts the next part; streams wrapped before it stop recording (a TLS stream runs over them).
  void mark_upgrade();
  std::size_t part() const { return part_; }

 private:
  explicit Recorder(std::FILE* file) : file_(file) {}
  std::FILE* file_;
  std::size_t part_ = 0;
};

// Wraps `inner` so that every byte read from it and written to it is recorded, until the
// recorder moves on to its next part.
AnyStream record(AnyStream inner, std::shared_ptr<Recorder> recorder);

struct Recording {
  std::vector<SessionRecord> records;

  static IoResult<Recording> load(const std::string& path);
  static IoResult<Recording> parse(core::Bytes file);

  // The records of part `index`: 0 before the first upgrade marker, 1 after it, ...
  std::vector<SessionRecord> part(std::size_t index) const;
};

// Serves the server's bytes of one recorded part to a reader, then the end of the stream. What
// the client writes is kept for inspection; it is not compared, since a client's answers carry
// random values.
class ReplayStream final : public AsyncReadWrite {
 public:
  ReplayStream(asio::any_io_executor executor, const std::vector<SessionRecord>& part);

  asio::any_io_executor get_executor() override { return executor_; }
  void async_read_some(asio::mutable_buffer buffer, IoHandler handler) override;
  void async_write_some(asio::const_buffer buffer, IoHandler handler) override;
  void close() override { closed_ = true; }

  const std::shared_ptr<std::vector<std::uint8_t>>& written() const { return written_; }

 private:
  asio::any_io_executor executor_;
  std::vector<std::uint8_t> server_bytes_;
  std::size_t pos_ = 0;
  bool closed_ = false;
  std::shared_ptr<std::vector<std::uint8_t>> written_ = std::make_shared<std::vector<std::uint8_t>>();
};

}  // namespace tessel::async
