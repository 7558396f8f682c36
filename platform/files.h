// Files: the start-up writability test, backup files, captures, the
// device-records store location.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace plat {

enum class FileError : std::uint8_t { None = 0, Exists, NotFound, PermissionDenied, Io };

// What a name in a directory stands for, looked at without following a
// symbolic link: a link is a Link whether or not its target exists.
enum class EntryKind : std::uint8_t {
  Missing,    // nothing by that name (or it could not be looked at)
  Regular,    // a plain file
  Directory,
  Link,       // a symbolic link (on Windows any reparse point)
  Other,      // a named pipe, a socket, a device
};

// An open file handle; move-only, closes in the destructor.
class File {
 public:
  File() = default;
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;

  // Creates a new file for writing (and reading); fails with Exists when the
  // name is taken, and then leaves that file as it was.
  static File create_new(std::string_view path, FileError* err = nullptr);
  // Creates or empties a file for writing.
  static File create_always(std::string_view path, FileError* err = nullptr);
  // Opens an existing file, for reading or for reading and writing.
  static File open_existing(std::string_view path, bool writable = false,
                            FileError* err = nullptr);
  // Opens an existing plain file for reading, and nothing else: a symbolic
  // link is never followed, and a directory, a named pipe or a device is
  // refused at once (a pipe without waiting for a writer). When the file is
  // not opened, `*kind` says what is there (Regular when it is a plain file
  // that could not be opened: last_file_errno() says why). On Windows any
  // reparse point (a symbolic link, a junction) counts as a link.
  static File open_regular(std::string_view path, EntryKind* kind = nullptr);

  bool is_open() const { return fd_ >= 0; }
  // Returns the count read (0 at the end) or -1.
  long read(void* buf, std::size_t n);
  // Writes all n octets; returns n or -1.
  long write(const void* buf, std::size_t n);
  // Moves to an absolute offset from the start; false on failure.
  bool seek(std::uint64_t offset);
  // Current size in octets, or -1.
  long long size() const;
  // Forces written data to the storage device.
  bool sync();
  bool close();

 private:
  explicit File(int fd) : fd_(fd) {}
  int fd_ = -1;
};

bool delete_file(std::string_view path);

// Appends `text` to the file (made when missing) and flushes it to the disk.
bool append_to_file(std::string_view path, std::string_view text);

// Renames `from` to `to` unless a file named `to` exists already (then
// nothing changes and the result is false with EEXIST). The rename is atomic:
// `to` appears whole or not at all.
bool rename_no_replace(std::string_view from, std::string_view to);
// Forces the directory's entries (a new name, a rename) to the storage device.
bool sync_directory(std::string_view dir);

// The system's error number of the last file operation that failed on this
// thread, and words for it ("No space left on device").
int last_file_errno();
std::string errno_text(int err);

// Whether a new file can be created in `dir` now. Creates a file under a
// name that no file has yet ("<stem>-<pid>-<n>.tmp", made exclusively, so
// no existing file and no symbolic link is ever opened, emptied or
// followed) and removes it again. `*leftBehind` (when given) is set when
// the file was made but could not be removed.
bool directory_accepts_new_file(std::string_view dir, std::string_view stem,
                                bool* leftBehind = nullptr);
bool file_exists(std::string_view path);
// What is at `path`, without following a symbolic link.
EntryKind entry_kind(std::string_view path);
// Creates the directory and its parents; true when it exists afterwards.
bool make_dirs(std::string_view path);
// Value of an environment variable, or empty.
std::string env_value(const char* name);
// The per-user state directory: $XDG_STATE_HOME when it is an absolute path,
// else $HOME/.local/state (the password database's home when HOME is unset);
// "." when the user has no home at all. Never empty.
std::string user_state_dir();

}  // namespace plat
