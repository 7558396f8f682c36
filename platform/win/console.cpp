// The operator's console on Windows (or pipes, when run from a script):
// stdio for output in binary mode (the texts carry their own "\r\n"), one
// small buffer over the standard input handle for all input, _getch for a
// key without echo, the console screen buffer for the cursor, and the
// console control handler for interruptions.
#include "platform/console.h"
#include "platform/console_text.h"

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

// ------------------------------------------------------------------ screen

// Rows are kept as the screen buffer numbers them plus the lines the
// buffer has scrolled away since the program began, so that a position
// kept while more is printed below names the same text after the buffer
// scrolls: at once in a console whose buffer is its window (wine on a
// terminal), after 9001 lines in a Windows console. Guarded by the output
// mutex.
long long g_scrolled = 0;

// Callers hold rows as 16-bit numbers: the row is reported modulo
// kRowCycle, and a row asked for is taken as the nearest with that number.
constexpr long long kRowCycle = 32768;

bool buffer_info(CONSOLE_SCREEN_BUFFER_INFO& info) {
  return is_console(std_out()) && ::GetConsoleScreenBufferInfo(std_out(), &info) != 0;
}

// Rows the cursor goes down while `text` is written from column `col` of a
// buffer `width` columns wide: line feeds, and wraps at the last column.
long long rows_advanced(std::string_view text, int col, int width) {
  long long rows = 0;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\n') {
      ++rows;
      col = 0;
    } else if (c == '\r') {
      col = 0;
    } else if (c == '\b') {
      if (col > 0) --col;
    } else if (c >= 0x20 && (c < 0x80 || c >= 0xC0)) {  // not a UTF-8 continuation
      if (++col >= width) {
        ++rows;
        col = 0;
      }
    }
  }
  return rows;
}

void note_scrolled(const CONSOLE_SCREEN_BUFFER_INFO& before, std::string_view text) {
  CONSOLE_SCREEN_BUFFER_INFO after{};
  if (!buffer_info(after)) return;
  const long long expected =
      before.dwCursorPosition.Y + rows_advanced(text, before.dwCursorPosition.X, before.dwSize.X);
  if (expected > after.dwCursorPosition.Y && after.dwCursorPosition.Y == after.dwSize.Y - 1) {
    g_scrolled += expected - after.dwCursorPosition.Y;
  }
}

// Writes `text` to a console and counts the lines the buffer scrolled for
// it: the cursor went down fewer rows than the text moves it only where
// the buffer ran out of rows below.
void put_counted(std::FILE* stream, std::string_view text) {
  CONSOLE_SCREEN_BUFFER_INFO before{};
  const bool console = buffer_info(before);
  put(stream, text);
  if (console) note_scrolled(before, text);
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


// Appends what one read of standard input gives: on a console a whole
// line as typed (the console echoes it), from a pipe what is there.
// >0 count, 0 end of input, -1 error.
long read_more(std::string& pending) {
  char tmp[256];
  DWORD got = 0;
  // A line typed on the console is echoed there as it is typed, and moves
  // the cursor as printed text would.
  CONSOLE_SCREEN_BUFFER_INFO before{};
  const bool echoed = is_console(std_in()) && buffer_info(before);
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
  if (echoed) {
    std::lock_guard<std::mutex> lk(output_mutex());
    note_scrolled(before, std::string_view(tmp, got));
  }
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
  put_counted(stdout, s);
}

void con_write_error(const std::string& s) {
  std::lock_guard<std::mutex> lk(output_mutex());
  std::fflush(stdout);
  // Standard error on the same console moves the same cursor.
  if (is_console(::GetStdHandle(STD_ERROR_HANDLE))) {
    put_counted(stderr, s);
  } else {
    put(stderr, s);
  }
}

bool con_stdout_is_terminal() { return is_console(std_out()); }
bool con_stdin_is_terminal() { return is_console(std_in()); }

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

// The cursor's cell: its column in the console's screen buffer, and its row
// counted with the lines the buffer has scrolled away (see g_scrolled).
ConsolePos con_get_cursor() {
  if (!con_stdin_is_terminal() || !con_stdout_is_terminal()) return {};
  std::lock_guard<std::mutex> lk(output_mutex());
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!buffer_info(info)) return {};
  const long long row = info.dwCursorPosition.Y + g_scrolled;
  return ConsolePos{info.dwCursorPosition.X, static_cast<std::int16_t>(row % kRowCycle)};
}

namespace {
// The buffer row of a row as con_get_cursor reports them: the nearest one
// with that number. Negative when it has scrolled out of the buffer.
long long buffer_row(const CONSOLE_SCREEN_BUFFER_INFO& info, std::int16_t row) {
  const long long now = info.dwCursorPosition.Y + g_scrolled;
  long long d = ((row - now) % kRowCycle + kRowCycle) % kRowCycle;
  if (d >= kRowCycle / 2) d -= kRowCycle;
  return info.dwCursorPosition.Y + d;
}
}  // namespace

bool con_set_cursor(ConsolePos p) {
  if (p.col < 0) return false;
  std::lock_guard<std::mutex> lk(output_mutex());
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!buffer_info(info)) return false;
  std::fflush(stdout);
  const long long last = info.dwSize.Y - 1;
  long long y = buffer_row(info, p.row);
  if (y < 0) y = 0;  // scrolled away: the top of the buffer is as near as it gets
  const SHORT x = std::min<SHORT>(p.col, static_cast<SHORT>(info.dwSize.X - 1));
  if (y > last) {
    // Below the buffer's last row: line ends from there scroll the buffer
    // up, as printed lines would, and the cursor ends on its last row.
    if (!::SetConsoleCursorPosition(std_out(), COORD{0, static_cast<SHORT>(last)})) return false;
    put(stdout, std::string(static_cast<std::size_t>(y - last), '\n'));
    g_scrolled += y - last;
    y = last;
  }
  return ::SetConsoleCursorPosition(std_out(), COORD{x, static_cast<SHORT>(y)}) != 0;
}

bool con_clear_row(std::int16_t row) {
  std::lock_guard<std::mutex> lk(output_mutex());
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!buffer_info(info)) return false;
  const long long y = buffer_row(info, row);
  if (y < 0 || y >= info.dwSize.Y) return true;  // nothing of ours there (any more)
  std::fflush(stdout);
  DWORD written = 0;
  const COORD start{0, static_cast<SHORT>(y)};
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
