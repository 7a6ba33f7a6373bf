// Fuzzes the set of connections still sending their request: the input is a script of arrivals,
// received pieces, hang-ups, passing time and slots coming free. Whatever the script, the set
// stays within its bound, and every connection leaves it exactly once (dropped, expired, refused
// or handed on, with a slot or without) with the bytes it sent.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "sq_web/http/pending.h"

using ravelin::PendingSet;
using ravelin::SocketHandle;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr std::size_t kCap = 5;
  // Requests beginning with "x" need no slot.
  PendingSet set(kCap, std::chrono::milliseconds(1000), std::nullopt,
                 [](std::string_view request) { return !request.starts_with('x'); });
  auto now = PendingSet::Clock::time_point{} + std::chrono::hours(1);
  std::map<SocketHandle, std::string> inside;  // what each connection in the set has sent
  SocketHandle next = 1;
  auto leave = [&](SocketHandle h) {
    if (inside.erase(h) != 1) __builtin_trap();  // left twice, or never came
  };
  size_t i = 0;
  while (i < size) {
    const uint8_t op = data[i++];
    switch (op % 5) {
      case 0: {  // a connection arrives
        const SocketHandle h = next++;
        const SocketHandle dropped = set.add(h, now);
        if (dropped != 0) leave(dropped);
        inside[h] = "";
        break;
      }
      case 1: {  // bytes for one of them
        if (inside.empty() || i >= size) break;
        auto it = inside.begin();
        std::advance(it, data[i++] % inside.size());
        const size_t n = i < size ? data[i++] % 64 : 0;
        const size_t take = n < size - i ? n : size - i;
        const std::string bytes(reinterpret_cast<const char*>(data + i), take);
        i += take;
        const bool done = (op & 0x80) != 0;
        const SocketHandle h = it->first;
        it->second += bytes;
        if (!set.received(h, bytes, done, now)) leave(h);
        break;
      }
      case 2: {  // time passes
        now += std::chrono::milliseconds((op >> 3) * 40);
        // Those counted silent are exactly those that sent nothing.
        std::size_t silent = 0, sent_nothing = 0;
        for (SocketHandle h : set.expire(now, &silent)) {
          auto it = inside.find(h);
          if (it != inside.end() && it->second.empty()) ++sent_nothing;
          leave(h);
        }
        if (silent != sent_nothing) __builtin_trap();
        break;
      }
      case 3: {  // a slot comes free, or the listener closes a request that needs none
        const bool slotless = (op & 0x80) != 0;
        auto ready = slotless ? set.take_slotless() : set.take_ready();
        if (!ready) break;
        if (slotless && !ready->request.starts_with('x')) __builtin_trap();
        auto it = inside.find(ready->handle);
        if (it == inside.end()) __builtin_trap();
        // A request handed on is what was sent, or the part of it that completed the head and
        // body (bytes after that stay unread, as on a socket); never anything else.
        if (it->second.compare(0, ready->request.size(), ready->request) != 0) __builtin_trap();
        leave(ready->handle);
        break;
      }
      case 4:
        (void)set.sending();
        (void)set.next_deadline();
        break;
    }
    if (set.size() > kCap || set.size() != inside.size()) __builtin_trap();
  }
  return 0;
}
