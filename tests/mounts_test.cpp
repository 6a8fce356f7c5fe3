// The mount checks of cla info and cla check: the mountinfo parser, the
// choice of the mount a file lies on, and the mounts known to break a table
// shared between machines. Every mount table here is sample text; none is
// the system's.
#ifdef CLA_TOOL_CLA
#include "mounts.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>

using cla::Mount;

namespace {

// The eight lines feed both the parser test and the mount choice test. Device 254:0 appears twice,
// at / and at /srv, so that choosing between two mounts of one device can be tried. The doubled
// backslash in the literal puts a single backslash before 040, which is the escape the parser has
// to undo.
const char kSample[] =
    "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
    "28 1 254:0 / / rw,relatime - ext4 /dev/vda rw,discard\n"
    "40 28 0:45 / /mnt/my\\040share rw,relatime shared:7 master:2 - cifs //srv/a\\040b "
    "rw,vers=3.1.1,cache=loose,nobrl,uid=0\n"
    "41 28 0:46 /export /mnt/nfs rw,relatime - nfs4 srv:/export rw,vers=4.2,local_lock=none\n"
    "garbage line\n"
    "42 28 x:46 / /bad rw - ext4 /dev/x rw\n"
    "43 28 0:47 / /no-dash rw ext4 /dev/y rw\n"
    "44 28 254:0 /srv /srv rw,relatime - ext4 /dev/vda rw,discard\n";

// Builds a Mount by hand, without the parser; root and the device numbers are left unset because
// the cases below vary only the type and the two option lists. The source ends in vol, the same
// volume name that the client texts use in vol-client-0, so the expected gluster commands can name
// vol.
Mount mount(const std::string &fstype, const std::string &super, const std::string &options = "rw") {
  Mount m;
  m.fstype = fstype;
  m.source = "srv:/vol";
  m.point = "/mnt";
  m.options = options;
  m.super = super;
  return m;
}

} // namespace

TEST(Mounts, ParserReadsFieldsEscapesAndOptionalTagsAndSkipsBrokenLines) {
  auto ms = cla::parse_mountinfo(kSample);
  // Three of the eight lines are dropped: the garbage one, the one whose major number is x, and
  // the one without the lone dash before the type. The others keep their order, so ms[3] is the
  // NFS line and ms[4] is /srv.
  ASSERT_EQ(5u, ms.size());
  EXPECT_EQ("proc", ms[0].fstype);
  EXPECT_EQ(254u, ms[1].major);
  EXPECT_EQ(0u, ms[1].minor);
  EXPECT_EQ("/", ms[1].point);
  EXPECT_EQ("/dev/vda", ms[1].source);
  EXPECT_EQ("rw,discard", ms[1].super);
  EXPECT_EQ("/mnt/my share", ms[2].point); // \040 is a blank
  EXPECT_EQ("cifs", ms[2].fstype);         // found after the optional tags
  EXPECT_EQ("//srv/a b", ms[2].source);
  EXPECT_EQ("rw,vers=3.1.1,cache=loose,nobrl,uid=0", ms[2].super);
  // The root is the folder of the file system that is mounted, here /export, and is kept apart
  // from the mount point /mnt/nfs.
  EXPECT_EQ("/export", ms[3].root);
  EXPECT_EQ(46u, ms[3].minor);
  EXPECT_TRUE(cla::parse_mountinfo("").empty());
}

TEST(Mounts, TheMountOfAFileIsItsDevicesDeepestMountHoldingIt) {
  auto ms = cla::parse_mountinfo(kSample);
  // Both / and /srv are on 254:0 and hold this path; the deeper one wins.
  EXPECT_EQ("/srv", cla::mount_for(ms, 254, 0, "/srv/data/t.dat")->point);
  EXPECT_EQ("/", cla::mount_for(ms, 254, 0, "/srvx/t.dat")->point); // not a folder of it
  EXPECT_EQ("/mnt/my share", cla::mount_for(ms, 0, 45, "/mnt/my share/t.dat")->point);
  EXPECT_EQ("/mnt/nfs", cla::mount_for(ms, 0, 46, "/elsewhere/t.dat")->point); // the device decides
  // The path lies below /mnt/nfs, but no line has device 9:9, so the path alone selects nothing
  // and the result is null.
  EXPECT_EQ(nullptr, cla::mount_for(ms, 9, 9, "/mnt/nfs/t.dat"));
}

