/*
** clalib_module.cpp: the Python module "clalib". A Table wraps one open
** table (the values layer's Table, its export plan and code page); records come out
** through the export's own RowWriter into a Sink that builds Python values,
** and go back through the values layer's store_element, so Python sees and
** writes exactly what "cla export" and the SQL module see and write.
**
** Threads: the GIL is let go around every file transfer. One table object
** is serialised by its own mutex (its descriptor must never be used by two
** threads at once), so several threads may share it; the engine keeps an
** update's state per thread and guards what threads share, so threads
** working on different table objects, reading or writing, overlap.
*/
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <datetime.h>

#include "cla_io.h"
#include "cla_errors.h"
#include "cla_cursor.h"
#include "clalib.h"
#include "codepage.h"
#include "export_plan.h"
#include "field_store.h"
#include "field_value.h"
#include "slots.h"
#include "table.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

/* ------------------------------------------------------------ errors */

PyObject *g_error, *g_keyviol, *g_locked, *g_corrupted, *g_fileerr, *g_readonly;

// The size handed to cla_errstring is that of buf, so the text for a code is bounded by 32 bytes.
// raise_engine puts the result in .name, and the callers that build longer messages append it in
// parentheses.
std::string errname(int16_t err) {
  char buf[32];
  cla_errstring(err, buf, static_cast<int16_t>(sizeof buf));
  return buf;
}

// Picks the Python class for an engine code. Codes without a class of their own, ERR_UNDEFINED
// among them, fall to the base clalib.Error, so a caller catching Error still sees them. The
// pointer returned is borrowed: the globals keep the reference that new_error made.
PyObject *error_class(int16_t err) {
  switch (err) {
  case ERR_KEYVIOL: return g_keyviol;
  case ERR_LOCKED:
  case ERR_LOCK_FAIL: return g_locked;
  case ERR_FILE_CORRUPTED:
  case ERR_UNDO_FAIL:
  case ERR_JOURNAL: return g_corrupted;
  case ERR_OPEN:
  case ERR_ACCESS:
  case ERR_READ:
  case ERR_WRITE:
  case ERR_CLOSE: return g_fileerr;
  default: return g_error;
  }
}

/* Raises the class for the engine's code, with .code (the number) and
** .name (the engine's text for it) set on the exception. */
[[noreturn]] void raise_engine(int16_t err, const std::string &msg) {
  // The exception is built as an instance first, because .code and .name have to be attached
  // before it is raised. They shadow the class-level defaults that the module's init sets on
  // Error. The GIL must be held here, so callers copy the engine's code out of their GIL-free
  // block and raise after it.
  PyObject *cls = error_class(err);
  py::object e = py::reinterpret_steal<py::object>(PyObject_CallFunction(cls, "s", msg.c_str()));
  // A failed construction has left its own Python error set; that one is passed on in place of the
  // engine's.
  if (!e) throw py::error_already_set();
  e.attr("code") = py::int_(err);
  e.attr("name") = py::str(errname(err));
  PyErr_SetObject(cls, e.ptr());
  throw py::error_already_set();
}

// For errors that carry no engine code. An exception of a clalib class raised this way shows the
// class defaults of .code and .name, ERR_UNDEFINED.
[[noreturn]] void raise_plain(PyObject *cls, const std::string &msg) {
  PyErr_SetString(cls, msg.c_str());
  throw py::error_already_set();
}

/* A Failure of the tools reads "FILE: WHAT: ERR_NAME": the code comes back
** from its last word. */
[[noreturn]] void raise_failure(const std::string &what) {
  // Worked through: "cla open: a.dat: cannot open: ERR_OPEN" has its first ": " at 8, so the
  // message becomes "a.dat: cannot open: ERR_OPEN". Its last word, ERR_OPEN, is found in err_list
  // and gives the code, and error_class turns that into FileError.
  std::string msg = what;
  if (msg.rfind("cla ", 0) == 0) { /* the tools name their command first */
    const size_t c = msg.find(": ");
    if (c != std::string::npos) msg = msg.substr(c + 2);
  }
  // Stays ERR_UNDEFINED when the last word is no name in err_list, as with free text from some
  // other exception; the error is then a plain clalib.Error with the full message.
  int16_t code = ERR_UNDEFINED;
  const size_t sp = msg.rfind(' ');
  // A message without a blank is compared whole, since rfind then gives npos and there is no last
  // word to cut out.
  const std::string last = sp == std::string::npos ? msg : msg.substr(sp + 1);
  for (const auto &d : err_list)
    if (d.err != ERR_UNDEFINED && last == d.s) code = d.err;
  raise_engine(code, msg);
}

/* ------------------------------------------------ process-wide state */

/* Opens made while this is set are read-only, whatever the engine asks:
** a table opened with mode="ro" can never be written, and tables on
** read-only media open. The flag is per thread, so another thread's open
** of a table for writing is not touched. */
thread_local bool t_open_ro = false;
// The I/O methods in force before the module was loaded. open_maybe_ro forwards to them, so this
// must be set before io_set makes open_maybe_ro reachable.
const io_methods *g_io_prev = nullptr;
// A copy of the previous methods with open alone replaced. It has static storage because its
// address is handed to io_set and must outlive the module's init.
io_methods g_io_self;
// The flag can turn a request for writing into one for reading, not the reverse: a file the engine
// itself asks for read-only stays so in a "rw" table too.
int open_maybe_ro(const char *name, int readonly, int *ph) {
  return g_io_prev->open(name, readonly || t_open_ro, ph);
}

/* Takes a mutex with the GIL let go, so a thread holding the mutex and
** waiting for the GIL can never wait on this one. */
template <class M> std::unique_lock<M> take(M &m) {
  // The uncontended case costs no GIL switch. When the try fails, the GIL is released before
  // blocking. The holder may need the GIL to finish and unlock, so waiting here with the GIL held
  // would stop both threads.
  std::unique_lock<M> lk(m, std::try_to_lock);
  if (!lk) {
    py::gil_scoped_release nogil;
    lk.lock();
  }
  // The GIL is held again by now, and the mutex too. Taking them in that order is harmless because
  // no thread blocks on the mutex through this function while it holds the GIL.
  return lk;
}
/* ------------------------------------------------- Python values */

py::object g_decimal;   /* decimal.Decimal */
py::object g_date_type; /* datetime.date */

/* How a field's values look in Python. */
enum class PyKind { Int, Real, Text, Decimal, Date, Time, Blob, Absent };

// The kind is fixed per field, not per value, and both directions use it: to_python and the sinks
// for reading, Table::store for writing. A LONG is split by the field's date and time flags.
PyKind py_kind(const cla::FieldInfo &f) {
  // Tested before the type: a field that does not fit the record, or an array of no elements, has
  // no bytes to decode or store. Such a field reads as Absent and store refuses to write it.
  if (!f.fits || (f.is_array() && f.count == 0)) return PyKind::Absent;
  switch (f.type) {
  case CLA_TYPE_LONG: return f.is_date ? PyKind::Date : f.is_time ? PyKind::Time : PyKind::Int;
  case CLA_TYPE_SHORT:
  case CLA_TYPE_BYTE: return PyKind::Int;
  case CLA_TYPE_REAL: return PyKind::Real;
  case CLA_TYPE_STRING:
  case CLA_TYPE_PICT: return PyKind::Text;
  case CLA_TYPE_DECIMAL: return PyKind::Decimal;
  // Types without a case above, groups among them, travel as raw bytes.
  default: return PyKind::Blob;
  }
}

// Reads n decimal digits, "2024" giving 2, 20, 202, 2024. The characters are not checked, so
// callers first make sure of the text's length and pass only positions where the fixed layout has
// digits.
int digits(const char *p, int n) {
  int v = 0;
  for (int k = 0; k < n; ++k) v = v * 10 + (p[k] - '0');
  return v;
}

/* One decoded value as a new Python object. Dates and times arrive as the
** values layer's text ("YYYY-MM-DD", "HH:MM:SS.hh"). */
PyObject *to_python(const cla::Value &v, PyKind k) {
  // The value's own kind decides the Python type; k matters only for Text, which may stand for a
  // date or a time. The result is a new reference, or null with a Python error set, which callers
  // must test before using it.
  switch (v.kind) {
  case cla::Value::Null: Py_RETURN_NONE;
  case cla::Value::Int: return PyLong_FromLongLong(v.i);
  case cla::Value::Bool: return PyBool_FromLong(v.i != 0);
  case cla::Value::Real: return PyFloat_FromDouble(v.d);
  case cla::Value::Decimal: {
    // Text with a point takes the slower path on purpose: Decimal("12.50") keeps its two places,
    // which an integer could not carry. Text such as "120" has nothing to lose and goes through
    // v.i.
    if (v.has_int && v.s.find('.') == std::string_view::npos) {
      /* the common whole-number case without a text parse */
      PyObject *i = PyLong_FromLongLong(v.i);
      if (!i) return nullptr;
      PyObject *r = PyObject_CallOneArg(g_decimal.ptr(), i);
      Py_DECREF(i);
      return r;
    }
    PyObject *s = PyUnicode_FromStringAndSize(v.s.data(), static_cast<Py_ssize_t>(v.s.size()));
    if (!s) return nullptr;
    PyObject *r = PyObject_CallOneArg(g_decimal.ptr(), s);
    Py_DECREF(s);
    return r;
  }
  case cla::Value::Text:
    // The length check guards the fixed offsets: in "2024-03-15" the year is at 0, the month at 5
    // and the day at 8. Text of another length falls through and is given as str.
    if (k == PyKind::Date && v.s.size() == 10)
      return PyDate_FromDate(digits(v.s.data(), 4), digits(v.s.data() + 5, 2), digits(v.s.data() + 8, 2));
    // In "12:34:56.78" the hundredths stand at 9, and Python wants microseconds: 78 * 10000 =
    // 780000.
    if (k == PyKind::Time && v.s.size() == 11)
      return PyTime_FromTime(digits(v.s.data(), 2), digits(v.s.data() + 3, 2), digits(v.s.data() + 6, 2),
                             digits(v.s.data() + 9, 2) * 10000);
    // With "replace" a malformed byte sequence becomes a replacement character, so one bad value
    // does not stop a whole pass.
    return PyUnicode_DecodeUTF8(v.s.data(), static_cast<Py_ssize_t>(v.s.size()), "replace");
  case cla::Value::Blob: return PyBytes_FromStringAndSize(v.s.data(), static_cast<Py_ssize_t>(v.s.size()));
  }
  Py_RETURN_NONE;
}

