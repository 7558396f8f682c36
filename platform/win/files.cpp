// Files on Windows handles. A File keeps its handle as a C runtime
// descriptor (_open_osfhandle), so the record is the same on every system.
// Files are opened with every kind of sharing, as on POSIX: the console
// control handler deletes a half-written backup file that the worker still
// holds open, and that delete must not fail.
#include "platform/files.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace plat {

namespace {

// Holds a Windows system error code taken from GetLastError, not a C errno value. It is
// thread-local, so each thread reads only its own last failure through last_file_errno.
thread_local int t_last_errno = 0;

// A negative descriptor maps straight to INVALID_HANDLE_VALUE, so every caller needs only that one
// check for a closed File.
HANDLE handle_of(int fd) {
  return fd < 0 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

// Must run right after the failing call, before any other API call can overwrite the thread's last
// error.
void note_error() { t_last_errno = static_cast<int>(::GetLastError()); }

// Any code not listed falls to Io; for example ERROR_SHARING_VIOLATION gives PermissionDenied, and
// ERROR_DISK_FULL gives Io.
FileError file_error_from(DWORD e) {
  switch (e) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return FileError::Exists;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
      return FileError::NotFound;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_SHARING_VIOLATION:
      return FileError::PermissionDenied;
    default:
      return FileError::Io;
  }
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// An empty path sets ERROR_FILE_NOT_FOUND so that it takes the same failure branch as a real miss
// and reports NotFound. On success the returned descriptor owns the handle. On failure -1 comes
// back with t_last_errno set and, when err is non-null, the mapped error.
int open_path(std::string_view path, DWORD access, DWORD disposition, FileError* err) {
  // The copy gives CreateFileA the zero-terminated string that a string_view does not promise.
  const std::string p(path);
  HANDLE h = INVALID_HANDLE_VALUE;
  if (p.empty()) {
    ::SetLastError(ERROR_FILE_NOT_FOUND);
  } else {
    h = ::CreateFileA(p.c_str(), access, kShareAll, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                      nullptr);
  }
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = ::GetLastError();
    t_last_errno = static_cast<int>(e);
    if (err != nullptr) *err = file_error_from(e);
    return -1;
  }
  // From here on, closing the descriptor closes h; h is closed by hand only when this call fails.
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(h);
    t_last_errno = ERROR_TOO_MANY_OPEN_FILES;
    if (err != nullptr) *err = FileError::Io;
    return -1;
  }
  if (err != nullptr) *err = FileError::None;
  return fd;
}

// Writes in pieces of at most 1 << 24 = 16777216 octets so that the DWORD cast never truncates; 40
// MiB goes as 16, 16 and 8 MiB. A write that reports zero octets ends the loop with false instead
// of spinning.
bool write_all(HANDLE h, const void* buf, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(buf);
  std::size_t done = 0;
  while (done < n) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(n - done, 1u << 24));
    DWORD wrote = 0;
    if (!::WriteFile(h, p + done, chunk, &wrote, nullptr) || wrote == 0) return false;
    done += wrote;
  }
  return true;
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

}  // namespace

int last_file_errno() { return t_last_errno; }

// Expects a Windows system code such as last_file_errno returns. FormatMessageA returns 0 when it
// has no text, which leaves s empty.
std::string errno_text(int err) {
  char buf[256];
  const DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, static_cast<DWORD>(err), 0, buf, sizeof buf, nullptr);
  std::string s(buf, n);
  // The system's texts end in ".\r\n"; ours go inside a sentence.
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.')) {
    s.pop_back();
  }
  // For example, a code with no system message gives "system error 1234".
  if (s.empty()) s = "system error " + std::to_string(err);
  return s;
}

// OPEN_ALWAYS creates the file when it is missing. FILE_APPEND_DATA without write-data access puts
// every write at the end. The flush runs before the close, so true means the data was handed to
// the disk.
bool append_to_file(std::string_view path, std::string_view text) {
  const std::string p(path);
  const HANDLE h = ::CreateFileA(p.c_str(), FILE_APPEND_DATA, kShareAll, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    note_error();
    return false;
  }
  const bool ok = write_all(h, text.data(), text.size()) && ::FlushFileBuffers(h);
  // The error is recorded before CloseHandle, which could change the thread's last error.
  if (!ok) note_error();
  ::CloseHandle(h);
  return ok;
}

bool rename_no_replace(std::string_view from, std::string_view to) {
  const std::string f(from);
  const std::string t(to);
  // Without MOVEFILE_REPLACE_EXISTING an existing `to` makes the move fail;
  // on one volume the move is a rename, whole or not at all.
  if (::MoveFileExA(f.c_str(), t.c_str(), MOVEFILE_WRITE_THROUGH)) return true;
  note_error();
  return false;
}

