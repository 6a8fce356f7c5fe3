// Interrupted writers: a child process adds, rewrites and deletes records in
// a loop, alone or in transactions of 1 to 50 operations, and is killed with
// SIGKILL at a random write of its own, just before or just after that write
// reaches the file, many times over: every kill lands inside an update.
// After every kill the next program that locks the table takes back what
// the kill interrupted (the journal says what): the table opens, its header
// agrees with the file, every acknowledged operation is there through every
// key, nothing of an unacknowledged transaction is, and no key file needs a
// rebuild.
//
// CLA_KILLS=N raises the number of kills (default 40) for a long run by hand;
// CLA_KILL_SEED picks another sequence of delays and operations.
#include "cla_io.h"
#ifdef CLA_TOOL_CLA
#include "cla_tool.h"
#endif
#include "clalib.h"
#include "family_check.h"
#include "table_maker.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct Rec {
  int32_t num;
  std::string name;
  bool operator==(const Rec &o) const { return num == o.num && name == o.name; }
};

const char *const kNames[] = {"alpha", "Beta", "GAMMA", "delta", "Eps", "zeta", "eta", "theta"};

// NUM (unique key 1), NAME (key 2 with duplicates, upper-cased), and a key
// over NAME and NUM whose long values make the tree grow levels quickly.
TableMaker make_table(const TempDir &t) {
  TableMaker m(t.dir(), "kill.dat");
  m.field("NUM", CLA_TYPE_LONG, 4)
      .field("NAME", CLA_TYPE_STRING, 16)
      .field("NOTE", CLA_TYPE_STRING, 60)
      .key("BYNUM", {1}, 0)
      .key("BYNAME", {2}, KEY_DUPSW | KEY_UPRSW)
      .key("BYBOTH", {2, 3, 1}, 0)
      .attr(CLA_FILE_RECLAIM);
  m.write();
  return m;
}

std::string make_rec(const TableMaker &m, const Rec &r) {
  std::string b = m.blank();
  m.set_long(b, 1, r.num);
  m.set_text(b, 2, r.name);
  m.set_text(b, 3, "note " + std::to_string(r.num));
  return b;
}

Rec read_rec(const std::string &b) {
  int32_t num;
  std::memcpy(&num, b.data() + REC_PREFIX, 4);
  std::string name = b.substr(REC_PREFIX + 4, 16);
  name.erase(name.find_last_not_of(' ') + 1);
  return {num, name};
}

void log_line(int fd, const std::string &s, bool sync) {
  if (::write(fd, s.data(), s.size()) != static_cast<ssize_t>(s.size())) _exit(5);
  if (sync && ::fsync(fd) != 0) _exit(5);
}

// The child's platform table: passes everything on and kills the process at
// its kill_at-th write, before the write or after it.
struct KillPoint {
  const io_methods *prev;
  int writes, kill_at;
  bool before;
};
KillPoint g_kp{};

int killing_write(int h, uint32_t off, const void *buf, unsigned n, unsigned *pput) {
  const bool now = ++g_kp.writes == g_kp.kill_at;
  if (now && g_kp.before) ::kill(::getpid(), SIGKILL);
  int r = g_kp.prev->write_at(h, off, buf, n, pput);
  if (now) ::kill(::getpid(), SIGKILL);
  return r;
}

