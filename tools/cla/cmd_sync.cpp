/*
** cmd_sync.cpp: "cla sync", a live copy of tables in an SQLite database or
** in PostgreSQL while other programs keep writing them. Each round compares
** every slot with the digest the target holds for it and applies what
** changed in one target transaction (sync/table_sync.h); --follow goes on
** round after round, woken by the data file's change events where the
** system has them for the file system, else every --interval seconds.
*/
#include "cla_tool.h"
#include "cli.h"
#include "codepage.h"
#include "export_plan.h"
#include "mounts.h"
#include "progress.h"
#include "table_sync.h"
#include "target.h"
#include "values.h"

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#ifdef __linux__
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>
#endif

namespace cla {

namespace {

const char kHelp[] =
    "Usage: cla sync TABLE... --to TARGET [options]\n"
    "\n"
    "Keep a live copy of each TABLE in an SQLite database or in PostgreSQL\n"
    "while other programs go on writing the table.\n"
    "\n"
    "Options:\n"
    "      --to TARGET       an SQLite database file (created when missing), or a\n"
    "                        PostgreSQL connection string: 'postgresql://HOST/DB'\n"
    "                        or 'host=HOST dbname=DB'. The password comes from\n"
    "                        PGPASSWORD, the password file or a service file; a\n"
    "                        string holding one is refused\n"
    "      --once            one round, then end (the default)\n"
    "      --follow          round after round until SIGINT or SIGTERM, which end\n"
    "                        it after the round in flight\n"
    "      --interval S      seconds between rounds where change events are not\n"
    "                        to be had (network file systems; default 1)\n"
    "      --table NAME      the target table's name (one TABLE only; default the\n"
    "                        file's name in lower case, as for 'cla export')\n"
    "      --encoding CP     character set of the text (default cp437), as for\n"
    "                        'cla export'\n"
    "      --replace         replace a target table of the same name that has other\n"
    "                        columns or was not made by cla sync\n"
    "      --verbose         one line per round: rows inserted, updated, deleted,\n"
    "                        the lag behind the change that woke the round and\n"
    "                        the time the round took\n"
    "  -h, --help            show this help\n"
    "\n"
    "The first round creates the table with the columns and values of 'cla\n"
    "export --record-number' (-f sqlite for SQLite, -f pgcopy for PostgreSQL),\n"
    "the record number _record as primary key and an index per key, and copies\n"
    "every live record in one transaction. Each later round reads the data file\n"
    "without the lock, compares each slot with the digest the target keeps for\n"
    "it in the table _cla_sync_slots, reads the slots that differ again under\n"
    "the table's lock and applies the inserts, updates and deletes with their\n"
    "digests in one transaction: a sync stopped at any moment, even killed,\n"
    "goes on where the target stands. A target that goes away (a restarted\n"
    "server) is tried again with growing pauses. A slot that cannot be read is\n"
    "reported and left out, as the export leaves it out; a data file replaced\n"
    "by another is opened anew and compared whole.\n"
    "\n"
    "Exit status: 0; 1 when a round failed (the target holds what the last\n"
    "whole round left) or, with --once, a slot could not be read; 2 on bad usage.\n";

volatile std::sig_atomic_t g_stop = 0;

extern "C" void on_stop(int) { g_stop = 1; }

void catch_stops() {
#ifdef _WIN32
  std::signal(SIGINT, on_stop);
  std::signal(SIGTERM, on_stop);
#else
  /* Calls in flight (the target's) go on after the signal: the round is
  ** finished, then the loop ends. Only the wait between rounds is cut. */
  struct sigaction sa {};
  sa.sa_handler = on_stop;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
#endif
}

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

/* Sleeps up to `s` seconds, less when asked to stop. */
void pause_for(double s) {
  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
  while (!g_stop && Clock::now() < until)
    std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(50)));
}

#ifdef __linux__
/* File systems whose change events do not show other machines' writes. */
bool events_local(const Storage &s) {
  if (!s.known) return false;
  const std::string &t = s.mount.fstype;
  for (const char *net : {"nfs", "nfs4", "cifs", "smb3", "smbfs", "9p", "ceph", "afs", "glusterfs", "lustre", "gfs2",
                          "ocfs2", "gpfs", "beegfs", "virtiofs"})
    if (t == net) return false;
  return t.rfind("fuse", 0) != 0;
}
#endif

