#include "app/startup.h"

#include <string>

#include "app/dialogue.h"
#include "app/screens.h"
#include "backup/backup_worker.h"
#include "backup/interrupt_cleanup.h"
#include "services/pauses.h"
#include "upgrade/loader_engine.h"
#include "link/capture.h"
#include "options/options.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/line_mode.h"

namespace app {
namespace {

constexpr const char* kTestFileStem = "flashtest";
constexpr int kVersionMajor = 0;
constexpr int kVersionMinor = 24;
constexpr int kVersionRevision = 27;

}  // namespace

bool WorkingDirectoryWritable() {
  // A file of a name nobody uses is made and removed: a "flashtest.txt"
  // that is already there (or a link by that name) is somebody's file.
  bool leftBehind = false;
  if (!plat::directory_accepts_new_file(".", kTestFileStem, &leftBehind)) return false;
  if (leftBehind) plat::con_write("\n");
  return true;
}

int AppMain(int argc, const char* const* argv) {
  // Long options that end the program at once (--help, --version, a bad
  // word) are answered before anything else is set up.
  const opt::ParseResult options = opt::Parse(argc, argv);
  if (options.exitNow) {
    plat::con_write(options.out);
    plat::con_write_error(options.err);
    return options.exitStatus;
  }

  bk::InstallInterruptCleanup();

  if (!WorkingDirectoryWritable()) {
    plat::con_write(
        "\n Please copy the flashloader application to a writable directory, and rerun.\n"
        " Press any key to exit the program.");
    plat::con_get_key();
    return 1;
  }

  // Against the simulator the fixed pauses of an upgrade may be shortened;
  // never on a real bus, so say it loudly.
  if (plat::env_value(svc::kSimTimingEnv) == "fast") {
    svc::SetPauseDivisor(svc::kFastPauseDivisor);
    plat::con_write_error(std::string("ktflash: ") + svc::kSimTimingEnv +
                          "=fast: the fixed pauses of an upgrade are shortened for the "
                          "simulator; do not use this on a real bus\n");
  }
  upg::EngineInit(upg::RunTiming());
  bk::BackupInit();
  dialogue().screen = static_cast<std::int32_t>(ScreenState::ShowUpgrades);
  dialogue().portsToScan = 0;
  if (!upg::StartEngineThread() || !bk::StartBackupWorker()) {
    plat::con_write("Cannot start the programming engine's or the backup's thread; the program ends.\r\n");
    return 1;
  }

  if (!options.err.empty()) plat::con_write_error(options.err);
  opt::Install(options.settings);
  // Every port of the run is opened with the line options asked for.
  plat::LineOptions line;
  line.rs485 = {opt::Rs485().on, opt::Rs485().beforeMs, opt::Rs485().afterMs};
  plat::set_line_options(line);

  if (!opt::CapturePath().empty()) {
    const lnk::CaptureResult r = lnk::capture_start(opt::CapturePath());
    if (r != lnk::CaptureResult::Ok) {
      // The technician asked for a record of the line: do not work without it.
      plat::con_write_error(std::string("ktflash: ") + lnk::capture_result_text(r) + "\n");
      return opt::kUsageExitStatus;
    }
  }

  if (opt::PortAndAddressGiven()) {
    dialogue().screen =
        static_cast<std::int32_t>(DirectSelection(*opt::PortName(), opt::Address()));
  }

  if (opt::OnlyWhenYes(opt::BannerSwitch())) {
    plat::con_print("KT-LINE(R) Flash Loader PC Application %d.%02d.%02d\r\n", kVersionMajor,
                    kVersionMinor, kVersionRevision);
  }

  RunScreenMachine();
  lnk::capture_stop();
  return dialogue().exitStatus;
}

}  // namespace app
