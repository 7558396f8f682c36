// The console: number and key input through pipes and a real terminal (a
// pty standing in for the operator's window), the cursor sequences, and the
// control handler in child processes that are really interrupted.
#include "platform/console.h"
#include "platform/files.h"
#include "platform/pty.h"
#include "platform/sync.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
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

TEST(Cursor, ReportIsParsedAndKeysTypedMeanwhileAreKept) {
  Terminal term;
  plat::ConsolePos pos;
  tcflag_t after = 0;
  int key = 0;
  std::optional<long> number;
  {
    Redirect in(term.slave(), STDIN_FILENO);
    Redirect out(term.slave(), STDOUT_FILENO);
    std::thread answer([&] {
      term.screen("\x1b[6n");
      term.type("q\x1b[12;34R7\n");
    });
    pos = plat::con_get_cursor();
    answer.join();
    after = term.lflag();
    key = plat::con_get_key();
    number = plat::con_read_number();
  }

  EXPECT_EQ(pos.row, 11);
  EXPECT_EQ(pos.col, 33);
  EXPECT_NE(after & ICANON, 0u);
  EXPECT_EQ(key, 'q');
  EXPECT_EQ(number, 7);
}

TEST(Cursor, NoAnswerWithinTheLimitGivesTheHomePosition) {
  Terminal term;
  plat::ConsolePos pos{7, 7};
  std::uint32_t took = 0;
  {
    Redirect in(term.slave(), STDIN_FILENO);
    Redirect out(term.slave(), STDOUT_FILENO);
    const std::uint32_t t0 = plat::monotonic_ms();
    pos = plat::con_get_cursor();
    took = plat::monotonic_ms() - t0;
  }
  EXPECT_EQ(pos.row, 0);
  EXPECT_EQ(pos.col, 0);
  EXPECT_GE(took, 195u);
  EXPECT_LT(took, 5000u);
}

TEST(Cursor, MovesAndClearsWithAnsiSequencesOnATerminalOnly) {
  {
    Terminal term;
    bool set = false;
    bool cleared = false;
    bool refused = true;
    {
      Redirect out(term.slave(), STDOUT_FILENO);
      set = plat::con_set_cursor({2, 4});
      cleared = plat::con_clear_row(3);
      refused = plat::con_set_cursor({-1, 0});
    }
    const std::string screen = term.screen("\x1b" "8");
    EXPECT_TRUE(set);
    EXPECT_TRUE(cleared);
    EXPECT_FALSE(refused);
    EXPECT_EQ(screen, "\x1b[5;3H\x1b" "7\x1b[4;1H\x1b[2K\x1b" "8");
  }
  {
    // Output into a file: no sequences, and the callers are told so.
    plat::File f = plat::File::create_always(scratch("out.txt"));
    const int fd = ::open(scratch("out.txt").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    bool set = true;
    bool cleared = true;
    plat::ConsolePos pos{5, 5};
    {
      Redirect out(fd, STDOUT_FILENO);
      set = plat::con_set_cursor({1, 1});
      cleared = plat::con_clear_row(1);
      pos = plat::con_get_cursor();
    }
    ::close(fd);
    EXPECT_FALSE(set);
    EXPECT_FALSE(cleared);
    EXPECT_EQ(pos.row, 0);
    EXPECT_EQ(pos.col, 0);
    EXPECT_EQ(f.size(), 0);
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
