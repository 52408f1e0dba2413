#!/usr/bin/python3
"""An HTTPS KDC proxy for the tests: Debian's kdcproxy WSGI application behind the standard
library's WSGI server, on 127.0.0.1 only. Its realms come from KDCPROXY_CONFIG."""
import ssl
import sys
from wsgiref.simple_server import WSGIRequestHandler, make_server

import kdcproxy


class QuietHandler(WSGIRequestHandler):
    def log_message(self, *args):
        pass


def main():
    port, cert, key = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    server = make_server("127.0.0.1", port, kdcproxy.Application(), handler_class=QuietHandler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
