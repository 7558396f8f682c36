// What happens when the operator interrupts the program (Ctrl+C, a closed
// terminal, a kill): a backup file that is being written is incomplete and
// would later be restored as if it were whole, so it is deleted; any other
// backup file is kept.
#pragma once

#include <string>
#include <string_view>

namespace bk {

// Marks `name` as the backup file being written now. The interrupt handler
// deletes it until BackupFileClosed() is called.
void BackupFileOpened(std::string_view name);
// The file is complete (or was never created): an interruption keeps it.
void BackupFileClosed();
bool BackupFileIsOpen();

// The interrupt handler's work: deletes a half-written backup file and says
// so, or says there was none. Returns what it printed (for tests).
std::string CleanUpOnInterrupt();

// Installs CleanUpOnInterrupt as the program's interrupt handler; the process
// then ends as the interruption's default handling would.
void InstallInterruptCleanup();

}  // namespace bk
