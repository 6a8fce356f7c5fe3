/*
** clalib.h: the public interface of the CLA table engine.
** Plain functions over plain structures; compiles as C and as C++.
** Every function returns a 16-bit error code (ERR_*) unless stated otherwise
** and passes results back through pointer arguments. The engine never prints.
**
** Widths are exact: the format's "int" is int16_t, its "long" int32_t and its
** "unsigned long" uint32_t, so values wrap and print exactly as the files expect.
**
** Threads: any number of threads may work at once, each through descriptors
** of its own (of the same table or of different ones); the engine keeps
** what an update needs with its descriptor or its thread and guards what
** threads share. One descriptor must not be used by two threads at once
** (nothing serialises that; hand it over with a mutex of your own), and
** the settings that apply to the whole program (io_set, the lock policy,
** cla_set_alloc_hooks) are made before the threads start.
*/
#ifndef CLALIB_H
#define CLALIB_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define CLA_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define CLA_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

/* The on-disk structures below are read in place from loaded blocks, so the
** host must store integers little-endian like the files do. */
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "clalib reads its files in place and needs a little-endian host"
#endif

/* ------------------------------------------------------------------ errors */

#define ERR_NONE             0
#define ERR_INVALID_DATE     1
#define ERR_INVALID_TIME     2
#define ERR_INVALID_POINTER  3
#define ERR_READ             4
#define ERR_LOCK_FAIL        5
#define ERR_UNLOCK_FAIL      6
#define ERR_MEM              7
#define ERR_OPEN             8
#define ERR_CLOSE            9
#define ERR_NOT_FOUND       10
#define ERR_ACCESS          11
#define ERR_WRITE           12
#define ERR_DELETED         13
#define ERR_TOO_SMALL       14
#define ERR_FILE_CORRUPTED  15
#define ERR_LOCKED          16
#define ERR_KEYVIOL         17
/* An update failed, and what it had written could not all be taken back:
** the table is left part-way and needs keycheck (and a key rebuild). */
#define ERR_UNDO_FAIL       18
/* A journal beside the table names blocks that now hold neither what the
** stopped update wrote nor what was there before (a program that does not
** read journals wrote since), or it is damaged or not this table's: it was
** not applied, and the table wants cla check before our programs update it
** again (cla_journal_set_aside keeps a copy and empties it). */
#define ERR_JOURNAL         19
/* cla_begin inside a transaction; cla_commit or cla_rollback without one. */
#define ERR_TXN             20
#define ERR_UNDEFINED       (-1)

/* One entry of the error text table; the last entry (-1, "ERR_UNDEFINED")
** stands for every code that is not in the table. */
typedef struct str_errdef {
  const char *s;   /* the code's symbolic name */
  int16_t err;     /* the code */
  int16_t dummy;   /* always 0 */
} str_errdef;

extern const str_errdef err_list[22];

/* ------------------------------------------------------ data file layout */

#pragma pack(push, 1)

/*
** Data file header: 85 bytes at offset 0; integers little-endian.
**   OFFSET SIZE FIELD      MEANING
**      0    2   filesig    0x3343 (bytes 43h 33h)
**      2    2   sfatr      attribute bits (CLA_FILE_*)
**      4    1   numbkeys   keys: key sections here, key files beside the file
**      5    4   numrecs    record slots in use, live and deleted
**      9    4   numdels    deleted slots
**     13    2   numflds    field descriptors
**     15    2   numpics    picture sections
**     17    2   nummars    array sections
**     19    2   reclen     slot length including the 5-byte prefix
**     21    4   offset     offset of record 1 = length of the header area
**     25    4   logeof     carried
**     29    4   logbof     carried
**     33    4   freerec    first slot of the free chain, 0 = empty
**     37   12   recname    record name
**     49   12   memnam     memo name
**     61    3   filpre     file prefix
**     64    3   recpre     record prefix
**     67    2   memolen
**     69    2   memowid
**     71    4   reserved
**     75    4   chgtime    time number of the last change
**     79    4   chgdate    day number of the last change
**     83    2   reserved2
** The header is followed by numflds field descriptors, numbkeys key sections
** (each followed by its components), numpics pictures and nummars array
** sections (each followed by totdim dimension entries); records start at
** `offset`. The engine writes back only these 85 bytes, and changes only
** numrecs, numdels and freerec.
*/
typedef struct str_cla_hdr_file {
  uint16_t filesig;
  uint16_t sfatr;
  uint8_t numbkeys;
  uint32_t numrecs;
  uint32_t numdels;
  uint16_t numflds;
  uint16_t numpics;
  uint16_t nummars;
  uint16_t reclen;
  uint32_t offset;
  uint32_t logeof;
  uint32_t logbof;
  uint32_t freerec;
  char recname[12];
  char memnam[12];
  char filpre[3];
  char recpre[3];
  uint16_t memolen;
  uint16_t memowid;
  uint32_t reserved;
  uint32_t chgtime;
  uint32_t chgdate;
  uint16_t reserved2;
} str_cla_hdr_file;

