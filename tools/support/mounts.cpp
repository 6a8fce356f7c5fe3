/*
** mounts.cpp: the mount table and the mounts known to break a shared table.
**
** A table is shared between machines through the family lock: every client
** must send its locks to the server and must read what the others wrote.
** NFS mounted with nolock, or with local_lock covering POSIX locks, keeps
** the locks on the client; SMB mounted with nobrl sends no byte-range locks;
** SMB with cache=loose, and GlusterFS without direct-io-mode=enable, serve
** reads from the client's cache. GlusterFS keeps the client's settings out
** of the kernel's mount table, so they are read from the mount's own .meta
** folder, which describes the client serving it.
*/
#include "mounts.h"

#include "json.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sstream>
#ifdef _WIN32
#include <fstream>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#endif

namespace cla {

namespace {

/* mountinfo writes space, tab, newline and backslash as \ooo. */
std::string unescape(const std::string &s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
        s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool parse_device(const std::string &s, unsigned &major, unsigned &minor) {
  size_t colon = s.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 >= s.size()) return false;
  char *end = nullptr;
  unsigned long a = std::strtoul(s.c_str(), &end, 10);
  if (end != s.c_str() + colon) return false;
  unsigned long b = std::strtoul(s.c_str() + colon + 1, &end, 10);
  if (*end != '\0' || a > UINT_MAX || b > UINT_MAX) return false;
  major = static_cast<unsigned>(a);
  minor = static_cast<unsigned>(b);
  return true;
}

std::vector<std::string> split(const std::string &s, char sep) {
  std::vector<std::string> parts;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, sep)) parts.push_back(cur);
  return parts;
}

/* The value of option `name` ("nolock" gives "", "cache=loose" gives
** "loose"); false when the option is absent. */
bool option(const std::string &opts, const std::string &name, std::string *value = nullptr) {
  for (const std::string &o : split(opts, ',')) {
    size_t eq = o.find('=');
    if (o.substr(0, eq) != name) continue;
    if (value) *value = eq == std::string::npos ? "" : o.substr(eq + 1);
    return true;
  }
  return false;
}

bool holds(const std::string &folder, const std::string &abs) {
  if (folder == "/") return !abs.empty() && abs[0] == '/';
  return abs.compare(0, folder.size(), folder) == 0 && (abs.size() == folder.size() || abs[folder.size()] == '/');
}

/* A protocol/client translator: "VOLUME-client-N". */
bool is_client_xlator(const std::string &name) {
  size_t dash = name.rfind("-client-");
  if (dash == std::string::npos || dash + 8 >= name.size()) return false;
  for (size_t i = dash + 8; i < name.size(); ++i)
    if (name[i] < '0' || name[i] > '9') return false;
  return true;
}

#ifndef _WIN32
/* At most `cap` bytes of a small text file (the mount table, a file a
** mount serves about itself); empty when it cannot be read. Opened without
** blocking, and only a regular file. */
std::string read_small(const std::string &path, size_t cap = 65536) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return "";
  std::string text;
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    char buf[4096];
    ssize_t got;
    while (text.size() < cap && (got = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(got));
  }
  ::close(fd);
  return text;
}

/* The translator names of the client's active graph, one per line, and for
** each connection to a brick its strict-locks option as "NAME/strict-locks=
** VALUE" (empty when it is not set). */
std::string graph_names(const std::string &folder) {
  std::string names, options;
  DIR *d = opendir(folder.c_str());
  if (!d) return names;
  int n = 0;
  while (const dirent *e = readdir(d)) {
    if (++n > 1000) break;
    const std::string name = e->d_name;
    names += name + "\n";
    if (is_client_xlator(name)) {
      std::string v = read_small(folder + "/" + name + "/options/strict-locks", 64);
      while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.pop_back();
      options += name + "/strict-locks=" + v + "\n";
    }
  }
  closedir(d);
  return names + options;
}

#endif

