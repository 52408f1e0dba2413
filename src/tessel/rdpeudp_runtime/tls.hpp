// TLS over the reliable UDP stream.
//
// The client configuration comes from `tls::tls_client_config` with the connection's own
// certificate policy, built on a thread of its own (it may read the platform's certificate
// store). Without a certificate-validation callback the handshake then runs on the calling
// coroutine; with one, the whole handshake runs on a worker thread inside an io_context of its
// own, so that a callback that blocks (asking the user, say) never stalls the caller's executor.
// The stream's wake-ups reach whichever executor waits. The TLS stream belongs to `executor`
// throughout; only the handshake's handlers run on the worker.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <memory>
#include <string>

#include "tessel/async/io_error.hpp"
#include "tessel/rdpeudp_runtime/config.hpp"
#include "tessel/rdpeudp_runtime/shared_io.hpp"
#include "tessel/tls/tls_verifier.hpp"

namespace tessel::rdpeudp_runtime {

using TlsStream = boost::asio::ssl::stream<RdpeudpStream>;

// A TLS client stream over the reliable UDP stream, with the configuration it was made with.
struct TlsOverUdp {
  TlsStream stream;
  std::shared_ptr<const void> keep_alive;
};

// The handshake with a configuration already built, on the calling coroutine, then a flush of
// the stream. Errors: Other "invalid dns name" for a server name that is no TLS server name
// (nothing is written then); InvalidData "invalid peer certificate: ..." when the policy refused
// the certificate; the stream's errors ("RDPEUDP2 transport error" with the kind of its cause,
// "connection closed"); other TLS failures as I/O errors.
boost::asio::awaitable<async::IoResult<std::unique_ptr<TlsOverUdp>>> tls_connect_with_config(
    const tls::TlsClientConfig& config, const std::string& server_name, RdpeudpStream stream);

// The TLS upgrade of `stream` for `server_name` under `tls`'s policy. Errors: those of
// `tls_client_config` (the accept-any flag together with a callback is refused there), those of
// `tls_connect_with_config`, and Other when the worker thread failed. Cancelling the wait
// abandons it; the caller then closes the stream, which ends a handshake still running on the
// worker.
boost::asio::awaitable<async::IoResult<std::unique_ptr<TlsOverUdp>>> tls_upgrade(RdpeudpStream stream,
                                                                                 std::string server_name,
                                                                                 UdpTlsConfig tls,
                                                                                 boost::asio::any_io_executor executor);

}  // namespace tessel::rdpeudp_runtime
