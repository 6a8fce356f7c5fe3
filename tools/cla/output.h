/*
** output.h: where an export goes. Standard output, or a named file that is
** written under a temporary name in the same folder and renamed into place
** only when the export is complete, so a failed export never leaves a
** half-written file behind or destroys the previous one.
*/
#ifndef CLA_OUTPUT_H
#define CLA_OUTPUT_H

#include <cstddef>
#include <string>

namespace cla {

/* A temporary file beside `final_path`, created exclusively; removed by
** the destructor unless commit() moved it into place. */
class TempFile {
public:
  explicit TempFile(const std::string &final_path);
  ~TempFile();
  TempFile(const TempFile &) = delete;
  TempFile &operator=(const TempFile &) = delete;

  const std::string &path() const { return tmp_; }
  int fd() const { return fd_; }
  /* Flushes the file to disk, closes it and renames it over the final
  ** name; a Failure when any step fails. */
  void commit();
  /* Closes the descriptor (the file stays until commit or destruction). */
  void close_fd();

private:
  std::string final_, tmp_;
  int fd_ = -1;
  bool done_ = false;
};

/* Buffered text output to standard output or a TempFile. */
class Output {
public:
  /* Empty or "-": standard output. */
  explicit Output(const std::string &path);
  ~Output();

  void write(const char *p, size_t n) {
    buf_.append(p, n);
    if (buf_.size() >= kFlushAt) flush();
  }
  void write(const std::string &s) { write(s.data(), s.size()); }
  std::string &buffer() { return buf_; } /* append, then call maybe_flush */
  void maybe_flush() {
    if (buf_.size() >= kFlushAt) flush();
  }
  void flush();
  /* Everything written: flushes and moves a file into place. */
  void finish();

private:
  static constexpr size_t kFlushAt = 256 * 1024;
  std::string buf_;
  TempFile *file_ = nullptr;
};

/* Temporary files to remove when the command is interrupted (SIGINT,
** SIGTERM, SIGHUP): a half-written export or key file never stays behind. */
void remove_on_signal(const std::string &path);
void keep_on_signal(const std::string &path);

/* The folder part of a path, "." when there is none. */
std::string folder_of(const std::string &path);
/* Makes a rename in `folder` durable. */
void sync_folder(const std::string &folder);

} // namespace cla

#endif /* CLA_OUTPUT_H */
