/*
** writers.cpp: the CSV and JSON-lines formats. CSV follows RFC 4180: a
** header row, CRLF line ends, and a field quoted (quotes doubled) when it
** holds a comma, a quote, CR or LF.
*/
#include "writers.h"

#include "json.h"
#include "output.h"
#include "values.h"

#include <cmath>

namespace cla {

namespace {

// A cell without special characters is copied as it is. Otherwise it is wrapped in quotes and each
// inner quote is doubled, so a"b becomes "a""b".
void csv_cell(std::string &out, std::string_view s, char delimiter) {
  // The closing 0 is needed because find_first_of reads the set as a C string.
  const char specials[] = {delimiter, '"', '\r', '\n', 0};
  bool quote = s.find_first_of(specials) != std::string_view::npos;
  if (!quote) {
    out.append(s.data(), s.size());
    return;
  }
  out += '"';
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

class CsvSink : public Sink {
public:
  CsvSink(Output &out, const CsvOptions &o) : out_(out), o_(o) {}

  void begin(const std::vector<OutField> &fields) override {
    if (!o_.header) return;
    std::string &b = out_.buffer();
    bool first = true;
    // One name per entry of `columns`, so a field with several columns gets several header cells;
    // the values of a row must arrive in this same order to line up with them.
    for (const auto &f : fields)
      for (const auto &c : f.columns) {
        if (!first) b += o_.delimiter;
        first = false;
        csv_cell(b, c, o_.delimiter);
      }
    b += o_.line_end;
    out_.maybe_flush();
  }
  void begin_row() override { first_ = true; }
  void begin_field(size_t) override {}
  void value(const Value &v) override {
    std::string &b = out_.buffer();
    if (!first_) b += o_.delimiter;
    first_ = false;
    switch (v.kind) {
    // The null text is quoted like any other cell if it holds the delimiter, a quote or a line
    // break.
    case Value::Null: csv_cell(b, o_.null, o_.delimiter); break;
    case Value::Int: b += std::to_string(v.i); break;
    case Value::Bool: b += v.i ? "true" : "false"; break;
    case Value::Real: format_real(v.d, b); break;
    case Value::Decimal: b.append(v.s.data(), v.s.size()); break;
    case Value::Text: csv_cell(b, v.s, o_.delimiter); break;
    case Value::Blob:
      format_hex(reinterpret_cast<const uint8_t *>(v.s.data()), v.s.size(), b);
      break;
    }
  }
  void end_row() override {
    out_.buffer() += o_.line_end;
    out_.maybe_flush();
  }
  void finish() override {}

private:
  Output &out_;
  CsvOptions o_;
  bool first_ = true;
};

// firsts_[0] tells whether the row's object still waits for its first field; each open array
// pushes one more such flag for its elements. begin_row() must come first, as it sets up that
// bottom entry.
class JsonlSink : public Sink {
public:
  explicit JsonlSink(Output &out) : out_(out) {}

  void begin(const std::vector<OutField> &fields) override {
    for (const auto &f : fields) {
      std::string k;
      json_string(k, f.name);
      // Keys are escaped once here, colon included, and begin_field() picks them by the field's
      // position in `fields`.
      keys_.push_back(k + ":");
    }
  }
  void begin_row() override {
    out_.buffer() += '{';
    firsts_.assign(1, true);
  }
  void begin_field(size_t index) override {
    std::string &b = out_.buffer();
    if (!firsts_[0]) b += ',';
    firsts_[0] = false;
    b += keys_[index];
    pending_ = true; /* the field's value comes next, no comma */
  }
  void open_array() override {
    // The comma belongs before the bracket, and must be settled while the back of firsts_ is still
    // the enclosing level.
    comma();
    out_.buffer() += '[';
    firsts_.push_back(true);
  }
  void close_array() override {
    firsts_.pop_back();
    out_.buffer() += ']';
  }
  void value(const Value &v) override {
    comma();
    std::string &b = out_.buffer();
    switch (v.kind) {
    case Value::Null: b += "null"; break;
    case Value::Int: b += std::to_string(v.i); break;
    case Value::Bool: b += v.i ? "true" : "false"; break;
    case Value::Real:
      if (std::isfinite(v.d))
        format_real(v.d, b);
      else
        b += "null"; /* JSON has no NaN or infinity */
      break;
    case Value::Decimal: b.append(v.s.data(), v.s.size()); break;
    case Value::Text: json_string(b, v.s); break;
    case Value::Blob: {
      std::string hex;
      format_hex(reinterpret_cast<const uint8_t *>(v.s.data()), v.s.size(), hex);
      json_string(b, hex);
      break;
    }
    }
  }
  void end_row() override {
    out_.buffer() += "}\n";
    out_.maybe_flush();
  }
  void finish() override {}

private:
  /* A comma before an array element other than the first. */
  void comma() {
    // The first value or bracket after a key uses up pending_. For field a holding 1 and 2,
    // open_array() clears it and pushes true, 1 gets no comma and 2 does, giving "a":[1,2].
    if (pending_) {
      pending_ = false;
      return;
    }
    // With one entry no array is open, and begin_field() has already written the comma between
    // fields.
    if (firsts_.size() > 1) {
      if (!firsts_.back()) out_.buffer() += ',';
      firsts_.back() = false;
    }
  }

  Output &out_;
  std::vector<std::string> keys_;
  std::vector<bool> firsts_;
  bool pending_ = false;
};

} // namespace

// The sink copies the options, so a temporary will do, but keeps a reference to `out`, which must
// outlive it.
std::unique_ptr<Sink> make_csv_sink(Output &out, const CsvOptions &o) { return std::make_unique<CsvSink>(out, o); }
std::unique_ptr<Sink> make_jsonl_sink(Output &out) { return std::make_unique<JsonlSink>(out); }

} // namespace cla
