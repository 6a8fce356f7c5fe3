#include "tempdir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#ifdef _WIN32
#include "cla_io.h"

#include <windows.h>
#endif

#ifdef _WIN32
/* No mkdtemp: a random name, created only when it is new. Forward slashes,
** so that names built with '/' read the same on both systems. */
TempDir::TempDir() {
  // One generator serves the whole process, so successive folders draw different numbers. The
  // process id is mixed into the seed to keep parallel test runs apart.
  static std::mt19937_64 rng(std::random_device{}() ^ GetCurrentProcessId());
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto p = std::filesystem::temp_directory_path() / ("clatest." + std::to_string(rng() % 1000000000u));
    std::error_code ec;
    // Returns false when the folder already exists, so a name in use is passed over and another is
    // drawn.
    if (std::filesystem::create_directory(p, ec)) {
      dir_ = p.generic_string();
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}
#else
TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "clatest.XXXXXX").string();
  // mkdtemp replaces the X's in the buffer itself, so tmpl holds the real name afterwards.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
}
#endif

TempDir::~TempDir() {
  // With an error code, a failed removal is ignored; an exception leaving a destructor would end
  // the test program.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// A file that cannot be opened reads as "", the same as an empty one.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool file_exists(const std::string &path) { return std::filesystem::exists(path); }

std::map<std::string, std::string> table_files(const std::string &dir) {
  std::map<std::string, std::string> f;
  for (const auto &e : std::filesystem::directory_iterator(dir))
    if (e.is_regular_file() && e.path().extension() != ".jnl") f[e.path().filename().string()] = read_file(e.path().string());
  return f;
}

// Gives -1 when the size cannot be had, which tells a missing file from an empty one.
long file_size(const std::string &path) {
  std::error_code ec;
  auto n = std::filesystem::file_size(path, ec);
  return ec ? -1 : static_cast<long>(n);
}

#ifdef _WIN32
std::string make_symlink(const std::string &target, const std::string &link) {
  // The target is stored in the link as text, so its slashes are turned into backslashes
  // beforehand.
  std::wstring t = std::filesystem::path(target).make_preferred().wstring();
  std::wstring l = std::filesystem::path(link).make_preferred().wstring();
  if (!CreateSymbolicLinkW(l.c_str(), t.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
    return "CreateSymbolicLinkW failed with error " + std::to_string(GetLastError());
  DWORD a = GetFileAttributesW(l.c_str());
  if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_REPARSE_POINT))
    return "CreateSymbolicLinkW reported success but made no link (as Wine does)";
  return "";
}
#else
std::string make_symlink(const std::string &target, const std::string &link) {
  std::error_code ec;
  std::filesystem::create_symlink(target, link, ec);
  return ec ? ec.message() : "";
}
#endif

#ifdef _WIN32
/* Files the engine's platform table has open: its handles are small
** numbers, and only an open one has a length. */
int open_fd_count() {
  int n = 0;
  uint32_t len;
  for (int h = 3; h < 4096; ++h)
    if (io_host()->get_size(h, &len) == IO_OK) ++n;
  return n;
}
#else
int open_fd_count() {
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd");
       it != std::filesystem::directory_iterator(); ++it)
    ++n;
  return n - 1;
}
#endif
