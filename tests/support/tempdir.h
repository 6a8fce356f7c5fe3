// A fresh temporary folder for one test; removed with everything in it when
// the object goes out of scope. path("x.dat") names a file inside it.
#pragma once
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
long file_size(const std::string &path);

// Descriptors this process has open now (entries of /proc/self/fd, less the
// one used to list them; on Windows the files open in the engine's platform
// table): tests compare it before and after to find leaks.
int open_fd_count();
