/*
 * Starts a program directly, without a shell, and returns its whole output and exit status. On
 * Windows the three standard streams are files, read back after the process ends. Elsewhere they
 * are pipes, and one poll loop feeds the input while draining both outputs, so neither side waits
 * on a full pipe; the child is reaped only after that loop. Two small helpers for tests that
 * compare tool output or load the extension follow at the end.
 */
#include "run_tool.h"

#ifdef _WIN32
/* Windows: the program's standard input, output and error are files in a
** fresh folder, so nothing can deadlock whatever the program prints, and
** the arguments are quoted the way the C runtime splits them again. */
#include "cla_host.h"
#include "tempdir.h"

#include <windows.h>

#include <stdexcept>

namespace {

// Backslashes are special only in front of a quote, so they are counted and written once the next
// character is known.
std::wstring quote(const std::wstring &a) {
  if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos) return a;
  std::wstring q = L"\"";
  size_t slashes = 0;
  for (wchar_t c : a) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    // Doubled, plus one to escape the quote itself: two backslashes and a quote become five
    // backslashes and a quote.
    if (c == L'"') q.append(slashes * 2 + 1, L'\\');
    else q.append(slashes, L'\\');
    slashes = 0;
    q += c;
  }
  // The closing quote comes next, so trailing backslashes are doubled or they would escape it.
  q.append(slashes * 2, L'\\');
  return q + L"\"";
}

HANDLE inheritable(const std::string &path, bool write) {
  // The TRUE makes the handle inheritable; the child could not use it as a standard stream
  // otherwise.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE h = CreateFileW(cla_wide_path(path.c_str()).c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, write ? CREATE_ALWAYS : OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + path);
  return h;
}

} // namespace

ToolResult run_tool(const std::string &exe, const std::vector<std::string> &args,
                    const std::string &input, const std::string &cwd) {
  TempDir io;
  write_file(io.path("in"), input);
  std::wstring cmd = quote(cla_wide_path(exe.c_str()));
  for (const auto &a : args) {
    std::wstring w;
    cla_utf8_to_wide(a.c_str(), &w);
    cmd += L" " + quote(w);
  }
  HANDLE in = inheritable(io.path("in"), false), out = inheritable(io.path("out"), true),
         err = inheritable(io.path("err"), true);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = out;
  si.hStdError = err;
  PROCESS_INFORMATION pi{};
  std::wstring dir = cwd.empty() ? std::wstring() : cla_wide_path(cwd.c_str());
  BOOL started = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                dir.empty() ? nullptr : dir.c_str(), &si, &pi);
  // The child has its own copies by now. Closing before the check below frees these on failure
  // too.
  CloseHandle(in);
  CloseHandle(out);
  CloseHandle(err);
  if (!started) throw std::runtime_error("cannot start " + exe);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  // Keeps the low byte, to stay within 0..255: an exit code of 259 is returned as 3.
  return ToolResult{read_file(io.path("out")), read_file(io.path("err")), static_cast<int>(code & 0xFF)};
}

#else
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace {

void close_fd(int &fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

} // namespace

ToolResult run_tool(const std::string &exe, const std::vector<std::string> &args,
                    const std::string &input, const std::string &cwd) {
  // A child that stops reading its input early must not kill the test run.
  std::signal(SIGPIPE, SIG_IGN);

  int in[2], out[2], err[2];
  // O_CLOEXEC closes the child's spare pipe ends at exec. If it kept the write end of its own
  // input, it would never see end of file there.
  if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    throw std::runtime_error("pipe failed");
  }
  if (pipe2(err, O_CLOEXEC) != 0) {
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    throw std::runtime_error("pipe failed");
  }

  std::vector<std::string> argv_s;
  argv_s.push_back(exe);
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char *> argv;
  // Pointers are taken once argv_s is complete, since growing it could move the strings. All this
  // is done before fork() because allocating in the child is not async-signal-safe.
  for (auto &a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) {
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    // Child: only async-signal-safe calls from here on.
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    execv(exe.c_str(), argv.data());
    _exit(127);
  }

  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // With the child's ends closed here, reading gives end of file once the last writer is gone.
  int fin = in[1], fout = out[0], ferr = err[0];
  // A blocking write of a large input could stall here while the child is itself stuck on a full
  // output pipe.
  fcntl(fin, F_SETFL, O_NONBLOCK);
  // Nothing to send, so the child gets end of file at once.
  if (input.empty()) close_fd(fin);

  ToolResult r{"", "", -1};
  size_t sent = 0;
  char buf[65536];
  // Runs until both outputs end, whether or not all the input was taken.
  while (fout >= 0 || ferr >= 0) {
    pollfd p[3];
    int n = 0, iout = -1, ierr = -1, iin = -1;
    if (fout >= 0) { p[n] = {fout, POLLIN, 0}; iout = n++; }
    if (ferr >= 0) { p[n] = {ferr, POLLIN, 0}; ierr = n++; }
    if (fin >= 0) { p[n] = {fin, POLLOUT, 0}; iin = n++; }
    if (poll(p, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // An index of -1 means the descriptor was not polled this round. A hang-up still leads to a
    // read, as data may remain in the pipe; only a read of 0 or a real error closes it.
    auto drain = [&](int idx, int &fd, std::string &dst) {
      if (idx < 0 || !(p[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got > 0) dst.append(buf, static_cast<size_t>(got));
      else if (got == 0 || errno != EINTR) close_fd(fd);
    };
    drain(iout, fout, r.out);
    drain(ierr, ferr, r.err);
    if (iin >= 0 && (p[iin].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t put = ::write(fin, input.data() + sent, input.size() - sent);
      if (put > 0) sent += static_cast<size_t>(put);
      else if (put < 0 && errno != EAGAIN && errno != EINTR) close_fd(fin);
      // Closing after the last byte is what tells the child its input is complete.
      if (sent == input.size()) close_fd(fin);
    }
  }
  close_fd(fin);
  close_fd(fout);
  close_fd(ferr);

  int st = 0;
  // A signal may interrupt the wait, which is then simply repeated.
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // Adding 1000 keeps signals apart from exit codes: signal 9 gives 1009.
  if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
  else if (WIFSIGNALED(st)) r.status = 1000 + WTERMSIG(st);
  return r;
}

#endif

bool sanitized() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return true;
#endif
#endif
  return false;
}

std::string without_layout(std::string sql) {
  for (size_t at; (at = sql.find(" /* cla ")) != std::string::npos;) {
    const size_t end = sql.find(" */", at + 8);
    // An unclosed comment stays as it is; going on would find the same one forever.
    if (end == std::string::npos) break;
    sql.erase(at, end + 3 - at);
  }
  return sql;
}
