#include "backup/interrupt_cleanup.h"

#include <atomic>
#include <mutex>

#include "platform/console.h"
#include "platform/files.h"

namespace bk {
namespace {

std::mutex g_mutex;
std::string g_name;  // guarded by g_mutex
std::atomic<bool> g_open{false};

}  // namespace

void BackupFileOpened(std::string_view name) {
  std::lock_guard<std::mutex> lk(g_mutex);
  g_name.assign(name);
  g_open.store(true);
}

void BackupFileClosed() { g_open.store(false); }

bool BackupFileIsOpen() { return g_open.load(); }

std::string CleanUpOnInterrupt() {
  std::string said;
  if (g_open.load()) {
    std::string name;
    {
      std::lock_guard<std::mutex> lk(g_mutex);
      name = g_name;
    }
    said = "\n\n Program terminated during backup file creation.\n Deleting file " + name + "\n";
    if (plat::delete_file(name)) said += "\n Partial backup file successfully deleted.\n\n";
  } else {
    said = "\n Program terminated.  No partial backup files to clean up.\n";
  }
  plat::con_write(said);
  return said;
}

void InstallInterruptCleanup() {
  plat::con_install_control_handler([] { CleanUpOnInterrupt(); });
}

}  // namespace bk
