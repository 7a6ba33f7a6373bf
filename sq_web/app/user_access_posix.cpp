// Access as another user, judged from the owner, group and mode bits (access control lists
// are not read), and as this process's user by access(2).

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "sq_web/app/user_access.h"

namespace ravelin {

UserAccess::~UserAccess() = default;

namespace {

std::string missing_or(int err) {
  return err == ENOENT || err == ENOTDIR ? "does not exist" : std::string(strerror(err));
}

// The lowest port a user without privileges may listen on (Linux makes it a setting).
long unprivileged_port_start() {
  long start = 1024;
  std::ifstream in("/proc/sys/net/ipv4/ip_unprivileged_port_start");
  if (in >> start) return start;
  return 1024;
}

// Who besides `uid` may read the file, from its owner, group and mode bits.
std::string readers_besides(const std::string& path, uid_t uid, gid_t gid) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "";
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  if (st.st_mode & S_IROTH) return std::string("every user (mode ") + mode + ")";
  if (st.st_uid != uid && st.st_uid != 0 && (st.st_mode & S_IRUSR)) {
    const passwd* owner = ::getpwuid(st.st_uid);
    return "its owner " + (owner ? std::string(owner->pw_name) : std::to_string(st.st_uid));
  }
  if (!(st.st_mode & S_IRGRP)) return "";
  // The group reads it: harmless only when the group is the user's own and nobody else's.
  const group* g = ::getgrgid(st.st_gid);
  const std::string name = g ? g->gr_name : std::to_string(st.st_gid);
  const passwd* me = ::getpwuid(uid);
  bool others = st.st_gid != gid || !g;
  if (g)
    for (char** m = g->gr_mem; *m && !others; ++m)
      others = !me || std::strcmp(*m, me->pw_name) != 0;
  if (!others) {
    // Another user whose own group it is.
    ::setpwent();
    while (const passwd* p = ::getpwent())
      if (p->pw_gid == st.st_gid && p->pw_uid != uid) {
        others = true;
        break;
      }
    ::endpwent();
  }
  return others ? "the group " + name + " (mode " + mode + ")" : "";
}

class ProcessUser : public UserAccess {
 public:
  std::string who() const override { return "this user"; }
  std::string access_problem(const std::string& path, bool write) const override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return missing_or(errno);
    int mode = R_OK | (write ? W_OK : 0) | (S_ISDIR(st.st_mode) ? X_OK : 0);
    if (::access(path.c_str(), mode) != 0) return strerror(errno);
    return "";
  }
  // The bind itself tells; privileges may come from capabilities this check cannot see.
  std::string port_problem(long) const override { return ""; }
  std::string others_may_read(const std::string& path) const override {
    return readers_besides(path, ::geteuid(), ::getegid());
  }
};

class OtherUser : public UserAccess {
 public:
  OtherUser(std::string name, uid_t uid, gid_t gid, std::vector<gid_t> groups)
      : name_(std::move(name)), uid_(uid), gid_(gid), groups_(std::move(groups)) {}
  std::string others_may_read(const std::string& path) const override {
    return readers_besides(path, uid_, gid_);
  }
  std::string who() const override { return "user " + name_; }
  std::string access_problem(const std::string& path, bool write) const override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return missing_or(errno);
    if (uid_ == 0) return "";
    if (!may(st, true, write, S_ISDIR(st.st_mode))) return "Permission denied";
    // Every folder on the way must let the user through.
    std::string folder = path;
    while (true) {
      const size_t slash = folder.find_last_of('/');
      if (slash == std::string::npos) break;
      folder.resize(slash);
      struct stat dir {};
      if (::stat(folder.empty() ? "/" : folder.c_str(), &dir) == 0 && !may(dir, false, false, true))
        return "Permission denied on the way, at " + (folder.empty() ? "/" : folder);
      if (folder.empty()) break;
    }
    return "";
  }
  // The owner's, the group's or the others' bits, as the kernel picks them for this user.
  bool may(const struct stat& st, bool read, bool write, bool search) const {
    mode_t r = S_IROTH, w = S_IWOTH, x = S_IXOTH;
    if (st.st_uid == uid_) {
      r = S_IRUSR, w = S_IWUSR, x = S_IXUSR;
    } else {
      for (gid_t g : groups_)
        if (g == st.st_gid) r = S_IRGRP, w = S_IWGRP, x = S_IXGRP;
    }
    const mode_t need = (read ? r : 0) | (write ? w : 0) | (search ? x : 0);
    return (st.st_mode & need) == need;
  }

  std::string port_problem(long port) const override {
    const long start = unprivileged_port_start();
    if (uid_ == 0 || port >= start) return "";
    return "needs privileges: ports below " + std::to_string(start) +
           " are for root (or a "
           "program given CAP_NET_BIND_SERVICE)";
  }

 private:
  std::string name_;
  uid_t uid_;
  gid_t gid_;
  std::vector<gid_t> groups_;
};

}  // namespace

std::unique_ptr<UserAccess> make_user_access(const std::string& name, const std::string& dir,
                                             std::string* error) {
  const passwd* pw = nullptr;
  if (!name.empty()) {
    pw = ::getpwnam(name.c_str());
    if (!pw) {
      if (error) *error = "no user " + name + " on this machine";
      return nullptr;
    }
  } else if (::geteuid() == 0) {
    // root sees every file; the service runs as the folder's owner.
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && st.st_uid != 0) pw = ::getpwuid(st.st_uid);
  }
  if (!pw || pw->pw_uid == ::geteuid()) return std::make_unique<ProcessUser>();
  std::vector<gid_t> groups(64);
  int n = static_cast<int>(groups.size());
  if (::getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &n) < 0) {
    groups.resize(static_cast<size_t>(n));
    ::getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &n);
  }
  groups.resize(static_cast<size_t>(std::max(n, 0)));
  return std::make_unique<OtherUser>(pw->pw_name, pw->pw_uid, pw->pw_gid, std::move(groups));
}

}  // namespace ravelin