#define CLA_FILESIG 0x3343u
#define CLA_HDR_LEN 85u
#define CLA_MIN_OFFSET 85u
#define CLA_MAX_OFFSET 65534u

/* Attribute bits of sfatr (low byte); all others are carried unchanged. */
#define CLA_FILE_LOCKED   0x01u
#define CLA_FILE_OWNED    0x02u
#define CLA_FILE_ENCRYPT  0x04u
#define CLA_FILE_MEMO     0x08u /* the table has a memo file */
#define CLA_FILE_COMPRESS 0x10u
#define CLA_FILE_RECLAIM  0x20u /* deleted slots are reused */
#define CLA_FILE_RDONLY   0x40u
#define CLA_FILE_CREATE   0x80u

typedef struct str_sfatr_bits {
  unsigned cla_file_locked : 1;
  unsigned cla_file_owned : 1;
  unsigned cla_file_encrypt : 1;
  unsigned cla_file_memo : 1;
  unsigned cla_file_compress : 1;
  unsigned cla_file_reclaim : 1;
  unsigned cla_file_rdonly : 1;
  unsigned cla_file_create : 1;
} str_sfatr_bits;

/* Field descriptor: 27 bytes; field n at offset 85 + 27*(n-1). The field's
** bytes in a record buffer start at foffset + 5 (after the slot prefix). */
typedef struct str_cla_hdr_field {
  uint8_t fldtype;    /* CLA_TYPE_* */
  char fldname[16];   /* blank-padded, may start with "PRE:" */
  uint16_t foffset;
  uint16_t length;
  uint8_t decsig;     /* DECIMAL: digits */
  uint8_t decdec;     /* DECIMAL: digits after the point */
  uint16_t arrnum;    /* array section (from 1), 0 = none */
  uint16_t picnum;    /* picture section (from 1), 0 = none */
} str_cla_hdr_field;

/* Field type codes; never renumber, they are stored on disk. */
#define CLA_TYPE_LONG    1
#define CLA_TYPE_REAL    2
#define CLA_TYPE_STRING  3
#define CLA_TYPE_PICT    4
#define CLA_TYPE_BYTE    5
#define CLA_TYPE_SHORT   6
#define CLA_TYPE_GROUP   7
#define CLA_TYPE_DECIMAL 8

extern const char *const ftype[8]; /* "LONG" .. "DECIMAL", code t at t-1 */

/* Key section: 19 bytes, followed at once by numcomps 6-byte components. */
typedef struct str_cla_keysect {
  uint8_t numcomps;
  char keynams[16];   /* blank-padded, may start with "PRE:" */
  uint8_t comptype;   /* same bits as the key file's keytyp */
  uint8_t complen;    /* bytes of the whole key value */
} str_cla_keysect;

typedef struct str_cla_keypart {
  uint8_t fldtype;
  uint16_t fldnum;    /* field (from 1) supplying the component */
  uint16_t elmoff;    /* carried, not used */
  uint8_t elmlen;     /* bytes of this component in the key value */
} str_cla_keypart;

/* Key type bits (comptype of a key section, keytyp of a key file). */
#define KEY_FTYP  0x0Fu
#define KEY_DUPSW 0x10u /* duplicate values allowed */
#define KEY_UPRSW 0x20u /* text components upper-cased */
#define KEY_OPTSW 0x40u
#define KEY_LOKSW 0x80u

typedef struct str_keytyp_bits {
  unsigned ftyp : 4;
  unsigned dupsw : 1;
  unsigned uprsw : 1;
  unsigned optsw : 1;
  unsigned loksw : 1;
} str_keytyp_bits;

/* Picture section: 258 bytes. */
typedef struct str_cla_hdr_pict {
  uint16_t piclen;
  char picstr[256];   /* not terminated */
} str_cla_hdr_pict;

/* Array section: 6 bytes, followed at once by totdim dimension entries. */
typedef struct str_cla_arrsect {
  uint16_t numdim;    /* shown only; the layout follows totdim */
  uint16_t totdim;
  uint16_t elmsiz;
} str_cla_arrsect;

typedef struct str_cla_arrpart {
  uint16_t maxdim;
  uint16_t lendim;
} str_cla_arrpart;

/* ------------------------------------------------------- key file layout */

