// The port record: configuration limits, the values a port starts with, and
// the timer step.
#include <gtest/gtest.h>

#include <string>

#include "link/port.h"

namespace {

using lnk::ConfigureResult;

std::uint8_t no_token(const char*) { return 0; }
std::uint8_t no_upcall(const char*, const std::uint8_t*, std::int32_t, std::int32_t,
                       std::int32_t) {
  return 0;
}

TEST(PortConfigure, Limits) {
  struct Case {
    std::string name;
    std::int32_t max_master, max_info_frames, this_station;
    ConfigureResult result;
    std::uint8_t stored_info_frames;
  };
  const Case cases[] = {
      {"services' settings", 15, 3, 2, ConfigureResult::Ok, 3},
      {"widest ring", 127, 1, 127, ConfigureResult::Ok, 1},
      {"maxMaster 128", 128, 3, 2, ConfigureResult::BadMaxMaster, 0},
      {"maxMaster negative", -1, 3, 0, ConfigureResult::BadMaxMaster, 0},
      {"maxInfoFrames 0", 15, 0, 2, ConfigureResult::BadMaxInfoFrames, 0},
      {"thisStation 128", 127, 3, 128, ConfigureResult::BadThisStation, 0},
      {"thisStation negative", 15, 3, -1, ConfigureResult::BadThisStation, 0},
      {"thisStation above maxMaster", 15, 3, 16, ConfigureResult::BadThisStation, 0},
      {"maxInfoFrames above 8 bits", 15, 300, 2, ConfigureResult::Ok, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lnk::StationState st;
    st.maxInfoFrames = 0;
    EXPECT_EQ(lnk::station_configure(st, c.max_master, c.max_info_frames, c.this_station,
                                     &no_token, &no_upcall),
              c.result);
    EXPECT_EQ(st.maxInfoFrames, c.stored_info_frames);
    if (c.result == ConfigureResult::Ok) {
      EXPECT_EQ(st.TS, c.this_station);
      EXPECT_EQ(st.maxMaster, c.max_master);
      EXPECT_EQ(st.TokenObtained.load(), &no_token);
      EXPECT_EQ(st.Upcall.load(), &no_upcall);
    } else {
      EXPECT_EQ(st.TokenObtained.load(), nullptr) << "nothing stored";
    }
  }
}

TEST(PortStart, ReusedEntryStartsClean) {
  lnk::LinkPort port;
  // What a previous session may have left behind.
  port.control.Jamming.store(true);
  port.control.CorruptNextChecksum.store(true);
  port.control.TokenDropAddress.store(10);
  port.control.MasterServicesDisabled.store(1);
  port.control.FramingDisabled.store(1);
  port.control.Stop.store(true);
  port.station.receive_state = lnk::ReceiveState::DATA;
  port.station.master_state = lnk::MasterState::WAIT_FOR_REPLY;
  port.station.WatchEvents = true;
  port.station.Answering = true;
  port.station.TokenJustReceived = true;
  port.station.MaxRequestResend.store(3);
  port.station.NoReplyPending = false;
  port.station.SendMore = false;
  port.station.ReplyTimeout.store(375);
  port.station.FrameAbortTimeout.store(375);
  port.station.ImmediateUpcall.store(true);
  port.station.ResendPending = true;
  port.station.ResendCount = 2;

  lnk::port_set_start_values(port);

  EXPECT_FALSE(port.control.Jamming.load());
  EXPECT_FALSE(port.control.CorruptNextChecksum.load());
  EXPECT_EQ(port.control.TokenDropAddress.load(), 255);
  EXPECT_EQ(port.control.MasterServicesDisabled.load(), 0u);
  EXPECT_EQ(port.control.FramingDisabled.load(), 0u);
  EXPECT_FALSE(port.control.Stop.load());
  EXPECT_EQ(port.station.receive_state, lnk::ReceiveState::IDLE);
  EXPECT_EQ(port.station.master_state, lnk::MasterState::IDLE);
  EXPECT_FALSE(port.station.WatchEvents);
  EXPECT_FALSE(port.station.Answering);
  EXPECT_FALSE(port.station.TokenJustReceived);
  EXPECT_EQ(port.station.MaxRequestResend.load(), 0);
  EXPECT_TRUE(port.station.NoReplyPending);
  EXPECT_TRUE(port.station.SendMore);
  EXPECT_EQ(port.station.ReplyTimeout.load(), 125);
  EXPECT_EQ(port.station.FrameAbortTimeout.load(), 125);
  EXPECT_FALSE(port.station.ImmediateUpcall.load());
  EXPECT_FALSE(port.station.ResendPending);
  EXPECT_EQ(port.station.ResendCount, 0);
}

TEST(PortTimer, TickAdvancesTheFourTimersAndPollTimerStopsAtItsTop) {
  lnk::LinkPort port;
  port.station.SilenceTimer.store(10);
  port.station.AnswerTimer.store(0);
  port.station.TokenAgeTimer.store(96);
  port.station.PollTimer.store(4998);
  lnk::link_timer_tick(port);
  EXPECT_EQ(port.station.SilenceTimer.load(), 12u);
  EXPECT_EQ(port.station.AnswerTimer.load(), 2u);
  EXPECT_EQ(port.station.TokenAgeTimer.load(), 98u);
  EXPECT_EQ(port.station.PollTimer.load(), 5000);

  // A station that waits a long time for the token still polls when it
  // gets it: the 16-bit poll timer does not wrap back below 5000.
  port.station.PollTimer.store(65532);
  for (int i = 0; i < 10; ++i) lnk::link_timer_tick(port);
  EXPECT_GE(port.station.PollTimer.load(), 5000);
  EXPECT_EQ(port.station.PollTimer.load(), 65534);
}

}  // namespace
