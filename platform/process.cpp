#include "platform/process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/sync.h"

namespace plat {
namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

ExitInfo decode(int status) {
  ExitInfo e;
  if (WIFEXITED(status)) {
    e.exited = true;
    e.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    e.signalled = true;
    e.signal = WTERMSIG(status);
  }
  return e;
}

// The child's argument and environment words, made before fork.
struct ChildWords {
  std::vector<char*> argv;
  std::vector<std::string> env_strings;
  std::vector<char*> envp;

  explicit ChildWords(const ProcessOptions& options) {
    for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (char** e = environ; *e; ++e) {
      const char* eq = std::strchr(*e, '=');
      const std::string name = eq ? std::string(*e, static_cast<std::size_t>(eq - *e)) : *e;
      bool replaced = false;
      for (const auto& [k, v] : options.env) replaced = replaced || k == name;
      if (!replaced) env_strings.emplace_back(*e);
    }
    for (const auto& [k, v] : options.env) env_strings.push_back(k + "=" + v);
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
  }
};

}  // namespace

bool Process::start_on_terminal(const ProcessOptions& options) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    error_ = std::strerror(errno);
    if (master >= 0) ::close(master);
    return false;
  }
  char name[128];
  if (::ptsname_r(master, name, sizeof name) != 0) {
    error_ = std::strerror(errno);
    ::close(master);
    return false;
  }
  winsize ws{};
  ws.ws_row = 24;
  ws.ws_col = 80;
  ::ioctl(master, TIOCSWINSZ, &ws);
  ChildWords words(options);

  const pid_t pid = ::fork();
  if (pid < 0) {
    error_ = std::strerror(errno);
    ::close(master);
    return false;
  }
  if (pid == 0) {
    // A session of its own with the terminal as its controlling terminal,
    // as a login shell would give it.
    ::setsid();
    const int slave = ::open(name, O_RDWR);
    if (slave < 0) _exit(127);
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, STDIN_FILENO);
    ::dup2(slave, STDOUT_FILENO);
    ::dup2(slave, STDERR_FILENO);
    if (slave > STDERR_FILENO) ::close(slave);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) _exit(127);
    ::execve(words.argv[0], words.argv.data(), words.envp.data());
    _exit(127);
  }
  pid_ = pid;
  terminal_ = true;
  in_fd_ = master;
  out_fd_ = ::fcntl(master, F_DUPFD_CLOEXEC, 0);
  ::fcntl(out_fd_, F_SETFL, ::fcntl(out_fd_, F_GETFL) | O_NONBLOCK);
  return true;
}

Process::~Process() {
  if (pid_ > 0 && !ended_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  close_fd(in_fd_);
  close_fd(out_fd_);
}

bool Process::start(const ProcessOptions& options) {
  if (pid_ > 0 || options.argv.empty()) {
    error_ = pid_ > 0 ? "already started" : "no program given";
    return false;
  }
  if (options.terminal) return start_on_terminal(options);
  int in_pipe[2];
  int out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) {
    error_ = std::strerror(errno);
    return false;
  }
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    error_ = std::strerror(errno);
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return false;
  }
  // Everything the child needs is prepared before fork: after it, only
  // async-signal-safe calls are made.
  ChildWords words(options);

  const pid_t pid = ::fork();
  if (pid < 0) {
    error_ = std::strerror(errno);
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return false;
  }
  if (pid == 0) {
    ::dup2(in_pipe[0], STDIN_FILENO);
    ::dup2(out_pipe[1], STDOUT_FILENO);
    if (options.merge_stderr) ::dup2(out_pipe[1], STDERR_FILENO);
    // The child starts with no signal blocked, whatever this thread had.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) _exit(127);
    ::execve(words.argv[0], words.argv.data(), words.envp.data());
    _exit(127);
  }
  pid_ = pid;
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  in_fd_ = in_pipe[1];
  out_fd_ = out_pipe[0];
  ::fcntl(out_fd_, F_SETFL, ::fcntl(out_fd_, F_GETFL) | O_NONBLOCK);
  return true;
}

bool Process::write_input(const std::string& text) {
  if (in_fd_ < 0) return false;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t w = ::write(in_fd_, text.data() + done, text.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(w);
  }
  return true;
}

void Process::close_input() {
  if (terminal_) {
    // A terminal cannot be half closed: the end-of-input character at the
    // start of a line ends the input as a closed pipe would.
    write_input("\x04");
    return;
  }
  close_fd(in_fd_);
}

bool Process::read_some(int timeout_ms) {
  if (out_fd_ < 0) return false;
  pollfd p{out_fd_, POLLIN, 0};
  const int r = ::poll(&p, 1, timeout_ms);
  if (r <= 0) return false;
  char buf[4096];
  bool got = false;
  for (;;) {
    const ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n > 0) {
      output_.append(buf, static_cast<std::size_t>(n));
      got = true;
      continue;
    }
    // The child closed its output (on a terminal: EIO once the child and
    // everyone else has let go of it).
    if (n == 0 || (n < 0 && errno == EIO)) close_fd(out_fd_);
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  return got;
}

void Process::poll_output() { read_some(0); }

bool Process::wait_for_output(const std::string& text, std::uint32_t timeout_ms) {
  const std::uint64_t deadline = monotonic_ms() + static_cast<std::uint64_t>(timeout_ms);
  for (;;) {
    if (output_.find(text) != std::string::npos) return true;
    const std::uint64_t now = monotonic_ms();
    if (now >= deadline || out_fd_ < 0) {
      poll_output();
      return output_.find(text) != std::string::npos;
    }
    read_some(static_cast<int>(std::min<std::uint64_t>(deadline - now, 50)));
  }
}

std::optional<ExitInfo> Process::wait(std::uint32_t timeout_ms) {
  if (ended_) return ended_;
  if (pid_ <= 0) return std::nullopt;
  const std::uint64_t deadline = monotonic_ms() + static_cast<std::uint64_t>(timeout_ms);
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      ended_ = decode(status);
      while (read_some(0)) {
      }
      return ended_;
    }
    if (monotonic_ms() >= deadline) return std::nullopt;
    if (!read_some(10)) sleep_ms(5);
  }
}

bool Process::send_signal(int sig) { return pid_ > 0 && !ended_ && ::kill(pid_, sig) == 0; }

}  // namespace plat
