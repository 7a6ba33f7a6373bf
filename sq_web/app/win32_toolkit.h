#pragma once
// The toolkit on plain Win32: a modeless dialog with the three controls, driven by the program's
// own message loop on the calling (GUI) thread.
//
// The window's client area is 200 x 179 pixels. Its controls carry these dialog item ids (tests
// find them with GetDlgItem); the program's icon is the resource kIconId.

#include <memory>

#include "sq_web/state/toolkit.h"

namespace ravelin {

inline constexpr int kSendLineId = 101;  // oSLE1
inline constexpr int kLogId = 102;       // oMLE1
inline constexpr int kButtonId = 103;    // oBT1
inline constexpr int kIconId = 4001;

std::unique_ptr<Toolkit> make_win32_toolkit();

}  // namespace ravelin
