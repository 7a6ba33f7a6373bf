#include "sq_web/http/server.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>

#include "sq_web/http/request.h"

namespace ravelin {
namespace {

// One write per line, so that the summaries of parallel requests do not interleave.
void count(std::atomic<unsigned long long>* counter) {
  if (counter) counter->fetch_add(1, std::memory_order_relaxed);
}

void write_summary(const std::string& text) {
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Connection thread

ClientThread::ClientThread(SocketHandle socket, ServerContext ctx) : ctx_(std::move(ctx)) {
  init(socket);
}

ClientThread& ClientThread::init(SocketHandle socket) {
  Thread::init();
  nSocket = socket;
  return *this;
}

bool ClientThread::read_request(std::string& anfrage) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(kReadWindowMs);
  char buffer[500];
  for (;;) {
    int nError = 0;
    const long nBytes = SOCKETRECV(nSocket, buffer, sizeof buffer, 0, nError);
    if (nBytes > 0) {
      anfrage.append(buffer, static_cast<std::size_t>(nBytes));
      switch (request_progress(anfrage)) {
        case RequestProgress::kComplete:
          return true;
        case RequestProgress::kTooLarge:
          return false;
        case RequestProgress::kNeedMore:
          continue;
      }
    }
    if (nBytes == 0 || nError != kSocketWouldBlock) return true;  // peer done, or gone
    // Nothing waiting yet: a moment's patience, bounded, for the rest of the request.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return true;
    const int w = SOCKETWAIT(nSocket, static_cast<int>(left));
    if (w != kSocketOk && w != kSocketWouldBlock) return true;
  }
}

void ClientThread::execute() {
  std::string anfrage;
  if (!read_request(anfrage)) return;  // too large: no answer
  if (!anfrage.empty()) count(ctx_.requests);

  Request req = parse_request(anfrage);
  write_summary(request_summary(req));

  const Route route = route_request(req.url, ctx_.webpass);
  if (route.to_dispatcher && ctx_.dispatch) {
    Body body;
    try {
      body = ctx_.dispatch(req.oREQUEST, route.dispatch_path, SOCKETPEERADDRESS(nSocket));
    } catch (const std::exception& e) {
      // The dispatcher's failure must not take the process down; the request goes unanswered.
      std::fprintf(stderr, "ravelin: request failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "ravelin: request failed\n");
    }
    if (!body.empty()) antworten(body, true);
  }
  if (route.test_page) antworten(Body(std::string(kTestPage)), true);
}

ClientThread& ClientThread::antworten(const Body& body, bool ok) {
  answered_ = true;
  if (!body.file) {
    SOCKETSEND(nSocket, build_response(body.text, ok));
    return *this;
  }
  std::string head = response_head(body.length, ok);
  if (SOCKETSEND(nSocket, head) != static_cast<long>(head.size())) return *this;
  // The file in pieces: memory per connection stays one chunk, whatever the file's size.
  std::string chunk(kChunkBytes, '\0');
  std::uint64_t done = 0;
  while (done < body.length) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kChunkBytes, body.length - done));
    const std::size_t got = body.file->read_at(body.offset + done, chunk.data(), want);
    if (got == 0) return *this;  // the file shrank: the response ends short
    const std::string_view piece(chunk.data(), got);
    if (SOCKETSEND(nSocket, piece) != static_cast<long>(got))
      return *this;  // reader gone or stalled
    done += got;
  }
  SOCKETSEND(nSocket, "\r\n");
  return *this;
}

void ClientThread::atEnd() {
  if (!answered_) count(ctx_.refused);
  SOCKETSHUTDOWN(nSocket, 1);
  SOCKETCLOSE(nSocket);
  nSocket = 0;
  ctx_.clients->fetch_sub(1);
}

// ---------------------------------------------------------------------------------------------
// Listener thread

ServerThread::ServerThread(long port, ServerContext ctx) : ctx_(std::move(ctx)) { init(port); }

ServerThread::~ServerThread() {
  stop();
  if (started()) synchronize(0);  // a listener that could not bind ends by itself
}

ServerThread& ServerThread::init(long port) {
  Thread::init();
  nSocket = 0;
  nPort = port;
  return *this;
}

void ServerThread::atStart() {
  std::string why;
  nSocket = SOCKETCREATE(1, nPort, &why, ctx_.bind_address);
  SOCKETSETBLOCKINGMODE(nSocket, false);
  if (nSocket != 0) {
    SOCKETLISTEN(nSocket, kListenQueue);
    bound_port_ = SOCKETLOCALPORT(nSocket);
    setInterval(kPollHundredths);
  } else {
    const std::string on = ctx_.bind_address.empty() ? std::string() : " of " + ctx_.bind_address;
    std::fprintf(stderr, "ravelin: web server cannot listen on port %ld%s (%s)\n", nPort,
                 on.c_str(), why.c_str());
  }
  {
    std::lock_guard lk(start_mu_);
    at_start_done_ = true;
  }
  start_cv_.notify_all();
}

void ServerThread::execute() {
  const SocketHandle listening = nSocket;
  if (listening == 0) return;
  const SocketHandle nClientSocket = SOCKETACCEPT(listening);
  if (nClientSocket == 0) return;
  if (ctx_.clients->load() > kMaxClients - 1) {
    SOCKETCLOSE(nClientSocket);  // over the limit: not served, and not left open either
    count(ctx_.refused);
    return;
  }
  ctx_.clients->fetch_add(1);
  std::unique_ptr<Thread> client = std::make_unique<ClientThread>(nClientSocket, ctx_);
  if (!Thread::start_detached(client)) {
    // No thread to be had: give the unit back and drop the connection.
    client.reset();
    SOCKETCLOSE(nClientSocket);
    ctx_.clients->fetch_sub(1);
    count(ctx_.refused);
  }
}

void ServerThread::atEnd() { nSocket = 0; }

bool ServerThread::wait_started(int timeout_ms) {
  std::unique_lock lk(start_mu_);
  return start_cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms),
                            [this] { return at_start_done_; });
}

ServerThread& ServerThread::stop() {
  // Let a listener that is just starting finish binding, so that stop() sees its socket.
  if (started()) {
    std::unique_lock lk(start_mu_);
    start_cv_.wait(lk, [this] { return at_start_done_; });
  }
  const SocketHandle listening = nSocket;
  if (listening == 0) return *this;
  setInterval(std::nullopt);
  // The socket is closed only once the listener thread no longer uses it: closing it under a
  // running accept could hand the same descriptor number to someone else in between.
  synchronize(0);
  SOCKETCLOSE(listening);
  return *this;
}

}  // namespace ravelin
