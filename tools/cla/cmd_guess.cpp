/*
** cmd_guess.cpp: "cla guess-encoding", which code page a table's text is
** in. The header does not say; ASCII reads alike in every code page, so
** only the bytes above 127 tell. Each candidate decodes the text values
** that hold such bytes, and every character they become is scored by how
** text in a real language looks: a letter inside a word scores best, a
** letter of one script beside a letter of another (Cyrillic glued to
** Latin), a box-drawing or mathematical sign inside a word, a control
** character or a byte the code page leaves unmapped score worst. The
** candidates are ranked by their score, each with the same values shown
** as it reads them.
*/
#include "cla_tool.h"
#include "cli.h"
#include "codepage.h"
#include "slots.h"
#include "table.h"
#include "values.h"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <cmath>
#include <map>
#include <memory>

namespace cla {

namespace {

const char kHelp[] =
    "Usage: cla guess-encoding TABLE [options]\n"
    "\n"
    "Rank the code pages TABLE's text may be in by how its text fields read in\n"
    "each: letters inside words count for a code page, symbols inside words,\n"
    "letters of two scripts glued together, control characters and bytes the\n"
    "code page has no character for count against it. Each line shows the same\n"
    "values as that code page reads them; the best one goes to 'cla export\n"
    "--encoding'. Only bytes above 127 tell code pages apart: text in plain\n"
    "ASCII reads alike in all of them. Nothing is changed.\n"
    "\n"
    "Options:\n"
    "      --candidates A,B,...  the code pages to try (default cp437, cp850,\n"
    "                            cp852, cp857, cp865, cp866, cp737, cp1250,\n"
    "                            cp1251, cp1252, cp1253, cp1254, cp1257, koi8-r)\n"
    "      --records N           look at the first N live records (default\n"
    "                            100000; 0 for all)\n"
    "  -h, --help                show this help\n"
    "\n"
    "Exit status: 0 when the text was read, 1 when the table cannot be read,\n"
    "2 on bad usage.\n";

const char kDefault[] = "cp437,cp850,cp852,cp857,cp865,cp866,cp737,cp1250,cp1251,cp1252,cp1253,cp1254,cp1257,koi8-r";

constexpr size_t kSamples = 4000; /* text values with high bytes kept for scoring */
constexpr size_t kShown = 3;      /* of them, shown in the preview */

enum class Script { None, Latin, Greek, Cyrillic, Hebrew, Arabic };

/* What a character is, for the score. */
struct Class {
  Script letter = Script::None; /* a letter, and of which script */
  bool sign = false;            /* a symbol no word holds (box drawing, mathematics, arrows) */
  bool bad = false;             /* a control character or a byte without a character */
};

Class classify(uint32_t c) {
  Class k;
  if (c < 0x80) {
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') k.letter = Script::Latin;
    return k;
  }
  if (c < 0xA0 || c == 0xFFFD) k.bad = true;
  else if (c >= 0xC0 && c <= 0x24F && c != 0xD7 && c != 0xF7) k.letter = Script::Latin;
  else if (c == 0xAA || c == 0xBA || c == 0xB5 || (c >= 0x1E00 && c <= 0x1EFF)) k.letter = Script::Latin;
  else if (c >= 0x386 && c <= 0x3CE) k.letter = Script::Greek;
  else if (c >= 0x400 && c <= 0x4FF) k.letter = Script::Cyrillic;
  else if (c >= 0x5D0 && c <= 0x5EA) k.letter = Script::Hebrew;
  else if (c >= 0x621 && c <= 0x64A) k.letter = Script::Arabic;
  else if ((c >= 0x2190 && c <= 0x22FF) || (c >= 0x2300 && c <= 0x23FF) || (c >= 0x2500 && c <= 0x25FF) ||
           (c >= 0x2600 && c <= 0x26FF) || c == 0x2320 || c == 0x2321)
    k.sign = true;
  return k; /* otherwise punctuation, currency, fractions: neither for nor against */
}

/* The code points of valid UTF-8 (what a CodePage gives). */
std::vector<uint32_t> code_points(const std::string &s) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < s.size();) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    const size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    uint32_t c = n == 1 ? b : b & (0x3F >> (n - 1));
    for (size_t k = 1; k < n && i + k < s.size(); ++k) c = c << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(c);
    i += n;
  }
  return out;
}

