/*
 * Names, writes and reads back backup files. BackupWriter builds a backup under the final name
 * plus kPartialSuffix and writes one length-headed record per reply. Finish then renames it to the
 * final name, KeepPartial leaves it under the temporary name, or Abandon deletes it. Each of these
 * reports BackupFileClosed, to match the BackupFileOpened that Create reported. BackupReader reads
 * the same records back one at a time, by offset.
 */
#include "backup/backup_file.h"

#include <cerrno>
#include <cstring>

#include "backup/interrupt_cleanup.h"

namespace bk {

// Model "A/B..1" with serial 42 gives "A_B__142": the slash becomes '_', the ".." becomes "__",
// and the signed decimal serial follows directly.
std::string FilePrefix(std::string_view modelNumber, std::int32_t serialNumber) {
  std::string out;
  // 11 is the length of the longest int32 in decimal, "-2147483648".
  out.reserve(modelNumber.size() + 11);
  for (const char c : modelNumber) {
    const auto u = static_cast<unsigned char>(c);
    const bool bad = u < 0x20 || u > 0x7E || std::strchr("/\\:*?\"<>|", c) != nullptr;
    out += bad ? '_' : c;
  }
  // "...." becomes "____" and "..." becomes "__.", so the prefix never holds two dots in a row.
  for (std::size_t i = out.find(".."); i != std::string::npos; i = out.find("..", i)) {
    out.replace(i, 2, "__");
  }
  out += std::to_string(serialNumber);
  return out;
}

std::string BackupFileName(std::string_view prefix, int set) {
  return std::string(prefix) + "-" + std::to_string(set) + ".cbi";
}

BackupWriter::~BackupWriter() {
  if (file_.is_open()) Abandon();
}

void BackupWriter::Fail(std::string what) {
  // The error text is taken from the last file call, so Fail must come right after the failing
  // call; this is why Finish calls it before delete_file.
  reason_ = std::move(what) + ": " + plat::errno_text(plat::last_file_errno());
}

namespace {

const char* kind_words(plat::EntryKind kind) {
  switch (kind) {
    case plat::EntryKind::Link: return "a symbolic link";
    case plat::EntryKind::Directory: return "a directory";
    case plat::EntryKind::Other: return "a named pipe, a socket or a device";
    case plat::EntryKind::Missing:
    case plat::EntryKind::Regular: break;
  }
  return "a file";
}

}  // namespace

CreateResult BackupWriter::Create(std::string finalName) {
  finalName_ = std::move(finalName);
  tempName_ = finalName_ + std::string(kPartialSuffix);
  reason_.clear();
  writeFailed_ = false;
  // Whatever is there, a dangling link too, is looked at, never replaced.
  if (plat::entry_kind(finalName_) != plat::EntryKind::Missing) return CreateResult::Exists;
  const plat::EntryKind partial = plat::entry_kind(tempName_);
  if (partial == plat::EntryKind::Regular) {
    // Left by an interrupted backup: never trusted, whatever it holds.
    plat::delete_file(tempName_);
  } else if (partial != plat::EntryKind::Missing) {
    // Not a file a backup leaves: nothing of it is followed, opened or
    // removed.
    reason_ = tempName_ + " is in the way: it is " + kind_words(partial) +
              ", not a file ktflash left; it is left as it is";
    return CreateResult::Failed;
  }
  plat::FileError err = plat::FileError::None;
  file_ = plat::File::create_new(tempName_, &err);
  if (!file_.is_open()) {
    Fail("cannot create " + tempName_);
    return CreateResult::Failed;
  }
  BackupFileOpened(tempName_);
  return CreateResult::Created;
}

bool BackupWriter::Append(std::span<const std::uint8_t> reply) {
  if (!file_.is_open() || reply.size() < 2) return false;
  const std::size_t length = reply.size() - 2;
  // The reply's first two octets are not stored; the length of the rest is written in their place,
  // little-endian. A 20-octet reply is stored as 0x12 0x00 followed by 18 octets.
  std::array<std::uint8_t, 2> head{static_cast<std::uint8_t>(length & 0xFF),
                                   static_cast<std::uint8_t>(length >> 8)};
  if (file_.write(head.data(), head.size()) != 2 ||
      file_.write(reply.data() + 2, length) != static_cast<long>(length)) {
    // Only the first failure's reason is kept; Finish and KeepPartial see writeFailed_ and delete
    // the file.
    if (!writeFailed_) Fail("cannot write " + tempName_);
    writeFailed_ = true;
    return false;
  }
  return true;
}

bool BackupWriter::Finish() {
  if (!file_.is_open()) return false;
  if (writeFailed_) {
    Abandon();
    return false;
  }
  // The data is flushed before the rename, so the final name is given only to data that has
  // reached the disk.
  if (!file_.sync()) {
    Fail("cannot write " + tempName_ + " to the disk");
    Abandon();
    return false;
  }
  file_.close();
  if (!plat::rename_no_replace(tempName_, finalName_)) {
    Fail("cannot name " + tempName_ + " " + finalName_);
    plat::delete_file(tempName_);
    BackupFileClosed();
    return false;
  }
  BackupFileClosed();
  plat::sync_directory(".");
  return true;
}

void BackupWriter::Abandon() {
  file_.close();
  plat::delete_file(tempName_);
  BackupFileClosed();
}

BackupCheck BackupWriter::Check(std::string_view modelNumber, std::int32_t serialNumber) {
  // Works on the open temporary file, so it must come before Finish or KeepPartial closes it.
  return CheckBackupFile(file_, modelNumber, serialNumber);
}

bool BackupWriter::KeepPartial() {
  if (!file_.is_open()) return false;
  if (writeFailed_) {
    Abandon();
    return false;
  }
  if (!file_.sync()) {
    Fail("cannot write " + tempName_ + " to the disk");
    Abandon();
    return false;
  }
  // The partial file stays under its temporary name; a later Create for the same final name
  // deletes it.
  file_.close();
  BackupFileClosed();
  return true;
}

bool BackupReader::Open(std::string name) {
  name_ = std::move(name);
  file_ = plat::File::open_regular(name_);
  return file_.is_open();
}

void BackupReader::Adopt(std::string name, plat::File file) {
  name_ = std::move(name);
  file_ = std::move(file);
}

ReadResult BackupReader::Read(std::uint32_t offset, std::array<std::uint8_t, 512>& request,
                              std::uint16_t& length) {
  length = 0;
  if (!file_.is_open() || !file_.seek(offset)) return ReadResult::Failed;
  std::array<std::uint8_t, 2> head{};
  const long got = file_.read(head.data(), head.size());
  if (got < 0) return ReadResult::Failed;
  if (got == 0) return ReadResult::End;
  if (got < 2) return ReadResult::CutShort;
  // `length` does not count the two head octets, so the next record starts at offset + 2 + length.
  // It stays set when the result is Unusable.
  length = static_cast<std::uint16_t>(head[0] | (head[1] << 8));
  if (length > kRecordBodyMax || length < kRecordBodyMin) return ReadResult::Unusable;
  std::size_t have = 0;
  while (have < length) {
    // The body goes after the request's first two octets, the places Append dropped, and short
    // reads are repeated until the body is whole.
    const long n = file_.read(request.data() + 2 + have, length - have);
    if (n < 0) return ReadResult::Failed;
    if (n == 0) return ReadResult::CutShort;
    have += static_cast<std::size_t>(n);
  }
  return ReadResult::Record;
}

void BackupReader::Close() { file_.close(); }

bool BackupReader::Delete() {
  file_.close();
  return plat::delete_file(name_);
}

}  // namespace bk
