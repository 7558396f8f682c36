// The operator's console: output, choices, key presses, cursor, and the
// handler that runs when the program is interrupted.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The format checks of con_print: the C99 printf (%zu and all) that the
// program's own formatting uses; mingw-w64 names it gnu_printf, since its
// plain "printf" means the system library's older one.
#if defined(__MINGW32__)
#define KT_PRINTF_FORMAT(fmt, first) __attribute__((format(gnu_printf, fmt, first)))
#else
#define KT_PRINTF_FORMAT(fmt, first) __attribute__((format(printf, fmt, first)))
#endif

namespace plat {

// printf-style output to standard output, flushed at once. Texts carry their
// own "\r\n" line ends. All the program's output goes through these (and
// con_write_error): on a terminal they count where the cursor goes, which is
// what con_get_cursor reports.
void con_print(const char* fmt, ...) KT_PRINTF_FORMAT(1, 2);
void con_write(const std::string& s);
// Output to standard error, flushed at once (standard output is flushed
// first, so the two arrive in the order written). Counted like con_write
// when standard error is the same terminal as standard output.
void con_write_error(const std::string& s);

// Reads one whole line from standard input and parses it as a decimal integer
// (leading blanks, optional sign, digits; anything after the digits ignored).
// nullopt when the line holds no number, the number is outside the 32-bit
// signed range, or input has ended. A last line without a line end counts.
// Standard input is read through one buffer shared with con_get_key, so
// nothing typed ahead is lost between them; do not mix these with other
// readers of standard input (std::cin, scanf). The line the terminal echoes
// while it is typed counts as output for the cursor.
std::optional<long> con_read_number();
// True when the last attempt to read standard input found that it has ended
// (a closed pipe, the end of a file, Ctrl+D on an empty terminal line), so a
// menu loop can stop asking instead of spinning on "no number".
bool con_input_ended();
// Reads one whole line from standard input, as typed (its line end and any
// carriage return before it removed), through the same buffer; at most
// 4096 octets of it are kept. nullopt when input has ended.
std::optional<std::string> con_read_line();
// The parsing half of con_read_number, for one line of text.
std::optional<long> parse_number_line(std::string_view line);

// Waits for one key press without echo and returns its code (0..255), or -1
// when input has ended. Works when standard input is a terminal (raw mode for
// the one key) and when it is a pipe (one octet is read).
int con_get_key();

// True when the console shows UTF-8 (the locale variables say so), so that
// marks such as an upward arrow can be printed as characters.
bool con_utf8();

// A text that came from outside the program (a controller's name or model
// number), made safe to print: every control character (C0, DEL and C1, in
// UTF-8 form as well as the bare octets 0x80..0x9F) becomes '?', so that no
// escape sequence, carriage return or backspace reaches the terminal. On a
// UTF-8 console, well-formed UTF-8 is kept and anything malformed becomes
// '?'; on any other console every octet above 0x7F becomes '?'.
struct PrintableText {
  std::string text;
  std::size_t columns = 0;  // cells it takes on the screen
};
PrintableText con_printable(std::string_view raw, bool utf8);
// For this console (con_utf8()).
PrintableText con_printable(std::string_view raw);
// con_printable(raw) right-aligned in `width` columns, as "%*s" aligns plain
// ASCII; a text wider than the field is printed whole.
std::string con_right_aligned(std::string_view raw, std::size_t width);

// True when standard output / standard input is a terminal.
bool con_stdout_is_terminal();
bool con_stdin_is_terminal();

// Console cell position, 0-based.
struct ConsolePos {
  std::int16_t col = 0;
  std::int16_t row = 0;
};

// Held across a sequence of console calls that must not be interleaved
// with another thread's output (a prompt and its clearing, the progress
// line's move and digits). Recursive: the calls themselves may be made with
// it held.
void con_lock();
void con_unlock();
struct ConsoleSession {
  ConsoleSession() { con_lock(); }
  ~ConsoleSession() { con_unlock(); }
  ConsoleSession(const ConsoleSession&) = delete;
  ConsoleSession& operator=(const ConsoleSession&) = delete;
};

// Where the program's output has left the cursor, counted from that output
// (the terminal is not asked, and nothing is read from standard input).
// The row is virtual: it counts the lines the program has gone down since
// it began, whatever the screen has scrolled, so a position kept while
// more is printed below still names the same text; "p.row + 2" is the line
// two below p even when it is not on the screen yet. Rows are counted
// modulo 32768 (a kept row stays right for 16384 lines). The column is
// 0-based in the terminal's width. {0,0} when standard output or input is
// not a terminal.
// On Windows the cursor's cell is asked of the console's screen buffer; its
// row is counted with the lines the buffer has scrolled away, to the same
// effect.
ConsolePos con_get_cursor();
// Moves the cursor to p, relative to where it is (ESC [ n A / B, then
// ESC [ col G); rows below the lowest the program has reached are made with
// line ends, which scroll the screen as printed lines would. False and no
// output when standard output is not a terminal or p.col is negative.
bool con_set_cursor(ConsolePos p);
// Blanks the whole of `row` (a row as con_get_cursor gives them) and puts
// the cursor back where it was; a row the program has not reached yet holds
// nothing and is left alone. False and no output when not a terminal.
bool con_clear_row(std::int16_t row);

// Installs the handler run when the program is interrupted (SIGINT, SIGTERM,
// SIGHUP): the handler runs on a thread of its own, not in signal context,
// then the terminal's mode is put back and the process ends as the signal's
// default handling would (killed by that signal). Only one handler; a second
// call replaces it.
// The signals are blocked in the calling thread and waited for by the
// handler's thread, so call this first, before any other thread is started
// (threads inherit the blocked mask; plat::Thread and PeriodicTimer block
// the signals in their threads anyway). A signal sent to the process
// (kill, Ctrl+C) reaches the handler; raise() inside the program does not,
// as it targets the calling thread, where the signals are blocked: use
// kill(getpid(), sig) instead.
// On Windows it is the console control handler: Ctrl+C, Ctrl+Break, closing
// the console window, log-off and shut-down run it on a thread of the
// console's, and the process then ends as the system's default handling
// ends it.
void con_install_control_handler(std::function<void()> handler);

// Installs the handler run each time the process is asked for a report of
// its state (SIGUSR1, as `kill -USR1 PID` sends it): it runs on a thread of
// its own, not in signal context, and the process goes on. Only one handler;
// a second call replaces it. As with con_install_control_handler, call this
// before any other thread is started: the signal is blocked in the calling
// thread and in every thread created from it afterwards, or it would end the
// process. False when the handler's thread could not be started, and
// always on Windows, which has no such request.
bool con_install_report_handler(std::function<void()> handler);

}  // namespace plat
