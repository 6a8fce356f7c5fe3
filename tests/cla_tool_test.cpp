// The cla companion command, run as a program: usage and errors, info,
// export to every format with exact values, check on planted damage, and
// rebuild. Tables are built in code; key files with entries are built from
// the records with the engine's key values.
#ifdef CLA_TOOL_CLA
#include "cla_io.h"
#include "cla_tool.h"
#include "clalib.h"
#include "key_maker.h"
#include "raw_table.h"
#include "run_tool.h"
#include "table_maker.h"
#include "tempdir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <sys/stat.h>
#ifndef _WIN32
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#endif
#include <string>
#include <thread>
#include <vector>

namespace {

#ifdef _WIN32
// No devices in numbers: cla takes every file of a sample mount table to
// lie on device 0:0 there.
unsigned major(dev_t) { return 0; }
unsigned minor(dev_t) { return 0; }
// Stands in for the POSIX call of the same name, so the tests can call it unchanged. The third
// argument, which on POSIX decides whether an existing value is replaced, is ignored here because
// _putenv_s replaces it in any case; the callers in these tests all pass 1, so the result is the
// same. An empty value removes the variable on Windows, where on POSIX it stays set but empty.
void setenv(const char *name, const char *value, int) { _putenv_s(name, value); }
#endif

// What cla says about the file system must not depend on the machine: every
// run reads a sample mount table (CLA_MOUNTINFO) in which the temporary
// folders' device is an ext4 file system mounted on /.
const std::string &sample_mounts() {
  // Declared before path because path's initialiser writes into this folder. Both are function
  // statics: they are made on the first call and live until the process ends, so the file is still
  // there for every later run of the command. A TempDir local to a test would take the file away
  // with it.
  static TempDir dir;
  static const std::string path = [] {
    struct stat st {};
    // The device number of a temporary folder ties the sample table to the tests' tables: a mount
    // line is matched by its major:minor pair. This works as long as the TempDir folders of the
    // tests lie on the same file system as this one.
    stat(dir.dir().c_str(), &st);
    std::string p = dir.path("mountinfo");
    // The fields follow the layout of Linux's mountinfo: mount id, parent id, major:minor, root,
    // mount point, options, a lone dash, then type, source and super options. With device 8:1 the
    // line reads "28 1 8:1 / / rw,relatime - ext4 /dev/vdz rw", which the commands then report as
    // "ext4 /dev/vdz on /".
    write_file(p, "28 1 " + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)) +
                      " / / rw,relatime - ext4 /dev/vdz rw\n");
    return p;
  }();
  return path;
}

// Runs the command as a child process, which gets the sample mount table through the environment.
// The variable is set again on each call, so a test that wants another mount table has to call
// run_tool itself after setting it, as the NFS test below does. Passing the temporary folder as
// cwd lets a test use bare file names, and the expected messages then hold no machine-dependent
// path.
ToolResult clarun(const std::vector<std::string> &args, const std::string &cwd = "") {
  setenv("CLA_MOUNTINFO", sample_mounts().c_str(), 1);
  return run_tool(CLA_TOOL_CLA, args, "", cwd);
}

// The folder's entries but a journal with nothing pending (the table's
// updates keep it beside the table, marked done).
std::vector<std::string> dir_entries(const std::string &dir) {
  // The list is empty when the folder cannot be opened, so a comparison with expected names fails
  // instead of the helper.
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) {
      std::string name = e->d_name;
      // Drops "." and "..", and with them any other name that begins with a dot.
      if (name[0] == '.') continue;
      // The size test keeps compare from starting before the string's beginning, and it also
      // leaves a file called just ".jnl" out of this branch.
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".jnl") == 0) {
        std::string b = read_file(dir + "/" + name);
        // A journal is hidden from the list only when it is empty, or when it has at least 8 bytes
        // and the byte at index 7 is zero. One of 1 to 7 bytes, or one with another value there,
        // stays in the list and makes the caller's comparison fail, so a journal left pending is
        // noticed.
        if (b.empty() || (b.size() >= 8 && b[7] == '\0')) continue;
      }
      names.push_back(name);
    }
    closedir(d);
  }
  // readdir gives names in no set order. Sorting by bytes puts capitals before small letters, and
  // the expected lists in the tests are written in that order.
  std::sort(names.begin(), names.end());
  return names;
}

// Key file k filled from the table's live records (as written by the maker),
// built with the engine's key values into a sound tree.
void fill_key(const TableMaker &t, int k, const std::vector<std::string> &recs,
              const std::vector<uint32_t> &skip = {}) {
  // Opens the table through the engine's descriptor so that the key's description and key_fill are
  // the ones the engine uses. The table must have been written before this call. Numbers k and
  // record numbers count from 1, while the arrays behind them count from 0, hence keys[k - 1] here
  // and i + 1 below.
  RawTable raw(t, false);
  const str_cla_keysect *ks = raw.d.keys[k - 1].keysect;
  std::vector<KeyEntry> entries;
  for (size_t i = 0; i < recs.size(); ++i) {
    uint32_t recno = static_cast<uint32_t>(i + 1);
    // Leaves out deleted records, which have no entry in a sound key, but keeps held ones: for
    // Orders that gives entries for records 1, 2 and 4. The skip list leaves out live records on
    // purpose, and that is how the check tests plant a missing entry.
    if ((recs[i][0] & REC_DELETED) || std::count(skip.begin(), skip.end(), recno)) continue;
    std::string key(ks->complen, '\0');
    // The buffer has exactly complen bytes before the call, as key_fill writes the encoded value
    // straight into it. The encoding is made so that plain byte comparison gives the key's order,
    // which the sort below depends on.
    EXPECT_EQ(ERR_NONE, key_fill(&raw.d, static_cast<int16_t>(k), recs[i].data(), &key[0]));
    entries.push_back({recno, key});
  }
  // std::string compares bytes as unsigned values, which is the order wanted in the tree. Equal
  // values, which a key with duplicates allows, are put in record number order; with any other
  // order among them the result would not be the sound tree the tests start from.
  std::sort(entries.begin(), entries.end(), [](const KeyEntry &a, const KeyEntry &b) {
    return a.key != b.key ? a.key < b.key : a.relrec < b.relrec;
  });
  // An entry takes the key value and a 4-byte record number, so a 4-byte LONG key has entries of 8
  // bytes. The division rounds down, and nodes are thus filled with as many whole entries as fit
  // after the node's head.
  const int per_node = static_cast<int>((KEY_BLOCK - KEY_NODE_HEAD) / (ks->complen + 4u));
  KeyFileMaker::tree(static_cast<uint16_t>(ks->complen + 4), ks->comptype, entries, per_node, per_node)
      .write(t.key_path(k));
}

// Packed decimal bytes from hex text.
std::string hex(const std::string &h) {
  // Two hex digits make one byte: "00123450" becomes 00 12 34 50. The loop needs a full pair, so a
  // single digit left at the end is dropped without notice, and callers pass an even number of
  // digits. A pair that does not begin with a hex digit makes stoi throw.
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

} // namespace

// ------------------------------------------------------------------ usage

TEST(ClaTool, HelpForTheCommandAndEachSubcommand) {
  ToolResult r = clarun({"--help"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.err);
  // find returning 0 means the text begins with the usage line; a mere search for it would also
  // accept something printed before it. The same form is used for the subcommands and the version.
  EXPECT_EQ(0u, r.out.find("Usage: cla COMMAND TABLE [options]\n"));
  for (const char *cmd : {"info", "export", "check", "rebuild", "sync", "create", "import"}) {
    SCOPED_TRACE(cmd);
    EXPECT_NE(std::string::npos, r.out.find(std::string("\n  ") + cmd + " "));
    // The three ways to ask for the same help: the long option, the short one, and the help
    // command with the subcommand as its argument. Each must give status 0 and leave standard
    // error empty, since help that was asked for is no error.
    for (const auto &args : {std::vector<std::string>{cmd, "--help"}, {cmd, "-h"}, {"help", cmd}}) {
      ToolResult h = clarun(args);
      EXPECT_EQ(0, h.status);
      EXPECT_EQ("", h.err);
      EXPECT_EQ(0u, h.out.find(std::string("Usage: cla ") + cmd + " TABLE"));
      EXPECT_NE(std::string::npos, h.out.find("  -h, --help"));
    }
  }
  ToolResult v = clarun({"--version"});
  EXPECT_EQ(0, v.status);
  EXPECT_EQ(0u, v.out.find("cla "));
}

// Builds two lists and compares them: the options found in each command's help text, and those the
// shell function puts into COMPREPLY. An option added to the command but not to the completion
// script, or the other way round, shows up as a difference between the sorted lists.
TEST(ClaTool, BashCompletionOffersEveryOptionOfEachCommand) {
  // The options each command's help lists are the ones completion offers.
  for (const char *cmd :
       {"info", "export", "schema", "check", "rebuild", "sql", "sync", "ls", "verify", "guess-encoding", "create", "import"}) {
    SCOPED_TRACE(cmd);
    std::vector<std::string> help;
    const std::string text = clarun({cmd, "--help"}).out;
    for (size_t at = 0; (at = text.find("--", at)) != std::string::npos;) {
      // The option's name ends at the first character that is neither a small letter nor a dash,
      // so "--format FORMAT" and "--fields=..." both give just the option. The search goes on from
      // that end, and a run of dashes cannot be found twice.
      size_t end = text.find_first_not_of("abcdefghijklmnopqrstuvwxyz-", at + 2);
      std::string opt = text.substr(at, end - at);
      // In the option column a name follows two blanks, or a comma and a blank as in "  -h,
      // --help". In running text it follows a word and a single blank, so "use --replace" is not
      // counted as an entry of the list.
      const bool listed = text[at - 1] == ' ' && (text[at - 2] == ' ' || text[at - 2] == ','); // not in prose
      // The size test leaves out a bare "--". The same option may be listed more than once, and
      // since the completion offers it once, repeats are dropped before comparing.
      if (listed && opt.size() > 2 && std::find(help.begin(), help.end(), opt) == help.end())
        help.push_back(opt);
      at = end;
    }
    // Plays the part of the shell's completion: COMP_WORDS holds the four words typed so far and
    // COMP_CWORD, counted from 0, names the last one. That word is "--", so every long option of
    // the command matches it. The replies come back one to a line, which is what the splitting
    // loop below relies on.
    ToolResult r = run_tool("/bin/bash", {"-c", std::string("source ") + CLA_COMPLETION +
                                                    "; COMP_WORDS=(cla " + cmd + " t.dat --); COMP_CWORD=3; _cla; "
                                                    "printf '%s\\n' \"${COMPREPLY[@]}\""});
    std::vector<std::string> offered;
    for (size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1)
      offered.push_back(r.out.substr(at, nl - at));
    // Neither the help's order nor the completion's order matters, only that both hold the same
    // names.
    std::sort(help.begin(), help.end());
    std::sort(offered.begin(), offered.end());
    EXPECT_EQ(help, offered);
  }
}

// Wrong usage must be told apart from a table that cannot be used: it ends with status 2, against
// 1 for a failure at work, prints one line naming the command or subcommand, and writes nothing to
// standard output. In the cases "@" stands for the table's path, which is known only at run time.
TEST(ClaTool, BadUsageIsOneLineAndStatus2) {
  TempDir d;
  TableMaker t(d.dir());
  t.field("A", CLA_TYPE_LONG, 4).write();
  const std::string p = t.data_path();
  static const struct {
    std::vector<std::string> args;
    const char *err;
  } kCases[] = {
      {{}, "cla: missing command (see 'cla --help')\n"},
      {{"expor", "x.dat"}, "cla: unknown command 'expor' (see 'cla --help')\n"},
      {{"--frobnicate"}, "cla: unknown option '--frobnicate' (see 'cla --help')\n"},
      {{"export", "@", "--formt", "csv"}, "cla export: unknown option '--formt' (did you mean '--format'?)\n"},
      {{"info", "@", "-x"}, "cla info: unknown option '-x' (see 'cla info --help')\n"},
      {{"check"}, "cla check: missing TABLE (see 'cla check --help')\n"},
      {{"info", "@", "extra"}, "cla info: unexpected argument 'extra' (see 'cla info --help')\n"},
      {{"export", "@", "--format"}, "cla export: option '--format' needs a value (see 'cla export --help')\n"},
      {{"export", "@", "--format", "xml"},
       "cla export: unknown format 'xml' (use csv, jsonl, sqlite, sql or pgcopy) (see 'cla export --help')\n"},
      {{"export", "@", "-f", "sqlite"},
       "cla export: the sqlite format needs --output PATH (see 'cla export --help')\n"},
      {{"export", "@", "--encoding", "cp9999x"},
       "cla export: unknown encoding 'cp9999x' (iconv does not know it; 'iconv -l' lists what it knows)\n"},
      {{"export", "@", "--fields", "A,NOPE"}, "cla export: @ has no field 'NOPE' (see 'cla export --help')\n"},
      {{"check", "@", "--json=yes"}, "cla check: option '--json' takes no value (see 'cla check --help')\n"},
      {{"rebuild", "@", "--wait", "soon"},
       "cla rebuild: --wait needs a number of seconds, not 'soon' (see 'cla rebuild --help')\n"},
  };
  for (const auto &c : kCases) {
    std::vector<std::string> args = c.args;
    std::string want = c.err;
    for (auto &a : args)
      if (a == "@") a = p;
    // Puts the path in wherever the message has "@", while an argument is replaced only when it is
    // "@" as a whole. The search starts from the beginning each time, so the path itself must hold
    // no "@", or the loop would not end.
    for (size_t at; (at = want.find('@')) != std::string::npos;) want.replace(at, 1, p);
    SCOPED_TRACE(want);
    ToolResult r = clarun(args);
    EXPECT_EQ(2, r.status);
    EXPECT_EQ(want, r.err);
    EXPECT_EQ("", r.out);
  }
}

TEST(ClaTool, OpenFailuresSayWhyInPlainWords) {
  // Every command, the file named, the system's reason or what the file
  // is, then the engine's code. Nothing that is not a regular file is
  // opened (a FIFO would wait for a writer for ever; Windows has none).
  TempDir d;
  TableMaker bad(d.dir(), "bad.dat");
  // An offset of 70000 leaves the signature right and the file long enough, so the command gets
  // past those two tests and has to find the bad value in the header itself.
  bad.field("A", CLA_TYPE_LONG, 4).header([](str_cla_hdr_file &h) { h.offset = 70000; }).write();
  TableMaker orders(d.dir(), "orders.dat");
  orders.field("A", CLA_TYPE_LONG, 4).key("K", {1}, 0).write();
  // The first two bytes, "H" (0x48) and "e" (0x65), read as a little-endian number give the 0x6548
  // of the expected message.
  write_file(d.path("notes.txt"), "Hello, this is a text file and no table at all, as anyone can see.\n");
  // These three bytes begin with the right signature, 0x43 0x33 for 0x3343, so only the length can
  // be what is wrong. A file with a bad signature would get the other message.
  write_file(d.path("short.dat"), std::string("\x43\x33\x01", 3));
  ASSERT_EQ(0, ::mkdir(d.path("folder").c_str(), 0755));
  TableMaker foldered(d.dir(), "foldered.dat");
  foldered.field("A", CLA_TYPE_LONG, 4).key("K", {1}, 0).write();
  // The data file of this table is good and only its key file is replaced by a folder. The message
  // must therefore name foldered.k01, although foldered.dat was given on the command line.
  std::remove(foldered.key_path(1).c_str());
  ASSERT_EQ(0, ::mkdir(foldered.key_path(1).c_str(), 0755));
  struct Case {
    const char *file, *err;
  };
  std::vector<Case> cases = {
      {"missing.dat", "missing.dat: No such file or directory: ERR_OPEN"},
      {"notes.txt", "notes.txt: not a CLA data file (signature 0x6548, expected 0x3343): ERR_READ"},
      {"folder", "folder: is a directory: ERR_OPEN"},
      {"foldered.dat", "foldered.k01: is a directory: ERR_OPEN"},
      {"orders.k01", "orders.k01: is a key file; give the data file orders.dat: ERR_FILE_CORRUPTED"},
      {"short.dat", "short.dat: too short for a CLA data file (3 bytes; the header alone is 85): ERR_READ"},
      {"bad.dat", "bad.dat: the header is damaged (its records begin at offset 70000, outside 85 to 65534): "
                  "ERR_FILE_CORRUPTED"},
  };
#ifndef _WIN32
  // A FIFO without a writer makes an ordinary open for reading wait. If the command opened it
  // before looking at its type, this test would hang instead of failing, so the type has to be
  // looked at first. The piped table does the same for a key file.
  ASSERT_EQ(0, ::mkfifo(d.path("fifo").c_str(), 0644));
  TableMaker piped(d.dir(), "piped.dat");
  piped.field("A", CLA_TYPE_LONG, 4).key("K", {1}, 0).write();
  std::remove(piped.key_path(1).c_str());
  ASSERT_EQ(0, ::mkfifo(piped.key_path(1).c_str(), 0644));
  cases.push_back({"fifo", "fifo: is a FIFO, not a regular file: ERR_OPEN"});
  cases.push_back({"piped.dat", "piped.k01: is a FIFO, not a regular file: ERR_OPEN"});
#endif
  // Each file is given to all four commands, because opening a table and wording the failure must
  // not differ between them. Running in the temporary folder keeps the path out of the messages.
  for (const char *cmd : {"info", "export", "check", "rebuild"})
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(cmd) + " " + c.file);
      ToolResult r = clarun({cmd, c.file}, d.dir());
      EXPECT_EQ(1, r.status);
      // export takes a folder's tables, and says when it holds none
      const std::string err = std::string(cmd) == "export" && std::string(c.file) == "folder"
                                  ? "folder: the folder holds no table (no .dat file)"
                                  : c.err;
      EXPECT_EQ(std::string("cla ") + cmd + ": " + err + "\n", r.err);
      EXPECT_EQ("", r.out);
    }
}

// ------------------------------------------------------------------- info

namespace {

// Orders: a prefixed schema with a date, a decimal, an array and two keys;
// four slots, of which slot 3 is deleted and slot 4 held.
struct Orders {
  // The numbers after a field's length are its digits, decimals, array number and picture number;
  // arrays and pictures are counted from 1 in the order they are added. DATE has picture 1, and
  // QTY has array 1 with three elements of 2 bytes. The fields take 4 + 10 + 4 + 4 + 6 = 28 bytes,
  // and with the 5-byte prefix in front of each record that makes the 33 bytes which the tests
  // expect.
  explicit Orders(const std::string &dir) : t(dir, "orders.dat") {
    t.field("ORD:NUMBER", CLA_TYPE_LONG, 4)
        .field("ORD:NAME", CLA_TYPE_STRING, 10)
        .field("ORD:DATE", CLA_TYPE_LONG, 4, 0, 0, 0, 1)
        .field("ORD:AMOUNT", CLA_TYPE_DECIMAL, 4, 7, 2)
        .field("ORD:QTY", CLA_TYPE_SHORT, 6, 0, 0, 1)
        .key("ORD:BYNUM", {1}, 0)
        .key("ORD:BYNAME", {2, 1}, KEY_DUPSW | KEY_UPRSW)
        .picture("@D1")
        .array(1, {{3, 2}}, 2)
        .attr(CLA_FILE_RECLAIM)
        .header([](str_cla_hdr_file &h) {
          // Names in the header are padded with blanks to their full width and have no terminating
          // zero, so exactly 12 bytes are copied: "ORDER" and seven blanks.
          std::memcpy(h.recname, "ORDER       ", 12);
          std::memcpy(h.recpre, "ORD", 3);
        });
    // The values are picked to differ where it matters: "Smith" twice, so BYNAME needs the number
    // to order them; "jones" in small letters for a key that ignores case; a zero date; a negative
    // amount and a negative quantity. 72687 is the stored number of 2000-01-01.
    add(1, "Smith", 72687, "0012345", {1, 2, 3});
    add(2, "jones", 0, "1000050", {-1, 0, 32767});
    add(3, "Gone", 5, "0000000", {0, 0, 0});
    add(4, "Smith", 72688, "0000001", {4, 5, 6});
    // The status goes into the first byte of the records kept in recs before they are added to the
    // table. Because recs holds the same bytes as the file, fill_key later sees that record 3 is
    // deleted and gives it no entry.
    recs[2][0] = static_cast<char>(REC_DELETED);
    recs[3][0] = static_cast<char>(REC_HELD);
    for (const auto &r : recs) t.record(r);
    // Links slot 3 into the chain of free slots. A deleted bit without this would be a table that
    // the check command reports as damaged.
    t.chain_free({3});
    t.write();
  }
  void add(int32_t num, const std::string &name, int32_t date, const std::string &dec,
           std::vector<int16_t> qty) {
    std::string r = t.blank();
    t.set_long(r, 1, num);
    t.set_text(r, 2, name);
    t.set_long(r, 3, date);
    // The seven hex digits from the caller get a "0" at the end to make the four bytes of the
    // field. "0012345" becomes 00 12 34 50: sign nibble 0, digits 0123450, with two decimals
    // 1234.50. "1000050" becomes 10 00 05 00, whose first nibble 1 makes it -5.00.
    t.set_raw(r, 4, hex(dec + "0"));
    std::string q;
    // Appends the two bytes of each number as they lie in memory, so the array's elements stand
    // one after the other without gaps, as the 2-byte element size of the array says.
    for (int16_t v : qty) q.append(reinterpret_cast<const char *>(&v), 2);
    t.set_raw(r, 5, q);
    recs.push_back(r);
  }
  TableMaker t;
  std::vector<std::string> recs;
};

} // namespace

// Shows both states of a key file side by side: the first key is filled, so its entries are
// counted, and the second key's file is removed and reported as missing while the status stays 0.
// The held record is one of the three live ones, so live and deleted alone add up to the four
// slots.
TEST(ClaInfo, DescribesTheTableInPlainWords) {
  TempDir d;
  Orders o(d.dir());
  fill_key(o.t, 1, o.recs);
  std::remove(o.t.key_path(2).c_str());
  ToolResult r = clarun({"info", "orders.dat"}, d.dir());
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.err);
  EXPECT_EQ("Table     orders.dat\n"
            "Record    ORDER, prefix ORD\n"
            "Records   3 live, 1 deleted, 1 held (4 slots)\n"
            "Length    33 bytes per record\n"
            "Memo      no\n"
            "Reclaim   yes, deleted slots are reused\n"
            "Storage   ext4 /dev/vdz on /\n"
            "\n"
            "Fields (5)\n"
            "  #  NAME    FULL NAME   TYPE          OFFSET  LENGTH  ARRAY  PICTURE\n"
            "  1  NUMBER  ORD:NUMBER  LONG               0       4\n"
            "  2  NAME    ORD:NAME    STRING             4      10\n"
            "  3  DATE    ORD:DATE    LONG              14       4         @D1\n"
            "  4  AMOUNT  ORD:AMOUNT  DECIMAL(7,2)      18       4\n"
            "  5  QTY     ORD:QTY     SHORT             22       6  [3]\n"
            "\n"
            "Keys (2)\n"
            "  #  NAME    FULL NAME   FIELDS        VALUES      CASE     FILE        ENTRIES\n"
            "  1  BYNUM   ORD:BYNUM   NUMBER        unique      exact    orders.k01  3\n"
            "  2  BYNAME  ORD:BYNAME  NAME, NUMBER  duplicates  ignored  orders.k02  missing\n",
            r.out);
}

