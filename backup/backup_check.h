// Whether a backup file is a whole backup of one controller, judged from its
// octets before anything in it is trusted: before an existing file stands in
// for a new backup, before a backup just written is given its final name, and
// before a restore writes a single record of it back.
//
// A whole backup is a plain file (never a symbolic link, a directory or a
// named pipe) that
//   - is a row of well-formed records up to its very end: each record's
//     length within what a record can have, its members (number and tagged
//     value) filling the body exactly, and no record of class 16, which no
//     backup holds;
//   - holds the identity record every backup writes (class 1 instance 1),
//     whose model number (member 9) and serial number (member 7) are the
//     controller's own.
// Anything else (an empty file, a file cut short, zeros, another
// controller's backup) would write wrong settings or none at all, while the
// program reported them restored.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/files.h"

namespace bk {

// The largest file a backup can be: every instance of every class a
// controller can list, each at the longest record a restore can send.
inline constexpr std::uint64_t kBackupSizeMax = 255ull * 255ull * (2 + 510);

enum class BackupFault : std::uint8_t {
  None,             // a whole backup of this controller
  Missing,          // no file by that name
  NotAFile,         // a link, a directory, a pipe...: `kind` says which
  Unreadable,       // it could not be read: `error` says why
  TooLarge,         // larger than any backup can be
  Empty,            // no octet in it
  BadLength,        // the record at `offset` has a length no record has
  BadRecord,        // the record at `offset` is not a well-formed member list
  NeverBackedUp,    // the record at `offset` is of class 16
  CutShort,         // the file ends inside the record at `offset`
  NoIdentity,       // no identity record (class 1 instance 1)
  NoIdentityNumbers,  // the identity record at `offset` lacks its model or serial number
  OtherController,  // the identity record at `offset` is another controller's
};

struct BackupCheck {
  BackupFault fault = BackupFault::None;
  std::uint64_t offset = 0;   // where the record concerned starts
  std::uint32_t length = 0;   // BadLength: the length it gives
  plat::EntryKind kind = plat::EntryKind::Regular;  // NotAFile
  int error = 0;              // Unreadable: the system's error number
  std::string model;          // OtherController: whose it is
  std::uint32_t serial = 0;

  bool whole() const { return fault == BackupFault::None; }
};

// What is wrong, in words for the technician ("it is empty", "it is a
// symbolic link"); the controller's texts made printable.
std::string DescribeFault(const BackupCheck& check);

// Judges a backup file's octets as they come, in pieces of any size; nothing
// is kept but the record being read (at most 512 octets).
class BackupChecker {
 public:
  // The controller the backup must be of, as its identity reads now: the
  // model number text and the serial number (as the file name has it).
  BackupChecker(std::string_view modelNumber, std::int32_t serialNumber);

  // The next octets of the file. Once a fault is found the rest is ignored.
  void Feed(std::span<const std::uint8_t> octets);
  // The file ended here: the verdict.
  BackupCheck End() const;
  // A record already found wrong: the verdict cannot change any more.
  bool Faulted() const { return found_.fault != BackupFault::None; }

 private:
  void CheckRecord();

  std::string model_;
  std::uint32_t serial_;
  BackupCheck found_;
  std::uint64_t total_ = 0;        // octets fed
  std::uint64_t recordStart_ = 0;  // where the record being read starts
  std::array<std::uint8_t, 2> head_{};
  std::size_t headHave_ = 0;
  std::array<std::uint8_t, 510> body_{};
  std::size_t bodyLength_ = 0;
  std::size_t bodyHave_ = 0;
  bool identity_ = false;
};

// The whole file at once.
BackupCheck CheckBackup(std::span<const std::uint8_t> octets, std::string_view modelNumber,
                        std::int32_t serialNumber);

// A file already open, read from its start; its position is left at the
// start again when it is whole.
BackupCheck CheckBackupFile(plat::File& file, std::string_view modelNumber,
                            std::int32_t serialNumber);

// The file by that name in the working directory, opened without following
// a link (plat::File::open_regular). `*opened` (when given) receives the
// open file, at its start, when it is whole; otherwise it is closed.
BackupCheck CheckBackupFile(std::string_view name, std::string_view modelNumber,
                            std::int32_t serialNumber, plat::File* opened = nullptr);

}  // namespace bk
