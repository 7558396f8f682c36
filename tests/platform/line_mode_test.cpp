// The line mode of a port: what is asked of the kernel's RS-485 mode, how
// its read-back is judged and told, and what a port without these
// settings (a pseudo-terminal) reports when they are asked for.
#include "platform/line_mode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <linux/serial.h>
#include <string>

#include "platform/pty.h"
#include "platform/serial.h"

namespace {

using plat::LineMode;
using plat::Rs485Config;
using plat::Rs485Request;
using plat::Rs485Status;
using testing::HasSubstr;

// Each library flag must equal the kernel's `serial_rs485` bit from `linux/serial.h`, so a config
// built from these constants can go to the kernel unchanged.
TEST(Rs485Flags, AreTheKernels) {
  EXPECT_EQ(plat::kRs485Enabled, static_cast<std::uint32_t>(SER_RS485_ENABLED));
  EXPECT_EQ(plat::kRs485RtsOnSend, static_cast<std::uint32_t>(SER_RS485_RTS_ON_SEND));
  EXPECT_EQ(plat::kRs485RtsAfterSend, static_cast<std::uint32_t>(SER_RS485_RTS_AFTER_SEND));
  EXPECT_EQ(plat::kRs485RxDuringTx, static_cast<std::uint32_t>(SER_RS485_RX_DURING_TX));
}

// In every case, `rs485_config_for` sets the enabled bit and takes the delays asked. It chooses
// RTS polarity from the read-back flags: with no polarity bit it adds RTS-on-send, with both bits
// it keeps only RTS-on-send, and with RTS-after-send alone it keeps that bit.
TEST(Rs485Config, OnWithTheDelaysAskedKeepingThePolarityAndOtherBits) {
  // Bus termination comes straight from the kernel header. It stands for any bit the system set
  // that the result must carry through untouched.
  constexpr std::uint32_t kTerminate = SER_RS485_TERMINATE_BUS;
  struct Case {
    const char* what;
    Rs485Config current;
    Rs485Request asked;
    Rs485Config want;
  };
  const Case cases[] = {
      {"no polarity set: RTS on while sending", {0, 5, 5}, {true, 0, 0},
       {plat::kRs485Enabled | plat::kRs485RtsOnSend, 0, 0}},
      {"both polarity bits: as the kernel reads it, RTS on while sending",
       {plat::kRs485RtsOnSend | plat::kRs485RtsAfterSend, 0, 0}, {true, 1, 0},
       {plat::kRs485Enabled | plat::kRs485RtsOnSend, 1, 0}},
      {"a board whose transceiver wants RTS off while sending keeps it",
       {plat::kRs485RtsAfterSend, 0, 0}, {true, 2, 3},
       {plat::kRs485Enabled | plat::kRs485RtsAfterSend, 2, 3}},
      {"bus termination and receiving while sending stay as the system set them",
       {plat::kRs485RtsOnSend | kTerminate | plat::kRs485RxDuringTx, 0, 0}, {true, 0, 1},
       {plat::kRs485Enabled | plat::kRs485RtsOnSend | kTerminate | plat::kRs485RxDuringTx, 0, 1}},
      {"already on: the delays asked replace the old ones",
       {plat::kRs485Enabled | plat::kRs485RtsOnSend, 40, 40}, {true, 0, 0},
       {plat::kRs485Enabled | plat::kRs485RtsOnSend, 0, 0}},
  };
  // Fields are compared one by one, so `SCOPED_TRACE` labels each failure with its case's
  // description.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The request comes first and the config read back from the port comes second.
    const Rs485Config got = plat::rs485_config_for(c.asked, c.current);
    EXPECT_EQ(got.flags, c.want.flags);
    EXPECT_EQ(got.before_ms, c.want.before_ms);
    EXPECT_EQ(got.after_ms, c.want.after_ms);
  }
}

// Builds a `LineMode` the way an open fills it after asking: it keeps the request, sets
// `rs485_asked` from `request.enable`, and judges the status from the read-back config alone.
LineMode Asked(Rs485Request request, Rs485Config read_back) {
  LineMode m;
  m.rs485_asked = request.enable;
  m.rs485_request = request;
  m.rs485_config = read_back;
  m.rs485 = plat::judge_rs485_readback(read_back);
  return m;
}

