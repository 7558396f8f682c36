// The operator's console on a Linux terminal (or pipes, when run from a
// script): stdio for output, one small buffer over read(0) for all input,
// ANSI sequences for the cursor, and a signal thread for interruptions.
#include "platform/console.h"

#include "platform/fd_util.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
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

#include <poll.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

namespace plat {

namespace {

// ------------------------------------------------------------ terminal mode

// The terminal's own settings while a key or a cursor report is read in
// non-canonical mode, so that every way out (including an interruption)
// can put them back.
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
// octets read ahead by one (a line, an escape sequence, keys typed while a
// cursor report was awaited) are there for the next.
struct Input {
  std::mutex m;
  std::string pending;            // guarded by m
  std::atomic<bool> ended{false};  // the last read() found the end of input
};

Input& input() {
  static Input in;
  return in;
}

constexpr std::size_t kMaxLine = 4096;  // longer lines keep their first part

// Appends what one read() of standard input gives. >0 count, 0 end of
// input, -1 error.
long read_more(std::string& pending) {
  char tmp[256];
  for (;;) {
    const ssize_t r = ::read(STDIN_FILENO, tmp, sizeof tmp);
    if (r > 0) {
      pending.append(tmp, static_cast<std::size_t>(r));
      input().ended.store(false);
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

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Finds ESC [ row ; col R in `s`. On success removes it from `s`.
bool take_cursor_report(std::string& s, long* row, long* col) {
  for (std::size_t start = s.find('\x1b'); start != std::string::npos;
       start = s.find('\x1b', start + 1)) {
    std::size_t i = start + 1;
    if (i >= s.size() || s[i] != '[') continue;
    ++i;
    long v[2] = {0, 0};
    bool ok = true;
    for (int k = 0; k < 2 && ok; ++k) {
      const std::size_t digits_start = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - digits_start < 6) {
        v[k] = v[k] * 10 + (s[i] - '0');
        ++i;
      }
      if (i == digits_start || i >= s.size()) {
        ok = false;
        break;
      }
      const char want = k == 0 ? ';' : 'R';
      if (s[i] != want) ok = false;
      ++i;
    }
    if (!ok) continue;
    *row = v[0];
    *col = v[1];
    s.erase(start, i - start);
    return true;
  }
  return false;
}

std::int16_t to_cell(long one_based) {
  if (one_based < 1) return 0;
  if (one_based - 1 > INT16_MAX) return INT16_MAX;
  return static_cast<std::int16_t>(one_based - 1);
}

void put_raw(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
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

void control_thread() {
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

}  // namespace

// ------------------------------------------------------------------ output

void con_print(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stdout, fmt, ap);
  va_end(ap);
  std::fflush(stdout);
}

void con_write(const std::string& s) { put_raw(s); }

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

// Columns a code point takes: 2 for the wide East Asian blocks, 0 for
// combining marks, 1 otherwise. Enough to keep a table straight for the
// texts a controller can hold; not a full Unicode width table.
std::size_t code_point_columns(std::uint32_t cp) {
  if ((cp >= 0x0300 && cp <= 0x036F) || (cp >= 0x200B && cp <= 0x200F) ||
      (cp >= 0xFE00 && cp <= 0xFE0F)) {
    return 0;
  }
  if ((cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) ||
      (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
      (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
      (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp <= 0x1F64F) ||
      (cp >= 0x1F900 && cp <= 0x1F9FF) || (cp >= 0x20000 && cp <= 0x3FFFD)) {
    return 2;
  }
  return 1;
}

// Length of the well-formed UTF-8 sequence at the start of `s` and its code
// point, or 0 when it is malformed (a stray continuation octet, a sequence
// cut short, an overlong form, a surrogate, beyond U+10FFFF).
std::size_t utf8_sequence(std::string_view s, std::uint32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t n = 0;
  std::uint32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    cp = b0 & 0x1Fu;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    cp = b0 & 0x0Fu;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    cp = b0 & 0x07u;
    min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0u) != 0x80u) return 0;
    cp = (cp << 6) | (b & 0x3Fu);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

PrintableText con_printable(std::string_view raw, bool utf8) {
  PrintableText out;
  out.text.reserve(raw.size());
  std::size_t i = 0;
  while (i < raw.size()) {
    const auto c = static_cast<unsigned char>(raw[i]);
    if (c < 0x80) {
      out.text += (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
      ++out.columns;
      ++i;
      continue;
    }
    std::uint32_t cp = 0;
    const std::size_t n = utf8 ? utf8_sequence(raw.substr(i), cp) : 0;
    if (n == 0 || (cp >= 0x80 && cp <= 0x9F)) {
      // Malformed, a C1 control, or any high octet on a console that would
      // show it through some other code page.
      out.text += '?';
      ++out.columns;
      i += (n == 0) ? 1 : n;
      continue;
    }
    out.text.append(raw.substr(i, n));
    out.columns += code_point_columns(cp);
    i += n;
  }
  return out;
}

PrintableText con_printable(std::string_view raw) { return con_printable(raw, con_utf8()); }

std::string con_right_aligned(std::string_view raw, std::size_t width) {
  PrintableText p = con_printable(raw);
  if (p.columns >= width) return std::move(p.text);
  return std::string(width - p.columns, ' ') + p.text;
}

bool con_stdout_is_terminal() { return ::isatty(STDOUT_FILENO) != 0; }
bool con_stdin_is_terminal() { return ::isatty(STDIN_FILENO) != 0; }

// ------------------------------------------------------------------- input

std::optional<long> parse_number_line(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && is_blank(line[i])) ++i;
  bool negative = false;
  if (i < line.size() && (line[i] == '+' || line[i] == '-')) {
    negative = line[i] == '-';
    ++i;
  }
  const std::size_t digits = i;
  long long value = 0;
  bool too_big = false;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
    if (!too_big) {
      value = value * 10 + (line[i] - '0');
      if (value > static_cast<long long>(INT_MAX) + 1) too_big = true;
    }
    ++i;
  }
  if (i == digits || too_big) return std::nullopt;
  if (negative) value = -value;
  if (value < INT_MIN || value > INT_MAX) return std::nullopt;
  return static_cast<long>(value);
}

bool con_input_ended() { return input().ended.load(); }

std::optional<long> con_read_number() {
  Input& in = input();
  std::lock_guard<std::mutex> lk(in.m);
  std::string line;
  for (;;) {
    // Take the line from what is buffered; keep only its first kMaxLine
    // octets, but consume it all.
    const std::size_t nl = in.pending.find('\n');
    const std::size_t take = nl == std::string::npos ? in.pending.size() : nl;
    if (line.size() < kMaxLine) line.append(in.pending, 0, std::min(take, kMaxLine - line.size()));
    in.pending.erase(0, nl == std::string::npos ? take : nl + 1);
    if (nl != std::string::npos) return parse_number_line(line);
    const long r = read_more(in.pending);
    if (r <= 0) {
      // Input has ended: a last line without its line end still counts.
      if (r == 0 && !line.empty()) return parse_number_line(line);
      return std::nullopt;
    }
  }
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
  Input& in = input();
  std::lock_guard<std::mutex> lk(in.m);
  KeyModeGuard mode(0);
  if (!mode.active) return {};
  put_raw("\x1b[6n");

  std::string got;
  long row = 0;
  long col = 0;
  bool found = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (!found) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{STDIN_FILENO, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    // Not read_more(): in this mode a read of 0 means "nothing yet", not
    // the end of input.
    char tmp[64];
    const ssize_t n = ::read(STDIN_FILENO, tmp, sizeof tmp);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(tmp, static_cast<std::size_t>(n));
    found = take_cursor_report(got, &row, &col);
  }
  // Whatever else arrived was typed by the operator: keep it for the input.
  in.pending += got;
  if (!found) return {};
  return ConsolePos{to_cell(col), to_cell(row)};
}

bool con_set_cursor(ConsolePos p) {
  if (!con_stdout_is_terminal() || p.col < 0 || p.row < 0) return false;
  put_raw("\x1b[" + std::to_string(p.row + 1) + ";" + std::to_string(p.col + 1) + "H");
  return true;
}

bool con_clear_row(std::int16_t row) {
  if (!con_stdout_is_terminal() || row < 0) return false;
  // Save the cursor, blank the row, come back.
  put_raw("\x1b" "7\x1b[" + std::to_string(row + 1) + ";1H\x1b[2K\x1b" "8");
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

}  // namespace plat
