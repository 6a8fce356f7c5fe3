/*
** digest.h: a 64-bit digest of a record slot's field bytes. The sync keeps
** one per record in the target, beside the rows, and compares each slot of
** the data file with it to find what changed since the last round without
** reading the target. The digest is stored, so its value for given bytes
** must never change between versions or machines: words are read
** little-endian whatever the processor.
*/
#ifndef CLA_SYNC_DIGEST_H
#define CLA_SYNC_DIGEST_H

#include <cstddef>
#include <cstdint>

namespace cla::sync {

/* The digest of a live record's n field bytes: never 0, which stands for
** "no record in this slot". */
uint64_t slot_digest(const uint8_t *p, size_t n);

} // namespace cla::sync

#endif /* CLA_SYNC_DIGEST_H */