/*
** Key file: 512-byte blocks; block 0 is the header, node n (n >= 1) lies at
** n*512. Integers unsigned, little-endian.
**   OFFSET SIZE FIELD    MEANING
**      0    4   root     root node
**      4    4   numkent  leaf entries
**      8    4   numnode  highest node number ever allocated
**     12    4   lastnod  rightmost leaf (never changes after creation)
**     16    4   keyeof   record of the last entry in key order, 0 = empty
**     20    4   keybof   record of the first entry in key order, 0 = empty
**     24    4   unused   head of the free-node chain, 0 = empty
**     28    1   keytyp   copy of the key section's comptype
**     29    1   keynode  node capacity (entries)
**     30    1   numcmps  copy of numcomps
**     31    2   keylen   entry length: 4 + key value length
**     33    2   numlvls  levels, 1 when the root is a leaf
**     35  477   cvoid    zero in a new file, carried
*/
typedef struct str_key_hdr {
  uint32_t root;
  uint32_t numkent;
  uint32_t numnode;
  uint32_t lastnod;
  uint32_t keyeof;
  uint32_t keybof;
  uint32_t unused;
  uint8_t keytyp;
  uint8_t keynode;
  uint8_t numcmps;
  uint16_t keylen;
  uint16_t numlvls;
  uint8_t cvoid[477];
} str_key_hdr;

/*
** Key file node: 512 bytes at offset n*512.
**   OFFSET  SIZE      FIELD    MEANING
**      0      1       keycnt   entries in use, 0..keynode
**      1      4       flink    right neighbour on this level, 0 for the last
**      5      4       blink    left neighbour on this level, 0 for the first
**      9      4       ulink    parent node, 0 for the root
**     13   k*keylen   entries  entry i at 13 + i*keylen: relrec(4), key value
** A node buffer is always a whole KEY_BLOCK; str_key_node is only its head.
*/
typedef struct str_key_node {
  uint8_t keycnt;
  uint32_t flink;
  uint32_t blink;
  uint32_t ulink;
} str_key_node;

/* Entry: relrec (record number in a leaf, child node above), then the key
** value of keylen - 4 bytes. */
typedef struct str_key_entry {
  uint32_t relrec;
} str_key_entry;

#pragma pack(pop)

#define KEY_BLOCK 512u
#define KEY_NODE_HEAD 13u
#define KEY_MAX_NODE 8388607u /* node n lies at n << 9 in 32 bits */
#define KEY_MIN_KEYLEN 5u
#define KEY_MAX_KEYLEN 249u   /* a new root needs room for two entries */

CLA_STATIC_ASSERT(sizeof(str_cla_hdr_file) == 85, "data file header is 85 bytes");
CLA_STATIC_ASSERT(sizeof(str_cla_hdr_field) == 27, "field descriptor is 27 bytes");
CLA_STATIC_ASSERT(sizeof(str_cla_keysect) == 19, "key section is 19 bytes");
CLA_STATIC_ASSERT(sizeof(str_cla_keypart) == 6, "key component is 6 bytes");
CLA_STATIC_ASSERT(sizeof(str_cla_hdr_pict) == 258, "picture section is 258 bytes");
CLA_STATIC_ASSERT(sizeof(str_cla_arrsect) == 6, "array section is 6 bytes");
CLA_STATIC_ASSERT(sizeof(str_cla_arrpart) == 4, "dimension entry is 4 bytes");
CLA_STATIC_ASSERT(sizeof(str_key_hdr) == 512, "key header is 512 bytes");
CLA_STATIC_ASSERT(sizeof(str_key_node) == 13, "node head is 13 bytes");
CLA_STATIC_ASSERT(sizeof(str_key_entry) == 4, "entry head is 4 bytes");

/* --------------------------------------------------- the open descriptor */

/* One per key: its section inside the header area and its file's handle
** (> 0 open, < 0 missing but tolerated, 0 never opened). */
typedef struct str_cla_keydescr {
  str_cla_keysect *keysect;
  int16_t hf;
} str_cla_keydescr;

/* The open table; the caller owns it and zero-fills it before first use. */
typedef struct str_cla_filedescr {
  str_cla_hdr_file *hdr;        /* header area, `offset` bytes; owned */
  str_cla_hdr_field *hdr_field; /* hdr + 85 */
  str_cla_hdr_pict *hdr_pict;   /* first picture, or null */
  char *fname;                  /* copy of the data file name; owned */
  int16_t hfile;                /* data file */
  int16_t hmemo;                /* memo file; 0 none, < 0 missing, tolerated */
  str_cla_keydescr *keys;       /* numbkeys entries; owned; null if none */
  str_cla_arrsect **arrays;     /* nummars pointers; owned; null if none */
  int16_t current_key;          /* chosen by cla_setkey; 0 after opening */
  char *names;                  /* companion names as found; owned; see cla_companion_of */
  int16_t lockdepth;            /* holds of the family lock through cla_lockfamily */
  struct cla_txn *txn;          /* updates' state (transaction, journal); owned */
} str_cla_filedescr;

