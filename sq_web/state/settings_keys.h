#pragma once
// Every key ravelin reads from config.ini, with the default it takes when the file has none.
// `--check` reports them all and calls any other name unknown, so a new key belongs here.
//
// The settings list finds a key by the first name that *begins with* it: a new key must not
// begin with an existing key's name, and no existing key may begin with it (settings_keys_test
// holds the table to that).

#include <span>

namespace ravelin {

struct SettingsKey {
  const char* name;
  const char* default_value;  // as the program passes it on; "" for "not set"
  const char* meaning;        // one line for --check and --help
  bool number;                // the value is read with the text-to-number rule
  bool secret;                // --check shows only whether it is set
};

std::span<const SettingsKey> settings_keys();

}  // namespace ravelin
