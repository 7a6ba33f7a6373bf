#pragma once
// The read rule's quiet time, shared by every serial backend.

#include "sq_web/state/settings_keys.h"  // kMaxReadGapMs, the cap of GAP too

namespace ravelin {

// Quiet time that ends a read once bytes flow: three character times (11 bits each), at least
// 20 ms and at most kMaxReadGapMs.
int inter_character_gap_ms(long speed);

}  // namespace ravelin
