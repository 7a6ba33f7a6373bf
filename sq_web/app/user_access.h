#pragma once
// Whether the user a start runs as may use a file, a device or a web port: `ravelin --check`
// judges for that user (`--user NAME`, or the folder's owner when run as root) without becoming
// it and without opening anything. One backend per system (user_access_posix.cpp,
// user_access_win32.cpp).

#include <memory>
#include <string>

namespace ravelin {

class UserAccess {
 public:
  virtual ~UserAccess();
  // Who is judged, for messages: "this user" or "user ravelin".
  virtual std::string who() const = 0;
  // "" when the user may read `path` (and write it, with `write`); else a few words why. A
  // folder needs search permission too. A path that does not exist is "does not exist".
  virtual std::string access_problem(const std::string& path, bool write) const = 0;
  // "" when the user may listen on TCP `port` as far as privileges go; else why.
  virtual std::string port_problem(long port) const = 0;
  // "" when nobody but the user (and the administrator) may read `path`; else who else may, in a
  // few words ("every user (mode 0644)"). For a private key. "" where the system cannot tell.
  virtual std::string others_may_read(const std::string& /*path*/) const { return ""; }
};

// The judge for user `name` ("" for this process's user, or, when the process runs as root,
// the owner of `dir` unless that is root too). Null with `error` set for an unknown user, or
// where the system cannot judge for another user.
std::unique_ptr<UserAccess> make_user_access(const std::string& name, const std::string& dir,
                                             std::string* error);

}  // namespace ravelin
