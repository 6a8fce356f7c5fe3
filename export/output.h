/*
** output.h: where an export goes. Standard output; a named file, written
** under a temporary name in the same folder and renamed into place only
** when the export is complete, so a failed export never leaves a
** half-written file behind or destroys the previous one (an existing file's
** owner and mode go to the new one); or a FIFO or character device (a
** terminal, /dev/null), written directly. A symbolic link to a regular
** file, a folder, a block device or a socket is refused.
*/
#ifndef CLA_OUTPUT_H
#define CLA_OUTPUT_H

#include <sys/stat.h>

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
  /* Gives the file the owner (where allowed) and mode of `old`, through
  ** its descriptor. */
  void take_owner_and_mode(const struct stat &old);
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
  int direct_ = -1; /* a FIFO or device written directly */
};

/* What a named output is: nothing yet, a regular file (its status in
** `st`), or a FIFO or character device to be written directly. Anything
** else is a Failure naming the path. */
enum class Target { New, Regular, Direct };
Target output_target(const std::string &path, struct stat &st);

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