// The child: runs until it is killed. Every operation is announced ("I ...")
// before it starts and acknowledged ("A/R/D ...", fsync'ed) once it returned
// success; a transaction is announced ("I T") before it begins, its
// operations are acknowledged together once the commit returned; an engine
// error ends the child with status 4.
[[noreturn]] void writer(const TableMaker &m, const std::string &logpath, uint32_t seed, int32_t base,
                         int kill_at, bool before) {
  static io_methods kill_io;
  kill_io = *io_get();
  kill_io.write_at = killing_write;
  g_kp = {io_get(), 0, kill_at, before};
  io_set(&kill_io);
  str_cla_filedescr d{};
  if (cla_open(&d, m.data_path().c_str(), 0) != ERR_NONE) _exit(3);
  std::vector<uint32_t> live;
  std::string buf(d.hdr->reclen, '\0');
  for (uint32_t r = 1; r <= d.hdr->numrecs; ++r)
    if (dat_recget_phys(&d, r, buf.data()) == ERR_NONE) live.push_back(r);
  int fd = ::open(logpath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) _exit(3);
  std::mt19937 rng(seed);
  int32_t op = 0;
  auto one = [&](bool in_txn, std::string *acks) {
    unsigned pick = rng() % 100;
    Rec r{base + op++, kNames[rng() % 8]};
    std::ostringstream intent, ack;
    int16_t e;
    if (live.size() < 30 || pick < 50) {
      intent << "I A " << r.num << "\n";
      if (!in_txn) log_line(fd, intent.str(), false);
      uint32_t no = 0;
      e = cla_put(&d, make_rec(m, r).data(), &no);
      ack << "A " << no << " " << r.num << " " << r.name << "\n";
      if (e == ERR_NONE) live.push_back(no);
    } else if (pick < 75) {
      uint32_t no = live[rng() % live.size()];
      intent << "I R " << no << " " << r.num << "\n";
      if (!in_txn) log_line(fd, intent.str(), false);
      e = cla_put(&d, make_rec(m, r).data(), &no);
      ack << "R " << no << " " << r.num << " " << r.name << "\n";
    } else {
      size_t at = rng() % live.size();
      uint32_t no = live[at];
      intent << "I D " << no << "\n";
      if (!in_txn) log_line(fd, intent.str(), false);
      e = cla_delete(&d, no);
      ack << "D " << no << "\n";
      if (e == ERR_NONE) live.erase(live.begin() + static_cast<long>(at));
    }
    if (e != ERR_NONE) {
      log_line(fd, "E " + std::to_string(e) + "\n", true);
      _exit(4);
    }
    *acks += ack.str();
  };
  while (op < 100000) {
    std::string acks;
    if (rng() % 3 == 0) {
      const int n = 1 + static_cast<int>(rng() % 50);
      log_line(fd, "I T\n", false);
      int16_t e = cla_begin(&d);
      for (int i = 0; e == ERR_NONE && i < n; ++i) one(true, &acks);
      // What the commit is about to make durable, so that a kill after its
      // last write but before it returned can be told from one before it.
      std::istringstream planned(acks);
      std::string plan, line;
      while (std::getline(planned, line)) plan += "P " + line + "\n";
      if (e == ERR_NONE) log_line(fd, plan, false);
      if (e == ERR_NONE) e = cla_commit(&d);
      if (e != ERR_NONE) {
        log_line(fd, "E " + std::to_string(e) + "\n", true);
        _exit(4);
      }
    } else {
      one(false, &acks);
    }
    log_line(fd, acks, true);
  }
  _exit(0);
}

std::map<uint32_t, Rec> table_state(const str_cla_filedescr *pd) {
  std::map<uint32_t, Rec> out;
  std::string b(pd->hdr->reclen, '\0');
  for (uint32_t r = 1; r <= pd->hdr->numrecs; ++r)
    if (dat_recget_phys(pd, r, b.data()) == ERR_NONE) out[r] = read_rec(b);
  return out;
}

int env_int(const char *name, int dflt) {
  const char *v = std::getenv(name);
  return v && *v ? std::atoi(v) : dflt;
}

} // namespace

