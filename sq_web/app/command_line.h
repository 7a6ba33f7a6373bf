#pragma once
// ravelin's own command-line options. Without any, the program is exactly the one started by
// double-click: settings from the working directory, a window, no other output.

#include <string>
#include <string_view>
#include <vector>

namespace ravelin {

struct CommandLine {
  bool help = false;
  bool version = false;
  bool check = false;
  bool headless = false;
  bool make_certificate = false;  // --make-certificate
  std::string dir;                // --dir DIR: "" for the working directory
  std::string user;               // --user NAME (with --check): "" for the default
  std::vector<std::string> rest;  // not ours: the window toolkit's own options, or mistakes
  std::string error;              // a usage error ("--dir needs a folder"); "" when none
};

// Takes ravelin's options out of argv (argv[0] stays); whatever is not ours stays in argv, in
// order, for the window toolkit, and is also listed in `rest`. argv keeps its final null.
CommandLine parse_command_line(int& argc, char** argv);

// How --help describes --headless where the program ends on signals and finds out by itself
// whether there is a display (the window backends give their own: window_toolkit.h).
inline constexpr std::string_view kPosixHeadlessHelp =
    "  --headless   no window: message boxes become lines on standard error; ends on SIGTERM\n"
    "               or SIGINT (also chosen by itself when there is no display)\n";

// The --help text ("/?" too).
std::string usage_text(std::string_view headless_help = kPosixHeadlessHelp);

// "ravelin <version>" and the version of the ferrolib built with it.
std::string version_text();

}  // namespace ravelin
