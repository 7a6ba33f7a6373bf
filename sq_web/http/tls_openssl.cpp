// HTTPS over OpenSSL. The TLS records travel through the server's own socket operations (a BIO
// of our own over socket_send_some and SOCKETRECV), so sends never raise SIGPIPE and the
// sockets stay non-blocking: a handshake or a write that must wait for the peer gives
// kSocketWouldBlock like a plain socket, and the listener's poll() and the sender go on as for
// plain connections.

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "sq_web/http/tls.h"

namespace ravelin {

TlsServer::~TlsServer() = default;

namespace {

// ---------------------------------------------------------------------------------------------
// The sessions of open TLS connections, by socket

std::mutex sessions_mu;
// Each TLS connection's session, by socket. attach() adds it and take_session() removes it. A
// socket that is not in the map is treated as plain by every connection_ function.
std::unordered_map<SocketHandle, SSL*> sessions;  // under sessions_mu
// Kept equal to the map's size, so that a server without any TLS connection answers each lookup
// without taking the mutex.
std::atomic<std::size_t> session_count{0};        // plain servers skip the lookup

// The map keeps ownership: the pointer stays valid only until connection_close() takes the session
// out and frees it.
SSL* session_of(SocketHandle h) {
  if (session_count.load(std::memory_order_relaxed) == 0) return nullptr;
  std::lock_guard lk(sessions_mu);
  auto it = sessions.find(h);
  return it == sessions.end() ? nullptr : it->second;
}

// Hands ownership to the caller, who must free the session. A second call for the same socket
// returns null, so a session is freed at most once.
SSL* take_session(SocketHandle h) {
  if (session_count.load(std::memory_order_relaxed) == 0) return nullptr;
  std::lock_guard lk(sessions_mu);
  auto it = sessions.find(h);
  if (it == sessions.end()) return nullptr;
  SSL* ssl = it->second;
  sessions.erase(it);
  session_count.fetch_sub(1);
  return ssl;
}

// ---------------------------------------------------------------------------------------------
// A BIO over the server's socket operations

SocketHandle bio_socket(BIO* b) {
  // attach() stored the socket number itself in the BIO's data pointer, so it is cast back through
  // intptr_t rather than dereferenced.
  return static_cast<SocketHandle>(reinterpret_cast<std::intptr_t>(BIO_get_data(b)));
}

int bio_write(BIO* b, const char* data, int len) {
  // Clearing first keeps an earlier would-block from making a later hard failure look retryable.
  BIO_clear_retry_flags(b);
  int error = kSocketOk;
  const long n = socket_send_some(bio_socket(b), std::string_view(data, len), error);
  if (n >= 0) return static_cast<int>(n);
  // The retry flag is what turns -1 into SSL_ERROR_WANT_WRITE for SSL_write or the handshake.
  // Without it, -1 counts as a fatal error of the connection.
  if (error == kSocketWouldBlock) BIO_set_retry_write(b);
  return -1;
}

int bio_read(BIO* b, char* data, int len) {
  BIO_clear_retry_flags(b);
  int error = kSocketOk;
  const long n = SOCKETRECV(bio_socket(b), data, static_cast<std::size_t>(len), 0, error);
  // 0 passes on the peer's end of stream, which SSL_read reports as SSL_ERROR_ZERO_RETURN because
  // SSL_OP_IGNORE_UNEXPECTED_EOF is set.
  if (n >= 0) return static_cast<int>(n);  // 0: the peer's end of stream
  if (error == kSocketWouldBlock) BIO_set_retry_read(b);
  return -1;
}

int bio_puts(BIO* b, const char* text) {
  return bio_write(b, text, static_cast<int>(strlen(text)));
}

// A flush succeeds at once because bio_write hands bytes straight to the socket without buffering.
// Every other control answers 0, meaning not supported.
long bio_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bio_create(BIO* b) {
  // The BIO is usable from creation; the socket is put in its data only afterwards, by attach().
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* socket_bio_method() {
  // Built once on first use and never freed; every session's BIO shares it. BIO_get_new_index
  // gives it a type number of its own.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ravelin socket");
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_puts(m, bio_puts);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    return m;
  }();
  return method;
}

// ---------------------------------------------------------------------------------------------
// Loading a certificate and its key

// The newest OpenSSL error as words, "" when there is none; clears the queue.
std::string openssl_error() {
  const unsigned long e = ERR_peek_last_error();
  // Clearing drops older queued errors too, so a later call does not report a stale reason.
  ERR_clear_error();
  if (e == 0) return "";
  const char* reason = ERR_reason_error_string(e);
  // Falls back to the numeric code when OpenSSL has no text registered for it.
  return reason ? reason : "error " + std::to_string(e);
}

// "" when the file can be opened for reading, else why.
std::string unreadable(const std::string& path) {
  // Checked before OpenSSL sees the path, so the message gives the system's own reason for a
  // missing or forbidden file.
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return strerror(errno);
  std::fclose(f);
  return "";
}

// A key file with a passphrase is refused, never asked about on a terminal.
int no_passphrase(char*, int, int, void*) { return 0; }

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;

CtxPtr make_context(const std::string& cert_file, const std::string& key_file, std::string* why) {
  // Every refusal also clears the thread's error queue, so that nothing left over can disturb the
  // next TLS call on this thread.
  auto fail = [&](std::string text) {
    if (why) *why = std::move(text);
    ERR_clear_error();
    return CtxPtr();
  };
  if (std::string e = unreadable(cert_file); !e.empty())
    return fail("certificate file " + cert_file + ": " + e);
  if (std::string e = unreadable(key_file); !e.empty())
    return fail("key file " + key_file + ": " + e);
  // make_context is the only place that reads a pair. load(), reload_if_changed() and
  // tls_files_problem() all use it, so they refuse the same files with the same words.
  CtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return fail("TLS cannot start: " + openssl_error());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // Unexpected EOF counts as a normal end, which connection_recv returns as 0. The server's cipher
  // order wins over the client's.
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF |
                                     SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Partial writes let SSL_write return a short count like socket_send_some. A moving write buffer
  // lets a would-block write be retried from another address holding the same bytes. Idle
  // connections give their buffers back.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                  SSL_MODE_RELEASE_BUFFERS);
  // The callback supplies no passphrase, so an encrypted key fails to load instead of prompting on
  // a terminal.
  SSL_CTX_set_default_passwd_cb(ctx.get(), no_passphrase);
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert_file.c_str()) != 1)
    return fail("certificate file " + cert_file + " holds no usable PEM certificate (" +
                openssl_error() + ")");
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    // A key that is read but does not fit the certificate is refused here already.
    if (ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH)
      return fail("the key in " + key_file + " does not belong to the certificate in " + cert_file);
    return fail("key file " + key_file +
                " holds no usable PEM private key (one with a passphrase cannot be used) (" +
                openssl_error() + ")");
  }
  // Checks the pair once more after loading, with the same words as the mismatch case above.
  if (SSL_CTX_check_private_key(ctx.get()) != 1)
    return fail("the key in " + key_file + " does not belong to the certificate in " + cert_file);
  return ctx;
}

