#pragma once
// The toolkit without a window, for running as a service or where there is no display.
//
// Message boxes become one line each on the error stream, "[<title>] <text>" (the title
// "ravelin" when the program gives none), and take the only answer they have (OK) at once. The
// log control's updates go nowhere (the log text itself is still kept by the message log); the
// send line is always empty and the button does nothing. The event loop runs until the process
// is told to end (SIGTERM or SIGINT) and then leaves like Escape: the listener is stopped and
// the process ends with status 0.

#include <cstdio>
#include <functional>
#include <memory>

#include "sq_web/state/toolkit.h"

namespace ravelin {

// Installs the SIGTERM and SIGINT handlers at once, so that a signal that comes during start-up
// ends the loop as soon as it begins. Message lines go to `err` (texts in Windows-1252 are
// written as UTF-8). `on_loop`, if given, is called as the event loop begins (start-up is done:
// a service manager hears that the service runs). One headless toolkit per process.
std::unique_ptr<Toolkit> make_headless_toolkit(std::FILE* err = stderr,
                                               std::function<void()> on_loop = {});

// Ends the headless event loop as SIGTERM does; safe from any thread (the service manager's
// stop request) and from a signal handler.
void end_headless_loop();

}  // namespace ravelin
