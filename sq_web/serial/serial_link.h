#pragma once
// The serial link: every exchange with the device goes through here, logged in the message log.
// Callable from any thread; one exchange at a time on the port (module().exchange_mu).

#include <string>
#include <string_view>

#include "sq_web/state/exchange.h"
#include "sq_web/state/link_settings.h"

namespace ravelin {

// Bytes one read takes at most.
inline constexpr size_t kReadMax = 2000;

// Sends one command and returns the device's raw answer ("" when none came). "" sends the
// operator's send line, logged "LOC: " (origin LOC); any other text is logged "WEB: " and
// recorded with `origin` (START, WEB or POLL). Takes whatever the device sent beforehand off the
// line first (logged, then wiped with the log). Every finished exchange goes to the module's
// exchange observers.
std::string COM_SENDEN(std::string_view txt, Origin origin = Origin::web);

// The status frame's query with WATCH: the device's latest fitting status answer while it is
// answering and the answer is younger than `fresh_ms`, without an exchange (`*queried` false);
// otherwise COM_SENDEN("S=????", Origin::poll). Looked at under the exchange lock, so a frame that
// waited for another exchange takes that exchange's reading instead of querying again.
std::string status_poll(long fresh_ms, bool* queried = nullptr);

// Reads what the device has sent; logs it after "COM: " when not empty.
std::string COM_LESEN();

// Port health: start-up tells the link that the port is open and set up. From then on an
// exchange that finds the device gone, or the watch a few times a second (a hang-up on the line,
// the device file gone or replaced), marks the port lost, closes it and reopens it in the
// background with `settings` (every second, backing off to five; at once when a device appears
// behind the path); while it is lost, exchanges return "" at once without touching the port,
// unless a device is behind the path: then the exchange tries the reopen first. Every answer is
// judged against its command (judge_answer); after an exchange without a fitting answer, the next
// one first waits, up to the time-out, for what the device may still send late and takes it off
// the line. With `settings.watch_ms`, the link polls the device itself when nothing else has for
// that long (origin WATCH); with `settings.resend`, a reopen is followed by the last confirmed set
// command (origin RESEND).
// Before this call the link runs exchanges exactly as they come, whatever the reads return.
void port_opened(const LineSettings& settings);

// A reload's WATCH and RESEND (LineSettings::watch_ms, ::resend): the watch polls at the new
// interval from its next look, status frames share readings by it, and the next reopen resends
// by the new RESEND. Any thread; no effect before port_opened().
void change_watch(long watch_ms, bool resend);

// WATCH's interval in force, in milliseconds (0: off, also before port_opened()). Any thread.
long watch_interval();

// Quit: stops the reopen and closes the port (COM_CLOSE). True when the port is closed now, also
// when the link had already closed it after the device was lost.
bool close_port();

// Stops the background reopen without touching the port (the program ends without closing it).
void stop_port_watch();

}  // namespace ravelin