struct Score {
  int64_t points = 0;
  uint64_t chars = 0, letters = 0, signs = 0, bad = 0;
};

void score_text(const std::string &utf8, Score &sc) {
  const std::vector<uint32_t> cps = code_points(utf8);
  std::vector<Class> cls;
  cls.reserve(cps.size());
  for (uint32_t c : cps) cls.push_back(classify(c));
  for (size_t i = 0; i < cps.size(); ++i) {
    if (cps[i] < 0x80) continue;
    ++sc.chars;
    const Class &k = cls[i];
    const Class none;
    const Class &prev = i > 0 ? cls[i - 1] : none;
    const Class &next = i + 1 < cls.size() ? cls[i + 1] : none;
    const bool beside_letter = prev.letter != Script::None || next.letter != Script::None;
    if (k.bad) {
      ++sc.bad;
      sc.points -= 3;
    } else if (k.sign) {
      ++sc.signs;
      sc.points -= beside_letter ? 2 : 1;
    } else if (k.letter != Script::None) {
      ++sc.letters;
      const bool mixed = (prev.letter != Script::None && prev.letter != k.letter) ||
                         (next.letter != Script::None && next.letter != k.letter);
      sc.points += mixed ? -1 : beside_letter ? 2 : 1;
    }
  }
}

struct Candidate {
  std::string name;
  Score score;
  std::string preview, all; /* the values shown; every value read, to find code pages that read alike */
  std::string same_as;
};

std::vector<std::string> split_list(const std::string &list) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    std::string item = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    pos = comma == std::string::npos ? list.size() + 1 : comma + 1;
    while (!item.empty() && item.back() == ' ') item.pop_back();
    while (!item.empty() && item.front() == ' ') item.erase(0, 1);
    if (!item.empty() && std::find(out.begin(), out.end(), item) == out.end()) out.push_back(item);
  }
  return out;
}

} // namespace

