#pragma once
// The process's way of being asked to read config.ini again: SIGHUP on POSIX (systemctl reload),
// nothing on Windows, which has no such signal.

#include <functional>

namespace ravelin {

// Takes the requests from now on without serving them yet (SIGHUP would otherwise end the
// process): those that come during the start are served once watch_reload_requests runs.
// Idempotent.
void hold_reload_requests();

// From now on calls `reload` on a thread of its own each time the process is asked to read its
// settings again; requests that come while one runs are taken together into the next call.
// Once per process (the program's main); a second call is ignored.
void watch_reload_requests(std::function<void()> reload);

}  // namespace ravelin
