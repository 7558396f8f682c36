// Reads an arbitrary file as a backup file, record by record as the restore
// does (a record given up as unusable is stepped over), and takes member 7
// out of every record as the restore does for class 3. Each outcome is
// checked against the file's octets: every record must come back whole and
// unchanged, and the reading must end where the file ends, or at the
// record that the file cuts short. The judgement of whether the file is a
// whole backup of one controller must not depend on how its octets come (at
// once, octet by octet, from the file), and a file judged whole must read
// as records up to its end.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "backup/backup_check.h"
#include "backup/backup_file.h"
#include "backup/backup_run.h"
#include "platform/files.h"
#include "platform/sync.h"
#include "services/tagged_value.h"

namespace {

[[noreturn]] void Fault() { __builtin_trap(); }

void Quiet(std::string_view) {}

// The controller files are judged against (the corpus's whole backup is one
// of it).
constexpr const char* kModel = "TQ35210-6100000";
constexpr std::int32_t kSerial = 4102117;

bool Same(const bk::BackupCheck& a, const bk::BackupCheck& b) {
  return a.fault == b.fault && a.offset == b.offset && a.length == b.length && a.model == b.model &&
         a.serial == b.serial;
}

// The judgement, however the octets come.
bk::BackupCheck Judge(std::span<const std::uint8_t> file, const std::string& name) {
  const bk::BackupCheck once = bk::CheckBackup(file, kModel, kSerial);
  bk::BackupChecker octets(kModel, kSerial);
  for (std::size_t i = 0; i < file.size(); ++i) octets.Feed(file.subspan(i, 1));
  if (!Same(octets.End(), once)) Fault();
  if (!Same(bk::CheckBackupFile(name, kModel, kSerial), once)) Fault();
  if (bk::DescribeFault(once).empty()) Fault();
  return once;
}

// The file the input is written to: in the working directory, one per
// process, removed at the end.
struct InputFile {
  std::string name = "fuzz-backup-" + std::to_string(plat::monotonic_us()) + ".input";
  ~InputFile() { plat::delete_file(name); }
};

// Made anew for each input: a file emptied and written again would be
// forced to the disk when it is closed (as the file system guards a file
// replaced that way), which made each input take milliseconds.
bool Write(const std::string& name, std::span<const std::uint8_t> octets) {
  plat::delete_file(name);
  plat::File f = plat::File::create_new(name);
  if (!f.is_open()) return false;
  return f.write(octets.data(), octets.size()) == static_cast<long>(octets.size()) && f.close();
}

// What the reader must say of the record at `offset`, from the octets.
bk::ReadResult Expected(std::span<const std::uint8_t> file, std::uint64_t offset,
                        std::uint16_t& length) {
  length = 0;
  if (offset >= file.size()) return bk::ReadResult::End;
  if (file.size() - offset < 2) return bk::ReadResult::CutShort;
  length = static_cast<std::uint16_t>(file[offset] | (file[offset + 1] << 8));
  if (length > bk::kRecordBodyMax || length < bk::kRecordBodyMin) return bk::ReadResult::Unusable;
  if (file.size() - offset - 2 < length) return bk::ReadResult::CutShort;
  return bk::ReadResult::Record;
}

// Takes member 7 out of a write-instance request of `length` octets (01 0A
// class instance count members...) and checks what changed: nothing, or
// exactly one member 7 and its value, the count one less.
void TakeOutCalibration(std::array<std::uint8_t, 512>& request, std::size_t length) {
  constexpr std::uint8_t kMember = 7;
  const std::array<std::uint8_t, 512> before = request;
  const std::size_t after = bk::RemoveMember(request, length, kMember);
  if (after == length) {
    if (request != before) Fault();  // left as it was
    return;
  }
  if (after > length || after < 5 || request[4] != before[4] - 1) Fault();
  if (std::memcmp(request.data(), before.data(), 4) != 0) Fault();
  const std::size_t removed = length - after;
  // The member removed starts where the request first differs, or earlier
  // when what moved up looks like what was there.
  std::size_t same = 5;
  while (same < after && request[same] == before[same]) ++same;
  for (std::size_t start = same + 1; start-- > 5;) {
    if (before[start] == kMember &&
        std::memcmp(request.data() + start, before.data() + start + removed, after - start) == 0) {
      return;
    }
  }
  Fault();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static InputFile input;
  svc::SetValueMessageSink(&Quiet);
  const std::span<const std::uint8_t> file(data, size);
  if (!Write(input.name, file)) Fault();

  const bool whole = Judge(file, input.name).whole();

  bk::BackupReader reader;
  if (!reader.Open(input.name)) Fault();
  std::uint32_t offset = 0;
  for (;;) {
    std::array<std::uint8_t, 512> request{};
    std::uint16_t length = 0;
    std::uint16_t expectedLength = 0;
    const bk::ReadResult r = reader.Read(offset, request, length);
    const bk::ReadResult expected = Expected(file, offset, expectedLength);
    if (r != expected || length != expectedLength) Fault();
    if (whole && r != bk::ReadResult::Record && r != bk::ReadResult::End) Fault();
    if (r == bk::ReadResult::Unusable) {
      offset += length + 2u;
      continue;
    }
    if (r != bk::ReadResult::Record) break;
    if (std::memcmp(request.data() + 2, data + offset + 2, length) != 0) Fault();
    request[0] = 0x01;
    request[1] = 0x0A;
    TakeOutCalibration(request, length + 2u);
    offset += length + 2u;
  }
  reader.Close();
  return 0;
}
