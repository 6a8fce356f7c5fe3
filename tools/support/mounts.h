/*
** mounts.h: which file system a table lies on, read from the system's mount
** table, and whether it is mounted in a way known to break the family lock
** between machines (locks kept on the client, or client caches that hide
** other machines' writes).
*/
#ifndef CLA_MOUNTS_H
#define CLA_MOUNTS_H

#include <string>
#include <vector>

namespace cla {

class Json;

/* One line of a mountinfo table, its escapes (\040 ...) decoded. */
struct Mount {
  unsigned major = 0, minor = 0; /* the device, as stat reports it */
  std::string root;              /* the folder of the file system mounted */
  std::string point;             /* where it is mounted */
  std::string options;           /* per-mount options ("rw,relatime") */
  std::string fstype;            /* "ext4", "nfs4", "fuse.glusterfs" ... */
  std::string source;            /* "/dev/sda1", "server:/export" ... */
  std::string super;             /* the file system's own options */
};

/* Every well-formed line of a mountinfo text; other lines are skipped. */
std::vector<Mount> parse_mountinfo(const std::string &text);

/* The mount of device major:minor that holds the absolute path `abs`: of
** the entries of that device, the one with the longest mount point that is
** a folder of `abs` (of two on the same point the later, which hides the
** earlier); the last entry of the device when none holds `abs`. Null when no
** entry has that device. */
const Mount *mount_for(const std::vector<Mount> &mounts, unsigned major, unsigned minor,
                       const std::string &abs);

/* What makes the mount unsafe for a table shared between machines, as one
** sentence with its fix; empty when nothing is known to be wrong. For
** GlusterFS, `client` is what the client says about itself: its command
** line (the mount's .meta/cmdline) and the names of the translators it runs
** (.meta/graphs/active), one per line; empty when the mount said nothing. */
std::string mount_problem(const Mount &m, const std::string &client);

/* The file system a table's data file lies on. */
struct Storage {
  bool known = false; /* the mount table named it */
  Mount mount;
  std::string problem; /* mount_problem, empty when none */
  /* "nfs4 server:/export on /mnt/data", or why it is unknown. */
  std::string describe() const;
  /* "PATH lies on DESCRIPTION: PROBLEM", the one line a command warns with. */
  std::string warning(const std::string &path) const;
  /* As a JSON value: {"type", "source", "mount_point", "problem"}, or null
  ** when unknown. */
  void to_json(Json &j) const;
};

/* For the open data file fd named `path`: reads the mount table at
** `mountinfo` (the system's own by default) and, for GlusterFS, what the
** mount says about its client. */
Storage storage_of(int fd, const std::string &path, const std::string &mountinfo);

/* The same with the system's mount table, or the file the environment
** variable CLA_MOUNTINFO names (tests give a sample table there, so that
** what they print does not depend on the machine). */
Storage storage_of(int fd, const std::string &path);

} // namespace cla

#endif /* CLA_MOUNTS_H */
