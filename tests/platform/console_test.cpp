// The console: number and key input through pipes and a real terminal (a
// pty standing in for the operator's window), the cursor kept on a
// scrolling screen (what the pty receives drawn on a small terminal model),
// and the control handler in child processes that are really interrupted.
#include "platform/console.h"
#include "platform/files.h"
#include "platform/pty.h"
#include "platform/sync.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr std::uint32_t kPatienceMs = 10000;

// Puts `fd` in place of standard descriptor `target` until destroyed.
class Redirect {
 public:
  Redirect(int fd, int target) : target_(target), saved_(::dup(target)) {
    std::fflush(stdout);
    ::dup2(fd, target);
  }
  ~Redirect() {
    std::fflush(stdout);
    ::dup2(saved_, target_);
    ::close(saved_);
  }
  Redirect(const Redirect&) = delete;
  Redirect& operator=(const Redirect&) = delete;

 private:
  int target_;
  int saved_;
};

// A pipe whose read end becomes standard input, fed with `text` and closed.
class PipedInput {
 public:
  explicit PipedInput(const std::string& text) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fds[1]);
    redirect_ = std::make_unique<Redirect>(fds[0], STDIN_FILENO);
    ::close(fds[0]);
  }

 private:
  std::unique_ptr<Redirect> redirect_;
};

std::string working_dir() {
  char buf[4096];
  return std::string(::getcwd(buf, sizeof buf));
}

// A name in the working directory of this test process alone: the cases of
// one test program run side by side in the same directory.
std::string scratch(const std::string& name) {
  return working_dir() + "/" + std::to_string(::getpid()) + "-" + name;
}

// Standard input from a file, for input larger than a pipe holds.
class FileInput {
 public:
  explicit FileInput(const std::string& text) {
    const std::string path = scratch("input.txt");
    {
      plat::File f = plat::File::create_always(path);
      EXPECT_EQ(f.write(text.data(), text.size()), static_cast<long>(text.size()));
    }
    const int fd = ::open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    redirect_ = std::make_unique<Redirect>(fd, STDIN_FILENO);
    ::close(fd);
  }

 private:
  std::unique_ptr<Redirect> redirect_;
};

// A pty set up like an operator's terminal: line editing, echo, signals.
class Terminal {
 public:
  Terminal() {
    EXPECT_TRUE(pty_.create());
    slave_ = ::open(pty_.slave_path().c_str(), O_RDWR | O_NOCTTY);
    EXPECT_GE(slave_, 0);
    termios t{};
    ::tcgetattr(slave_, &t);
    t.c_lflag |= ICANON | ECHO | ISIG;
    ::tcsetattr(slave_, TCSANOW, &t);
  }
  ~Terminal() { ::close(slave_); }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  int slave() const { return slave_; }
  plat::PtyEndpoint& pty() { return pty_; }
  tcflag_t lflag() const {
    termios t{};
    ::tcgetattr(pty_.master_fd(), &t);
    return t.c_lflag;
  }
  void type(const std::string& s) {
    ASSERT_EQ(pty_.write(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()),
              static_cast<long>(s.size()));
  }
  // What the program wrote to the screen, collected until `want` appears
  // (or, with an empty `want`, whatever is there after a short wait).
  std::string screen(const std::string& want = {}) {
    std::string out;
    const std::uint32_t start = plat::monotonic_ms();
    std::vector<bool> ready;
    while (plat::monotonic_ms() - start < (want.empty() ? 100u : kPatienceMs)) {
      if (!want.empty() && out.find(want) != std::string::npos) break;
      plat::poll_readable({pty_.master_fd()}, 10, ready);
      std::uint8_t buf[256];
      const long r = pty_.read(buf, sizeof buf);
      if (r > 0) out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(r));
    }
    return out;
  }

 private:
  plat::PtyEndpoint pty_;
  int slave_ = -1;
};

// ------------------------------------------------------------ number input

