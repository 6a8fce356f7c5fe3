/*
** folder.h: the tables of a folder. A table is known by its data file,
** a regular file whose name ends in ".dat" in any case (DOS and Windows
** write "ORDERS.DAT"); its key and memo files come along with it.
*/
#ifndef CLA_FOLDER_H
#define CLA_FOLDER_H

#include <string>
#include <vector>

namespace cla {

/* The data files in folder `dir`, as paths under it, in name order; a
** Failure when the folder cannot be read. */
std::vector<std::string> tables_in_folder(const std::string &dir);

/* The arguments with each folder replaced by its tables; a Failure for a
** folder that holds none. */
std::vector<std::string> expand_folders(const std::vector<std::string> &args);

/* `dir` and `name` joined by one separator. */
std::string join_path(const std::string &dir, const std::string &name);

} // namespace cla

#endif /* CLA_FOLDER_H */