int run_guess_encoding(const std::vector<std::string> &args) {
  ParsedArgs p = parse_args(args, {{"candidates", 0, true}, {"records", 0, true}});
  if (p.help) {
    std::cout << kHelp;
    return 0;
  }
  const std::string path = one_table(p);
  uint64_t limit = 100000;
  if (p.has("records")) {
    const std::string r = p.get("records");
    bool ok = !r.empty() && r.size() <= 10;
    for (char c : r) ok = ok && std::isdigit(static_cast<unsigned char>(c));
    if (!ok) usage_error("--records needs a number, not '" + r + "'");
    limit = std::stoull(r);
  }
  const std::vector<std::string> names = split_list(p.get("candidates", kDefault));
  if (names.empty()) usage_error("--candidates names no code page");
  std::vector<std::unique_ptr<CodePage>> pages;
  std::vector<Candidate> cands;
  for (const auto &n : names) {
    try {
      pages.push_back(std::make_unique<CodePage>(n));
    } catch (const UsageError &) {
      if (p.has("candidates")) throw;
      continue; /* a code page this system's iconv lacks */
    }
    cands.push_back({n, {}, {}, {}, {}});
  }

  CodePage ascii("cp437"); /* the field names */
  Table t(path, CLA_REPAIR_KEYS | CLA_REPAIR_MEMO, ascii);
  std::vector<const FieldInfo *> text;
  for (const auto &f : t.fields)
    if ((f.type == CLA_TYPE_STRING || f.type == CLA_TYPE_PICT) && f.fits) text.push_back(&f);
  if (text.empty()) {
    std::cout << path << ": the table has no text fields\n";
    return 0;
  }

  /* The text values holding bytes above 127, each once. */
  std::vector<std::string> samples;
  std::map<std::string, bool> seen;
  std::map<std::string, uint64_t> by_field;
  uint64_t records = 0, values = 0, high = 0;
  SlotReader reader(t.pd, t.hdr().numrecs);
  uint32_t recno = 0;
  const uint8_t *slot = nullptr;
  while ((limit == 0 || records < limit) && reader.next(recno, slot)) {
    if (slot[0] & REC_DELETED) continue;
    ++records;
    for (const FieldInfo *f : text)
      for (uint32_t e = 0; e < f->count; ++e) {
        const uint8_t *v = slot + f->start + e * f->stride;
        size_t n = f->width;
        while (n > 0 && (v[n - 1] == ' ' || v[n - 1] == 0)) --n;
        ++values;
        if (!std::any_of(v, v + n, [](uint8_t b) { return b >= 0x80; })) continue;
        ++high;
        ++by_field[f->full];
        std::string s(reinterpret_cast<const char *>(v), n);
        if (samples.size() < kSamples && seen.emplace(s, true).second) samples.push_back(std::move(s));
      }
  }
  if (reader.error() != ERR_NONE)
    fail(path, "cannot read record " + std::to_string(reader.failed_at()), reader.error());
  t.close();

  if (samples.empty()) {
    std::cout << path << ": the text of " << group_digits(records) << " record" << (records == 1 ? "" : "s")
              << " is plain ASCII (no byte above 127): every code page reads it alike\n";
    return 0;
  }
  std::string fields;
  for (const auto &[f, n] : by_field) fields += (fields.empty() ? "" : ", ") + printable(f);
  std::cout << path << ": " << group_digits(high) << " of " << group_digits(values) << " text values in "
            << group_digits(records) << " record" << (records == 1 ? "" : "s") << " hold bytes above 127 (field"
            << (by_field.size() == 1 ? " " : "s ") << fields << ")\n\n";

  for (size_t i = 0; i < cands.size(); ++i) {
    Candidate &c = cands[i];
    for (size_t s = 0; s < samples.size(); ++s) {
      const std::string u = pages[i]->decode(reinterpret_cast<const uint8_t *>(samples[s].data()), samples[s].size());
      score_text(u, c.score);
      c.all += u;
      c.all += '\n';
      if (s < kShown) c.preview += (s ? " | " : "") + u;
    }
  }
  std::vector<size_t> order(cands.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto pct = [](const Score &s) { return s.chars ? static_cast<double>(s.points) / (2.0 * s.chars) : 0.0; };
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return pct(cands[a].score) > pct(cands[b].score); });
  for (size_t i = 0; i < order.size(); ++i)
    for (size_t j = 0; j < i; ++j)
      if (cands[order[j]].same_as.empty() && cands[order[j]].all == cands[order[i]].all) {
        cands[order[i]].same_as = cands[order[j]].name;
        break;
      }

  size_t w = 9;
  for (const auto &c : cands) w = std::max(w, c.name.size());
  std::cout << "RANK  " << std::string("CODE PAGE") << std::string(w - 9, ' ') << "  SCORE  PREVIEW\n";
  for (size_t r = 0; r < order.size(); ++r) {
    const Candidate &c = cands[order[r]];
    const long score = std::lround(100.0 * std::max(-1.0, pct(c.score)));
    std::string preview = c.same_as.empty() ? printable(c.preview) : "reads as " + c.same_as;
    size_t chars = 0, cut = preview.size();
    for (size_t k = 0; k < preview.size(); ++k)
      if ((static_cast<unsigned char>(preview[k]) & 0xC0) != 0x80 && ++chars > 60) {
        cut = k;
        break;
      }
    if (cut < preview.size()) preview = preview.substr(0, cut) + "...";
    std::string rank = std::to_string(r + 1), sc = std::to_string(score) + "%";
    std::cout << std::string(4 - std::min<size_t>(4, rank.size()), ' ') << rank << "  " << c.name
              << std::string(w - c.name.size(), ' ') << "  " << std::string(5 - std::min<size_t>(5, sc.size()), ' ')
              << sc << "  " << preview << "\n";
  }
  std::cout << "\nExport with the best: cla export " << path << " --encoding " << cands[order[0]].name << "\n";
  return 0;
}

} // namespace cla
