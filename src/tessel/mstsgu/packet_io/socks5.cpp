/*
 * Runs the client's half of a SOCKS5 CONNECT exchange as a state machine over two byte buffers.
 * `create` checks the target and credentials, and the constructor queues the greeting. `feed` then
 * appends the proxy's bytes to `input_` and calls `step` whenever `need_` of them are there;
 * `step` checks the message, queues the answer in `output_` and sets the next state and `need_`.
 * The path is Method, Auth if the proxy picks the password method, ReplyHead, ReplyAddress, Done.
 * An error leads to Failed, which is final.
 */
#include "tessel/mstsgu/packet_io/socks5.hpp"

namespace tessel::mstsgu {

namespace {

constexpr std::uint8_t kVersion = 5;
constexpr std::uint8_t kAuthVersion = 1;
constexpr std::uint8_t kMethodNone = 0x00;
constexpr std::uint8_t kMethodPassword = 0x02;
constexpr std::uint8_t kNoAcceptableMethod = 0xFF;
constexpr std::uint8_t kCommandConnect = 0x01;
constexpr std::uint8_t kAtypIpv4 = 0x01;
constexpr std::uint8_t kAtypDomain = 0x03;
constexpr std::uint8_t kAtypIpv6 = 0x04;

std::unexpected<Socks5Error> fail(std::string message) { return std::unexpected(Socks5Error{std::move(message)}); }

}  // namespace

const char* socks5_reply_text(std::uint8_t code) {
  switch (code) {
    case 0x01:
      return "general SOCKS server failure";
    case 0x02:
      return "connection not allowed by ruleset";
    case 0x03:
      return "network unreachable";
    case 0x04:
      return "host unreachable";
    case 0x05:
      return "connection refused";
    case 0x06:
      return "TTL expired";
    case 0x07:
      return "command not supported";
    case 0x08:
      return "address type not supported";
    default:
      return "unknown reply";
  }
}

std::expected<Socks5Client, Socks5Error> Socks5Client::create(Socks5Target target, std::optional<std::string> username,
                                                              std::optional<auth::SecretString> password) {
  // The name's length goes out in one byte, so 255 is the most it can carry: 256 would be cast to
  // 0 in `queue_request`.
  if (const auto* name = std::get_if<std::string>(&target.host); name && (name->size() > 255 || name->empty())) {
    return fail(name->empty() ? "empty domain" : "overlong domain");
  }
  // Both or neither: later code tests `username_` alone before it dereferences `password_`.
  if (username.has_value() != password.has_value()) return fail("a user name needs a password");
  if (username && (username->empty() || username->size() > 255)) return fail("user name must be 1 to 255 bytes");
  if (password && (password->expose().empty() || password->expose().size() > 255)) {
    return fail("password must be 1 to 255 bytes");
  }
  return Socks5Client(std::move(target), std::move(username), std::move(password));
}

Socks5Client::Socks5Client(Socks5Target target, std::optional<std::string> username,
                           std::optional<auth::SecretString> password)
    : target_(std::move(target)), username_(std::move(username)), password_(std::move(password)) {
  if (username_) {
    // Version, number of methods, then the methods: 05 02 00 02 with credentials, 05 01 00
    // without.
    output_ = {kVersion, 2, kMethodNone, kMethodPassword};
  } else {
    output_ = {kVersion, 1, kMethodNone};
  }
}

// Moves the buffer out and leaves `output_` empty, so no byte is handed over twice.
std::vector<std::uint8_t> Socks5Client::take_output() { return std::exchange(output_, {}); }

// Also 0 after a failure, so a driver has to look at the result of `feed` as well as at this
// count.
std::size_t Socks5Client::wanted() const {
  if (state_ == State::Done || state_ == State::Failed) return 0;
  return need_ > input_.size() ? need_ - input_.size() : 0;
}

std::expected<void, Socks5Error> Socks5Client::feed(core::Bytes bytes) {
  if (state_ == State::Failed) return fail("the exchange has failed");
  input_.insert(input_.end(), bytes.begin(), bytes.end());
  // One call may carry several messages: 05 00 followed by a 10-byte IPv4 reply runs three steps
  // and ends in Done. Each successful step consumes its message or raises `need_`. The test for
  // Done ends the loop, since `need_` is 0 by then and the size test would hold forever.
  while (state_ != State::Done && input_.size() >= need_) {
    if (auto ok = step(); !ok) {
      state_ = State::Failed;
      return ok;
    }
  }
  return {};
}

// Handles the proxy's message that fills the first `need_` input bytes.
std::expected<void, Socks5Error> Socks5Client::step() {
  switch (state_) {
    case State::Method: {
      if (input_[0] != kVersion)
        return fail("the proxy is not a SOCKS5 proxy (version " + std::to_string(input_[0]) + ")");
      const std::uint8_t method = input_[1];
      input_.erase(input_.begin(), input_.begin() + 2);
      if (method == kNoAcceptableMethod) return fail("no acceptable authentication method");
      // Without credentials this method was never offered, so choosing it falls through to the
      // error below.
      if (method == kMethodPassword && username_) {
        const std::string& user = *username_;
        const std::string& pass = password_->expose();
        // One allocation, so that no freed buffer is left holding the password.
        output_.reserve(output_.size() + 3 + user.size() + pass.size());
        output_.push_back(kAuthVersion);
        output_.push_back(static_cast<std::uint8_t>(user.size()));
        output_.insert(output_.end(), user.begin(), user.end());
        output_.push_back(static_cast<std::uint8_t>(pass.size()));
        output_.insert(output_.end(), pass.begin(), pass.end());
        state_ = State::Auth;
        need_ = 2;
        return {};
      }
      if (method != kMethodNone)
        return fail("the proxy chose a method that was not offered (" + std::to_string(method) + ")");
      queue_request();
      return {};
    }
    case State::Auth: {
      // Read before the erase, which shifts the following bytes to the front.
      const bool accepted = input_[0] == kAuthVersion && input_[1] == 0;
      input_.erase(input_.begin(), input_.begin() + 2);
      if (!accepted) return fail("the proxy refused the user name and password");
      queue_request();
      return {};
    }
    case State::ReplyHead: {
      if (input_[0] != kVersion) return fail("invalid SOCKS5 reply version " + std::to_string(input_[0]));
      // A refusal ends the exchange here, before the address that follows is read.
      if (input_[1] != 0) {
        return fail(std::string("the proxy could not connect: ") + socks5_reply_text(input_[1]) + " (" +
                    std::to_string(input_[1]) + ")");
      }
      // The head stays in `input_`, so `need_` counts from the start of the reply. For IPv4 it
      // becomes 10, and with 4 bytes held `wanted` gives 6.
      switch (input_[3]) {
        case kAtypIpv4:
          need_ = 4 + 4 + 2;
          break;
        case kAtypIpv6:
          need_ = 4 + 16 + 2;
          break;
        case kAtypDomain:
          // The length byte first.
          need_ = 4 + 1;
          if (input_.size() >= need_) need_ += input_[4] + 2u;
          break;
        default:
          return fail("invalid SOCKS5 reply address type " + std::to_string(input_[3]));
      }
      state_ = State::ReplyAddress;
      return {};
    }
    case State::ReplyAddress:
      // The length byte has now arrived. A name of 11 bytes makes `need_` 5 + 11 + 2 = 18. The sum
      // is at least 7, so this branch is taken only once.
      if (input_[3] == kAtypDomain && need_ == 5) {
        need_ += input_[4] + 2u;
        return {};
      }
      // The bound address and port are dropped unread; what remains in `input_` is the leftover.
      input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(need_));
      need_ = 0;
      state_ = State::Done;
      return {};
    case State::Done:
    case State::Failed:
      return {};
  }
  return {};
}

