/*
** values.h: the text forms of stored values. Exact where the format is
** exact: REAL as the shortest text that reads back to the same double,
** DECIMAL digit by digit (never through a double), dates and times through
** the engine's day and time numbers.
*/
#ifndef CLA_VALUES_H
#define CLA_VALUES_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace cla {

/* Shortest round-trip text of a finite double ("0.1", "-2", "1e+300"). */
void format_real(double v, std::string &out);

/*
** Packed decimal of len bytes: the first nibble is the sign (nonzero means
** negative), the 2*len - 1 nibbles after it are digits, most significant
** first, and the last `decdec` of them follow the point. Appends the value with leading zeros dropped and exactly `decdec` places
** ("-12.50", "0.007", "0"). False, with nothing appended, when a digit
** nibble is above 9.
*/
bool format_decimal(const uint8_t *p, size_t len, unsigned decdec, std::string &out);

/* A decimal with no places as a 64-bit integer; false when it has places,
** does not fit, or holds a bad digit. */
bool decimal_to_int64(const uint8_t *p, size_t len, unsigned decdec, int64_t &v);

/* The number of digits a decimal of len bytes is read with. */
unsigned decimal_digits(size_t len);

/* Day number as "YYYY-MM-DD"; false when it is outside the decodable range. */
bool format_date(int32_t day, std::string &out);
/* Time number as "HH:MM:SS.hh"; false when it does not decode. */
bool format_time(int32_t t, std::string &out);

/* Upper-case hexadecimal of n bytes. */
void format_hex(const uint8_t *p, size_t n, std::string &out);

/* Text for a terminal: control characters (C0, DEL and C1) of UTF-8 text
** as "\xNN", so a stored name can never move the cursor or change the
** terminal's state. */
std::string printable(const std::string &utf8);

/* "1,234,567" */
std::string group_digits(uint64_t v);

} // namespace cla

#endif /* CLA_VALUES_H */