/* repair bits of cla_open */
#define CLA_REPAIR_KEYS 0x01
#define CLA_REPAIR_MEMO 0x02
#define CLA_REPAIR_ALL  0x80
/* not a repair: every file of the family is opened for reading only (a
** read-only copy or mount); updates then fail as the system refuses them */
#define CLA_OPEN_READ_ONLY 0x40

/* ------------------------------------------------------- memory hook */

/* Every block the engine obtains goes through these three calls, each told
** the engine source file's base name and line. The default is the heap. */
typedef struct cla_alloc_hooks {
  void *(*obtain)(size_t n, const char *file, int line);
  void *(*resize)(void *p, size_t n, const char *file, int line);
  void (*release)(void *p, const char *file, int line);
} cla_alloc_hooks;

/* Installs hooks (null restores the heap). */
void cla_set_alloc_hooks(const cla_alloc_hooks *hooks);
/* Releases a block the engine handed out (the name from key_fname). */
void cla_mem_free(void *p);

/* The memory a key build (a rebuild, a key made anew at open) may hold the
** key file it builds in, in bytes; past it the build goes on in the file
** itself, with the same result, only slower. 0 puts back the default: a
** quarter of physical memory, at least 256 MiB, at most the 4 GiB the
** largest key file takes. The setting is the process's; each build (one per
** thread at a time) may take that much. */
void cla_set_key_memory(uint64_t bytes);
uint64_t cla_key_memory(void);

/* Where the folder watches are trusted (local file systems on Linux), the
** pages of a table's files are kept from one family lock to the next while
** no other program wrote the files, so an update reads little again. A
** write made through a shared memory mapping of a file raises no watch
** event: when some program changes the tables that way, turn the keeping
** off (0; 1 turns it on again). CLA_KEEP_PAGES=off in the environment does
** the same from the start. The setting is the process's. */
void cla_set_keep_pages(int on);

/* ------------------------------------------------ open table (1.x) */

int16_t cla_open(str_cla_filedescr *pd, const char *fname, int16_t repair);
int16_t cla_close(str_cla_filedescr *pd);
int16_t cla_refresh(str_cla_filedescr *pd, int16_t wr);
/* lck 1 takes the family lock (cla_lock_all), 0 gives it back. Holds nest:
** while a caller holds the lock (an SQL statement that changes the table),
** an update's own lock and unlock inside it keep the family locked, and
** only the outermost unlock lets it go. */
int16_t cla_lockfamily(str_cla_filedescr *pd, int16_t lck);
/* A writer's hold: the data file's lock alone, which keeps every other
** writer out (each takes it first); the updates inside it lock the memo and
** key files they write, in the family's order, and a nested
** cla_lockfamily(pd, 1) takes the rest. Given back by cla_lockfamily(pd, 0). */
int16_t cla_lock_writer(str_cla_filedescr *pd);
int16_t cla_lock_all(str_cla_filedescr *pd);
int16_t cla_unlock_all(str_cla_filedescr *pd);
int16_t cla_lock(int16_t hf);   /* 0 or -1 */
int16_t cla_unlock(int16_t hf); /* 0 or -1 */
int16_t cla_errstring(int16_t err, char *s, int16_t len);
int16_t read_file_header(int16_t hfile, str_cla_hdr_file **pph);
char h2c(uint16_t h);

/*
** Companion files (the memo file, the key files, and any other file a
** program keeps beside a table) are named from the data file's name: what
** follows the last '.' of its file name (a '.' appended when there is none)
** is replaced by a three-character extension, "mem" for the memo file and
** "k" plus two lowercase hexadecimal digits for key k ("k01" .. "kff").
** Tables copied from systems whose names ignore case often carry those
** names in upper case (ORDERS.DAT, ORDERS.K01), and the programs that made
** them find them so: the name formed is looked up exactly first, else the
** one name in the folder that matches it ignoring ASCII case is taken.
**
** cla_companion gives in *pname (a new block, cla_mem_free) the name of the
** companion of fname with extension ext (three characters, as the format
** writes them): ERR_NONE when the file exists; ERR_NOT_FOUND when there is
** none, *pname then naming the file a new one takes, its extension in the
** case of the data file's (ORDERS.DAT: ORDERS.K01; orders.dat: orders.k01);
** ERR_OPEN when two or more names match ignoring case and none exactly, the
** block then holding every match, each ended by a zero byte, and one more
** zero byte after the last. ERR_INVALID_POINTER, ERR_MEM.
*/
int16_t cla_companion(const char *fname, const char *ext, char **pname);
/* The companion name the open of pd found for the memo file (k = 0) or the
** file of key k (1..numbkeys), or gave a missing one (the name it would be
** created under); null when pd has no such companion. */
const char *cla_companion_of(const str_cla_filedescr *pd, int16_t k);