TEST(ReadNumber, ParsesLikeADecimalConversion) {
  const struct {
    const char* line;
    std::optional<long> want;
  } cases[] = {
      {"3", 3},
      {"  -2x", -2},
      {"\t+17 apples", 17},
      {"007", 7},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"-", std::nullopt},
      {"+ 5", std::nullopt},
      {"x5", std::nullopt},
      {"2147483647", 2147483647L},
      {"-2147483648", -2147483648L},
      {"2147483648", std::nullopt},   // beyond 32 bits: no menu line matches
      {"-2147483649", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(plat::parse_number_line(c.line), c.want) << c.line;
}

TEST(ReadNumber, ReadsWholeLinesFromAPipeUntilTheEnd) {
  PipedInput in("3\n  -2x\nabc\n\n7");
  EXPECT_EQ(plat::con_read_number(), 3);
  EXPECT_EQ(plat::con_read_number(), -2);  // the rest of the line is gone with it
  EXPECT_EQ(plat::con_read_number(), std::nullopt);
  EXPECT_EQ(plat::con_read_number(), std::nullopt);
  EXPECT_FALSE(plat::con_input_ended());
  EXPECT_EQ(plat::con_read_number(), 7);  // a last line without its line end
  EXPECT_TRUE(plat::con_input_ended());
  EXPECT_EQ(plat::con_read_number(), std::nullopt);
  EXPECT_EQ(plat::con_read_number(), std::nullopt);
  EXPECT_TRUE(plat::con_input_ended());
}

TEST(ReadNumber, AnOverlongLineIsConsumedWhole) {
  FileInput in("12" + std::string(100000, '9') + "\n" + std::string(9000, ' ') + "4\n5\n");
  EXPECT_EQ(plat::con_read_number(), std::nullopt);  // far too big
  EXPECT_EQ(plat::con_read_number(), std::nullopt);  // its digits lie past the kept part
  EXPECT_EQ(plat::con_read_number(), 5);
  EXPECT_EQ(plat::con_read_number(), std::nullopt);
}

// A typed answer, as typed: its line end (and a carriage return before it)
// gone, the rest kept; the same buffer as the numbers.
TEST(ReadLine, ReadsLinesAsTypedFromThePipeSharedWithNumbers) {
  PipedInput in("y\n 2\n Yes \r\n\nno");
  EXPECT_EQ(plat::con_read_line(), "y");
  EXPECT_EQ(plat::con_read_number(), 2);
  EXPECT_EQ(plat::con_read_line(), " Yes ");
  EXPECT_EQ(plat::con_read_line(), "");
  EXPECT_EQ(plat::con_read_line(), "no");  // a last line without its line end
  EXPECT_EQ(plat::con_read_line(), std::nullopt);
  EXPECT_TRUE(plat::con_input_ended());
}

// --------------------------------------------------------------- key input

TEST(GetKey, ReadsOneOctetAtATimeFromAPipeSharingTheLineBuffer) {
  PipedInput in("x5\nab\xff");
  EXPECT_EQ(plat::con_get_key(), 'x');
  EXPECT_EQ(plat::con_read_number(), 5);
  EXPECT_EQ(plat::con_get_key(), 'a');
  EXPECT_EQ(plat::con_get_key(), 'b');
  EXPECT_EQ(plat::con_get_key(), 0xFF);
  EXPECT_FALSE(plat::con_input_ended());
  EXPECT_EQ(plat::con_get_key(), -1);
  EXPECT_TRUE(plat::con_input_ended());
  EXPECT_EQ(plat::con_get_key(), -1);
}

TEST(GetKey, OnATerminalTakesOneKeyWithoutEchoAndRestoresTheMode) {
  Terminal term;
  Redirect r(term.slave(), STDIN_FILENO);
  ASSERT_TRUE(plat::con_stdin_is_terminal());
  const tcflag_t before = term.lflag();
  ASSERT_NE(before & ICANON, 0u);

  // No Enter needed: the key arrives while con_get_key waits.
  std::atomic<int> key{-2};
  std::thread reader([&] { key = plat::con_get_key(); });
  const std::uint32_t start = plat::monotonic_ms();
  while ((term.lflag() & ICANON) != 0 && plat::monotonic_ms() - start < kPatienceMs) {
    plat::sleep_ms(1);
  }
  EXPECT_EQ(term.lflag() & (ICANON | ECHO), 0u);
  EXPECT_NE(term.lflag() & ISIG, 0u);  // Ctrl+C still interrupts
  term.type("k");
  reader.join();
  EXPECT_EQ(key.load(), 'k');
  EXPECT_EQ(term.lflag(), before);
  EXPECT_EQ(term.screen(), "");  // not echoed
}

// ------------------------------------------------------------------ cursor

// Enough of a terminal to show where text lands: a grid fed with what the
// program wrote. Printable characters (a UTF-8 sequence fills one cell),
// with the wrap after the last column held until the next character as
// terminals hold it; CR; LF (down one row, scrolling at the bottom, the
// column kept); BS; TAB; ESC [ n A, B and G (moves that stop at the edges);
// ESC [ 2 K; and the absolute ESC [ r ; c H with ESC 7 / ESC 8, so that a
// console still placing text by screen positions shows up wrong.
// ESC ] label BEL is the test's own mark: it keeps a copy of the screen.
class ScreenModel {
 public:
  struct Snapshot {
    std::vector<std::string> rows;  // each without its trailing blanks
    int row = 0;                    // the cursor
    int col = 0;
  };

  ScreenModel(int rows, int cols)
      : rows_(rows), cols_(cols), cells_(static_cast<std::size_t>(rows), blank_row()) {}

  void feed(std::string_view b) {
    std::size_t i = 0;
    while (i < b.size()) {
      const auto c = static_cast<unsigned char>(b[i]);
      if (c == 0x1B) {
        i = escape(b, i + 1);
      } else if (c < 0x20 || c == 0x7F) {
        control(c);
        ++i;
      } else {
        std::size_t n = 1;
        while (i + n < b.size() && (static_cast<unsigned char>(b[i + n]) & 0xC0) == 0x80) ++n;
        put(std::string(b.substr(i, n)));
        i += n;
      }
    }
  }

  Snapshot now() const {
    Snapshot s;
    for (const auto& r : cells_) {
      std::string line;
      for (const auto& cell : r) line += cell.empty() ? " " : cell;
      line.erase(line.find_last_not_of(' ') + 1);
      s.rows.push_back(line);
    }
    s.row = row_;
    s.col = col_;
    return s;
  }
  // The copy taken at a mark; an empty screen when the mark never came.
  Snapshot at(const std::string& label) const {
    const auto it = marks_.find(label);
    return it == marks_.end() ? Snapshot{} : it->second;
  }
  // Whatever this model does not know, as it came.
  const std::vector<std::string>& oddities() const { return oddities_; }

 private:
  std::vector<std::string> blank_row() const {
    return std::vector<std::string>(static_cast<std::size_t>(cols_));
  }

  void line_feed() {
    pending_wrap_ = false;
    if (row_ < rows_ - 1) {
      ++row_;
      return;
    }
    cells_.erase(cells_.begin());
    cells_.push_back(blank_row());
  }

  void put(const std::string& cell) {
    if (pending_wrap_) {
      line_feed();
      col_ = 0;
    }
    cells_[static_cast<std::size_t>(row_)][static_cast<std::size_t>(col_)] = cell;
    if (col_ == cols_ - 1) {
      pending_wrap_ = true;
    } else {
      ++col_;
    }
  }

  void control(unsigned char c) {
    switch (c) {
      case '\r':
        col_ = 0;
        pending_wrap_ = false;
        break;
      case '\n':
        line_feed();
        break;
      case '\b':
        pending_wrap_ = false;
        if (col_ > 0) --col_;
        break;
      case '\t':
        pending_wrap_ = false;
        col_ = std::min((col_ / 8 + 1) * 8, cols_ - 1);
        break;
      default:
        oddities_.push_back("control " + std::to_string(c));
    }
  }

  // `i` is just after the ESC; returns where the next character starts.
  std::size_t escape(std::string_view b, std::size_t i) {
    if (i >= b.size()) {
      oddities_.push_back("ESC at the end");
      return i;
    }
    if (b[i] == ']') {
      const std::size_t end = b.find('\x07', i);
      if (end == std::string_view::npos) {
        oddities_.push_back("unterminated mark");
        return b.size();
      }
      marks_[std::string(b.substr(i + 1, end - i - 1))] = now();
      return end + 1;
    }
    if (b[i] == '7' || b[i] == '8') {
      if (b[i] == '7') {
        saved_ = {row_, col_};
      } else {
        row_ = saved_.first;
        col_ = saved_.second;
      }
      pending_wrap_ = false;
      return i + 1;
    }
    if (b[i] != '[') {
      oddities_.push_back("ESC " + std::string(1, b[i]));
      return i + 1;
    }
    std::size_t j = i + 1;
    std::vector<int> params{0};
    while (j < b.size() && ((b[j] >= '0' && b[j] <= '9') || b[j] == ';')) {
      if (b[j] == ';') {
        params.push_back(0);
      } else {
        params.back() = params.back() * 10 + (b[j] - '0');
      }
      ++j;
    }
    if (j >= b.size()) {
      oddities_.push_back("unterminated sequence");
      return j;
    }
    const auto clamp = [](int v, int hi) { return std::max(0, std::min(v, hi)); };
    const int n = std::max(params[0], 1);
    pending_wrap_ = false;
    switch (b[j]) {
      case 'A':
        row_ = clamp(row_ - n, rows_ - 1);
        break;
      case 'B':
        row_ = clamp(row_ + n, rows_ - 1);
        break;
      case 'G':
        col_ = clamp(n - 1, cols_ - 1);
        break;
      case 'H':
        row_ = clamp(n - 1, rows_ - 1);
        col_ = clamp((params.size() > 1 ? std::max(params[1], 1) : 1) - 1, cols_ - 1);
        break;
      case 'K':
        if (params[0] == 2) {
          cells_[static_cast<std::size_t>(row_)] = blank_row();
          break;
        }
        [[fallthrough]];
      default:
        oddities_.push_back("ESC [" + std::string(b.substr(i + 1, j - i)));
    }
    return j + 1;
  }

  int rows_;
  int cols_;
  std::vector<std::vector<std::string>> cells_;  // a cell is "" or one character
  int row_ = 0;
  int col_ = 0;
  bool pending_wrap_ = false;
  std::pair<int, int> saved_{0, 0};
  std::map<std::string, Snapshot> marks_;
  std::vector<std::string> oddities_;
};

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& e : v) s += "[" + e + "] ";
  return s;
}

