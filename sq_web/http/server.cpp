#include "sq_web/http/server.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "sq_web/http/file_response.h"
#include "sq_web/http/request.h"

namespace ravelin {
namespace {

void count(std::atomic<unsigned long long>* counter) {
  if (counter) counter->fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// One request on a connection worker

ClientThread::ClientThread(SocketHandle socket, const ServerContext& ctx, std::string anfrage,
                           Sender* sender)
    : nSocket(socket), anfrage_(std::move(anfrage)), ctx_(ctx), sender_(sender) {}

std::string ClientThread::client_address() const {
  std::string peer = socket_peer_address(nSocket);
  if (std::find(ctx_.trusted_proxies.begin(), ctx_.trusted_proxies.end(), peer) ==
      ctx_.trusted_proxies.end())
    return peer;
  std::string forwarded = forwarded_client(anfrage_);
  return forwarded.empty() ? peer : forwarded;
}

ClientThread& ClientThread::execute() {
  if (!anfrage_.empty()) count(ctx_.requests);
  tls_ = connection_is_tls(nSocket);
  // The parameters are read only under the secret: a stranger's request costs its path and the
  // summary line, whatever its query holds.
  Request req = parse_request(anfrage_, false);
  const Route route = route_request(req.url, ctx_.webpass);
  if (route.to_dispatcher) decode_parameters(req);
  SummaryWriter& console = ctx_.console ? *ctx_.console : SummaryWriter::process();
  console.post(request_summary(req, ctx_.webpass), !route.to_dispatcher);

  if (route.to_dispatcher && ctx_.dispatch) {
    Body body;
    try {
      body = ctx_.dispatch(req.oREQUEST, route.dispatch_path, client_address());
    } catch (const std::exception& e) {
      // The dispatcher's failure must not take the process down; the request goes unanswered.
      std::fprintf(stderr, "ravelin: request failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "ravelin: request failed\n");
    }
    if (!body.empty()) {
      if (std::optional<std::string> r = negotiated_response(body, anfrage_)) {
        if (tls_) r->insert(r->find("\r\n") + 2, "Referrer-Policy: no-referrer\r\n");
        answered_ = true;
        outbox_.add_text(std::move(*r));
        send_now();
      } else {
        antworten(body, true);
      }
    }
  }
  if (route.test_page) antworten(Body(std::string(kTestPage)), true);
  return *this;
}

ClientThread& ClientThread::antworten(const Body& body, bool ok) {
  answered_ = true;
  if (!body.file) {
    outbox_.add_text(build_response(body.text, ok, body.content_type, tls_));
  } else {
    // The file in pieces: memory per connection stays one piece, whatever the file's size.
    outbox_.add_text(response_head(body.length, ok, body.content_type, tls_));
    outbox_.add_source(body.file, body.offset, body.length);
    outbox_.add_text("\r\n");
  }
  send_now();
  return *this;
}

void ClientThread::send_now() {
  if (failed_ || outbox_.empty()) return;
  const std::size_t budget = sent_ < kWorkerSendBytes ? kWorkerSendBytes - sent_ : 0;
  if (outbox_.flush(nSocket, budget, sent_) == Outbox::Result::failed) {
    failed_ = true;  // reader gone, or the file shrank: the response ends here
    outbox_ = Outbox();
  }
}

ClientThread& ClientThread::atEnd() {
  if (!answered_) count(ctx_.refused);
  // What the socket did not take at once goes on without a slot; the sender closes it then.
  if (failed_ || outbox_.empty() || !sender_ || !sender_->hand(nSocket, std::move(outbox_)))
    connection_close(nSocket, true);
  nSocket = 0;
  return *this;
}

// ---------------------------------------------------------------------------------------------
// The four connection workers

class ConnectionPool {
 public:
  using Clock = PendingSet::Clock;
  // Requests waiting for a worker at most; the listener closes any beyond.
  static constexpr std::size_t kMaxQueued = 64;

  explicit ConnectionPool(const ServerContext& ctx)
      : ctx_(ctx), sender_(ctx.slow_reader_rule, ctx.slow_readers) {}

  ~ConnectionPool() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : workers_) t.join();
    sender_.stop();
  }

  // Starts up to `n` workers; the number running.
  std::size_t start(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      try {
        workers_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;
      }
    }
    return workers_.size();
  }

  // Queues a request that is in for the next free worker, to be taken before `deadline`; false
  // when no worker runs or the queue is full (the connection is still the caller's).
  bool push(PendingSet::Ready r) {
    {
      std::lock_guard lk(mu_);
      if (workers_.empty() || queue_.size() >= kMaxQueued) return false;
      queue_.push_back(std::move(r));
    }
    cv_.notify_one();
    return true;
  }

  // The requests that waited past their deadline, out of the queue: to be closed unanswered.
  std::vector<SocketHandle> expire(Clock::time_point now) {
    std::vector<SocketHandle> gone;
    std::lock_guard lk(mu_);
    std::erase_if(queue_, [&](const PendingSet::Ready& r) {
      if (r.deadline > now) return false;
      gone.push_back(r.handle);
      return true;
    });
    return gone;
  }