/* Names compare without case, as the export's names are made unique. */
std::string lower(std::string s) {
  // Works byte by byte. The cast to unsigned char is required: std::tolower is undefined for a
  // negative value, and bytes above 127 are negative where char is signed.
  for (auto &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

/* A short form of a value for messages. */
std::string shown(py::handle v) {
  std::string s = py::repr(v).cast<std::string>();
  if (s.size() > 60) s = s.substr(0, 57) + "...";
  return s;
}

/* ---------------------------------------------------------- Record */

struct Record {
  uint32_t number = 0;
  // Taken from the REC_HELD bit of the slot's first byte when the record was read; it is a
  // snapshot and does not follow later changes.
  bool held = false;
  py::dict values;
};

/* ----------------------------------------------------------- Table */

struct Column {
  const cla::FieldInfo *f;
  PyKind kind;
};

class Table;

/* The Sink that makes one dict per record; arrays become (nested) lists. */
class DictSink : public cla::Sink {
public:
  // Both vectors are kept by reference and indexed by the field index that begin_field receives,
  // so they must outlive the sink and run parallel to the plan's exported fields.
  explicit DictSink(const std::vector<py::object> &names, const std::vector<PyKind> &kinds)
      : names_(names), kinds_(kinds) {}
  void begin(const std::vector<cla::OutField> &) override {}
  void begin_row() override {
    row_ = PyDict_New();
    if (!row_) throw py::error_already_set();
  }
  void begin_field(size_t index) override { field_ = index; }
  void open_array() override {
    // An open array is pushed on stack_ and collects values until close_array pops it and puts it
    // into whatever encloses it: the next list down, or the row. For dims 2 by 3 the stack grows
    // to two lists, and the inner one is appended to the outer twice.
    PyObject *l = PyList_New(0);
    if (!l) throw py::error_already_set();
    stack_.push_back(l);
  }
  void close_array() override {
    // Popped before put, so that put sees the enclosing container on top. Ownership passes to put,
    // which releases the list even when storing it fails.
    PyObject *l = stack_.back();
    stack_.pop_back();
    put(l);
  }
  void value(const cla::Value &v) override {
    PyObject *o = to_python(v, kinds_[field_]);
    if (!o) throw py::error_already_set();
    put(o);
  }
  void end_row() override {}
  void finish() override {}
  /* The finished row (a new reference). */
  PyObject *take() {
    // Ownership moves to the caller, and clearing row_ keeps the destructor from releasing the
    // same dict a second time.
    PyObject *r = row_;
    row_ = nullptr;
    return r;
  }
  ~DictSink() override {
    // Reached with something still held when decoding threw halfway: the unfinished row and the
    // arrays still open are released here.
    Py_XDECREF(row_);
    for (auto *l : stack_) Py_DECREF(l);
  }

private:
  void put(PyObject *o) { /* steals o */
    // PyList_Append and PyDict_SetItem take references of their own, so the one passed in is
    // dropped afterwards in both the good and the failing case. Testing rc before the release
    // would leak the value on an error.
    int rc;
    if (!stack_.empty()) {
      rc = PyList_Append(stack_.back(), o);
    } else {
      rc = PyDict_SetItem(row_, names_[field_].ptr(), o);
    }
    Py_DECREF(o);
    if (rc != 0) throw py::error_already_set();
  }
  const std::vector<py::object> &names_;
  const std::vector<PyKind> &kinds_;
  PyObject *row_ = nullptr;
  std::vector<PyObject *> stack_;
  size_t field_ = 0;
};

class Table {
public:
  // The steps depend on each other: the mode sets the read-only flag for the open, the code page
  // is needed by the encoder and by the values layer's table, and the plan is made from the opened
  // table. A failure in between leaves the object unconstructed, and the members built so far are
  // released by their own destructors.
  Table(const std::string &path, const std::string &encoding, const std::string &mode) : path_(path) {
    if (mode != "ro" && mode != "rw") throw py::value_error("mode is 'ro' or 'rw', not '" + mode + "'");
    rw_ = mode == "rw";
    try {
      cp_ = std::make_unique<cla::CodePage>(encoding);
    } catch (const std::exception &e) {
      throw py::value_error(std::string("unknown encoding: ") + e.what());
    }
    enc_ = std::make_unique<cla::Encoder>(*cp_);
    {
      // The failure crosses the GIL-free block as text, because a Python exception may not be
      // created without the GIL. An empty text is replaced so that the message says something.
      std::string failure;
      {
        py::gil_scoped_release nogil;
        // Set immediately before the open and cleared after the catch, so it is off again whether
        // the open worked or threw. Left on, it would make this thread's next open for writing
        // read-only.
        t_open_ro = !rw_;
        try {
          /* missing key and memo files are tolerated: the table reads, and
          ** writes are refused until the key is rebuilt */
          t_ = std::make_unique<cla::Table>(path, CLA_REPAIR_KEYS | CLA_REPAIR_MEMO, *cp_, cla::Table::ReadWrite);
        } catch (const std::exception &e) {
          failure = e.what();
          if (failure.empty()) failure = "cannot open the table";
        }
        t_open_ro = false;
      }
      if (!t_) raise_failure(failure);
    }
    cla::PlanOptions po;
    // The options differ from the defaults in this one setting.
    po.warn = false;
    plan_ = cla::plan_export(*t_, po);
    // names_ and kinds_ get one entry for each entry of plan_.outs, in the same order; the index
    // of an exported field is valid in all three. The sinks, fill and field_list rely on that.
    for (const auto &o : plan_.outs) {
      // One interned string object per field serves as the key in the dict of each record, so no
      // name is built again per row.
      names_.push_back(py::reinterpret_steal<py::object>(PyUnicode_InternFromString(o.name.c_str())));
      // An exported column without a stored field behind it reads as an int; fill refuses to write
      // it.
      kinds_.push_back(o.f ? py_kind(*o.f) : PyKind::Int);
    }
  }

  // Closing touches files, so the GIL is let go for it. No lock is taken: the destructor runs when
  // the last shared owner is gone, and the iterators, keys and ranges are such owners.
  ~Table() {
    if (t_) {
      py::gil_scoped_release nogil;
      t_.reset();
    }
  }

  void close() {
    // use() makes another thread's close wait for the end of a running transaction; the rollback
    // below is thus met only by the thread that began it. A second close finds t_ empty and
    // returns quietly.
    auto lk = use();
    if (!t_) return;
    if (txn_) { /* closed inside its transaction: nothing of it stays */
      py::gil_scoped_release nogil;
      cla_rollback(&t_->pd);
      txn_ = false;
      // Threads asleep in use() wait for txn_ to go false; without the wake-up they would sleep
      // on. They then find the table closed, and t() raises for them.
      txn_end_.notify_all();
    }
    std::string failure;
    {
      py::gil_scoped_release nogil;
      try {
        t_->close();
      } catch (const std::exception &e) {
        failure = e.what();
      }
      // Reset even when closing failed, so the object counts as closed and the failure is reported
      // once.
      t_.reset();
    }
    if (!failure.empty()) raise_failure(failure);
  }

  // The gate for access to the open table. It throws a C++ exception that pybind11 turns into
  // ValueError, so a call on a closed table ends here and does not touch a null pointer.
  cla::Table &t() {
    if (!t_) throw py::value_error("I/O operation on a closed table");
    return *t_;
  }
  bool closed() const { return !t_; }
  bool writable() const { return rw_; }
  const std::string &path() const { return path_; }
  const std::string &encoding() const { return cp_->name(); }
  /* The table's mutex, once no other thread's transaction is open: the
  ** descriptor's transaction holds everything done through it, so other
  ** threads wait for its end rather than write into it. */
  std::unique_lock<std::mutex> use() {
    // Taking the mutex is not enough: a transaction lasts over many calls, and the mutex is free
    // between them. The owner is let through at once. The test is a loop because a wake-up may be
    // spurious, or another thread may have begun a new transaction first.
    auto lk = take(mu_);
    while (txn_ && txn_owner_ != std::this_thread::get_id()) {
      // wait gives up the mutex while asleep and holds it again on return. The GIL must be free
      // meanwhile, or the owner could not run the Python code that ends its transaction.
      py::gil_scoped_release nogil;
      txn_end_.wait(lk);
    }
    return lk;
  }

  /* ------------------------------------------------------ transactions */

  void begin() {
    auto lk = use();
    check_writable();
    // Met by the owning thread alone, since other threads wait in use() until the transaction is
    // over; transactions do not nest.
    if (txn_) raise_plain(g_error, path_ + ": a transaction of this table is open already");
    int16_t err;
    {
      py::gil_scoped_release nogil;
      err = cla_begin(&t().pd);
    }
    if (err != ERR_NONE) write_error(err, nullptr, 0, "cannot begin a transaction");
    // Recorded only after the engine agreed. A failed begin leaves txn_ false, so no thread waits
    // for an end that will not come.
    txn_ = true;
    txn_owner_ = std::this_thread::get_id();
  }

  /* Commits, or rolls back; either way the transaction is over. */
  void end(bool commit) {
    auto lk = use();
    // Reached, for instance, when the table was closed inside the block: close has rolled back
    // already and cleared txn_, so leaving the block raises this error.
    if (!txn_) raise_plain(g_error, path_ + ": no transaction is open");
    int16_t err;
    {
      py::gil_scoped_release nogil;
      err = commit ? cla_commit(&t().pd) : cla_rollback(&t().pd);
    }
    // Cleared before the error is looked at. If a failed commit kept txn_ set, the other threads
    // would wait in use() for good.
    txn_ = false;
    txn_owner_ = std::thread::id();
    txn_end_.notify_all();
    if (err != ERR_NONE)
      raise_engine(err, path_ + (commit ? ": cannot commit the transaction; nothing of it was written"
                                        : ": cannot roll the transaction back") +
                            " (" + errname(err) + ")");
  }
  const cla::ExportPlan &plan() const { return plan_; }
  const std::vector<py::object> &names() const { return names_; }
  const std::vector<PyKind> &kinds() const { return kinds_; }
  const cla::CodePage &cp() const { return *cp_; }

  /* Re-reads the header (another program may have added since); the
  ** caller holds the table's mutex. */
  void refresh() {
    // The code is carried out of the GIL-free block and turned into an exception after it, the
    // pattern of the engine calls in this class. The caller holds the mutex because the header
    // lives in the shared descriptor.
    int16_t err;
    {
      py::gil_scoped_release nogil;
      err = cla_refresh(&t().pd, 0);
    }
    if (err != ERR_NONE) raise_engine(err, path_ + ": cannot read the header");
  }

  Py_ssize_t length() {
    auto lk = use();
    refresh();
    const auto &h = t().hdr();
    // Both counts are unsigned. 10 slots with 3 deleted give 7, but a header claiming 3 slots and
    // 5 deleted would wrap to a huge number, so that case gives 0.
    return static_cast<Py_ssize_t>(h.numrecs >= h.numdels ? h.numrecs - h.numdels : 0);
  }

  /* A record's values from its slot (reclen bytes). */
  py::object record_of(uint32_t recno, const uint8_t *slot, cla::RowWriter &rw) {
    // A sink per record: rw drives it through the row, and take() hands over the finished dict. If
    // decoding throws, the sink's destructor drops the partial row.
    DictSink sink(names_, kinds_);
    rw.row(sink, recno, slot);
    auto rec = std::make_unique<Record>();
    rec->number = recno;
    // The first byte of a slot holds the record's status bits; the same byte carries REC_DELETED,
    // which RecordIter::fill tests.
    rec->held = (slot[0] & REC_HELD) != 0;
    rec->values = py::reinterpret_steal<py::dict>(sink.take());
    // release() gives up the C++ ownership and take_ownership gives it to Python, so the record is
    // freed once, with its Python object.
    return py::cast(rec.release(), py::return_value_policy::take_ownership);
  }

  cla::RowWriter writer() const { return cla::RowWriter(*cp_, cla::DecodeOptions{}, plan_.outs); }

  /* t[n]: KeyError when deleted or beyond the table; a held record is
  ** given, marked held. */
  py::object get(int64_t n) {
    auto lk = use();
    cla::Table &tb = t();
    std::vector<uint8_t> slot(tb.reclen());
    // Starts as "not found", so a number outside 1 to 4294967295 skips the file access and still
    // ends in KeyError. The range test also makes the cast to uint32_t lossless.
    int16_t err = ERR_NOT_FOUND;
    if (n >= 1 && n <= UINT32_MAX) {
      py::gil_scoped_release nogil;
      // The header is read again before the number is compared with numrecs, so a record that
      // another program has just appended can be fetched.
      err = cla_refresh(&tb.pd, 0);
      if (err == ERR_NONE && static_cast<uint64_t>(n) > tb.hdr().numrecs) err = ERR_NOT_FOUND;
      if (err == ERR_NONE) err = dat_recget_phys(&tb.pd, static_cast<uint32_t>(n), slot.data());
    }
    if (err == ERR_NOT_FOUND || err == ERR_DELETED) {
      PyErr_SetObject(PyExc_KeyError, py::int_(n).ptr());
      throw py::error_already_set();
    }
    // ERR_LOCKED is let through: the slot was read, and record_of marks the record as held.
    if (err != ERR_NONE && err != ERR_LOCKED) raise_engine(err, path_ + ": cannot read record " + std::to_string(n));
    cla::RowWriter rw = writer();
    return record_of(static_cast<uint32_t>(n), slot.data(), rw);
  }

  /* ---------------------------------------------------------- writes */

  /* The field an exported name (or, without case, a stored name) stands for. */
  size_t out_index(const std::string &name) const {
    // Exact names are tried over the whole plan before the looser pass, so an exact match wins
    // even when an earlier column differs from it only by case.
    for (size_t k = 0; k < plan_.outs.size(); ++k)
      if (plan_.outs[k].name == name) return k;
    // The looser pass takes the first column whose exported name, full stored name or short stored
    // name matches without case; with several candidates the plan's order decides.
    const std::string l = lower(name);
    for (size_t k = 0; k < plan_.outs.size(); ++k) {
      const auto *f = plan_.outs[k].f;
      if (lower(plan_.outs[k].name) == l || (f && (lower(f->full) == l || lower(f->name) == l))) return k;
    }
    PyErr_SetObject(PyExc_KeyError, py::str(name).ptr());
    throw py::error_already_set();
  }

  /* One Python value into the element bytes at p of field f; a ValueError
  ** naming field and value when it does not fit. */
  void store(const cla::FieldInfo &f, const std::string &fname, PyKind k, py::handle v, uint8_t *p) {
    // refuse does not return: it throws a ValueError naming the field and value. The code after a
    // call to it may therefore rely on the check having passed.
    auto refuse = [&](const std::string &why) {
      throw py::value_error("field " + fname + ": value " + shown(v) + " does not fit: " + why);
    };
    cla::StoreValue sv;
    // Declared outside the switch because sv.s is only a view. The text built for decimals, dates
    // and times must still exist when store_element reads it at the end.
    std::string text;
    const bool none = v.is_none();
    switch (k) {
    case PyKind::Absent:
      refuse("the field lies outside the record");
      break;
    case PyKind::Int:
      // PyLong_Check alone would accept True and False, since bool is a subclass of int in Python;
      // they are refused here and in the float and decimal cases.
      if (none || !PyLong_Check(v.ptr()) || PyBool_Check(v.ptr())) refuse("it takes an int");
      {
        int overflow = 0;
        const long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
        // Set for a number beyond 64 bits, such as 2**70, which no integer field can hold. A
        // number that fits 64 bits but not the field is left to store_element to judge.
        if (overflow) refuse(std::string(f.type_name()) + " holds far fewer digits");
        sv.kind = cla::StoreValue::Int;
        sv.i = x;
      }
      break;
    case PyKind::Real:
      if (none || PyBool_Check(v.ptr()) || !(PyFloat_Check(v.ptr()) || PyLong_Check(v.ptr())))
        refuse("it takes a float");
      sv.kind = cla::StoreValue::Real;
      sv.d = PyFloat_AsDouble(v.ptr());
      // An int is accepted for a float field, and one too large for a double makes Python raise
      // OverflowError; that error goes on as it is.
      if (PyErr_Occurred()) throw py::error_already_set();
      break;
    case PyKind::Text:
      if (none || !PyUnicode_Check(v.ptr())) refuse("it takes a str");
      {
        Py_ssize_t n = 0;
        // The bytes belong to the str object and stay valid while v is alive, which covers the
        // call of store_element. Null comes back for text that UTF-8 cannot express, such as a
        // lone surrogate; Python's error is then replaced by the one naming the field.
        const char *s = PyUnicode_AsUTF8AndSize(v.ptr(), &n);
        if (!s) {
          PyErr_Clear();
          refuse("it is not valid text");
        }
        sv.kind = cla::StoreValue::Text;
        sv.s = std::string_view(s, static_cast<size_t>(n));
      }
      break;
    case PyKind::Decimal:
      if (none || PyBool_Check(v.ptr()) ||
          !(PyLong_Check(v.ptr()) || PyObject_IsInstance(v.ptr(), g_decimal.ptr()) == 1))
        refuse("it takes a decimal.Decimal or an int");
      // Goes by the text form, so a Decimal reaches the field with its exact digits and is not
      // rounded through a double.
      text = py::str(v).cast<std::string>();
      sv.kind = cla::StoreValue::Text;
      sv.s = text;
      break;
    case PyKind::Date:
      // For None, sv stays as it was constructed and store_element receives that as "no date"; the
      // time case does the same.
      if (!none) {
        // The exact check matters: datetime.datetime is a subclass of date and would pass a looser
        // one, losing its time of day without a word.
        if (!PyDate_CheckExact(v.ptr())) refuse("it takes a datetime.date or None");
        char buf[48];
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", PyDateTime_GET_YEAR(v.ptr()) % 10000,
                      PyDateTime_GET_MONTH(v.ptr()), PyDateTime_GET_DAY(v.ptr()));
        text = buf;
        sv.kind = cla::StoreValue::Text;
        sv.s = text;
      }
      break;
    case PyKind::Time:
      if (!none) {
        if (!PyTime_Check(v.ptr())) refuse("it takes a datetime.time or None");
        const int us = PyDateTime_TIME_GET_MICROSECOND(v.ptr());
        // 250000 microseconds pass and become ".25". 123456 leaves a remainder of 3456 and is
        // refused, so the value read back equals the one written.
        if (us % 10000 != 0) refuse("a time is kept in hundredths of a second");
        char buf[48];
        std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%02d", PyDateTime_TIME_GET_HOUR(v.ptr()),
                      PyDateTime_TIME_GET_MINUTE(v.ptr()), PyDateTime_TIME_GET_SECOND(v.ptr()), us / 10000);
        text = buf;
        sv.kind = cla::StoreValue::Text;
        sv.s = text;
      }
      break;
    case PyKind::Blob:
      if (none || !PyBytes_Check(v.ptr())) refuse("it takes bytes");
      sv.kind = cla::StoreValue::Blob;
      sv.s = std::string_view(PyBytes_AS_STRING(v.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(v.ptr())));
      break;
    }
    // An empty text means the element was stored; otherwise it is the reason, and refuse adds
    // field and value to it. p is the start of the element, already offset by the caller.
    const std::string why = cla::store_element(f, sv, p, *enc_, false);
    if (!why.empty()) refuse(why);
  }

  /* An array field from (nested) lists shaped as they read. */
  void store_array(const cla::FieldInfo &f, const std::string &fname, PyKind k, py::handle v, uint8_t *slot,
                   size_t dim, uint32_t first, uint32_t n) {
    // The dimensions are trusted as a shape only when their product equals the element count. If
    // they disagree, the field is written as one flat list of f.count elements.
    const uint64_t product = [&] {
      uint64_t p = 1;
      for (uint16_t d : f.dims) p *= d;
      return p;
    }();
    const bool shaped = product == f.count;
    const uint32_t want = shaped ? f.dims[dim] : f.count;
    // The length must match exactly; a short list is not filled up and a long one is not cut.
    // Tuples are refused as well, since arrays read as lists.
    if (!PyList_Check(v.ptr()) || static_cast<uint32_t>(PyList_GET_SIZE(v.ptr())) != want)
      throw py::value_error("field " + fname + ": value " + shown(v) + " does not fit: it takes a list of " +
                            std::to_string(want) + " elements");
    const bool last = !shaped || dim + 1 >= f.dims.size();
    // n is the number of elements below this level and inner that below one item. For dims 2 by 3
    // the call starts with n = 6 and inner = 3, so item 1 goes down with first = 3 and its three
    // values land in elements 3, 4 and 5.
    const uint32_t inner = last ? 1 : n / f.dims[dim];
    for (uint32_t e = 0; e < want; ++e) {
      py::handle item = PyList_GET_ITEM(v.ptr(), e);
      if (last)
        store(f, fname + "[" + std::to_string(e + 1) + "]", k, item, slot + f.start + (first + e) * f.stride);
      else
        store_array(f, fname + "[" + std::to_string(e + 1) + "]", k, item, slot, dim + 1, first + e * inner, inner);
    }
  }

  /* The values of a dict into slot; the byte ranges they cover go to
  ** `spans` (for an update, which copies only those into the record read
  ** under the lock). */
  void fill(py::dict values, uint8_t *slot, std::vector<std::pair<uint32_t, uint32_t>> &spans) {
    // Works on a scratch slot of the caller, before the engine is asked to write. A bad name or
    // value thrown in the middle of the dict thus leaves the table as it was.
    for (auto item : values) {
      if (!PyUnicode_Check(item.first.ptr())) throw py::type_error("field names are str");
      const std::string name = item.first.cast<std::string>();
      const size_t k = out_index(name);
      const cla::OutField &o = plan_.outs[k];
      // A column of the export with no stored field behind it has no place in the slot.
      if (!o.f) throw py::value_error("field " + name + " cannot be written");
      const cla::FieldInfo &f = *o.f;
      if (f.is_array() && kinds_[k] != PyKind::Absent)
        store_array(f, o.name, kinds_[k], item.second, slot, 0, 0, f.count);
      else
        store(f, o.name, kinds_[k], item.second, slot + f.start);
      // The range covers the whole field, arrays with all their elements, because store_array has
      // filled every one. update copies just these bytes; a field left out here would be encoded
      // and then lost.
      if (f.fits) spans.emplace_back(f.start, f.end);
    }
  }

  void check_writable() {
    if (!rw_) raise_plain(g_readonly, path_ + ": opened read-only; open it with mode=\"rw\" to change it");
    // A handle of 0 or less marks a key file that is not open. The constructor tolerates this for
    // reading, but a write would leave that key without the record's entry, so the write is
    // refused before it starts.
    for (const auto &k : t().keys)
      if (t().pd.keys[k.num - 1].hf <= 0)
        raise_engine(ERR_OPEN, path_ + ": key file " + t().key_path(k.num) +
                                   " is missing; rebuild it (cla rebuild) before changing the table");
  }

  /* The unique key whose value another record already holds. */
  std::string violated_key(const uint8_t *rec, uint32_t self) {
    // Finds out for the message which key was hit, after the engine has refused the write. The
    // caller holds the mutex but not the GIL, so nothing here may touch a Python object.
    uint8_t buf[256];
    for (const auto &k : t().keys) {
      const int16_t hf = t().pd.keys[k.num - 1].hf;
      // A key that allows duplicates cannot cause the violation, and one without an open file
      // cannot be searched.
      if (!k.unique() || hf <= 0) continue;
      std::memset(buf, 0, sizeof buf);
      if (key_fill(&t().pd, static_cast<int16_t>(k.num), rec, buf) != ERR_NONE) continue;
      uint32_t n = 0;
      // On an update the record may find its own entry, which is no conflict; self filters that
      // out. add passes 0, and as record numbers start at 1, any entry found then counts.
      if (key_find(hf, buf, &n, KEY_FIND_EQUAL) == ERR_NONE && n != self)
        return "key " + (k.name.empty() ? std::to_string(k.num) : k.name) + " already holds that value (record " +
               std::to_string(n) + ")";
    }
    // Reached when the search finds no culprit, for instance because another program has removed
    // the other record since; the error is raised all the same.
    return "a unique key already holds that value";
  }

  [[noreturn]] void write_error(int16_t err, const uint8_t *rec, uint32_t recno, const char *what) {
    // An update that breaks a unique key reads like "orders.dat: cannot write record 17: key
    // BYNUMBER already holds that value (record 4) (ERR_KEYVIOL)". A recno of 0 leaves the number
    // out, as for a record not added yet.
    std::string msg = path_ + ": " + what + (recno ? " " + std::to_string(recno) : std::string());
    if (err == ERR_KEYVIOL && rec) {
      std::string which;
      {
        // The key search reads files, so the GIL is let go for it and is back before the exception
        // is built.
        py::gil_scoped_release nogil;
        which = violated_key(rec, recno);
      }
      msg += ": " + which;
    } else if (err == ERR_LOCKED) {
      msg += ": the record is held by another program";
    } else if (err == ERR_LOCK_FAIL) {
      msg += ": another program keeps the table locked";
    }
    raise_engine(err, msg + " (" + errname(err) + ")");
  }

  uint32_t add(py::dict values) {
    auto lk = use();
    check_writable();
    // Starting from a blank slot gives the fields missing from the dict their empty values.
    std::vector<uint8_t> rec = cla::blank_slot(t());
    std::vector<std::pair<uint32_t, uint32_t>> spans;
    fill(values, rec.data(), spans);
    // Goes in as 0, for a record that has no number yet, and comes back with the number the engine
    // gave it, which is the result. update passes the existing number through the same argument.
    uint32_t n = 0;
    int16_t err;
    {
      py::gil_scoped_release nogil;
      err = cla_put(&t().pd, rec.data(), &n);
    }
    if (err != ERR_NONE) write_error(err, rec.data(), 0, "cannot add a record");
    return n;
  }

  /* The record is read, changed and written under one hold of the family
  ** lock, so what another program changed meanwhile in the other fields is
  ** kept. */
  void update(int64_t n, py::dict values) {
    auto lk = use();
    check_writable();
    if (n < 1 || n > UINT32_MAX) {
      PyErr_SetObject(PyExc_KeyError, py::int_(n).ptr());
      throw py::error_already_set();
    }
    // The values are encoded into a scratch slot before the lock is taken. A value that does not
    // fit is refused without locking, and other programs wait no longer than the file work needs.
    std::vector<uint8_t> patch = cla::blank_slot(t());
    std::vector<std::pair<uint32_t, uint32_t>> spans;
    fill(values, patch.data(), spans);
    std::vector<uint8_t> rec(t().reclen());
    uint32_t recno = static_cast<uint32_t>(n);
    int16_t err;
    {
      py::gil_scoped_release nogil;
      str_cla_filedescr *pd = &t().pd;
      err = cla_lockfamily(pd, 1);
      if (err == ERR_NONE) {
        err = cla_refresh(pd, 0);
        // Compared after the refresh, under the lock, so the count is the current one.
        if (err == ERR_NONE && recno > pd->hdr->numrecs) err = ERR_NOT_FOUND;
        // A held record gives ERR_LOCKED here, and the steps below run only on ERR_NONE. So it is
        // not overwritten and the caller gets Locked, unlike in get, which accepts that code.
        if (err == ERR_NONE) err = dat_recget_phys(pd, recno, rec.data());
        if (err == ERR_NONE) {
          // Only the ranges named in the dict are copied. The rest of patch is blank, and copying
          // it would wipe the other fields. With start 10 and end 14, bytes 10 to 13 are replaced.
          for (const auto &s : spans) std::memcpy(rec.data() + s.first, patch.data() + s.first, s.second - s.first);
          err = cla_put(pd, rec.data(), &recno);
        }
        // Stands outside the inner test, so the lock is given back after a failed read or write
        // too; its result is not looked at, which keeps err from the real work.
        cla_lockfamily(pd, 0);
      }
    }
    if (err == ERR_NOT_FOUND || err == ERR_DELETED) {
      PyErr_SetObject(PyExc_KeyError, py::int_(n).ptr());
      throw py::error_already_set();
    }
    if (err != ERR_NONE) write_error(err, rec.data(), recno, "cannot write record");
  }

  void remove(int64_t n) {
    auto lk = use();
    check_writable();
    // As in get, a number out of range keeps this starting value and ends in KeyError without a
    // call to the engine.
    int16_t err = ERR_NOT_FOUND;
    if (n >= 1 && n <= UINT32_MAX) {
      py::gil_scoped_release nogil;
      err = cla_delete(&t().pd, static_cast<uint32_t>(n));
    }
    if (err == ERR_NOT_FOUND || err == ERR_DELETED) {
      PyErr_SetObject(PyExc_KeyError, py::int_(n).ptr());
      throw py::error_already_set();
    }
    if (err != ERR_NONE) write_error(err, nullptr, static_cast<uint32_t>(n), "cannot delete record");
  }

  /* A key value from a Python value (one component) or a tuple (the
  ** leading components); the bytes of the given components' length. */
  std::string key_value(int knum, py::handle v, size_t &plen) {
    // Called with the table's mutex held (make_range takes it). It builds a key value the way the
    // engine does for a stored record: the parts are written into a blank slot and key_fill
    // derives the key bytes, so text is padded and folded as in the key itself.
    const cla::KeyInfo &k = t().keys[static_cast<size_t>(knum - 1)];
    // A single value is treated as a tuple of one, so find("Miller") and find(("Miller",)) are the
    // same search.
    py::tuple parts = py::isinstance<py::tuple>(v) ? py::reinterpret_borrow<py::tuple>(v) : py::make_tuple(v);
    if (parts.size() > k.fields.size())
      throw py::value_error("key " + k.name + " has " + std::to_string(k.fields.size()) + " component(s), not " +
                            std::to_string(parts.size()));
    std::vector<uint8_t> rec = cla::blank_slot(t());
    const auto *ks = t().pd.keys[knum - 1].keysect;
    const auto *comps = reinterpret_cast<const str_cla_keypart *>(ks + 1);
    plen = 0;
    for (size_t c = 0; c < parts.size(); ++c) {
      const uint16_t fldnum = k.fields[c];
      if (fldnum < 1 || fldnum > t().fields.size()) throw py::value_error("key " + k.name + " names no field");
      const cla::FieldInfo &f = t().fields[fldnum - 1];
      if (f.is_array()) throw py::value_error("key " + k.name + ": an array component cannot be searched");
      store(f, f.name, py_kind(f), parts[c], rec.data() + f.start);
      // Adds up the stored widths of the given components. For components of 4 and 20 bytes, one
      // part gives 4 and two give 24. An empty tuple gives 0, which KeyIter takes as no bound.
      plen += comps[c].elmlen;
    }
    // key_fill writes the full value, with the components not given taken from the blank slot.
    // Those trailing bytes are no part of the bound; plen tells the caller where it ends.
    std::string out(ks->complen, '\0');
    int16_t err = key_fill(&t().pd, static_cast<int16_t>(knum), rec.data(), out.data());
    if (err != ERR_NONE) raise_engine(err, path_ + ": cannot build a value of key " + k.name);
    plen = std::min<size_t>(plen, out.size());
    return out;
  }

private:
  std::string path_;
  bool rw_ = false;
  std::unique_ptr<cla::CodePage> cp_;
  std::unique_ptr<cla::Encoder> enc_;
  std::unique_ptr<cla::Table> t_;
  cla::ExportPlan plan_;
  std::vector<py::object> names_;
  std::vector<PyKind> kinds_;
  // Guards the descriptor and the transaction fields below. It is not recursive: the helpers that
  // run under it, such as refresh, fill, key_value and write_error, must not call use()
  // themselves.
  std::mutex mu_;
  std::condition_variable txn_end_;
  bool txn_ = false;
  // Meaningful only while txn_ is true; use() tests txn_ first.
  std::thread::id txn_owner_;
};

