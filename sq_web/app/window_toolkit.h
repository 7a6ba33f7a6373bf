#pragma once
// The platform's window toolkit, chosen by CMake: Qt 6 Widgets (qt_toolkit.cpp) or Win32
// (win32_toolkit.cpp). main() asks for it first and falls back to the headless toolkit.

#include <memory>
#include <string>

#include "sq_web/state/toolkit.h"

namespace ravelin {

// Sets up the toolkit for this process and returns it; it owns whatever the toolkit needs for
// the whole run (Qt's application object). The toolkit may take its own options out of
// argc/argv (Qt's "-platform offscreen"); argc and argv must outlive the toolkit. Returns null
// when no display can be had, with a short reason in `why` (if given); then the process is
// left as it was. Call once, on the thread that will run the event loop.
std::unique_ptr<Toolkit> make_window_toolkit(int& argc, char** argv, std::string* why);

// The --help lines for --headless on this system.
std::string headless_help();

}  // namespace ravelin
