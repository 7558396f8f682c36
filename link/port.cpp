#include "link/port.h"

namespace lnk {

namespace {
constexpr std::array<std::string_view, 6> kReceiveStateNames = {
    "IDLE", "PREAMBLE", "HEADER", "HEADER_CRC", "DATA", "DATA_CRC",
};
// Master states are numbered from 1.
constexpr std::array<std::string_view, 8> kMasterStateNames = {
    "?",         "IDLE",      "NO_TOKEN",       "POLL_FOR_MASTER",
    "PASS_TOKEN", "USE_TOKEN", "WAIT_FOR_REPLY", "DONE_WITH_TOKEN",
};
}  // namespace

std::string_view receive_state_name(ReceiveState s) {
  const auto i = static_cast<std::size_t>(s);
  return i < kReceiveStateNames.size() ? kReceiveStateNames[i] : "?";
}

std::string_view master_state_name(MasterState s) {
  const auto i = static_cast<std::size_t>(s);
  return i < kMasterStateNames.size() ? kMasterStateNames[i] : "?";
}

void link_timer_tick(LinkPort& port) {
  StationState& st = port.station;
  st.SilenceTimer.fetch_add(2);
  st.AnswerTimer.fetch_add(2);
  st.TokenAgeTimer.fetch_add(2);
  // The poll timer is 16 bits wide: it stops at its top instead of wrapping,
  // so a station that waited a long time for the token still polls when it
  // gets it.
  std::uint16_t poll = st.PollTimer.load();
  while (poll < 0xFFFE &&
         !st.PollTimer.compare_exchange_weak(poll, static_cast<std::uint16_t>(poll + 2))) {
  }
}

void port_set_start_values(LinkPort& port) {
  PortControl& pc = port.control;
  pc.Stop.store(false);
  pc.Jamming.store(false);
  pc.CorruptNextChecksum.store(false);
  pc.TokenDropAddress.store(kTokenDropOff);
  pc.MasterServicesDisabled.store(0);
  pc.FramingDisabled.store(0);

  StationState& st = port.station;
  st.receive_state = ReceiveState::IDLE;
  st.master_state = MasterState::IDLE;
  st.WatchEvents = false;
  st.Answering = false;
  st.TokenJustReceived = false;
  st.MaxRequestResend.store(0);
  st.NoReplyPending = true;
  st.SendMore = true;
  st.ReplyTimeout.store(kDefaultReplyTimeout);
  st.FrameAbortTimeout.store(kDefaultFrameAbortTimeout);
  // A reused entry would otherwise hand single octets up as frames, or send
  // the previous session's request again at the first token.
  st.ImmediateUpcall.store(false);
  st.ResendPending = false;
  st.ResendCount = 0;
  st.RepeatedTokensDropped.store(0);

  EchoFilter& echo = port.echo;
  echo.length = 0;
  echo.matched = 0;
  echo.dropped.store(0);
}

ConfigureResult station_configure(StationState& st, std::int32_t maxMaster,
                                  std::int32_t maxInfoFrames, std::int32_t thisStation,
                                  TokenObtainedDelegate tokenObtained, UpcallDelegate upcall) {
  if (maxMaster < 0 || maxMaster > kMaxStationAddress) return ConfigureResult::BadMaxMaster;
  if (maxInfoFrames < 1) return ConfigureResult::BadMaxInfoFrames;
  // A station above maxMaster is outside the ring it polls: it would never
  // find itself as the end of the poll and never use the token alone.
  if (thisStation < 0 || thisStation > maxMaster) return ConfigureResult::BadThisStation;
  st.maxMaster = static_cast<std::uint8_t>(maxMaster);
  st.maxInfoFrames = static_cast<std::uint8_t>(maxInfoFrames > 255 ? 255 : maxInfoFrames);
  st.TS = static_cast<std::uint8_t>(thisStation);
  st.TokenObtained.store(tokenObtained);
  st.Upcall.store(upcall);
  return ConfigureResult::Ok;
}

void channel_deliver_octet(SerialChannel& ch, std::uint8_t octet, bool receive_error) {
  ch.DataRegister.store(octet);
  ch.ReceiveError.store(receive_error);
  ch.DataAvailable.store(true);
}

}  // namespace lnk