TEST(Mounts, MountsThatBreakASharedTableGetOneSentenceWithTheFix) {
  // The client text begins with the command line and its newline. The cases append one line for
  // each part of the client's graph, such as vol-client-0, and lines such as
  // vol-client-0/strict-locks=on for an option's value.
  const std::string direct = "/usr/sbin/glusterfs --direct-io-mode=enable --volfile-server=s /mnt\n";
  // The nfs rows put nolock once in the super options and once in the mount options, and either
  // place must be noticed. For strict-locks an empty value counts as off, and one client with off
  // is enough although another says on. Several problems are joined with "; ", as in the
  // nobrl,cache=loose row.
  struct Case {
    Mount m;
    std::string client;
    std::string want; // empty: no problem; else a part of the sentence
  } cases[] = {
      {mount("ext4", "rw"), "", ""},
      {mount("nfs4", "rw,vers=4.2,local_lock=none"), "", ""},
      {mount("nfs", "rw,vers=3,nolock,local_lock=all"), "", "NFS mounted with nolock keeps its locks on this machine"},
      {mount("nfs", "rw,vers=3", "rw,nolock"), "", "remount without nolock"},
      {mount("nfs4", "rw,local_lock=posix"), "", "local_lock=posix keeps its locks on this machine, so programs on other machines are not kept out: remount with local_lock=none"},
      {mount("nfs4", "rw,local_lock=all"), "", "local_lock=all"},
      {mount("nfs4", "rw,local_lock=flock"), "", ""}, // flock() locks only; the table uses record locks
      {mount("cifs", "rw,cache=strict"), "", ""},
      {mount("cifs", "rw,nobrl"), "", "SMB mounted with nobrl sends no byte-range locks to the server"},
      {mount("smb3", "rw,cache=loose"), "", "SMB mounted with cache=loose serves reads from this machine's cache and misses other machines' writes: remount with cache=strict"},
      {mount("cifs", "rw,nobrl,cache=loose"), "", "remount without nobrl; SMB mounted with cache=loose"},
      {mount("fuse.glusterfs", "rw,user_id=0"), direct + "vol\nvol-io-threads\nvol-client-0\nvol-client-0/strict-locks=on\n", ""},
      {mount("fuse.glusterfs", "rw"), direct + "vol-client-0\nvol-client-0/strict-locks=\n",
       "lets a client that lost its locks write on when it reconnects (client.strict-locks off): gluster volume set vol client.strict-locks on"},
      {mount("fuse.glusterfs", "rw"), direct + "vol-client-0/strict-locks=on\nvol-client-1/strict-locks=off\n", "client.strict-locks off"},
      {mount("fuse.glusterfs", "rw"), "/usr/sbin/glusterfs --volfile-server=s /mnt\n",
       "GlusterFS mounted without direct-io-mode=enable serves reads from this machine's cache and misses other machines' writes: mount with -o direct-io-mode=enable"},
      {mount("fuse.glusterfs", "rw"), "/usr/sbin/glusterfs --direct-io-mode=disable /mnt\n", "without direct-io-mode=enable"},
      {mount("fuse.glusterfs", "rw"), "", "cannot tell whether the client was mounted with direct-io-mode=enable"},
      {mount("fuse.glusterfs", "rw"), direct + "vol-write-behind\nvol-quick-read\nvol-md-cache\n",
       "the GlusterFS volume caches on each client (performance.write-behind): gluster volume set vol performance.write-behind off; "
       "the GlusterFS volume caches on each client (performance.quick-read): gluster volume set vol performance.quick-read off; "
       "the GlusterFS volume caches on each client (performance.stat-prefetch): gluster volume set vol performance.stat-prefetch off"},
  };
  for (const Case &c : cases) {
    std::string got = cla::mount_problem(c.m, c.client);
    // An empty want needs its own comparison: find("") succeeds at position 0 in every string, so
    // the search below would accept any sentence for a mount that should have no problem.
    if (c.want.empty())
      EXPECT_EQ("", got) << c.m.fstype << " " << c.m.super;
    else
      EXPECT_NE(std::string::npos, got.find(c.want)) << c.m.fstype << " " << c.m.super << ": " << got;
    EXPECT_EQ(std::string::npos, got.find('\n')) << got; // one line
  }
}