TEST(KillTest, TableSurvivesWritersKilledAtRandomPoints) {
  TempDir t;
  TableMaker m = make_table(t);
  const std::string logpath = t.path("ack.log");
  const int kills = env_int("CLA_KILLS", 40);
  std::mt19937 rng(static_cast<uint32_t>(env_int("CLA_KILL_SEED", 20261223)));

  std::map<uint32_t, Rec> model; // what the acknowledged operations left
  int rebuilt = 0, lost = 0, extra = 0, acked = 0;
  for (int kill = 0; kill < kills; ++kill) {
    ::unlink(logpath.c_str());
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    const uint32_t seed = rng();
    const int kill_at = 1 + static_cast<int>(rng() % 600);
    const bool before = rng() % 2;
    if (pid == 0) writer(m, logpath, seed, (kill + 1) * 1000000, kill_at, before);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself with status "
                                     << WEXITSTATUS(status) << " at kill " << kill << ":\n"
                                     << read_file(logpath);

    // Replay the acknowledgements; the last announcement without one is the
    // operation the kill interrupted.
    std::string pending;
    std::vector<std::string> planned; // a transaction's operations, announced before its commit
    if (file_exists(logpath)) {
      std::istringstream in(read_file(logpath));
      std::string line;
      while (std::getline(in, line)) {
        std::istringstream ls(line);
        char c = 0;
        ls >> c;
        if (c == 'I') {
          pending = line;
          planned.clear();
          continue;
        }
        if (c == 'P') {
          planned.push_back(line.substr(2));
          continue;
        }
        if (line.empty()) continue;
        ++acked;
        uint32_t no = 0;
        Rec r{};
        ls >> no;
        if (c == 'D') model.erase(no);
        else {
          ls >> r.num >> r.name;
          model[no] = r;
        }
        pending.clear();
        planned.clear();
      }
    }

    str_cla_filedescr d{};
    ASSERT_EQ(ERR_NONE, cla_open(&d, m.data_path().c_str(), 0)) << "kill " << kill;
    // The next program to lock takes back what the kill interrupted.
    ASSERT_EQ(ERR_NONE, cla_lockfamily(&d, 1)) << "kill " << kill;
    ASSERT_EQ(ERR_NONE, cla_lockfamily(&d, 0));
    ASSERT_EQ(ERR_NONE, cla_refresh(&d, 0));
    std::string why;
    EXPECT_EQ(ERR_NONE, check_data_file(&d, &why)) << "kill " << kill << ": " << why;

    std::map<uint32_t, Rec> now = table_state(&d);
    if (!pending.empty()) { // take the interrupted operation's effect if it had one
      std::istringstream ls(pending);
      char i = 0, c = 0;
      ls >> i >> c;
      if (c == 'A') {
        int32_t num = 0;
        ls >> num;
        for (const auto &[no, r] : now)
          if (r.num == num && !model.count(no)) model[no] = r;
      } else if (c == 'R') {
        uint32_t no = 0;
        int32_t num = 0;
        ls >> no >> num;
        if (now.count(no) && now[no].num == num) model[no] = now[no];
      } else if (c == 'D') {
        uint32_t no = 0;
        ls >> no;
        if (!now.count(no)) model.erase(no);
      } else if (c == 'T' && !planned.empty()) {
        // A commit killed after its last write but before it returned left
        // all of the transaction; any other kill, none of it.
        std::map<uint32_t, Rec> all = model;
        for (const std::string &op : planned) {
          std::istringstream ps(op);
          char pc = 0;
          uint32_t no = 0;
          Rec r{};
          ps >> pc >> no;
          if (pc == 'D') all.erase(no);
          else if (ps >> r.num >> r.name) all[no] = r;
        }
        if (now == all) model = all;
      }
    }
    for (const auto &[no, r] : model)
      if (!now.count(no) || !(now[no] == r)) {
        ++lost;
        ADD_FAILURE() << "kill " << kill << ": record " << no << " (" << r.num << ") lost";
      }
    for (const auto &[no, r] : now)
      if (!model.count(no)) {
        ++extra;
        ADD_FAILURE() << "kill " << kill << ": record " << no << " (" << r.num << ") appeared";
      }

    // Keys: the pass names records whose entries do not match; key_verify
    // finds the rest. Damaged key files are deleted and built anew.
    std::vector<std::string> bad;
    std::vector<int> damaged;
    for (int k = 1; k <= d.hdr->numbkeys; ++k) {
      char whyk[160] = "";
      str_key_hdr kh;
      bool sound = key_verify(d.keys[k - 1].hf, whyk, sizeof whyk) == ERR_NONE &&
                   key_gethdr(d.keys[k - 1].hf, &kh) == ERR_NONE && kh.numkent == now.size();
      if (!sound) damaged.push_back(k);
    }
    if (keycheck_pass(&d, &bad, true) > 0 && damaged.empty())
      ADD_FAILURE() << "kill " << kill << ": key_verify passed but records do not match: " << bad[0];
    cla_close(&d);
    if (!damaged.empty()) {
      ++rebuilt;
      for (int k : damaged) ::unlink(m.key_path(k).c_str());
      ASSERT_EQ(ERR_NONE, cla_open(&d, m.data_path().c_str(), CLA_REPAIR_KEYS));
      for (int k : damaged) ASSERT_EQ(ERR_NONE, key_create(&d, static_cast<int16_t>(k))) << "kill " << kill;
      cla_close(&d);
      ASSERT_EQ(ERR_NONE, cla_open(&d, m.data_path().c_str(), 0));
      bad.clear();
      EXPECT_EQ(0, verify_keys(&d, &bad)) << "kill " << kill << ": " << (bad.empty() ? "" : bad[0]);
      EXPECT_EQ(0, keycheck_pass(&d, &bad, true)) << "kill " << kill << ": " << (bad.empty() ? "" : bad.back());
      cla_close(&d);
    }
  }
  std::printf("[ kills ] %d kills, %d acknowledged operations, %zu live records, %d tables with "
              "rebuilt keys, %d records lost, %d appeared\n",
              kills, acked, model.size(), rebuilt, lost, extra);
  EXPECT_EQ(0, lost);
  EXPECT_EQ(0, extra);
  EXPECT_EQ(0, rebuilt) << "a kill left a key file to repair";
}