/* `with t.transaction():` all or nothing: committed when the block ends,
** rolled back when it raises. */
struct Transaction {
  std::shared_ptr<Table> t;
};

/* ------------------------------------------------ record-order pass */

/* Slots are taken in blocks with the GIL let go, then turned into Python
** values one by one. Deleted slots are passed over; held ones are given,
** marked held. */
class RecordIter {
public:
  // Opens nothing yet. The reader is made on the first fill, so the record count is taken when the
  // pass starts and not when the iterator is created.
  explicit RecordIter(std::shared_ptr<Table> t) : t_(std::move(t)) {}

  /* The next live or held slot and its number; false at the end. */
  bool next_slot(uint32_t &recno, const uint8_t *&slot) {
    // A loop, because a fill may bring nothing: if the rest of the table is deleted slots, have_
    // stays 0 and ended_ is set, and the second round ends the pass.
    while (pos_ >= have_) {
      if (ended_) {
        // Reached only after the records read before the failure have been given out. The error is
        // cleared as it is raised, so a further call reports the plain end.
        if (err_ != ERR_NONE) {
          const int16_t e = err_;
          err_ = ERR_NONE;
          raise_engine(e, t_->path() + ": cannot read record " + std::to_string(failed_at_));
        }
        return false;
      }
      fill();
    }
    // Points into block_, so it stays valid until the next call that refills the block; callers
    // decode the slot before asking for another.
    slot = block_.data() + pos_ * reclen_;
    recno = numbers_[pos_++];
    return true;
  }

