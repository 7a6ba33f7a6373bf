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
  // Only the first read after a send waits for an answer, and only it may end on a complete one;
  // later ones (the read that clears the line before the next command) take what is there.
  const bool awaiting = state.awaiting_answer;
  state.awaiting_answer = false;
  const AnswerEnd expected = std::move(state.expected);
  state.expected = {};
  state.ended_early = false;
  state.last_byte_at.reset();
  if (max_bytes == 0) return got;
  const bool may_end_early = awaiting && static_cast<bool>(expected.complete);
  // While a complete answer may still come, no more than its length is asked for: a wait that
  // ends on a byte count then returns with it, and whatever follows stays on the line.
  auto limit = [&] {
    return may_end_early && got.size() < expected.length ? std::min(max_bytes, expected.length)
                                                         : max_bytes;
  };
  // Runs one step and notes when its bytes came: at once for a wait that returns with them, a
  // gap before its end for one that returns only on a quiet line.
  auto step = [&](auto&& run) {
    const std::size_t before = got.size();
    const StepResult r = run();
    if (got.size() > before)
      state.last_byte_at =
          steps.now() - std::chrono::milliseconds(r == StepResult::quiet ? gap_ms : 0);
    return r;
  };
  auto complete = [&] {
    state.ended_early = may_end_early && !got.empty() && expected.complete(got);
    return state.ended_early;
  };
  auto result = [&got](StepResult r) -> std::optional<std::string> {
    if (r == StepResult::gone && got.empty()) return std::nullopt;
    return got;
  };
  StepResult r = step([&] { return steps.take(got, limit()); });
  if (r == StepResult::gone) return result(r);
  if (complete()) return got;
  if (got.empty()) {
    const auto deadline = state.sent_at + std::chrono::milliseconds(
                                              state.mode == 1 && awaiting ? state.timeout_ms : 0);
    r = step([&] { return steps.wait(got, limit(), remaining_ms(deadline, steps.now()), gap_ms); });
    if (r == StepResult::gone || got.empty()) return result(r);
    if (complete() || r == StepResult::quiet) return got;
  }
  while (got.size() < max_bytes) {
    r = step([&] { return steps.wait(got, limit(), gap_ms, gap_ms); });
    if (complete() || r != StepResult::some) break;
  }
  return got;
}

}  // namespace ravelin