TEST(Rs485Readback, IsJudgedAndToldOnceWhenNotAsAsked) {
  // `kOn` is the read-back of a request that took: enabled, with RTS on while sending.
  constexpr std::uint32_t kOn = plat::kRs485Enabled | plat::kRs485RtsOnSend;
  // As asked: nothing to tell; the trace shows the mode.
  const LineMode asAsked = Asked({true, 0, 0}, {kOn, 0, 0});
  EXPECT_EQ(asAsked.rs485, Rs485Status::On);
  EXPECT_FALSE(plat::rs485_delays_changed(asAsked));
  EXPECT_EQ(plat::rs485_notice(asAsked, "ttyS1"), "");
  EXPECT_THAT(plat::line_mode_text(asAsked),
              HasSubstr("RS-485 mode on (RTS on while sending, 0 ms before, 0 ms after)"));

  // The driver cut the delays: on, and the technician hears the values in force.
  const LineMode cut = Asked({true, 100, 2}, {kOn, 50, 0});
  EXPECT_EQ(cut.rs485, Rs485Status::On);
  EXPECT_TRUE(plat::rs485_delays_changed(cut));
  EXPECT_EQ(plat::rs485_notice(cut, "ttyS1"),
            "ttyS1: RS-485 mode is on, but the driver set the RTS delays to 50 ms before and "
            "0 ms after sending (asked for 100 ms and 2 ms).");
  EXPECT_THAT(plat::line_mode_text(cut), HasSubstr("50 ms before, 0 ms after"));

  // The ioctl was taken but the enabled bit did not stay.
  const LineMode dropped = Asked({true, 0, 0}, {plat::kRs485RtsOnSend, 0, 0});
  EXPECT_EQ(dropped.rs485, Rs485Status::Refused);
  EXPECT_THAT(plat::rs485_notice(dropped, "ttyS1"),
              HasSubstr("ttyS1: the driver refused RS-485 mode (--rs485); ktflash goes on"));
  EXPECT_THAT(plat::line_mode_text(dropped), HasSubstr("RS-485 mode refused by the driver"));

  // A board's own RTS-low transceiver, as the system set it up.
  LineMode system;
  system.rs485 = Rs485Status::On;
  system.rs485_config = {plat::kRs485Enabled | plat::kRs485RtsAfterSend, 1, 0};
  EXPECT_EQ(plat::rs485_notice(system, "ttyS1"), "") << "not asked for: nothing to tell";
  EXPECT_THAT(plat::line_mode_text(system), HasSubstr("RTS off while sending, 1 ms before"));
}

TEST(Rs485Notice, SaysWhatIsMissingAndThatTheRunGoesOn) {
  LineMode none;
  none.rs485_asked = true;
  none.rs485_request = {true, 0, 0};
  none.rs485 = Rs485Status::NotAvailable;
  none.rs485_error = ENOTTY;
  const std::string text = plat::rs485_notice(none, "ttyUSB0");
  EXPECT_THAT(text, HasSubstr("ttyUSB0: RS-485 mode (--rs485) is not available on this port"));
  EXPECT_THAT(text, HasSubstr("goes on without it"));
  EXPECT_THAT(text, HasSubstr("USB RS-485 adapter"));
  // The notice must fit on one line.
  EXPECT_EQ(text.find('\n'), std::string::npos);

  // The copy keeps `rs485_asked` and the request. Only the status and error change, and the
  // `EPERM` error shows up as its system message in parentheses.
  LineMode refused = none;
  refused.rs485 = Rs485Status::Refused;
  refused.rs485_error = EPERM;
  EXPECT_THAT(plat::rs485_notice(refused, "ttyS1"),
              HasSubstr("refused RS-485 mode (--rs485) (Operation not permitted)"));

  // Once the mode was not asked for, even NotAvailable yields an empty notice.
  none.rs485_asked = false;
  EXPECT_EQ(plat::rs485_notice(none, "ttyUSB0"), "") << "not asked for: nothing to tell";
}

// A pseudo-terminal has neither setting: the open succeeds and says so.
TEST(LineModeOnPty, AskingForRs485IsNotAFaultAndIsReported) {
  plat::PtyEndpoint pty;
  ASSERT_TRUE(pty.create());

  plat::LineOptions options;
  options.rs485 = {true, 1, 0};
  plat::Serial s;
  // The open succeeds although a pty has no RS-485 setting. The failure is recorded in
  // `line_mode()` with `ENOTTY` rather than returned as a `SerialError`.
  ASSERT_EQ(s.open(pty.slave_path(), 38400, options), plat::SerialError::None);
  const LineMode& m = s.line_mode();
  EXPECT_EQ(m.low_latency, LineMode::LowLatency::NotAvailable);
  EXPECT_TRUE(m.rs485_asked);
  EXPECT_EQ(m.rs485, Rs485Status::NotAvailable);
  EXPECT_EQ(m.rs485_error, ENOTTY);
  EXPECT_EQ(plat::line_mode_text(m), "no low-latency setting, no RS-485 mode");
  // The line still works.
  const std::uint8_t octet = 0x55;
  // Writing one octet shows the port stays usable after the refused request.
  EXPECT_EQ(s.write(&octet, 1), 1);
  s.close();

  // Without the option nothing is asked, nothing is told.
  ASSERT_EQ(s.open(pty.slave_path(), 38400, plat::LineOptions{}), plat::SerialError::None);
  EXPECT_FALSE(s.line_mode().rs485_asked);
  EXPECT_EQ(s.line_mode().rs485, Rs485Status::NotAvailable);
  EXPECT_EQ(plat::rs485_notice(s.line_mode(), "pty"), "");
}

TEST(LineModeOnPty, TheRunsLineOptionsAreWhatAPlainOpenApplies) {
  plat::PtyEndpoint pty;
  ASSERT_TRUE(pty.create());
  plat::LineOptions options;
  options.rs485 = {true, 3, 0};
  // `set_line_options` sets process-wide options that the two-argument open applies. They are
  // reset before any `ASSERT` can return early, so a failure cannot leak the options into later
  // tests.
  plat::set_line_options(options);
  plat::Serial s;
  const auto err = s.open(pty.slave_path(), 38400);
  plat::set_line_options(plat::LineOptions{});
  ASSERT_EQ(err, plat::SerialError::None);
  EXPECT_TRUE(s.line_mode().rs485_asked);
  EXPECT_EQ(s.line_mode().rs485_request.before_ms, 3u);

  // A moved port keeps what its driver said.
  plat::Serial moved = std::move(s);
  EXPECT_TRUE(moved.line_mode().rs485_asked);
}

}  // namespace