TEST(Mounts, StorageOfAnOpenFileReadsTheGivenTableAndTheGlusterClientsOwnWord) {
  // The temporary folder poses as a GlusterFS mount: the sample names its
  // device, and its .meta folder says how the client was started.
  TempDir d;
  // The device number is taken from the folder itself, because the mount is chosen by the device
  // of the open file and the sample table has to name the same one.
  struct stat st {};
  ASSERT_EQ(0, stat(d.dir().c_str(), &st));
  char real[4096];
  // The mount point is written with symbolic links resolved, so that it still matches if the
  // temporary folder is reached through a link.
  ASSERT_NE(nullptr, realpath(d.dir().c_str(), real));
  const std::string dev = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  // Both lines carry the folder's device and hold the file, so the deeper GlusterFS line has to
  // win over the ext4 one at /.
  write_file(d.path("mountinfo"), "28 1 " + dev + " / / rw - ext4 /dev/vdz rw\n" + "50 28 " + dev + " / " +
                                      real + " rw - fuse.glusterfs 10.0.0.1:/tables rw,user_id=0\n");
  write_file(d.path("t.dat"), "x");
  ASSERT_EQ(0, mkdir(d.path(".meta").c_str(), 0755));
  write_file(d.path(".meta/cmdline"), "{ \"Cmdlinestr\": \"/usr/sbin/glusterfs --volfile-server=10.0.0.1 /m\" }");
  ASSERT_EQ(0, mkdir(d.path(".meta/graphs").c_str(), 0755));
  ASSERT_EQ(0, mkdir(d.path(".meta/graphs/active").c_str(), 0755));
  // The folder's name alone reports the write-behind cache; nothing is put inside it.
  ASSERT_EQ(0, mkdir(d.path(".meta/graphs/active/tables-write-behind").c_str(), 0755));
  ASSERT_EQ(0, mkdir(d.path(".meta/graphs/active/tables-client-0").c_str(), 0755));
  ASSERT_EQ(0, mkdir(d.path(".meta/graphs/active/tables-client-0/options").c_str(), 0755));
  // The value ends in a newline, as text read from such a file does, and must still count as on.
  write_file(d.path(".meta/graphs/active/tables-client-0/options/strict-locks"), "on\n");
  int fd = open(d.path("t.dat").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);

  cla::Storage s = cla::storage_of(fd, d.path("t.dat"), d.path("mountinfo"));
  EXPECT_TRUE(s.known);
  EXPECT_EQ(std::string("fuse.glusterfs 10.0.0.1:/tables on ") + real, s.describe());
  EXPECT_NE(std::string::npos, s.problem.find("without direct-io-mode=enable")) << s.problem;
  EXPECT_NE(std::string::npos, s.problem.find("gluster volume set tables performance.write-behind off")) << s.problem;
  EXPECT_EQ(std::string::npos, s.problem.find("strict-locks")) << s.problem; // it said "on"
  EXPECT_EQ(d.path("t.dat") + " lies on fuse.glusterfs 10.0.0.1:/tables on " + real + ": " + s.problem,
            s.warning(d.path("t.dat")));

  // A bind mount of a folder of the volume has no .meta of its own: the
  // client's word comes from the mount of the volume's root.
  ASSERT_EQ(0, mkdir(d.path("sub").c_str(), 0755));
  write_file(d.path("sub/t.dat"), "x");
  // The two lines share device and source; only the root field, / against /sub, tells the whole
  // volume from the bind mount.
  write_file(d.path("mountinfo"), "50 28 " + dev + " / " + real + " rw - fuse.glusterfs 10.0.0.1:/tables rw\n" +
                                      "51 28 " + dev + " /sub " + real + "/sub rw - fuse.glusterfs 10.0.0.1:/tables rw\n");
  int sub = open(d.path("sub/t.dat").c_str(), O_RDONLY);
  ASSERT_GE(sub, 0);
  cla::Storage b = cla::storage_of(sub, d.path("sub/t.dat"), d.path("mountinfo"));
  close(sub);
  EXPECT_EQ(std::string(real) + "/sub", b.mount.point);
  // An equal problem text shows that the client's word was found through the root mount: with an
  // empty client text the sentence would be the "cannot tell whether" one.
  EXPECT_EQ(s.problem, b.problem);

  // A mount table that cannot be read, or does not name the device.
  EXPECT_FALSE(cla::storage_of(fd, d.path("t.dat"), d.path("none")).known);
  // The mount point / would hold the path, but device 0:999999 is not the file's, so the line is
  // not taken as a fallback.
  write_file(d.path("mountinfo"), "28 1 0:999999 / / rw - ext4 /dev/vdz rw\n");
  cla::Storage u = cla::storage_of(fd, d.path("t.dat"), d.path("mountinfo"));
  EXPECT_FALSE(u.known);
  EXPECT_EQ("unknown (not in the mount table)", u.describe());
  close(fd);
}
#endif
