// The operator's console on a Linux terminal (or pipes, when run from a
// script): stdio for output, counted so that the cursor's place is known
// without asking the terminal; one small buffer over read(0) for all input;
// relative ANSI moves for the cursor; and signal threads for interruptions
// and report requests.
#include "platform/console.h"

#include "platform/console_text.h"
#include "platform/fd_util.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace plat {

namespace {

// ------------------------------------------------------------ terminal mode

// The terminal's own settings while a key is read in non-canonical mode, so
// that every way out (including an interruption) can put them back.
struct TerminalMode {
  std::mutex m;
  bool changed = false;  // guarded by m
  termios saved{};       // guarded by m
};

TerminalMode& terminal_mode() {
  static TerminalMode t;
  return t;
}

// Characters one at a time, no echo; Ctrl+C still interrupts (ISIG stays).
bool enter_key_mode(cc_t vmin) {
  TerminalMode& tm = terminal_mode();
  std::lock_guard<std::mutex> lk(tm.m);
  termios t{};
  if (::tcgetattr(STDIN_FILENO, &t) != 0) return false;
  if (!tm.changed) tm.saved = t;
  t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  t.c_cc[VMIN] = vmin;
  t.c_cc[VTIME] = 0;
  // TCSANOW, not TCSAFLUSH: keys typed ahead must not be thrown away.
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &t) != 0) return false;
  tm.changed = true;
  return true;
}

void leave_key_mode() {
  TerminalMode& tm = terminal_mode();
  std::lock_guard<std::mutex> lk(tm.m);
  if (!tm.changed) return;
  ::tcsetattr(STDIN_FILENO, TCSANOW, &tm.saved);
  tm.changed = false;
}

// Restores the terminal on scope exit.
struct KeyModeGuard {
  bool active;
  explicit KeyModeGuard(cc_t vmin) : active(enter_key_mode(vmin)) {}
  ~KeyModeGuard() {
    if (active) leave_key_mode();
  }
  KeyModeGuard(const KeyModeGuard&) = delete;
  KeyModeGuard& operator=(const KeyModeGuard&) = delete;
};

// ------------------------------------------------------------------- input

// Every input function reads standard input through this one buffer, so
// octets read ahead by one (a line, keys typed ahead) are there for the next.
struct Input {
  std::mutex m;
  std::string pending;            // guarded by m
  std::atomic<bool> ended{false};  // the last read() found the end of input
};

Input& input() {
  static Input in;
  return in;
}


void count_echo(std::string_view typed);

// Appends what one read() of standard input gives. >0 count, 0 end of
// input, -1 error.
long read_more(std::string& pending) {
  char tmp[256];
  for (;;) {
    const ssize_t r = ::read(STDIN_FILENO, tmp, sizeof tmp);
    if (r > 0) {
      pending.append(tmp, static_cast<std::size_t>(r));
      input().ended.store(false);
      count_echo(std::string_view(tmp, static_cast<std::size_t>(r)));
      return static_cast<long>(r);
    }
    if (r == 0) {
      input().ended.store(true);
      return 0;
    }
    if (errno != EINTR) {
      input().ended.store(true);  // unreadable input is as good as none
      return -1;
    }
  }
}

// ----------------------------------------------------------- control handler

struct Control {
  std::mutex m;
  std::function<void()> handler;  // guarded by m
  bool started = false;           // guarded by m
};

Control& control() {
  static Control c;
  return c;
}

// A waiting thread takes no signal but those it waits for: a signal the
// program handles elsewhere (the other waiting thread's) must not fall on
// it, where the default action would end the process.
void block_all_signals() {
  sigset_t all;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

void control_thread() {
  block_all_signals();
  const sigset_t set = detail::control_signal_set();
  for (;;) {
    int sig = 0;
    if (::sigwait(&set, &sig) != 0) continue;
    std::function<void()> h;
    {
      std::lock_guard<std::mutex> lk(control().m);
      h = control().handler;
    }
    if (h) h();
    leave_key_mode();
    std::fflush(stdout);
    // End the way the signal's default handling would, so that the parent
    // (a shell, a script) sees the process killed by that signal.
    ::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);  // not reached: the default action ends the process
  }
}

