// Files on POSIX descriptors.
#include "platform/files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <limits>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fd_util.h"

namespace plat {

namespace {

FileError file_error_from(int e) {
  switch (e) {
    case EEXIST:
      return FileError::Exists;
    case ENOENT:
    case ENOTDIR:
      return FileError::NotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return FileError::PermissionDenied;
    default:
      return FileError::Io;
  }
}

thread_local int t_last_errno = 0;

int open_path(std::string_view path, int flags, FileError* err) {
  const std::string p(path);
  int fd = -1;
  if (p.empty()) {
    errno = ENOENT;
  } else {
    do {
      fd = ::open(p.c_str(), flags | O_CLOEXEC, 0666);  // the umask trims it
    } while (fd < 0 && errno == EINTR);
  }
  if (fd < 0) t_last_errno = errno;
  if (err != nullptr) *err = fd >= 0 ? FileError::None : file_error_from(errno);
  return fd;
}

}  // namespace

int last_file_errno() { return t_last_errno; }

std::string errno_text(int err) {
  char buf[128];
  // The GNU strerror_r returns the text, which may not be in buf.
  return std::string(::strerror_r(err, buf, sizeof buf));
}

bool append_to_file(std::string_view path, std::string_view text) {
  const int fd = open_path(path, O_WRONLY | O_CREAT | O_APPEND, nullptr);
  if (fd < 0) return false;
  const bool ok =
      detail::write_all(fd, reinterpret_cast<const std::uint8_t*>(text.data()), text.size()) ==
          static_cast<long>(text.size()) &&
      ::fsync(fd) == 0;
  if (!ok) t_last_errno = errno;
  detail::close_fd(fd);
  return ok;
}

bool rename_no_replace(std::string_view from, std::string_view to) {
  const std::string f(from);
  const std::string t(to);
  if (::renameat2(AT_FDCWD, f.c_str(), AT_FDCWD, t.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) {
    t_last_errno = errno;
    return false;
  }
  // A file system without the flag: a second name, then the old one goes.
  if (::link(f.c_str(), t.c_str()) != 0) {
    t_last_errno = errno;
    return false;
  }
  ::unlink(f.c_str());
  return true;
}

bool sync_directory(std::string_view dir) {
  const std::string d(dir.empty() ? std::string_view(".") : dir);
  const int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    t_last_errno = errno;
    return false;
  }
  const bool ok = ::fsync(fd) == 0;
  if (!ok) t_last_errno = errno;
  detail::close_fd(fd);
  return ok;
}

File::~File() { close(); }

File::File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

File File::create_new(std::string_view path, FileError* err) {
  return File(open_path(path, O_RDWR | O_CREAT | O_EXCL, err));
}

bool directory_accepts_new_file(std::string_view dir, std::string_view stem, bool* leftBehind) {
  if (leftBehind != nullptr) *leftBehind = false;
  std::string base(dir);
  if (!base.empty() && base.back() != '/') base += '/';
  base.append(stem).append("-").append(std::to_string(::getpid())).append("-");
  // Another file by the name tried (left by a crash, or anyone's) is passed
  // over, never touched.
  for (int n = 0; n < 100; ++n) {
    const std::string path = base + std::to_string(n) + ".tmp";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return false;
    }
    detail::close_fd(fd);
    if (::unlink(path.c_str()) != 0 && leftBehind != nullptr) *leftBehind = true;
    return true;
  }
  return false;
}

File File::create_always(std::string_view path, FileError* err) {
  return File(open_path(path, O_RDWR | O_CREAT | O_TRUNC, err));
}

File File::open_existing(std::string_view path, bool writable, FileError* err) {
  return File(open_path(path, writable ? O_RDWR : O_RDONLY, err));
}

namespace {

EntryKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::Regular;
  if (S_ISDIR(mode)) return EntryKind::Directory;
  if (S_ISLNK(mode)) return EntryKind::Link;
  return EntryKind::Other;
}

}  // namespace