/* Section walk over a loaded header area of `offset` bytes. Fills hdr_field,
** hdr_pict, the keysect of each of numbkeys entries of `keys` (may be null
** when numbkeys is 0) and the nummars pointers of `arrays` (may be null when
** nummars is 0). ERR_FILE_CORRUPTED when a section runs past `offset`. */
int16_t cla_walk_sections(str_cla_hdr_file *hdr, str_cla_hdr_field **pfield,
                          str_cla_hdr_pict **ppict, str_cla_keydescr *keys,
                          str_cla_arrsect **arrays);

/* --------------------------------------------------------- queries */

int16_t cla_recbufsize(const str_cla_filedescr *pd, uint16_t *pn);
int16_t cla_fldcount(const str_cla_filedescr *pd, int16_t *pn);
int16_t cla_keycount(const str_cla_filedescr *pd, int16_t *pn);
int16_t cla_fldtype(const str_cla_filedescr *pd, int16_t n, char *pch);
int16_t cla_fldget(const str_cla_filedescr *pd, int16_t n, const void *buf, void *addr);
int16_t cla_fldput(const str_cla_filedescr *pd, int16_t n, void *buf, const void *addr);
int16_t cla_keysize(const str_cla_filedescr *pd, int16_t n, int16_t *psz);
int16_t cla_setkey(str_cla_filedescr *pd, int16_t nkey);
int16_t cla_fldname(const str_cla_filedescr *pd, int16_t n, char *pch, int16_t len);
int16_t cla_keyname(const str_cla_filedescr *pd, int16_t n, char *pch, int16_t len);
int16_t cla_fldnum(const str_cla_filedescr *pd, const char *pch, int16_t *pn);
int16_t cla_keynum(const str_cla_filedescr *pd, const char *pch, int16_t *pn);
void cla_strip(const char **ppname, int8_t *plen, char c);

/* ------------------------------------------------ blank-padded text */

int16_t cla_strlen(const char *s, int16_t maxlen);
char *cla_strcpy(char *dest, const char *src, int16_t maxlen);
char *cla_strcpy1(char *dest, const char *src, int16_t maxlen);
int16_t cla_strcmp(const char *s1, int16_t l1, const char *s2, int16_t l2);
int16_t cla_strcmp1(const char *s, const char *f, int16_t l);

/* --------------------------------------------------- dates and times */

typedef struct str_cla_date {
  int16_t year, month, day;
} str_cla_date;

typedef struct str_cla_time {
  int16_t hour, min, sec, hundreds;
} str_cla_time;

#define CLA_DATE_MAGIC 2378858ul /* Julian day of day number 0 */

extern const uint8_t DaysInMonth[12];

int16_t is_date_valid(const str_cla_date *pd);
int16_t is_time_valid(const str_cla_time *pt);
int16_t cla_date_encode(const str_cla_date *pd, uint32_t *pxd);
int16_t cla_date_decode(str_cla_date *pd, uint32_t xd);
int16_t cla_time_encode(const str_cla_time *pt, int32_t *pxt);
int16_t cla_time_decode(str_cla_time *pt, int32_t xt);
/* The local day and time now as day and time numbers, as the programs
** that change a table stamp its header (seconds past 59 count as 59). */
int16_t cla_now_encode(uint32_t *pxd, int32_t *pxt);
int16_t is_leap_year(int16_t year);
int16_t day_in_month(int16_t m, int16_t y);
int16_t date_encode(int16_t y, int16_t m, int16_t d, uint32_t *pd);
int16_t date_decode(int16_t *Y, int16_t *M, int16_t *D, uint32_t pd);

/* ---------------------------------------------------- record slots */

/* Slot prefix: recstat (1) and nextfree (4); field bytes follow. */
#define REC_PREFIX  5u
#define REC_DELETED 0x10u /* recstat bit on disk; never renumber */
#define REC_HELD    0x40u /* recstat bit on disk; never renumber */