// Rows of a snapshot whose text holds `part`.
std::vector<int> rows_holding(const ScreenModel::Snapshot& s, const std::string& part) {
  std::vector<int> found;
  for (std::size_t r = 0; r < s.rows.size(); ++r) {
    if (s.rows[r].find(part) != std::string::npos) found.push_back(static_cast<int>(r));
  }
  return found;
}

// True when every row from `first` on is empty.
bool blank_from(const ScreenModel::Snapshot& s, int first) {
  for (std::size_t r = static_cast<std::size_t>(std::max(first, 0)); r < s.rows.size(); ++r) {
    if (!s.rows[r].empty()) return false;
  }
  return true;
}

// The console on a pty of `rows` x `cols` whose slave is standard input and
// output; everything the master side receives goes to a ScreenModel once
// the case is over. While a case runs standard output is the pty, so the
// checks come after finish(). The console's counted rows carry on from
// earlier cases: a case starts with "\r", and its model with the cursor at
// the top of an empty screen, which has room for any row the console has
// reached before and left; lines printed past the bottom bring the two
// together on the last row.
class ScreenUnderTest {
 public:
  ScreenUnderTest(int rows, int cols, bool onlcr) : model_(rows, cols) {
    winsize ws{};
    ws.ws_row = static_cast<unsigned short>(rows);
    ws.ws_col = static_cast<unsigned short>(cols);
    EXPECT_EQ(::ioctl(term_.pty().master_fd(), TIOCSWINSZ, &ws), 0);
    termios t{};
    ::tcgetattr(term_.slave(), &t);
    if (onlcr) {
      t.c_oflag |= OPOST | ONLCR;
    } else {
      t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    }
    ::tcsetattr(term_.slave(), TCSANOW, &t);
    reader_ = std::thread([this] { collect(); });
    in_ = std::make_unique<Redirect>(term_.slave(), STDIN_FILENO);
    out_ = std::make_unique<Redirect>(term_.slave(), STDOUT_FILENO);
    plat::con_write("\r");
  }
  ~ScreenUnderTest() { finish(); }
  ScreenUnderTest(const ScreenUnderTest&) = delete;
  ScreenUnderTest& operator=(const ScreenUnderTest&) = delete;

