/*
** filters.h: value filters of the object layer. Free functions that convert
** single values between their forms in CLA records (packed decimal digits,
** blank-padded text, day and time numbers) and native ones. None of them
** touches a file or the engine, and none reports an error.
*/
#ifndef CLA_FILTERS_H
#define CLA_FILTERS_H

#include <cstdint>
#include <ctime>

/*
** Packed decimal of n digits (1..17), m of them after the point, in n/2 + 1
** bytes; two nibbles per byte, high nibble first:
**   odd n:  sign, d1, d2, ... dn
**   even n: filler (0), sign, d1, ... dn
** Sign nibble 0 means not negative, any other value negative (1 is written).
** 123.45 with n = 5, m = 2 is 01 23 45; -123.4 with n = 4, m = 1 is 01 12 34.
*/
#define CLA_DEC_MAX_DIGITS 17

/* The value held by the packed decimal at d; 0 when n is 0 or above 17. */
double Dec2Double(const unsigned char *d, unsigned char n, unsigned char m);
/* Writes x into d as a packed decimal and returns d. A value that cannot be
** held (more significant digits than n after rounding to m decimals, not a
** finite number, m above n, n above 17) is written as n/2 + 1 zero bytes;
** n = 0 writes nothing. */
unsigned char *Double2Dec(unsigned char *d, unsigned char n, unsigned char m, double x);

/* cstr (len + 1 bytes) = the len-byte padded text clastr without its trailing
** blanks and zero bytes, terminated; returns cstr. */
char *Clip(char *cstr, const char *clastr, uint16_t len);
/* clastr = the terminated text cstr left-aligned, cut or blank-padded to
** exactly len bytes, no terminator; returns clastr. */
char *UnClip(const char *cstr, char *clastr, uint16_t len);

/* Upper-cases the terminated text bf in place: ASCII a..z and the lower-case
** Cyrillic letters of code page 866 (0xA0..0xAF -> 0x80..0x8F,
** 0xE0..0xEF -> 0x90..0x9F). Returns bf. */
unsigned char *RusUpr(unsigned char *bf);

/* Hundredths of a second since midnight of the time of day in t (32-bit
** arithmetic, no +1 offset of the stored time numbers). */
uint32_t Tm2Time(const std::tm *t);
/* Day number (day 61730 = 1 January 1970) of the local date in t; t is
** normalised in place like mktime does. */
uint32_t Tm2Date(std::tm *t);
/* Broken-down UTC time of day number d plus tt hundredths; points at the
** C library's own record, overwritten by the next such call. */
std::tm *WORD2Tm(uint32_t d, uint32_t tt);
/* Day number of the current local date, hundredths of the local time. */
uint32_t Today();
uint32_t Clock();

#endif /* CLA_FILTERS_H */
