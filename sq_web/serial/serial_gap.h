#pragma once
// The read rule's quiet time, shared by every serial backend.

namespace ravelin {

// The longest quiet time a read waits for (the settings key GAP is capped to it), in ms.
inline constexpr long kMaxReadGapMs = 10000;

// Quiet time that ends a read once bytes flow: three character times (11 bits each), at least
// 20 ms.
int inter_character_gap_ms(long speed);

}  // namespace ravelin