// The path is ignored; this only keeps the same call order as on other systems.
bool sync_directory(std::string_view) {
  // NTFS journals its directory entries; a rename is on the disk with the
  // write-through move above.
  return true;
}

File::~File() { close(); }

// The moved-from File holds -1, so its destructor closes nothing.
File::File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
  // The self-assignment guard keeps close() from shutting the descriptor this object is about to
  // keep.
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

// CREATE_NEW fails with Exists when anything already has that name, so an existing file is never
// overwritten.
File File::create_new(std::string_view path, FileError* err) {
  return File(open_path(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW, err));
}

// An existing file is truncated to zero length; a missing one is created.
File File::create_always(std::string_view path, FileError* err) {
  return File(open_path(path, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS, err));
}

File File::open_existing(std::string_view path, bool writable, FileError* err) {
  return File(open_path(path, writable ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ,
                        OPEN_EXISTING, err));
}

namespace {

// The reparse bit is tested first, so a directory junction, which carries both bits, reports Link.
EntryKind kind_of_attributes(DWORD a) {
  if ((a & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return EntryKind::Link;
  if ((a & FILE_ATTRIBUTE_DIRECTORY) != 0) return EntryKind::Directory;
  if ((a & FILE_ATTRIBUTE_DEVICE) != 0) return EntryKind::Other;
  return EntryKind::Regular;
}

}  // namespace

// When kind is non-null it is set on every return. The File comes back open only when the entry is
// a regular disk file.
File File::open_regular(std::string_view path, EntryKind* kind) {
  const std::string p(path);
  const auto refuse = [&](EntryKind k) {
    if (kind != nullptr) *kind = k;
    return File();
  };
  if (p.empty()) {
    t_last_errno = ERROR_FILE_NOT_FOUND;
    return refuse(EntryKind::Missing);
  }
  // FILE_FLAG_OPEN_REPARSE_POINT opens a symbolic link or junction itself,
  // never what it points at; without FILE_FLAG_BACKUP_SEMANTICS a directory
  // does not open at all.
  const HANDLE h = ::CreateFileA(p.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = ::GetLastError();
    t_last_errno = static_cast<int>(e);
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return refuse(EntryKind::Missing);
    // The open failed for another reason, such as access denied, so the attributes tell what is
    // there; Missing at this point means the entry vanished in between, and it is reported as
    // Other.
    const EntryKind k = entry_kind(p);
    // Restores the open's own code as the thread's last error.
    t_last_errno = static_cast<int>(e);
    return refuse(k == EntryKind::Missing ? EntryKind::Other : k);
  }
  BY_HANDLE_FILE_INFORMATION info{};
  EntryKind k = EntryKind::Other;
  // GetFileType shuts out pipes and character devices; if the information query fails, the kind
  // stays Other.
  if (::GetFileType(h) == FILE_TYPE_DISK && ::GetFileInformationByHandle(h, &info)) {
    k = kind_of_attributes(info.dwFileAttributes);
  }
  if (k != EntryKind::Regular) {
    ::CloseHandle(h);
    return refuse(k);
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY | _O_RDONLY);
  if (fd < 0) {
    ::CloseHandle(h);
    t_last_errno = ERROR_TOO_MANY_OPEN_FILES;
    // kind says Regular, yet the returned File is closed, so callers must test the File and not
    // only kind.
    return refuse(EntryKind::Regular);
  }
  if (kind != nullptr) *kind = EntryKind::Regular;
  return File(fd);
}

// Probes whether a file can be created in dir by making and deleting dir\stem-PID-N.tmp for N from
// 0 to 99. For example, "C:\x", "s" and PID 42 try "C:\x\s-42-0.tmp" first. When all 100 names
// exist it returns false without setting t_last_errno.
bool directory_accepts_new_file(std::string_view dir, std::string_view stem, bool* leftBehind) {
  if (leftBehind != nullptr) *leftBehind = false;
  std::string base(dir);
  // A separator is added only to a non-empty dir that lacks one; an empty dir probes in the
  // current directory.
  if (!base.empty() && !is_separator(base.back())) base += '\\';
  base.append(stem).append("-").append(std::to_string(::GetCurrentProcessId())).append("-");
  // Another file by the name tried (left by a crash, or anyone's) is passed
  // over, never touched.
  for (int n = 0; n < 100; ++n) {
    const std::string path = base + std::to_string(n) + ".tmp";
    const HANDLE h = ::CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD e = ::GetLastError();
      if (e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS) continue;
      t_last_errno = static_cast<int>(e);
      return false;
    }
    ::CloseHandle(h);
    // The probe counts as a success even when its deletion fails; leftBehind only reports that.
    if (!::DeleteFileA(path.c_str()) && leftBehind != nullptr) *leftBehind = true;
    return true;
  }
  return false;
}

// Returns the number of octets read, and 0 at end of file. Each call reads at most 1 << 30 octets,
// so callers loop for more. A closed File gives -1 without touching t_last_errno.
long File::read(void* buf, std::size_t n) {
  const HANDLE h = handle_of(fd_);
  if (h == INVALID_HANDLE_VALUE) return -1;
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
  if (!::ReadFile(h, buf, want, &got, nullptr)) {
    note_error();
    return -1;
  }
  return static_cast<long>(got);
}

// Returns n or -1, never a partial count; octets written before a failure stay in the file.
long File::write(const void* buf, std::size_t n) {
  const HANDLE h = handle_of(fd_);
  if (h == INVALID_HANDLE_VALUE) return -1;
  if (!write_all(h, buf, n)) {
    note_error();
    return -1;
  }
  return static_cast<long>(n);
}

// The offset counts from the start. Values above LONGLONG's maximum are refused because QuadPart
// is signed.
bool File::seek(std::uint64_t offset) {
  const HANDLE h = handle_of(fd_);
  if (h == INVALID_HANDLE_VALUE ||
      offset > static_cast<std::uint64_t>(std::numeric_limits<LONGLONG>::max())) {
    return false;
  }
  LARGE_INTEGER to{};
  to.QuadPart = static_cast<LONGLONG>(offset);
  return ::SetFilePointerEx(h, to, nullptr, FILE_BEGIN) != 0;
}

// Gives -1 for a closed File or a failed query, without recording an error.
long long File::size() const {
  const HANDLE h = handle_of(fd_);
  LARGE_INTEGER s{};
  if (h == INVALID_HANDLE_VALUE || !::GetFileSizeEx(h, &s)) return -1;
  return static_cast<long long>(s.QuadPart);
}

bool File::sync() {
  const HANDLE h = handle_of(fd_);
  if (h == INVALID_HANDLE_VALUE) return false;
  if (::FlushFileBuffers(h)) return true;
  note_error();
  return false;
}

// fd_ is cleared before _close, so a second close or the destructor returns true and does nothing.
bool File::close() {
  if (fd_ < 0) return true;
  const int fd = fd_;
  fd_ = -1;
  return ::_close(fd) == 0;
}

bool delete_file(std::string_view path) {
  const std::string p(path);
  return !p.empty() && ::DeleteFileA(p.c_str()) != 0;
}

// True for any entry that has attributes, directories included.
bool file_exists(std::string_view path) {
  const std::string p(path);
  return !p.empty() && ::GetFileAttributesA(p.c_str()) != INVALID_FILE_ATTRIBUTES;
}

EntryKind entry_kind(std::string_view path) {
  const std::string p(path);
  if (p.empty()) return EntryKind::Missing;
  // The attributes of a link are the link's own: it is not followed.
  const DWORD a = ::GetFileAttributesA(p.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return EntryKind::Missing;
  return kind_of_attributes(a);
}

// Trailing separators are stripped, but the path is never cut below one character. The loop starts
// at 1, so a leading separator never asks for an empty path. The results of CreateDirectoryA are
// ignored, and only the final attribute check decides. For example, "C:\a\b\" tries "C:", then
// "C:\a", then "C:\a\b".
bool make_dirs(std::string_view path) {
  std::string p(path);
  if (p.empty()) return false;
  while (p.size() > 1 && is_separator(p.back())) p.pop_back();
  // Make each ancestor in turn; one that already exists (a drive, too) is fine.
  for (std::size_t pos = 1; pos < p.size(); ++pos) {
    if (is_separator(p[pos])) ::CreateDirectoryA(p.substr(0, pos).c_str(), nullptr);
  }
  ::CreateDirectoryA(p.c_str(), nullptr);
  const DWORD a = ::GetFileAttributesA(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// A null name, an unset variable and an empty one all give an empty string.
std::string env_value(const char* name) {
  if (name == nullptr) return {};
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// The fallbacks go %LOCALAPPDATA%, then %USERPROFILE%\AppData\Local, then the current directory.
std::string user_state_dir() {
  // The per-user, per-machine application data: %LOCALAPPDATA%.
  const std::string local = env_value("LOCALAPPDATA");
  if (!local.empty()) return local;
  const std::string profile = env_value("USERPROFILE");
  if (!profile.empty()) return profile + "\\AppData\\Local";
  return ".";
}

}  // namespace plat
