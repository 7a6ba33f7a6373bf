#include "sq_web/serial/read_rule.h"

#include <algorithm>

namespace ravelin {

int remaining_ms(SerialClock::time_point deadline, SerialClock::time_point now) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

std::optional<std::string> read_by_rule(ReadSteps& steps, ReadState& state, int gap_ms,
                                        std::size_t max_bytes) {
  std::string got;
  if (max_bytes == 0) return got;
  auto result = [&got](StepResult r) -> std::optional<std::string> {
    if (r == StepResult::gone && got.empty()) return std::nullopt;
    return got;
  };
  StepResult r = steps.take(got, max_bytes);
  if (r == StepResult::gone) return result(r);
  // Only the first read after a send waits for an answer; later ones (the read that clears the
  // line before the next command) take what is there.
  const bool awaiting = state.awaiting_answer;
  state.awaiting_answer = false;
  if (got.empty()) {
    const auto deadline = state.sent_at + std::chrono::milliseconds(
                                              state.mode == 1 && awaiting ? state.timeout_ms : 0);
    r = steps.wait(got, max_bytes, remaining_ms(deadline, steps.now()), gap_ms);
    if (r == StepResult::gone || got.empty() || r == StepResult::quiet) return result(r);
  }
  while (got.size() < max_bytes) {
    r = steps.wait(got, max_bytes, gap_ms, gap_ms);
    if (r != StepResult::some) break;
  }
  return got;
}

}  // namespace ravelin
