#pragma once
// Details of the Win32 backend that its tests look at.

#include <windows.h>

#include <string>

#include "sq_web/serial/port_table.h"

namespace ravelin {

// Fills `dcb` with the given line parameters, binary mode and no handshake of any kind (no
// RTS/CTS, DSR/DTR or XON/XOFF flow control; DTR and RTS simply raised). False for a parameter
// no port takes.
bool make_line_settings(DCB& dcb, long speed, char parity, int data_bits, int stop_bits);

}  // namespace ravelin