TEST(ClaInfo, JsonHoldsTheSameAsOneDocument) {
  TempDir d;
  Orders o(d.dir());
  // Writes 7 into the entry count of the key file's header, though the file has no such entries.
  // The JSON shows this 7, and 0 for the other, empty key file: the number comes from the header,
  // and finding out whether it is true is left to the check command.
  TableMaker::poke(o.t.key_path(2), 4, 7); // numkent of key 2
  ToolResult r = clarun({"info", "orders.dat", "--json"}, d.dir());
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(R"({
  "table": "orders.dat",
  "record_name": "ORDER",
  "record_prefix": "ORD",
  "record_length": 33,
  "records": {
    "slots": 4,
    "live": 3,
    "deleted": 1,
    "held": 1,
    "header_deleted": 1,
    "slots_in_file": 4
  },
  "memo": false,
  "reclaim": true,
  "memo_file": null,
  "storage": {"type": "ext4", "source": "/dev/vdz", "mount_point": "/", "problem": null},
  "fields": [
    {"number": 1, "name": "NUMBER", "full_name": "ORD:NUMBER", "type": "LONG", "type_code": 1, "offset": 0, "length": 4, "digits": 0, "decimals": 0, "dimensions": [], "picture": null},
    {"number": 2, "name": "NAME", "full_name": "ORD:NAME", "type": "STRING", "type_code": 3, "offset": 4, "length": 10, "digits": 0, "decimals": 0, "dimensions": [], "picture": null},
    {"number": 3, "name": "DATE", "full_name": "ORD:DATE", "type": "LONG", "type_code": 1, "offset": 14, "length": 4, "digits": 0, "decimals": 0, "dimensions": [], "picture": "@D1"},
    {"number": 4, "name": "AMOUNT", "full_name": "ORD:AMOUNT", "type": "DECIMAL", "type_code": 8, "offset": 18, "length": 4, "digits": 7, "decimals": 2, "dimensions": [], "picture": null},
    {"number": 5, "name": "QTY", "full_name": "ORD:QTY", "type": "SHORT", "type_code": 6, "offset": 22, "length": 6, "digits": 0, "decimals": 0, "dimensions": [3], "picture": null}
  ],
  "keys": [
    {"number": 1, "name": "BYNUM", "full_name": "ORD:BYNUM", "fields": ["NUMBER"], "unique": true, "case_insensitive": false, "file": "orders.k01", "present": true, "entries": 0},
    {"number": 2, "name": "BYNAME", "full_name": "ORD:BYNAME", "fields": ["NAME", "NUMBER"], "unique": false, "case_insensitive": true, "file": "orders.k02", "present": true, "entries": 7}
  ]
}
)",
            r.out);
}

TEST(ClaInfo, InfoAndCheckWarnInOneLineAboutAMountThatBreaksSharing) {
  // The sample mount table makes the temporary folder an NFS mount with
  // nolock: both commands still do their work and say how to fix it.
  TempDir d;
  Orders o(d.dir());
  // Both keys have to be sound, or check would end with status 1 for reasons that have nothing to
  // do with the mount, and the test could not tell that the warning alone leaves the status at 0.
  fill_key(o.t, 1, o.recs);
  fill_key(o.t, 2, o.recs);
  struct stat st {};
  ASSERT_EQ(0, stat(d.dir().c_str(), &st));
  const std::string dev = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  TempDir m;
  // The same device number as in the sample table, but described as an NFS mount with nolock. The
  // type and that option together are what the warning is about.
  write_file(m.path("mountinfo"), "28 1 " + dev + " / / rw - nfs srv:/exp rw,vers=3,nolock,local_lock=all\n");
  const std::string want = "cla CMD: warning: orders.dat lies on nfs srv:/exp on /: NFS mounted with nolock "
                           "keeps its locks on this machine, so programs on other machines are not kept out: "
                           "remount without nolock\n";
  for (std::string cmd : {"info", "check"}) {
    setenv("CLA_MOUNTINFO", m.path("mountinfo").c_str(), 1);
    // Calls run_tool and not clarun, which would set the variable back to the ext4 sample just
    // before the run.
    ToolResult r = run_tool(CLA_TOOL_CLA, {cmd, "orders.dat"}, "", d.dir());
    EXPECT_EQ(0, r.status) << cmd << ": " << r.err << r.out;
    std::string w = want;
    w.replace(w.find("CMD"), 3, cmd);
    EXPECT_EQ(w, r.err);
  }
  setenv("CLA_MOUNTINFO", m.path("mountinfo").c_str(), 1);
  ToolResult j = run_tool(CLA_TOOL_CLA, {"info", "orders.dat", "--json"}, "", d.dir());
  EXPECT_NE(std::string::npos, j.out.find("\"storage\": {\"type\": \"nfs\", \"source\": \"srv:/exp\", "
                                          "\"mount_point\": \"/\", \"problem\": \"NFS mounted with nolock"))
      << j.out;
}

// A table marked as having a memo file whose file is gone can still be described, so the missing
// file is a remark on the memo line and not an error. The maker writes a memo file for such a
// table, which is why it has to be removed first.
TEST(ClaInfo, MissingMemoFileIsReportedNotFatal) {
  TempDir d;
  TableMaker t(d.dir());
  t.field("A", CLA_TYPE_LONG, 4).attr(CLA_FILE_MEMO).write();
  std::remove(t.memo_path().c_str());
  ToolResult r = clarun({"info", "tst.dat"}, d.dir());
  EXPECT_EQ(0, r.status);
  EXPECT_NE(std::string::npos, r.out.find("Memo      yes, tst.mem (missing)\n")) << r.out;
}

TEST(ClaInfo, JsonStaysValidUtf8WhateverTheFileName) {
  // File names are bytes; JSON text must be UTF-8, so a byte that starts no
  // valid sequence becomes U+FFFD, and valid sequences pass unchanged.
#ifdef _WIN32
  GTEST_SKIP() << "Windows names are UTF-16: no file has a name that is not UTF-8";
#endif
  TempDir d;
  // The name mixes three cases: FF can start no sequence and becomes one U+FFFD; C3 A9 is a whole
  // character and stays; E2 82 is the beginning of a three-byte sequence that breaks off, and its
  // two bytes together become a single U+FFFD, not two.
  TableMaker t(d.dir(), "t\xFF\xC3\xA9\xE2\x82.dat");
  t.field("A", CLA_TYPE_LONG, 4).write();
  ToolResult r = clarun({"info", "t\xFF\xC3\xA9\xE2\x82.dat", "--json"}, d.dir());
  EXPECT_EQ(0, r.status);
  EXPECT_NE(std::string::npos, r.out.find("\"table\": \"t\xEF\xBF\xBD\xC3\xA9\xEF\xBF\xBD.dat\",\n"))
      << r.out;
}

// ----------------------------------------------------------------- export

namespace {

// One field of every type and special case: prefixed and plain names, an
// array of one and of two dimensions, date and time pictures, decimals
// negative and beyond a double's precision, text with national letters
// (cp437), a GROUP that is only bytes and a GROUP that its members cover.
// Slot 3 is deleted, slot 4 held.
struct AllTypes {
  // Field numbers for the setters, counted from 1. They must stay in the order of the field calls
  // in the constructor: a field put in the middle of one list needs the same place in the other,
  // or each value after it would be written into the wrong field.
  enum { ID = 1, NAME, COUNT, FLAG, PRICE, AMOUNT, BIG, DAY, AT, MONTHS, GRID, CODE, RAW, ADDR, STREET, NO };
  explicit AllTypes(const std::string &dir) : t(dir, "all.dat") {
    t.field("T:ID", CLA_TYPE_LONG, 4)
        .field("T:NAME", CLA_TYPE_STRING, 12)
        .field("COUNT", CLA_TYPE_SHORT, 2)
        .field("FLAG", CLA_TYPE_BYTE, 1)
        .field("PRICE", CLA_TYPE_REAL, 8)
        .field("AMOUNT", CLA_TYPE_DECIMAL, 5, 9, 2)
        .field("BIG", CLA_TYPE_DECIMAL, 9, 17, 0)
        .field("DAY", CLA_TYPE_LONG, 4, 0, 0, 0, 1)
        .field("AT", CLA_TYPE_LONG, 4, 0, 0, 0, 2)
        .field("MONTHS", CLA_TYPE_SHORT, 6, 0, 0, 1)
        .field("GRID", CLA_TYPE_BYTE, 4, 0, 0, 2)
        .field("CODE", CLA_TYPE_PICT, 4)
        .field("RAW", CLA_TYPE_GROUP, 3)
        .field("ADDR", CLA_TYPE_GROUP, 8) // moved over STREET and NO below
        .field("STREET", CLA_TYPE_STRING, 6)
        .field("NO", CLA_TYPE_SHORT, 2)
        .key("T:BYID", {ID}, 0)
        .key("T:BYNAME", {NAME}, KEY_DUPSW | KEY_UPRSW)
        .key("T:BYADDR", {ADDR}, KEY_DUPSW)
        .picture("@D1")
        .picture("@T4")
        .array(1, {{3, 2}}, 2)
        .array(2, {{2, 2}, {2, 1}}, 1)
        .header([](str_cla_hdr_file &h) { std::memcpy(h.recname, "THING       ", 12); });
    // Values near the ends of their ranges. The amount "0123456789" is sign 0 and nine digits,
    // 1234567.89 with two decimals. The 17 digits of BIG are more than a double holds exactly.
    // Times count hundredths of a second from 1, so 8640000 is 23:59:59.99, the last one of a day.
    add(1, "M\x81ller", -32768, 255, 0.1, "0123456789", "098765432109876543", 72687, 8640000, {1, -2, 3},
        "\x01\x02\x03\x04", "A,B", std::string("\x00\xFF\x10", 3), "Stra\xE1" "e", 12);
    // The empty and negative side: first nibble 1 makes the decimals -1234567.89 and -5; date 0
    // means no date, while time 1 is midnight and so a real value. The zero bytes in GRID are the
    // number 0 and the blanks in RAW are bytes like any other.
    add(-7, "say \"hi\"", 0, 0, -2.5e-300, "1123456789", "100000000000000005", 0, 1, {0, 0, 0},
        std::string(4, '\0'), "", "   ", "", 0);
    add(3, "Gone", 1, 1, 1, "0000000000", "000000000000000000", 5, 5, {0, 0, 0}, std::string(4, '\0'), "",
        "abc", "", 0);
    // 1e21 is printed with an exponent, 36161 is 1899-12-30, and 360001 is one hour after
    // midnight, because 360000 hundredths have passed since the value 1. The line feed inside CODE
    // makes the CSV form quote the value.
    add(4, "Caf\x82", 1, 1, 1e21, "0000000005", "000000000000000000", 36161, 360001, {7, 8, 9},
        "\x05\x06\x07\x08", "a\nb", "xyz", "", 0);
    recs[3][0] = static_cast<char>(REC_HELD);
    for (const auto &r : recs) t.record(r);
    t.chain_free({3});
    t.write();
    // ADDR's foffset (descriptor 14, at offset 17 in it) onto STREET's.
    const long at = CLA_HDR_LEN + 27 * (ADDR - 1) + 17;
    // The maker puts each field after the one before, so ADDR would lie at offset 66. Writing 74,
    // where STREET begins, makes its 8 bytes cover STREET (6) and NO (2). This has to follow
    // write, as it changes the finished file: the descriptor's offset field is 2 bytes, low byte
    // first, and the second write clears the high byte.
    TableMaker::poke(t.data_path(), at, 74);
    TableMaker::poke(t.data_path(), at + 1, 0);
  }
  void add(int32_t id, const std::string &name, int16_t count, uint8_t flag, double price,
           const std::string &amount, const std::string &big, int32_t day, int32_t at,
           std::vector<int16_t> months, const std::string &grid, const std::string &code,
           const std::string &raw, const std::string &street, int16_t no) {
    std::string r = t.blank();
    t.set_long(r, ID, id);
    t.set_text(r, NAME, name);
    t.set_short(r, COUNT, count);
    t.set_byte(r, FLAG, flag);
    t.set_real(r, PRICE, price);
    // The caller gives the whole packed value here, with the sign nibble first and an even number
    // of hex digits, so nothing is added as it is in Orders.
    t.set_raw(r, AMOUNT, hex(amount));
    t.set_raw(r, BIG, hex(big));
    t.set_long(r, DAY, day);
    t.set_long(r, AT, at);
    std::string m;
    for (int16_t v : months) m.append(reinterpret_cast<const char *>(&v), 2);
    t.set_raw(r, MONTHS, m);
    t.set_raw(r, GRID, grid);
    t.set_text(r, CODE, code);
    t.set_raw(r, RAW, raw);
    t.set_text(r, STREET, street);
    t.set_short(r, NO, no);
    recs.push_back(r);
  }
  TableMaker t;
  std::vector<std::string> recs;
};

// The CSV form of the three live records; slot 3 is deleted and absent. Each array element has its
// own column with its indexes counted from 1. ADDR is missing because STREET and NO already show
// its bytes. RAW, which no member covers, is given in hex. Only values with a comma, a quote or a
// line break are quoted, and lines end in CR LF.
const char kAllCsv[] =
    "ID,NAME,COUNT,FLAG,PRICE,AMOUNT,BIG,DAY,AT,MONTHS[1],MONTHS[2],MONTHS[3],GRID[1][1],GRID[1][2],"
    "GRID[2][1],GRID[2][2],CODE,RAW,STREET,NO\r\n"
    "1,M\xC3\xBCller,-32768,255,0.1,1234567.89,98765432109876543,2000-01-01,23:59:59.99,1,-2,3,1,2,3,4,"
    "\"A,B\",00FF10,Stra\xC3\x9F" "e,12\r\n"
    "-7,\"say \"\"hi\"\"\",0,0,-2.5e-300,-1234567.89,-5,,00:00:00.00,0,0,0,0,0,0,0,,202020,,0\r\n"
    "4,Caf\xC3\xA9,1,1,1e+21,0.05,0,1899-12-30,01:00:00.00,7,8,9,5,6,7,8,\"a\nb\",78797A,,0\r\n";

// The same records as JSON objects, one to a line. Arrays keep their nesting, a date of 0 is null,
// and decimals are bare numbers written with all their digits; a reader that turns them into
// doubles would lose the end of 98765432109876543, but the text does not.
const char kAllJsonl[] =
    "{\"ID\":1,\"NAME\":\"M\xC3\xBCller\",\"COUNT\":-32768,\"FLAG\":255,\"PRICE\":0.1,\"AMOUNT\":1234567.89,"
    "\"BIG\":98765432109876543,\"DAY\":\"2000-01-01\",\"AT\":\"23:59:59.99\",\"MONTHS\":[1,-2,3],"
    "\"GRID\":[[1,2],[3,4]],\"CODE\":\"A,B\",\"RAW\":\"00FF10\",\"STREET\":\"Stra\xC3\x9F" "e\",\"NO\":12}\n"
    "{\"ID\":-7,\"NAME\":\"say \\\"hi\\\"\",\"COUNT\":0,\"FLAG\":0,\"PRICE\":-2.5e-300,\"AMOUNT\":-1234567.89,"
    "\"BIG\":-5,\"DAY\":null,\"AT\":\"00:00:00.00\",\"MONTHS\":[0,0,0],\"GRID\":[[0,0],[0,0]],\"CODE\":\"\","
    "\"RAW\":\"202020\",\"STREET\":\"\",\"NO\":0}\n"
    "{\"ID\":4,\"NAME\":\"Caf\xC3\xA9\",\"COUNT\":1,\"FLAG\":1,\"PRICE\":1e+21,\"AMOUNT\":0.05,\"BIG\":0,"
    "\"DAY\":\"1899-12-30\",\"AT\":\"01:00:00.00\",\"MONTHS\":[7,8,9],\"GRID\":[[5,6],[7,8]],"
    "\"CODE\":\"a\\nb\",\"RAW\":\"78797A\",\"STREET\":\"\",\"NO\":0}\n";

} // namespace

// Without options the export is CSV on standard output with text read as cp437, the code page in
// which the table's 0x81 is a small u with two dots. The comparison is of whole outputs, so any
// change in how a number or a quote is written shows here first.
TEST(ClaExport, EveryTypeToCsvAndJsonLines) {
  TempDir d;
  AllTypes a(d.dir());
  ToolResult csv = clarun({"export", "all.dat"}, d.dir());
  EXPECT_EQ(0, csv.status);
  EXPECT_EQ("", csv.err);
  EXPECT_EQ(kAllCsv, csv.out);
  ToolResult jsonl = clarun({"export", "all.dat", "--format", "jsonl"}, d.dir());
  EXPECT_EQ(0, jsonl.status);
  EXPECT_EQ("", jsonl.err);
  EXPECT_EQ(kAllJsonl, jsonl.out);
  // --output writes the same into a file and nothing to standard output.
  ToolResult to_file = clarun({"export", "all.dat", "-o", "out.csv"}, d.dir());
  EXPECT_EQ(0, to_file.status);
  EXPECT_EQ("", to_file.out);
  EXPECT_EQ(kAllCsv, read_file(d.path("out.csv")));
}

// The field list sets the order of the columns, ignores case, allows a blank after the comma and
// takes full or short names. With deleted records included, a _deleted column comes first and slot
// 3 shows up with day 5, which is 1801-01-02. ADDR asked for by name gives its 8 bytes in hex:
// 53747261E165 from STREET, then 0C00, which is 12 with the low byte first.
TEST(ClaExport, FieldsDeletedRecordsAndRawDates) {
  TempDir d;
  AllTypes a(d.dir());
  static const struct {
    std::vector<std::string> opts;
    const char *out;
  } kCases[] = {
      {{"--fields", "t:name, ID", "--raw-dates"}, "NAME,ID\r\nM\xC3\xBCller,1\r\n\"say \"\"hi\"\"\",-7\r\nCaf\xC3\xA9,4\r\n"},
      {{"--fields=DAY,AT", "--raw-dates"}, "DAY,AT\r\n72687,8640000\r\n0,1\r\n36161,360001\r\n"},
      {{"--fields", "ID,DAY", "--include-deleted"},
       "_deleted,ID,DAY\r\nfalse,1,2000-01-01\r\nfalse,-7,\r\ntrue,3,1801-01-02\r\nfalse,4,1899-12-30\r\n"},
      // A covered group is left out unless asked for; then it is its bytes.
      {{"--fields", "ADDR,NO"}, "ADDR,NO\r\n53747261E1650C00,12\r\n2020202020200000,0\r\n2020202020200000,0\r\n"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.out);
    std::vector<std::string> args = {"export", "all.dat"};
    args.insert(args.end(), c.opts.begin(), c.opts.end());
    ToolResult r = clarun(args, d.dir());
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(c.out, r.out);
  }
}

namespace {

// A database opened read-only for one test.
struct Db {
  explicit Db(const std::string &path) {
    // Opened read-only so that a missing file is an error; opening it for writing would create an
    // empty database, and a failed export would then look like one without tables. The object
    // closes the database when it goes out of scope, which the tests use to let go of a file
    // before the next export writes to it.
    EXPECT_EQ(SQLITE_OK, sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr));
  }
  ~Db() { sqlite3_close(db); }
  // Every row of a query, each value as "type:text" (i integer, r real,
  // t text, b blob as hex, n null).
  std::vector<std::vector<std::string>> rows(const std::string &sql) {
    // Values carry a letter for the type SQLite stored them with, so a test can tell the integer 1
    // from the real 1 or the text "1", which compare equal or print alike in other ways.
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt *st = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr)) << sqlite3_errmsg(db);
    // A statement that did not prepare leaves st null. The loop then ends at once and an empty
    // result is returned after the failed expectation, so the test can go on without touching a
    // null statement.
    while (st && sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        switch (sqlite3_column_type(st, i)) {
        case SQLITE_INTEGER: row.push_back("i:" + std::to_string(sqlite3_column_int64(st, i))); break;
        case SQLITE_FLOAT: {
          char buf[40];
          // to_chars without a precision writes the shortest text that reads back as the same
          // double. 0.1 gives "0.1" and not a long row of digits, so the expected values can be
          // written in their plain form.
          auto end = std::to_chars(buf, buf + sizeof buf, sqlite3_column_double(st, i)).ptr;
          row.push_back("r:" + std::string(buf, end));
          break;
        }
        case SQLITE_TEXT:
          row.push_back(std::string("t:") + reinterpret_cast<const char *>(sqlite3_column_text(st, i)));
          break;
        case SQLITE_BLOB: {
          std::string h = "b:";
          const auto *p = static_cast<const unsigned char *>(sqlite3_column_blob(st, i));
          for (int k = 0; k < sqlite3_column_bytes(st, i); ++k) {
            char buf[3];
            std::snprintf(buf, sizeof buf, "%02X", p[k]);
            h += buf;
          }
          row.push_back(h);
          break;
        }
        default: row.push_back("n:");
        }
      }
      out.push_back(row);
    }
    // A statement must be finalised before its database is closed, because sqlite3_close refuses
    // to close while one is still open.
    sqlite3_finalize(st);
    return out;
  }
  sqlite3 *db = nullptr;
};

using Rows = std::vector<std::vector<std::string>>;

} // namespace

TEST(ClaExport, SqliteHoldsEveryValueTypedWithAnIndexPerKey) {
  TempDir d;
  AllTypes a(d.dir());
  ToolResult r = clarun({"export", "all.dat", "--format", "sqlite", "--output", "all.db"}, d.dir());
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.err);
  EXPECT_EQ("", r.out);
  // Lists the folder to make sure that the database is the only new file: no rollback journal and
  // no scratch file may stay behind after a good export.
  EXPECT_EQ((std::vector<std::string>{"all.dat", "all.db", "all.k01", "all.k02", "all.k03"}), dir_entries(d.dir()));
  Db db(d.path("all.db"));
  // The types decide how SQLite treats the values. A DECIMAL column has numeric affinity, so its
  // values compare as numbers. Each array element is a column of its own, RAW is a BLOB and not
  // hex text, and the covered group ADDR has no column.
  EXPECT_EQ((Rows{{"t:ID", "t:INTEGER"},        {"t:NAME", "t:TEXT"},          {"t:COUNT", "t:INTEGER"},
                  {"t:FLAG", "t:INTEGER"},      {"t:PRICE", "t:REAL"},         {"t:AMOUNT", "t:DECIMAL(9,2)"},
                  {"t:BIG", "t:DECIMAL(17,0)"},       {"t:DAY", "t:TEXT"},           {"t:AT", "t:TEXT"},
                  {"t:MONTHS[1]", "t:INTEGER"}, {"t:MONTHS[2]", "t:INTEGER"},  {"t:MONTHS[3]", "t:INTEGER"},
                  {"t:GRID[1][1]", "t:INTEGER"}, {"t:GRID[1][2]", "t:INTEGER"}, {"t:GRID[2][1]", "t:INTEGER"},
                  {"t:GRID[2][2]", "t:INTEGER"}, {"t:CODE", "t:TEXT"},          {"t:RAW", "t:BLOB"},
                  {"t:STREET", "t:TEXT"},       {"t:NO", "t:INTEGER"}}),
            db.rows("SELECT name, type FROM pragma_table_info('all')"));
  // BIG has no decimals and fits 64 bits, so all its 17 digits survive as an integer. AMOUNT has
  // decimals and becomes a real. The date 0 is NULL, while empty text stays an empty string, so
  // the two can still be told apart.
  EXPECT_EQ((Rows{{"i:1", "t:M\xC3\xBCller", "i:-32768", "i:255", "r:0.1", "r:1234567.89",
                   "i:98765432109876543", "t:2000-01-01", "t:23:59:59.99", "i:1", "i:-2", "i:3", "i:1", "i:2",
                   "i:3", "i:4", "t:A,B", "b:00FF10", "t:Stra\xC3\x9F" "e", "i:12"},
                  {"i:-7", "t:say \"hi\"", "i:0", "i:0", "r:-2.5e-300", "r:-1234567.89", "i:-5",
                   "n:", "t:00:00:00.00", "i:0", "i:0", "i:0", "i:0", "i:0", "i:0", "i:0", "t:", "b:202020",
                   "t:", "i:0"},
                  {"i:4", "t:Caf\xC3\xA9", "i:1", "i:1", "r:1e+21", "r:0.05", "i:0", "t:1899-12-30",
                   "t:01:00:00.00", "i:7", "i:8", "i:9", "i:5", "i:6", "i:7", "i:8", "t:a\nb", "b:78797A", "t:",
                   "i:0"}}),
            db.rows("SELECT * FROM \"all\" ORDER BY rowid"));
  // ADDR has no column, so the index of a key on it uses the columns that cover it, STREET and NO.
  // A key that ignores case gets the NOCASE collation, and one without duplicates gets a UNIQUE
  // index. What the SQL cannot say, such as the full name and the real field list, is kept in a
  // comment in JSON.
  EXPECT_EQ((Rows{{"t:all_BYADDR", "t:CREATE INDEX \"all_BYADDR\" ON \"all\" (\"STREET\", \"NO\") /* cla "
                                   "{\"full_name\":\"T:BYADDR\",\"fields\":[\"ADDR\"],\"unique\":false,\"case_insensitive\":false} */"},
                  {"t:all_BYID", "t:CREATE UNIQUE INDEX \"all_BYID\" ON \"all\" (\"ID\") /* cla "
                                 "{\"full_name\":\"T:BYID\",\"fields\":[\"T:ID\"],\"unique\":true,\"case_insensitive\":false} */"},
                  {"t:all_BYNAME", "t:CREATE INDEX \"all_BYNAME\" ON \"all\" (\"NAME\" COLLATE NOCASE) /* cla "
                                   "{\"full_name\":\"T:BYNAME\",\"fields\":[\"T:NAME\"],\"unique\":false,\"case_insensitive\":true} */"}}),
            db.rows("SELECT name, sql FROM sqlite_master WHERE type = 'index' ORDER BY name"));
}

