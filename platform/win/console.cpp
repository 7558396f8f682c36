// The operator's console on Windows (or pipes, when run from a script):
// stdio for output in binary mode (the texts carry their own "\r\n"), one
// small buffer over the standard input handle for all input, _getch for a
// key without echo, the console screen buffer for the cursor, and the
// console control handler for interruptions.
#include "platform/console.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include <conio.h>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace plat {

namespace {

HANDLE std_out() { return ::GetStdHandle(STD_OUTPUT_HANDLE); }
HANDLE std_in() { return ::GetStdHandle(STD_INPUT_HANDLE); }

bool is_console(HANDLE h) {
  DWORD mode = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode) != 0;
}

// The runtime's text mode would turn every "\n" of our "\r\n" into a
// second "\r\n"; the program writes its line ends itself.
void binary_output_once() {
  static const bool done = [] {
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
    return true;
  }();
  (void)done;
}

// Held across each write, so that two threads' texts reach the console whole.
std::mutex& output_mutex() {
  static std::mutex m;
  return m;
}

void put(std::FILE* stream, std::string_view text) {
  binary_output_once();
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// ------------------------------------------------------------------- input

// Every input function reads standard input through this one buffer, so
// octets read ahead by one (a line, keys typed ahead) are there for the next.
struct Input {
  std::mutex m;
  std::string pending;             // guarded by m
  std::atomic<bool> ended{false};  // the last read found the end of input
};

Input& input() {
  static Input in;
  return in;
}

constexpr std::size_t kMaxLine = 4096;  // longer lines keep their first part

// Appends what one read of standard input gives: on a console a whole
// line as typed (the console echoes it), from a pipe what is there.
// >0 count, 0 end of input, -1 error.
long read_more(std::string& pending) {
  char tmp[256];
  DWORD got = 0;
  if (!::ReadFile(std_in(), tmp, sizeof tmp, &got, nullptr)) {
    input().ended.store(true);  // a closed pipe, or no input at all
    return ::GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
  }
  if (got == 0) {
    input().ended.store(true);
    return 0;
  }
  pending.append(tmp, got);
  input().ended.store(false);
  return static_cast<long>(got);
}

// ----------------------------------------------------------- control handler

struct Control {
  std::mutex m;
  std::function<void()> handler;  // guarded by m
  bool installed = false;         // guarded by m
};

Control& control() {
  static Control c;
  return c;
}

// Called by the console on a thread of its own for Ctrl+C, Ctrl+Break,
// closing the window, log-off and shut-down alike.
BOOL WINAPI console_control(DWORD) {
  std::function<void()> h;
  {
    std::lock_guard<std::mutex> lk(control().m);
    h = control().handler;
  }
  if (h) h();
  std::fflush(stdout);
  std::fflush(stderr);
  return FALSE;  // the system's default handling ends the process
}

std::recursive_mutex& session_mutex() {
  static std::recursive_mutex m;
  return m;
}

}  // namespace

// ------------------------------------------------------------------ output

bool con_utf8() {
  // A console switched to UTF-8 ("chcp 65001"); the usual OEM code page
  // shows the octets above 0x7F as something else.
  return is_console(std_out()) && ::GetConsoleOutputCP() == CP_UTF8;
}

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
  con_write(text);
}

void con_write(const std::string& s) {
  std::lock_guard<std::mutex> lk(output_mutex());
  put(stdout, s);
}

void con_write_error(const std::string& s) {
  std::lock_guard<std::mutex> lk(output_mutex());
  std::fflush(stdout);
  put(stderr, s);
}

bool con_stdout_is_terminal() { return is_console(std_out()); }
bool con_stdin_is_terminal() { return is_console(std_in()); }

// ------------------------------------------------------------------- input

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
    if (con_stdin_is_terminal()) {
      // One key, no echo, no Enter; keys typed ahead stay in the console.
      const int c = ::_getch();
      if (c < 0) return -1;
      return c & 0xFF;
    }
    if (read_more(in.pending) <= 0) return -1;
  }
  const auto key = static_cast<unsigned char>(in.pending.front());
  in.pending.erase(0, 1);
  return key;
}

// ------------------------------------------------------------------ cursor

void con_lock() { session_mutex().lock(); }
void con_unlock() { session_mutex().unlock(); }

// The cursor's cell in the console's screen buffer. A console buffer keeps
// its rows (9001 by default), so a position kept while more is printed
// below still names the same text until the buffer itself scrolls.
ConsolePos con_get_cursor() {
  if (!con_stdin_is_terminal() || !con_stdout_is_terminal()) return {};
  std::lock_guard<std::mutex> lk(output_mutex());
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!::GetConsoleScreenBufferInfo(std_out(), &info)) return {};
  return ConsolePos{info.dwCursorPosition.X, info.dwCursorPosition.Y};
}

bool con_set_cursor(ConsolePos p) {
  if (p.col < 0 || p.row < 0) return false;
  std::lock_guard<std::mutex> lk(output_mutex());
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!is_console(std_out()) || !::GetConsoleScreenBufferInfo(std_out(), &info)) return false;
  std::fflush(stdout);
  COORD to{std::min<SHORT>(p.col, static_cast<SHORT>(info.dwSize.X - 1)), p.row};
  const SHORT last = static_cast<SHORT>(info.dwSize.Y - 1);
  if (to.Y > last) {
    // Below the buffer's last row: line ends from there scroll the buffer
    // up, as printed lines would, and the cursor ends on its last row.
    if (!::SetConsoleCursorPosition(std_out(), COORD{0, last})) return false;
    put(stdout, std::string(static_cast<std::size_t>(to.Y - last), '\n'));
    to.Y = last;
  }
  return ::SetConsoleCursorPosition(std_out(), to) != 0;
}

bool con_clear_row(std::int16_t row) {
  std::lock_guard<std::mutex> lk(output_mutex());
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!is_console(std_out()) || !::GetConsoleScreenBufferInfo(std_out(), &info)) return false;
  if (row < 0 || row >= info.dwSize.Y) return true;  // nothing of ours there
  std::fflush(stdout);
  DWORD written = 0;
  const COORD start{0, row};
  const DWORD width = static_cast<DWORD>(info.dwSize.X);
  ::FillConsoleOutputCharacterA(std_out(), ' ', width, start, &written);
  ::FillConsoleOutputAttribute(std_out(), info.wAttributes, width, start, &written);
  // Filling leaves the cursor where it was; say so all the same.
  return ::SetConsoleCursorPosition(std_out(), info.dwCursorPosition) != 0;
}

// --------------------------------------------------------- control handler

void con_install_control_handler(std::function<void()> handler) {
  Control& c = control();
  std::lock_guard<std::mutex> lk(c.m);
  c.handler = std::move(handler);
  if (c.installed) return;
  c.installed = ::SetConsoleCtrlHandler(console_control, TRUE) != 0;
}

bool con_install_report_handler(std::function<void()> handler) {
  // Windows has no signal a technician could send for a report; Ctrl+Break
  // is one of the interruptions.
  (void)handler;
  return false;
}

}  // namespace plat