// Entered from Method when no authentication is needed, or from Auth once the proxy accepts.
void Socks5Client::queue_request() {
  output_.insert(output_.end(), {kVersion, kCommandConnect, 0x00});
  if (const auto* v4 = std::get_if<std::array<std::uint8_t, 4>>(&target_.host)) {
    output_.push_back(kAtypIpv4);
    output_.insert(output_.end(), v4->begin(), v4->end());
  } else if (const auto* v6 = std::get_if<std::array<std::uint8_t, 16>>(&target_.host)) {
    output_.push_back(kAtypIpv6);
    output_.insert(output_.end(), v6->begin(), v6->end());
  } else {
    const auto& name = std::get<std::string>(target_.host);
    output_.push_back(kAtypDomain);
    output_.push_back(static_cast<std::uint8_t>(name.size()));
    output_.insert(output_.end(), name.begin(), name.end());
  }
  // The port goes high byte first: 3389 is sent as 0D 3D.
  output_.push_back(static_cast<std::uint8_t>(target_.port >> 8));
  output_.push_back(static_cast<std::uint8_t>(target_.port & 0xFF));
  state_ = State::ReplyHead;
  need_ = 4;
}

// Before Done this would also remove the bytes of a partly received message.
std::vector<std::uint8_t> Socks5Client::take_leftover() { return std::exchange(input_, {}); }

}  // namespace tessel::mstsgu