TEST(ClaExport, SqliteNamesFromTheFileAreQuotedNeverSpliced) {
  // Field and record names that would be SQL if spliced into a statement.
  TempDir d;
  TableMaker t(d.dir(), "evil.dat");
  // The first and third field differ only in case, and SQLite holds such column names to be equal,
  // so the later one gets "_2" at its end. The names in between hold what would close a quoted
  // name and start a new statement if the quote inside were not doubled.
  t.field("A\"B", CLA_TYPE_LONG, 4)
      .field("X\");DROP--", CLA_TYPE_STRING, 8)
      .field("a\"b", CLA_TYPE_SHORT, 2) // same name as field 1 to SQLite
      .key("K", {1}, 0)
      .header([](str_cla_hdr_file &h) { std::memcpy(h.recname, "T\" (x);--   ", 12); });
  std::string r = t.blank();
  t.set_long(r, 1, 5);
  t.set_text(r, 2, "'); --");
  t.set_short(r, 3, 6);
  t.record(r).write();
  ToolResult res = clarun({"export", "evil.dat", "-f", "sqlite", "-o", "evil.db", "--table", "T\" (x);--"}, d.dir());
  EXPECT_EQ(0, res.status) << res.err;
  Db db(d.path("evil.db"));
  // The schema must hold exactly one table under the odd name. Had part of a name been run as SQL,
  // the statement would have failed or there would be another object here.
  EXPECT_EQ((Rows{{"t:T\" (x);--"}}), db.rows("SELECT name FROM sqlite_master WHERE type = 'table'"));
  EXPECT_EQ((Rows{{"t:A\"B"}, {"t:X\");DROP--"}, {"t:a\"b_2"}}),
            db.rows("SELECT name FROM pragma_table_info('T\" (x);--')"));
  // Reads the table by its quoted name, with the quote inside it doubled. The text value with the
  // apostrophe must come back as it is in the record.
  EXPECT_EQ((Rows{{"i:5", "t:'); --", "i:6"}}), db.rows("SELECT * FROM \"T\"\" (x);--\""));
}

// The key is declared unique, but two records have the value 9, as can happen when a key file is
// out of step with the data. A unique index could not be created, so a plain one is made and the
// export succeeds with a warning. The comment in the index still says "unique":true, because it
// describes the key of the table and not the index.
TEST(ClaExport, UniqueKeyWithSharedValuesGetsAPlainIndexAndAWarning) {
  TempDir d;
  TableMaker t(d.dir());
  t.field("N", CLA_TYPE_LONG, 4).key("BYN", {1}, 0);
  std::string r = t.blank();
  t.set_long(r, 1, 9);
  t.record(r).record(r).write();
  ToolResult res = clarun({"export", "tst.dat", "-f", "sqlite", "-o", "t.db"}, d.dir());
  EXPECT_EQ(0, res.status);
  EXPECT_EQ("cla export: warning: key tst_BYN: records share a value of this unique key; its index is not unique\n",
            res.err);
  Db db(d.path("t.db"));
  EXPECT_EQ((Rows{{"t:CREATE INDEX \"tst_BYN\" ON \"tst\" (\"N\") /* cla {\"full_name\":\"BYN\",\"fields\":[\"N\"],\"unique\":true,\"case_insensitive\":false} */"}}),
            db.rows("SELECT sql FROM sqlite_master WHERE type = 'index'"));
}

TEST(ClaExport, CodePagesDecodeNationalLetters) {
  static const struct {
    const char *encoding, *bytes, *utf8;
  } kCases[] = {
      {"cp437", "M\x81ller \xE1 \x8E", "M\xC3\xBCller \xC3\x9F \xC3\x84"},
      {"CP866", "\x8F\xE0\xA8\xA2\xA5\xE2", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"}, // Привет
      {"cp850", "\x9D\xD0", "\xC3\x98\xC3\xB0"},                                               // Øð
      {"cp1252", "\x80", "\xE2\x82\xAC"},                                                 // €
      {"latin1", "\xE9\xFF", "\xC3\xA9\xC3\xBF"},
      {"cp852", "\xA5\x9F", "\xC4\x85\xC4\x8D"},                                         // ąč
      {"cp1251", "\xCF\xF0\xE8", "\xD0\x9F\xD1\x80\xD0\xB8"},                              // При
      {"cp1253", "\xE1\xE2", "\xCE\xB1\xCE\xB2"},                                        // αβ
      {"utf8", "\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},                                 // été
      {"SHIFT_JIS", "\x82\xA0\x82\xA2", "\xE3\x81\x82\xE3\x81\x84"},                      // あい, two bytes each
  };
  // Every case writes its bytes as they are into a 16-byte field and reads the export back as JSON
  // lines, so the expected output is only the converted text between quotes. The blanks that pad
  // the field are not exported. The names show that case does not matter and that short forms such
  // as utf8 and latin1 are known.
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.encoding);
    TempDir d;
    TableMaker t(d.dir());
    t.field("S", CLA_TYPE_STRING, 16);
    std::string r = t.blank();
    t.set_text(r, 1, c.bytes);
    t.record(r).write();
    ToolResult res = clarun({"export", "tst.dat", "--encoding", c.encoding, "-f", "jsonl"}, d.dir());
    EXPECT_EQ(0, res.status);
    EXPECT_EQ("", res.err);
    EXPECT_EQ(std::string("{\"S\":\"") + c.utf8 + "\"}\n", res.out);
  }
}

TEST(ClaExport, BytesWithoutACharacterAreCountedWithTheFirstPlace) {
  static const struct {
    const char *encoding, *r1, *r2, *out, *warning;
  } kCases[] = {
      {"cp1252", "ok", "a\x81" "b\x8D", "S\r\nok\r\na\xEF\xBF\xBD" "b\xEF\xBF\xBD\r\n",
       "2 byte(s) of text have no character in cp1252; they are exported as U+FFFD (the first in record 2, "
       "field S)"},
      {"utf8", "\xFF", "\xC3", "S\r\n\xEF\xBF\xBD\r\n\xEF\xBF\xBD\r\n",
       "2 byte(s) of text have no character in utf8; they are exported as U+FFFD (the first in record 1, field S)"},
      {"shift_jis", "\x82", "x", "S\r\n\xEF\xBF\xBD\r\nx\r\n",
       "1 byte(s) of text have no character in shift_jis; they are exported as U+FFFD (the first in record 1, "
       "field S)"},
  };
  // The cases cover three kinds of bytes without a character. In cp1252 the bytes 81 and 8D are
  // not assigned, and both lie in record 2. In UTF-8, FF begins nothing, and C3 needs a second
  // byte but is followed by the padding blank. In Shift_JIS, 82 is the first half of a pair, and
  // the blank after it cannot be the second. The status stays 0, as each such byte is replaced and
  // counted.
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.encoding);
    TempDir d;
    TableMaker t(d.dir());
    t.field("S", CLA_TYPE_STRING, 8);
    std::string r = t.blank();
    t.set_text(r, 1, c.r1);
    t.record(r);
    t.set_text(r, 1, c.r2);
    t.record(r).write();
    ToolResult res = clarun({"export", "tst.dat", "--encoding", c.encoding}, d.dir());
    EXPECT_EQ(0, res.status);
    EXPECT_EQ(c.out, res.out);
    EXPECT_EQ(std::string("cla export: warning: ") + c.warning +
                  "; 'cla guess-encoding tst.dat' ranks the code pages by how the text reads\n",
              res.err);
  }
}

namespace {

// 300 records numbered 1 to 300 in a LONG, with one key.
TableMaker &numbered(TableMaker &t, int n = 300) {
  // Records of 15 bytes: a prefix of 5, the 4-byte number and 6 bytes of text. Record number and
  // ID are the same, so a list of exported IDs shows directly which slots were read. The table is
  // filled in place and written, and the reference given in is returned.
  t.field("ID", CLA_TYPE_LONG, 4).field("NAME", CLA_TYPE_STRING, 6).key("BYID", {1}, 0);
  for (int i = 1; i <= n; ++i) {
    std::string r = t.blank();
    t.set_long(r, 1, i);
    t.set_text(r, 2, "n" + std::to_string(i));
    t.record(r);
  }
  t.write();
  return t;
}

// The expected CSV of an export of the ID field alone, for the records from and to inclusive,
// without those in skip.
std::string ids_csv(int from, int to, const std::vector<int> &skip = {}) {
  std::string s = "ID\r\n";
  for (int i = from; i <= to; ++i)
    if (std::find(skip.begin(), skip.end(), i) == skip.end()) s += std::to_string(i) + "\r\n";
  return s;
}

} // namespace

TEST(ClaExport, AShortFileGivesEveryRecordItHolds) {
  // Cut inside record 200 of 300: records 1 to 199 in every format, the
  // missing slots named on standard error, a summary, status 1.
  TempDir d;
  TableMaker t(d.dir());
  numbered(t);
  // Keeps 199 whole records and 3 bytes of the next, while the header still counts 300. A partly
  // present record may not be exported, so 300 - 199 = 101 slots are reported as skipped.
  TableMaker::truncate(t.data_path(), static_cast<long>(t.hdr().offset + 199 * t.reclen() + 3));
  const std::string report = "cla export: tst.dat: records 200 to 300 lie past the end of the file (it holds 199 "
                             "of the 300 slots); skipped\n"
                             "cla export: tst.dat: 199 records written, 101 slots skipped\n";
  // The records that can be read are written although the status is 1: a script sees that the
  // export is not complete, and a person still gets the data. All three formats must give the same
  // report, because the reading and not the writing decides which slots are lost.
  ToolResult csv = clarun({"export", "tst.dat", "--fields", "ID"}, d.dir());
  EXPECT_EQ(1, csv.status);
  EXPECT_EQ(report, csv.err);
  EXPECT_EQ(ids_csv(1, 199), csv.out);
  ToolResult jsonl = clarun({"export", "tst.dat", "-f", "jsonl", "-o", "t.jsonl"}, d.dir());
  EXPECT_EQ(1, jsonl.status);
  EXPECT_EQ(report, jsonl.err);
  const std::string lines = read_file(d.path("t.jsonl"));
  EXPECT_EQ(199, std::count(lines.begin(), lines.end(), '\n'));
  ToolResult db_run = clarun({"export", "tst.dat", "-f", "sqlite", "-o", "t.db"}, d.dir());
  EXPECT_EQ(1, db_run.status);
  EXPECT_EQ(report, db_run.err);
  Db db(d.path("t.db"));
  // Count, smallest and largest ID together show that the database got exactly records 1 to 199
  // and that the transaction was committed in spite of the status.
  EXPECT_EQ((Rows{{"i:199", "i:1", "i:199"}}), db.rows("SELECT count(*), min(ID), max(ID) FROM tst"));

  // --strict stops there as before: no file, and an earlier one survives.
  write_file(d.path("out"), "old");
  for (const char *format : {"csv", "sqlite"}) {
    SCOPED_TRACE(format);
    // With --strict the first unreadable record ends the export, and neither new.csv nor
    // new.sqlite may exist afterwards; the list of the folder at the end checks this. The file
    // "out" keeps its old content for the same reason: the output takes its place only once it is
    // complete.
    ToolResult r = clarun({"export", "tst.dat", "-f", format, "-o", std::string("new.") + format, "--strict"}, d.dir());
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("cla export: tst.dat: cannot read record 200 of 300: ERR_READ\n", r.err);
  }
  EXPECT_EQ(1, clarun({"export", "tst.dat", "-o", "out", "--strict"}, d.dir()).status);
  EXPECT_EQ("old", read_file(d.path("out")));
  EXPECT_EQ((std::vector<std::string>{"out", "t.db", "t.jsonl", "tst.dat", "tst.k01"}), dir_entries(d.dir()));
}

namespace {

// Reads that touch the bytes [lo, hi) of any file fail, as a bad sector
// would; everything else passes through to the table it wraps.
struct FailingBytes {
  // Puts a copy of the current platform table in place with only read_at changed. The other
  // functions keep working as before, as they are copied with the table. The limits and the
  // previous table are kept before io_set, because the replacement needs them from its first call.
  FailingBytes(uint32_t lo, uint32_t hi) {
    lo_ = lo;
    hi_ = hi;
    prev_ = io_get();
    m_ = *prev_;
    // A lambda without captures turns into a plain function pointer, which is what the table
    // holds. It can therefore reach only static members, and for that reason just one object of
    // this type may be in use at a time: a second one would overwrite the limits and the table to
    // go back to.
    m_.read_at = [](int h, uint32_t off, void *buf, unsigned n, unsigned *got) {
      // Tells whether [off, off + n) and [lo, hi) overlap. A read that ends exactly at lo or
      // begins exactly at hi goes through, so a bad range of one byte fails only the reads that
      // contain that byte.
      if (off < hi_ && off + n > lo_) {
        *got = 0;
        return IO_FAIL;
      }
      return prev_->read_at(h, off, buf, n, got);
    };
    io_set(&m_);
  }
  // The table installed is a member of this object, so the earlier one must be put back before the
  // object is gone; otherwise later calls would go through a dangling pointer.
  ~FailingBytes() { io_set(prev_); }
  static inline uint32_t lo_, hi_;
  static inline const io_methods *prev_;
  io_methods m_;
};

// cla run in this process, so a platform table installed here applies.
ToolResult cla_here(const std::vector<std::string> &args) {
  // A child process would have its own platform table and would not see the fault, so the
  // command's main function is called here directly. Both output streams of the test process are
  // caught meanwhile; only one capture of a stream can run at a time, so calls cannot be nested.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  ToolResult r;
  r.status = cla::run_cla(args);
  r.out = testing::internal::GetCapturedStdout();
  r.err = testing::internal::GetCapturedStderr();
  return r;
}

} // namespace

TEST(ClaExport, ASlotWhoseReadFailsIsSkippedAndTheRestExported) {
  TempDir d;
  TableMaker t(d.dir());
  numbered(t);
  const std::string path = t.data_path();
  ToolResult r;
  {
    // The first byte of slot 42, which has 41 slots before it: 41 * 15 = 615 bytes after the start
    // of the records.
    const uint32_t slot42 = t.hdr().offset + 41 * t.reclen();
    // One bad byte inside the slot's prefix is enough. A read of a whole block that contains it
    // fails as well, so the expected 299 records show that the export then falls back to single
    // slots and loses only the one that is bad.
    FailingBytes bad(slot42 + 2, slot42 + 3);
    r = cla_here({"export", path, "--fields", "ID"});
  }
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("cla export: " + path + ": record 42 cannot be read; skipped\n"
            "cla export: " + path + ": 299 records written, 1 slot skipped\n",
            r.err);
  EXPECT_EQ(ids_csv(1, 300, {42}), r.out);
  // The platform table is the host's again afterwards, and all is read.
  ToolResult again = cla_here({"export", path, "--fields", "ID"});
  EXPECT_EQ(0, again.status);
  EXPECT_EQ(ids_csv(1, 300), again.out);
}

TEST(ClaExport, BadStoredValuesExportEmptyWithAWarning) {
  TempDir d;
  TableMaker t(d.dir());
  // The picture is written in small letters to show that a field counts as a date for "@d2" as
  // well. DECIMAL in 2 bytes has a sign nibble and three digits.
  t.field("D", CLA_TYPE_LONG, 4, 0, 0, 0, 1).field("M", CLA_TYPE_DECIMAL, 2, 3, 1).picture("@d2");
  std::string r = t.blank();
  t.set_long(r, 1, 3); // the day before the first decodable one
  // Read as sign 0 and digits 1, A, 0. A nibble above 9 is no decimal digit, so the value is
  // exported empty and not guessed at. In the second record, 10 05 is sign 1 and digits 005, which
  // is -0.5 with one decimal.
  t.set_raw(r, 2, "\x01\xA0");
  t.record(r);
  t.set_long(r, 1, 4);
  t.set_raw(r, 2, "\x10\x05");
  t.record(r).write();
  ToolResult res = clarun({"export", "tst.dat"}, d.dir());
  EXPECT_EQ(0, res.status);
  EXPECT_EQ("D,M\r\n,\r\n1801-01-01,-0.5\r\n", res.out);
  EXPECT_EQ("cla export: warning: 1 value(s) of field D are no valid dates; they are exported empty "
            "(--raw-dates keeps the numbers)\n"
            "cla export: warning: 1 value(s) of field M hold a digit above 9; they are exported empty\n",
            res.err);
}

TEST(ClaExport, DecimalsOfEveryDigitCountAreExact) {
  // The sign is the first nibble whatever the declared digit count: 3 bytes
  // hold 5 digits, so 4 declared digits of -123.4 are 10 12 34, as the object
  // layer writes them. Beyond 18 digits a whole number no longer fits a
  // 64-bit integer and stays exact text in SQLite, in a column whose type
  // keeps SQLite from rounding it.
  TempDir d;
  TableMaker t(d.dir());
  t.field("E", CLA_TYPE_DECIMAL, 3, 4, 1).field("I", CLA_TYPE_DECIMAL, 3, 4, 0).field("W", CLA_TYPE_DECIMAL, 10, 19, 0);
  std::string r = t.blank();
  t.set_raw(r, 1, hex("001234"));
  t.set_raw(r, 2, hex("101234"));
  // Sign 0 and nineteen nines. The largest 64-bit integer is 9223372036854775807, so this value
  // cannot be one, while the -12 in the same column of the next record can.
  t.set_raw(r, 3, hex("09999999999999999999"));
  t.record(r);
  t.set_raw(r, 1, hex("101234"));
  t.set_raw(r, 2, hex("000005"));
  t.set_raw(r, 3, hex("10000000000000000012"));
  t.record(r).write();
  ToolResult csv = clarun({"export", "tst.dat"}, d.dir());
  EXPECT_EQ(0, csv.status);
  EXPECT_EQ("E,I,W\r\n123.4,-1234,9999999999999999999\r\n-123.4,5,-12\r\n", csv.out);
  ToolResult db_run = clarun({"export", "tst.dat", "-f", "sqlite", "-o", "t.db"}, d.dir());
  EXPECT_EQ(0, db_run.status) << db_run.err;
  Db db(d.path("t.db"));
  // SQLite derives a column's affinity from words in its type. Plain DECIMAL gives numeric
  // affinity, under which text that looks like a number is turned into one and would be rounded;
  // with BLOB in the name the column has none, and each value stays as it was stored. The 5 in the
  // first two types is the digit count that 3 bytes hold, not the declared 4.
  EXPECT_EQ((Rows{{"t:E", "t:DECIMAL(5,1)"}, {"t:I", "t:DECIMAL(5,0)"}, {"t:W", "t:DECIMAL BLOB(19,0)"}}),
            db.rows("SELECT name, type FROM pragma_table_info('tst')"));
  EXPECT_EQ((Rows{{"r:123.4", "i:-1234", "t:9999999999999999999"}, {"r:-123.4", "i:5", "i:-12"}}),
            db.rows("SELECT * FROM tst ORDER BY rowid"));
  EXPECT_EQ("cla export: warning: column W holds decimals of more than 15 significant digits; they are stored "
            "as exact text\n",
            db_run.err);
}

namespace {

// A DECIMAL of len bytes holding `cents` hundredths: the sign nibble, then
// 2 * len - 1 digits.
std::string packed_cents(int64_t cents, size_t len, bool negative_zero = false) {
  // The value without its sign, padded with zeros to 2 * len - 1 digits; the sign nibble in front
  // makes the count even, as hex needs it. For -9329 in 4 bytes that is "1" and "0009329", giving
  // 10 00 93 29. The value must not have more digits than that, or the number of zeros to insert
  // would wrap around.
  std::string digits = std::to_string(cents < 0 ? -cents : cents);
  digits.insert(0, 2 * len - 1 - digits.size(), '0');
  return hex((cents < 0 || negative_zero ? "1" : "0") + digits);
}

std::string cents_text(int64_t c) {
  // Writes hundredths with two decimals and without going through a double. At least three digits
  // are needed so that one is left before the point: 5 becomes "005" and then "0.05", and -5 gives
  // "-0.05".
  std::string s = std::to_string(c < 0 ? -c : c);
  if (s.size() < 3) s.insert(0, 3 - s.size(), '0');
  s.insert(s.size() - 2, ".");
  return (c < 0 ? "-" : "") + s;
}

} // namespace