// What identifies a file's content cheaply: its inode, size and change time.
struct Stamp {
  ino_t ino = 0;
  // A failed stat gives this default stamp. Its size of -1 never equals a real file's size, so a
  // missing file always differs from any file that exists.
  off_t size = -1;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const Stamp&) const = default;
};

Stamp stamp_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  // Both times in nanoseconds: 2 s and 5 ns give 2000000005. Inode and change time also catch a
  // file that is replaced by rename or whose mode changes.
  return Stamp{st.st_ino, st.st_size,
               std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
               std::int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

// attach() always builds sessions from the current context. reload_if_changed() swaps that context
// when both files have changed into a usable pair.
class OpenSslServer : public TlsServer {
 public:
  OpenSslServer(CtxPtr ctx, std::string cert, std::string key, Stamp cs, Stamp ks)
      : ctx_(std::move(ctx)),
        cert_(std::move(cert)),
        key_(std::move(key)),
        stamps_{cs, ks},
        next_look_(Clock::now() + kLookEvery) {}

  // On any failure, including a socket that already has a session, nothing stays registered. On
  // success the session owns the BIO, and the map owns the session until connection_close().
  bool attach(SocketHandle h) override {
    SSL* ssl = SSL_new(ctx_.get());
    if (!ssl) return false;
    BIO* bio = BIO_new(socket_bio_method());
    if (!bio) {
      SSL_free(ssl);
      return false;
    }
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(h)));
    SSL_set_bio(ssl, bio, bio);
    // Server side: the handshake then runs inside the first SSL_read or SSL_write, so
    // connection_recv and connection_send_some need no separate handshake step.
    SSL_set_accept_state(ssl);
    std::lock_guard lk(sessions_mu);
    if (!sessions.emplace(h, ssl).second) {
      // Freeing the session also frees the BIO given to it by SSL_set_bio.
      SSL_free(ssl);
      return false;
    }
    session_count.fetch_add(1);
    return true;
  }

  // Looks at the files at most once per kLookEvery. Returns true only when a new context replaced
  // the old one. `why` is written only when a changed pair is refused.
  bool reload_if_changed(std::string* why) override {
    const auto now = Clock::now();
    if (now < next_look_) return false;
    next_look_ = now + kLookEvery;
    const std::pair<Stamp, Stamp> seen{stamp_of(cert_), stamp_of(key_)};
    // A refused pair is remembered, so it is reported once rather than every second. It is read
    // again only after one of its files changes once more.
    if (seen == stamps_ || seen == refused_) return false;
    std::string problem;
    CtxPtr ctx = make_context(cert_, key_, &problem);
    // Read again: a file replaced while it was read is taken on the next look.
    const std::pair<Stamp, Stamp> after{stamp_of(cert_), stamp_of(key_)};
    if (!ctx) {
      // A pair is remembered as refused only if neither file changed while it was being read.
      // Otherwise the next look tries again.
      if (after == seen) refused_ = seen;
      if (why) *why = problem;
      return false;
    }
    ctx_ = std::move(ctx);  // sessions hold their own reference to the old one
    // If a file changed during the read, the empty pair is stored instead. It differs from the
    // real stamps, so the next look loads the files again.
    stamps_ = after == seen ? seen : std::pair<Stamp, Stamp>{};
    // Cleared so that a later bad pair, even one refused before, is reported again.
    refused_ = {};
    return true;
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kLookEvery{1};
  CtxPtr ctx_;
  std::string cert_, key_;
  std::pair<Stamp, Stamp> stamps_;   // of the pair in use
  std::pair<Stamp, Stamp> refused_;  // of a pair that could not be used
  Clock::time_point next_look_;
};

}  // namespace