  Clock::time_point next_deadline() {
    std::lock_guard lk(mu_);
    auto t = Clock::time_point::max();
    for (const PendingSet::Ready& r : queue_) t = std::min(t, r.deadline);
    return t;
  }

 private:
  void work() {
    for (;;) {
      PendingSet::Ready r;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping, and nothing left
        r = std::move(queue_.front());
        queue_.pop_front();
        ctx_.clients->fetch_add(1);
      }
      ClientThread c(r.handle, ctx_, std::move(r.request), &sender_);
      c.execute();
      c.atEnd();
      ctx_.clients->fetch_sub(1);
    }
  }

  const ServerContext& ctx_;
  Sender sender_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<PendingSet::Ready> queue_;  // in the order of arrival
  bool stopping_ = false;
  std::vector<std::thread> workers_;  // written by start() before any push
};

// ---------------------------------------------------------------------------------------------
// Listener thread

ServerThread::ServerThread(long port, ServerContext ctx) : ctx_(std::move(ctx)) { init(port); }

ServerThread::~ServerThread() {
  stop();
  if (started()) synchronize(0);  // a listener that could not bind ends by itself
  pool_.reset();                  // the workers finish their requests; the sender closes
}

ServerThread& ServerThread::init(long port) {
  Thread::init();
  nSocket = 0;
  nPort = port;
  return *this;
}

void ServerThread::atStart() {
  std::string why;
  if (!ctx_.tls_cert.empty() || !ctx_.tls_key.empty()) {
    if (ctx_.tls_cert.empty() || ctx_.tls_key.empty())
      why = "HTTPS needs both WEBCERT and WEBKEY";
    else
      tls_ = TlsServer::load(ctx_.tls_cert, ctx_.tls_key, &why);
  }
  if (!why.empty()) {
    why = "web server cannot start HTTPS on port " + std::to_string(nPort) + ": " + why;
    std::fprintf(stderr, "ravelin: %s\n", why.c_str());
    std::lock_guard lk(start_mu_);
    listen_error_ = why;
    at_start_done_ = true;
    start_cv_.notify_all();
    return;
  }
  nSocket = SOCKETCREATE(1, nPort, &why, ctx_.bind_address);
  SOCKETSETBLOCKINGMODE(nSocket, false);
  if (nSocket != 0) {
    SOCKETLISTEN(nSocket, kListenQueue);
    bound_port_ = socket_local_port(nSocket);
    pool_ = std::make_unique<ConnectionPool>(ctx_);
    pool_->start(kMaxClients);
    setInterval(kPollHundredths);
  } else {
    // The OS step's own name adds nothing for the operator.
    if (why.rfind("bind: ", 0) == 0) why.erase(0, 6);
    const std::string on = ctx_.bind_address.empty() ? std::string() : " of " + ctx_.bind_address;
    why = "web server cannot listen on port " + std::to_string(nPort) + on + ": " + why;
    std::fprintf(stderr, "ravelin: %s\n", why.c_str());
  }
  {
    std::lock_guard lk(start_mu_);
    listen_error_ = why;
    at_start_done_ = true;
  }
  start_cv_.notify_all();
}

void ServerThread::refuse(SocketHandle h, bool orderly) {
  count(ctx_.refused);  // before the close, which the peer may see at once
  connection_close(h, orderly);
}

void ServerThread::summarise_empty() {
  // A connection closed without a byte is an empty request: its summary is the empty path and
  // the 60 blanks. Outside the web password, so a flood of them is held to the rate limit.
  SummaryWriter& console = ctx_.console ? *ctx_.console : SummaryWriter::process();
  console.post(request_summary(Request{}, ctx_.webpass), true);
}

PendingSet ServerThread::new_pending() {
  return PendingSet(kMaxPending, std::chrono::milliseconds(ClientThread::kReadWindowMs),
                    std::chrono::milliseconds(ClientThread::kSlotWaitMs),
                    [this](std::string_view request) { return needs_slot(request); });
}

bool ServerThread::needs_slot(std::string_view request) const {
  const Route route = route_request(request_path(request), ctx_.webpass);
  return route.to_dispatcher || route.test_page;
}

void ServerThread::close_unanswered(PendingSet::Ready r) {
  count(ctx_.requests);
  SummaryWriter& console = ctx_.console ? *ctx_.console : SummaryWriter::process();
  // Outside the web password: most of a flood's summaries are over the limit and never made.
  console.post_made([&] { return request_summary(parse_request(r.request, false), ctx_.webpass); },
                    true);
  refuse(r.handle, true);
}