TEST(ClaExport, SqliteDecimalsCompareSortAndSumAsNumbers) {
  // As text, "93.29" sorts after "135.00" and compares above 100; as the
  // numbers the digits say, the count, order and sum are those of the
  // cents. A sign set on zero digits (what Double2Dec stores for -0.001 at
  // two places) is zero, never "-0.00".
  TempDir d;
  TableMaker t(d.dir(), "orders.dat");
  t.field("AMOUNT", CLA_TYPE_DECIMAL, 4, 7, 2).header([](str_cla_hdr_file &h) {
    std::memcpy(h.recname, "ORDER       ", 12);
  });
  std::vector<int64_t> cents;
  // Spreads the values without random numbers: 7919 * i modulo 40000 jumps about between 0 and
  // 39999, and every seventh value is lowered by 20000, which makes some of them negative. The
  // three set by hand follow: 93.29 and 135.00, which sort the other way round as text, and
  // exactly 100.00, which must not count as above 100.
  for (int64_t i = 0; i < 300; ++i) cents.push_back((i * 7919) % 40000 - (i % 7 == 0 ? 20000 : 0));
  cents[17] = 9329;
  cents[18] = 13500;
  cents[19] = 10000;
  for (int64_t c : cents) {
    std::string r = t.blank();
    t.set_raw(r, 1, packed_cents(c, 4));
    t.record(r);
  }
  std::string z = t.blank();
  // Zero digits with the sign set. It is added last, so it is record 301, and the expected list
  // gets a plain 0 for it: its place in the order, the sum and the text are those of zero.
  t.set_raw(z, 1, packed_cents(0, 4, true));
  t.record(z).write();
  cents.push_back(0);

  ToolResult run = clarun({"export", "orders.dat", "-f", "sqlite", "-o", "o.db"}, d.dir());
  ASSERT_EQ(0, run.status) << run.err;
  EXPECT_EQ("", run.err);
  int64_t above = 0, sum = 0;
  for (int64_t c : cents) above += c > 10000, sum += c;
  std::vector<size_t> order(cents.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // The sort is stable, so equal amounts stay in record order. The query does the same by ordering
  // on rowid after the amount, and the two lists can be compared as text.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return cents[a] < cents[b]; });
  std::string want_order;
  for (size_t i : order) want_order += (want_order.empty() ? "" : ",") + std::to_string(i + 1);

  Db db(d.path("o.db"));
  EXPECT_EQ((Rows{{"t:DECIMAL(7,2)"}}), db.rows("SELECT type FROM pragma_table_info('orders')"));
  EXPECT_EQ((Rows{{"i:" + std::to_string(above)}}), db.rows("SELECT count(*) FROM orders WHERE AMOUNT > 100"));
  // The sum is compared after rounding to two places, because adding many doubles leaves a small
  // error that is not a fault of the stored values.
  EXPECT_EQ((Rows{{"t:" + cents_text(sum)}}), db.rows("SELECT printf('%.2f', sum(AMOUNT)) FROM orders"));
  EXPECT_EQ((Rows{{"t:" + want_order}}),
            db.rows("SELECT group_concat(rowid) FROM (SELECT rowid FROM orders ORDER BY AMOUNT, rowid)"));
  // Numeric affinity stores a value without a fraction, such as 100.00, as an integer and the
  // others as reals. Text must not occur among them, as it would sort after every number.
  EXPECT_EQ((Rows{{"t:integer"}, {"t:real"}}), db.rows("SELECT DISTINCT typeof(AMOUNT) FROM orders ORDER BY 1"));
  // Every value reads back with its own digits.
  Rows texts = db.rows("SELECT printf('%.2f', AMOUNT) FROM orders ORDER BY rowid");
  ASSERT_EQ(cents.size(), texts.size());
  for (size_t i = 0; i < cents.size(); ++i) EXPECT_EQ("t:" + cents_text(cents[i]), texts[i][0]) << i;
  EXPECT_EQ((Rows{{"i:0"}}), db.rows("SELECT AMOUNT FROM orders WHERE rowid = 301"));

  for (const char *format : {"csv", "jsonl"}) {
    ToolResult r = clarun({"export", "orders.dat", "-f", format}, d.dir());
    EXPECT_EQ(0, r.status);
    // Cuts out the last record. Searching from the end for a line break followed by 0 finds the
    // row of the value zero, and a minus sign in front of it would make the search miss that row
    // and the comparison fail.
    const std::string last = r.out.substr(r.out.rfind(std::string(format) == "csv" ? "\r\n0" : "{"));
    EXPECT_EQ(std::string(format) == "csv" ? "\r\n0.00\r\n" : "{\"AMOUNT\":0.00}\n", last);
  }
}

TEST(ClaExport, LongDecimalsStayExactTextWithOneWarningPerColumn) {
  // 19 digits, 2 after the point: short values are numbers, values beyond
  // 15 significant digits stay their exact text, in a column SQLite does
  // not round.
  TempDir d;
  TableMaker t(d.dir());
  t.field("W", CLA_TYPE_DECIMAL, 10, 19, 2).field("V", CLA_TYPE_DECIMAL, 10, 19, 2);
  // V holds the same numbers as W with the opposite sign, so each length is tested for both signs.
  // Of the three values, 123.45 becomes a real, the one with 19 digits stays text, and 100
  // hundredths are the whole number 1 and become an integer, all within one column.
  for (int64_t c : {int64_t{12345}, int64_t{-1234567890123456789}, int64_t{100}}) {
    std::string r = t.blank();
    t.set_raw(r, 1, packed_cents(c, 10));
    t.set_raw(r, 2, packed_cents(-c, 10));
    t.record(r);
  }
  t.write();
  ToolResult run = clarun({"export", "tst.dat", "-f", "sqlite", "-o", "t.db"}, d.dir());
  EXPECT_EQ(0, run.status);
  // One warning for each column and not one for each value, in the order of the columns. The
  // status is still 0, because nothing was lost.
  EXPECT_EQ("cla export: warning: column W holds decimals of more than 15 significant digits; they are stored "
            "as exact text\n"
            "cla export: warning: column V holds decimals of more than 15 significant digits; they are stored "
            "as exact text\n",
            run.err);
  Db db(d.path("t.db"));
  EXPECT_EQ((Rows{{"t:DECIMAL BLOB(19,2)"}, {"t:DECIMAL BLOB(19,2)"}}),
            db.rows("SELECT type FROM pragma_table_info('tst')"));
  EXPECT_EQ((Rows{{"r:123.45", "r:-123.45"}, {"t:-12345678901234567.89", "t:12345678901234567.89"}, {"i:1", "i:-1"}}),
            db.rows("SELECT W, V FROM tst ORDER BY rowid"));
}

TEST(ClaExport, SqlForSqliteLoadsExactlyTheValuesOfTheSqliteFormat) {
  // Every type, loaded from the statements into SQLite, against the
  // database --format sqlite writes: the same types, values and indexes.
  TempDir d;
  AllTypes a(d.dir());
  ToolResult sql = clarun({"export", "all.dat", "-f", "sql"}, d.dir());
  ASSERT_EQ(0, sql.status) << sql.err;
  EXPECT_EQ("", sql.err);
  // The layout comments are taken out before the comparison, so this line tests the statements
  // alone. The comments have tests of their own with create.
  EXPECT_EQ(0u, without_layout(sql.out).find("BEGIN;\nCREATE TABLE \"all\" (\n  \"ID\" INTEGER,\n"));
  ToolResult schema = clarun({"schema", "all.dat"}, d.dir());
  EXPECT_EQ(0, schema.status);
  // The schema command prints the statements the export writes.
  EXPECT_NE(std::string::npos, sql.out.find(schema.out.substr(0, schema.out.find("CREATE UNIQUE INDEX"))));
  // The schema's text is looked for in two pieces, the table and the indexes, because the export
  // puts its INSERT statements between them. Indexes that come after the rows are cheaper to build
  // than indexes kept up row by row.
  EXPECT_NE(std::string::npos, sql.out.find(schema.out.substr(schema.out.find("CREATE UNIQUE INDEX"))));
  sqlite3 *loaded = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(d.path("loaded.db").c_str(), &loaded));
  char *msg = nullptr;
  EXPECT_EQ(SQLITE_OK, sqlite3_exec(loaded, sql.out.c_str(), nullptr, nullptr, &msg)) << (msg ? msg : "");
  sqlite3_free(msg);
  sqlite3_close(loaded);
  ASSERT_EQ(0, clarun({"export", "all.dat", "-f", "sqlite", "-o", "direct.db"}, d.dir()).status);
  Db l(d.path("loaded.db")), r(d.path("direct.db"));
  // The rows, the columns with their types and the schema's own text are compared between the two
  // databases. Each query must give more than one row, as two empty results would be equal as well
  // and prove nothing.
  for (const char *q : {"SELECT * FROM \"all\" ORDER BY rowid", "SELECT name, type FROM pragma_table_info('all')",
                        "SELECT type, name, sql FROM sqlite_master ORDER BY name"}) {
    SCOPED_TRACE(q);
    Rows want = r.rows(q);
    EXPECT_LT(1u, want.size());
    EXPECT_EQ(want, l.rows(q));
  }
  // A table without fields has one placeholder column, NULL in each row.
  TableMaker bare(d.dir(), "bare.dat");
  // A statement without columns is not valid in SQL. The placeholder makes it valid, and one NULL
  // for each record keeps the number of rows right.
  bare.record(bare.blank()).record(bare.blank()).write();
  EXPECT_EQ("BEGIN;\nCREATE TABLE \"bare\" (\n  \"_empty\" INTEGER\n);\nINSERT INTO \"bare\" (\"_empty\") VALUES\n"
            "(NULL),\n(NULL);\nCOMMIT;\n",
            clarun({"export", "bare.dat", "-f", "sql"}, d.dir()).out);
  ASSERT_EQ(0, clarun({"export", "bare.dat", "-f", "sqlite", "-o", "bare.db"}, d.dir()).status);
  Db b(d.path("bare.db"));
  EXPECT_EQ((Rows{{"n:"}, {"n:"}}), b.rows("SELECT * FROM bare"));
}

TEST(ClaExport, SqlForPostgresAndMysqlQuotesForEachDialect) {
  TempDir d;
  TableMaker t(d.dir(), "odd.dat");
  // A name with both a double quote and a backquote: PostgreSQL doubles the first and leaves the
  // second, MySQL does it the other way round. WHEN, AT, SUM and the table name SELECT are words
  // of SQL, which only work as names when they are quoted.
  t.field("A\"B`C", CLA_TYPE_STRING, 8)
      .field("WHEN", CLA_TYPE_LONG, 4, 0, 0, 0, 1)
      .field("AT", CLA_TYPE_LONG, 4, 0, 0, 0, 2)
      .field("SUM", CLA_TYPE_DECIMAL, 3, 5, 2)
      .field("R", CLA_TYPE_REAL, 8)
      .field("G", CLA_TYPE_GROUP, 2)
      .key("BY", {1}, KEY_UPRSW)
      .picture("@D1")
      .picture("@T1")
      .header([](str_cla_hdr_file &h) { std::memcpy(h.recname, "SELECT      ", 12); });
  std::string r = t.blank();
  // The apostrophe is doubled in both dialects. The backslash is an ordinary character in
  // PostgreSQL once standard_conforming_strings is on, but starts an escape in a MySQL string and
  // in COPY data, so it is doubled there.
  t.set_text(r, 1, "it's\\");
  t.set_long(r, 2, 72687);
  t.set_long(r, 3, 360001);
  t.set_raw(r, 4, hex("112345"));
  // Infinity has a text form in PostgreSQL but no value in MySQL, where it becomes NULL.
  t.set_real(r, 5, 1.0 / 0.0);
  t.set_raw(r, 6, std::string("\x00\xFF", 2));
  t.record(r).write();
  static const struct {
    const char *dialect, *out;
  } kCases[] = {
      {"postgres",
       "SET client_encoding = 'UTF8';\nSET standard_conforming_strings = on;\nBEGIN;\n"
       "CREATE TABLE \"SELECT\" (\n  \"A\"\"B`C\" varchar(8),\n  \"WHEN\" date,\n  \"AT\" time(2),\n"
       "  \"SUM\" numeric(5,2),\n  \"R\" double precision,\n  \"G\" bytea\n);\n"
       "INSERT INTO \"SELECT\" (\"A\"\"B`C\", \"WHEN\", \"AT\", \"SUM\", \"R\", \"G\") VALUES\n"
       "('it''s\\', '2000-01-01', '01:00:00.00', -123.45, 'Infinity', '\\x00FF');\n"
       "ALTER TABLE \"SELECT\" ADD PRIMARY KEY (\"A\"\"B`C\");\n"
       "CREATE UNIQUE INDEX \"SELECT_BY\" ON \"SELECT\" (lower(\"A\"\"B`C\"));\nCOMMIT;\n"},
      {"mysql",
       "SET NAMES utf8mb4;\n"
       "CREATE TABLE `SELECT` (\n  `A\"B``C` VARCHAR(8),\n  `WHEN` DATE,\n  `AT` TIME(2),\n"
       "  `SUM` DECIMAL(5,2),\n  `R` DOUBLE,\n  `G` VARBINARY(2)\n);\nSTART TRANSACTION;\n"
       "INSERT INTO `SELECT` (`A\"B``C`, `WHEN`, `AT`, `SUM`, `R`, `G`) VALUES\n"
       "('it''s\\\\', '2000-01-01', '01:00:00.00', -123.45, NULL, X'00FF');\nCOMMIT;\n"
       "ALTER TABLE `SELECT` ADD PRIMARY KEY (`A\"B``C`);\n"},
      {"pgcopy",
       "SET client_encoding = 'UTF8';\nSET standard_conforming_strings = on;\nBEGIN;\n"
       "CREATE TABLE \"SELECT\" (\n  \"A\"\"B`C\" varchar(8),\n  \"WHEN\" date,\n  \"AT\" time(2),\n"
       "  \"SUM\" numeric(5,2),\n  \"R\" double precision,\n  \"G\" bytea\n);\n"
       "COPY \"SELECT\" (\"A\"\"B`C\", \"WHEN\", \"AT\", \"SUM\", \"R\", \"G\") FROM stdin;\n"
       "it's\\\\\t2000-01-01\t01:00:00.00\t-123.45\tInfinity\t\\\\x00FF\n\\.\n"
       "ALTER TABLE \"SELECT\" ADD PRIMARY KEY (\"A\"\"B`C\");\n"
       "CREATE UNIQUE INDEX \"SELECT_BY\" ON \"SELECT\" (lower(\"A\"\"B`C\"));\nCOMMIT;\n"},
  };
  // In the MySQL output the transaction starts only after CREATE TABLE and ends before the key is
  // added, because such statements commit on their own there; PostgreSQL can have all of them in
  // one transaction. The unique key that ignores case becomes an index on lower() in PostgreSQL.
  // The third case is a format and not a dialect, so it takes another option.
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.dialect);
    ToolResult res = std::string(c.dialect) == "pgcopy"
                         ? clarun({"export", "odd.dat", "-f", "pgcopy", "--table", "SELECT"}, d.dir())
                         : clarun({"export", "odd.dat", "-f", "sql", "--dialect", c.dialect, "--table", "SELECT"}, d.dir());
    EXPECT_EQ(0, res.status) << res.err;
    EXPECT_EQ(c.out, without_layout(res.out));
  }
  ToolResult named = clarun({"export", "odd.dat", "-f", "sql", "--table", "T", "--replace"}, d.dir());
  // The DROP comes after BEGIN, so if the load fails, the old table is back after the rollback.
  EXPECT_EQ(0u, named.out.find("BEGIN;\nDROP TABLE IF EXISTS \"T\";\nCREATE TABLE \"T\" (\n")) << named.out;
  // The schema command takes the same choice of columns as the export: only SUM is listed, and the
  // record number gets a column of its own in front.
  ToolResult schema =
      clarun({"schema", "odd.dat", "--dialect", "mysql", "--fields", "SUM", "--record-number", "--table", "x"}, d.dir());
  EXPECT_EQ(0, schema.status);
  EXPECT_EQ("CREATE TABLE `x` (\n  `_record` INT UNSIGNED,\n  `SUM` DECIMAL(5,2)\n);\n", without_layout(schema.out));
}

namespace {

// A database with a table of its own and an index on it.
void other_tables(const std::string &path) {
  // The index is there so that tests can see it go along with its table when that is replaced, and
  // stay with it otherwise.
  sqlite3 *db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &db));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(db,
                                    "CREATE TABLE keep (a INTEGER, b TEXT); INSERT INTO keep VALUES (1, 'one'), "
                                    "(2, 'two'); CREATE INDEX keep_a ON keep (a);",
                                    nullptr, nullptr, nullptr));
  sqlite3_close(db);
}

const char kSchemaQuery[] = "SELECT type, name, tbl_name FROM sqlite_master ORDER BY name";

} // namespace

TEST(ClaExport, SqliteAddsToAnExistingDatabaseAndRefusesToOverwrite) {
  TempDir d;
  TableMaker t(d.dir());
  numbered(t, 3);
  other_tables(d.path("x.db"));
  // Added beside the other table, in one transaction.
  ToolResult add = clarun({"export", "tst.dat", "-f", "sqlite", "-o", "x.db"}, d.dir());
  ASSERT_EQ(0, add.status) << add.err;
  {
    Db db(d.path("x.db"));
    EXPECT_EQ((Rows{{"t:table", "t:keep", "t:keep"}, {"t:index", "t:keep_a", "t:keep"},
                    {"t:table", "t:tst", "t:tst"}, {"t:index", "t:tst_BYID", "t:tst"}}),
              db.rows(kSchemaQuery));
    EXPECT_EQ((Rows{{"i:1", "t:one"}, {"i:2", "t:two"}}), db.rows("SELECT * FROM keep"));
  }
  // The same name again: refused, the file as it was, byte for byte.
  const std::string before = read_file(d.path("x.db"));
  ToolResult again = clarun({"export", "tst.dat", "-f", "sqlite", "-o", "x.db"}, d.dir());
  EXPECT_EQ(1, again.status);
  EXPECT_EQ("cla export: x.db: a table named tst is already in the database; nothing was changed ('--replace' "
            "replaces a table of the same name)\n",
            again.err);
  EXPECT_EQ(before, read_file(d.path("x.db")));
  // --table names it; its index is named after it; an index name taken
  // by another table is refused too.
  ToolResult named = clarun({"export", "tst.dat", "-f", "sqlite", "-o", "x.db", "--table", "T2"}, d.dir());
  EXPECT_EQ(0, named.status) << named.err;
  // Replacing drops the table keep, and SQLite drops its index keep_a with it. The schema below
  // therefore lists keep_BYID but no keep_a, and keep has the three rows of the export.
  ToolResult clash = clarun({"export", "tst.dat", "-f", "sqlite", "-o", "x.db", "--table", "keep", "--replace"},
                            d.dir());
  EXPECT_EQ(0, clash.status) << clash.err; // keep is a table: replaced, with its index
  {
    Db db(d.path("x.db"));
    EXPECT_EQ((Rows{{"t:table", "t:T2", "t:T2"}, {"t:index", "t:T2_BYID", "t:T2"}, {"t:table", "t:keep", "t:keep"},
                    {"t:index", "t:keep_BYID", "t:keep"}, {"t:table", "t:tst", "t:tst"},
                    {"t:index", "t:tst_BYID", "t:tst"}}),
              db.rows(kSchemaQuery));
    EXPECT_EQ((Rows{{"i:3"}}), db.rows("SELECT count(*) FROM keep"));
  }
  const std::string now = read_file(d.path("x.db"));
  // The name asked for belongs to an index. --replace is meant for tables only, so the export is
  // refused although the option was given, and the file stays as it was.
  ToolResult view = clarun({"export", "tst.dat", "-f", "sqlite", "-o", "x.db", "--table", "tst_BYID", "--replace"},
                           d.dir());
  EXPECT_EQ(1, view.status);
  EXPECT_EQ("cla export: x.db: an index named tst_BYID is already in the database; nothing was changed\n", view.err);
  EXPECT_EQ(now, read_file(d.path("x.db")));
}

TEST(ClaExport, SeveralTablesGoInAllOrNothing) {
  TempDir d;
  TableMaker a(d.dir(), "a.dat"), b(d.dir(), "b.dat");
  numbered(a, 2);
  numbered(b, 3);
  ToolResult both = clarun({"export", "-f", "sqlite", "-o", "all.db", "a.dat", "b.dat"}, d.dir());
  // Two tables go into one database in a single run, each under the name of its file.
  ASSERT_EQ(0, both.status) << both.err;
  {
    Db db(d.path("all.db"));
    EXPECT_EQ((Rows{{"i:2", "i:3"}}), db.rows("SELECT (SELECT count(*) FROM a), (SELECT count(*) FROM b)"));
  }
  // The second table fails (its name is taken): the first is not added.
  other_tables(d.path("x.db"));
  TableMaker k(d.dir(), "keep.dat");
  numbered(k, 1);
  const std::string before = read_file(d.path("x.db"));
  // a.dat could be added without trouble, but keep.dat clashes with a table that is there. Equal
  // bytes before and after show that the first table was not left in the database when the second
  // failed.
  ToolResult r = clarun({"export", "-f", "sqlite", "-o", "x.db", "a.dat", "keep.dat"}, d.dir());
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(before, read_file(d.path("x.db")));
  // A new database that fails is not left behind.
  ToolResult dup = clarun({"export", "-f", "sqlite", "-o", "new.db", "a.dat", "a.dat"}, d.dir());
  EXPECT_EQ(1, dup.status);
  EXPECT_EQ("cla export: new.db: two tables of this export are named a; nothing was changed\n", dup.err);
  EXPECT_FALSE(file_exists(d.path("new.db")));
  // CSV has no way to hold two tables, and one --table name cannot serve two tables either. Both
  // are errors in how the command was called, so the status is 2.
  EXPECT_EQ(2, clarun({"export", "a.dat", "b.dat"}, d.dir()).status); // csv: one table
  EXPECT_EQ(2, clarun({"export", "-f", "sqlite", "-o", "y.db", "--table", "T", "a.dat", "b.dat"}, d.dir()).status);
}