  Terminal& terminal() { return term_; }
  // A copy of the screen as it stands after what has been written so far.
  void mark(const std::string& label) {
    const std::string m = "\x1b]" + label + "\x07";
    EXPECT_EQ(::write(term_.slave(), m.data(), m.size()), static_cast<ssize_t>(m.size()));
  }
  const ScreenModel& finish() {
    if (reader_.joinable()) {
      out_.reset();
      in_.reset();
      mark(kEnd);
      reader_.join();
      model_.feed(got_);
    }
    return model_;
  }

 private:
  static constexpr const char* kEnd = "end of case";

  void collect() {
    const std::string end = std::string("\x1b]") + kEnd + "\x07";
    const std::uint32_t start = plat::monotonic_ms();
    std::vector<bool> ready;
    while (got_.find(end) == std::string::npos && plat::monotonic_ms() - start < kPatienceMs) {
      plat::poll_readable({term_.pty().master_fd()}, 10, ready);
      std::uint8_t buf[1024];
      const long r = term_.pty().read(buf, sizeof buf);
      if (r > 0) got_.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(r));
    }
  }

  Terminal term_;
  ScreenModel model_;
  std::thread reader_;
  std::string got_;  // the reader's until it is joined
  std::unique_ptr<Redirect> in_;
  std::unique_ptr<Redirect> out_;
};

// Lines that fill the screen ahead of a case's own output (or part of it).
void print_lines(int n) {
  for (int i = 0; i < n; ++i) plat::con_print("line %d\r\n", i);
}