/* offset + (n - 1) * reclen; ERR_INVALID_POINTER / ERR_NOT_FOUND (both
** below any slot's offset) for a null descriptor or one without a table. */
int32_t rec_off(const str_cla_filedescr *pd, uint32_t n);
int16_t dat_recget_phys(const str_cla_filedescr *pd, uint32_t n, void *buf);
int16_t dat_recput_phys(const str_cla_filedescr *pd, uint32_t n, const void *buf);
int16_t dat_freerec(str_cla_filedescr *pd, uint32_t *rec);

/* Sequential passes over the record slots. A pass reads slots in blocks of
** about 64 KiB instead of one transfer per slot. dat_scan_get gives exactly
** what dat_recget_phys gives for the same slot (status codes, buffer
** contents, ERR_READ for a slot beyond the end); only the number of
** transfers differs. The block lives for the pass only. */
typedef struct dat_scan {
  const str_cla_filedescr *pd;
  uint8_t *blk;    /* whole slots first..first+count-1 */
  uint32_t first;  /* slot number of blk[0]; 0 = nothing held */
  uint32_t count;
  uint32_t cap;    /* slots that fit the block */
} dat_scan;
int16_t dat_scan_open(dat_scan *ps, const str_cla_filedescr *pd);
int16_t dat_scan_get(dat_scan *ps, uint32_t n, void *buf);
void dat_scan_close(dat_scan *ps);

/* What dat_mendchain found and did. */
typedef struct str_chain_mend {
  uint32_t deleted;        /* slots marked deleted among 1..numrecs */
  uint32_t was_numdels;    /* the header's count before */
  uint32_t relinked;       /* deleted slots the chain did not reach, now on it */
  uint32_t first_relinked; /* the lowest of them; 0: none */
  uint32_t bad_link;       /* the chain led here, to no deleted slot of its own (past the
                           ** last slot, a live slot, one met before); 0: it did not */
  uint32_t cut_at;         /* the slot whose link to bad_link was cut; 0: the header's */
  int16_t bad_why;         /* 1 past the last slot, 2 a live slot, 3 met before */
  int16_t changed;         /* 1: links or the header were written */
} str_chain_mend;
/* Sets the free chain and numdels from the slots; the caller holds the
** family lock and has read the header again. */
int16_t dat_mendchain(str_cla_filedescr *pd, str_chain_mend *pm);

/* ------------------------------------------------ record operations */

int16_t cla_put(str_cla_filedescr *pd, const void *recbuf, uint32_t *rec);
int16_t cla_delete(str_cla_filedescr *pd, uint32_t rec);
int16_t cla_queryunique(str_cla_filedescr *pd, const void *recbuf, uint32_t rec);
int16_t cla_allkeys(str_cla_filedescr *pd, const void *recbuf, uint32_t rec, int16_t del);

/* ------------------------------------------------------ transactions
**
** cla_begin takes the family lock (with the usual patience) and starts a
** transaction: cla_put, cla_delete and the key operations then work on the
** transaction's own copy of the blocks they touch, every read through the
** descriptor sees its changes, and a failed operation is taken back alone
** (the transaction stays usable). cla_commit writes everything as one unit
** and unlocks; cla_rollback leaves every file as it was at cla_begin and
** unlocks. Other programs wait for the lock meanwhile, and they give up
** after about 9 seconds: keep a transaction short, and commit bulk work in
** slices.
**
** Every update, a single operation or a transaction, is written through a
** journal beside the table (the data file's name with extension "jnl"):
** a program killed at any moment leaves an update that the next of our
** programs to lock the table takes back. CLA_SYNC_FULL also syncs the
** journal and the files, so power loss loses at most the update in flight.
**
** A transaction belongs to its descriptor: the descriptor is used by one
** thread at a time. While it is open, its blocks are held in memory up to
** the budget of cla_set_txn_memory (64 MiB by default); an operation that
** would go past it fails with ERR_MEM and is taken back. */
#define CLA_SYNC_NONE 0
#define CLA_SYNC_FULL 1
#define CLA_TXN_MEMORY_DEFAULT (64u << 20)

int16_t cla_begin(str_cla_filedescr *pd);
int16_t cla_commit(str_cla_filedescr *pd);
int16_t cla_rollback(str_cla_filedescr *pd);
/* Savepoints inside a transaction, numbered from 0 as they are set:
** cla_rollback_to takes back every change made since savepoint `level` (which
** stays set, the later ones go); cla_release removes it and every later one,
** keeping their changes. ERR_TXN outside a transaction or for a level not set. */
int16_t cla_savepoint(str_cla_filedescr *pd, uint16_t *plevel);
int16_t cla_rollback_to(str_cla_filedescr *pd, uint16_t level);
int16_t cla_release(str_cla_filedescr *pd, uint16_t level);
/* Inside a transaction, reads of the data file come from what the
** transaction read before (nobody else writes while it holds the lock).
** After this call the next read of a record reaches the file again (with the
** transaction's own changes on top), for a caller that checks the record
** against a program that writes without the lock. */
int16_t cla_reread_data(str_cla_filedescr *pd);
/* 1 inside cla_begin .. cla_commit / cla_rollback, else 0. */
int16_t cla_in_txn(const str_cla_filedescr *pd);
int16_t cla_set_sync(str_cla_filedescr *pd, int16_t level);
int16_t cla_set_txn_memory(str_cla_filedescr *pd, uint32_t bytes);

