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
#include <vector>

namespace cla::sync {

/* The digest of a live record's n field bytes: never 0, which stands for
** "no record in this slot". */
uint64_t slot_digest(const uint8_t *p, size_t n);

/* The target keeps digests in blocks: one row per kDigestBlock record
** numbers (block b holds records b * kDigestBlock to b * kDigestBlock +
** kDigestBlock - 1), each digest 8 bytes little-endian, 0 where it holds
** no record. A million records are 15,625 rows of 512 bytes rather than a
** million rows, and a round writes the blocks of the records it changed. */
constexpr uint32_t kDigestBlock = 64;
constexpr size_t kDigestBlockBytes = kDigestBlock * 8;

/* The stored block `blob` (n bytes: at most kDigestBlockBytes are used)
** into digests, grown to hold it. */
void unpack_block(std::vector<uint64_t> &digests, uint64_t block, const uint8_t *blob, size_t n);
/* The kDigestBlock digests of one block, as stored; false when the block
** holds no record. */
bool pack_block(const uint64_t *digests, uint8_t *blob);

} // namespace cla::sync

#endif /* CLA_SYNC_DIGEST_H */
