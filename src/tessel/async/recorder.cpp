/*
 * Records both directions of a session to a file, parses such files, and replays the server's
 * side. RecordingStream passes operations through to the stream it wraps and hands the transferred
 * bytes to the shared Recorder on completion. Each wrapper remembers the part in which it was made
 * and falls silent once mark_upgrade moves the recorder on. On the way back, Recording::load reads
 * the file, parse splits it into records, part selects those between two markers, and ReplayStream
 * serves the server bytes among them.
 */
#include "tessel/async/recorder.hpp"

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/error.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace tessel::async {

namespace {

constexpr char kMagic[8] = {'O', 'R', 'V', 'X', 'R', 'E', 'C', '1'};

// Completions keep the caller's cancellation slot, so that a read abandoned above is abandoned
// below as well.
class RecordingStream final : public AsyncReadWrite {
 public:
  RecordingStream(AnyStream inner, std::shared_ptr<Recorder> recorder)
      : inner_(std::move(inner)), recorder_(std::move(recorder)), part_(recorder_->part()) {}

  asio::any_io_executor get_executor() override { return inner_.get_executor(); }

  void async_read_some(asio::mutable_buffer buffer, IoHandler handler) override {
    // Fetched before the handler is moved into the lambda, because a moved-from handler can no
    // longer be relied on to give its slot.
    auto slot = asio::get_associated_cancellation_slot(handler);
    inner_.get().async_read_some(
        buffer,
        asio::bind_cancellation_slot(slot, [recorder = recorder_, part = part_, buffer, handler = std::move(handler)](
                                               error_code ec, std::size_t n) mutable {
          // The part is compared on completion, so a read begun before the upgrade and finished
          // after it is not recorded. Recording comes before the handler runs, since the handler
          // may reuse or release the buffer. The lambda owns a reference to the recorder, which
          // therefore outlives the stream if need be.
          if (n > 0 && recorder->part() == part)
            recorder->write(RecordTag::ServerToClient, core::Bytes(static_cast<const std::uint8_t*>(buffer.data()), n));
          std::move(handler)(ec, n);
        }));
  }

  void async_write_some(asio::const_buffer buffer, IoHandler handler) override {
    auto slot = asio::get_associated_cancellation_slot(handler);
    inner_.get().async_write_some(
        buffer,
        asio::bind_cancellation_slot(slot, [recorder = recorder_, part = part_, buffer, handler = std::move(handler)](
                                               error_code ec, std::size_t n) mutable {
          // Only the n bytes that the inner stream accepted are recorded; the caller offers the
          // rest again in a later write, so a partial write leaves no duplicates.
          if (n > 0 && recorder->part() == part)
            recorder->write(RecordTag::ClientToServer, core::Bytes(static_cast<const std::uint8_t*>(buffer.data()), n));
          std::move(handler)(ec, n);
        }));
  }

  void async_flush(FlushHandler handler) override { inner_.get().async_flush(std::move(handler)); }
  void close() override { inner_.close(); }

 private:
  AnyStream inner_;
  std::shared_ptr<Recorder> recorder_;
  // Has to stay declared after recorder_: members are initialised in declaration order, and the
  // constructor reads the part through recorder_ once the parameter has been moved from.
  std::size_t part_;
};

}  // namespace

IoResult<std::shared_ptr<Recorder>> Recorder::create(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr)
    return io_fail(IoErrorKind::Other, "cannot create recording " + path + ": " + std::strerror(errno));
  std::fwrite(kMagic, 1, sizeof kMagic, file);
  return std::shared_ptr<Recorder>(new Recorder(file));
}

Recorder::~Recorder() { std::fclose(file_); }

// The length is written byte by byte, lowest first, whatever the host's byte order: 300 bytes give
// 2c 01 00 00 after the tag.
void Recorder::write(RecordTag tag, core::Bytes bytes) {
  const auto length = static_cast<std::uint32_t>(bytes.size());
  const std::uint8_t header[5] = {static_cast<std::uint8_t>(tag), static_cast<std::uint8_t>(length),
                                  static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length >> 16),
                                  static_cast<std::uint8_t>(length >> 24)};
  std::fwrite(header, 1, sizeof header, file_);
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), file_);
  // Flushing per record hands it to the operating system at once, so records already written
  // survive if the process dies.
  std::fflush(file_);
}