/*
** Wakes the loop when a data file changes: an inotify watch on the folder
** of each data file (a folder watch also sees a file renamed over the
** table), events about other names ignored. Where there are none to be
** had, wait() is a plain pause of the interval.
*/
class Waker {
public:
  Waker(const std::vector<std::unique_ptr<sync::TableSync>> &syncs, double interval) : interval_(interval) {
#ifdef __linux__
    bool all_local = true;
    for (const auto &s : syncs) all_local = all_local && events_local(storage_of(s->table().pd.hfile, s->path()));
    if (!all_local) return;
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return;
    for (const auto &s : syncs) {
      /* Where the file itself lies: a symbolic link's folder sees no
      ** event when the file it names is written. */
      std::string p = s->path();
      if (char *real = ::realpath(p.c_str(), nullptr)) {
        p = real;
        std::free(real);
      }
      const size_t slash = p.find_last_of('/');
      const std::string dir = slash == std::string::npos ? "." : p.substr(0, slash == 0 ? 1 : slash);
      names_.push_back(slash == std::string::npos ? p : p.substr(slash + 1));
      if (inotify_add_watch(fd_, dir.c_str(),
                            IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_ATTRIB | IN_DELETE) < 0) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
    }
#else
    (void)syncs;
#endif
  }
  ~Waker() {
#ifdef __linux__
    if (fd_ >= 0) ::close(fd_);
#endif
  }
  Waker(const Waker &) = delete;
  Waker &operator=(const Waker &) = delete;

  bool events() const { return fd_ >= 0; }

  /* Until a data file changes, or the interval passes where events are not
  ** to be had; with events a pass is still made every half minute, for
  ** writes no event shows (through a memory mapping, say). The moment the
  ** change was noticed, for the lag. */
  Clock::time_point wait() {
#ifdef __linux__
    if (fd_ >= 0) {
      if (drain()) return Clock::now(); /* changed while the last round ran */
      const auto until = Clock::now() + std::chrono::seconds(30);
      while (!g_stop && Clock::now() < until) {
        struct pollfd p {fd_, POLLIN, 0};
        const int r = ::poll(&p, 1, 1000);
        if (r > 0 && drain()) return Clock::now();
      }
      return Clock::now();
    }
#endif
    pause_for(interval_);
    return Clock::now();
  }

private:
#ifdef __linux__
  /* Reads every queued event; true when one was about a data file. */
  bool drain() {
    bool hit = false;
    alignas(struct inotify_event) char buf[8192];
    for (;;) {
      const ssize_t got = ::read(fd_, buf, sizeof buf);
      if (got <= 0) break;
      for (size_t at = 0; at + sizeof(struct inotify_event) <= static_cast<size_t>(got);) {
        const auto *ev = reinterpret_cast<const struct inotify_event *>(buf + at);
        at += sizeof(struct inotify_event) + ev->len;
        if (ev->mask & IN_Q_OVERFLOW) hit = true;
        if (ev->len == 0) continue;
        const std::string name(ev->name);
        for (const auto &n : names_) hit = hit || n == name;
      }
    }
    return hit;
  }
#endif
  double interval_;
  int fd_ = -1;
  std::vector<std::string> names_;
};

/* The progress bar of a first copy (shown only on a terminal). */
class Bar : public sync::CopyProgress {
public:
  void start(uint64_t total) override { bar_ = std::make_unique<Progress>("sync", total); }
  void update(uint64_t done) override { bar_->update(done); }
  void finish() override { bar_.reset(); }

private:
  std::unique_ptr<Progress> bar_;
};

std::string secs(double s) {
  char b[32];
  std::snprintf(b, sizeof b, "%.3f", s);
  return b;
}

} // namespace

