#pragma once
// What tells one serial device from another behind the same path, as Linux tells it without
// opening anything: a re-plug may give /dev/ttyUSB0 to another adapter, and a pseudo-terminal's
// number goes to the next program that asks for one.

#include <sys/types.h>

#include <string>

namespace ravelin {

// Words that name the character device `rdev`, owned by `uid`:
//   a USB adapter:      "usb 0403:6001 serial A10K3X2Q" ("usb 0403:6001 at 1-2" without a
//                       serial number: then the socket it is plugged into)
//   a pseudo-terminal:  "pseudo-terminal of devsim, uid 1000" (the program that holds its other
//                       end; its number is left out, since numbers are handed out again)
//   anything else:      "char 4:64, uid 0"
// `sys` and `proc` are where sysfs and procfs are mounted (tests give folders of their own).
std::string describe_device(dev_t rdev, uid_t uid, const std::string& sys = "/sys",
                            const std::string& proc = "/proc");

// The USB part for a device folder of sysfs (its realpath): walks up to the USB device that holds
// the idVendor and idProduct files; "" when none does.
std::string usb_description(const std::string& device_dir);

// For a path such as /dev/ttyUSB0: the link in `by_id` (/dev/serial/by-id) that leads to the same
// device, which stays the same across re-plugs; "" when there is none or `device` already is
// such a link.
std::string stable_device_name(const std::string& device,
                               const std::string& by_id = "/dev/serial/by-id");

}  // namespace ravelin