bool ends_with(const std::string &s, const std::string &tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string join(const std::vector<std::string> &v, const char *sep) {
  std::string s;
  for (size_t i = 0; i < v.size(); ++i) s += (i ? sep : "") + v[i];
  return s;
}

const char kLocksStay[] = "keeps its locks on this machine, so programs on other machines are not kept out";
const char kStaleReads[] = "serves reads from this machine's cache and misses other machines' writes";

std::string nfs_problem(const Mount &m) {
  std::vector<std::string> p;
  std::string v;
  if (option(m.super, "nolock") || option(m.options, "nolock"))
    p.push_back(std::string("NFS mounted with nolock ") + kLocksStay + ": remount without nolock");
  /* local_lock=flock keeps flock() locks local only; the table's locks are
  ** POSIX record locks. */
  else if (option(m.super, "local_lock", &v) && (v == "posix" || v == "all"))
    p.push_back("NFS mounted with local_lock=" + v + " " + kLocksStay + ": remount with local_lock=none");
  return join(p, "; ");
}

std::string smb_problem(const Mount &m) {
  std::vector<std::string> p;
  std::string v;
  if (option(m.super, "nobrl"))
    p.push_back("SMB mounted with nobrl sends no byte-range locks to the server, so programs on other machines "
                "are not kept out: remount without nobrl");
  if (option(m.super, "cache", &v) && v == "loose")
    p.push_back(std::string("SMB mounted with cache=loose ") + kStaleReads + ": remount with cache=strict");
  return join(p, "; ");
}

std::string gluster_problem(const Mount &m, const std::string &client) {
  std::vector<std::string> p;
  if (client.find("--direct-io-mode=") == std::string::npos) {
    p.push_back(client.empty() ? "GlusterFS: cannot tell whether the client was mounted with "
                                 "direct-io-mode=enable, without which it " +
                                     std::string(kStaleReads) + ": mount with -o direct-io-mode=enable"
                               : "GlusterFS mounted without direct-io-mode=enable " + std::string(kStaleReads) +
                                     ": mount with -o direct-io-mode=enable");
  } else {
    bool on = false;
    for (const char *v : {"enable", "on", "yes", "true"})
      if (client.find(std::string("--direct-io-mode=") + v) != std::string::npos) on = true;
    if (!on)
      p.push_back("GlusterFS mounted without direct-io-mode=enable " + std::string(kStaleReads) +
                  ": mount with -o direct-io-mode=enable");
  }
  /* The volume's name is what follows "server:/" in the source. */
  size_t colon = m.source.find(":/");
  std::string vol = colon == std::string::npos ? "VOLUME" : m.source.substr(colon + 2);
  bool strict_off = false;
  const std::vector<std::string> lines = split(client, '\n');
  for (const std::string &line : lines) {
    /* Each client-side cache, by its translator and the volume option that
    ** removes it: md-cache keeps file lengths, so another client's growing
    ** of a file goes unseen. */
    static const struct {
      const char *xl, *option;
    } kCaches[] = {{"write-behind", "write-behind"}, {"quick-read", "quick-read"}, {"md-cache", "stat-prefetch"}};
    for (const auto &c : kCaches) {
      if (ends_with(line, std::string("-") + c.xl))
        p.push_back(std::string("the GlusterFS volume caches on each client (performance.") + c.option +
                    "): gluster volume set " + vol + " performance." + c.option + " off");
    }
    size_t opt = line.find("/strict-locks=");
    if (opt != std::string::npos && is_client_xlator(line.substr(0, opt))) {
      const std::string v = line.substr(opt + 14);
      if (v != "on" && v != "yes" && v != "true" && v != "enable") strict_off = true;
    }
  }
  if (strict_off)
    p.push_back("the GlusterFS volume lets a client that lost its locks write on when it reconnects "
                "(client.strict-locks off): gluster volume set " + vol + " client.strict-locks on");
  return join(p, "; ");
}

} // namespace

std::vector<Mount> parse_mountinfo(const std::string &text) {
  std::vector<Mount> out;
  for (const std::string &line : split(text, '\n')) {
    std::vector<std::string> f;
    for (const std::string &w : split(line, ' '))
      if (!w.empty()) f.push_back(w);
    /* id parent major:minor root point options [optional...] - type source super */
    size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (f.size() < 7 || dash + 3 > f.size()) continue;
    Mount m;
    if (!parse_device(f[2], m.major, m.minor)) continue;
    m.root = unescape(f[3]);
    m.point = unescape(f[4]);
    m.options = f[5];
    m.fstype = unescape(f[dash + 1]);
    m.source = unescape(f[dash + 2]);
    m.super = dash + 3 < f.size() ? f[dash + 3] : "";
    out.push_back(m);
  }
  return out;
}