TEST(ClaExport, OutputTargetsThatAreNotPlainFiles) {
#ifdef _WIN32
  GTEST_SKIP() << "symbolic links, FIFOs, device nodes and owners are POSIX";
#else
  TempDir d;
  TableMaker t(d.dir());
  numbered(t, 2);
  const std::string csv = "ID,NAME\r\n1,n1\r\n2,n2\r\n";
  // A non-database file at -o for sqlite: refused and unchanged.
  write_file(d.path("notes.txt"), "not a database");
  ToolResult notdb = clarun({"export", "tst.dat", "-f", "sqlite", "-o", "notes.txt"}, d.dir());
  EXPECT_EQ(1, notdb.status);
  EXPECT_EQ("cla export: notes.txt: is not an SQLite database; it was left as it was\n", notdb.err);
  EXPECT_EQ("not a database", read_file(d.path("notes.txt")));
  // An existing file keeps its mode (and owner, where we may give it).
  write_file(d.path("old.csv"), "old");
  ASSERT_EQ(0, ::chmod(d.path("old.csv").c_str(), 0640));
  // Only root may give a file to another owner, so the owner is tested only then. The ids are
  // arbitrary numbers that are not those of the running process; a new file made by the export
  // would have the process's own unless they were set.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(0, ::chown(d.path("old.csv").c_str(), 12345, 54321));
  }
  EXPECT_EQ(0, clarun({"export", "tst.dat", "-o", "old.csv"}, d.dir()).status);
  EXPECT_EQ(csv, read_file(d.path("old.csv")));
  struct stat st;
  ASSERT_EQ(0, ::stat(d.path("old.csv").c_str(), &st));
  // 07777 takes in the permission bits as well as set-user-id, set-group-id and sticky. The mode
  // 0640 differs from what a newly created file usually gets, so it must have been carried over
  // from the old one.
  EXPECT_EQ(0640u, st.st_mode & 07777);
  if (root) {
    EXPECT_EQ(12345u, st.st_uid);
    EXPECT_EQ(54321u, st.st_gid);
  }
  // A symbolic link to a regular file is refused: the link and its file stay.
  ASSERT_EQ(0, ::symlink("notes.txt", d.path("link.csv").c_str()));
  // Following the link would overwrite a file that was not named, and renaming over it would
  // replace the link by a file. Both the text of notes.txt and the type of the link are checked,
  // so neither can happen unseen.
  ToolResult link = clarun({"export", "tst.dat", "-o", "link.csv"}, d.dir());
  EXPECT_EQ(1, link.status);
  EXPECT_EQ("cla export: link.csv: is a symbolic link to a regular file; give the file itself\n", link.err);
  EXPECT_EQ("not a database", read_file(d.path("notes.txt")));
  ASSERT_EQ(0, ::lstat(d.path("link.csv").c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(1, clarun({"export", "tst.dat", "-f", "sqlite", "-o", "link.csv"}, d.dir()).status);
  // A FIFO, also through a link, is written directly and stays a FIFO.
  ASSERT_EQ(0, ::mkfifo(d.path("pipe").c_str(), 0600));
  ASSERT_EQ(0, ::symlink("pipe", d.path("pipe-link").c_str()));
  for (const char *target : {"pipe", "pipe-link"}) {
    SCOPED_TRACE(target);
    ToolResult reader;
    // Opening a FIFO waits until the other end is opened too, so the reader has to run at the same
    // time as the export. cat ends when the writer closes its end. The result is looked at only
    // after join, when the thread no longer writes to it.
    std::thread th([&] { reader = run_tool("/bin/cat", {d.path("pipe")}); });
    ToolResult w = clarun({"export", "tst.dat", "-o", target}, d.dir());
    th.join();
    EXPECT_EQ(0, w.status) << w.err;
    EXPECT_EQ(csv, reader.out);
    ASSERT_EQ(0, ::stat(d.path("pipe").c_str(), &st));
    // A regular file in the place of the FIFO would mean that the export had been written beside
    // it and renamed over it.
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
  }
  // No reader is started for this run, so the target's type must be looked at before it is opened,
  // or the command would wait.
  ToolResult fifo_db = clarun({"export", "tst.dat", "-f", "sqlite", "-o", "pipe"}, d.dir());
  EXPECT_EQ(1, fifo_db.status);
  EXPECT_EQ("cla export: pipe: is not a regular file; an SQLite database must be one\n", fifo_db.err);
  // a folder takes the table as a file named after it
  EXPECT_EQ(0, clarun({"export", "tst.dat", "-o", "."}, d.dir()).status);
  EXPECT_EQ(csv, read_file(d.path("tst.csv")));
  // A character device (a null device of our own, where we may make one).
  if (::mknod(d.path("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
    // Making a device node needs a privilege that is often missing, in containers for instance.
    // The test then ends here with a note and keeps the results it already has, where a formal
    // skip would hide them.
    std::printf("[  SKIPPED ] no device node: mknod is not permitted here\n");
    return;
  }
  EXPECT_EQ(0, clarun({"export", "tst.dat", "-o", "null"}, d.dir()).status);
  ASSERT_EQ(0, ::stat(d.path("null").c_str(), &st));
  EXPECT_TRUE(S_ISCHR(st.st_mode));
#endif
}

// Where an export must not go, and what it keeps of the file it replaces:
// the file a key file's symbolic link names is still the table's key file;
// a block device (a loop device node of our own, attached to nothing) is
// never written; an old file's set-id and sticky bits go to the new one.
TEST(ClaExport, TargetsItMustRefuseAndModeBitsItKeeps) {
#ifdef _WIN32
  GTEST_SKIP() << "symbolic links, device nodes and mode bits are POSIX";
#else
  TempDir d;
  TableMaker t(d.dir());
  numbered(t, 2);
  const std::string csv = "ID,NAME\r\n1,n1\r\n2,n2\r\n";
  // The key file is a link into another folder; -o names the file itself.
  ASSERT_EQ(0, ::mkdir(d.path("store").c_str(), 0700));
  // Moves the key file away and leaves a link under its old name. The output path store/keys then
  // looks like a file that has nothing to do with the table, so comparing names is not enough: the
  // command has to compare the files themselves.
  ASSERT_EQ(0, std::rename(t.key_path(1).c_str(), d.path("store/keys").c_str()));
  ASSERT_EQ(0, ::symlink("store/keys", t.key_path(1).c_str()));
  const std::string key = read_file(d.path("store/keys"));
  ToolResult into_key = clarun({"export", "tst.dat", "-o", "store/keys"}, d.dir());
  EXPECT_EQ(2, into_key.status);
  EXPECT_NE(std::string::npos, into_key.err.find("--output store/keys is a file of the table tst.dat")) << into_key.err;
  EXPECT_TRUE(key == read_file(d.path("store/keys")));
  // Modes with set-group-id and sticky bits.
  for (mode_t mode : {mode_t{02644}, mode_t{01640}, mode_t{03600}}) {
    SCOPED_TRACE(mode);
    write_file(d.path("old.csv"), "old");
    // The mode is set after the file is written, because writing to a file may clear its set-id
    // bits. 02644 is set-group-id, 01640 is sticky and 03600 is both, each with other permission
    // bits.
    ASSERT_EQ(0, ::chmod(d.path("old.csv").c_str(), mode));
    EXPECT_EQ(0, clarun({"export", "tst.dat", "-o", "old.csv"}, d.dir()).status);
    EXPECT_EQ(csv, read_file(d.path("old.csv")));
    struct stat st;
    ASSERT_EQ(0, ::stat(d.path("old.csv").c_str(), &st));
    EXPECT_EQ(mode, st.st_mode & 07777);
  }
  // A loop device node: the first of the usual minors that is attached to
  // nothing (writing there could reach no disk, and it is never attempted).
  std::string skip;
  bool made = false;
  // Looks for a loop device that is not attached. Each round makes a node with major number 7, the
  // one Linux gives to loop devices, and the next minor number, after removing the node of the
  // round before. A failure of mknod or open ends the search, as the next number would fail alike,
  // and its reason is kept for the skip message.
  for (unsigned minor_no = 0; minor_no < 8 && !made; ++minor_no) {
    const std::string node = d.path("disk");
    ::unlink(node.c_str());
    if (::mknod(node.c_str(), S_IFBLK | 0600, makedev(7, minor_no)) != 0) {
      skip = std::string("mknod is not permitted here: ") + std::strerror(errno);
      break;
    }
    const int fd = ::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      skip = std::string("a device node cannot be opened here: ") + std::strerror(errno);
      break;
    }
    loop_info64 info{};
    // The status call fails with ENXIO when nothing is attached to the device. Any other outcome,
    // success included, means the device may be in use, and the loop goes on to the next one.
    made = ::ioctl(fd, LOOP_GET_STATUS64, &info) != 0 && errno == ENXIO;
    ::close(fd);
  }
  if (!made) {
    if (skip.empty()) skip = "every loop device looked at is attached";
    GTEST_SKIP() << skip;
  }
  ToolResult disk = clarun({"export", "tst.dat", "-o", "disk"}, d.dir());
  EXPECT_EQ(1, disk.status);
  EXPECT_EQ("cla export: disk: is a block device; an export is never written onto a disk\n", disk.err);
  struct stat st;
  ASSERT_EQ(0, ::lstat(d.path("disk").c_str(), &st));
  EXPECT_TRUE(S_ISBLK(st.st_mode));
#endif
}

// A DECIMAL of 16 significant digits is one more than a REAL carries: it
// stays exact text, with the warning; 15 digits are a number.
TEST(ClaExport, SixteenSignificantDigitsStayExactText) {
  TempDir d;
  TableMaker t(d.dir());
  t.field("W", CLA_TYPE_DECIMAL, 9, 17, 2);
  // The same digits with 16 and with 15 places. A double keeps 15 significant decimal digits in
  // every case, so 1234567890123.45 can be a real, and 12345678901234.56 has one digit too many
  // and stays text, whatever its sign.
  for (int64_t c : {int64_t{1234567890123456}, int64_t{123456789012345}, int64_t{-1234567890123456}}) {
    std::string r = t.blank();
    t.set_raw(r, 1, packed_cents(c, 9));
    t.record(r);
  }
  t.write();
  ToolResult run = clarun({"export", "tst.dat", "-f", "sqlite", "-o", "t.db"}, d.dir());
  EXPECT_EQ(0, run.status);
  EXPECT_EQ("cla export: warning: column W holds decimals of more than 15 significant digits; they are stored "
            "as exact text\n",
            run.err);
  Db db(d.path("t.db"));
  EXPECT_EQ((Rows{{"t:12345678901234.56"}, {"r:1234567890123.45"}, {"t:-12345678901234.56"}}),
            db.rows("SELECT W FROM tst ORDER BY rowid"));
}

TEST(ClaExport, CsvOptionsAndTheRecordNumber) {
  TempDir d;
  TableMaker t(d.dir());
  t.field("N", CLA_TYPE_SHORT, 2).field("S", CLA_TYPE_STRING, 6).field("D", CLA_TYPE_LONG, 4, 0, 0, 0, 1)
      .picture("@D1");
  std::string r = t.blank();
  t.set_short(r, 1, 1);
  t.set_text(r, 2, "a;b");
  t.set_long(r, 3, 72687);
  t.record(r);
  t.set_short(r, 1, 2);
  t.set_text(r, 2, "x\ty");
  t.set_long(r, 3, 0);
  t.record(r);
  // The second record is added twice. Two rows with the same content can only be told apart by the
  // record number, which makes the --record-number cases worth having.
  t.record(r);
  std::string gone = r;
  gone[0] = static_cast<char>(REC_DELETED);
  t.record(gone).chain_free({4});
  t.write();
  static const struct {
    std::vector<std::string> opts;
    const char *out;
  } kCases[] = {
      {{"--delimiter", ";"}, "N;S;D\r\n1;\"a;b\";2000-01-01\r\n2;x\ty;\r\n2;x\ty;\r\n"},
      {{"--delimiter", "tab", "--no-header", "--line-end", "lf"}, "1\ta;b\t2000-01-01\n2\t\"x\ty\"\t\n2\t\"x\ty\"\t\n"},
      {{"--null", "NULL", "--date-format", "%d.%m.%Y %a %j"},
       "N,S,D\r\n1,a;b,01.01.2000 Sat 001\r\n2,x\ty,NULL\r\n2,x\ty,NULL\r\n"},
      {{"--record-number", "--include-deleted", "--fields", "N"},
       "_record,_deleted,N\r\n1,false,1\r\n2,false,2\r\n3,false,2\r\n4,true,2\r\n"},
      {{"--record-number", "-f", "jsonl", "--fields", "N"},
       "{\"_record\":1,\"N\":1}\n{\"_record\":2,\"N\":2}\n{\"_record\":3,\"N\":2}\n"},
  };
  // The delimiter decides what has to be quoted: "a;b" is quoted with a semicolon and "x\ty" with
  // a tab, and not the other way round. --null is put in place of the missing date. The date
  // format also takes the weekday and the day of the year: 2000-01-01 is Sat, 001. Record numbers
  // are slot numbers, so the deleted record is 4.
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.out);
    std::vector<std::string> args = {"export", "tst.dat"};
    args.insert(args.end(), c.opts.begin(), c.opts.end());
    ToolResult res = clarun(args, d.dir());
    EXPECT_EQ(0, res.status) << res.err;
    EXPECT_EQ(c.out, res.out);
  }
  ToolResult db_run = clarun({"export", "tst.dat", "-f", "sqlite", "-o", "t.db", "--record-number"}, d.dir());
  EXPECT_EQ(0, db_run.status);
  Db db(d.path("t.db"));
  EXPECT_EQ((Rows{{"i:1", "i:1"}, {"i:2", "i:2"}, {"i:3", "i:2"}}), db.rows("SELECT _record, N FROM tst"));
  // Values that would give output no reader could take apart, such as a quote as delimiter, or
  // that make no sense for the format, such as --null with JSON lines, which has a null of its
  // own. They are refused as wrong usage.
  for (const auto &bad : {std::vector<std::string>{"--delimiter", "ab"}, {"--delimiter", "\""},
                          {"--line-end", "cr"}, {"-f", "jsonl", "--null", "x"}, {"--dialect", "oracle"}}) {
    std::vector<std::string> args = {"export", "tst.dat"};
    args.insert(args.end(), bad.begin(), bad.end());
    EXPECT_EQ(2, clarun(args, d.dir()).status) << bad[1];
  }
}

TEST(ClaExport, NamesWithControlBytesAndArraysOfNoElements) {
  // A NUL inside a stored field name would end an SQL statement early; an
  // array of zero elements would leave no column at all.
  TempDir d;
  TableMaker t(d.dir());
  // The name is built with its length, because a plain C string would end at the zero byte. The
  // export replaces that byte by an underscore and gives A_B. The array has no elements, yet keeps
  // one column, so the header and each row have the same number of values.
  t.field(std::string("A\0B", 3), CLA_TYPE_LONG, 4).field("E", CLA_TYPE_SHORT, 2, 0, 0, 1).array(2, {{0, 2}}, 2);
  std::string r = t.blank();
  t.set_long(r, 1, 7);
  t.record(r).write();
  ToolResult csv = clarun({"export", "tst.dat"}, d.dir());
  EXPECT_EQ(0, csv.status);
  EXPECT_EQ("A_B,E\r\n7,\r\n", csv.out);
  ToolResult db_run = clarun({"export", "tst.dat", "-f", "sqlite", "-o", "t.db"}, d.dir());
  EXPECT_EQ(0, db_run.status) << db_run.err;
  Db db(d.path("t.db"));
  EXPECT_EQ((Rows{{"i:7", "n:"}}), db.rows("SELECT \"A_B\", E FROM tst"));
  TableMaker only(d.dir(), "only.dat");
  only.field("E", CLA_TYPE_SHORT, 2, 0, 0, 1).array(1, {{0, 2}}, 2);
  only.record(only.blank()).write();
  // The table's only field is such an array: the header "E" is followed by an empty line, which is
  // a row with one empty value.
  EXPECT_EQ("E\r\n\r\n", clarun({"export", "only.dat"}, d.dir()).out);
}

TEST(ClaExport, OutputOntoAFileOfTheTableIsRefused) {
  // The export is renamed over --output: naming the data, memo or a key
  // file would replace the table with its own export.
  TempDir d;
  TableMaker t(d.dir());
  t.field("A", CLA_TYPE_LONG, 4).key("K", {1}, 0).attr(CLA_FILE_MEMO);
  std::string r = t.blank();
  t.set_long(r, 1, 1);
  t.record(r).write();
  const std::string dat = read_file(t.data_path()), k01 = read_file(t.key_path(1));
  // The second name is spelled with "./" in front, so comparing the text of the paths would not
  // catch it. Each target is tried with both formats, because one writes a new file and the other
  // opens a database, and the refusal has to come before either.
  for (const char *target : {"tst.dat", "./tst.k01", "tst.mem"})
    for (const char *format : {"csv", "sqlite"}) {
      SCOPED_TRACE(std::string(target) + " " + format);
      ToolResult res = clarun({"export", "tst.dat", "-f", format, "-o", target}, d.dir());
      EXPECT_EQ(2, res.status);
      EXPECT_EQ(std::string("cla export: --output ") + target +
                    " is a file of the table tst.dat (see 'cla export --help')\n",
                res.err);
      EXPECT_EQ(dat, read_file(t.data_path()));
      EXPECT_EQ(k01, read_file(t.key_path(1)));
      EXPECT_EQ((std::vector<std::string>{"tst.dat", "tst.k01", "tst.mem"}), dir_entries(d.dir()));
    }
}

TEST(ClaExport, ArrayOutsideTheRecordIsOneEmptyColumn) {
  // A hostile array section claims 1024 x 1024 elements in a 7-byte record:
  // one empty column, not a million of them in every row.
  TempDir d;
  TableMaker t(d.dir());
  // The outer dimension's 1024 elements of 2048 bytes reach over 2 MiB, while the field itself has
  // only 2 bytes. Reading by the array's description would run far past the record, so the
  // description is checked against the record first.
  t.field("A", CLA_TYPE_BYTE, 1).field("G", CLA_TYPE_SHORT, 2, 0, 0, 1).array(2, {{1024, 2}, {1024, 2048}}, 2);
  std::string r = t.blank();
  t.set_byte(r, 1, 7);
  t.record(r).write();
  static const struct {
    const char *format, *out;
  } kCases[] = {{"csv", "A,G\r\n7,\r\n"}, {"jsonl", "{\"A\":7,\"G\":null}\n"}};
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.format);
    ToolResult res = clarun({"export", "tst.dat", "-f", c.format}, d.dir());
    EXPECT_EQ(0, res.status);
    EXPECT_EQ(c.out, res.out);
    EXPECT_EQ("cla export: warning: field G lies outside the record; it is exported empty\n", res.err);
  }
}

// ------------------------------------------------------------------ check

namespace {

// Orders with both key files filled from the records.
struct CheckedOrders : Orders {
  // The base class has written the table by the time this body runs, and fill_key needs it on
  // disk. The empty key files of the maker are replaced by sound trees, which is the state the
  // damage cases start from.
  explicit CheckedOrders(const std::string &dir) : Orders(dir) {
    fill_key(t, 1, recs);
    fill_key(t, 2, recs);
  }
};

// The full report for a table without problems. The damage test makes its expected reports from
// this text by replacing single lines, so a change in the wording here has to be carried into the
// sound_line of the cases too.
const char kSoundCheck[] = "Checking orders.dat: 4 slots, 3 live, 1 deleted\n"
                           "storage: ext4 /dev/vdz on /\n"
                           "key 1 BYNUM (orders.k01): ok, 3 entries\n"
                           "key 2 BYNAME (orders.k02): ok, 3 entries\n"
                           "free chain: ok, 1 slot\n"
                           "orders.dat: no problems found\n";

} // namespace

TEST(ClaCheck, SoundTablePassesWithASummaryPerKey) {
  TempDir d;
  CheckedOrders o(d.dir());
  ToolResult r = clarun({"check", "orders.dat"}, d.dir());
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(kSoundCheck, r.out);
}

TEST(ClaCheck, DuplicateValuesAreNoMismatch) {
  // With duplicates allowed, the first entry of a value belongs to record 1;
  // records 2 and 3 are still found under their own numbers.
  TempDir d;
  TableMaker t(d.dir());
  t.field("N", CLA_TYPE_STRING, 4).key("BYN", {1}, KEY_DUPSW);
  std::vector<std::string> recs(3, t.blank());
  for (auto &r : recs) t.set_text(r, 1, "same");
  for (const auto &r : recs) t.record(r);
  t.write();
  // Filled after write, and from the same three records, so the key holds the value "same" three
  // times, under record numbers 1, 2 and 3.
  fill_key(t, 1, recs);
  ToolResult r = clarun({"check", "tst.dat"}, d.dir());
  EXPECT_EQ(0, r.status) << r.out;
}

TEST(ClaCheck, PlantedDamageIsReportedWithStatus1) {
  static const struct {
    const char *name;
    void (*damage)(CheckedOrders &);
    const char *report; // replaces the line(s) of the sound report it names
    const char *sound_line;
    const char *mended = nullptr; // what cla rebuild reports it set (the free chain's cases)
  } kCases[] = {
      {"entry missing", [](CheckedOrders &o) { fill_key(o.t, 1, o.recs, {2}); },
       "key 1 BYNUM (orders.k01): damaged\n"
       "  1 live record is not in the key: 2\n"
       "  the key has 2 entries for 3 live records\n",
       "key 1 BYNUM (orders.k01): ok, 3 entries\n"},
      {"key file missing", [](CheckedOrders &o) { std::remove(o.t.key_path(2).c_str()); },
       "key 2 BYNAME (orders.k02): missing\n", "key 2 BYNAME (orders.k02): ok, 3 entries\n"},
      {"tree out of order", // the first byte of entry 0's key value
       [](CheckedOrders &o) { TableMaker::poke(o.t.key_path(1), KEY_BLOCK + KEY_NODE_HEAD + 4, 0xFF); },
       "key 1 BYNUM (orders.k01): damaged\n  tree: node 1 entry 1 out of key order\n",
       "key 1 BYNUM (orders.k01): ok, 3 entries\n"},
      {"key file of another key", [](CheckedOrders &o) { write_file(o.t.key_path(1), read_file(o.t.key_path(2))); },
       "key 1 BYNUM (orders.k01): damaged\n  the key file holds 14-byte values, the key's are 4 bytes\n",
       "key 1 BYNUM (orders.k01): ok, 3 entries\n"},
      {"key file allows duplicates, the key does not",
       [](CheckedOrders &o) { TableMaker::poke(o.t.key_path(1), 28, KEY_DUPSW); },
       "key 1 BYNUM (orders.k01): damaged\n"
       "  the key file's type byte is 0x10, the key's is 0x00 (the file allows duplicates, the key does not)\n",
       "key 1 BYNUM (orders.k01): ok, 3 entries\n"},
      {"equal values in a unique key whose file allows duplicates",
       [](CheckedOrders &o) { // record 4 gets record 1's number, in the slot and in both keys
         // Overwrites the lowest byte of NUMBER in slot 4, which makes it 1 like record 1. The
         // three slots before it and the record's prefix are skipped to get there. The copy in
         // recs gets the same change, so that both keys, built from it, agree with the data and
         // the repeated value is the only thing wrong besides the type byte.
         TableMaker::poke(o.t.data_path(), static_cast<long>(o.t.hdr().offset + 3 * o.t.reclen() + REC_PREFIX), 1);
         o.recs[3][REC_PREFIX] = 1;
         fill_key(o.t, 1, o.recs);
         fill_key(o.t, 2, o.recs);
         // Has to come after fill_key, which writes the file anew with the type of the key. Offset
         // 28 of the key file's header is the type byte, in which the bit for duplicates is set
         // here.
         TableMaker::poke(o.t.key_path(1), 28, KEY_DUPSW);
       },
       "key 1 BYNUM (orders.k01): damaged\n"
       "  the key file's type byte is 0x10, the key's is 0x00 (the file allows duplicates, the key does not)\n"
       "  1 entry repeats the value of the entry before it, and the key allows no duplicates: records 4\n",
       "key 1 BYNUM (orders.k01): ok, 3 entries\n"},
      {"entry of a record holds another value", // the key holds record 2 under "jonas"
       [](CheckedOrders &o) {
         auto recs = o.recs;
         // NAME starts 4 bytes into the record's data, and its fourth letter is at index 3, so
         // "jones" becomes "jonas". Only this copy is changed: the data file keeps "jones", and
         // the key has an entry for record 2 that does not match it. The number of entries is
         // right, so counting alone would not find this.
         recs[1][REC_PREFIX + 4 + 3] = 'a';
         fill_key(o.t, 2, recs);
       },
       "key 2 BYNAME (orders.k02): damaged\n  1 live record is not in the key: 2\n",
       "key 2 BYNAME (orders.k02): ok, 3 entries\n"},
      {"free chain names a live slot",
       [](CheckedOrders &o) { TableMaker::poke(o.t.data_path(), 33, 1); },
       "free chain: damaged\n  slot 1 on the free chain is not deleted\n", "free chain: ok, 1 slot\n",
       "free chain: set from the slots: 1 deleted slot the chain did not reach put on it (the lowest 3); the link "
       "from the header to slot 1 (a live slot) was cut\n"},
      {"free chain cycles", [](CheckedOrders &o) {
         // The link to the next free slot begins at byte 1 of a slot, after the status byte. Slot
         // 3 gets its own number there, so following the chain from it would not end unless slots
         // already visited are noticed.
         TableMaker::poke(o.t.data_path(), static_cast<long>(o.t.hdr().offset + 2 * o.t.reclen() + 1), 3);
       },
       "free chain: damaged\n  the free chain runs in a cycle at slot 3\n", "free chain: ok, 1 slot\n",
       "free chain: set from the slots: the link from slot 3 to slot 3 (already on the chain) was cut\n"},
      {"numdels wrong", [](CheckedOrders &o) { TableMaker::poke(o.t.data_path(), 9, 2); },
       "free chain: damaged\n"
       "  the free chain holds 1 slot, the header counts 2 deleted\n"
       "  1 slot is marked deleted, the header counts 2\n",
       "free chain: ok, 1 slot\n", "free chain: set from the slots: the header counted 2 deleted, now 1\n"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    CheckedOrders o(d.dir());
    c.damage(o);
    // The expected report is the sound one with a single section exchanged, which also tests that
    // the damage does not disturb what is said about the other parts.
    std::string want = kSoundCheck;
    want.replace(want.find(c.sound_line), std::strlen(c.sound_line), c.report);
    // 17 is the length of "no problems found". A damaged section counts as one problem however
    // many lines explain it, so the wrong count of deleted slots with its two lines is still "1
    // problem found". The advice after it depends on whether a key or the free chain is damaged.
    want.replace(want.find("no problems found"), 17,
                 std::string("1 problem found") +
                     (std::strncmp(c.report, "key", 3) == 0 ? "; 'cla rebuild orders.dat' rebuilds the key files"
                      : c.mended ? "; 'cla rebuild orders.dat' sets the free chain and the header's count of "
                                   "deleted slots from the slots"
                                 : ""));
    ToolResult r = clarun({"check", "orders.dat"}, d.dir());
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(want, r.out);
    // Only the cases of the free chain have a text for this part. They go on to run the command
    // that the report named, and the second check must then find nothing.
    if (!c.mended) continue;
    // the command named there mends it, says how, and the check is clean
    r = clarun({"rebuild", "orders.dat"}, d.dir());
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.out.find(c.mended)) << r.out;
    r = clarun({"check", "orders.dat"}, d.dir());
    EXPECT_EQ(0, r.status) << r.out;
  }
}

