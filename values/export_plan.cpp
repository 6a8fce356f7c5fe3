/*
** export_plan.cpp: what an export of a table writes (see export_plan.h):
** its columns and their names, the table and index names, and each
** record's values in column order.
*/
#include "export_plan.h"

#include "cla_errors.h"
#include "codepage.h"
#include "schema.h"

#include <algorithm>
#include <cctype>
#include <set>

namespace cla {

namespace {

std::string lower(std::string s) {
  for (auto &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

/* A name not yet in `taken` (compared without case, as SQLite does). */
std::string unique_name(std::set<std::string> &taken, const std::vector<std::string> &candidates) {
  for (const auto &c : candidates)
    if (!c.empty() && taken.insert(lower(c)).second) return c;
  std::string base = candidates.empty() || candidates[0].empty() ? "column" : candidates[0];
  for (int n = 2;; ++n) {
    std::string c = base + "_" + std::to_string(n);
    if (taken.insert(lower(c)).second) return c;
  }
}

/* A name as a database takes it without quotes: lower case, every other
** byte than a letter, digit or '_' one '_' (runs of them one), never a
** digit first. "MONTHLY" monthly, "ORD-NO 2" ord_no_2. */
std::string plain_name(const std::string &s) {
  std::string r;
  for (char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    char p = c < 0x80 && std::isalnum(c) ? static_cast<char>(std::tolower(c)) : '_';
    if (p == '_' && !r.empty() && r.back() == '_') continue;
    r += p;
  }
  while (r.size() > 1 && r.back() == '_') r.pop_back();
  if (r.empty() || r == "_") return "field";
  if (r[0] >= '0' && r[0] <= '9') r = "f_" + r;
  return r;
}

/* Element column names: NAME[i] or NAME[i][j]..., row-major, from 1; with
** plain names NAME_i or NAME_i_j. */
void element_columns(const FieldInfo &f, const std::string &name, std::vector<std::string> &out, bool plain) {
  uint64_t product = 1;
  for (uint16_t d : f.dims) product *= d;
  bool shaped = product == f.count && f.dims.size() > 1;
  for (uint32_t e = 0; e < f.count; ++e) {
    std::string idx;
    if (shaped) {
      uint32_t rest = e;
      std::vector<uint32_t> pos(f.dims.size());
      for (size_t k = f.dims.size(); k-- > 0;) {
        pos[k] = rest % f.dims[k];
        rest /= f.dims[k];
      }
      for (size_t k = 0; k < pos.size(); ++k) idx += (k ? (plain ? "_" : "][") : "") + std::to_string(pos[k] + 1);
    } else {
      idx = std::to_string(e + 1);
    }
    out.push_back(plain ? name + "_" + idx : name + "[" + idx + "]");
  }
}

/* The fields named in --fields, in that order; a UsageError for an unknown one. */
std::vector<const FieldInfo *> select_fields(const Table &t, const std::string &list, bool given) {
  if (given && t.fields.empty()) usage_error(t.path + " has no fields");
  std::vector<const FieldInfo *> sel;
  if (!given) {
    for (const auto &f : t.fields)
      if (!f.covered) sel.push_back(&f);
    return sel;
  }
  for (const std::string &item : split_list(list)) {
    const FieldInfo *hit = nullptr;
    for (const auto &f : t.fields)
      if (!hit && lower(f.full) == lower(item)) hit = &f;
    for (const auto &f : t.fields)
      if (!hit && lower(f.name) == lower(item)) hit = &f;
    if (!hit) usage_error(t.path + " has no field '" + item + "'");
    if (std::find(sel.begin(), sel.end(), hit) == sel.end()) sel.push_back(hit);
  }
  if (sel.empty()) usage_error("--fields names no field");
  return sel;
}

/* The exported columns that carry field `num` whole, in offset order: the
** field's own column, or the members of a GROUP that was left out. */
bool key_columns(const Table &t, const std::vector<OutField> &outs, uint16_t num, bool nocase,
                 std::vector<std::pair<std::string, bool>> &cols) {
  if (num < 1 || num > t.fields.size()) return false;
  const FieldInfo &f = t.fields[num - 1];
  for (const auto &o : outs)
    if (o.f == &f) {
      if (f.is_array() || !f.fits) return false;
      cols.emplace_back(o.columns[0], nocase && o.sql == SqlType::Text);
      return true;
    }
  if (f.type != CLA_TYPE_GROUP || !f.covered) return false;
  std::vector<const OutField *> members;
  for (const auto &o : outs)
    if (o.f && o.f != &f && o.f->type != CLA_TYPE_GROUP && o.f->start >= f.start && o.f->end <= f.end)
      members.push_back(&o);
  std::sort(members.begin(), members.end(), [](auto *a, auto *b) { return a->f->start < b->f->start; });
  if (members.empty()) return false;
  for (auto *m : members) {
    if (m->f->is_array()) return false;
    cols.emplace_back(m->columns[0], nocase && m->sql == SqlType::Text);
  }
  return true;
}

/* A name as it can go into every format: control bytes (a NUL would end
** an SQL statement early) become '_'. */
std::string clean_name(std::string s) {
  for (auto &c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '_';
  return s;
}

} // namespace

std::vector<std::string> split_list(const std::string &list) {
  std::vector<std::string> items;
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    std::string item = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    pos = comma == std::string::npos ? list.size() + 1 : comma + 1;
    while (!item.empty() && item.back() == ' ') item.pop_back();
    while (!item.empty() && item.front() == ' ') item.erase(0, 1);
    if (!item.empty()) items.push_back(std::move(item));
  }
  return items;
}

ExportPlan plan_export(const Table &t, const PlanOptions &po) {
  ExportPlan plan;
  std::vector<const FieldInfo *> sel = select_fields(t, po.fields, po.fields_given);
  std::set<std::string> taken;
  auto extra = [&](OutField::Extra kind, const char *name) {
    OutField o;
    o.extra = kind;
    o.name = unique_name(taken, {name});
    o.columns.push_back(o.name);
    o.sql = SqlType::Integer;
    o.decl = "INTEGER";
    plan.outs.push_back(o);
  };
  if (po.record_number) extra(OutField::RecordNumber, "_record");
  if (po.include_deleted) extra(OutField::Deleted, "_deleted");
  for (const FieldInfo *f : sel) {
    OutField o;
    o.f = f;
    if (po.plain_names)
      o.name = f->name.empty() ? unique_name(taken, {"field" + std::to_string(f->num)})
                               : unique_name(taken, {plain_name(f->name), plain_name(f->full)});
    else
      o.name = f->name.empty() ? unique_name(taken, {"FIELD" + std::to_string(f->num)})
                               : unique_name(taken, {clean_name(f->name), clean_name(f->full)});
    o.layout = field_layout(*f);
    const SqliteColumn sc = sqlite_column(*f, po.raw_dates);
    o.sql = sc.affinity;
    o.decl = sc.decl;
    if (f->is_array() && f->fits && f->count > 0) {
      element_columns(*f, o.name, o.columns, po.plain_names);
      for (auto &c : o.columns) c = unique_name(taken, {c});
    } else {
      o.columns.push_back(o.name);
    }
    if (!f->fits && po.warn) warn("field " + f->full + " lies outside the record; it is exported empty");
    plan.outs.push_back(std::move(o));
  }
  /* The fields left out for their members go into the statement as
  ** comments, in their places among the fields. */
  if (!po.fields_given) {
    std::string pending;
    size_t at = 0;
    for (const auto &f : t.fields) {
      while (at < plan.outs.size() && (!plan.outs[at].f || plan.outs[at].f->num < f.num)) ++at;
      if (!f.covered) continue;
      if (at < plan.outs.size())
        plan.outs[at].hidden_before += hidden_layout(f);
      else if (!plan.outs.empty())
        plan.outs.back().hidden_after += hidden_layout(f);
    }
  }

  std::string table = po.table_name;
  if (table.empty()) {
    table = po.plain_names ? plain_name(table_name_of(t.path)) : clean_name(table_name_of(t.path));
    if (table.empty()) table = "records";
    if (lower(table).rfind("sqlite_", 0) == 0) table = "t_" + table; /* names SQLite keeps for itself */
  }
  plan.table = table;
  std::set<std::string> names{lower(table)};
  for (const auto &k : t.keys) {
    IndexSpec ix;
    std::vector<std::string> parts;
    for (uint16_t num : k.fields) parts.push_back(num >= 1 && num <= t.fields.size() ? t.fields[num - 1].full : "");
    ix.layout = key_layout(k.full, parts, k.unique(), k.nocase());
    ix.unique = k.unique();
    bool ok = !k.fields.empty() && k.components_ok;
    for (uint16_t num : k.fields) ok = ok && key_columns(t, plan.outs, num, k.nocase(), ix.columns);
    std::string kname = k.name.empty() ? "key" + std::to_string(k.num)
                        : po.plain_names ? plain_name(k.name) : clean_name(k.name);
    if (!ok) {
      if (!po.fields_given && po.warn) warn("key " + kname + " is not indexed: its fields are not plain columns");
      continue;
    }
    ix.name = unique_name(names, {table + "_" + kname});
    plan.indexes.push_back(std::move(ix));
  }
  return plan;
}

RowWriter::RowWriter(const CodePage &page, const DecodeOptions &o, std::vector<OutField> fields)
    : cp(page), opts(o), outs(std::move(fields)) {
  size_t ncols = 0;
  for (const auto &out : outs) ncols += out.columns.size();
  scratch.resize(ncols + 1);
}

void RowWriter::element(Sink &sink, const FieldInfo &f, const uint8_t *p) {
  Value v;
  Decoded d = decode_element(f, p, cp, opts, scratch[col], v);
  if (d.bad) ++(f.type == CLA_TYPE_DECIMAL ? bad_decimals : bad_dates)[f.num];
  if (d.unmapped && !unmapped++) {
    unmapped_rec = recno;
    unmapped_field = &f;
  }
  if (d.unmapped > 1) unmapped += d.unmapped - 1;
  sink.value(v);
  ++col;
}

/* Elements [first, first + n) of an array along dimension `dim`. */
void RowWriter::nested(Sink &sink, const FieldInfo &f, const uint8_t *slot, size_t dim, uint32_t first,
                       uint32_t n) {
  sink.open_array();
  if (dim + 1 >= f.dims.size()) {
    for (uint32_t e = first; e < first + n; ++e) element(sink, f, slot + f.start + e * f.stride);
  } else {
    uint32_t inner = n / f.dims[dim];
    for (uint32_t k = 0; k < f.dims[dim]; ++k) nested(sink, f, slot, dim + 1, first + k * inner, inner);
  }
  sink.close_array();
}

/* A field outside the record, or an array of no elements, has one
** column, whatever its array section claims: it is exported empty. */
void RowWriter::null_values(Sink &sink, const OutField &o) {
  for (size_t k = 0; k < o.columns.size(); ++k) {
    sink.value(Value{});
    ++col;
  }
}

void RowWriter::row(Sink &sink, uint32_t number, const uint8_t *slot) {
  recno = number;
  sink.at_record(number);
  sink.begin_row();
  col = 0;
  for (size_t k = 0; k < outs.size(); ++k) {
    const OutField &o = outs[k];
    sink.begin_field(k);
    if (o.extra != OutField::Field) {
      Value v;
      v.kind = o.extra == OutField::Deleted ? Value::Bool : Value::Int;
      v.i = o.extra == OutField::Deleted ? (slot[0] & REC_DELETED) != 0 : number;
      sink.value(v);
      ++col;
      continue;
    }
    const FieldInfo &f = *o.f;
    if (!f.fits || (f.is_array() && f.count == 0)) {
      null_values(sink, o);
    } else if (!f.is_array()) {
      element(sink, f, slot + f.start);
    } else {
      uint64_t product = 1;
      for (uint16_t d : f.dims) product *= d;
      if (product == f.count && f.count > 0) {
        nested(sink, f, slot, 0, 0, f.count);
      } else {
        sink.open_array();
        for (uint32_t e = 0; e < f.count; ++e) element(sink, f, slot + f.start + e * f.stride);
        sink.close_array();
      }
    }
  }
  sink.end_row();
}

} // namespace cla