std::unique_ptr<TlsServer> TlsServer::load(const std::string& cert_file,
                                           const std::string& key_file, std::string* why) {
  // Stamps are taken before reading, so a file that changes during this load differs at the first
  // look and is read again.
  const Stamp cs = stamp_of(cert_file), ks = stamp_of(key_file);
  CtxPtr ctx = make_context(cert_file, key_file, why);
  if (!ctx) return nullptr;
  return std::make_unique<OpenSslServer>(std::move(ctx), cert_file, key_file, cs, ks);
}

std::string tls_files_problem(const std::string& cert_file, const std::string& key_file) {
  std::string why;
  // A whole context is built and dropped only to learn whether the files are usable. "" means
  // usable.
  return make_context(cert_file, key_file, &why) ? "" : why;
}

// ---------------------------------------------------------------------------------------------
// Connections

long connection_recv(SocketHandle h, char* buffer, std::size_t size, int& error) {
  SSL* ssl = session_of(h);
  if (!ssl) return SOCKETRECV(h, buffer, size, 0, error);
  // SSL_get_error consults the thread's error queue, so a leftover entry from another call could
  // turn a plain wait into a failure.
  ERR_clear_error();
  // SSL_read takes an int, so a larger buffer is capped at INT_MAX and only partly filled.
  const int n = SSL_read(ssl, buffer, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
  if (n > 0) {
    error = kSocketOk;
    return n;
  }
  switch (SSL_get_error(ssl, n)) {
    case SSL_ERROR_WANT_READ:
    // A read may need to send first, during the handshake for example. Either want is reported as
    // a would-block, as for a plain socket.
    case SSL_ERROR_WANT_WRITE:
      error = kSocketWouldBlock;
      return -1;
    case SSL_ERROR_ZERO_RETURN:  // the close notice, or the end of the stream
      error = kSocketOk;
      return 0;
    default:  // not TLS, a protocol version refused, a broken record, a reset
      // Unlike sends, a failed read is reported as kSocketFailed.
      ERR_clear_error();
      error = kSocketFailed;
      return -1;
  }
}

long connection_send_some(SocketHandle h, std::string_view text, int& error) {
  SSL* ssl = session_of(h);
  if (!ssl) return socket_send_some(h, text, error);
  // SSL_write with no bytes would not return a positive count, so an empty text is answered here
  // as 0 bytes sent.
  if (text.empty()) {
    error = kSocketOk;
    return 0;
  }
  ERR_clear_error();
  // Capped like reads. With partial writes enabled the count may be short, and the caller sends
  // the rest.
  const int n =
      SSL_write(ssl, text.data(), static_cast<int>(std::min<std::size_t>(text.size(), INT_MAX)));
  if (n > 0) {
    error = kSocketOk;
    return n;
  }
  switch (SSL_get_error(ssl, n)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      error = kSocketWouldBlock;
      return -1;
    default:
      ERR_clear_error();
      // Any failure other than a wait counts as a closed connection.
      error = kSocketClosed;
      return -1;
  }
}

void connection_close(SocketHandle h, bool orderly) {
  // The session leaves the map before it is freed, so a later socket with the same number starts
  // out plain.
  if (SSL* ssl = take_session(h)) {
    // The close notice if the socket takes it now; never waits for the peer's.
    if (orderly && SSL_is_init_finished(ssl)) SSL_shutdown(ssl);
    // A close notice that could not be sent leaves errors in the queue; they are dropped here.
    ERR_clear_error();
    SSL_free(ssl);
  }
  if (orderly) SOCKETSHUTDOWN(h, 1);
  SOCKETCLOSE(h);
}

bool connection_is_tls(SocketHandle h) { return session_of(h) != nullptr; }

// ---------------------------------------------------------------------------------------------
// A self-signed certificate

namespace {

// 16 bytes hold either form of address, which inet_pton writes but nobody reads.
bool is_ip_address(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

bool add_extension(X509* x, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // With the certificate as both issuer and subject, "hash" is computed from its own public key.
  // That key must therefore be set before the extensions are added.
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  const bool ok = X509_add_ext(x, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Opens a new file for writing with `mode`; null (errno set) when it exists or cannot be made.
FILE* create_new(const std::string& path, mode_t mode) {
  // O_EXCL refuses a file that appeared after the stat check in make_self_signed. `mode` applies
  // only to the file being made. O_CLOEXEC keeps the descriptor out of child processes.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return nullptr;
  FILE* f = ::fdopen(fd, "wb");
  if (!f) ::close(fd);
  return f;
}

}  // namespace

// Returns "" on success, else a reason. Writes the key, then the certificate, and removes what it
// wrote when a later step fails, so no half pair is left behind.
std::string make_self_signed(const std::string& cert_file, const std::string& key_file,
                             const std::vector<std::string>& names, int days,
                             std::string* fingerprint) {
  if (names.empty()) return "no name for the certificate";
  struct stat st {};
  for (const std::string* p : {&cert_file, &key_file})
    if (::stat(p->c_str(), &st) == 0) return *p + " exists already: ravelin does not replace it";
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  if (!key || !x) return "cannot make a key: " + openssl_error();

  // The version number is zero-based: 2 means X.509 v3, the version that carries extensions.
  X509_set_version(x.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // A DER integer whose top bit is set would read as negative: a first byte of 0xC3 becomes 0x43.
  serial[0] &= 0x7f;  // a positive number
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);  // clocks a little behind still take it
  X509_time_adj_ex(X509_getm_notAfter(x.get()), days, 0, nullptr);
  X509_set_pubkey(x.get(), key.get());
  X509_NAME* subject = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("ravelin"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(names.front().c_str()), -1, -1,
                             0);
  // Self-signed, so the issuer is the subject, with the first name as CN.
  X509_set_issuer_name(x.get(), subject);
  std::string alt;
  for (const std::string& n : names)
    alt += (alt.empty() ? "" : ",") + std::string(is_ip_address(n) ? "IP:" : "DNS:") + n;
  if (!add_extension(x.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !add_extension(x.get(), NID_key_usage, "critical,digitalSignature") ||
      !add_extension(x.get(), NID_ext_key_usage, "serverAuth") ||
      !add_extension(x.get(), NID_subject_key_identifier, "hash") ||
      !add_extension(x.get(), NID_subject_alt_name, alt))
    return "cannot make the certificate: " + openssl_error();
  if (X509_sign(x.get(), key.get(), EVP_sha256()) == 0)
    return "cannot sign the certificate: " + openssl_error();

  // Owner-only permissions for the key. The certificate below is readable by everyone.
  FILE* kf = create_new(key_file, 0600);
  if (!kf) return "cannot write " + key_file + ": " + strerror(errno);
  const bool key_ok = PEM_write_PrivateKey(kf, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  // fclose is checked too, because a write error may show only when the file is closed.
  if (std::fclose(kf) != 0 || !key_ok) {
    ::unlink(key_file.c_str());
    return "cannot write " + key_file;
  }
  FILE* cf = create_new(cert_file, 0644);
  if (!cf) {
    // errno is saved before unlink can overwrite it.
    const std::string e = strerror(errno);
    ::unlink(key_file.c_str());
    return "cannot write " + cert_file + ": " + e;
  }
  const bool cert_ok = PEM_write_X509(cf, x.get());
  if (std::fclose(cf) != 0 || !cert_ok) {
    ::unlink(key_file.c_str());
    ::unlink(cert_file.c_str());
    return "cannot write " + cert_file;
  }
  if (fingerprint) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // SHA-256 of the certificate: 32 bytes give 95 characters, "AB:CD:..." with a colon between
    // bytes.
    X509_digest(x.get(), EVP_sha256(), md, &len);
    fingerprint->clear();
    char hex[4];
    for (unsigned int i = 0; i < len; ++i) {
      // hex holds ":XX" and its terminating NUL.
      std::snprintf(hex, sizeof hex, i ? ":%02X" : "%02X", md[i]);
      *fingerprint += hex;
    }
  }
  return "";
}

// Order: host name, a dotted canonical name, localhost, the addresses of up interfaces, then the
// loopback addresses. Empty names and repeats are skipped, and each name keeps its first place.
std::vector<std::string> host_names() {
  std::vector<std::string> names;
  auto add = [&](const std::string& n) {
    if (!n.empty() && std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
  };
  char host[256] = {};
  // The last byte stays 0, so even a name cut short is terminated.
  if (::gethostname(host, sizeof host - 1) == 0 && host[0]) {
    add(host);
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    addrinfo* info = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &info) == 0 && info) {
      // Only a canonical name with a dot is taken. An undotted one adds nothing beyond the host
      // name.
      if (info->ai_canonname && std::strchr(info->ai_canonname, '.')) add(info->ai_canonname);
      ::freeaddrinfo(info);
    }
  }
  add("localhost");
  // The machine's addresses, for a browser that is given the address instead of a name.
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* a = list; a; a = a->ifa_next) {
      if (!a->ifa_addr || !(a->ifa_flags & IFF_UP)) continue;
      char text[INET6_ADDRSTRLEN] = {};
      if (a->ifa_addr->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text,
                  sizeof text);
      } else if (a->ifa_addr->sa_family == AF_INET6) {
        const in6_addr& ip6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr;
        // IPv6 link-local addresses are skipped.
        if (IN6_IS_ADDR_LINKLOCAL(&ip6)) continue;  // needs a zone, which a certificate cannot name
        inet_ntop(AF_INET6, &ip6, text, sizeof text);
      }
      // For other address families `text` stays empty, and add() skips it.
      add(text);
    }
    ::freeifaddrs(list);
  }
  // Added even when no interface listed them. If an interface did, the earlier entry stands.
  add("127.0.0.1");
  add("::1");
  return names;
}

}  // namespace ravelin