// A writer killed inside a delete, after the slot got its deleted bit and
// its link but before the header put it on the chain and counted it: the
// check names the command that mends it, cla rebuild puts the slot on the
// chain and counts it (saying so), and the next add reuses it.
TEST(ClaRebuild, SetsTheFreeChainAndTheCountOfDeletedSlotsFromTheSlots) {
  TempDir d;
  CheckedOrders o(d.dir());
  // The header as it is before the delete. Putting it back later over the changed file gives the
  // bytes that a writer leaves when it stops after writing the slot and before writing the header.
  const std::string header = read_file(o.t.data_path()).substr(0, CLA_HDR_LEN);
  {
    str_cla_filedescr pd{};
    ASSERT_EQ(ERR_NONE, cla_open(&pd, o.t.data_path().c_str(), 0));
    // A real delete by the engine, not bytes written by the test, so the deleted bit, the link and
    // the key entries are just as the engine leaves them. The descriptor is closed before the file
    // is read, so that everything has been written.
    ASSERT_EQ(ERR_NONE, cla_delete(&pd, 2));
    cla_close(&pd);
  }
  std::string bytes = read_file(o.t.data_path());
  write_file(o.t.data_path(), header + bytes.substr(CLA_HDR_LEN)); // the delete's header write never happened
  ToolResult r = clarun({"check", "orders.dat"}, d.dir());
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.out.find("  2 slots are marked deleted, the header counts 1\n")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("; 'cla rebuild orders.dat' sets the free chain")) << r.out;
  r = clarun({"rebuild", "orders.dat"}, d.dir());
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("free chain: set from the slots: 1 deleted slot the chain did not reach put on "
                                          "it (the lowest 2); the header counted 1 deleted, now 2\n"))
      << r.out;
  r = clarun({"check", "orders.dat"}, d.dir());
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("free chain: ok, 2 slots\n")) << r.out;
  // The second run has nothing to mend in the chain and must not mention it, or users would take a
  // sound table for a damaged one.
  r = clarun({"rebuild", "orders.dat"}, d.dir()); // nothing more to set
  EXPECT_EQ(std::string::npos, r.out.find("free chain")) << r.out;
  str_cla_filedescr pd{};
  ASSERT_EQ(ERR_NONE, cla_open(&pd, o.t.data_path().c_str(), 0));
  uint32_t rec = 0;
  std::string add = o.recs[0];
  // Record 1 is used as a pattern, but its number is already in the unique key, so the lowest byte
  // of NUMBER is changed to 77. Without this the add would fail on the key and say nothing about
  // the free chain.
  add[REC_PREFIX] = 77; // a number of its own
  EXPECT_EQ(ERR_NONE, cla_put(&pd, add.data(), &rec));
  // The new record goes into slot 2 and not into a fifth slot, which shows that the slot really is
  // on the chain now and not only counted.
  EXPECT_EQ(2u, rec);
  cla_close(&pd);
}

TEST(ClaCheck, ShortDataFileAndJson) {
  TempDir d;
  CheckedOrders o(d.dir());
  // Three whole slots of 33 bytes and 2 bytes of the fourth are left. The fourth is a live record,
  // so only two live ones can be read. The keys have three entries and are still given as ok,
  // because the records after slot 3 were not compared with them.
  TableMaker::truncate(o.t.data_path(), static_cast<long>(o.t.hdr().offset + 3 * o.t.reclen() + 2));
  ToolResult r = clarun({"check", "orders.dat", "--json"}, d.dir());
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(R"({
  "table": "orders.dat",
  "ok": false,
  "records": {"slots": 4, "live": 2, "deleted": 1},
  "storage": {"type": "ext4", "source": "/dev/vdz", "mount_point": "/", "problem": null},
  "keys": [
    {"number": 1, "name": "BYNUM", "file": "orders.k01", "status": "ok", "entries": 3, "tree": "ok", "records_not_found": 0, "examples": [], "duplicate_values": 0, "error": null},
    {"number": 2, "name": "BYNAME", "file": "orders.k02", "status": "ok", "entries": 3, "tree": "ok", "records_not_found": 0, "examples": [], "duplicate_values": 0, "error": null}
  ],
  "free_chain": {"status": "ok", "length": 1, "problems": []},
  "data_file": {"status": "damaged", "problem": "the file holds 3 whole slots of the 4 the header counts; the records after slot 3 were not checked"}
}
)",
            r.out);
  // info says the same in its words.
  ToolResult info = clarun({"info", "orders.dat"}, d.dir());
  EXPECT_EQ(1, info.status);
  EXPECT_NE(std::string::npos,
            info.out.find("(4 slots)\n          the data file holds 3 whole slots, the header counts 4\n"))
      << info.out;
}

// Entries the check must match however they lie: a record with a second
// entry of another, larger value (the record is in the key under its own
// value, so it is not missing: only the count is wrong), and a unique key
// whose smallest value encodes to all-zero bytes (no repeat of anything).
TEST(ClaCheck, ARecordWithTwoEntriesAndAnAllZeroValueAreMatched) {
  static const struct {
    const char *name;
    uint8_t comptype;
    std::vector<int32_t> vals;                         // records 1..n
    std::vector<std::pair<int32_t, uint32_t>> extra;   // more entries: value, record
    int status;
    const char *key_report;
  } kCases[] = {
      {"record 2 has a second, larger entry", KEY_DUPSW, {10, 20, 30}, {{99, 2}}, 1,
       "key 1 BYV (tst.k01): damaged\n  the key has 4 entries for 3 live records\n"},
      {"record 2 has a second, smaller entry", KEY_DUPSW, {10, 20, 30}, {{5, 2}}, 1,
       "key 1 BYV (tst.k01): damaged\n  the key has 4 entries for 3 live records\n"},
      {"the smallest value encodes to zero bytes", 0, {INT32_MIN, 1, 2}, {}, 0,
       "key 1 BYV (tst.k01): ok, 3 entries\n"},
  };
  // The cases go against simple ways of matching. A record with a second entry, placed before or
  // after its own, must not be called missing; only the count, 4 entries for 3 records, is wrong.
  // A first value of zero bytes must not be taken for a repeat of an initial empty value.
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    TableMaker t(d.dir());
    t.field("V", CLA_TYPE_LONG, 4).key("BYV", {1}, c.comptype);
    std::vector<KeyEntry> entries;
    // Encodes a number as the key stores it: the sign bit is flipped and the highest byte comes
    // first, so that comparing bytes gives the numeric order. INT32_MIN becomes 00 00 00 00, 1
    // becomes 80 00 00 01, and a negative number sorts before a positive one.
    auto entry = [](int32_t v, uint32_t r) { return KeyEntry{r, be32(static_cast<uint32_t>(v) ^ 0x80000000u)}; };
    for (size_t i = 0; i < c.vals.size(); ++i) {
      std::string rec = t.blank();
      t.set_long(rec, 1, c.vals[i]);
      t.record(rec);
      entries.push_back(entry(c.vals[i], static_cast<uint32_t>(i + 1)));
    }
    t.write();
    for (auto [v, r] : c.extra) entries.push_back(entry(v, r));
    // The extra entries were added at the end and have to be sorted in, because a tree out of
    // order would be reported as another kind of damage and hide what the case is about.
    std::sort(entries.begin(), entries.end(), [](const KeyEntry &a, const KeyEntry &b) {
      return a.key != b.key ? a.key < b.key : a.relrec < b.relrec;
    });
    KeyFileMaker::tree(8, c.comptype, entries, 62, 62).write(t.key_path(1));
    ToolResult r = clarun({"check", "tst.dat"}, d.dir());
    EXPECT_EQ(c.status, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find(c.key_report)) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("not in the key")) << r.out;
  }
}

// A table with more keys than one pass's digests hold (a small budget set
// for the run): the keys are matched a few at a time, and every key is
// matched in some pass: a key missing one entry is reported whichever pass
// it falls in.
TEST(ClaCheck, EveryKeyIsMatchedWhenTheDigestsTakeSeveralPasses) {
  constexpr int kKeys = 7;
  TempDir d;
  TableMaker t(d.dir());
  for (int k = 1; k <= kKeys; ++k) t.field("F" + std::to_string(k), CLA_TYPE_LONG, 4);
  for (int k = 1; k <= kKeys; ++k) t.key("K" + std::to_string(k), {static_cast<uint16_t>(k)}, 0);
  std::vector<std::string> recs;
  for (int r = 1; r <= 5; ++r) {
    std::string rec = t.blank();
    for (int k = 1; k <= kKeys; ++k) t.set_long(rec, k, 100 * k + r);
    // The value depends on the key and the record, for example 302 for key 3 and record 2, so no
    // two keys hold the same values. If the passes mixed up the keys, entries would be missing
    // everywhere.
    t.record(rec);
    recs.push_back(rec);
  }
  t.write();
  // 5 slots: 48 bytes of digests a key, so two keys a pass, four passes.
  setenv("CLA_CHECK_DIGEST_BYTES", "100", 1);
  for (int k = 1; k <= kKeys; ++k) fill_key(t, k, recs);
  ToolResult sound = clarun({"check", "tst.dat"}, d.dir());
  EXPECT_EQ(0, sound.status) << sound.out;
  for (int broken = 1; broken <= kKeys; ++broken) {
    SCOPED_TRACE("key " + std::to_string(broken) + " misses record 3");
    // Writes all key files anew in each round. This also repairs the key that was broken in the
    // round before, and just one key is damaged at a time.
    for (int k = 1; k <= kKeys; ++k) fill_key(t, k, recs, k == broken ? std::vector<uint32_t>{3} : std::vector<uint32_t>{});
    ToolResult r = clarun({"check", "tst.dat"}, d.dir());
    EXPECT_EQ(1, r.status);
    char line[80];
    std::snprintf(line, sizeof line, "key %d K%d (tst.k%02d): damaged\n  1 live record is not in the key: 3\n", broken,
                  broken, broken);
    EXPECT_NE(std::string::npos, r.out.find(line)) << r.out;
    // Searches only after the expected line, so a second key with a missing record would be found
    // there. Together with the search before it, this pins the report to the one broken key.
    EXPECT_EQ(std::string::npos, r.out.find("not in the key", r.out.find(line) + std::strlen(line))) << r.out;
  }
  setenv("CLA_CHECK_DIGEST_BYTES", "", 1);
}

TEST(ClaCheck, JsonAnswersWithAnErrorObjectWhenTheTableCannotBeOpened) {
  TempDir d;
  ToolResult r = clarun({"check", "missing.dat", "--json"}, d.dir());
  // A program that reads the JSON must get a document also when the table could not be opened. The
  // object is closed properly and carries the message, while the same failure still goes to
  // standard error for people.
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(0u, r.out.find("{\n  \"table\": \"missing.dat\",\n  \"ok\": false,\n  \"error\": \"cla check: missing.dat: "))
      << r.out;
  EXPECT_EQ("}\n", r.out.substr(r.out.size() - 2));
  EXPECT_NE("", r.err);
}

TEST(ClaTool, StoredNamesReachTheTerminalWithTheirControlBytesEscaped) {
  TempDir d;
  TableMaker t(d.dir());
  // The field's name holds the sequence that clears a terminal, and the key's name the bell and
  // 9B, which as a control character starts such sequences without an escape character.
  t.field("A\x1b[2J", CLA_TYPE_LONG, 4).key("K\x07\x9b", {1}, 0).write();
  ToolResult info = clarun({"info", "tst.dat", "--encoding", "latin1"}, d.dir());
  ToolResult check = clarun({"check", "tst.dat"}, d.dir());
  for (const ToolResult *r : {&info, &check}) {
    EXPECT_EQ(std::string::npos, r->out.find_first_of("\x1b\x07")) << r->out;
    // In latin1 the byte 9B is the control character U+009B, which would be written in UTF-8 as C2
    // 9B. It has to be escaped after decoding; looking at the stored bytes for values below 20
    // would let it through.
    EXPECT_EQ(std::string::npos, r->out.find("\xc2\x9b")) << r->out;
  }
  EXPECT_NE(std::string::npos, info.out.find("A\\x1b[2J")) << info.out;
  EXPECT_NE(std::string::npos, info.out.find("K\\x07\\x9b")) << info.out;
  // check was run without an encoding, and in the default code page 9B is a printable character.
  // Only the 07 is therefore expected in its escaped form here.
  EXPECT_NE(std::string::npos, check.out.find("key 1 K\\x07")) << check.out;
  EXPECT_EQ(0, check.status) << check.out;
}

TEST(ClaTool, AReaderThatGoesAwayEndsItQuietlyBySigpipe) {
#ifdef _WIN32
  GTEST_SKIP() << "runs a child made by fork";
#else
  // A reader that has gone away: the write end of a pipe whose read end is
  // closed. Enough output that it cannot all sit in a buffer unwritten. The
  // command stops without a word and ends by SIGPIPE, as cat and grep do.
  TempDir d;
  TableMaker t(d.dir());
  t.field("N", CLA_TYPE_LONG, 4).key("BYN", {1}, 0);
  for (int i = 0; i < 3; ++i) t.field("F" + std::to_string(i), CLA_TYPE_STRING, 8);
  std::string rec = t.blank();
  for (int f = 2; f <= 4; ++f) t.set_text(rec, f, "abcdefgh");
  for (int i = 0; i < 10000; ++i) t.record(rec); // far more than a pipe holds
  t.write();
  for (const char *cmd : {"info", "check", "export", "sql"}) {
    SCOPED_TRACE(cmd);
    int out[2], err[2];
    ASSERT_EQ(0, pipe(out));
    ASSERT_EQ(0, pipe(err));
    ::close(out[0]);
    // The child is made by hand because its standard output must be a pipe without a reader, which
    // the read end closed above provides. The first write to it then raises SIGPIPE, even for the
    // short outputs of info and check.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // In the child a failure leaves through _exit, which runs no exit handlers and flushes no
    // buffers copied from the test process. 126 and 127 are the shell's usual codes for a command
    // that could not be run or was not found, so they differ from the statuses of cla.
    if (pid == 0) {
      if (chdir(d.dir().c_str()) != 0) _exit(126);
      dup2(out[1], 1);
      dup2(err[1], 2);
      if (std::string(cmd) == "sql")
        execl(CLA_TOOL_CLA, "cla", cmd, "tst.dat", "select * from tst", static_cast<char *>(nullptr));
      else
        execl(CLA_TOOL_CLA, "cla", cmd, "tst.dat", static_cast<char *>(nullptr));
      _exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // The parent has closed its own copies of both write ends by now. With the one for standard
    // error still open, the loop below would wait for ever, as the end of the input comes only
    // when the last writer has closed it.
    std::string msg;
    char buf[256];
    ssize_t n;
    while ((n = read(err[0], buf, sizeof buf)) > 0) msg.append(buf, static_cast<size_t>(n));
    ::close(err[0]);
    int st = 0;
    ASSERT_EQ(pid, waitpid(pid, &st, 0));
    // Ending by the signal and ending with a status are different things for the parent process.
    // The message gives the status and the error text if the command ended normally.
    ASSERT_TRUE(WIFSIGNALED(st)) << "status " << (WIFEXITED(st) ? WEXITSTATUS(st) : -1) << ": " << msg;
    EXPECT_EQ(SIGPIPE, WTERMSIG(st));
    EXPECT_EQ("", msg);
  }
  // as a shell sees it: the first line, then status 141 under pipefail
  ToolResult r = run_tool("/bin/bash", {"-c", "set -o pipefail; '" CLA_TOOL_CLA "' export tst.dat | head -1; echo $?"},
                          "", d.dir());
  // head takes one line and goes away. The shell reports a command ended by a signal as 128 plus
  // its number, and SIGPIPE is 13, hence 141; without pipefail the status shown would be that of
  // head.
  EXPECT_EQ("N,F0,F1,F2\r\n141\n", r.out);
  EXPECT_EQ("", r.err);
#endif
}

// ---------------------------------------------------------------- rebuild

TEST(ClaRebuild, RebuildsEveryKeyIntoASoundConsistentFile) {
  TempDir d;
  Orders o(d.dir()); // key files empty, one held and one deleted record
  // One key has an old file and the other has none, so the two forms of the message, with and
  // without a kept copy, are seen in one run.
  std::remove(o.t.key_path(2).c_str());
  const std::string old = read_file(o.t.key_path(1));
  ToolResult r = clarun({"rebuild", "orders.dat"}, d.dir());
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.err);
  EXPECT_EQ("key 1 BYNUM: rebuilt orders.k01, 3 entries; the old file is kept as orders.k01.bak\n"
            "key 2 BYNAME: rebuilt orders.k02, 3 entries\n", // nothing to keep of a missing one
            r.out);
  EXPECT_EQ((std::vector<std::string>{"orders.dat", "orders.k01", "orders.k01.bak", "orders.k02"}),
            dir_entries(d.dir()));
  // The backup holds the bytes of the old file. The check that follows compares the whole report
  // with that of a sound table, so the new trees have to be right in every part.
  EXPECT_EQ(old, read_file(d.path("orders.k01.bak")));
  EXPECT_EQ(kSoundCheck, clarun({"check", "orders.dat"}, d.dir()).out);
}

TEST(ClaRebuild, ManyRecordsGrowATreeOfSeveralLevels) {
  TempDir d;
  TableMaker t(d.dir());
  t.field("N", CLA_TYPE_LONG, 4).field("S", CLA_TYPE_STRING, 30).key("BYN", {1}, 0).key("BYS", {2, 1}, KEY_DUPSW);
  for (int i = 0; i < 800; ++i) {
    std::string r = t.blank();
    // 7919 and 1000 have no common factor, so the 800 numbers from -500 to 499 are all different,
    // as the unique key needs, and come in a mixed order. The names repeat every 37 records, which
    // gives the second key many entries that differ only in the number.
    t.set_long(r, 1, (i * 7919) % 1000 - 500);
    t.set_text(r, 2, "name " + std::to_string(i % 37));
    t.record(r);
  }
  // Two slots are deleted, so 800 - 2 = 798 entries are expected in both keys.
  t.chain_free({800, 17});
  t.write();
  ToolResult r = clarun({"rebuild", "tst.dat", "--key", "all"}, d.dir());
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("key 1 BYN: rebuilt tst.k01, 798 entries; the old file is kept as tst.k01.bak\n"
            "key 2 BYS: rebuilt tst.k02, 798 entries; the old file is kept as tst.k02.bak\n",
            r.out);
  ToolResult c = clarun({"check", "tst.dat"}, d.dir());
  EXPECT_EQ(0, c.status) << c.out;
  str_key_hdr h;
  std::memcpy(&h, read_file(t.key_path(2)).data(), sizeof h);
  const unsigned levels = h.numlvls;
  // An entry of the second key takes 30 + 4 bytes of value and 4 of record number. With 798 of
  // them the tree must have nodes above the leaves; with a single level the test would not reach
  // the code that builds them.
  EXPECT_LT(1u, levels);
}

TEST(ClaRebuild, OneKeyByNumberOrNameLeavesTheOthersAlone) {
  // The key can be given by number, also with leading zeros, or by its short or full name without
  // regard to case. The bytes of the first key file are compared to show that it was not touched.
  for (const char *which : {"2", "00002", "byname", "ORD:BYNAME"}) {
    SCOPED_TRACE(which);
    TempDir d;
    Orders o(d.dir());
    const std::string k1 = read_file(o.t.key_path(1));
    ToolResult r = clarun({"rebuild", "orders.dat", "--key", which}, d.dir());
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("key 2 BYNAME: rebuilt orders.k02, 3 entries; the old file is kept as orders.k02.bak\n", r.out);
    EXPECT_EQ(k1, read_file(o.t.key_path(1)));
  }
  TempDir d;
  Orders o(d.dir());
  // 4294967297 is 2 to the power of 32 plus 1. Cut to 32 bits it would be 1, a key that exists, so
  // the number has to be checked before it is made smaller. The message repeats it as it was
  // typed.
  for (const auto &c : {std::pair<const char *, const char *>{"3", "has no key 3 (it has 2)"},
                        {"0", "has no key 0 (it has 2)"},
                        {"4294967297", "has no key 4294967297 (it has 2)"},
                        {"NOPE", "has no key 'NOPE'"}}) {
    ToolResult r = clarun({"rebuild", "orders.dat", "--key", c.first}, d.dir());
    EXPECT_EQ(2, r.status);
    EXPECT_EQ(std::string("cla rebuild: orders.dat ") + c.second + " (see 'cla rebuild --help')\n", r.err);
  }
}

TEST(ClaRebuild, AKeyFileOfTheWrongTypeGetsTheKeysTypeBack) {
  TempDir d;
  CheckedOrders o(d.dir());
  // Changes only the type byte of the key file, so the entries are all right and the file differs
  // from the key's description in the data file alone. The rebuild has to take the type from that
  // description and not from the old key file.
  TableMaker::poke(o.t.key_path(1), 28, KEY_DUPSW);
  ASSERT_EQ(1, clarun({"check", "orders.dat"}, d.dir()).status);
  ToolResult r = clarun({"rebuild", "orders.dat", "--key", "1"}, d.dir());
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(kSoundCheck, clarun({"check", "orders.dat"}, d.dir()).out);
}

TEST(ClaRebuild, TheKeyFileKeepsItsPermissionsBecauseItIsTheSameFile) {
  // Programs of other users share the table: the rebuilt key file must stay
  // as open to them as it was, whatever the rebuilder's umask, and every
  // program that holds it open must see the new tree in it.
  TempDir d;
  Orders o(d.dir());
  const std::string key = o.t.key_path(1);
#ifndef _WIN32
  ASSERT_EQ(0, ::chmod(key.c_str(), 0604));
#endif
  int held = 0;
  // Opens the key file before the rebuild and keeps it open, in place of another program that uses
  // the table. If the rebuild made a new file and renamed it, this handle would go on showing the
  // old tree.
  ASSERT_EQ(IO_OK, io_get()->open(key.c_str(), 1, &held));
  ToolResult r = clarun({"rebuild", "orders.dat"}, d.dir());
  EXPECT_EQ(0, r.status) << r.err;
  // Compares the file behind the open handle with the one the name leads to now. Equal means that
  // the rebuild wrote into the existing file, and its mode and owner are then kept without further
  // work.
  EXPECT_EQ(IO_OK, io_get()->same_file(held, key.c_str()));
  str_key_hdr kh;
  EXPECT_EQ(ERR_NONE, key_gethdr(static_cast<int16_t>(held), &kh));
  EXPECT_EQ(3u, kh.numkent); // the new tree, through the handle opened before
  io_get()->close(held);
  EXPECT_EQ(0, clarun({"check", "orders.dat"}, d.dir()).status);
#ifdef _WIN32
  GTEST_SKIP() << "Windows files have no POSIX mode bits to keep";
#else
  struct stat after;
  ASSERT_EQ(0, ::stat(key.c_str(), &after));
  EXPECT_EQ(0604u, after.st_mode & 07777);
#endif
}

