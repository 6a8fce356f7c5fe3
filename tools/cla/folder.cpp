/*
** folder.cpp: the tables of a folder (see folder.h).
*/
#include "folder.h"

#include "cla_errors.h"
#include "sys.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace cla {

namespace {

// Finds the tables of a folder and puts them in place of folder arguments. tables_in_folder sorts
// the bare names, joins each to the folder and keeps the regular files ending in .dat;
// expand_folders calls it for each folder and passes other arguments through unchecked, in their
// order. data_file_name wants at least five characters, so ".dat" alone is no table, and folds
// only A to Z, whatever the locale.
bool data_file_name(const std::string &n) {
  if (n.size() < 5) return false;
  std::string ext = n.substr(n.size() - 4);
  for (auto &c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return ext == ".dat";
}

} // namespace

// Either slash at the end of dir serves as the separator: "data/" and "a.dat" give "data/a.dat".
std::string join_path(const std::string &dir, const std::string &name) {
  if (dir.empty()) return name;
  const char last = dir.back();
  return last == '/' || last == '\\' ? dir + name : dir + "/" + name;
}

std::vector<std::string> tables_in_folder(const std::string &dir) {
  std::vector<std::string> names;
  if (!sys::list_folder(dir, names))
    throw Failure("cla " + g_command + ": " + dir + ": cannot read the folder: " + std::strerror(errno));
  std::sort(names.begin(), names.end());
  std::vector<std::string> tables;
  for (const auto &n : names) {
    const std::string path = join_path(dir, n);
    if (data_file_name(n) && sys::is_regular_file(path)) tables.push_back(path);
  }
  return tables;
}

std::vector<std::string> expand_folders(const std::vector<std::string> &args) {
  std::vector<std::string> out;
  for (const auto &a : args) {
    if (!sys::is_folder(a)) {
      out.push_back(a);
      continue;
    }
    std::vector<std::string> t = tables_in_folder(a);
    if (t.empty()) throw Failure("cla " + g_command + ": " + a + ": the folder holds no table (no .dat file)");
    out.insert(out.end(), t.begin(), t.end());
  }
  return out;
}

} // namespace cla
