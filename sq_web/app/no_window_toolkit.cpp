// The window backend of a build without one (the server program, RAVELIN_BUILD_GUI off): there
// is never a window to make, so main() always takes the headless toolkit. Links no toolkit.

#include "sq_web/app/command_line.h"
#include "sq_web/app/window_toolkit.h"

namespace ravelin {

std::unique_ptr<Toolkit> make_window_toolkit(int&, char**, std::string* why) {
  if (why) *why = "this build has no window";
  return nullptr;
}

std::string headless_help() { return std::string(kPosixHeadlessHelp); }

}  // namespace ravelin