// The report request: its handler, run on a waiting thread of its own.
struct Report {
  std::mutex m;
  std::function<void()> handler;  // guarded by m
  bool started = false;           // guarded by m
};

Report& report() {
  static Report r;
  return r;
}

sigset_t report_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  return set;
}

void report_thread() {
  block_all_signals();
  const sigset_t set = report_signal_set();
  for (;;) {
    int sig = 0;
    if (::sigwait(&set, &sig) != 0) continue;
    std::function<void()> h;
    {
      std::lock_guard<std::mutex> lk(report().m);
      h = report().handler;
    }
    if (h) h();
  }
}

}  // namespace

// ------------------------------------------------------------------ output

bool con_utf8() {
  // The first of these that is set decides, as the C library's locale rules do.
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* v = ::getenv(name);
    if (v == nullptr || *v == '\0') continue;
    std::string s(v);
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s.find("utf-8") != std::string::npos || s.find("utf8") != std::string::npos;
  }
  return false;
}

namespace {

// ------------------------------------------------------------------ screen

// The terminal on standard output as it is at the moment of a write: its
// width and line-end handling are read each time, so a resized window or a
// changed setting counts from the next write on.
struct OutputTerminal {
  bool is_terminal = false;
  int width = 80;                // columns; 80 when the terminal does not say
  bool newline_returns = false;  // "\n" also goes back to column 0
};

OutputTerminal output_terminal() {
  OutputTerminal t;
  termios tio{};
  if (::tcgetattr(STDOUT_FILENO, &tio) != 0) return t;
  t.is_terminal = true;
  // The terminal's output processing turns "\n" into "\r\n" (ONLCR), or
  // treats it as doing a carriage return (ONLRET); raw output does neither.
  t.newline_returns = (tio.c_oflag & OPOST) != 0 && (tio.c_oflag & (ONLCR | ONLRET)) != 0;
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) t.width = ws.ws_col;
  return t;
}

// True when both descriptors are the same terminal device.
bool same_terminal(int a, int b) {
  struct stat sa {};
  struct stat sb {};
  return ::isatty(a) != 0 && ::isatty(b) != 0 && ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 &&
         S_ISCHR(sa.st_mode) && S_ISCHR(sb.st_mode) && sa.st_rdev == sb.st_rdev;
}

// Where the program's output has left the terminal's cursor, counted from
// what was written, so the terminal never has to be asked (an answer would
// have to be read from standard input, among the operator's keys).
// Rows are virtual: row 0 is the line the cursor was on when the program
// began, and every line the cursor has gone down since counts one, however
// far the screen has scrolled. A row kept by a caller thus names the same
// line of text for as long as that line is on the screen.
struct Screen {
  // Held across each write and its counting, so that the texts of two
  // threads are counted in the order they reach the terminal.
  std::mutex m;
  long long row = 0;  // guarded by m
  // The last row the cursor has reached: rows up to it exist (on the
  // screen, or scrolled off its top); after it there is nothing of ours.
  long long bottom = 0;  // guarded by m
  // Equals the width after a character in the last column, until the next
  // character wraps.
  int col = 0;  // guarded by m
};

Screen& screen() {
  static Screen s;
  return s;
}

// Callers hold rows as 16-bit numbers: the virtual row is reported modulo
// kRowCycle, and a row asked for is taken as the nearest virtual row with
// that number. Kept positions stay right for kRowCycle / 2 lines, and a
// caller's "row + 2" that overflows the 16 bits still names the row two
// lines down.
constexpr long long kRowCycle = 32768;

std::int16_t reported_row(long long row) {
  return static_cast<std::int16_t>(((row % kRowCycle) + kRowCycle) % kRowCycle);
}

long long virtual_row(const Screen& s, std::int16_t row) {
  long long d = ((row - s.row) % kRowCycle + kRowCycle) % kRowCycle;
  if (d >= kRowCycle / 2) d -= kRowCycle;
  return s.row + d;
}

void line_down(Screen& s) {
  ++s.row;
  s.bottom = std::max(s.bottom, s.row);
}

