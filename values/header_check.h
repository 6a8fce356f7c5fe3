/*
** header_check.h: whether a data file's header area agrees with itself.
** The engine opens any header whose signature and length are right, and
** builds key values from wherever the field descriptors point: one wrong
** byte (a field's offset moved onto another field, a key part reaching past
** its field) makes every key value built from it wrong, and a rebuild then
** writes those wrong values over the one good copy of the key. So the
** header is checked first, and each finding names the check, the value
** found and the byte it was found at.
*/
#ifndef CLA_HEADER_CHECK_H
#define CLA_HEADER_CHECK_H

#include <cstdint>
#include <string>
#include <vector>

namespace cla {

/* The findings on the header area `area` (the file's first bytes, as many
** as could be read, at most its header area); empty when it is sound. A key
** file whose values are not as long as its key's is the key file's
** finding, not the header's: 'cla check' reports it with the key. */
std::vector<std::string> check_header(const std::string &area);

/* The first bytes of the data file `path` through the platform table (a
** regular file only, opened for reading without blocking): its header area
** when the header says how long that is and the file holds it, else as
** much of the first 65534 bytes as there is. False, with the reason in
** *why, when the file cannot be read at all. *size: the file's length. */
bool read_header_area(const std::string &path, std::string *area, uint32_t *size, std::string *why);

/* A dump of what can be read of a header area, damaged or not: the 85
** header values by byte, then every field descriptor, key section and
** component, picture and array section that lies inside what was read,
** each with its byte, and last the findings of check_header. */
std::string dump_header(const std::string &area, uint32_t file_size);

} // namespace cla

#endif /* CLA_HEADER_CHECK_H */
