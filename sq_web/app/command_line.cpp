/*
 * Separates ravelin's own options from the rest of argv and builds the --help and --version texts.
 * parse_command_line rewrites argv in place, so the window toolkit sees only the arguments ravelin
 * did not claim. The help text joins a fixed option block, the headless paragraph supplied by the
 * caller, and one line per entry of the settings table.
 */
#include "sq_web/app/command_line.h"

#include <cstring>

#include "sq_web/state/settings_keys.h"

#ifndef RAVELIN_VERSION
// Both version macros fall back to "unknown" when the build does not define them.
#define RAVELIN_VERSION "unknown"
#endif
#ifndef FERROLIB_VERSION
#define FERROLIB_VERSION "unknown"
#endif

namespace ravelin {

// `kept` starts at 1 so argv[0] stays, and each unclaimed argument is copied down in its original
// order. For example, "ravelin -x --headless -y" leaves argv as "ravelin -x -y" and argc as 3.
CommandLine parse_command_line(int& argc, char** argv) {
  CommandLine cl;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0 || std::strcmp(a, "/?") == 0) {
      cl.help = true;
    } else if (std::strcmp(a, "--version") == 0) {
      cl.version = true;
    } else if (std::strcmp(a, "--check") == 0) {
      cl.check = true;
    } else if (std::strcmp(a, "--make-certificate") == 0) {
      cl.make_certificate = true;
    } else if (std::strcmp(a, "--headless") == 0) {
      cl.headless = true;
    } else if (std::strcmp(a, "--user") == 0) {
      // A missing or empty value sets the error without consuming the next argument, so an empty
      // value then falls through to `rest`. A later usage error overwrites an earlier one.
      if (i + 1 >= argc || argv[i + 1][0] == '\0') {
        cl.error = "--user needs a user name";
      } else {
        cl.user = argv[++i];
      }
    } else if (std::strcmp(a, "--dir") == 0) {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') {
        cl.error = "--dir needs a folder";
      } else {
        cl.dir = argv[++i];
      }
    } else if (std::strncmp(a, "--dir=", 6) == 0) {
      // Skips the six characters of "--dir=".
      cl.dir = a + 6;
      if (cl.dir.empty()) cl.error = "--dir needs a folder";
    } else {
      cl.rest.emplace_back(a);
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  // kept never exceeds the incoming argc, so this writes into the slot the caller's null occupied
  // or one before it.
  argv[argc] = nullptr;
  return cl;
}

std::string usage_text(std::string_view headless_help) {
  std::string t =
      "Usage: ravelin [--headless] [--dir DIR]\n"
      "       ravelin --check [--dir DIR] [--user NAME]\n"
      "       ravelin --make-certificate [--dir DIR]\n"
      "       ravelin --help | --version\n"
      "\n"
      "ravelin stands between one serial device and its operators: a small window with a send\n"
      "line, and a hidden web server with a browser panel. It reads config.ini (lines NAME|value,\n"
      "ended by CR LF) and serves web/ from the folder it is started in.\n"
      "\n"
      "  --dir DIR    run as if started in DIR (config.ini, web/ and files from there)\n"
      "  --check      show each setting's value and where it comes from, judge every value,\n"
      "               the device and the web port, open and write nothing; exit status 1 when\n"
      "               a start would stop\n"
      "  --user NAME  with --check: judge device and file access as that user (as root, the\n"
      "               folder's owner by default)\n"
      "  --make-certificate  write a self-signed certificate and its key for this host's names\n"
      "               (valid 825 days) into the files WEBCERT and WEBKEY name (else\n"
      "               ravelin-cert.pem and ravelin-key.pem), never over an existing file, and\n"
      "               print its SHA-256 fingerprint\n";
  t += headless_help;
  t += "  --version    the versions of ravelin and of the ferrolib built with it\n"
       "  --help       this text\n"
       "\n"
       "Settings (config.ini):\n";
  for (const SettingsKey& k : settings_keys()) {
    std::string name = k.name;
    // Pads each key name to 9 characters, or cuts it to 9, so the meanings line up in one column.
    name.resize(9, ' ');
    t += "  " + name + k.meaning + "\n";
  }
  return t;
}

std::string version_text() {
  return std::string("ravelin ") + RAVELIN_VERSION + "\nferrolib " + FERROLIB_VERSION +
         " (built with this ravelin)\n";
}

}  // namespace ravelin