/* The table's journal as it stands, without applying it: none (or empty),
** pending (a stopped update the next lock takes back), torn (its writing
** stopped: nothing of it reached the table) or damaged (refused: not this
** table's, or not whole). */
#define CLA_JOURNAL_NONE    0
#define CLA_JOURNAL_PENDING 1
#define CLA_JOURNAL_TORN    2
#define CLA_JOURNAL_DAMAGED 3
int16_t cla_journal_state(str_cla_filedescr *pd, int16_t *pstate);
/* 1 when the descriptor's last family lock took back a stopped update. */
int16_t cla_journal_taken_back(const str_cla_filedescr *pd);

/* What a journal holds, looked at under the family lock without applying
** it. For a pending journal, each file it names: kind 0 the data file, 1
** the memo file, 2 + k the key file of key k + 1; its blocks and how many of
** them now hold the update's old bytes, its new bytes, or something else
** (another program wrote there since); its lengths (with `lengths`) before
** the update, after it and now, and whether bytes past its old length that
** no block names are not zero (`grown_other`). `applies`: recovery takes the
** journal back (a torn one: drops it), so it is never set aside. */
typedef struct cla_journal_file {
  uint16_t kind;
  uint8_t lengths, grown_other;
  uint32_t blocks, hold_old, hold_new, hold_other;
  uint32_t oldlen, newlen, curlen;
} cla_journal_file;
typedef struct cla_journal_info {
  int16_t state;     /* CLA_JOURNAL_* */
  int16_t applies;
  int16_t set_aside; /* cla_journal_set_aside copied and emptied it */
  uint16_t nfiles;
  uint32_t size;     /* the journal file's length in bytes */
  cla_journal_file files[2 + 255];
} cla_journal_info;
/* Fills *pi. Takes and releases the family lock (with the usual patience);
** ERR_TXN inside a transaction or while the descriptor holds the lock. */
int16_t cla_journal_inspect(str_cla_filedescr *pd, cla_journal_info *pi);
/* As cla_journal_inspect; then a journal that recovery refuses (damaged,
** not this table's, or naming blocks another program has written since) is
** copied whole into the new file `copy` (never an existing one: ERR_ACCESS),
** synced, and emptied through its own handle, all under the lock, so that
** our programs update the table again. The table's files are not touched.
** A journal recovery can apply, or none, is left as it is (set_aside 0). */
int16_t cla_journal_set_aside(str_cla_filedescr *pd, const char *copy, cla_journal_info *pi);

/* ------------------------------------------------------ key node I/O */

int16_t key_gethdr(int16_t hf, str_key_hdr *phdr);
int16_t key_puthdr(int16_t hf, const str_key_hdr *phdr);
int16_t key_getnode(int16_t hf, uint32_t n, str_key_node *buf);
int16_t key_putnode(int16_t hf, uint32_t n, const str_key_node *buf);
int16_t key_next_node(int16_t hf, str_key_node *pnode);
int16_t key_prev_node(int16_t hf, str_key_node *pnode);

/* --------------------------------------------------------- key values */

int16_t key_fill(const str_cla_filedescr *pd, int16_t nkey, const void *recbuf, void *keybuf);
int16_t fld2key(const str_cla_filedescr *pd, int16_t n, const str_cla_keysect *pk,
                const void *buf, void *addr);

/* --------------------------------------------------------- key search */

#define KEY_FIND_EQUAL   1
#define KEY_FIND_GREATER 2
#define KEY_FIND_LESS    4

int16_t key_findnode(int16_t hf, const void *buf, uint32_t rec, str_key_node *pnode,
                     uint32_t *pn, int16_t *pi, int16_t *pcmp);
int16_t confirm_entry(int16_t hf, str_key_node *pnode, int16_t *pi);
int16_t key_find(int16_t hf, const void *buf, uint32_t *pn, int16_t action);
int16_t key_order(int16_t hf, uint32_t ord, uint32_t *pn);

/* A cursor over a key's entries for passes beside other writers: cla_cursor.h. */

/* ------------------------------------------------------ key insertion */

