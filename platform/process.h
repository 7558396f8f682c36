// Starting another program with its standard input and output on pipes: the
// tests run ktflash and ktsim as a technician would, and read what they print.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace plat {

struct ProcessOptions {
  std::vector<std::string> argv;  // argv[0] is the program's path
  std::string cwd;                // empty: the caller's
  // Variables added to (or replacing those of) the caller's environment.
  std::vector<std::pair<std::string, std::string>> env;
  bool merge_stderr = true;  // standard error goes to the same pipe as output
  // Run the child on a pseudo-terminal of its own (24 rows, 80 columns)
  // instead of pipes: its standard input, output and error are the
  // terminal, as when a technician starts it. What it writes (escape
  // sequences and the terminal's echo of the input included) is the
  // output; close_input() then types the end-of-input character.
  bool terminal = false;
};

// How a child ended.
struct ExitInfo {
  bool exited = false;  // ended by exit(); `code` holds the status
  int code = 0;
  bool signalled = false;  // ended by a signal; `signal` holds it
  int signal = 0;
};

class Process {
 public:
  Process() = default;
  ~Process();  // kills (SIGKILL) and reaps a child still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Starts the program. False (with a reason in error()) when it cannot.
  bool start(const ProcessOptions& options);

  // Writes to the child's standard input; false when the pipe is closed.
  bool write_input(const std::string& text);
  // Closes the child's standard input (it sees the end of input).
  void close_input();

  // Waits until the output read so far contains `text` or timeout_ms pass;
  // true when it does. Everything read stays in output().
  bool wait_for_output(const std::string& text, std::uint32_t timeout_ms);
  // Reads what is there now without waiting.
  void poll_output();
  const std::string& output() const { return output_; }

  // Waits up to timeout_ms for the child to end (reading its output
  // meanwhile). nullopt when it is still running.
  std::optional<ExitInfo> wait(std::uint32_t timeout_ms);
  bool send_signal(int sig);
  int pid() const { return pid_; }
  const std::string& error() const { return error_; }

 private:
  bool read_some(int timeout_ms);
  bool start_on_terminal(const ProcessOptions& options);
  int pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  std::string output_;
  std::string error_;
  std::optional<ExitInfo> ended_;
  bool terminal_ = false;
};

}  // namespace plat