  py::object next() {
    uint32_t recno;
    const uint8_t *slot;
    if (!next_slot(recno, slot)) throw py::stop_iteration();
    // Made once and kept for the whole pass, so the plan's fields are not set up again for each
    // record.
    if (!rw_) rw_ = std::make_unique<cla::RowWriter>(t_->writer());
    return t_->record_of(recno, slot, *rw_);
  }

private:
  /* The next block of live and held slots; at the end of the table (or at
  ** a slot the file does not hold whole) `ended_`, with the error kept for
  ** after the records read before it. */
  void fill() {
    // The mutex is held for one block, not for the pass. Other threads may write between two
    // blocks, so a pass is no snapshot of the table.
    auto lk = t_->use();
    cla::Table &tb = t_->t();
    if (!reader_) {
      t_->refresh();
      reclen_ = tb.reclen();
      reader_ = std::make_unique<cla::SlotReader>(tb.pd, tb.hdr().numrecs);
      // With a reclen of 100 a block holds 65536 / 100 = 655 slots. A record longer than 64 KB
      // still gets a block of one.
      const size_t per = std::max<size_t>(1, (64 * 1024) / reclen_);
      block_.resize(per * reclen_);
      numbers_.resize(per);
    }
    // The old slots are given up before the GIL is let go; from here on the loop touches plain
    // memory and files, no Python object.
    have_ = pos_ = 0;
    py::gil_scoped_release nogil;
    uint32_t recno;
    const uint8_t *slot;
    while (have_ < numbers_.size()) {
      if (!reader_->next(recno, slot)) {
        ended_ = true;
        err_ = reader_->error();
        failed_at_ = reader_->failed_at();
        break;
      }
      // Skipped without counting, so a block fills up with wanted slots however many deleted ones
      // lie between them.
      if (slot[0] & REC_DELETED) continue;
      // Copied out, because the pointer from the reader is its own storage and the loop asks it
      // for the next slot before this one is used.
      std::memcpy(block_.data() + have_ * reclen_, slot, reclen_);
      // The number is kept beside the slot: with deleted ones left out, it cannot be worked out
      // from the position in the block.
      numbers_[have_++] = recno;
    }
  }