typedef struct str_descr_insert {
  int16_t hf;
  int16_t lvl;          /* level of pnode, root = 1 */
  str_key_hdr *ph;      /* the operation's header copy */
  str_key_node *pnode;  /* KEY_BLOCK buffer holding node nn */
  uint32_t nn;
  uint32_t rec;         /* relrec of the entry to insert */
  void *buf;            /* its key value */
  uint32_t nextrec;     /* relrec of the entry it goes before; 0 = at end */
} str_descr_insert;

int16_t key_insert(int16_t hf, void *buf, uint32_t rec);
int16_t key_insbefore(str_descr_insert *pins);
int16_t key_newnode(int16_t hf, str_key_hdr *ph, str_key_node *pnode, uint32_t *prec);
int16_t key_change(int16_t hf, const str_key_hdr *ph, str_key_node *pnode, uint32_t rec,
                   const void *buf);
int16_t key_updatechilds(int16_t hf, const str_key_node *pnode, uint32_t nn, int16_t kl,
                         int16_t i0, int16_t i1);

/* ------------------------------------------------------- key deletion */

typedef struct str_descr_delete {
  int16_t hf;
  int16_t lvl;          /* level of pnode, root = 1 */
  str_key_hdr *ph;
  str_key_node *pnode;
  uint32_t nn;
  uint32_t rec;         /* relrec of the entry to delete */
} str_descr_delete;

int16_t key_delete(int16_t hf, const void *buf, uint32_t rec);
int16_t key_delete1(str_descr_delete *pdel);
int16_t key_merge(str_descr_delete *pdel, uint32_t n1, str_key_node *pnode1, uint32_t n2,
                  str_key_node *pnode2, int16_t is_last);
int16_t key_freenode(str_descr_delete *pdel);

/* ------------------------------------------------ key file creation */

char *key_fname(const char *fname, int16_t nkey); /* release with cla_mem_free */
int16_t key_createempty(const str_cla_keydescr *pkd, const char *skey);
int16_t key_create(str_cla_filedescr *pd, int16_t i);
/* Fills the open key file hf, which holds an empty key, with key i of every
** live record of pd in record order (held ones too when `held` is not 0);
** the failing record's number in *pat. */
int16_t key_build(str_cla_filedescr *pd, int16_t i, int16_t hf, int16_t held, uint32_t *pat);
/* key_build into a scratch file that key_install copies next: a successful
** build's tree stays in memory (within the key memory) for the install to
** check and copy from there, and is not written to hf, which holds it only
** in part meanwhile. key_build_release(hf) lets that memory go when no
** install follows (before hf is closed). */
int16_t key_build_kept(str_cla_filedescr *pd, int16_t i, int16_t hf, int16_t held, uint32_t *pat);
void key_build_release(int16_t hf);

/* ------------------------------------------------ key file soundness */

/* Walks the whole tree of an open key file and checks every invariant of the
** format: levels, order within nodes and along each level chain, doubly
** linked chains, the leaf chain ending at lastnod, parent links, separators
** equal to the child's last key, fill limits, numkent/keybof/keyeof, the
** free-node chain, every node in the tree or free, and the file length.
** Every walk is bounded by numnode. Returns ERR_NONE when sound,
** ERR_FILE_CORRUPTED with a one-line reason in `why` (when not null) when
** not, or the read error that stopped it. */
int16_t key_verify(int16_t hf, char *why, uint16_t whylen);

/* ------------------------------------------- key file rebuilt in place */

/* Copies the sound key file src (checked with key_verify first; its reason
** in `why`) into the open key file hf in place, so every program that has hf
** open sees the new tree: the blocks that grow the file first, then the
** blocks inside the old length, the header last, a sync, then the length.
** The caller holds the family lock. ERR_NONE; the verify's or a transfer's
** (or the sync's) error with hf holding its old tree again (what was
** overwritten is put back, what grew is cut off); ERR_UNDO_FAIL when hf
** could not be put back, or could not be cut to the new tree's length: it
** must be installed again. */
int16_t key_install(int16_t hf, int16_t src, char *why, uint16_t whylen);
/* key_install of key k of pd (whose family lock the caller holds) as one
** unit through the table's journal: killed at any write, the key file holds
** its old tree or the new one once the next lock has looked at the journal.
** Needs memory for about three times the key file. ERR_TXN inside a
** transaction. */
int16_t key_install_journaled(str_cla_filedescr *pd, int16_t k, int16_t src, char *why, uint16_t whylen);
/* The empty key of section ks (header and node 1, as in a new key file)
** written into the open file hf. */
int16_t key_putempty(int16_t hf, const str_cla_keysect *ks);

#ifdef __cplusplus
}
#endif

#endif /* CLALIB_H */