TEST(ClaRebuild, ASymlinkedKeyFileIsRebuiltWhereItPointsWhenItIsAKeyFileOfThisKey) {
  // A link is followed only to a key file of this key; a link to anything
  // else is left alone and so is what it leads to (on Windows the same
  // holds for every reparse point).
  namespace fs = std::filesystem;
  TempDir d;
  CheckedOrders o(d.dir());
  const std::string key = o.t.key_path(1), real = d.path("store/real.k01");
  fs::create_directory(d.path("store"));
  fs::rename(key, real);
  // The target is relative and is taken from the folder the link lies in, so the link works
  // although the command runs with another current folder. make_symlink gives back an empty text
  // on success, and otherwise the reason, which is used for skipping.
  const std::string why = make_symlink("store/real.k01", key);
  if (!why.empty()) GTEST_SKIP() << "no symbolic links here: " << why;
#ifndef _WIN32
  ASSERT_EQ(0, ::chmod(real.c_str(), 0640));
#endif
  // The key value of record 1 is 80 00 00 01, and changing its first byte to 7F keeps it the
  // smallest. The tree is thus still in order, but record 1 can no longer be found under its
  // value.
  TableMaker::poke(real, KEY_BLOCK + KEY_NODE_HEAD + 4, 0x7f); // work for the rebuild
  ASSERT_EQ(1, clarun({"check", "orders.dat"}, d.dir()).status);
  int held = 0;
  ASSERT_EQ(IO_OK, io_get()->open(real.c_str(), 1, &held));

  ToolResult r = clarun({"rebuild", "orders.dat", "--key", "1", "--no-backup"}, d.dir());
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(fs::is_symlink(key));                        // still the link
  // The link is still a link, and the file it leads to is the one that was opened before. The
  // rebuild has gone through the link and written in place, neither replacing the link nor the
  // file.
  EXPECT_EQ(IO_OK, io_get()->same_file(held, real.c_str())); // into the same file
  io_get()->close(held);
  EXPECT_EQ(kSoundCheck, clarun({"check", "orders.dat"}, d.dir()).out);
#ifndef _WIN32
  struct stat st;
  ASSERT_EQ(0, ::stat(real.c_str(), &st));
  EXPECT_EQ(0640u, st.st_mode & 07777);
#endif

  static const struct {
    const char *name;
    void (*make)(const std::string &target);
    bool regular;
    const char *err;
  } kCases[] = {
      {"text file", [](const std::string &p) { write_file(p, std::string(2048, 'x')); }, true,
       "is a symbolic link to a file that is not a key file of this key; nothing was written"},
      {"key file of another key",
       [](const std::string &p) { write_file(p, read_file(p.substr(0, p.rfind('/')) + "/orders.k02")); }, true,
       "is a symbolic link to a file that is not a key file of this key; nothing was written"},
#ifndef _WIN32
      {"fifo", [](const std::string &p) { ASSERT_EQ(0, ::mkfifo(p.c_str(), 0600)); }, false,
       "not a regular file"},
#endif
      {"nothing", [](const std::string &) {}, false,
       "is a symbolic link to a file that cannot be opened; nothing was written"},
  };
  // Each case puts another target behind the link. The key file of the second key is the hardest
  // one: it is a real key file of this table, but its values are 14 bytes long and not 4, so it
  // must not be overwritten with the tree of key 1.
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string other = d.path("other");
    fs::remove(other);
    c.make(other);
    // A FIFO or a missing file is not read here: reading the FIFO would wait for a writer.
    const std::string was = c.regular ? read_file(other) : "";
    fs::remove(key);
    ASSERT_EQ("", make_symlink("other", key));
    ToolResult f = clarun({"rebuild", "orders.dat", "--key", "1"}, d.dir());
    EXPECT_EQ(1, f.status);
    EXPECT_NE(std::string::npos, f.err.find(c.err)) << f.err;
    if (c.regular) {
      EXPECT_EQ(was, read_file(other));
    }
    std::vector<std::string> left = {"orders.dat", "orders.k01", "orders.k02", "store"};
    // Keeps the list in sorted order: "other" belongs between "orders.k02" and "store". For the
    // link that leads nowhere, the file does not exist and is not expected. Neither a backup nor a
    // scratch file may appear, since nothing was written.
    if (fs::exists(other)) left.insert(left.begin() + 3, "other");
    EXPECT_EQ(left, dir_entries(d.dir())); // no scratch file left behind
  }
}

TEST(ClaRebuild, FailedRebuildKeepsTheOldFileAndRemovesTheNewOne) {
  // Records 1 and 4 share the name; a unique key on it cannot be built.
  TempDir d;
  TableMaker t(d.dir());
  t.field("NAME", CLA_TYPE_STRING, 8).field("N", CLA_TYPE_SHORT, 2).key("BYNAME", {1}, 0).key("BYN", {2}, 0);
  int16_t n = 0;
  for (const char *name : {"ann", "bob", "cy", "ann"}) {
    std::string r = t.blank();
    t.set_text(r, 1, name);
    t.set_short(r, 2, ++n);
    t.record(r);
  }
  t.write();
  // The old file is not even a key file. It must stay all the same, byte for byte, because the
  // duplicate is found before anything is written to it.
  const std::string old = "an old key file that must survive";
  write_file(t.key_path(1), old);
  ToolResult r = clarun({"rebuild", "tst.dat"}, d.dir());
  EXPECT_EQ(1, r.status);
  // The message names record 4, the later of the two records with "ann". The second key is rebuilt
  // in the same run, so one bad key does not keep the others from being mended, but the status is
  // 1.
  EXPECT_EQ("cla rebuild: tst.dat: key 1 BYNAME: record 4 has the same value as an earlier record, and the key "
            "allows no duplicates; the old key file is unchanged: ERR_KEYVIOL\n",
            r.err);
  EXPECT_EQ("key 2 BYN: rebuilt tst.k02, 4 entries; the old file is kept as tst.k02.bak\n", r.out); // the other key still rebuilt
  EXPECT_EQ(old, read_file(t.key_path(1)));
  EXPECT_EQ((std::vector<std::string>{"tst.dat", "tst.k01", "tst.k02", "tst.k02.bak"}), dir_entries(d.dir()));
}

TEST(ClaRebuild, RefusesWhileAnotherProgramHoldsTheLock) {
  TempDir d;
  Orders o(d.dir());
  const std::string k1 = read_file(o.t.key_path(1));
  str_cla_filedescr pd;
  std::memset(&pd, 0, sizeof pd);
  // The descriptor was cleared before it is given to cla_open. The lock is then taken by the test
  // process, and the command, being another process, meets it as it would meet any other program.
  ASSERT_EQ(ERR_NONE, cla_open(&pd, o.t.data_path().c_str(), 0));
  ASSERT_EQ(ERR_NONE, cla_lockfamily(&pd, 1));
  // With a wait of 0 seconds the command gives up at once, which keeps the test short. Neither a
  // backup nor a new key file may exist after the refusal, so the lock has to be asked for before
  // the first change.
  ToolResult r = clarun({"rebuild", "orders.dat", "--wait", "0"}, d.dir());
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("cla rebuild: orders.dat: the table is locked by another program; nothing was changed: ERR_LOCK_FAIL\n",
            r.err);
  EXPECT_EQ("", r.out);
  EXPECT_EQ(k1, read_file(o.t.key_path(1)));
  EXPECT_EQ((std::vector<std::string>{"orders.dat", "orders.k01", "orders.k02"}), dir_entries(d.dir()));
  EXPECT_EQ(ERR_NONE, cla_lockfamily(&pd, 0));
  EXPECT_EQ(ERR_NONE, cla_close(&pd));
  // The same command succeeds once the lock is given back, so it was the lock and nothing else
  // that stopped it.
  EXPECT_EQ(0, clarun({"rebuild", "orders.dat", "--wait", "0"}, d.dir()).status);
}

TEST(ClaTool, StandardOutputOnAFullDiskIsStatus1WithAMessage) {
  // A 4 KiB tmpfs in a private mount namespace, filled before cla writes.
  TempDir d;
  CheckedOrders o(d.dir());
  ASSERT_EQ(0, ::mkdir(d.path("full").c_str(), 0755));
  // A private mount namespace needs rights that are often not given. A trial run finds this out,
  // and what unshare said about it becomes the reason for skipping.
  if (std::system(("unshare -m true 2> '" + d.path("probe") + "'").c_str()) != 0)
    GTEST_SKIP() << "no private mount namespace here: " << read_file(d.path("probe"));
  for (const char *cmd : {"info", "check"}) {
    SCOPED_TRACE(cmd);
    // The file system is filled to its last byte, so the output file can still be made but not
    // written to. The error text and the status go outside of it, or they would be lost too. The
    // dollar sign is escaped because the whole script stands in double quotes: the inner shell
    // must read the status, not the one that starts unshare. The mount goes away with its
    // namespace.
    const std::string script = std::string("cd '") + d.dir() +
                               "' && mount -t tmpfs -o size=4k tmpfs full && "
                               "printf '%4096s' x > full/fill; '" CLA_TOOL_CLA "' " + cmd +
                               " orders.dat > full/out 2> err; echo \\$? > status";
    ASSERT_EQ(0, std::system(("unshare -m sh -c \"" + script + "\"").c_str()));
    EXPECT_EQ("1\n", read_file(d.path("status")));
    EXPECT_EQ(std::string("cla ") + cmd + ": cannot write standard output: No space left on device\n",
              read_file(d.path("err")));
  }
}

TEST(ClaTool, WaitNWaitsNSecondsForTheLockAndCheckSaysWhatItCouldNotConfirm) {
  TempDir d;
  CheckedOrders o(d.dir());
  // check takes the lock only to confirm something it has found, as other programs may have been
  // changing the table meanwhile. Without a finding it would not wait, and the test of its waiting
  // would show nothing.
  fill_key(o.t, 1, o.recs, {2}); // a finding for check to confirm
  str_cla_filedescr pd;
  std::memset(&pd, 0, sizeof pd);
  ASSERT_EQ(ERR_NONE, cla_open(&pd, o.t.data_path().c_str(), 0));
  ASSERT_EQ(ERR_NONE, cla_lockfamily(&pd, 1));
  // Uses the steady clock, which does not jump when the system's time is set. The time includes
  // the start of the process, so it can only be longer than the wait.
  auto timed = [&](const std::vector<std::string> &args, double *secs) {
    auto t0 = std::chrono::steady_clock::now();
    ToolResult r = clarun(args, d.dir());
    *secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return r;
  };
  double secs = 0;
  ToolResult r = timed({"rebuild", "orders.dat", "--wait", "2"}, &secs);
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("locked by another program")) << r.err;
  // Slightly less than the two seconds, to allow for rounding in how the wait is measured. There
  // is no upper limit, because a busy machine may take any time longer.
  EXPECT_LE(1.95, secs);
  ToolResult c = timed({"check", "orders.dat", "--wait", "1"}, &secs);
  EXPECT_EQ(1, c.status);
  EXPECT_LE(0.95, secs);
  EXPECT_NE(std::string::npos, c.out.find("could not be confirmed")) << c.out;
  // What could not be confirmed may be a change in progress, so the report must not advise a
  // rebuild. After the lock is released, the last run below confirms the same finding and then
  // does give the advice.
  EXPECT_EQ(std::string::npos, c.out.find("cla rebuild")) << c.out;
  ToolResult j = clarun({"check", "orders.dat", "--wait", "0", "--json"}, d.dir());
  EXPECT_EQ(1, j.status);
  EXPECT_NE(std::string::npos, j.out.find("\n  \"ok\": false,\n  \"confirmed\": false,\n")) << j.out;
  EXPECT_EQ(ERR_NONE, cla_lockfamily(&pd, 0));
  EXPECT_EQ(ERR_NONE, cla_close(&pd));
  c = clarun({"check", "orders.dat", "--wait", "0"}, d.dir());
  EXPECT_EQ(1, c.status);
  EXPECT_NE(std::string::npos, c.out.find("1 live record is not in the key: 2")) << c.out;
  EXPECT_NE(std::string::npos, c.out.find("'cla rebuild orders.dat' rebuilds the key files")) << c.out;
}

// ---- create and import

namespace {

// The part of 'cla info --json' that describes the table's shape: fields
// and keys without their files and entry counts.
std::string shape_of(const std::string &json) {
  // Starts at the list of fields, which leaves out the table's name, the counts and the storage,
  // since those differ between a table and its copy.
  std::string s = json.substr(json.find("\"fields\""));
  std::string out;
  for (size_t at = 0; at < s.size();) {
    size_t f = s.find("\"file\"", at);
    if (f == std::string::npos) {
      out += s.substr(at);
      break;
    }
    out += s.substr(at, f - at);
    // Jumps from "file" to the end of the value of "entries", so the file's name, its presence and
    // the count go out together. A key that ended in '"case_insensitive": false, "file":
    // "orders.k01", "present": true, "entries": 3}' ends in '"case_insensitive": false, }'
    // afterwards. The result is no longer JSON, but two tables of the same shape give the same
    // text.
    size_t e = s.find("\"entries\"", f);
    at = s.find_first_of(",}", s.find(':', e));
  }
  return out.substr(0, out.find("\"error\""));
}

// Makes the creation of any file with ".k02" in its name fail as on a full disk, and lets all
// others through. It is put in place and taken away as in FailingBytes, and with static state as
// well, so again only one may exist at a time.
struct NoSecondKey {
  NoSecondKey() {
    prev_ = io_get();
    m_ = *prev_;
    m_.create_new = [](const char *name, int *ph) {
      if (std::string(name).find(".k02") != std::string::npos) return IO_NOSPACE;
      return prev_->create_new(name, ph);
    };
    io_set(&m_);
  }
  ~NoSecondKey() { io_set(prev_); }
  static inline const io_methods *prev_;
  io_methods m_;
};

std::string group(int n) {
  std::string s = std::to_string(n);
  // Puts a comma before each group of three digits, working from the right so that the places
  // still to come do not move: 20020 becomes "20,020". The position is signed, so for numbers of
  // up to three digits the loop does not start.
  for (int at = static_cast<int>(s.size()) - 3; at > 0; at -= 3) s.insert(static_cast<size_t>(at), ",");
  return s;
}

std::vector<std::string> all_names(const std::string &dir) {
  std::vector<std::string> n = dir_entries(dir);
  std::sort(n.begin(), n.end());
  return n;
}

} // namespace

TEST(ClaCreateImport, ExportThenImportIntoACreatedTableGivesBackEveryValue) {
  TempDir d;
  AllTypes a(d.dir());
  ToolResult info = clarun({"info", "all.dat", "--json"}, d.dir());
  ASSERT_EQ(0, info.status) << info.err;
  write_file(d.path("all.json"), info.out);
  for (const char *format : {"csv", "jsonl"}) {
    SCOPED_TRACE(format);
    const std::string ext = format, copy = std::string("copy_") + format + ".dat";
    ToolResult out = clarun({"export", "all.dat", "-f", format, "-o", "all." + ext}, d.dir());
    ASSERT_EQ(0, out.status) << out.err;
    // The output of info --json is itself a schema for create: what one command says about a table
    // is enough for the other to make it again, with its record name, offsets and keys.
    ToolResult made = clarun({"create", copy, "--schema", "all.json"}, d.dir());
    ASSERT_EQ(0, made.status) << made.err;
    ToolResult in = clarun({"import", copy, "all." + ext}, d.dir());
    ASSERT_EQ(0, in.status) << in.err;
    EXPECT_EQ("imported 3 rows into " + copy + "\n", in.out);
    // The copy's export must equal the first export byte for byte. The deleted record was not
    // exported, so the copy has three slots where the original had four; comparing data files
    // would therefore not work.
    EXPECT_EQ(read_file(d.path("all." + ext)), clarun({"export", copy, "-f", format}, d.dir()).out);
    ToolResult again = clarun({"info", copy, "--json"}, d.dir());
    EXPECT_EQ(shape_of(info.out), shape_of(again.out));
    EXPECT_NE(std::string::npos, again.out.find("\"record_name\": \"THING\"")) << again.out;
    ToolResult check = clarun({"check", copy}, d.dir());
    EXPECT_EQ(0, check.status) << check.out;
  }
  // Dates and times as their stored numbers go back as they came.
  ASSERT_EQ(0, clarun({"export", "all.dat", "--raw-dates", "-o", "raw.csv"}, d.dir()).status);
  // With raw dates the columns hold the stored numbers, so the import needs the same option to
  // take 72687 as a number and not as the text of a date.
  ASSERT_EQ(0, clarun({"create", "raw.dat", "--schema", "all.json"}, d.dir()).status);
  ToolResult raw = clarun({"import", "raw.dat", "raw.csv", "--raw-dates"}, d.dir());
  ASSERT_EQ(0, raw.status) << raw.err;
  EXPECT_EQ(read_file(d.path("raw.csv")), clarun({"export", "raw.dat", "--raw-dates"}, d.dir()).out);
  // From SQL statements: every value comes back too (MySQL's dialect gives
  // every text and binary column its length).
  ToolResult sql = clarun({"schema", "all.dat", "--dialect", "mysql"}, d.dir());
  ASSERT_EQ(0, sql.status);
  write_file(d.path("all.sql"), sql.out);
  ToolResult made = clarun({"create", "fromsql.dat", "--schema", "all.sql"}, d.dir());
  ASSERT_EQ(0, made.status) << made.err;
  ASSERT_EQ(0, clarun({"import", "fromsql.dat", "all.csv"}, d.dir()).status);
  EXPECT_EQ(read_file(d.path("all.csv")), clarun({"export", "fromsql.dat"}, d.dir()).out);
}

// The statements of every dialect make the same table again, field by field
// and key by key: prefixes, offsets (a GROUP over its members), lengths,
// digits, dimensions and pictures travel in the layout comments. So do the
// statements SQLite keeps for a database the export wrote, and the values
// come back through an import.
TEST(ClaCreateImport, TheSchemaOfEveryDialectMakesTheSameTable) {
  TempDir d;
  AllTypes a(d.dir());
  ToolResult info = clarun({"info", "all.dat", "--json"}, d.dir());
  ASSERT_EQ(0, info.status) << info.err;
  ASSERT_EQ(0, clarun({"export", "all.dat", "-o", "all.csv"}, d.dir()).status);
  ASSERT_EQ(0, clarun({"export", "all.dat", "-f", "sqlite", "-o", "all.db"}, d.dir()).status);
  std::string stored;
  // Each value has the type mark "t:" in front, which substr(2) takes off. In rowid order the
  // table comes before its indexes, as create needs them. rows returns its result by value, so it
  // can be walked through although the temporary Db is closed by then.
  for (const auto &row : Db(d.path("all.db")).rows("SELECT sql FROM sqlite_master ORDER BY rowid"))
    stored += row[0].substr(2) + ";\n";
  struct Case {
    const char *name;
    std::vector<std::string> args;
  } cases[] = {{"sqlite", {"schema", "all.dat"}},
               {"postgres", {"schema", "all.dat", "--dialect", "postgres"}},
               {"mysql", {"schema", "all.dat", "--dialect", "mysql"}},
               {"plain", {"schema", "all.dat", "--names", "plain", "--record-number"}},
               {"export", {"export", "all.dat", "-f", "sql"}},
               {"stored", {}}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The case without arguments uses the statements read from the database; the others run the
    // command and take what it prints.
    std::string sql = stored;
    if (!c.args.empty()) {
      ToolResult r = clarun(c.args, d.dir());
      ASSERT_EQ(0, r.status) << r.err;
      sql = r.out;
    }
    if (std::string(c.name) == "export") // its statements without the rows and the transaction
      sql = sql.substr(0, sql.find("INSERT")) + sql.substr(sql.find("CREATE", sql.find("INSERT")));
    // create takes only CREATE statements, so everything before the first one and after the last
    // semicolon is cut off, and the COMMIT that may come last is removed too. For the export, the
    // rows between the table and its indexes have been taken out just before.
    sql = sql.substr(sql.find("CREATE"), sql.rfind(";") + 1 - sql.find("CREATE"));
    if (sql.rfind("COMMIT;") != std::string::npos) sql.erase(sql.rfind("COMMIT;"));
    write_file(d.path("s.sql"), sql);
    const std::string copy = std::string("from_") + c.name + ".dat";
    ToolResult made = clarun({"create", copy, "--schema", "s.sql"}, d.dir());
    ASSERT_EQ(0, made.status) << made.err << sql;
    // The shapes must agree in every field and key. The case with --record-number has a _record
    // column in its SQL, which is an addition of the export and must not become a field of the new
    // table.
    EXPECT_EQ(shape_of(info.out), shape_of(clarun({"info", copy, "--json"}, d.dir()).out)) << sql;
    ASSERT_EQ(0, clarun({"import", copy, "all.csv"}, d.dir()).status);
    EXPECT_EQ(read_file(d.path("all.csv")), clarun({"export", copy}, d.dir()).out);
  }
  // A picture that holds comment marks stays inside its comment, also for
  // PostgreSQL, whose comments nest.
  write_file(d.path("pict.json"), "{\"fields\": [{\"name\": \"P\", \"type\": \"PICT\", \"length\": 6, "
                                  "\"picture\": \"@P/*#*/P\"}]}");
  ASSERT_EQ(0, clarun({"create", "pict.dat", "--schema", "pict.json"}, d.dir()).status);
  ToolResult pg = clarun({"schema", "pict.dat", "--dialect", "postgres"}, d.dir());
  EXPECT_EQ("CREATE TABLE \"pict\" (\n  \"P\" varchar(6) /* cla {\"full_name\":\"P\",\"type\":\"PICT\",\"offset\":0,"
            "\"length\":6,\"picture\":\"@P\\u002F*#*\\u002FP\"} */\n);\n",
            pg.out);
  write_file(d.path("pict.sql"), pg.out);
  ASSERT_EQ(0, clarun({"create", "pict2.dat", "--schema", "pict.sql"}, d.dir()).status);
  EXPECT_EQ(shape_of(clarun({"info", "pict.dat", "--json"}, d.dir()).out),
            shape_of(clarun({"info", "pict2.dat", "--json"}, d.dir()).out));
  // Without its comments a statement is read by its types alone, and what
  // they cannot say is refused by name.
  write_file(d.path("bare.sql"), without_layout(clarun({"schema", "all.dat"}, d.dir()).out));
  // With the comments gone, a text column is only TEXT, and the length of the field cannot be
  // known. create refuses it and does not choose a length of its own.
  ToolResult bare = clarun({"create", "bare.dat", "--schema", "bare.sql"}, d.dir());
  EXPECT_EQ(1, bare.status);
  EXPECT_NE(std::string::npos, bare.err.find("a text column needs its length")) << bare.err;
  // A comment that does not read is refused, not guessed around.
  write_file(d.path("odd.sql"), "CREATE TABLE t (\"A\" INTEGER /* cla {\"type\": \"LONG\" */);");
  ToolResult odd = clarun({"create", "odd.dat", "--schema", "odd.sql"}, d.dir());
  EXPECT_EQ(1, odd.status);
  EXPECT_NE(std::string::npos, odd.err.find("column A: the layout comment is not a JSON object")) << odd.err;
}

