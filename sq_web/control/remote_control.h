#pragma once
// The remote control as the web server calls it: applies a request's control command and returns
// the page it asks for. These read and change the module-wide state (status list, settings,
// message log) and talk to the device through the serial link; the pages themselves are built
// by the plain functions of pages.h.

#include <string>

#include "sq_web/control/health_pages.h"
#include "sq_web/core/assoc.h"
#include "sq_web/core/body.h"
#include "sq_web/state/exchange.h"

namespace ravelin {

// Applies the control command, then returns the body chosen by "cl": the mode keys page, the
// status frame, the regulator page or a file of web/ (paths that leave web/ are refused; a file
// comes back as a file body, read while it is sent). An empty body means no answer; that case
// adds "wrong request -> hide server " to the log. The log is shown on every call. Runs on
// connection threads, several at a time.
Body FERNSTEUERUNG(ASSOC& oREQUEST, const std::string& url);

// "set=mod" records "va" as the mode; "set=sq" records "va" as the set value and sends it to the
// device as "Q=" and four digits. Anything else does nothing.
void STEUERBEFEHL(const ASSOC& oREQUEST);

// A set value from elsewhere than a web request (MQTT): recorded as "sq" as `value` stands and
// sent as "Q=" and four digits with `origin`, exactly as "set=sq" does. The caller has checked
// the value.
void send_set_value(const std::string& value, Origin origin);

// An operator acknowledges the standing alarm from the web client this thread serves: "alarm" of
// the request names the alarm seen ("hi" or "lo"), so one that changed meanwhile is not
// acknowledged unseen. The first acknowledgement becomes a journal row of origin ALARM (command
// "hi acknowledged", the client's address, the reading with its unit when there is one) and, with
// MQTT, an event; a repeated or stale one changes nothing. True when this request acknowledged it.
bool acknowledge_alarm(const ASSOC& oREQUEST);

// What the health and metrics pages show, taken now.
HealthPageInput health_page_input();

// Queries the device once ("S=????"), logs reading and set value in percent and returns the
// status frame.
std::string DAT_FRAME();

// The exchange journal in memory as CSV: every entry, or with "since" (milliseconds since 1970,
// UTC) those that began later; with "limit" only the newest that many of them. The body is read
// from the journal's lines as it is sent, never built whole. No device exchange.
Body journal_page(const ASSOC& oREQUEST);

// The trend of the journal (memory and file) over the "span" seconds up to now (1 to 86400;
// without it, or when it is not a number, 600) in "px" columns (1 to 4000; otherwise 600), as
// trend_json(). No device exchange.
std::string trend_page(const ASSOC& oREQUEST);

// The mode keys page with the key of the current mode lit.
std::string MODKEYS();

}  // namespace ravelin
