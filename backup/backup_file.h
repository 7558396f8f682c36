// The settings backup file: a controller's parameter lists as it reported
// them, saved before programming and written back afterwards.
//
// Name: "<model number><serial number>-<set>.cbi" in the working directory
// (M1234-31.cbi). Layout: records up to the end of the file, no header; each
// record is its body's length L (2 octets, least significant first) and the
// body, which is a read-instance reply without its first two octets:
// class, instance, member count, then each member's number and tagged value.
//
// A backup is written under a temporary name beside the final one (the final
// name plus ".part"), flushed to disk, and renamed only when it is whole: a
// crash, a power cut or an interruption never leaves a partial file under a
// backup's name, where a later run would take it for whole and restore it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "backup/backup_check.h"
#include "platform/files.h"

namespace bk {

// The set of the active settings: the one set every backup holds.
inline constexpr int kActiveSet = 31;
// Longest record body a restore request can carry (two octets precede it
// in the 512-octet request).
inline constexpr std::size_t kRecordBodyMax = 510;
// Shortest: class, instance, member count.
inline constexpr std::size_t kRecordBodyMin = 3;
inline constexpr std::string_view kPartialSuffix = ".part";

// "<model><serial>" for a file name. Characters that could leave the working
// directory or make a name that is no file name ('/', '\', "..", control
// characters, and those no file name may hold on any system: : * ? " < > |,
// and octets above 0x7E) become '_'; an ordinary model number is kept as it
// is. Nothing is cut: two controllers never share a file because their names
// were long. The serial number is written as a signed decimal number.
std::string FilePrefix(std::string_view modelNumber, std::int32_t serialNumber);
// "<prefix>-<set>.cbi".
std::string BackupFileName(std::string_view prefix, int set);

enum class CreateResult : std::uint8_t {
  Created,  // written from now on under its temporary name
  Exists,   // something is there under the final name (a file, a link, a
            // directory...): left as it is; whether it is a backup to use
            // is for CheckBackupFile to say
  Failed,   // could not be created: reason() says why
};

// Writes one backup file.
class BackupWriter {
 public:
  BackupWriter() = default;
  BackupWriter(const BackupWriter&) = delete;
  BackupWriter& operator=(const BackupWriter&) = delete;
  ~BackupWriter();

  // Starts the file `finalName`. A partial file left under the temporary
  // name by an earlier run is never whole: it is removed and started anew.
  // Anything else there (a link, a directory, a named pipe) is no file of
  // ours: it is left as it is, and the backup cannot be made (Failed).
  // While the file is open, an interruption deletes it (interrupt_cleanup.h).
  CreateResult Create(std::string finalName);
  // Appends one read-instance reply (its first two octets are not kept).
  // False when the write failed (reason() says why) or the reply holds no
  // record body.
  bool Append(std::span<const std::uint8_t> reply);
  // The file is whole: flushed to the disk and given its final name. False
  // (the temporary file removed) when that failed or a write failed before.
  bool Finish();
  // Gives the file up: closed and removed.
  void Abandon();
  // Judges what has been written so far, read back through the file's own
  // handle (CheckBackupFile).
  BackupCheck Check(std::string_view modelNumber, std::int32_t serialNumber);
  // The file is not a whole backup (an item could not be read) but holds
  // what was saved: flushed, closed and left under its temporary name, where
  // no run takes it for a backup. False (the file removed) when a write
  // failed.
  bool KeepPartial();

  bool open() const { return file_.is_open(); }
  const std::string& finalName() const { return finalName_; }
  const std::string& tempName() const { return tempName_; }
  const std::string& reason() const { return reason_; }

 private:
  void Fail(std::string what);
  plat::File file_;
  std::string finalName_;
  std::string tempName_;
  std::string reason_;
  bool writeFailed_ = false;
};

enum class ReadResult : std::uint8_t {
  Record,    // a whole record was read
  End,       // the file ends here, between records
  Unusable,  // a length no record can have (above kRecordBodyMax, or too short
             // for its class, instance and member count): never sent
  CutShort,  // the file ends inside the record: never sent
  Failed,    // the file could not be read
};

// Reads a backup file record by record for the restore.
class BackupReader {
 public:
  // Opens the file by `name`, never through a symbolic link.
  bool Open(std::string name);
  // Reads `file`, opened and judged already, as the file `name`.
  void Adopt(std::string name, plat::File file);
  // The record at `offset`: its body goes to request[2..] (the two octets
  // before it are the restore request's), its length to `length`.
  ReadResult Read(std::uint32_t offset, std::array<std::uint8_t, 512>& request,
                  std::uint16_t& length);
  void Close();
  // Closes and removes the file (a restore that wrote back every record).
  bool Delete();
  const std::string& name() const { return name_; }

 private:
  plat::File file_;
  std::string name_;
};

}  // namespace bk
