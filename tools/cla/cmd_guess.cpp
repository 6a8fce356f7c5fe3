/*
** cmd_guess.cpp: "cla guess-encoding", which code page a table's text is
** in. The header does not say; ASCII reads alike in every code page, so
** only the bytes above 127 tell. Each candidate decodes the text values
** that hold such bytes, and every character they become is scored by how
** text in a real language looks: a letter inside a word scores best, a
** letter of one script beside a letter of another (Cyrillic glued to
** Latin), a capital inside a word of small letters, a word no language
** spells (three accented Latin letters in a row, a Cyrillic or Greek word
** without vowels or with four consonants in a row), a box-drawing or mathematical sign inside a word, a control
** character or a byte the code page leaves unmapped score worst. The
** candidates are ranked by their score, each with the same values shown
** as it reads them.
*/
#include "cla_tool.h"
#include "cli.h"
#include "codepage.h"
#include "export_plan.h"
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
    "letters of two scripts glued together, a capital inside a word of small\n"
    "letters, words no language spells, control characters and bytes the code\n"
    "page has no character for count against it. Each line shows the same\n"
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
  int8_t upper = 0;             /* 1 upper case, -1 lower case, 0 neither */
  bool sign = false;            /* a symbol no word holds (box drawing, mathematics, arrows) */
  bool bad = false;             /* a control character or a byte without a character */
};

/* The case of a letter, for the common alphabets (0 where unknown). */
int8_t case_of(uint32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? 1 : c >= 'a' && c <= 'z' ? -1 : 0;
  if (c >= 0xC0 && c <= 0xDE) return 1;
  if (c >= 0xDF && c <= 0xFF) return -1;
  if (c >= 0x100 && c <= 0x17F) {
    /* pairs, upper case first, except where the alphabet's order shifts them */
    const bool odd_upper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (c == 0x138 || c == 0x149 || c == 0x17F) return -1;
    if (c == 0x178) return 1;
    return ((c & 1) != 0) == odd_upper ? 1 : -1;
  }
  if ((c >= 0x386 && c <= 0x38F) || (c >= 0x391 && c <= 0x3AB)) return 1;
  if (c >= 0x3AC && c <= 0x3CE) return -1;
  if (c >= 0x400 && c <= 0x42F) return 1;
  if (c >= 0x430 && c <= 0x45F) return -1;
  return 0;
}

Class classify(uint32_t c) {
  Class k;
  k.upper = case_of(c);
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

bool vowel(uint32_t c) {
  switch (c) {
  /* Cyrillic: а е и о у ы э ю я ё, і ї є, either case */
  case 0x430: case 0x435: case 0x438: case 0x43E: case 0x443: case 0x44B: case 0x44D: case 0x44E: case 0x44F:
  case 0x410: case 0x415: case 0x418: case 0x41E: case 0x423: case 0x42B: case 0x42D: case 0x42E: case 0x42F:
  case 0x451: case 0x401: case 0x456: case 0x406: case 0x457: case 0x407: case 0x454: case 0x404:
  /* Greek: α ε η ι ο υ ω with and without accents, either case */
  case 0x3B1: case 0x3B5: case 0x3B7: case 0x3B9: case 0x3BF: case 0x3C5: case 0x3C9:
  case 0x391: case 0x395: case 0x397: case 0x399: case 0x39F: case 0x3A5: case 0x3A9:
  case 0x3AC: case 0x3AD: case 0x3AE: case 0x3AF: case 0x3CC: case 0x3CD: case 0x3CE: case 0x390: case 0x3B0:
  case 0x3CA: case 0x3CB: case 0x386: case 0x388: case 0x389: case 0x38A: case 0x38C: case 0x38E: case 0x38F:
  case 0x3AA: case 0x3AB: return true;
  default: return false;
  }
}

/* Whether the letters [b, e) of one script read as a word: Latin words
** carry a few accented letters among plain ones, never three in a row;
** Cyrillic and Greek words have vowels, never four consonants in a row. */
bool plausible_word(const std::vector<uint32_t> &cps, const std::vector<Class> &cls, size_t b, size_t e) {
  if (cls[b].letter == Script::Latin) {
    size_t run = 0;
    for (size_t i = b; i < e; ++i)
      if ((run = cps[i] >= 0x80 ? run + 1 : 0) >= 3) return false;
    return true;
  }
  if (cls[b].letter != Script::Cyrillic && cls[b].letter != Script::Greek) return true;
  size_t consonants = 0, vowels = 0;
  for (size_t i = b; i < e; ++i) {
    const bool v = vowel(cps[i]);
    vowels += v;
    if ((consonants = v ? 0 : consonants + 1) >= 4) return false;
  }
  return vowels > 0 || e - b < 3;
}

void score_text(const std::string &utf8, Score &sc) {
  const std::vector<uint32_t> cps = code_points(utf8);
  std::vector<Class> cls;
  cls.reserve(cps.size());
  for (uint32_t c : cps) cls.push_back(classify(c));
  /* Each character's word: the run of letters of one script around it. */
  std::vector<char> good(cps.size(), 1);
  for (size_t b = 0; b < cps.size();) {
    size_t e = b + 1;
    if (cls[b].letter != Script::None)
      while (e < cps.size() && cls[e].letter == cls[b].letter) ++e;
    const bool ok = cls[b].letter == Script::None || plausible_word(cps, cls, b, e);
    for (size_t i = b; i < e; ++i) good[i] = ok;
    b = e;
  }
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
      /* Inside a word, a capital follows a small letter only in odd
      ** names, and a capital before a small letter starts the word. */
      const bool odd_case = prev.letter != Script::None && k.upper == 1 && (prev.upper == -1 || next.upper == -1);
      const bool mixed = odd_case || !good[i] || (prev.letter != Script::None && prev.letter != k.letter) ||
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

} // namespace

int run_guess_encoding(const std::vector<std::string> &args) {
  ParsedArgs p = parse_args(args, {{"candidates", 0, true}, {"records", 0, true}});
  if (p.help) {
    std::cout << kHelp;
    return 0;
  }
  const std::string path = one_table(p);
  const uint64_t limit = number_option(p, "records", 100000, 10);
  std::vector<std::string> names;
  for (const auto &n : split_list(p.get("candidates", kDefault)))
    if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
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
