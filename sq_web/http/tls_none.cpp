// A build without a TLS library: connections are plain sockets, and a start with a certificate
// set stops and says what is missing.

#include "sq_web/http/tls.h"

namespace ravelin {

namespace {
constexpr const char* kNoTls =
    "HTTPS needs OpenSSL, which this build of ravelin does not have (remove WEBCERT and WEBKEY "
    "for plain HTTP, or put a TLS reverse proxy in front)";
}  // namespace

TlsServer::~TlsServer() = default;

// Always fails: both paths are ignored, null is returned and, when `why` is given, it receives
// kNoTls, the same words tls_files_problem returns.
std::unique_ptr<TlsServer> TlsServer::load(const std::string&, const std::string&,
                                           std::string* why) {
  if (why) *why = kNoTls;
  return nullptr;
}

std::string tls_files_problem(const std::string&, const std::string&) { return kNoTls; }

long connection_recv(SocketHandle h, char* buffer, std::size_t size, int& error) {
  return SOCKETRECV(h, buffer, size, 0, error);
}

long connection_send_some(SocketHandle h, std::string_view text, int& error) {
  return socket_send_some(h, text, error);
}

// Every socket here is plain, so closing is only the optional shutdown with 1 followed by the
// close, with no session to end first.
void connection_close(SocketHandle h, bool orderly) {
  if (orderly) SOCKETSHUTDOWN(h, 1);
  SOCKETCLOSE(h);
}

// No socket is ever TLS in this build, so callers take the plain path for every connection.
bool connection_is_tls(SocketHandle) { return false; }

std::string make_self_signed(const std::string&, const std::string&,
                             const std::vector<std::string>&, int, std::string*) {
  // A nonempty text means failure: no file is written and `fingerprint` is left as it was.
  return "this build of ravelin has no TLS library (OpenSSL) to make a certificate with";
}

// No host or interface names are looked up in this build, so the list holds only this one name.
std::vector<std::string> host_names() { return {"localhost"}; }

}  // namespace ravelin