void ServerThread::accept_all(SocketHandle listening) {
  // Every connection waiting, not one per run: otherwise a client re-opening idle connections
  // keeps the listen queue full and nobody else gets in. Each is read at once, so that one whose
  // request is in is ready before the next arrives and is never taken for a silent one; but no
  // more than kAcceptsPerRun in one go, so that a flood re-connecting as fast as it is closed
  // cannot keep the listener from the connections it already has.
  for (std::size_t n = 0; n < kAcceptsPerRun; ++n) {
    int error = kSocketOk;
    const SocketHandle h = socket_accept(listening, error);
    if (h == 0) {
      if (error == kSocketClosed) continue;  // gone before it was taken: the next may be fine
      // Out of descriptors: the connection stays queued and the socket stays readable, so
      // looking again at once would only fail again, as fast as the processor allows. The
      // listening socket rests a while; the connections already held are watched meanwhile,
      // and as they end their descriptors come back.
      if (error == kSocketNoDescriptors)
        accept_resume_ = PendingSet::Clock::now() + std::chrono::milliseconds(kAcceptRestMs);
      return;
    }
    if (tls_) {
      // A certificate replaced on disk is taken for the connections from now on.
      if (n == 0) {
        std::string why;
        if (tls_->reload_if_changed(&why))
          std::fprintf(stderr, "ravelin: web server certificate read again from %s\n",
                       ctx_.tls_cert.c_str());
        else if (!why.empty())
          std::fprintf(stderr, "ravelin: web server keeps its certificate: %s\n", why.c_str());
      }
      if (!tls_->attach(h)) {
        refuse(h);
        continue;
      }
    }
    const SocketHandle dropped = pending_.add(h, PendingSet::Clock::now());
    if (dropped != 0) refuse(dropped);
    read_from(h);
    start_ready();
  }
}

void ServerThread::read_from(SocketHandle h) {
  char buffer[16 * 1024];  // a large request in a few reads, each followed by a look at the whole
  for (;;) {
    int nError = 0;
    const long nBytes = connection_recv(h, buffer, sizeof buffer, nError);
    const bool more = nBytes > 0;
    const bool done = nBytes == 0 || (nBytes < 0 && nError != kSocketWouldBlock);
    const std::string_view got(buffer, more ? static_cast<std::size_t>(nBytes) : 0);
    if (!pending_.received(h, got, done, PendingSet::Clock::now())) {
      if (got.empty()) summarise_empty();  // ended without a byte (else: too large)
      refuse(h);
      return;
    }
    // Drained for now, the peer is done, or the request is in: whatever follows a complete
    // request stays unread, so a client pushing bytes cannot hold the listener here.
    if (!more || !pending_.is_sending(h)) return;
  }
}

void ServerThread::start_ready() {
  while (std::optional<PendingSet::Ready> r = pending_.take_slotless())
    close_unanswered(std::move(*r));
  while (std::optional<PendingSet::Ready> r = pending_.take_ready()) {
    const SocketHandle h = r->handle;
    if (!pool_ || !pool_->push(std::move(*r))) refuse(h);  // no worker, or too many waiting
  }
}

void ServerThread::execute() {
  using Clock = PendingSet::Clock;
  const SocketHandle listening = nSocket;
  if (listening == 0) return;
  // One run lasts one interval; within it the listener sleeps in poll() on its socket and the
  // connections still sending, so a connection is taken as it comes.
  const auto run_end = Clock::now() + std::chrono::milliseconds(kPollHundredths * 10);
  std::vector<SocketPollEntry> entries;
  for (;;) {
    const auto now = Clock::now();
    std::size_t silent = 0;
    const std::vector<SocketHandle> expired = pending_.expire(now, &silent);
    for (; silent > 0; --silent) summarise_empty();
    for (SocketHandle h : expired) refuse(h);
    if (pool_)
      for (SocketHandle h : pool_->expire(now)) refuse(h);  // waited for a worker in vain
    start_ready();
    if (now >= run_end) return;

    auto until = std::min(run_end, pending_.next_deadline());
    if (pool_) until = std::min(until, pool_->next_deadline());
    // The listening socket rests after running out of descriptors (see accept_all).
    const bool resting = now < accept_resume_;
    if (resting) until = std::min(until, accept_resume_);
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();

    const std::vector<SocketHandle> sending = pending_.sending();
    entries.assign(1, SocketPollEntry{resting ? 0 : listening, false});
    for (SocketHandle h : sending) entries.push_back(SocketPollEntry{h, false});
    const int ready = socket_poll(entries.data(), entries.size(),
                                  static_cast<int>(std::max<long long>(wait, 0)) + 1);
    if (ready < 0) return;  // try again next run
    if (ready == 0) continue;
    // The connections already held first: accepting may drop one of them and close it.
    for (std::size_t i = 1; i < entries.size(); ++i)
      if (entries[i].ready) read_from(entries[i].handle);
    if (entries[0].ready) accept_all(listening);
  }
}

void ServerThread::atEnd() {
  // Connections that never got a thread end with the listener.
  for (SocketHandle h : pending_.all()) refuse(h);
  pending_ = new_pending();
  nSocket = 0;
}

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

std::string listen_problem(long port, std::string_view address) {
  std::string why;
  SocketHandle h = SOCKETCREATE(1, port, &why, address);
  if (h == 0) {
    if (why.rfind("bind: ", 0) == 0) why.erase(0, 6);
    return why.empty() ? "cannot bind" : why;
  }
  const bool listens = SOCKETLISTEN(h, 1);
  SOCKETCLOSE(h);
  return listens ? "" : port_in_use_words(port);
}

}  // namespace ravelin