TEST(ClaCreateImport, CreateRefusesToOverwriteAndLeavesNothingOfAFailure) {
  TempDir d;
  const std::string good = "{\"fields\": [{\"name\": \"ID\", \"type\": \"LONG\"}, {\"name\": \"NAME\", \"type\": "
                           "\"STRING\", \"length\": 10}], \"keys\": [{\"name\": \"BYID\", \"fields\": [\"ID\"], "
                           "\"unique\": true}, {\"name\": \"BYNAME\", \"fields\": [\"NAME\"]}]}";
  // A good schema is used wherever the name is the problem, so that the refusal can only come from
  // the file that exists. The three files are the table itself, a key file in capitals that the
  // engine would take for the second key of keys.dat, and a journal that would be applied to the
  // new table.
  write_file(d.path("s.json"), good);
  write_file(d.path("taken.dat"), "mine");
  write_file(d.path("KEYS.K02"), "mine"); // a key file in DOS case is found
  write_file(d.path("old.jnl"), "mine");  // a journal of an earlier table of that name
  struct Case {
    std::string table, schema, says;
    int status;
  } cases[] = {
      {"taken.dat", good, "taken.dat exists; nothing was created", 1},
      {"keys.dat", good, "KEYS.K02 exists; nothing was created", 1},
      {"old.dat", good, "old.jnl exists; nothing was created", 1},
      {"t.dat", "{\"fields\": [{\"name\": \"ID\", \"type\": \"LONG\"}], \"record_length\": 7}",
       "record length 7 leaves no room for the fields", 1},
      {"t.dat", "{\"fields\": [{\"name\": \"ID\", \"type\": \"LONG\"}], \"keys\": [{\"fields\": [\"NOPE\"]}]}",
       "key 1 : no field named 'NOPE'", 1},
      {"t.dat", "{\"fields\": [{\"name\": \"A\", \"type\": \"LONG\", \"offset\": 0}, {\"name\": \"B\", \"type\": "
                "\"LONG\", \"offset\": 2}]}",
       "overlap", 1},
      {"t.dat", "{\"fields\": [{\"name\": \"A\", \"type\": \"STRING\", \"length\": 250}], \"keys\": [{\"fields\": "
                "[\"A\"]}]}",
       "a key value takes at most 245", 1},
      {"t.dat", "{\"fields\": [{\"name\": \"A\", \"type\": \"DECIMAL\", \"length\": 2, \"digits\": 9}]}",
       "DECIMAL(9,0)", 1},
      {"t.dat", "{\"fields\": [{\"name\": \"A\", \"type\": \"FLOAT\"}]}", "type 'FLOAT'", 1},
      {"t.dat", "{\"fields\": [{\"name\": \"ANAMEOFSEVENTEEN1\", \"type\": \"LONG\"}]}", "room for 16", 1},
      {"t.dat", "{\"fields\": [", "not JSON at byte", 1},
      {"t.dat", "{\"fields\": " + std::string(100, '[') + std::string(100, ']') + "}", "nested deeper than 64", 1},
      {"t.dat", "CREATE TABLE t (\"NAME\" TEXT);", "a text column needs its length", 1},
      {"t.dat", "DROP TABLE t;", "only CREATE TABLE and CREATE INDEX", 1},
  };
  // The remaining schemas each break one rule: 7 bytes cannot hold a prefix of 5 and a LONG of 4;
  // offsets 0 and 2 overlap for fields of 4 bytes; 2 bytes hold three decimal digits and not nine;
  // the name has 17 characters for a place of 16; and 100 nested brackets are more than the 64
  // allowed.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.schema);
    write_file(d.path("case.txt"), c.schema);
    // Taken after the schema file is written, so the list holds it both times and any further name
    // is something that create left behind.
    const std::vector<std::string> before = all_names(d.dir());
    ToolResult r = clarun({"create", c.table, "--schema", "case.txt"}, d.dir());
    EXPECT_EQ(c.status, r.status);
    EXPECT_NE(std::string::npos, r.err.find(c.says)) << r.err;
    EXPECT_EQ(before, all_names(d.dir()));
  }
  EXPECT_EQ("mine", read_file(d.path("taken.dat")));
  EXPECT_EQ(2, clarun({"create", "t.dat"}, d.dir()).status);
  // A failure after some files were made (the second key file cannot be
  // created) takes back exactly those.
  const std::vector<std::string> before = all_names(d.dir());
  const std::string cwd = std::filesystem::current_path().string();
  // The command runs within this process here, so its relative names are taken from this process's
  // current folder. It is set back right after the call, before any check can end the test early.
  std::filesystem::current_path(d.dir());
  ToolResult r;
  {
    // Has its own block so that the platform table is restored before the results are looked at.
    // By the time the creation of half.k02 fails, the data file and the first key file have been
    // made, and both must be gone in the comparison below.
    NoSecondKey fault;
    r = cla_here({"create", "half.dat", "--schema", "s.json"});
  }
  std::filesystem::current_path(cwd);
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("cannot create half.k02")) << r.err;
  EXPECT_EQ(before, all_names(d.dir()));
}

TEST(ClaCreateImport, ARefusedRowNamesItsLineFieldAndValue) {
  TempDir d;
  write_file(d.path("s.sql"), "CREATE TABLE t (\"ID\" INTEGER, \"NAME\" VARCHAR(5), \"N\" SMALLINT, \"P\" DECIMAL(5,2),"
                              " \"DAY\" DATE, \"RAW\" VARBINARY(2));\n"
                              "CREATE UNIQUE INDEX \"t_BYID\" ON t (\"ID\");\n");
  // These statements have no layout comments. Every text and binary column gives its length, so
  // the types alone are enough to make the table.
  ASSERT_EQ(0, clarun({"create", "t.dat", "--schema", "s.sql"}, d.dir()).status);
  write_file(d.path("ok.csv"), "ID,NAME\n1,one\n2,two\n");
  ASSERT_EQ(0, clarun({"import", "t.dat", "ok.csv"}, d.dir()).status);
  struct Case {
    std::string rows, says;
  } cases[] = {
      {"ID,NAME\n3,three\n4,toolong\n", "line 3: value 'toolong' does not fit column NAME: 7 bytes are more than its 5"},
      {"ID,N\n3,1\n4,40000\n", "line 3: value '40000' does not fit column N: SHORT holds -32768 to 32767"},
      {"ID,P\n3,1.234\n", "line 2: value '1.234' does not fit column P: DECIMAL(5,2) keeps 2 digit(s) after the point"},
      {"ID,P\n3,1234\n", "line 2: value '1234' does not fit column P: too large for DECIMAL(5,2)"},
      {"ID,DAY\n3,2024-02-30\n", "line 2: value '2024-02-30' does not fit column DAY: a date is written YYYY-MM-DD"},
      {"ID,RAW\n3,ABC\n", "line 2: value 'ABC' does not fit column RAW: a GROUP is given as hexadecimal digits"},
      {"ID,NAME\n3,x\n\"2\",again\n", "line 3: the value ID '2' is already in unique key BYID"},
      {"ID,NAME\n3,\"a\nb\"\n1,dup\n", "line 4: the value ID '1' is already in unique key BYID"},
      {"ID,NAME\n3\n", "line 2: 1 values where there are 2 columns"},
      {"ID,WHO\n3,x\n", "line 1: no column 'WHO' in t.dat"},
  };
  const std::string before = clarun({"export", "t.dat"}, d.dir()).out;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.rows);
    write_file(d.path("bad.csv"), c.rows);
    const std::string dat = read_file(d.path("t.dat")), k1 = read_file(d.path("t.k01"));
    // With --atomic a refused row takes back those before it. The table must export as it did
    // before the run, and the check must find data and keys in agreement, which would not be so if
    // only the data were undone.
    ToolResult atomic = clarun({"import", "t.dat", "bad.csv", "--atomic"}, d.dir());
    EXPECT_EQ(1, atomic.status);
    EXPECT_NE(std::string::npos, atomic.err.find(c.says)) << atomic.err;
    EXPECT_EQ(before, clarun({"export", "t.dat"}, d.dir()).out);
    EXPECT_EQ(0, clarun({"check", "t.dat"}, d.dir()).status);
    // Without --atomic the rows before the refused one stay in, and are
    // found through the key.
    ToolResult r = clarun({"import", "t.dat", "bad.csv"}, d.dir());
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find(c.says)) << r.err;
    const bool first_good = c.rows.find("\n3,") != std::string::npos && c.says.find("line 2") == std::string::npos;
    // An unknown column is found in the header, before any row, so that message says nothing about
    // rows that went in.
    if (c.says.find("no column") == std::string::npos) {
      EXPECT_NE(std::string::npos, r.err.find(first_good ? "1 row went in before it" : "0 rows went in before it"))
          << r.err;
    }
    EXPECT_EQ(0, clarun({"check", "t.dat"}, d.dir()).status);
    // Removes what the run without --atomic left, so each case starts from the same two rows.
    // Deleting where no such row exists is no error, so this also fits the cases in which nothing
    // went in.
    ToolResult q = clarun({"sql", "t.dat", "DELETE FROM t WHERE ID = 3"}, d.dir());
    EXPECT_EQ(0, q.status) << q.err;
    EXPECT_EQ(before, clarun({"export", "t.dat"}, d.dir()).out);
  }
  EXPECT_EQ(2, clarun({"import", "t.dat"}, d.dir()).status);
  // The format is taken from the ending of the name. For .txt it is unknown, which is wrong usage;
  // a .csv file that does not exist is a failure to open and gives status 1.
  EXPECT_EQ(2, clarun({"import", "t.dat", "rows.txt"}, d.dir()).status);
  ToolResult fifo = clarun({"import", "t.dat", "nothere.csv"}, d.dir());
  EXPECT_EQ(1, fifo.status);
  EXPECT_NE(std::string::npos, fifo.err.find("cannot open nothere.csv")) << fifo.err;
}

TEST(ClaCreateImport, OtherWritersKeepWorkingWhileAnImportRuns) {
  // Another program adds rows while an import runs: each of its adds gets
  // the lock in its turn, and afterwards every row of both is in the table
  // and found through its key.
  TempDir d;
  write_file(d.path("s.sql"), "CREATE TABLE t (\"ID\" INTEGER, \"NAME\" VARCHAR(12));\n"
                              "CREATE UNIQUE INDEX \"t_BYID\" ON t (\"ID\");\nCREATE INDEX \"t_BYNAME\" ON t (\"NAME\");\n");
  ASSERT_EQ(0, clarun({"create", "t.dat", "--schema", "s.sql"}, d.dir()).status);
  std::string csv = "ID,NAME\n";
  const int rows = 20000;
  for (int i = 1; i <= rows; ++i) csv += std::to_string(i) + ",name " + std::to_string(i % 97) + "\n";
  write_file(d.path("rows.csv"), csv);
  ToolResult import;
  // The import is long enough, with 20000 rows, for the single inserts to come in between. It
  // takes about as long as the test needs; with few rows it would be over before the first insert
  // began.
  std::thread importer([&] { import = clarun({"import", "t.dat", "rows.csv"}, d.dir()); });
  const int others = 20;
  int added = 0;
  for (int i = 1; i <= others; ++i) {
    // The IDs start at 100001, above those of the import, so no insert can fail on the unique key,
    // and a failure means that the lock was not given in time.
    ToolResult r = clarun({"sql", "t.dat", "INSERT INTO t (ID, NAME) VALUES (" + std::to_string(100000 + i) + ", 'other')"},
                          d.dir());
    EXPECT_EQ(0, r.status) << r.err;
    added += r.status == 0;
  }
  importer.join();
  EXPECT_EQ(0, import.status) << import.err;
  EXPECT_EQ("imported 20,000 rows into t.dat\n", import.out);
  ToolResult check = clarun({"check", "t.dat"}, d.dir());
  EXPECT_EQ(0, check.status) << check.out;
  // Counts only the inserts that succeeded, so the number of entries must be right even if one
  // failed. With all twenty it is 20000 + 20, written as "20,020".
  EXPECT_NE(std::string::npos, check.out.find("ok, " + group(rows + added) + " entries")) << check.out;
}

TEST(ClaCreateImport, JsonLinesAndFieldsName) {
  TempDir d;
  // Columns named M[1] and M[2] become one array field M with two elements, which is why the
  // imports below can give M once.
  write_file(d.path("s.sql"), "CREATE TABLE t (\"ID\" INTEGER, \"M[1]\" SMALLINT, \"M[2]\" SMALLINT, \"NAME\" VARCHAR(8));");
  ASSERT_EQ(0, clarun({"create", "t.dat", "--schema", "s.sql"}, d.dir()).status);
  // No header: --fields names the columns; an array field's name stands
  // for all its elements.
  write_file(d.path("a.csv"), "1,5,6,x\r\n");
  ToolResult r = clarun({"import", "t.dat", "a.csv", "--fields", "ID,M,NAME"}, d.dir());
  ASSERT_EQ(0, r.status) << r.err;
  // The line shows several rules at once: a JSON array fills the array field, _record is passed
  // over as it is the export's own addition, the empty line is skipped, and the members missing
  // from the last object leave zeros and blanks.
  write_file(d.path("b.jsonl"), "{\"ID\":2,\"M\":[7,8],\"NAME\":\"\\u00e9\",\"_record\":9}\n\n{\"ID\":3}\n");
  r = clarun({"import", "t.dat", "b.jsonl"}, d.dir());
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("imported 2 rows into t.dat\n", r.out);
  EXPECT_EQ("ID,M[1],M[2],NAME\r\n1,5,6,x\r\n2,7,8,\xC3\xA9\r\n3,0,0,\r\n", clarun({"export", "t.dat"}, d.dir()).out);
  // A hostile line: a million members, the last repeating the first (each
  // new name checked against all before it would take hours).
  std::string many = "{";
  for (int i = 0; i < 1000000; ++i) many += "\"m" + std::to_string(i) + "\":0,";
  many += "\"m0\":1}";
  // Each bad line must be refused with its place. Bytes are counted from 1: '{"ID":4,' has eight,
  // and the ninth is where the next member is missing. The first line also tests the time taken,
  // as it is read to its end before the repeated name is found. The last holds a character that
  // has no place in the table's code page.
  for (const auto &[line, says] : std::vector<std::pair<std::string, std::string>>{
           {many, "line 1: not JSON at byte " + std::to_string(many.size() - 2) + ": a member name appears twice"},
           {"{\"ID\":4,\"M\":[1]}", "line 1: field M takes 2 values as an array"},
           {"{\"ID\":4,\"X\":1}", "line 1: no field 'X' in t.dat"},
           {"[1,2]", "line 1: a line holds one JSON object"},
           {"{\"ID\":4,", "line 1: not JSON at byte 9"},
           {"{\"ID\":1.5}", "line 1: value '1.5' does not fit column ID: not an integer"},
           {"{\"ID\":4,\"NAME\":\"\\u4e2d\"}", "line 1: value '\xE4\xB8\xAD' does not fit column NAME: it holds a character that cp437 cannot hold"}}) {
    SCOPED_TRACE(line);
    write_file(d.path("bad.jsonl"), line + "\n");
    ToolResult b = clarun({"import", "t.dat", "bad.jsonl"}, d.dir());
    EXPECT_EQ(1, b.status);
    EXPECT_NE(std::string::npos, b.err.find(says)) << b.err;
  }
}

// The text forms a value may take, as INSERT takes them too: each row of
// the file goes in, and the export shows what was stored; forms that are
// not numbers or dates are refused.
TEST(ClaCreateImport, EveryTextFormOfAValueGoesInAsItsFieldHoldsIt) {
  TempDir d;
  write_file(d.path("s.sql"), "CREATE TABLE t (\"P\" DECIMAL(7,2), \"N\" SMALLINT, \"D\" DATE, \"S\" VARCHAR(6));");
  ASSERT_EQ(0, clarun({"create", "t.dat", "--schema", "s.sql"}, d.dir()).status);
  struct Case {
    // The rules shown by the pairs: blanks around a number are ignored for a decimal, an exponent
    // moves the point, and leading zeros do not count against the digits, so forty characters can
    // still be 12345.67. A negative zero is stored as zero. An empty value is a zero number, no
    // date or blanks.
    std::string row, stored;
  } good[] = {
      {"1e2,+5,2024-02-29,abc", "100.00,5,2024-02-29,abc"},
      {"  -0.10 , 7,,", "-0.10,7,,"},
      {".5,-0,1802-01-01,\"x\ty\"", "0.50,0,1802-01-01,x\ty"},
      {"-12345.6,32767,2099-12-30,\xC3\xA9\xC3\xA9", "-12345.60,32767,2099-12-30,\xC3\xA9\xC3\xA9"},
      {"-0.00,-32768,,\"a,b\"", "0.00,-32768,,\"a,b\""},
      {"0.001e1,0,,", "0.01,0,,"},
      {"1.e-2,0,,", "0.01,0,,"},
      {"000000000000000000000000000000000000012345.67,0,,", "12345.67,0,,"},
      {"99999.99E0,0,,", "99999.99,0,,"},
      {"1234500000e-5,0,,", "12345.00,0,,"},
  };
  std::string csv = "P,N,D,S\n", want = "P,N,D,S\r\n";
  // Collects all rows into one file and one expected export, so the order of the rows is tested
  // along with their values.
  for (const auto &c : good) csv += c.row + "\n", want += c.stored + "\r\n";
  write_file(d.path("good.csv"), csv);
  ToolResult r = clarun({"import", "t.dat", "good.csv"}, d.dir());
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(want, clarun({"export", "t.dat"}, d.dir()).out);
  struct Bad {
    // The limits lie close together: 99999.99 fits but 1e5 does not, and 0.125 has one decimal too
    // many. 9223372036854775808 does not fit 64 bits and is no integer to the reader, while
    // -9223372036854775808 just fits and is refused only because it is too small for a SHORT.
    // Blanks are taken before an integer but not after it.
    std::string col, value, says;
  } bad[] = {
      {"P", "1e", "not a number"},           {"P", "1e 2", "not a number"},
      {"P", "1e+", "not a number"},          {"P", "1e500", "not a number"},
      {"P", "-", "not a number"},            {"P", ".", "not a number"},
      {"P", "1.2.3", "not a number"},        {"P", "1-2", "not a number"},
      {"P", "1e-400", "DECIMAL(7,2) keeps 2 digit(s) after the point"},
      {"P", "0.125", "DECIMAL(7,2) keeps 2 digit(s) after the point"},
      {"P", "100000", "too large for DECIMAL(7,2)"},
      {"P", "1e5", "too large for DECIMAL(7,2)"},
      {"N", "12 ", "not an integer"},        {"N", "0x10", "not an integer"},
      {"N", "+-1", "not an integer"},        {"N", "32768", "SHORT holds -32768 to 32767"},
      {"N", "9223372036854775808", "not an integer"},
      {"N", "-9223372036854775808", "SHORT holds"},
      {"D", "2024-1-01", "a date is written"}, {"D", "2100-01-01", "a date is written"},
      {"S", "abcdefg", "7 bytes are more than its 6"},
  };
  const std::string before = clarun({"export", "t.dat"}, d.dir()).out;
  for (const auto &b : bad) {
    SCOPED_TRACE(b.col + " " + b.value);
    // A file with a single column; the other fields may be left out, so only the value under test
    // can be the cause of the refusal.
    write_file(d.path("bad.csv"), b.col + "\n" + b.value + "\n");
    ToolResult e = clarun({"import", "t.dat", "bad.csv"}, d.dir());
    EXPECT_EQ(1, e.status);
    EXPECT_NE(std::string::npos, e.err.find("line 2: value '" + b.value + "' does not fit column " + b.col + ": " + b.says))
        << e.err;
  }
  // None of the refused values left a row behind, not even one with the other fields blank.
  EXPECT_EQ(before, clarun({"export", "t.dat"}, d.dir()).out);
}

// The file is read a MiB at a time: a row whose quoted text, doubled quote
// or line end falls across the edge of a read is read as any other, and
// the lines are still counted right after it.
TEST(ClaCreateImport, ARowAcrossTheEdgeOfARead) {
  TempDir d;
  write_file(d.path("s.sql"), "CREATE TABLE t (\"ID\" INTEGER, \"NAME\" VARCHAR(12));\n"
                              "CREATE UNIQUE INDEX \"t_BYID\" ON t (\"ID\");\n");
  // The row is 13 bytes long and has every kind of place where a cut is awkward: inside the
  // quotes, between the two quotes that stand for one, between CR and LF inside the text, and
  // between those that end the row.
  const std::string header = "ID,NAME\n", row = "5,\"a\"\"b\r\nc\"\r\n";
  const size_t edge = size_t{1} << 20;
  // Moves the row byte by byte over the edge: shift is the number of its bytes that come before
  // the edge, from only the first one to the whole row. Each round has its own table, because the
  // rows imported before would clash with the unique key.
  for (size_t shift = 1; shift <= row.size(); ++shift) {
    SCOPED_TRACE(shift);
    const std::string table = "t" + std::to_string(shift) + ".dat";
    ASSERT_EQ(0, clarun({"create", table, "--schema", "s.sql"}, d.dir()).status);
    // Blank lines are skipped: they put the row where the read ends.
    const size_t blanks = edge - shift - header.size();
    write_file(d.path("edge.csv"), header + std::string(blanks, '\n') + row + "6,x\n5,again\n");
    ToolResult r = clarun({"import", table, "edge.csv"}, d.dir());
    EXPECT_EQ(1, r.status);
    // The line of the last row: the header, the empty lines, two lines for the row with a line
    // break in its text, one for "6,x", and the row itself. For shift 1 it is 1048572. A line end
    // lost or counted twice at the edge would make this number wrong.
    const size_t dup_line = 1 + blanks + 2 + 1 + 1;
    EXPECT_NE(std::string::npos, r.err.find("line " + std::to_string(dup_line) +
                                            ": the value ID '5' is already in unique key BYID; 2 rows went in"))
        << r.err;
    EXPECT_EQ("ID,NAME\r\n5,\"a\"\"b\r\nc\"\r\n6,x\r\n", clarun({"export", table}, d.dir()).out);
  }
}

#endif // CLA_TOOL_CLA

// CLA_KEY_MEMORY sets how much of the key a rebuild holds in memory: a
// window of a few blocks, the rest built in the file, gives the bytes of the
// default; a value that is not a size is warned of and the default used.
TEST(ClaRebuild, KeyMemoryFromTheEnvironment) {
  TempDir d;
  TableMaker t(d.dir(), "mem.dat");
  t.field("NAME", CLA_TYPE_STRING, 20).key("NAME", {1}, KEY_DUPSW);
  for (int r = 1; r <= 2000; ++r) {
    std::string rec = t.blank();
    // 2003 is a prime number and r stays below it, so all 2000 names are different and come in a
    // mixed order. The build then has to sort them and insert all over the key.
    t.set_text(rec, 1, "n" + std::to_string((r * 7919) % 2003));
    t.record(rec);
  }
  t.write();
  // Sets the variable, rebuilds and clears it again before anything is checked, so a failed
  // expectation cannot leave it set for later runs. The bytes of the new key file are returned for
  // comparison, and without a backup each run leaves the folder as it found it.
  auto rebuilt = [&](const char *memory, const std::string &warning) {
    setenv("CLA_KEY_MEMORY", memory, 1);
    ToolResult r = clarun({"rebuild", "mem.dat", "--no-backup"}, d.dir());
    setenv("CLA_KEY_MEMORY", "", 1);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(warning, r.err);
    return read_file(t.key_path(1));
  };
  const std::string whole = rebuilt("", "");
  // The key file has to be larger than the small window used next, or the whole tree would fit in
  // memory and the part of the build that works in the file would not run.
  EXPECT_GT(whole.size(), 20u * 512u);
  // Compared with == inside EXPECT_TRUE, so that a difference does not print two whole binary
  // files. Equal bytes mean that the memory setting changes only how the tree is built and not its
  // form.
  EXPECT_TRUE(whole == rebuilt("2K", "")) << "a window of four blocks";
  EXPECT_TRUE(whole == rebuilt("0", ""));
  EXPECT_TRUE(whole == rebuilt("lots", "cla rebuild: warning: CLA_KEY_MEMORY 'lots' is not a size (bytes, or a "
                                       "number with K, M or G); the default is used\n"));
}