  std::shared_ptr<Table> t_;
  std::unique_ptr<cla::SlotReader> reader_;
  std::unique_ptr<cla::RowWriter> rw_;
  std::vector<uint8_t> block_;
  std::vector<uint32_t> numbers_;
  size_t have_ = 0, pos_ = 0, reclen_ = 0;
  bool ended_ = false;
  int16_t err_ = ERR_NONE;
  uint32_t failed_at_ = 0;
};

/* ------------------------------------------------------ key passes */

struct Key {
  std::shared_ptr<Table> t;
  int num;
};

/* Entries from lo to hi (both included, a bound shorter than the key's
** value bounding the values it starts; an absent bound is open), in key
** order or backwards, walked with the engine's key cursor. Nothing is
** locked: each entry's record is read and its key built again, and an entry
** whose record no longer holds that value (another program changed it
** meanwhile) is passed over, after the cursor's second look under the
** family lock. */
class KeyIter {
public:
  // Stores the bounds and does no file access. The cursor is opened by the first next(), so an
  // iterator that is not used costs nothing in the engine.
  KeyIter(std::shared_ptr<Table> t, int num, std::string lo, size_t lolen, std::string hi, size_t hilen,
          bool backwards)
      : t_(std::move(t)), num_(num), lo_(std::move(lo)), hi_(std::move(hi)), lolen_(lolen), hilen_(hilen),
        back_(backwards) {}

