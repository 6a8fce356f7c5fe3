// A fresh temporary folder for one test; removed with everything in it when
// the object goes out of scope. path("x.dat") names a file inside it.
#pragma once
#include <map>
#include <string>

class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &dir() const { return dir_; }
  std::string path(const std::string &name) const { return dir_ + "/" + name; }

private:
  std::string dir_;
};

// Whole-file helpers for fixtures.
std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &bytes);
bool file_exists(const std::string &path);
// The table files of a folder by name, with their bytes (journals left out:
// the old programs write none, and a table compares by its own files).
std::map<std::string, std::string> table_files(const std::string &dir);
long file_size(const std::string &path);

// Makes `link` a symbolic link to `target` (a relative target is taken from
// the link's folder). "" when made, else why not: Windows grants it only
// with a privilege or in developer mode, and Wine reports success but makes
// nothing, so the link is looked for afterwards.
std::string make_symlink(const std::string &target, const std::string &link);

// Descriptors this process has open now (entries of /proc/self/fd, less the
// one used to list them; on Windows the files open in the engine's platform
// table): tests compare it before and after to find leaks.
int open_fd_count();
