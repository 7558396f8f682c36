/*
 * Reads a backup as a row of records, each a two-octet little-endian length followed by a body,
 * and judges it as the octets arrive. BackupChecker keeps only the record in hand: Feed fills
 * head_ and then body_, hands each complete body to CheckRecord, and stops taking octets at the
 * first fault. End turns what is left into the verdict. CheckBackup feeds a buffer in one piece,
 * CheckBackupFile feeds an open file in 4096-octet chunks or first opens one by name, and
 * DescribeFault puts the fault into words.
 */
#include "backup/backup_check.h"

#include <algorithm>
#include <cstring>

#include "backup/backup_file.h"
#include "platform/console.h"
#include "services/tagged_value.h"

namespace bk {

namespace {

constexpr std::uint8_t kIdentityClass = 1;
constexpr std::uint8_t kIdentityInstance = 1;
constexpr std::uint8_t kSerialMember = 7;
constexpr std::uint8_t kModelMember = 9;
constexpr std::uint8_t kNeverInBackup = 16;

}  // namespace

// The serial is kept as its 32-bit pattern, so a negative serial from the file name compares equal
// to the unsigned value read from the record.
BackupChecker::BackupChecker(std::string_view modelNumber, std::int32_t serialNumber)
    : model_(modelNumber), serial_(static_cast<std::uint32_t>(serialNumber)) {}

void BackupChecker::Feed(std::span<const std::uint8_t> octets) {
  std::size_t i = 0;
  while (i < octets.size() && found_.fault == BackupFault::None) {
    // headHave_ stays at 2 until the body is complete and only then returns to 0, so a nonzero
    // headHave_ marks a record in progress, which End reports as CutShort.
    if (headHave_ < head_.size()) {
      head_[headHave_++] = octets[i++];
      ++total_;
      if (headHave_ == head_.size()) {
        // The length is little-endian: head octets 0x2C 0x01 give a body of 300 octets.
        const std::uint32_t length = head_[0] | (std::uint32_t{head_[1]} << 8);
        if (length < kRecordBodyMin || length > kRecordBodyMax) {
          found_.fault = BackupFault::BadLength;
          found_.offset = recordStart_;
          found_.length = length;
          return;
        }
        bodyLength_ = length;
        bodyHave_ = 0;
      }
      continue;
    }
    // Takes only what this record still lacks, so a chunk that ends inside a body, or that also
    // holds the next record's start, is split at the record's end.
    const std::size_t n = std::min(bodyLength_ - bodyHave_, octets.size() - i);
    std::memcpy(body_.data() + bodyHave_, octets.data() + i, n);
    bodyHave_ += n;
    i += n;
    total_ += n;
    if (bodyHave_ == bodyLength_) {
      CheckRecord();
      recordStart_ = total_;
      headHave_ = 0;
    }
  }
}

void BackupChecker::CheckRecord() {
  const std::span<const std::uint8_t> body(body_.data(), bodyLength_);
  const auto fail = [&](BackupFault f) {
    found_.fault = f;
    found_.offset = recordStart_;
  };
  // The body opens with class, instance and member count. Each member is then a member number
  // followed by a tagged value whose size TaggedValueSize gives, 0 meaning it cannot be read.
  const std::uint8_t cls = body[0];
  const std::uint8_t instance = body[1];
  const std::uint8_t count = body[2];
  if (cls == kNeverInBackup) return fail(BackupFault::NeverBackedUp);

  const bool identity = cls == kIdentityClass && instance == kIdentityInstance;
  std::span<const std::uint8_t> model;  // the text's octets, zero and all
  bool haveModel = false;
  std::uint32_t serial = 0;
  bool haveSerial = false;
  std::size_t pos = 3;
  // Members are walked by their sizes. Running out of body before `count` members, or a value of
  // unreadable size, makes the record BadRecord. A member given twice keeps its last value.
  for (unsigned k = 0; k < count; ++k) {
    if (pos >= body.size()) return fail(BackupFault::BadRecord);
    const std::uint8_t member = body[pos++];
    const std::span<const std::uint8_t> value = body.subspan(pos);
    const std::uint16_t size = svc::TaggedValueSize(value);
    if (size == 0) return fail(BackupFault::BadRecord);
    if (identity && member == kModelMember && value[0] == svc::kTypeText) {
      // Skips the value's first two octets (the type octet and the one after it).
      model = value.subspan(2, size - 2u);
      haveModel = true;
    }
    if (identity && member == kSerialMember &&
        (value[0] == svc::kTypeInt32 || value[0] == svc::kTypeInt32Alt)) {
      // Big-endian: value octets 00 00 01 2C give serial 300.
      serial = (std::uint32_t{value[1]} << 24) | (std::uint32_t{value[2]} << 16) |
               (std::uint32_t{value[3]} << 8) | value[4];
      haveSerial = true;
    }
    pos += size;
  }
  // The members must fill the body exactly; octets left over mean a count or a size is wrong.
  if (pos != body.size()) return fail(BackupFault::BadRecord);
  if (!identity) return;

  if (!haveModel || !haveSerial) return fail(BackupFault::NoIdentityNumbers);
  // The text as the controller reads it out: up to its first zero.
  const auto zero = std::find(model.begin(), model.end(), std::uint8_t{0});
  const std::string text(model.begin(), zero);
  // Any identity record that differs faults the backup, even one that comes after a matching one.
  if (text != model_ || serial != serial_) {
    fail(BackupFault::OtherController);
    found_.model = text;
    found_.serial = serial;
    return;
  }
  identity_ = true;
}

BackupCheck BackupChecker::End() const {
  if (found_.fault != BackupFault::None) return found_;
  BackupCheck out;
  // A record in progress is reported before an empty file is, and only a file made of complete
  // records is asked for its identity.
  if (headHave_ != 0) {
    out.fault = BackupFault::CutShort;
    out.offset = recordStart_;
  } else if (total_ == 0) {
    out.fault = BackupFault::Empty;
  } else if (!identity_) {
    out.fault = BackupFault::NoIdentity;
  }
  return out;
}

BackupCheck CheckBackup(std::span<const std::uint8_t> octets, std::string_view modelNumber,
                        std::int32_t serialNumber) {
  BackupChecker checker(modelNumber, serialNumber);
  checker.Feed(octets);
  return checker.End();
}

BackupCheck CheckBackupFile(plat::File& file, std::string_view modelNumber,
                            std::int32_t serialNumber) {
  BackupCheck out;
  const long long size = file.size();
  // Reads from offset 0 whatever the current position, so a file just written can be checked
  // through the same handle.
  if (size < 0 || !file.seek(0)) {
    out.fault = BackupFault::Unreadable;
    out.error = plat::last_file_errno();
    return out;
  }
  // The size is checked before reading and again as the octets are counted. kBackupSizeMax is 255
  // × 255 × 512 = 33,292,800 octets.
  if (static_cast<std::uint64_t>(size) > kBackupSizeMax) {
    out.fault = BackupFault::TooLarge;
    return out;
  }
  BackupChecker checker(modelNumber, serialNumber);
  std::array<std::uint8_t, 4096> chunk{};
  std::uint64_t read = 0;
  for (;;) {
    const long n = file.read(chunk.data(), chunk.size());
    if (n < 0) {
      out.fault = BackupFault::Unreadable;
      out.error = plat::last_file_errno();
      return out;
    }
    if (n == 0) break;
    read += static_cast<std::uint64_t>(n);
    if (read > kBackupSizeMax) {  // it grew while being read
      out.fault = BackupFault::TooLarge;
      return out;
    }
    checker.Feed(std::span<const std::uint8_t>(chunk.data(), static_cast<std::size_t>(n)));
    if (checker.Faulted()) break;  // nothing after a bad record can mend it
  }
  out = checker.End();
  // A whole file is rewound for the caller. If that fails, the verdict becomes Unreadable.
  if (out.whole() && !file.seek(0)) {
    out.fault = BackupFault::Unreadable;
    out.error = plat::last_file_errno();
  }
  return out;
}

BackupCheck CheckBackupFile(std::string_view name, std::string_view modelNumber,
                            std::int32_t serialNumber, plat::File* opened) {
  BackupCheck out;
  plat::EntryKind kind = plat::EntryKind::Missing;
  // When the name does not open, `kind` tells why: Missing means nothing is there, Regular means a
  // plain file that could not be opened, and any other kind is NotAFile.
  plat::File file = plat::File::open_regular(name, &kind);
  if (!file.is_open()) {
    if (kind == plat::EntryKind::Missing) {
      out.fault = BackupFault::Missing;
    } else if (kind == plat::EntryKind::Regular) {
      out.fault = BackupFault::Unreadable;
      out.error = plat::last_file_errno();
    } else {
      out.fault = BackupFault::NotAFile;
      out.kind = kind;
    }
    return out;
  }
  out = CheckBackupFile(file, modelNumber, serialNumber);
  // The open file is handed over only for a whole backup; otherwise it goes out of scope here.
  if (out.whole() && opened != nullptr) *opened = std::move(file);
  return out;
}

std::string DescribeFault(const BackupCheck& c) {
  const std::string at = " at offset " + std::to_string(c.offset);
  switch (c.fault) {
    case BackupFault::None:
      return "it is a whole backup of this controller";
    case BackupFault::Missing:
      return "there is no such file";
    case BackupFault::NotAFile:
      switch (c.kind) {
        case plat::EntryKind::Link:
          return "it is a symbolic link, which is never followed";
        case plat::EntryKind::Directory:
          return "it is a directory";
        case plat::EntryKind::Other:
          return "it is not a plain file (a named pipe, a socket or a device)";
        case plat::EntryKind::Missing:
        case plat::EntryKind::Regular:
          break;
      }
      return "it is not a plain file";
    case BackupFault::Unreadable:
      return "it cannot be read (" + plat::errno_text(c.error) + ")";
    case BackupFault::TooLarge:
      return "it is larger than any backup can be";
    case BackupFault::Empty:
      return "it is empty";
    case BackupFault::BadLength:
      return "its record" + at + " gives a length of " + std::to_string(c.length) +
             " octets, which no record has";
    case BackupFault::BadRecord:
      return "its record" + at + " is not a well-formed list of settings";
    case BackupFault::NeverBackedUp:
      return "its record" + at + " is of class 16, which no backup holds";
    case BackupFault::CutShort:
      return "it ends inside its record" + at;
    case BackupFault::NoIdentity:
      return "it holds no identity record (class 1 instance 1) to say whose settings it holds";
    case BackupFault::NoIdentityNumbers:
      return "its identity record" + at + " holds no model number or no serial number";
    case BackupFault::OtherController:
      // The serial is shown signed again, as FilePrefix writes it into the file name.
      return "it holds the settings of another controller (model number " +
             plat::con_printable(c.model).text + ", serial number " +
             std::to_string(static_cast<std::int32_t>(c.serial)) + ")";
  }
  return "it is not a whole backup";
}

}  // namespace bk