TEST(Cursor, ProgressLineKeepsItsPlaceWhereverTheScreenStands) {
  struct Case {
    const char* what;
    int lines_before;  // on a screen of 24 rows
    bool onlcr;
    int final_row;  // of the progress line
  };
  const Case cases[] = {
      // The line end after the digits scrolls the screen under the line.
      {"starting on the last row", 30, true, 21},
      {"starting on the last row, output not processed", 30, false, 21},
      {"starting in the middle of the screen", 5, true, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScreenUnderTest screen(24, 80, c.onlcr);
    print_lines(c.lines_before);
    // As the upgrade dialogue does: the line, its digits kept, then every
    // half second the digits written over and a line end; a last one.
    plat::con_print("\r\nProgramming: %3d%c", 0, '%');
    plat::ConsolePos digits = plat::con_get_cursor();
    digits.col = static_cast<std::int16_t>(digits.col - 4);
    for (int percent = 0; percent <= 100; ++percent) {
      plat::ConsoleSession console;
      plat::con_set_cursor(digits);
      plat::con_print("%3d\r\n", percent);
      screen.mark(std::to_string(percent));
    }
    plat::con_write("\r\n");
    const ScreenModel& m = screen.finish();

    EXPECT_TRUE(m.oddities().empty()) << joined(m.oddities());
    for (int percent = 0; percent <= 100; ++percent) {
      const ScreenModel::Snapshot s = m.at(std::to_string(percent));
      const std::vector<int> lines = rows_holding(s, "Programming");
      ASSERT_EQ(lines.size(), 1u) << "at " << percent << "%: " << joined(s.rows);
      char want[32];
      std::snprintf(want, sizeof want, "Programming: %3d%%", percent);
      EXPECT_EQ(s.rows[static_cast<std::size_t>(lines[0])], want);
      EXPECT_EQ(s.row, lines[0] + 1) << "at " << percent << "%";
      EXPECT_EQ(s.col, 0) << "at " << percent << "%";
      EXPECT_TRUE(blank_from(s, lines[0] + 1)) << "at " << percent << "%: " << joined(s.rows);
    }
    const ScreenModel::Snapshot end = m.now();
    const auto row = [&](int r) { return end.rows[static_cast<std::size_t>(r)]; };
    EXPECT_EQ(row(c.final_row), "Programming: 100%") << joined(end.rows);
    EXPECT_EQ(row(c.final_row - 1), "");
    EXPECT_EQ(row(c.final_row - 2), "line " + std::to_string(c.lines_before - 1));
    EXPECT_TRUE(blank_from(end, c.final_row + 1)) << joined(end.rows);
    EXPECT_EQ(end.row, c.final_row + 2);
    EXPECT_EQ(end.col, 0);
  }
}

TEST(Cursor, PromptTwoRowsBelowIsShownThenClearedWhereverTheScreenStands) {
  const std::string warning =
      " Warning:  A device is present at the destination address prior to device "
      "relocation.";  // wider than the screen
  struct Case {
    const char* what;
    int lines_before;  // on a screen of 24 rows of 80 columns
    std::string prompt;
    std::vector<std::string> shown;  // the rows it takes, below the blank one
    int rows_cleared;
  };
  const Case cases[] = {
      {"on the last row", 30,
       "\n Please move the device at address 1 to an unused address. \n"
       " If there are no empty slots 1-16, please remove the device at address 1.\n"
       " Press any key to continue.\n",
       {" Please move the device at address 1 to an unused address.",
        " If there are no empty slots 1-16, please remove the device at address 1.",
        " Press any key to continue."},
       7},
      {"in the middle of the screen", 3,
       "\n Please move the device at address 1 to an unused address. \n"
       " Press any key to continue.\n",
       {" Please move the device at address 1 to an unused address.",
        " Press any key to continue."},
       7},
      {"on the last row, with a line that wraps", 30,
       "\n" + warning + "\n Press a key to continue.\n",
       {warning.substr(0, 80), warning.substr(80), " Press a key to continue."}, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScreenUnderTest screen(24, 80, true);
    print_lines(c.lines_before);
    plat::con_write("waiting");
    {
      // As the loading-address check does, while the key is awaited.
      plat::ConsoleSession console;
      const plat::ConsolePos p = plat::con_get_cursor();
      const plat::ConsolePos prompt{0, static_cast<std::int16_t>(p.row + 2)};
      plat::con_set_cursor(prompt);
      plat::con_write(c.prompt);
      screen.mark("asked");
      plat::con_set_cursor(prompt);
      for (int r = 0; r < c.rows_cleared; ++r) {
        plat::con_clear_row(static_cast<std::int16_t>(prompt.row + r));
      }
      plat::con_set_cursor(p);
    }
    screen.mark("cleared");
    plat::con_write(" done\r\n");
    const ScreenModel& m = screen.finish();

    EXPECT_TRUE(m.oddities().empty()) << joined(m.oddities());
    const ScreenModel::Snapshot asked = m.at("asked");
    const std::vector<int> found = rows_holding(asked, "waiting");
    ASSERT_EQ(found.size(), 1u) << joined(asked.rows);
    const int w = found[0];
    const auto asked_row = [&](int r) { return asked.rows[static_cast<std::size_t>(r)]; };
    EXPECT_EQ(asked_row(w - 1), "line " + std::to_string(c.lines_before - 1));
    EXPECT_EQ(asked_row(w + 1), "") << joined(asked.rows);
    EXPECT_EQ(asked_row(w + 2), "") << joined(asked.rows);  // the prompt's own line end
    const int below = w + 3;
    ASSERT_LE(below + static_cast<int>(c.shown.size()), 24) << joined(asked.rows);
    for (std::size_t i = 0; i < c.shown.size(); ++i) {
      EXPECT_EQ(asked_row(below + static_cast<int>(i)), c.shown[i]) << joined(asked.rows);
    }
    EXPECT_EQ(asked.row, below + static_cast<int>(c.shown.size()));

    // Cleared without scrolling; the cursor back where it was.
    const ScreenModel::Snapshot cleared = m.at("cleared");
    EXPECT_EQ(cleared.rows[static_cast<std::size_t>(w)], "waiting") << joined(cleared.rows);
    EXPECT_EQ(cleared.rows[static_cast<std::size_t>(w - 1)], asked_row(w - 1));
    EXPECT_TRUE(blank_from(cleared, w + 1)) << joined(cleared.rows);
    EXPECT_EQ(cleared.row, w);
    EXPECT_EQ(cleared.col, 7);

    const ScreenModel::Snapshot end = m.now();
    EXPECT_EQ(end.rows[static_cast<std::size_t>(w)], "waiting done");
    EXPECT_EQ(end.row, w + 1);
  }
}

TEST(Cursor, ClearingARowLeavesTheOtherRowsAndTheCursorAlone) {
  struct Case {
    const char* what;
    int offset;  // from the cursor's row
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {"a row above", -2, {"", "two", "abcd"}},
      {"the cursor's own row", 0, {"one", "two", "   d"}},
      {"a row below the text", 3, {"one", "two", "abcd"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScreenUnderTest screen(24, 80, true);
    plat::con_write("one\r\ntwo\r\nabc");
    const plat::ConsolePos p = plat::con_get_cursor();
    const bool cleared = plat::con_clear_row(static_cast<std::int16_t>(p.row + c.offset));
    plat::con_write("d");
    const ScreenModel& m = screen.finish();

    EXPECT_TRUE(m.oddities().empty()) << joined(m.oddities());
    EXPECT_TRUE(cleared);
    const ScreenModel::Snapshot end = m.now();
    for (std::size_t r = 0; r < c.rows.size(); ++r) EXPECT_EQ(end.rows[r], c.rows[r]) << r;
    EXPECT_TRUE(blank_from(end, 3)) << joined(end.rows);
    EXPECT_EQ(end.row, 2);
    EXPECT_EQ(end.col, 4);
  }
}

// The counted cursor against the model's, for the characters that move it.
TEST(Cursor, CountsColumnsAndRowsAsTheTerminalMovesItsCursor) {
  struct Case {
    const char* what;
    std::string text;
    bool onlcr;
    int col;
    int rows_down;
  };
  const Case cases[] = {
      {"printable characters", "abc", true, 3, 0},
      {"tab stops every 8 columns", "ab\tc\td", true, 17, 0},
      {"backspace", "abc\b\bX", true, 2, 0},
      {"carriage return", "abcdef\rXY", true, 2, 0},
      {"UTF-8 counted in characters, not octets", "B\xc3\xbcro \xe2\x86\x91", true, 6, 0},
      {"a line longer than the screen wraps", std::string(100, 'x'), true, 20, 2},
      {"a line as wide as the screen, then its line end", std::string(40, 'x') + "\r\n", true,
       0, 1},
      {"one character past the width", std::string(41, 'x'), true, 1, 1},
      {"a two-octet letter past the width", std::string(39, 'x') + "\xc3\xbc\xc3\xbc", true, 1,
       1},
      {"a line end the terminal completes with a return", "ab\ncd", true, 2, 1},
      {"a line end on unprocessed output", "ab\ncd", false, 4, 1},
      {"a bare line end after a line as wide as the screen", std::string(40, 'x') + "\ny",
       false, 39, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScreenUnderTest screen(24, 40, c.onlcr);
    const plat::ConsolePos before = plat::con_get_cursor();
    plat::con_write(c.text);
    const plat::ConsolePos after = plat::con_get_cursor();
    const ScreenModel& m = screen.finish();

    EXPECT_TRUE(m.oddities().empty()) << joined(m.oddities());
    EXPECT_EQ(before.col, 0);
    EXPECT_EQ(after.col, c.col);
    EXPECT_EQ(after.row - before.row, c.rows_down);
    EXPECT_EQ(m.now().col, c.col);
    EXPECT_EQ(m.now().row, c.rows_down);
  }
}

TEST(Cursor, ALineTheTerminalEchoesCountsAsOutput) {
  plat::ConsolePos asked;
  plat::ConsolePos answered;
  std::optional<long> number;
  ScreenUnderTest screen(24, 80, true);
  print_lines(30);
  plat::con_write("Select a port: ");
  asked = plat::con_get_cursor();
  screen.terminal().type("12\n");
  number = plat::con_read_number();
  answered = plat::con_get_cursor();
  plat::con_set_cursor({0, asked.row});
  plat::con_write(">");
  plat::con_set_cursor(answered);
  plat::con_write("next\r\n");
  const ScreenModel& m = screen.finish();

  EXPECT_TRUE(m.oddities().empty()) << joined(m.oddities());
  EXPECT_EQ(number, 12);
  EXPECT_EQ(answered.row - asked.row, 1);
  EXPECT_EQ(answered.col, 0);
  const ScreenModel::Snapshot end = m.now();
  const std::vector<int> found = rows_holding(end, ">elect a port: 12");
  ASSERT_EQ(found.size(), 1u) << joined(end.rows);
  EXPECT_EQ(end.rows[static_cast<std::size_t>(found[0] + 1)], "next");
}

TEST(Cursor, AsksTheTerminalNothingAndLeavesTypedKeysAlone) {
  Terminal term;
  plat::ConsolePos pos{-1, -1};
  std::string written;
  int key = 0;
  std::optional<long> number;
  {
    Redirect in(term.slave(), STDIN_FILENO);
    Redirect out(term.slave(), STDOUT_FILENO);
    term.type("q7\n");
    term.screen("q7\n");  // the terminal's echo
    pos = plat::con_get_cursor();
    written = term.screen();
    key = plat::con_get_key();
    number = plat::con_read_number();
  }
  EXPECT_GE(pos.row, 0);
  EXPECT_GE(pos.col, 0);
  EXPECT_EQ(written, "");
  EXPECT_EQ(key, 'q');
  EXPECT_EQ(number, 7);
}

TEST(Cursor, OnlyTextWhenNotOnATerminal) {
  {
    // Output into a file: no sequences at all, and the callers are told so.
    const std::string path = scratch("out.txt");
    plat::File f = plat::File::create_always(path);
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    bool set = true;
    bool cleared = true;
    plat::ConsolePos pos{5, 5};
    {
      Redirect out(fd, STDOUT_FILENO);
      plat::con_print("\r\nProgramming: %3d%c", 0, '%');
      pos = plat::con_get_cursor();
      set = plat::con_set_cursor({13, 1});
      cleared = plat::con_clear_row(1);
      plat::con_write(" 42\r\n");
    }
    ::close(fd);
    EXPECT_FALSE(set);
    EXPECT_FALSE(cleared);
    EXPECT_EQ(pos.row, 0);
    EXPECT_EQ(pos.col, 0);
    char buf[64] = {};
    EXPECT_EQ(f.read(buf, sizeof buf), 24);
    EXPECT_EQ(std::string(buf), "\r\nProgramming:   0% 42\r\n");
  }
  {
    // Output on a terminal but input from a pipe: no position.
    Terminal term;
    PipedInput in("");
    plat::ConsolePos pos{5, 5};
    {
      Redirect out(term.slave(), STDOUT_FILENO);
      plat::con_write("abc");
      pos = plat::con_get_cursor();
    }
    EXPECT_EQ(pos.row, 0);
    EXPECT_EQ(pos.col, 0);
  }
  {
    // A negative column is refused on a terminal too.
    Terminal term;
    bool set = true;
    {
      Redirect out(term.slave(), STDOUT_FILENO);
      set = plat::con_set_cursor({-1, 0});
    }
    EXPECT_FALSE(set);
    EXPECT_EQ(term.screen(), "");
  }
}

TEST(ErrorOutput, CountsWhenOnTheSameTerminalAsOutput) {
  {
    plat::ConsolePos before;
    plat::ConsolePos after;
    ScreenUnderTest screen(24, 80, true);
    {
      Redirect err(screen.terminal().slave(), STDERR_FILENO);
      before = plat::con_get_cursor();
      plat::con_write_error("ktflash: a warning\n");
      plat::con_write("next");
      after = plat::con_get_cursor();
    }
    const ScreenModel& m = screen.finish();
    EXPECT_EQ(after.row - before.row, 1);
    EXPECT_EQ(after.col, 4);
    EXPECT_EQ(m.now().rows[0], "ktflash: a warning");
    EXPECT_EQ(m.now().rows[1], "next");
  }
  {
    // Standard error elsewhere: written there, the cursor left alone.
    const std::string path = scratch("err.txt");
    plat::File f = plat::File::create_always(path);
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    plat::ConsolePos before;
    plat::ConsolePos after;
    {
      ScreenUnderTest screen(24, 80, true);
      Redirect err(fd, STDERR_FILENO);
      before = plat::con_get_cursor();
      plat::con_write_error("ktflash: a warning\n");
      after = plat::con_get_cursor();
    }
    ::close(fd);
    EXPECT_EQ(after.row, before.row);
    EXPECT_EQ(after.col, before.col);
    char buf[64] = {};
    EXPECT_EQ(f.read(buf, sizeof buf), 19);
    EXPECT_EQ(std::string(buf), "ktflash: a warning\n");
  }
}

TEST(Output, Utf8FollowsTheFirstLocaleVariableThatIsSet) {
  struct Case {
    const char* lc_all;
    const char* lc_ctype;
    const char* lang;
    bool utf8;
  } cases[] = {
      {nullptr, nullptr, "en_GB.UTF-8", true},
      {nullptr, nullptr, "de_DE.utf8", true},
      {nullptr, nullptr, "C", false},
      {nullptr, nullptr, nullptr, false},
      {"C", nullptr, "en_GB.UTF-8", false},  // LC_ALL overrides LANG
      {nullptr, "en_US.UTF-8", "C", true},
      {"", "", "en_US.UTF-8", true},         // empty variables do not count
  };
  const auto set = [](const char* name, const char* value) {
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  };
  for (const auto& c : cases) {
    set("LC_ALL", c.lc_all);
    set("LC_CTYPE", c.lc_ctype);
    set("LANG", c.lang);
    EXPECT_EQ(plat::con_utf8(), c.utf8)
        << (c.lc_all ? c.lc_all : "-") << " " << (c.lc_ctype ? c.lc_ctype : "-") << " "
        << (c.lang ? c.lang : "-");
  }
}

// Texts from controllers reach the terminal without any control character:
// a name holding an escape sequence must not clear the screen, retitle the
// window or overwrite rows of the table.
TEST(Output, ControllerTextsLoseEveryControlCharacter) {
  struct Case {
    const char* what;
    std::string raw;
    bool utf8;
    std::string shown;
    std::size_t columns;
  };
  const Case cases[] = {
      {"plain text", "Lobby AHU", true, "Lobby AHU", 9},
      {"erase screen (CSI)", "\x1b[2JX", true, "?[2JX", 5},
      {"window title (OSC ... BEL)", "\x1b]0;pwned\x07", true, "?]0;pwned?", 10},
      {"carriage return, backspace, DEL", "ab\rc\bd\x7f", true, "ab?c?d?", 7},
      {"a bare C1 octet (8-bit CSI)", "a\x9b" "2Jb", true, "a?2Jb", 5},
      {"a C1 control written in UTF-8", "a\xc2\x9b" "2Jb", true, "a?2Jb", 5},
      {"UTF-8 letters kept", "B\xc3\xbcro", true, "B\xc3\xbcro", 4},
      {"...but not on another console", "B\xc3\xbcro", false, "B??ro", 5},
      {"malformed UTF-8", "a\xc3(\xff\xe2\x82", true, "a?(???", 6},
      {"overlong form of '/'", "\xc0\xaf", true, "??", 2},
      {"wide letters take two columns", "\xe6\xb8\xa9\xe5\xba\xa6", true,
       "\xe6\xb8\xa9\xe5\xba\xa6", 4},
      {"a zero octet", std::string("a\0b", 3), true, "a?b", 3},
  };
  for (const Case& c : cases) {
    const plat::PrintableText p = plat::con_printable(c.raw, c.utf8);
    EXPECT_EQ(p.text, c.shown) << c.what;
    EXPECT_EQ(p.columns, c.columns) << c.what;
    for (const char ch : p.text) {
      const auto u = static_cast<unsigned char>(ch);
      EXPECT_FALSE(u < 0x20 || u == 0x7F) << c.what;
    }
  }
}

TEST(Output, PrintAndWriteReachStandardOutputAtOnce) {
  const std::string path = scratch("print.txt");
  plat::File f = plat::File::create_always(path);
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  long long size_after_print = -1;
  {
    Redirect out(fd, STDOUT_FILENO);
    plat::con_print("Select a port: %d%s", 12, "\r\n");
    size_after_print = f.size();  // flushed, not held in a buffer
    plat::con_write("done\r\n");
  }
  ::close(fd);
  EXPECT_EQ(size_after_print, 19);
  char buf[64] = {};
  EXPECT_EQ(f.read(buf, sizeof buf), 25);
  EXPECT_EQ(std::string(buf), "Select a port: 12\r\ndone\r\n");
}

// --------------------------------------------------------- control handler

struct ChildEnd {
  bool signalled = false;
  int signal = 0;
};

// Waits for a child process, killing it if it hangs.
ChildEnd wait_child(pid_t pid) {
  const std::uint32_t start = plat::monotonic_ms();
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 || plat::monotonic_ms() - start > kPatienceMs) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return {};
    }
    plat::sleep_ms(2);
  }
  return {WIFSIGNALED(status), WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

void write_marker(const std::string& path, const char* text) {
  plat::File f = plat::File::create_always(path);
  f.write(text, std::strlen(text));
}

std::string read_marker(const std::string& path) {
  plat::File f = plat::File::open_existing(path);
  char buf[64] = {};
  return f.read(buf, sizeof buf - 1) > 0 ? std::string(buf) : std::string();
}

TEST(ControlHandler, RunsTheHandlerThenEndsByTheSameSignal) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    const std::string marker = scratch("marker-" + std::to_string(sig));
    plat::delete_file(marker);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      plat::con_install_control_handler([] { ::_exit(3); });  // replaced below
      plat::con_install_control_handler([&marker] { write_marker(marker, "cleaned"); });
      // A worker started afterwards must not swallow the signal.
      std::thread worker([] {
        for (;;) plat::sleep_ms(1000);
      });
      worker.detach();
      const char one = 1;
      (void)!::write(ready[1], &one, 1);
      for (;;) plat::sleep_ms(1000);
    }
    ::close(ready[1]);
    char one = 0;
    ASSERT_EQ(::read(ready[0], &one, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(::kill(pid, sig), 0);
    const ChildEnd end = wait_child(pid);
    EXPECT_TRUE(end.signalled) << "signal " << sig;
    EXPECT_EQ(end.signal, sig);
    EXPECT_EQ(read_marker(marker), "cleaned") << "signal " << sig;
    plat::delete_file(marker);
  }
}

TEST(ControlHandler, PutsTheTerminalBackWhenInterruptedDuringAKeyWait) {
  Terminal term;
  const tcflag_t before = term.lflag();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(term.slave(), STDIN_FILENO);
    plat::con_install_control_handler([] {});
    plat::con_get_key();  // waits in key mode until the signal comes
    ::_exit(0);
  }
  const std::uint32_t start = plat::monotonic_ms();
  while ((term.lflag() & ICANON) != 0 && plat::monotonic_ms() - start < kPatienceMs) {
    plat::sleep_ms(1);
  }
  ASSERT_EQ(term.lflag() & ICANON, 0u) << "the child never waited for a key";
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  const ChildEnd end = wait_child(pid);
  EXPECT_TRUE(end.signalled);
  EXPECT_EQ(end.signal, SIGINT);
  EXPECT_EQ(term.lflag(), before);
}

}  // namespace