int run_sync(const std::vector<std::string> &args) {
  ParsedArgs p = parse_args(args, {{"to", 0, true},
                                   {"once", 0, false},
                                   {"follow", 0, false},
                                   {"interval", 0, true},
                                   {"table", 0, true},
                                   {"encoding", 0, true},
                                   {"replace", 0, false},
                                   {"verbose", 0, false}});
  if (p.help) {
    std::cout << kHelp;
    return 0;
  }
  if (p.positional.empty()) usage_error("missing TABLE");
  if (!p.has("to") || p.get("to").empty()) usage_error("missing --to TARGET");
  if (p.has("once") && p.has("follow")) usage_error("--once and --follow exclude each other");
  const bool follow = p.has("follow");
  double interval = 1;
  if (p.has("interval")) {
    const std::string v = p.get("interval");
    char *end = nullptr;
    interval = std::strtod(v.c_str(), &end);
    if (v.empty() || !end || *end || !(interval > 0) || interval > 86400)
      usage_error("--interval needs a number of seconds above 0, not '" + v + "'");
  }
  if (p.has("table") && p.positional.size() > 1) usage_error("--table names one table, not several");
  if (p.has("table") && p.get("table").empty()) usage_error("--table needs a name");
  sync::SyncOptions so;
  so.table_name = p.get("table");
  so.encoding = p.get("encoding", "cp437");
  so.replace = p.has("replace");
  const bool verbose = p.has("verbose");
  const std::string to = p.get("to");
  catch_stops();

  /* Lost targets are tried again with pauses that double up to 10 s; a
  ** single round (--once) gives up after half a minute of them. */
  double backoff = 0.1, waited = 0;
  auto lost = [&](const Failure &e) {
    std::cout.flush();
    std::cerr << e.what() << "; trying again in " << secs(backoff) << " s\n";
    if (!follow && waited >= 30) throw;
    pause_for(backoff);
    waited += backoff;
    backoff = std::min(backoff * 2, 10.0);
  };

  /* Before the target is touched: an SQLite target is never one of the
  ** tables' own files (an empty memo file would take a database), and no
  ** two tables would be kept under one name. */
  {
    const bool file_target = !sync::is_postgres_target(to);
    CodePage cp(so.encoding);
    std::vector<std::pair<std::string, std::string>> names; /* lower-case name, path */
    for (const std::string &path : p.positional) {
      Table t(path, CLA_REPAIR_KEYS | CLA_REPAIR_MEMO, cp);
      if (file_target && t.is_own_file(to)) usage_error("--to " + to + " is a file of the table " + path);
      PlanOptions po;
      po.record_number = true;
      po.table_name = so.table_name;
      po.warn = false;
      std::string name = plan_export(t, po).table;
      for (auto &c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      for (const auto &[other, at] : names)
        if (other == name)
          usage_error(at + " and " + path + " would both be kept as table " + plan_export(t, po).table);
      names.emplace_back(name, path);
      t.close();
    }
  }

  std::vector<std::unique_ptr<sync::TableSync>> syncs;
  for (const std::string &path : p.positional) {
    for (;;) {
      try {
        syncs.push_back(std::make_unique<sync::TableSync>(path, so, sync::open_target(to)));
        break;
      } catch (const sync::TargetLost &e) {
        lost(e);
        if (g_stop) return 1;
      }
    }
  }

  Waker waker(syncs, interval);
  int status = 0;
  auto noticed = Clock::now();
  bool failed = false;
  for (bool first = true; first || (follow && !g_stop); first = false) {
    /* After a failed round the next comes after its pause, without
    ** waiting for another change. */
    if (!first && !failed) noticed = waker.wait();
    if (g_stop && !first) break;
    failed = false;
    for (auto &s : syncs) {
      for (;;) {
        try {
          const auto began = Clock::now();
          Bar bar;
          const sync::RoundStats st = s->round(&bar);
          backoff = 0.1;
          waited = 0;
          if (verbose)
            std::cout << s->path() << ": " << (st.first ? "first copy, " : "") << (st.reopened ? "file replaced, " : "")
                      << group_digits(st.inserted) << " inserted, " << group_digits(st.updated) << " updated, "
                      << group_digits(st.deleted) << " deleted, lag " << secs(seconds_since(noticed)) << " s (round "
                      << secs(seconds_since(began)) << " s)" << std::endl;
          if (!follow && st.skipped) status = 1;
          break;
        } catch (const sync::Refused &) {
          throw;
        } catch (const sync::TargetLost &e) {
          lost(e);
          if (g_stop) return 1;
          try {
            s->recover();
          } catch (const sync::TargetLost &) {
            /* still away: the next attempt says so */
          }
        } catch (const Failure &e) {
          if (!follow) throw;
          /* The table locked for long, gone for a moment, or the target
          ** table dropped under the sync: the next round tries again, on
          ** what the target holds by then. */
          std::cout.flush();
          std::cerr << e.what() << "\n";
          failed = true;
          pause_for(backoff);
          backoff = std::min(backoff * 2, 10.0);
          try {
            s->recover();
          } catch (const sync::Refused &) {
            throw;
          } catch (const Failure &) {
            /* the next round says what is wrong */
          }
          break;
        }
      }
    }
    if (follow) status = failed ? 1 : 0;
  }
  return status;
}

} // namespace cla