File File::open_regular(std::string_view path, EntryKind* kind) {
  EntryKind seen = EntryKind::Missing;
  // O_NOFOLLOW: a link fails with ELOOP instead of being followed.
  // O_NONBLOCK: a named pipe opens at once instead of waiting for a writer
  // (it is refused below); O_NOCTTY: a terminal device never becomes ours.
  const int fd = open_path(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, nullptr);
  if (fd < 0) {
    const int e = t_last_errno;
    if (e == ELOOP) {
      seen = EntryKind::Link;
    } else if (e != ENOENT && e != ENOTDIR) {
      seen = entry_kind(path);
      if (seen == EntryKind::Missing) seen = EntryKind::Other;
      t_last_errno = e;
    }
    if (kind != nullptr) *kind = seen;
    return File();
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    t_last_errno = errno;
    detail::close_fd(fd);
    if (kind != nullptr) *kind = EntryKind::Regular;
    return File();
  }
  seen = kind_of(st.st_mode);
  if (seen != EntryKind::Regular) {
    detail::close_fd(fd);
    if (kind != nullptr) *kind = seen;
    return File();
  }
  // Reads of a plain file never wait; the flag is cleared all the same so
  // that the descriptor behaves as any other File's.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    t_last_errno = errno;
    detail::close_fd(fd);
    if (kind != nullptr) *kind = EntryKind::Regular;
    return File();
  }
  if (kind != nullptr) *kind = EntryKind::Regular;
  return File(fd);
}

long File::read(void* buf, std::size_t n) {
  if (fd_ < 0) return -1;
  for (;;) {
    const ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) return static_cast<long>(r);
    if (errno != EINTR) {
      t_last_errno = errno;
      return -1;
    }
  }
}

long File::write(const void* buf, std::size_t n) {
  if (fd_ < 0) return -1;
  const long r = detail::write_all(fd_, static_cast<const std::uint8_t*>(buf), n);
  if (r < 0) t_last_errno = errno;
  return r;
}

bool File::seek(std::uint64_t offset) {
  if (fd_ < 0 || offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return false;
  }
  return ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) >= 0;
}

long long File::size() const {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return -1;
  return static_cast<long long>(st.st_size);
}

bool File::sync() {
  if (fd_ < 0) return false;
  if (::fsync(fd_) == 0) return true;
  t_last_errno = errno;
  return false;
}

bool File::close() {
  if (fd_ < 0) return true;
  const int fd = fd_;
  fd_ = -1;
  return detail::close_fd(fd);
}

bool delete_file(std::string_view path) {
  const std::string p(path);
  return !p.empty() && ::unlink(p.c_str()) == 0;
}

bool file_exists(std::string_view path) {
  const std::string p(path);
  struct stat st {};
  return !p.empty() && ::stat(p.c_str(), &st) == 0;
}

EntryKind entry_kind(std::string_view path) {
  const std::string p(path);
  struct stat st {};
  if (p.empty() || ::lstat(p.c_str(), &st) != 0) return EntryKind::Missing;
  return kind_of(st.st_mode);
}

bool make_dirs(std::string_view path) {
  std::string p(path);
  if (p.empty()) return false;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // Make each ancestor in turn; one that already exists is fine.
  for (std::size_t pos = p.find('/', 1); pos != std::string::npos; pos = p.find('/', pos + 1)) {
    const std::string part = p.substr(0, pos);
    if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) break;
  }
  ::mkdir(p.c_str(), 0777);
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string env_value(const char* name) {
  if (name == nullptr) return {};
  const char* v = ::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

std::string user_state_dir() {
  // A relative XDG_STATE_HOME is invalid and is ignored.
  const std::string xdg = env_value("XDG_STATE_HOME");
  if (!xdg.empty() && xdg.front() == '/') return xdg;
  std::string home = env_value("HOME");
  if (home.empty() || home.front() != '/') {
    home.clear();
    passwd pw{};
    passwd* found = nullptr;
    char buf[4096];
    if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/') {
      home = found->pw_dir;
    }
  }
  if (home.empty()) return ".";  // no home at all: the working directory, never "/"
  while (!home.empty() && home.back() == '/') home.pop_back();
  return home + "/.local/state";
}

}  // namespace plat