  py::object next() {
    if (done_) throw py::stop_iteration();
    auto lk = t_->use();
    cla::Table &tb = t_->t();
    // Sized before the cursor moves, because fetch reads a whole record into this buffer during
    // the step.
    slot_.assign(tb.reclen(), 0);
    int16_t err = ERR_NONE;
    {
      py::gil_scoped_release nogil;
      if (!started_) {
        // Set before the open, so a failure is not followed by a second attempt; done_ then ends
        // the pass.
        started_ = true;
        err = key_cur_open(&cur_, &tb.pd, static_cast<int16_t>(num_));
        if (err == ERR_NONE) {
          const size_t complen = cur_.vlen;
          // A bound that is a prefix is widened to the full key length: low with 00 bytes, high
          // with FF bytes. For a six-byte key and the prefix "AB", the range runs from AB 00 00 00
          // 00 to AB FF FF FF FF, which takes in the values starting with "AB".
          std::string lo(complen, '\0'), hi(complen, '\xFF');
          std::memcpy(lo.data(), lo_.data(), std::min(lolen_, complen));
          std::memcpy(hi.data(), hi_.data(), std::min(hilen_, complen));
          // A length of 0 passes a null pointer, an open end. The padded strings alone could not
          // tell that from a real bound.
          key_cur_range(&cur_, lolen_ ? lo.data() : nullptr, 0, hilen_ ? hi.data() : nullptr, 0, back_ ? 1 : 0);
          key_cur_set_fetch(&cur_, fetch, this);
          err = key_cur_first(&cur_);
        }
      } else {
        // Registered again on each step because the context is this object's address, which must
        // be the current one whenever the cursor calls back.
        key_cur_set_fetch(&cur_, fetch, this);
        err = key_cur_step(&cur_);
      }
      while (err == ERR_DELETED) err = key_cur_step(&cur_); /* passed over */
    }
    if (err != ERR_NONE) {
      // Set for the end and for an error alike: after either, further calls stop at once and do
      // not move a cursor that has failed.
      done_ = true;
      if (err == ERR_NOT_FOUND) throw py::stop_iteration();
      raise_engine(err, t_->path() + ": cannot read key " + tb.keys[num_ - 1].name);
    }
    if (!rw_) rw_ = std::make_unique<cla::RowWriter>(t_->writer());
    return t_->record_of(key_cur_record(&cur_), slot_.data(), *rw_);
  }

private:
  /* An entry's record, read into slot_: ERR_DELETED passes it over. */
  static int16_t fetch(void *ctx, uint32_t rec, const uint8_t *value) {
    // Called by the cursor during a step, with the table's mutex held and the GIL let go, so it
    // may not create or release Python objects. Its result steers the walk: ERR_NONE accepts the
    // entry, ERR_DELETED skips it, anything else ends the pass as an error.
    auto *it = static_cast<KeyIter *>(ctx);
    cla::Table &tb = it->t_->t();
    int16_t r = dat_recget_phys(&tb.pd, rec, it->slot_.data());
    if (r == ERR_DELETED || r == ERR_NOT_FOUND) return ERR_DELETED;
    // A held record passes, since it was read whole; record_of will mark it.
    if (r != ERR_NONE && r != ERR_LOCKED) return r;
    // The key is built from the record as it is now and compared with the entry's bytes over the
    // full value length. If an entry says "Miller" while the record has since become "Moore", the
    // two differ and the entry is skipped.
    std::string built(it->cur_.vlen, '\0');
    if (key_fill(&tb.pd, static_cast<int16_t>(it->num_), it->slot_.data(), built.data()) != ERR_NONE ||
        std::memcmp(built.data(), value, built.size()) != 0)
      return ERR_DELETED; /* the record was changed after this entry was read */
    return ERR_NONE;
  }

  std::shared_ptr<Table> t_;
  int num_;
  std::string lo_, hi_;
  size_t lolen_, hilen_;
  bool back_;
  bool started_ = false, done_ = false;
  str_key_cursor cur_{};
  std::vector<uint8_t> slot_;
  std::unique_ptr<cla::RowWriter> rw_;
};

// Holds the encoded bounds and no cursor, so one range can be walked several times, forwards and
// backwards.
struct KeyRange {
  std::shared_ptr<Table> t;
  int num;
  std::string lo, hi;
  size_t lolen = 0, hilen = 0;
};

/* With `open_ends` a None bound is no bound; find takes None as a value
** (no date, no time). */
KeyRange make_range(const Key &k, py::object lo, py::object hi, bool open_ends) {
  // Held across both bounds, since key_value works with the open table and requires the mutex.
  auto lk = k.t->use();
  KeyRange r{k.t, k.num, {}, {}, 0, 0};
  // A bound left out keeps its length of 0, which KeyIter reads as open. For find, open_ends is
  // false and None goes to key_value, where it is the empty date or time.
  if (!open_ends || !lo.is_none()) r.lo = k.t->key_value(k.num, lo, r.lolen);
  if (!open_ends || !hi.is_none()) r.hi = k.t->key_value(k.num, hi, r.hilen);
  return r;
}

/* -------------------------------------------------------- to_pandas */

/* Days from 1970-01-01 of a civil date (proleptic Gregorian). */
int64_t days_from_civil(int y, int m, int d) {
  // Counts years from March, so the leap day comes last. For 1970-01-01 the year becomes 1969, era
  // 4, yoe 369, doy 306 and doe 369 * 365 + 92 - 3 + 306 = 135080; 4 * 146097 + 135080 - 719468 =
  // 0.
  y -= m <= 2;
  // Years below zero are shifted first, because C++ division rounds toward zero and an era has to
  // be rounded down.
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return static_cast<int64_t>(era) * 146097 + doe - 719468;
}

/* The Sink of to_pandas: values go straight into their columns, one per
** exported column (an array's elements side by side, as in the CSV and
** SQLite exports): integers and reals into numeric arrays, dates into
** datetime64 nanoseconds (NaT for no date), everything else as objects. */
class ColumnSink : public cla::Sink {
public:
  // One output column. Its kind picks the vector that should fill up, and to_pandas accepts the
  // column only if that vector, or objs, has one entry per record.
  struct Col {
    PyKind kind;
    std::vector<int64_t> ints; /* Int, Date */
    std::vector<double> reals;
    std::vector<PyObject *> objs; /* owned references */
  };
  ~ColumnSink() override {
    // Null entries are those whose reference to_pandas has moved into an array; what is left
    // belongs to columns not finished when something threw.
    for (auto &c : cols)
      for (PyObject *o : c.objs) Py_XDECREF(o);
  }
  std::vector<Col> cols;

  void begin(const std::vector<cla::OutField> &) override {}
  // Columns are matched by counting the values of a row, not by field index, so an array's
  // elements take as many columns as there are elements.
  void begin_row() override { col_ = 0; }
  void begin_field(size_t) override {}
  void value(const cla::Value &v) override {
    // More values than planned columns are dropped rather than written past the end.
    if (col_ >= cols.size()) return;
    Col &c = cols[col_++];
    switch (c.kind) {
    case PyKind::Int:
      // A value of another kind than the column expects is not converted; it leaves the switch and
      // goes to objs as a Python object.
      if (v.kind == cla::Value::Int) {
        c.ints.push_back(v.i);
        return;
      }
      break;
    case PyKind::Real:
      if (v.kind == cla::Value::Real) {
        c.reals.push_back(v.d);
        return;
      }
      break;
    case PyKind::Date:
      if (v.kind == cla::Value::Text && v.s.size() == 10) {
        const char *p = v.s.data();
        c.ints.push_back(days_from_civil(digits(p, 4), digits(p + 5, 2), digits(p + 8, 2)) * 86400000000000LL);
      } else {
        c.ints.push_back(INT64_MIN); /* NaT */
      }
      return;
    default: break;
    }
    PyObject *o = to_python(v, c.kind);
    if (!o) throw py::error_already_set();
    c.objs.push_back(o);
  }
  void end_row() override {}
  void finish() override {}

private:
  size_t col_ = 0;
};