// The marker has length 0. Raising part_ silences the streams wrapped so far, and a stream wrapped
// from now on takes the new number.
void Recorder::mark_upgrade() {
  write(RecordTag::Upgrade, {});
  ++part_;
}

AnyStream record(AnyStream inner, std::shared_ptr<Recorder> recorder) {
  return AnyStream(std::make_unique<RecordingStream>(std::move(inner), std::move(recorder)));
}

IoResult<Recording> Recording::load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return io_fail(IoErrorKind::Other, "cannot open recording " + path);
  // Stream buffer iterators take the bytes as they are, whereas formatted extraction would skip
  // whitespace values.
  const std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return parse(file);
}

// A file with nothing after the magic is a valid recording without records. Any malformed record
// fails the whole parse; the records before it are not returned.
IoResult<Recording> Recording::parse(core::Bytes file) {
  // The size is tested first, so the comparison never runs past the end of a short file.
  if (file.size() < sizeof kMagic || !std::equal(std::begin(kMagic), std::end(kMagic), file.begin()))
    return io_fail(IoErrorKind::InvalidData, "not a session recording");
  Recording out;
  core::ReadCursor c(file.subspan(sizeof kMagic));
  while (!c.is_empty()) {
    if (c.remaining() < 5) return io_fail(IoErrorKind::InvalidData, "truncated record header");
    const std::uint8_t tag = c.read_u8();
    const std::uint32_t length = c.read_u32();
    if (tag != 'S' && tag != 'C' && tag != 'U') return io_fail(IoErrorKind::InvalidData, "unknown record tag");
    // Checked before the bytes are taken, so a length beyond the end of the file is an error and
    // not an overrun.
    if (c.remaining() < length) return io_fail(IoErrorKind::InvalidData, "truncated record");
    const core::Bytes bytes = c.peek_remaining().first(length);
    c.advance(length);
    out.records.push_back({static_cast<RecordTag>(tag), std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
  }
  return out;
}

// Markers only advance the count and are not returned. An index past the last part gives an empty
// result.
std::vector<SessionRecord> Recording::part(std::size_t index) const {
  std::vector<SessionRecord> out;
  std::size_t current = 0;
  for (const SessionRecord& r : records) {
    if (r.tag == RecordTag::Upgrade) {
      ++current;
    } else if (current == index) {
      out.push_back(r);
    }
  }
  return out;
}

ReplayStream::ReplayStream(asio::any_io_executor executor, const std::vector<SessionRecord>& part)
    : executor_(std::move(executor)) {
  // Record borders disappear here: a single read may return bytes from several records, or only a
  // piece of one.
  for (const SessionRecord& r : part)
    if (r.tag == RecordTag::ServerToClient) server_bytes_.insert(server_bytes_.end(), r.bytes.begin(), r.bytes.end());
}

void ReplayStream::async_read_some(asio::mutable_buffer buffer, IoHandler handler) {
  if (closed_)
    return post_completion(executor_, std::move(handler), error_code(asio::error::bad_descriptor), std::size_t{0});
  const std::size_t n = std::min(buffer.size(), server_bytes_.size() - pos_);
  // The end of the stream is reported only to a reader that offered room; a read into an empty
  // buffer succeeds with 0 bytes.
  if (n == 0 && buffer.size() > 0)
    return post_completion(executor_, std::move(handler), error_code(asio::error::eof), std::size_t{0});
  if (n > 0) std::memcpy(buffer.data(), server_bytes_.data() + pos_, n);
  pos_ += n;
  post_completion(executor_, std::move(handler), error_code(), n);
}

void ReplayStream::async_write_some(asio::const_buffer buffer, IoHandler handler) {
  if (closed_)
    return post_completion(executor_, std::move(handler), error_code(asio::error::bad_descriptor), std::size_t{0});
  const auto* p = static_cast<const std::uint8_t*>(buffer.data());
  // Takes the whole buffer in one call. The vector is shared, so a caller that copied the pointer
  // from written() can still inspect it after the stream is gone.
  if (buffer.size() > 0) written_->insert(written_->end(), p, p + buffer.size());
  post_completion(executor_, std::move(handler), error_code(), buffer.size());
}

}  // namespace tessel::async