// Moves the counted cursor over `text` as the terminal moves its own:
// characters advance by their columns and wrap at the width, "\r", "\n",
// "\b" and "\t" act as on a terminal, other control characters and escape
// sequences take no room. Malformed UTF-8 takes a column per octet, as a
// terminal shows a replacement character for each.
void advance(Screen& s, std::string_view text, const OutputTerminal& t) {
  const int width = std::max(t.width, 1);
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0x1B) {
      // ESC [ parameters final, or ESC and one character.
      ++i;
      if (i < text.size() && text[i] == '[') {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) < 0x40 ||
                                   static_cast<unsigned char>(text[i]) > 0x7E)) {
          ++i;
        }
      }
      ++i;
      continue;
    }
    if (c < 0x20 || c == 0x7F) {
      switch (c) {
        case '\r':
          s.col = 0;
          break;
        case '\n':
          // A line feed ends a wrap that was waiting, as any cursor move does.
          s.col = std::min(s.col, width - 1);
          line_down(s);
          if (t.newline_returns) s.col = 0;
          break;
        case '\b':
          s.col = std::min(s.col, width - 1);
          if (s.col > 0) --s.col;
          break;
        case '\t':
          s.col = std::min((std::min(s.col, width - 1) / 8 + 1) * 8, width - 1);
          break;
        default:
          break;
      }
      ++i;
      continue;
    }
    std::size_t n = 1;
    int columns = 1;
    if (c >= 0x80) {
      std::uint32_t cp = 0;
      n = detail::utf8_sequence(text.substr(i), cp);
      if (n == 0) {
        n = 1;
      } else if (cp <= 0x9F) {
        columns = 0;  // a C1 control
      } else {
        columns = static_cast<int>(detail::code_point_columns(cp));
      }
    }
    if (columns > 0 && s.col + columns > width) {
      line_down(s);
      s.col = 0;
    }
    s.col += columns;
    i += n;
  }
}

void put(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// Program output to standard output, written and counted as one step.
void write_out(std::string_view text) {
  Screen& s = screen();
  std::lock_guard<std::mutex> lk(s.m);
  put(stdout, text);
  const OutputTerminal t = output_terminal();
  if (t.is_terminal) advance(s, text, t);
}

// A line typed on the terminal is echoed by the terminal itself, at the
// cursor: the echo moves the cursor as if the program had printed it.
void count_echo(std::string_view typed) {
  termios tio{};
  if (::tcgetattr(STDIN_FILENO, &tio) != 0) return;
  if ((tio.c_lflag & ICANON) == 0 || (tio.c_lflag & ECHO) == 0) return;
  if (!same_terminal(STDIN_FILENO, STDOUT_FILENO)) return;
  Screen& s = screen();
  std::lock_guard<std::mutex> lk(s.m);
  const OutputTerminal t = output_terminal();
  if (t.is_terminal) advance(s, typed, t);
}

std::string csi(long long n, char final) {
  return "\x1b[" + std::to_string(n) + final;
}

// Appends the moves from the cursor's row to `target`: ESC [ n A / B over
// rows that are on the screen, and a line end for each row never reached,
// which scrolls the screen when the cursor is on its last row (a move down
// would stop there). The column is left to the caller.
void move_to_row(Screen& s, long long target, std::string& out) {
  if (target < s.row) {
    out += csi(s.row - target, 'A');
  } else if (target > s.row) {
    const long long on_screen = std::min(target, s.bottom) - s.row;
    if (on_screen > 0) out += csi(on_screen, 'B');
    for (long long r = std::max(s.row, s.bottom); r < target; ++r) out += '\n';
    s.bottom = std::max(s.bottom, target);
  }
  s.row = target;
}

}  // namespace

void con_print(const char* fmt, ...) {
  char small[256];
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  va_copy(again, ap);
  const int n = std::vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  std::string text;
  if (n > 0 && static_cast<std::size_t>(n) < sizeof small) {
    text.assign(small, static_cast<std::size_t>(n));
  } else if (n > 0) {
    text.resize(static_cast<std::size_t>(n));
    std::vsnprintf(text.data(), text.size() + 1, fmt, again);
  }
  va_end(again);
  write_out(text);
}

void con_write(const std::string& s) { write_out(s); }

void con_write_error(const std::string& s) {
  Screen& scr = screen();
  std::lock_guard<std::mutex> lk(scr.m);
  std::fflush(stdout);
  put(stderr, s);
  if (!same_terminal(STDERR_FILENO, STDOUT_FILENO)) return;
  const OutputTerminal t = output_terminal();
  if (t.is_terminal) advance(scr, s, t);
}

