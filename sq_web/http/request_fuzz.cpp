// Fuzzes the request parsing with any received bytes: it must never crash, read out of bounds or
// take apart a request inconsistently.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sq_web/core/text.h"
#include "sq_web/http/pending.h"
#include "sq_web/http/request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  ravelin::Request r = ravelin::parse_request(in);
  // Decoding never grows a text, so nothing decoded is longer than what came in.
  if (r.url.size() > size || r.getdata.size() > size || r.postdata.size() > size) __builtin_trap();
  if (r.zeile1.find('\r') != std::string::npos) __builtin_trap();
  // Routing reads the path alone, and must see the very path the whole parse gives.
  if (ravelin::request_path(in) != r.url) __builtin_trap();
  (void)ravelin::request_summary(r);
  (void)ravelin::route_request(r.url, in.substr(0, size % 7));
  (void)ravelin::request_progress(in);
  (void)ravelin::DECODE_POSTSTRING(ravelin::URL_DECODE(in));
  (void)r.oREQUEST.dump();

  // The same bytes as a connection delivers them, in receives of up to 500, through the set
  // that holds connections until their request is in: what it hands on is a prefix of them.
  ravelin::PendingSet pending(2, std::chrono::milliseconds(1000));
  const auto t0 = ravelin::PendingSet::Clock::time_point{};
  pending.add(1, t0);
  bool refused = false;
  for (size_t at = 0; at < size && !refused; at += 500)
    refused = !pending.received(1, in.substr(at, 500), false, t0);
  if (!refused) {
    if (pending.expire(t0 + std::chrono::seconds(1)).size() > 1) __builtin_trap();
    if (auto ready = pending.take_ready()) {
      if (!in.starts_with(ready->request)) __builtin_trap();
      (void)ravelin::parse_request(ready->request);
    }
  }
  return 0;
}
