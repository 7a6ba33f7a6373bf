#pragma once
// HTTPS for the web server: a certificate and its key (PEM files, the settings keys WEBCERT and
// WEBKEY) turn every connection of the listener into a TLS 1.2 or 1.3 stream. What travels
// inside is what a plain connection carries, byte for byte.
//
// The connection functions below take the place of the plain socket operations for a
// connection of the web server: on a connection that TlsServer::attach() made a TLS one they
// read and write through the TLS session, on any other they are the plain socket operations.
// Each connection is used by one thread at a time, as the socket operations require.
//
// One backend per system: tls_openssl.cpp (OpenSSL), tls_none.cpp (a build without a TLS
// library: a start with the keys set stops and says what is missing).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sq_web/http/socket.h"

namespace ravelin {

class TlsServer {
 public:
  virtual ~TlsServer();

  // Loads `cert_file` (the certificate, then any chain certificates) and `key_file`. Null when
  // they cannot be used; `why` then says why in the operator's words ("certificate file
  // /etc/x.pem: No such file or directory", "the key in ... does not belong to the certificate").
  static std::unique_ptr<TlsServer> load(const std::string& cert_file, const std::string& key_file,
                                         std::string* why);

  // Makes the accepted connection `h` a TLS one (the handshake happens in the connection's
  // first receives). False when it cannot (then `h` is still a plain socket, to be closed).
  // Called on the listener thread only.
  virtual bool attach(SocketHandle h) = 0;

  // Loads the files again when either has changed since they were last read (looked at no more
  // than once a second, so that calling it for every new connection costs nothing). New
  // connections get the new certificate; connections already open keep theirs. A pair that
  // cannot be used is not taken: the one in use stays, and `why` gets the reason (once per
  // change). True when a new pair was taken. Listener thread only.
  virtual bool reload_if_changed(std::string* why) = 0;
};

// Whether the files can serve HTTPS: "" when they can, else why (as TlsServer::load says it).
// Reads them; touches nothing else.
std::string tls_files_problem(const std::string& cert_file, const std::string& key_file);

// Receives like SOCKETRECV; on a TLS connection the decrypted bytes (the handshake's bytes are
// taken on the way: nothing came yet gives -1 with kSocketWouldBlock). A TLS connection that
// fails (a client speaking plain HTTP, an old protocol version) gives -1 with kSocketFailed.
long connection_recv(SocketHandle h, char* buffer, std::size_t size, int& error);

// Sends like socket_send_some. On a TLS connection a send that gave kSocketWouldBlock must be
// made again with at least as many bytes of the same text (the sender and the workers do).
long connection_send_some(SocketHandle h, std::string_view text, int& error);

// Ends the connection: when `orderly`, the end of the stream is sent first (TLS: the close
// notice, then the socket's sending side is shut down); then the socket is closed and any TLS
// session freed.
void connection_close(SocketHandle h, bool orderly);

// Whether `h` carries TLS.
bool connection_is_tls(SocketHandle h);

// How long a certificate of --make-certificate is valid: the longest that every common browser
// and system takes for a certificate it is told to trust (825 days).
inline constexpr int kCertificateDays = 825;

// A new self-signed certificate for `names` (host names and IP addresses; the first is the
// subject's common name) and its key (ECDSA P-256), valid `days` days from now. Writes the key
// to `key_file` (mode 0600) and the certificate to `cert_file`; neither may exist. "" on
// success with `fingerprint` set to the certificate's SHA-256 fingerprint (upper-case hex pairs
// separated by colons, as browsers show it); else why.
std::string make_self_signed(const std::string& cert_file, const std::string& key_file,
                             const std::vector<std::string>& names, int days,
                             std::string* fingerprint);

// The host's own names for a certificate: "localhost", the host name and its full name where
// the system knows one, and the loopback addresses. Never empty.
std::vector<std::string> host_names();

}  // namespace ravelin
