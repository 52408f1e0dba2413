/*
 * Supplies the defaults for streams that hold nothing back, and an adapter that hands out saved
 * bytes before it reads the transport beneath. Once those bytes are used up, reads go straight to
 * the inner stream, as writes, flushes and close do from the start.
 */
#include "tessel/async/stream.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace tessel::async {

void AsyncReadWrite::async_flush(FlushHandler handler) {
  post_completion(get_executor(), std::move(handler), error_code());
}

std::size_t AsyncReadWrite::read_buffered(asio::mutable_buffer) { return 0; }

namespace {

class PrefixedStream final : public AsyncReadWrite {
 public:
  PrefixedStream(std::vector<std::uint8_t> prefix, AnyStream inner)
      : prefix_(std::move(prefix)), inner_(std::move(inner)) {}

  asio::any_io_executor get_executor() override { return inner_.get_executor(); }

  void async_read_some(asio::mutable_buffer buffer, IoHandler handler) override {
    if (pos_ < prefix_.size() && buffer.size() > 0) {
      // A read never mixes saved and new bytes: with 5 saved and room for 4, it gives 4, the next
      // gives 1, and only the one after reaches the transport.
      const std::size_t n = std::min(buffer.size(), prefix_.size() - pos_);
      std::memcpy(buffer.data(), prefix_.data() + pos_, n);
      pos_ += n;
      // The swap frees the memory, which clear() need not do.
      if (pos_ == prefix_.size()) std::vector<std::uint8_t>().swap(prefix_), pos_ = 0;
      post_completion(get_executor(), std::move(handler), error_code(), n);
      return;
    }
    inner_.get().async_read_some(buffer, std::move(handler));
  }
  void async_write_some(asio::const_buffer buffer, IoHandler handler) override {
    inner_.get().async_write_some(buffer, std::move(handler));
  }
  void async_flush(FlushHandler handler) override { inner_.get().async_flush(std::move(handler)); }
  void close() override { inner_.close(); }

 private:
  std::vector<std::uint8_t> prefix_;
  std::size_t pos_ = 0;
  AnyStream inner_;
};

}  // namespace

AnyStream with_prefix(std::vector<std::uint8_t> prefix, AnyStream inner) {
  if (prefix.empty()) return inner;
  return AnyStream(std::make_unique<PrefixedStream>(std::move(prefix), std::move(inner)));
}

}  // namespace tessel::async
