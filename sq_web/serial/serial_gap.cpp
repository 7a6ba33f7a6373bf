/*
 * Turns a line speed into the read's quiet gap, in whole milliseconds.
 */
#include "sq_web/serial/serial_gap.h"

#include <algorithm>

namespace ravelin {

int inter_character_gap_ms(long speed) {
  // Zero or negative speeds get the 20 ms floor and avoid dividing by zero.
  if (speed <= 0) return 20;
  // Three 11-bit characters rounded up to whole ms: 9600 gives 4, which is then raised to 20.
  long ms = (3 * 11 * 1000 + speed - 1) / speed;
  return static_cast<int>(std::clamp(ms, 20L, kMaxReadGapMs));
}

}  // namespace ravelin