py::object to_pandas(std::shared_ptr<Table> t) {
  py::module_ pd = py::module_::import("pandas");
  py::module_ np = py::module_::import("numpy");
  const cla::ExportPlan &plan = t->plan();
  ColumnSink sink;
  std::vector<std::string> names;
  // One column per name the plan lists for a field, with the kind of that field. The order has to
  // be that in which the row writer sends values, since the sink only counts.
  for (size_t k = 0; k < plan.outs.size(); ++k)
    for (const auto &c : plan.outs[k].columns) {
      names.push_back(c);
      sink.cols.push_back(ColumnSink::Col{t->kinds()[k], {}, {}, {}});
    }
  std::vector<int64_t> numbers;
  // Goes through the same block reader as plain iteration, so deleted slots are left out and the
  // table is locked per block.
  RecordIter it(t);
  cla::RowWriter rw = t->writer();
  uint32_t recno;
  const uint8_t *slot;
  while (it.next_slot(recno, slot)) {
    // Kept in step with the rows; it becomes the frame's index, so df.loc[17] is record 17 even
    // where deleted records leave gaps.
    numbers.push_back(recno);
    rw.row(sink, recno, slot);
  }
  const size_t n = numbers.size();
  auto int_array = [&](const std::vector<int64_t> &v) {
    py::array_t<int64_t> a(static_cast<py::ssize_t>(v.size()));
    std::copy(v.begin(), v.end(), a.mutable_data());
    return a;
  };
  py::dict data;
  for (size_t i = 0; i < names.size(); ++i) {
    ColumnSink::Col &c = sink.cols[i];
    py::object arr;
    // The size test tells whether each record gave this column a number. If some values went
    // elsewhere, the column is taken from objs instead.
    if (c.kind == PyKind::Int && c.ints.size() == n) {
      arr = int_array(c.ints);
    } else if (c.kind == PyKind::Date && c.ints.size() == n) {
      // A view reads the same 64-bit values as nanosecond timestamps, without converting or
      // copying them.
      arr = int_array(c.ints).attr("view")("datetime64[ns]");
    } else if (c.kind == PyKind::Real && c.reals.size() == n) {
      py::array_t<double> a(static_cast<py::ssize_t>(n));
      std::copy(c.reals.begin(), c.reals.end(), a.mutable_data());
      arr = a;
    } else {
      /* An object array holds its elements' references itself: they go
      ** in directly, in place of the None that np.empty put there. */
      if (c.objs.size() != n) throw std::runtime_error("clalib: a column lost its values");
      py::array a = np.attr("empty")(n, "dtype"_a = "object");
      auto **cell = static_cast<PyObject **>(a.mutable_data());
      for (size_t r = 0; r < n; ++r) {
        // The array owns a reference in each cell. The old one is released, the new one moved in,
        // and the source set to null, so that the sink's destructor does not release it again.
        Py_XDECREF(cell[r]);
        cell[r] = c.objs[r];
        c.objs[r] = nullptr;
      }
      arr = a;
    }
    data[py::str(names[i])] = arr;
  }
  return pd.attr("DataFrame")(data, "index"_a = pd.attr("Index")(int_array(numbers), "name"_a = "_record"),
                              "copy"_a = false);
}


/* ------------------------------------------------------------ module */

PyObject *new_error(py::module_ &m, const char *name, PyObject *base, const char *doc) {
  const std::string full = std::string("clalib.") + name;
  PyObject *e = PyErr_NewExceptionWithDoc(full.c_str(), doc, base, nullptr);
  if (!e) throw py::error_already_set();
  // The module takes a reference of its own, so the pointer returned keeps the one from its
  // creation. It is held in a global for the life of the process and needs no counting where it is
  // raised.
  m.add_object(name, py::handle(e));
  return e;
}

py::list field_list(const std::shared_ptr<Table> &t) {
  py::list out;
  auto lk = t->use();
  const cla::ExportPlan &plan = t->plan();
  for (size_t k = 0; k < plan.outs.size(); ++k) {
    const cla::FieldInfo &f = *plan.outs[k].f;
    py::dict d;
    d["name"] = plan.outs[k].name;
    d["stored_name"] = f.full;
    d["type"] = f.type_name();
    d["length"] = f.length;
    if (f.type == CLA_TYPE_DECIMAL) {
      d["digits"] = f.decsig;
      d["places"] = f.decdec;
    }
    d["picture"] = f.picture.empty() ? py::object(py::none()) : py::object(py::str(f.picture));
    // The dimensions go out as a tuple, so a caller cannot change them by accident; a field
    // without any gives an empty one.
    d["dims"] = py::tuple(py::cast(f.dims));
    const char *kind = "int";
    switch (t->kinds()[k]) {
    case PyKind::Int: kind = "int"; break;
    case PyKind::Real: kind = "float"; break;
    case PyKind::Text: kind = "str"; break;
    case PyKind::Decimal: kind = "decimal"; break;
    case PyKind::Date: kind = "date"; break;
    case PyKind::Time: kind = "time"; break;
    case PyKind::Blob: kind = "bytes"; break;
    case PyKind::Absent: kind = "none"; break;
    }
    d["python"] = kind;
    out.append(d);
  }
  return out;
}

py::list key_list(const std::shared_ptr<Table> &t) {
  py::list out;
  auto lk = t->use();
  for (const auto &k : t->t().keys) {
    py::dict d;
    d["name"] = k.name;
    d["stored_name"] = k.full;
    py::list fields;
    // A component number outside the table's fields is left out of the list, so a damaged key can
    // still be looked at here; find_key is where it is refused.
    for (uint16_t n : k.fields)
      if (n >= 1 && n <= t->t().fields.size()) fields.append(t->t().fields[n - 1].name);
    d["fields"] = py::tuple(fields);
    d["unique"] = k.unique();
    d["nocase"] = k.nocase();
    d["file"] = t->t().key_path(k.num);
    out.append(d);
  }
  return out;
}

Key find_key(const std::shared_ptr<Table> &t, const std::string &name) {
  // The first key in the table's order that matches exactly or without case, by short or full
  // name, is taken.
  auto lk = t->use();
  for (const auto &k : t->t().keys)
    if (k.name == name || lower(k.name) == lower(name) || lower(k.full) == lower(name)) {
      if (t->t().pd.keys[k.num - 1].hf <= 0)
        raise_engine(ERR_OPEN, t->path() + ": key file " + t->t().key_path(k.num) + " is missing");
      if (!k.components_ok) raise_engine(ERR_FILE_CORRUPTED, t->path() + ": key " + k.name + " names no field");
      // Keeps the table alive and the key's number, not a pointer into the table, so a Key used
      // after close fails in t() and does not reach freed memory.
      return Key{t, k.num};
    }
  PyErr_SetObject(PyExc_KeyError, py::str(name).ptr());
  throw py::error_already_set();
}

const char kModuleDoc[] = R"(CLA tables from Python.

A table is opened with clalib.open(path) (read-only) or
clalib.open(path, mode="rw"), best as a context manager:

    with clalib.open("orders.dat", encoding="cp437") as t:
        for rec in t:                    # record order, deleted ones left out
            print(rec.number, rec["CUSTOMER"], rec.as_dict())
        t[17]                            # by record number (KeyError if deleted)
        t.key("BYCUSTOMER").find("Miller")
        reversed(t.key("BYNUMBER").range(1000, 2000))
        df = t.to_pandas()               # needs pandas

Values are those "cla export" gives: int, float, decimal.Decimal, str
(decoded from the table's code page), datetime.date and datetime.time (None
for no date or time), bytes for GROUP fields and lists for arrays. Writes
(add, update, delete) take the same types back and refuse a value that does
not fit with a ValueError naming the field and the value; every key is kept
in step by the engine. Inside `with t.transaction():` they are made all or
nothing.

Errors of the engine are raised as clalib.Error or one of its subclasses
(KeyViolation, Locked, Corrupted, FileError), carrying the engine's code
(.code) and its name (.name). A record held by another program is given
with rec.held set, never passed over; writing it raises Locked.

Threads: file transfers run without the GIL, so threads working on
different table objects (of one table or of several) overlap, reading or
writing. A table object may be shared by threads: its calls are
serialised by a lock of its own.
)";

} // namespace