bool con_stdout_is_terminal() { return ::isatty(STDOUT_FILENO) != 0; }
bool con_stdin_is_terminal() { return ::isatty(STDIN_FILENO) != 0; }

// ------------------------------------------------------------------- input

bool con_input_ended() { return input().ended.load(); }

std::optional<long> con_read_number() {
  Input& in = input();
  std::lock_guard<std::mutex> lk(in.m);
  return detail::read_number_line(in.pending, &read_more);
}

std::optional<std::string> con_read_line() {
  Input& in = input();
  std::lock_guard<std::mutex> lk(in.m);
  return detail::read_line(in.pending, &read_more);
}

int con_get_key() {
  Input& in = input();
  std::lock_guard<std::mutex> lk(in.m);
  if (in.pending.empty()) {
    long r = 0;
    if (con_stdin_is_terminal()) {
      KeyModeGuard mode(1);
      r = read_more(in.pending);
    } else {
      r = read_more(in.pending);
    }
    if (r <= 0) return -1;
  }
  const auto key = static_cast<unsigned char>(in.pending.front());
  in.pending.erase(0, 1);
  return key;
}

// ------------------------------------------------------------------ cursor

namespace {
std::recursive_mutex& session_mutex() {
  static std::recursive_mutex m;
  return m;
}
}  // namespace

void con_lock() { session_mutex().lock(); }
void con_unlock() { session_mutex().unlock(); }

ConsolePos con_get_cursor() {
  if (!con_stdin_is_terminal() || !con_stdout_is_terminal()) return {};
  Screen& s = screen();
  std::lock_guard<std::mutex> lk(s.m);
  const OutputTerminal t = output_terminal();
  const int col = std::min({s.col, t.width - 1, static_cast<int>(INT16_MAX)});
  return ConsolePos{static_cast<std::int16_t>(col), reported_row(s.row)};
}

bool con_set_cursor(ConsolePos p) {
  if (p.col < 0) return false;
  Screen& s = screen();
  std::lock_guard<std::mutex> lk(s.m);
  const OutputTerminal t = output_terminal();
  if (!t.is_terminal) return false;
  std::string out;
  move_to_row(s, virtual_row(s, p.row), out);
  s.col = std::min(static_cast<int>(p.col), t.width - 1);
  out += csi(s.col + 1, 'G');
  put(stdout, out);
  return true;
}

bool con_clear_row(std::int16_t row) {
  Screen& s = screen();
  std::lock_guard<std::mutex> lk(s.m);
  const OutputTerminal t = output_terminal();
  if (!t.is_terminal) return false;
  const long long target = virtual_row(s, row);
  // A row the cursor never reached holds nothing of ours; going there
  // would scroll the screen instead.
  if (target > s.bottom) return true;
  const long long back = s.row;
  const int col = std::min(s.col, t.width - 1);
  std::string out;
  move_to_row(s, target, out);
  out += "\x1b[2K";
  move_to_row(s, back, out);
  // Up and down moves keep the column; setting it all the same leaves no
  // doubt after a character in the last column, whose wrap terminals end
  // in different ways.
  s.col = col;
  out += csi(col + 1, 'G');
  put(stdout, out);
  return true;
}

// --------------------------------------------------------- control handler

void con_install_control_handler(std::function<void()> handler) {
  Control& c = control();
  std::lock_guard<std::mutex> lk(c.m);
  c.handler = std::move(handler);
  if (c.started) return;
  // Blocked here, the signals stay blocked in every thread created from
  // this one afterwards; the waiting thread inherits the mask too.
  const sigset_t set = detail::control_signal_set();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  try {
    std::thread(control_thread).detach();
    c.started = true;
  } catch (const std::system_error&) {
    // No thread: let the signals act as before rather than swallow them.
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
}

bool con_install_report_handler(std::function<void()> handler) {
  Report& r = report();
  std::lock_guard<std::mutex> lk(r.m);
  r.handler = std::move(handler);
  if (r.started) return true;
  const sigset_t set = report_signal_set();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  try {
    std::thread(report_thread).detach();
    r.started = true;
  } catch (const std::system_error&) {
    // No thread to take it: the signal keeps its default action.
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return false;
  }
  return true;
}

}  // namespace plat