#ifdef CLA_TOOL_CLA
// cla rebuild killed at each of its writes, before and after the write: its
// install into the key file goes through the journal, so once the next
// program has locked the table the key file holds the old tree or the new
// one, byte for byte, and every record is found through it.
TEST(KillTest, ARebuildKilledAtAnyWriteLeavesTheOldTreeOrTheNew) {
  int olds = 0, news = 0;
  for (int kill_at = 1;; ++kill_at) {
    bool finished = false;
    for (bool before : {true, false}) {
      SCOPED_TRACE("write " + std::to_string(kill_at) + (before ? ", before it" : ", after it"));
      TempDir t, copy;
      TableMaker m = make_table(t);
      {
        str_cla_filedescr d{};
        ASSERT_EQ(ERR_NONE, cla_open(&d, m.data_path().c_str(), 0));
        for (int32_t i = 0; i < 400; ++i) {
          uint32_t no = 0;
          ASSERT_EQ(ERR_NONE, cla_put(&d, make_rec(m, {(i * 7919) % 100000, kNames[i % 8]}).data(), &no));
        }
        for (uint32_t no = 1; no <= 400; no += 3) ASSERT_EQ(ERR_NONE, cla_delete(&d, no)); // a tree a rebuild packs anew
        cla_close(&d);
      }
      const std::string key = m.key_path(3), old = read_file(key);
      for (const std::string &f : {m.data_path(), m.key_path(1), m.key_path(2), key})
        write_file(copy.path(f.substr(f.rfind('/') + 1)), read_file(f));
      ASSERT_EQ(0, cla::run_cla({"rebuild", copy.path("kill.dat"), "--key", "3"}));
      const std::string fresh = read_file(copy.path("kill.k03"));
      ASSERT_TRUE(old != fresh) << "the rebuilt tree is the old one";

      std::fflush(nullptr);
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        static io_methods kill_io;
        kill_io = *io_get();
        kill_io.write_at = killing_write;
        g_kp = {io_get(), 0, kill_at, before};
        io_set(&kill_io);
        int fd = ::open("/dev/null", O_WRONLY);
        if (fd >= 0) {
          ::dup2(fd, 1);
          ::dup2(fd, 2);
        }
        _exit(cla::run_cla({"rebuild", m.data_path(), "--key", "3"}));
      }
      int status = 0;
      ASSERT_EQ(pid, waitpid(pid, &status, 0));
      if (WIFEXITED(status)) {
        ASSERT_EQ(0, WEXITSTATUS(status));
        finished = true;
      }
      str_cla_filedescr d{};
      ASSERT_EQ(ERR_NONE, cla_open(&d, m.data_path().c_str(), 0));
      ASSERT_EQ(ERR_NONE, cla_lockfamily(&d, 1));
      ASSERT_EQ(ERR_NONE, cla_lockfamily(&d, 0));
      const std::string now = read_file(key);
      EXPECT_TRUE(now == old || now == fresh) << "a mix of the two trees";
      olds += now == old;
      news += now == fresh;
      std::vector<std::string> bad;
      EXPECT_EQ(0, verify_keys(&d, &bad)) << (bad.empty() ? "" : bad[0]);
      EXPECT_EQ(0, keycheck_pass(&d, &bad, true)) << (bad.empty() ? "" : bad.back());
      cla_close(&d);
    }
    if (finished) break;
    ASSERT_LT(kill_at, 100) << "the rebuild never finished";
  }
  EXPECT_GT(olds, 0);
  EXPECT_GT(news, 0);
}
#endif
