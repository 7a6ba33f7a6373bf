#pragma once
// The platform's window toolkit, as main() picks it: Qt Widgets on Linux, the plain Win32 dialog
// on Windows (the backend file is chosen in CMake).

#include <memory>

#include "sq_web/state/toolkit.h"

namespace ravelin {

// Made on the calling thread, which becomes the GUI thread. `argc` and `argv` are the program's
// own (a toolkit may take its options from them) and must outlive the toolkit.
std::unique_ptr<Toolkit> make_window_toolkit(int& argc, char** argv);

}  // namespace ravelin
