// Windows has no signal that asks a program to read its settings again; a restart does it.
#include "sq_web/app/reload_request.h"

namespace ravelin {

void hold_reload_requests() {}

void watch_reload_requests(std::function<void()>) {}

}  // namespace ravelin