const Mount *mount_for(const std::vector<Mount> &mounts, unsigned major, unsigned minor, const std::string &abs) {
  const Mount *best = nullptr, *last = nullptr;
  for (const Mount &m : mounts) {
    if (m.major != major || m.minor != minor) continue;
    last = &m;
    if (holds(m.point, abs) && (!best || m.point.size() >= best->point.size())) best = &m;
  }
  return best ? best : last;
}

std::string mount_problem(const Mount &m, const std::string &client) {
  if (m.fstype == "nfs" || m.fstype == "nfs4") return nfs_problem(m);
  if (m.fstype == "cifs" || m.fstype == "smb3") return smb_problem(m);
  if (m.fstype == "fuse.glusterfs" || m.fstype == "glusterfs") return gluster_problem(m, client);
  return "";
}

std::string Storage::describe() const {
  if (!known) return "unknown (not in the mount table)";
  return mount.fstype + " " + mount.source + " on " + mount.point;
}

std::string Storage::warning(const std::string &path) const { return path + " lies on " + describe() + ": " + problem; }

void Storage::to_json(Json &j) const {
  if (!known) {
    j.null();
    return;
  }
  j.begin_object(true).key("type").str(mount.fstype).key("source").str(mount.source);
  j.key("mount_point").str(mount.point).key("problem");
  if (problem.empty())
    j.null();
  else
    j.str(problem);
  j.end_object();
}

#ifdef _WIN32
/* Windows keeps no mount table: where a table lies stays unknown (what a
** share needs is the server's business, see docs/sharing.md), unless a sample
** table is named (CLA_MOUNTINFO, for tests), in which every file lies on
** device 0:0. */
Storage storage_of(int, const std::string &path, const std::string &mountinfo) {
  Storage s;
  if (mountinfo.empty()) return s;
  std::ifstream in(mountinfo, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  std::vector<Mount> mounts = parse_mountinfo(text.str());
  const Mount *m = mount_for(mounts, 0, 0, path);
  if (!m) return s;
  s.known = true;
  s.mount = *m;
  s.problem = mount_problem(*m, "");
  return s;
}
#else
Storage storage_of(int fd, const std::string &path, const std::string &mountinfo) {
  Storage s;
  struct stat st {};
  if (fstat(fd, &st) != 0) return s;
  std::string abs = path;
  if (char *real = realpath(path.c_str(), nullptr)) {
    abs = real;
    std::free(real);
  }
  std::vector<Mount> mounts = parse_mountinfo(read_small(mountinfo, size_t{16} << 20));
  const Mount *m = mount_for(mounts, major(st.st_dev), minor(st.st_dev), abs);
  if (!m) return s;
  s.known = true;
  s.mount = *m;
  std::string client;
  if (m->fstype == "fuse.glusterfs" || m->fstype == "glusterfs") {
    /* .meta lies in the volume's root: a bind mount of a folder of it
    ** shows none, so ask a mount of the same client's root. */
    std::string root = m->point;
    if (m->root != "/")
      for (const Mount &o : mounts)
        if (o.major == m->major && o.minor == m->minor && o.root == "/") root = o.point;
    std::string cmdline = read_small(root + "/.meta/cmdline");
    if (!cmdline.empty()) client = cmdline + "\n" + graph_names(root + "/.meta/graphs/active");
  }
  s.problem = mount_problem(*m, client);
  return s;
}
#endif

Storage storage_of(int fd, const std::string &path) {
  const char *sample = std::getenv("CLA_MOUNTINFO");
#ifdef _WIN32
  return storage_of(fd, path, sample ? sample : "");
#else
  return storage_of(fd, path, sample && *sample ? sample : "/proc/self/mountinfo");
#endif
}

} // namespace cla
