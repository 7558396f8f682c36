// Files: the exclusive create that keeps an existing file, reading back,
// directories and the per-user state directory.
#include "platform/files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

std::string read_all(const std::string& path) {
  plat::File f = plat::File::open_existing(path);
  std::string out;
  char buf[256];
  for (long r; (r = f.read(buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(r));
  return out;
}

TEST(File, CreateNewRefusesATakenNameAndLeavesThatFileAlone) {
  plat::delete_file("backup-7.cbi");  // from an earlier run in this directory
  plat::FileError err = plat::FileError::Io;
  {
    plat::File f = plat::File::create_new("backup-7.cbi", &err);
    ASSERT_TRUE(f.is_open());
    EXPECT_EQ(err, plat::FileError::None);
    EXPECT_EQ(f.write("saved settings", 14), 14);
  }
  plat::File again = plat::File::create_new("backup-7.cbi", &err);
  EXPECT_FALSE(again.is_open());
  EXPECT_EQ(err, plat::FileError::Exists);
  EXPECT_EQ(read_all("backup-7.cbi"), "saved settings");

  plat::File nowhere = plat::File::create_new("no-such-dir/x.cbi", &err);
  EXPECT_FALSE(nowhere.is_open());
  EXPECT_EQ(err, plat::FileError::NotFound);
  plat::File empty = plat::File::create_new("", &err);
  EXPECT_FALSE(empty.is_open());
  EXPECT_EQ(err, plat::FileError::NotFound);
}

// Only a plain file opens: a link (even to a plain file) is not followed,
// and a named pipe is refused at once, though no one writes to it.
TEST(File, OpenRegularOpensAPlainFileAndNothingElse) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::current_path() / "open-regular";
  fs::remove_all(dir);
  fs::create_directories(dir / "directory");
  { plat::File f = plat::File::create_new((dir / "plain").string()); f.write("x", 1); }
  fs::create_symlink(dir / "plain", dir / "link");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  struct Case {
    const char* name;
    plat::EntryKind kind;
  } const cases[] = {
      {"plain", plat::EntryKind::Regular},   {"link", plat::EntryKind::Link},
      {"dangling", plat::EntryKind::Link},   {"directory", plat::EntryKind::Directory},
      {"pipe", plat::EntryKind::Other},      {"missing", plat::EntryKind::Missing},
  };
  for (const Case& c : cases) {
    const std::string path = (dir / c.name).string();
    EXPECT_EQ(plat::entry_kind(path), c.kind) << c.name;
    plat::EntryKind seen = plat::EntryKind::Regular;
    plat::File f = plat::File::open_regular(path, &seen);
    EXPECT_EQ(f.is_open(), c.kind == plat::EntryKind::Regular) << c.name;
    EXPECT_EQ(seen, c.kind) << c.name;
  }
  plat::File f = plat::File::open_regular((dir / "plain").string());
  char c = 0;
  EXPECT_EQ(f.read(&c, 1), 1);  // read as any file is, blocking cleared
  EXPECT_EQ(c, 'x');
}

TEST(File, WriteSeekReadSizeAndTruncate) {
  {
    plat::File f = plat::File::create_always("records.bin");
    ASSERT_TRUE(f.is_open());
    EXPECT_EQ(f.write("\x02\x00" "ab\x01\x00" "c", 7), 7);
    EXPECT_TRUE(f.sync());
    EXPECT_EQ(f.size(), 7);
  }
  plat::File f = plat::File::open_existing("records.bin");
  ASSERT_TRUE(f.is_open());
  char buf[8] = {};
  ASSERT_TRUE(f.seek(4));
  EXPECT_EQ(f.read(buf, 2), 2);
  EXPECT_EQ(buf[0], 1);
  EXPECT_EQ(f.read(buf, 8), 1);
  EXPECT_EQ(buf[0], 'c');
  EXPECT_EQ(f.read(buf, 8), 0);  // the end
  ASSERT_TRUE(f.seek(100));      // past the end: reads nothing
  EXPECT_EQ(f.read(buf, 8), 0);
  EXPECT_FALSE(f.seek(~0ull));
  EXPECT_EQ(f.write("x", 1), -1);  // opened for reading only
  EXPECT_TRUE(f.close());
  EXPECT_EQ(f.read(buf, 1), -1);

  plat::File rw = plat::File::open_existing("records.bin", true);
  EXPECT_EQ(rw.write("Z", 1), 1);
  rw.close();
  EXPECT_EQ(read_all("records.bin").substr(0, 2), std::string("Z\0", 2));

  plat::File t = plat::File::create_always("records.bin");
  EXPECT_EQ(t.size(), 0);

  plat::FileError err = plat::FileError::None;
  plat::File missing = plat::File::open_existing("missing.bin", false, &err);
  EXPECT_FALSE(missing.is_open());
  EXPECT_EQ(err, plat::FileError::NotFound);
}

TEST(File, MovedHandleOwnsTheFile) {
  plat::File a = plat::File::create_always("moved.txt");
  plat::File b(std::move(a));
  EXPECT_FALSE(a.is_open());  // NOLINT(bugprone-use-after-move): the point of the test
  EXPECT_EQ(b.write("1", 1), 1);
  plat::File c;
  c = std::move(b);
  EXPECT_EQ(c.write("2", 1), 1);
  c = plat::File();
  EXPECT_EQ(read_all("moved.txt"), "12");
}

// The writability test must never open a file that is already there: not a
// file of the name it tries, and not one that a symbolic link of that name
// points to.
TEST(Files, TheWritabilityTestTouchesNoExistingFile) {
  std::filesystem::remove_all("wtest");
  ASSERT_TRUE(plat::make_dirs("wtest"));
  { plat::File f = plat::File::create_always("wtest/keep.txt"); f.write("keep", 4); }
  const std::string pid = std::to_string(::getpid());
  // The first two names it would try: a file, and a link to another file.
  { plat::File f = plat::File::create_always("wtest/flashtest-" + pid + "-0.tmp"); f.write("mine", 4); }
  ASSERT_EQ(::symlink("keep.txt", ("wtest/flashtest-" + pid + "-1.tmp").c_str()), 0);

  bool leftBehind = true;
  EXPECT_TRUE(plat::directory_accepts_new_file("wtest", "flashtest", &leftBehind));
  EXPECT_FALSE(leftBehind);
  EXPECT_EQ(read_all("wtest/keep.txt"), "keep");
  EXPECT_EQ(read_all("wtest/flashtest-" + pid + "-0.tmp"), "mine");
  EXPECT_FALSE(plat::file_exists("wtest/flashtest-" + pid + "-2.tmp"));  // removed again

  // A directory where nothing can be made (as root, /proc).
  if (::geteuid() == 0) {
    EXPECT_FALSE(plat::directory_accepts_new_file("/proc", "flashtest"));
  } else {
    ASSERT_TRUE(plat::make_dirs("wtest/ro"));
    ASSERT_EQ(::chmod("wtest/ro", 0500), 0);
    EXPECT_FALSE(plat::directory_accepts_new_file("wtest/ro", "flashtest"));
  }
}

TEST(Files, DeleteExistsAndMakeDirs) {
  { plat::File f = plat::File::create_always("flashtest.txt"); }
  EXPECT_TRUE(plat::file_exists("flashtest.txt"));
  EXPECT_TRUE(plat::delete_file("flashtest.txt"));
  EXPECT_FALSE(plat::file_exists("flashtest.txt"));
  EXPECT_FALSE(plat::delete_file("flashtest.txt"));
  EXPECT_FALSE(plat::file_exists(""));
  EXPECT_FALSE(plat::delete_file(""));

  EXPECT_TRUE(plat::make_dirs("state/ktflash/deep/"));
  EXPECT_TRUE(plat::make_dirs("state/ktflash/deep"));  // already there
  EXPECT_TRUE(plat::file_exists("state/ktflash/deep"));
  { plat::File f = plat::File::create_always("state/blocker"); }
  EXPECT_FALSE(plat::make_dirs("state/blocker/sub"));  // a file in the way
  EXPECT_FALSE(plat::make_dirs("state/blocker"));
  EXPECT_FALSE(plat::make_dirs(""));
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_TRUE(plat::make_dirs(std::string(cwd) + "/abs/one"));
}

TEST(Files, StateDirectoryFollowsTheXdgRules) {
  const std::string home = plat::env_value("HOME");
  const std::string xdg = plat::env_value("XDG_STATE_HOME");
  const bool had_xdg = std::getenv("XDG_STATE_HOME") != nullptr;
  const struct {
    const char* home;
    const char* xdg;  // nullptr: unset
    const char* want;
  } cases[] = {
      {"/home/tech", "/var/state", "/var/state"},
      {"/home/tech", "relative/state", "/home/tech/.local/state"},
      {"/home/tech", "", "/home/tech/.local/state"},
      {"/home/tech/", nullptr, "/home/tech/.local/state"},
      {"/", nullptr, "/.local/state"},
  };
  for (const auto& c : cases) {
    ::setenv("HOME", c.home, 1);
    if (c.xdg != nullptr) {
      ::setenv("XDG_STATE_HOME", c.xdg, 1);
    } else {
      ::unsetenv("XDG_STATE_HOME");
    }
    EXPECT_EQ(plat::user_state_dir(), c.want) << c.home << " / " << (c.xdg ? c.xdg : "unset");
  }
  // Without HOME the password database's home is used; never an empty name
  // that would put the state at the root.
  ::unsetenv("HOME");
  ::unsetenv("XDG_STATE_HOME");
  const std::string fallback = plat::user_state_dir();
  EXPECT_TRUE(fallback == "." || (fallback.front() == '/' && fallback.size() > 13 &&
                                  fallback.substr(fallback.size() - 13) == "/.local/state"))
      << fallback;

  ::setenv("HOME", home.c_str(), 1);
  if (had_xdg) ::setenv("XDG_STATE_HOME", xdg.c_str(), 1);
  EXPECT_EQ(plat::env_value("KTFLASH_SURELY_UNSET_VARIABLE"), "");
  EXPECT_EQ(plat::env_value(nullptr), "");
}

}  // namespace