PYBIND11_MODULE(clalib, m) {
  // Loads the C API of datetime, which the PyDate and PyTime calls and checks go through; before
  // this they would use a null table. The macro reports failure only by leaving the pointer null,
  // hence the test.
  PyDateTime_IMPORT;
  if (!PyDateTimeAPI) throw py::error_already_set();
  m.doc() = kModuleDoc;
  g_decimal = py::module_::import("decimal").attr("Decimal");
  g_date_type = py::module_::import("datetime").attr("date");

  /* every open of the process goes through the read-only switch */
  g_io_prev = io_get();
  // The copy comes before the override and io_set after both, so an open made through the new
  // methods finds the previous ones in place.
  g_io_self = *g_io_prev;
  g_io_self.open = open_maybe_ro;
  io_set(&g_io_self);
  cla::g_command = "open";

  // Made first, because the other classes are derived from it.
  g_error = new_error(m, "Error", PyExc_Exception,
                      "An error of the table engine. .code is the engine's error number, .name its name "
                      "(\"ERR_READ\", ...).");
  g_keyviol = new_error(m, "KeyViolation", g_error,
                        "A unique key already holds the value (ERR_KEYVIOL); nothing was written.");
  g_locked = new_error(m, "Locked", g_error,
                       "The record is held by another program (ERR_LOCKED), or the table stayed locked by "
                       "another program for longer than the engine waits (ERR_LOCK_FAIL).");
  g_corrupted = new_error(m, "Corrupted", g_error,
                          "The files are damaged (ERR_FILE_CORRUPTED), or an update could not be taken back "
                          "(ERR_UNDO_FAIL): check the table with cla check.");
  g_fileerr = new_error(m, "FileError", g_error,
                        "A file could not be opened, read or written (ERR_OPEN, ERR_ACCESS, ERR_READ, "
                        "ERR_WRITE, ERR_CLOSE).");
  g_readonly = new_error(m, "ReadOnly", g_error, "A write to a table opened read-only.");
  // Defaults on the class, so .code and .name can be read on errors raised without an engine code
  // too, such as ReadOnly.
  PyObject_SetAttrString(g_error, "code", py::int_(ERR_UNDEFINED).ptr());
  PyObject_SetAttrString(g_error, "name", py::str("ERR_UNDEFINED").ptr());

  py::class_<Record>(m, "Record", "One record: its number, whether another program holds it, and its values.")
      .def_property_readonly("number", [](const Record &r) { return r.number; }, "The record number (from 1).")
      .def_property_readonly("held", [](const Record &r) { return r.held; },
                             "True when another program holds the record (it may be about to change it).")
      .def("__getitem__",
           [](const Record &r, py::object name) -> py::object {
             // Gives a borrowed reference, and null both for a missing name and for a failed
             // lookup. Only the first becomes KeyError; an unhashable name keeps its TypeError.
             PyObject *v = PyDict_GetItemWithError(r.values.ptr(), name.ptr());
             if (!v) {
               if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, name.ptr());
               throw py::error_already_set();
             }
             return py::reinterpret_borrow<py::object>(v);
           },
           "The value of a field, by its name as the export names it.")
      .def("__contains__", [](const Record &r, py::object name) { return r.values.contains(name); })
      .def("__len__", [](const Record &r) { return r.values.size(); })
      .def("__iter__", [](const Record &r) { return py::iter(r.values); })
      .def("keys", [](const Record &r) { return r.values.attr("keys")(); }, "The field names.")
      .def("values", [](const Record &r) { return r.values.attr("values")(); }, "The values, in field order.")
      .def("items", [](const Record &r) { return r.values.attr("items")(); })
      .def("get", [](const Record &r, py::object name, py::object dflt) { return r.values.attr("get")(name, dflt); },
           py::arg("name"), py::arg("default") = py::none())
      .def("as_dict", [](const Record &r) { return py::dict(r.values); },
           "A new dict of the values, field names as keys.")
      .def("__eq__",
           [](const Record &a, py::object b) {
             if (!py::isinstance<Record>(b)) return false;
             // Number, held flag and values all count: the same record read before and after a
             // change compares unequal.
             const Record &o = b.cast<const Record &>();
             return a.number == o.number && a.held == o.held && a.values.equal(o.values);
           })
      .def("__repr__", [](const Record &r) {
        return "<clalib.Record " + std::to_string(r.number) + (r.held ? " held " : " ") +
               py::repr(r.values).cast<std::string>() + ">";
      });

  py::class_<Transaction>(m, "Transaction", "The block of Table.transaction().")
      .def("__enter__", [](Transaction &x) {
        x.t->begin();
        // The table is given back, so "with t.transaction() as x:" binds x to the table itself.
        return x.t;
      })
      .def("__exit__", [](Transaction &x, py::object type, py::object, py::object) {
        // type is None when the block ended normally, which commits; otherwise it rolls back.
        // Returning false lets the block's own exception go on.
        x.t->end(type.is_none());
        return false;
      });

  py::class_<RecordIter>(m, "_RecordIterator")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &RecordIter::next);
  py::class_<KeyIter>(m, "_KeyIterator")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &KeyIter::next);

  py::class_<KeyRange>(m, "KeyRange",
                       "The records of a key between two values, both included, in key order; "
                       "reversed() gives them from the last. Each pass reads the key anew.")
      .def("__iter__", [](const KeyRange &r) {
        return KeyIter(r.t, r.num, r.lo, r.lolen, r.hi, r.hilen, false);
      })
      .def("__reversed__", [](const KeyRange &r) {
        return KeyIter(r.t, r.num, r.lo, r.lolen, r.hi, r.hilen, true);
      })
      .def("__repr__", [](const KeyRange &r) { return "<clalib.KeyRange of key " + std::to_string(r.num) + ">"; });

  py::class_<Key>(m, "Key", "One key of a table: find and range passes over it.")
      .def_property_readonly("name", [](const Key &k) { return k.t->t().keys[k.num - 1].name; })
      .def_property_readonly("unique", [](const Key &k) { return k.t->t().keys[k.num - 1].unique(); })
      .def_property_readonly("nocase", [](const Key &k) { return k.t->t().keys[k.num - 1].nocase(); })
      .def("find", [](const Key &k, py::object v) { return make_range(k, v, v, false); }, py::arg("value"),
           "The records whose key has this value, in key order. A key of several fields takes a "
           "tuple; a shorter tuple matches its leading fields. Text is compared as stored (padded "
           "with blanks), upper-cased first for a key that ignores case.")
      .def("range", [](const Key &k, py::object lo, py::object hi) { return make_range(k, lo, hi, true); },
           py::arg("lo") = py::none(), py::arg("hi") = py::none(),
           "The records whose key lies between lo and hi, both included (None: no bound), in key order.")
      .def("__iter__", [](const Key &k) { return KeyIter(k.t, k.num, {}, 0, {}, 0, false); },
           "Every record in key order.")
      .def("__reversed__", [](const Key &k) { return KeyIter(k.t, k.num, {}, 0, {}, 0, true); })
      .def("__repr__", [](const Key &k) { return "<clalib.Key " + k.t->t().keys[k.num - 1].name + ">"; });

  py::class_<Table, std::shared_ptr<Table>>(m, "Table", "An open table. Made by clalib.open().")
      .def_property_readonly("path", &Table::path)
      .def_property_readonly("encoding", &Table::encoding)
      .def_property_readonly("closed", &Table::closed)
      .def_property_readonly("writable", &Table::writable)
      .def_property_readonly("fields", &field_list,
                             "The fields as the export has them: name, stored name, type, length, picture, "
                             "array dimensions and the Python type of their values.")
      .def_property_readonly("keys", &key_list, "The keys: name, fields, unique, nocase, key file.")
      .def("__len__", &Table::length, "The live records (deleted ones not counted), as the header says now.")
      .def("__iter__", [](std::shared_ptr<Table> t) { return RecordIter(t); }, "The records in record order.")
      .def("__getitem__", &Table::get, py::arg("number"),
           "The record of that number; KeyError when it is deleted or beyond the table.")
      .def("key", &find_key, py::arg("name"), "The key of that name (KeyError when there is none).")
      .def("to_pandas", &to_pandas,
           "A pandas DataFrame of the live records: one column per exported column (array elements "
           "as NAME[i]), indexed by record number. Integers int64, REAL float64, dates datetime64 "
           "(NaT for no date); DECIMAL as decimal.Decimal, text, times and bytes as objects.")
      .def("add", &Table::add, py::arg("values"),
           "Adds a record from a dict of field values (fields not given are empty) and returns its "
           "number. KeyViolation when a unique key holds a value already; nothing is written then.")
      .def("update", &Table::update, py::arg("number"), py::arg("values"),
           "Changes the fields given in the dict; the others keep what the record holds when it is "
           "written. KeyError for a deleted or absent record, Locked for a held one.")
      .def("delete", &Table::remove, py::arg("number"), "Deletes the record; KeyError when there is none.")
      .def("transaction", [](std::shared_ptr<Table> t) { return Transaction{t}; },
           "A context manager: the block's add, update and delete calls are made all or nothing. "
           "The family lock is held from the block's start to its end (other programs wait, for "
           "about 9 s at most: keep it short); the block's changes are written as one unit when it "
           "ends, and none of them when it raises. Other threads using this table object wait "
           "for its end.")
      .def("close", &Table::close, "Closes the table; later calls raise ValueError.")
      .def("__enter__", [](std::shared_ptr<Table> t) { return t; })
      .def("__exit__", [](Table &t, py::object, py::object, py::object) { t.close(); })
      .def("__repr__", [](Table &t) {
        return std::string("<clalib.Table ") + py::repr(py::str(t.path())).cast<std::string>() +
               (t.closed() ? " closed" : t.writable() ? " rw" : " ro") + ">";
      });

  m.def("open", [](py::object path, const std::string &encoding, const std::string &mode) {
          // os.fspath accepts a str or a path object and raises TypeError for others. It may also
          // give bytes, which the next line refuses.
          py::object p = py::module_::import("os").attr("fspath")(path);
          if (!py::isinstance<py::str>(p)) throw py::type_error("the path is a str or an os.PathLike of str");
          return std::make_shared<Table>(p.cast<std::string>(), encoding, mode);
        },
        py::arg("path"), py::kw_only(), py::arg("encoding") = "cp437", py::arg("mode") = "ro",
        "Opens the table whose data file is `path`. encoding: the character set of its text (any "
        "name iconv knows, or utf8). mode: \"ro\" (default) reads only, every file opened read-only; "
        "\"rw\" allows add, update and delete.");
}
