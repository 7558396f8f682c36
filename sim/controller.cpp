/*
 * Simulates a slave controller on a native bus. hear and tick pass octets and time to a frame
 * receiver, or to a Modbus RTU receiver in Modbus mode. on_frame filters by address and frame
 * type, and handle_message sends each request to the application or loader handlers, which work on
 * a class/instance/member store, a transfer channel and an emulated flash. Replies become Outgoing
 * items with a send time after configured faults: drops, delays, held replies and damaged checks.
 * Mode changes go through go_silent and a Pending record that advance applies once its time comes,
 * so hear, tick and summary call advance first.
 */
#include "sim/controller.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

#include "link/frame.h"
#include "sim/sha256.h"

namespace sim {

namespace {

// Service codes, the second octet of each request. Replies repeat the code in the same place.
constexpr std::uint8_t kPing = 0x01;
constexpr std::uint8_t kList = 0x02;
constexpr std::uint8_t kReadMember = 0x03;
constexpr std::uint8_t kWriteMember = 0x04;
constexpr std::uint8_t kReadAll = 0x05;
constexpr std::uint8_t kWriteAll = 0x0A;
constexpr std::uint8_t kTransfer = 0x11;
constexpr std::uint8_t kEnterLoader = 0xEA;
constexpr std::uint8_t kLoaderIdentity = 0xEB;
constexpr std::uint8_t kHandshake = 0xEC;
constexpr std::uint8_t kWriteBlock = 0xED;
constexpr std::uint8_t kPrepare = 0xEE;
constexpr std::uint8_t kLeave = 0xEF;

// The four octets that must follow the service octet in a six-octet request to enter the loader or
// to restart, as checked by has_code.
constexpr std::array<std::uint8_t, 4> kEntryCode{0x3C, 0x5A, 0xA5, 0xC3};
constexpr std::array<std::uint8_t, 4> kRestartCode{0x6B, 0x2E, 0xD1, 0x94};

// The service octet of the two-octet reply block_write gives for a block it will not write.
constexpr std::uint8_t kBlockRefused = 0x8A;

// The identity members that only the factory unlock lets anyone write.
constexpr bool is_locked_identity(std::uint8_t cls, std::uint8_t inst, std::uint8_t member) {
  // check_write refuses these members while unlocked_ is false. The reset after an upgrade leaves
  // them as they are.
  return cls == 1 && inst == 1 && member >= 1 && member <= 11;
}

// A refusal: the service octet with its top bit set. Loader services already
// have that bit, so they are refused as 0x80 followed by the service.
Octets refusal(std::uint8_t service, std::initializer_list<std::uint8_t> tail = {}) {
  // Service 0x04 gives 01 84, and service 0xED gives 01 80 ED. The tail follows; for example,
  // refusal(kReadAll, {cls, inst}) adds those two octets.
  Octets r{0x01};
  if (service < 0x80) {
    r.push_back(static_cast<std::uint8_t>(service | 0x80));
  } else {
    r.push_back(0x80);
    r.push_back(service);
  }
  r.insert(r.end(), tail.begin(), tail.end());
  return r;
}

bool has_code(std::span<const std::uint8_t> adu, const std::array<std::uint8_t, 4>& code) {
  // The request must be exactly six octets: the leading octet, the service octet, then the four
  // code octets compared from index 2.
  return adu.size() == 6 && std::equal(code.begin(), code.end(), adu.begin() + 2);
}

std::uint64_t wire_us(std::size_t octets, std::uint32_t baud) {
  // Counts ten bit times per octet, in microseconds. For example, 62 octets at 9600 baud take 620
  // 000 000 / 9600 = 64 583 µs, truncated.
  return static_cast<std::uint64_t>(octets) * 10'000'000ULL / baud;
}

}  // namespace

const char* mode_name(Mode m) {
  switch (m) {
    case Mode::Application:
      return "application";
    case Mode::Loader:
      return "loader";
    case Mode::Modbus:
      return "modbus";
    case Mode::Starting:
      return "starting";
  }
  return "?";
}

Controller::Controller(ControllerConfig config, std::uint64_t seed)
    : config_(std::move(config)),
      rng_(seed),
      store_(config_.store),
      mode_(config_.mode),
      address_(config_.address),
      loader_address_(0),
      modbus_(ModbusSlaveConfig{}),
      channel_needs_reset_(config_.transfer.reset_required) {
  // The loader address and the Modbus switch register default to values derived from the hardware
  // id. They are set in the body, once store_ holds the configured store. modbus_ is first built
  // with a default config and replaced here.
  loader_address_ = config_.loader_address.value_or(loading_address_for(hardware_id()));
  modbus_ = ModbusSlave(ModbusSlaveConfig{
      config_.modbus_slave,
      config_.modbus_register.value_or(modbus_switch_register_for(hardware_id())),
      config_.modbus_value});
  // A configured Starting mode begins as Application, since no pending record is set here to end
  // it.
  if (mode_ == Mode::Starting) mode_ = Mode::Application;
}

// The hardware id is identity member 1 of class 1, instance 1. It reads as 0 when absent or not an
// unsigned value.
std::uint32_t Controller::hardware_id() const { return identity_number(1).value_or(0); }

std::optional<std::uint32_t> Controller::identity_number(std::uint8_t member) const {
  const auto c = store_.find(1);
  if (c == store_.end()) return std::nullopt;
  const auto i = c->second.find(1);
  if (i == c->second.end()) return std::nullopt;
  const auto m = i->second.find(member);
  if (m == i->second.end()) return std::nullopt;
  return tagged_unsigned(m->second.tagged);
}

std::string Controller::identity_text(std::uint8_t member) const {
  const auto c = store_.find(1);
  if (c == store_.end()) return {};
  const auto i = c->second.find(1);
  if (i == c->second.end()) return {};
  const auto m = i->second.find(member);
  // Only a valid text value (type octet 9) is returned; any other member gives an empty string.
  if (m == i->second.end() || !tagged_valid(m->second.tagged) || m->second.tagged[0] != 9) return {};
  const Octets& t = m->second.tagged;
  // Skips the first two octets and leaves out the last one, so a value of n octets yields n - 3
  // characters.
  return std::string(reinterpret_cast<const char*>(t.data() + 2), t.size() - 3);
}

void Controller::set_identity_number(std::uint8_t member, std::uint32_t value) {
  // operator[] creates class 1, instance 1 and the member when absent. A new member takes type 5,
  // an existing one keeps its type, and the value is kept only if tagged_integer accepts it for
  // that type.
  Member& m = store_[1][1][member];
  const std::uint8_t type = m.tagged.empty() ? 5 : m.tagged[0];
  if (auto t = tagged_integer(type, value)) m.tagged = *t;
}

// Starting and Modbus answer no native address, so on_frame ignores every frame in those modes.
std::optional<std::uint8_t> Controller::answering_address() const {
  switch (mode_) {
    case Mode::Application:
      return address_;
    case Mode::Loader:
      return loader_address_;
    case Mode::Modbus:
    case Mode::Starting:
      return std::nullopt;
  }
  return std::nullopt;
}

// Enters Starting until until_us, after which advance switches to `then`. Both receivers are
// cleared so that a frame half-heard before the switch is not completed afterwards. A later call
// replaces any pending switch.
void Controller::go_silent(std::uint64_t until_us, Mode then, bool upgrade) {
  mode_ = Mode::Starting;
  held_reply_.reset();  // what it held back dies with what it was running
  pending_ = Pending{until_us, then, upgrade};
  receiver_ = FrameReceiver{};
  rtu_.clear();
}

void Controller::advance(std::uint64_t now_us) {
  // Nothing changes before the pending time. The switch is applied lazily, at the first hear, tick
  // or summary at or after it.
  if (!pending_ || now_us < pending_->at_us) return;
  const Pending p = *pending_;
  pending_.reset();
  const Mode before = mode_;
  mode_ = p.mode;
  // A controller that starts up forgets the unlock and what it was receiving.
  if (before == Mode::Starting) unlocked_ = false;
  receiver_ = FrameReceiver{};
  rtu_.clear();
  // The upgrade flag comes only from the loader's leave after an erase and at least one accepted
  // block. The after-upgrade settings below apply only then.
  if (!p.upgrade) return;

  ++upgrades_;
  const AfterUpgrade& a = config_.after_upgrade;
  // Counts entering Modbus after an upgrade; the loader's leave chose that mode from
  // config_.after_upgrade.modbus.
  if (p.mode == Mode::Modbus) ++after_upgrade_applied_.modbus;
  if (a.at_loading_address) {
    if (address_ != loader_address_) ++address_changes_;
    address_ = loader_address_;
    ++after_upgrade_applied_.address;
  }
  // Each member goes back to its factory value, except the locked identity members, which keep the
  // hardware id and the rest of members 1..11.
  if (a.reset_settings) {
    for (auto& [cls, table] : store_) {
      for (auto& [inst, members] : table) {
        for (auto& [number, m] : members) {
          if (is_locked_identity(cls, inst, number)) continue;
          m.tagged = m.factory;
        }
      }
    }
  }
  // The version is written after the reset, so the reset cannot undo it. Each number keeps its
  // member's type.
  if (a.version) {
    set_identity_number(3, a.version->release);
    set_identity_number(4, a.version->prototype);
    set_identity_number(5, a.version->build);
  }
  if (a.blank_identity) {
    blank_identity();
    ++after_upgrade_applied_.blank_identity;
  }
}

// Overwrites the model text (member 9), empties the device name (member 11) and zeroes member 7,
// which summary reports as the serial number.
void Controller::blank_identity() {
  Instance& id = store_[1][1];
  id[9].tagged = tagged_text("XXXXXXXXXXXXXXX");
  id[11].tagged = tagged_text("");
  set_identity_number(7, 0);
}

void Controller::hear(std::uint8_t octet, std::uint64_t t_us, std::vector<Outgoing>& out) {
  // Pending switches are applied at the octet's own time. An octet at or after the switch time is
  // therefore heard in the new mode.
  advance(t_us);
  switch (mode_) {
    case Mode::Starting:
      return;  // not listening while it starts
    case Mode::Modbus:
      // In Modbus mode, octets go to the RTU receiver, which returns a whole frame with its end
      // time.
      if (auto f = rtu_.feed(octet, t_us)) on_modbus(f->octets, f->end_us, out);
      return;
    case Mode::Application:
    case Mode::Loader:
      if (auto f = receiver_.feed(octet, t_us)) on_frame(*f, out);
      return;
  }
}

// Handles what depends on time alone: a pending switch, and any frame the active receiver's poll
// completes at now_us.
void Controller::tick(std::uint64_t now_us, std::vector<Outgoing>& out) {
  advance(now_us);
  if (mode_ == Mode::Modbus) {
    if (auto f = rtu_.poll(now_us)) on_modbus(f->octets, f->end_us, out);
  } else if (mode_ != Mode::Starting) {
    if (auto f = receiver_.poll(now_us)) on_frame(*f, out);
  }
}

// The earliest time at which tick has work: the pending switch or, in Modbus mode, the RTU
// receiver's deadline. The native receiver's poll is not included.
std::optional<std::uint64_t> Controller::next_due_us() const {
  std::optional<std::uint64_t> due;
  if (pending_) due = pending_->at_us;
  if (mode_ == Mode::Modbus) {
    if (const auto r = rtu_.due_us(); r && (!due || *r < *due)) due = r;
  }
  return due;
}

void Controller::send_reply(std::uint8_t source, std::uint8_t destination, std::uint8_t type,
                            const Octets& data, bool bad_check, std::uint64_t after_us,
                            std::vector<Outgoing>& out) {
  // Both draws are made for every reply, so that one fault's rate does not
  // shift the other's draws. (The held replies draw only where they are
  // asked for: a scenario without them keeps the draws it always had.)
  const bool drop = rng_.chance(config_.faults.drop_replies);
  const bool late = rng_.chance(config_.faults.delay_rate);
  const bool hold = config_.faults.late_replies > 0.0 && rng_.chance(config_.faults.late_replies);
  if (drop) {
    ++replies_dropped_;
    return;
  }
  std::array<std::uint8_t, lnk::kMaxFrameOctets> buf{};
  lnk::EncodedFrame enc;
  if (lnk::encode_frame(type, destination, source, data, false, false, buf, enc) !=
      lnk::EncodeResult::Ok) {
    return;  // replies are built to fit; a longer one is not sent at all
  }
  if (bad_check && !data.empty()) {
    // The data check is replaced by 0xFFFF; should that be the right check
    // already, one bit of it is turned instead, so the frame is damaged.
    std::array<std::uint8_t, lnk::kMaxFrameOctets> good = buf;
    (void)lnk::encode_frame(type, destination, source, data, false, true, buf, enc);
    if (buf == good) buf[enc.length - 1] ^= 0x01;
  }
  Octets frame(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(enc.length));
  // Only one reply is held at a time. While one is held, a later reply that draws hold is sent
  // normally. The held frame goes out from send_late, ahead of the next request's reply.
  if (hold && !held_reply_) {
    ++faults_applied_.late_replies;
    held_reply_ = std::move(frame);
    return;
  }
  // The send time is the request's end plus turnaround, plus delay_ms when late drew true. For
  // example, an end at 10 000 µs, a 500 µs turnaround and a 20 ms delay give 30 500 µs.
  std::uint64_t at = after_us + config_.timing.turnaround_us;
  if (late) {
    ++replies_delayed_;
    at += static_cast<std::uint64_t>(config_.faults.delay_ms) * 1000;
  }
  ++replies_sent_;
  out.push_back(Outgoing{at, kNativeBaud, std::move(frame)});
}

// Before a request's reply, queues any held reply and then at most one cued late reply. Each goes
// a turnaround after the previous one ends on the wire. Returns the end of the last one, so the
// real reply follows it.
std::uint64_t Controller::send_late(std::uint8_t source, std::uint8_t destination,
                                    std::span<const std::uint8_t> request, std::uint64_t after_us,
                                    std::vector<Outgoing>& out) {
  const auto put = [&](Octets frame) {
    const std::uint64_t at = after_us + config_.timing.turnaround_us;
    // Each frame's end at the native baud becomes the start point for the next, so the frames
    // queued here do not overlap.
    after_us = at + wire_us(frame.size(), kNativeBaud);
    ++replies_sent_;
    out.push_back(Outgoing{at, kNativeBaud, std::move(frame)});
  };
  if (held_reply_) {
    put(std::move(*held_reply_));
    held_reply_.reset();
  }
  const auto starts = [&](const Octets& prefix) {
    return request.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), request.begin());
  };
  const auto& cue = config_.faults.late_reply;
  // The cued reply is the last reply kept for a request starting with cue->of. It goes out before
  // a request starting with cue->before, at most cue->count times, and only after an upgrade when
  // cue->after_upgrade is set.
  if (cue && cue_reply_ && faults_applied_.late_reply < cue->count && starts(cue->before) &&
      (!cue->after_upgrade || upgrades_ > 0)) {
    std::array<std::uint8_t, lnk::kMaxFrameOctets> buf{};
    lnk::EncodedFrame enc;
    // It is encoded as a reply frame, from this station to the requester.
    if (lnk::encode_frame(lnk::to_code(lnk::FrameType::DataNotExpectingReply), destination, source,
                          *cue_reply_, false, false, buf, enc) == lnk::EncodeResult::Ok) {
      ++faults_applied_.late_reply;
      put(Octets(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(enc.length)));
    }
  }
  return after_us;
}

void Controller::on_frame(const HeardFrame& f, std::vector<Outgoing>& out) {
  ++frames_heard_;
  // Frames that fail their checks are counted and otherwise ignored.
  if (!f.good()) {
    ++bad_frames_;
    return;
  }
  const std::optional<std::uint8_t> me = answering_address();
  // With no answering address in the current mode, the frame is ignored.
  if (!me) return;
  const bool broadcast = f.destination == lnk::kBroadcastAddress;
  // Broadcasts reach any mode that answers; other frames must name the answering address.
  if (f.destination != *me && !broadcast) return;

  switch (static_cast<lnk::FrameType>(f.type)) {
    case lnk::FrameType::DataExpectingReply: {
      if (broadcast) return;  // a broadcast request is not a valid frame
      // A late answer meets this request: it goes out first.
      const std::uint64_t after = send_late(*me, f.source, f.data, f.end_us, out);
      // The request is handled after send_late, so held or cued frames are queued ahead of its
      // reply.
      std::optional<Octets> reply = handle_message(f.data, true, f.end_us);
      // The reply goes out from the address the request came to, even when
      // the request moved the controller or sent it into its loader.
      if (reply) {
        const auto& cue = config_.faults.late_reply;
        // A reply to a request starting with cue->of is kept, to be sent later as the late reply.
        if (cue && f.data.size() >= cue->of.size() &&
            std::equal(cue->of.begin(), cue->of.end(), f.data.begin())) {
          cue_reply_ = *reply;
        }
        // damage_reply_ is set by block_write for the picked block and cleared by handle_message
        // for each request.
        send_reply(*me, f.source, lnk::to_code(lnk::FrameType::DataNotExpectingReply), *reply,
                   damage_reply_, after, out);
      }
      break;
    }
    case lnk::FrameType::DataNotExpectingReply:
      (void)handle_message(f.data, false, f.end_us);
      break;
    case lnk::FrameType::TestRequest:
      if (!broadcast) {
        // A test request's data comes back in a test response, never with a damaged check.
        send_reply(*me, f.source, lnk::to_code(lnk::FrameType::TestResponse), f.data, false, f.end_us,
                   out);
      }
      break;
    case lnk::FrameType::Token:
    case lnk::FrameType::PollForMaster:
    case lnk::FrameType::ReplyToPollForMaster:
    case lnk::FrameType::TestResponse:
    case lnk::FrameType::ReplyPostponed:
      break;  // a slave station takes no part in the token passing
  }
  // A zone write only sets move_to_. The move happens here, after the reply was queued from the
  // old address. A move to the same address is not counted as a change.
  if (move_to_) {
    if (*move_to_ != address_) ++address_changes_;
    address_ = *move_to_;
    move_to_.reset();
  }
}

void Controller::on_modbus(const Octets& frame, std::uint64_t t_us, std::vector<Outgoing>& out) {
  ++modbus_frames_;
  ModbusOutcome r = modbus_.handle(frame);
  if (r.bad_check) ++modbus_bad_checks_;
  // Modbus replies leave after the Modbus turnaround, at the Modbus baud.
  const std::uint64_t at = t_us + config_.timing.modbus_turnaround_us;
  switch (r.kind) {
    case ModbusOutcome::Kind::Ignored:
    case ModbusOutcome::Kind::Broadcast:
      return;
    case ModbusOutcome::Kind::Answered:
      out.push_back(Outgoing{at, kModbusBaud, std::move(r.reply)});
      return;
    case ModbusOutcome::Kind::Switched: {
      // The echo still goes out at 9600; the native bus takes over after it.
      const std::uint64_t done = at + wire_us(r.reply.size(), kModbusBaud);
      if (!r.reply.empty()) out.push_back(Outgoing{at, kModbusBaud, std::move(r.reply)});
      // The mode stays Modbus until the echo ends, so octets heard meanwhile still go to the RTU
      // receiver. advance then clears both receivers.
      pending_ = Pending{done, Mode::Application, false};
      ++modbus_switches_;
      return;
    }
  }
}

std::optional<Octets> Controller::handle_message(std::span<const std::uint8_t> adu,
                                                 bool expects_reply, std::uint64_t t_us) {
  // With fewer than two octets there is no service octet to count or refuse, so no reply is made.
  if (adu.size() < 2) {
    ++malformed_;
    return std::nullopt;
  }
  // Counted per service octet, before the first octet is checked.
  ++requests_[adu[1]];
  damage_reply_ = false;
  std::optional<Octets> reply;
  // A request whose first octet is not 0x01 is refused without running any service.
  if (adu[0] != 0x01) {
    ++malformed_;
    reply = refusal(adu[1]);
  } else if (mode_ == Mode::Loader) {
    reply = loader(adu, t_us);
  } else if (mode_ == Mode::Application) {
    reply = application(adu, t_us);
  }
  // Services run even for frames that expect no reply; their reply is then discarded.
  if (!expects_reply) return std::nullopt;
  return reply;
}

std::optional<Octets> Controller::application(std::span<const std::uint8_t> adu,
                                              std::uint64_t t_us) {
  const std::uint8_t service = adu[1];
  switch (service) {
    case kPing:
      // Four octets, octet 3 not 0xCC: the application answers.
      return Octets{0x01, kPing, 0x00, 0x01};

    case kList:
      // List with 0x02 returns the class count, cast to one octet, and each class number in map
      // order.
      if (adu.size() == 3 && adu[2] == 0x02) {
        Octets r{0x01, kList, 0x02, static_cast<std::uint8_t>(store_.size())};
        for (const auto& [cls, table] : store_) r.push_back(cls);
        return r;
      }
      // List with 0x03 and a class number returns that class's instance count and numbers. An
      // unknown class gives a count of 0 rather than a refusal.
      if (adu.size() == 4 && adu[2] == 0x03) {
        Octets r{0x01, kList, 0x03, adu[3], 0};
        if (const auto c = store_.find(adu[3]); c != store_.end()) {
          r[4] = static_cast<std::uint8_t>(c->second.size());
          for (const auto& [inst, members] : c->second) r.push_back(inst);
        }
        return r;
      }
      return refusal(service);

    case kReadMember:
      // After the 0x01 sub-octet, the request carries cls, member and inst, in that order.
      if (adu.size() == 6 && adu[2] == 0x01) return read_member(adu[3], adu[4], adu[5], t_us);
      return refusal(service);

    case kWriteMember:
      return write_member(adu, t_us);

    case kReadAll:
      if (adu.size() == 4) return read_all(adu[2], adu[3], t_us);
      return refusal(service);

    case kWriteAll:
      return write_all(adu, t_us);

    case kTransfer:
      return transfer(adu);

    case kEnterLoader:
      if (!has_code(adu, kEntryCode)) return refusal(service);
      if (faults_applied_.ignore_entries < config_.faults.ignore_entries) {
        // Fault: the request is lost; the application carries on.
        ++faults_applied_.ignore_entries;
        return std::nullopt;
      }
      // It goes down at once and comes back as its loader: no answer.
      go_silent(t_us + static_cast<std::uint64_t>(config_.timing.loader_entry_ms) * 1000, Mode::Loader);
      return std::nullopt;

    case kLeave:
      // A restart replies first, then goes silent for restart_ms and comes back as the
      // application.
      if (has_code(adu, kRestartCode)) {
        ++restarts_;
        go_silent(t_us + static_cast<std::uint64_t>(config_.timing.restart_ms) * 1000,
                  Mode::Application);
        return Octets{0x01, kLeave};
      }
      // Leaving a loader it is not in: nothing to do, and it says so.
      if (adu.size() == 2) return Octets{0x01, kLeave};
      return refusal(service);

    default:
      return refusal(service);
  }
}

std::optional<Octets> Controller::loader(std::span<const std::uint8_t> adu, std::uint64_t t_us) {
  const std::uint8_t service = adu[1];
  switch (service) {
    case kPing:
      // Exactly three octets: a loader answers.
      return Octets{0x01, kPing, 0x00};

    case kLoaderIdentity: {
      if (adu.size() != 2) return refusal(service);
      // The reply holds the hardware id's low octet, then the model text and a 0 octet.
      Octets r{0x01, kLoaderIdentity, static_cast<std::uint8_t>(hardware_id() & 0xFF)};
      const std::string model = identity_text(9);
      r.insert(r.end(), model.begin(), model.end());
      r.push_back(0);
      return r;
    }

    case kHandshake:
      if (adu.size() != 2) return refusal(service);
      // The first wrong_handshakes handshakes are refused; later ones succeed.
      if (faults_applied_.wrong_handshakes < config_.faults.wrong_handshakes) {
        ++faults_applied_.wrong_handshakes;  // fault: the refusal form
        return refusal(service);
      }
      return Octets{0x01, kHandshake};

    case kPrepare:
      if (adu.size() != 2) return refusal(service);
      if (faults_applied_.wrong_prepares < config_.faults.wrong_prepares) {
        ++faults_applied_.wrong_prepares;  // fault: refused, nothing erased
        return refusal(service);
      }
      // Erased flash reads 0xFF; the memory is taken when first needed.
      flash_.assign(config_.flash.size, 0xFF);
      // Clears the written range and all block tracking, so the block positions the block faults
      // use count again from this erase.
      written_.reset();
      blocks_since_erase_.clear();
      offered_since_erase_.clear();
      refused_blocks_.clear();
      block_writes_since_erase_ = 0;
      last_block_.reset();
      erased_ = true;
      // A successful prepare answers with the write-block service code.
      return Octets{0x01, kWriteBlock};

    case kWriteBlock:
      return block_write(adu, t_us);

    case kLeave: {
      // Leave accepts a bare two-octet request or one carrying the restart code.
      if (adu.size() != 2 && !has_code(adu, kRestartCode)) return refusal(service);
      // Either fault answers as a leave would, and the loader stays.
      if (config_.faults.stay_in_loader) {
        ++faults_applied_.stay_in_loader;
      } else if (faults_applied_.leaves_ignored < config_.faults.leaves_ignored) {
        ++faults_applied_.leaves_ignored;
      } else {
        // An upgrade needs an erase and at least one accepted block since then. Without both, the
        // leave only restarts the application.
        const bool upgrade = erased_ && block_writes_since_erase_ > 0;
        erased_ = false;
        block_writes_since_erase_ = 0;
        last_block_.reset();
        const Mode then = upgrade && config_.after_upgrade.modbus ? Mode::Modbus : Mode::Application;
        go_silent(t_us + static_cast<std::uint64_t>(config_.timing.leave_ms) * 1000, then, upgrade);
      }
      return Octets{0x01, kLeave};
    }

    default:
      return refusal(service);
  }
}

Octets Controller::live_value(std::uint8_t cls, std::uint8_t inst, std::uint8_t member,
                              const Member& m, std::uint64_t t_us) {
  // A member without a value is treated as type 7 for these live numbers.
  const std::uint8_t type = m.tagged.empty() ? 7 : m.tagged[0];
  // Class 16, instance 1, member 9 reads as settle_stable_value, except while settling after a
  // commit, or at all times after never_settle.
  if (cls == 16 && inst == 1 && member == 9) {
    std::uint32_t v = config_.settle_stable_value;
    if (settling_forever_ || t_us < settling_until_us_) {
      // Settling: every reading differs from the one before and from the
      // stable value.
      settle_counter_ = settle_counter_ % 100 + 1;
      v = settle_counter_;
      if (v == config_.settle_stable_value) {
        settle_counter_ = settle_counter_ % 100 + 1;
        v = settle_counter_;
      }
    }
    // If the number does not fit the member's type, the stored value is returned instead.
    if (auto t = tagged_integer(type, v)) return *t;
    return m.tagged;
  }
  if (cls == 17 && inst == 1 && member == 1) {
    // The zone is derived from the address: address 20 reads as zone 5, and addresses below 16
    // read as 0. write_member's z + 15 is the inverse.
    const std::uint32_t zone = address_ >= 16 ? address_ - 15u : 0u;
    if (auto t = tagged_integer(type, zone)) return *t;
    return m.tagged;
  }
  return m.tagged;
}

Octets Controller::read_member(std::uint8_t cls, std::uint8_t member, std::uint8_t inst,
                               std::uint64_t t_us) {
  const auto c = store_.find(cls);
  if (c != store_.end()) {
    const auto i = c->second.find(inst);
    if (i != c->second.end()) {
      const auto m = i->second.find(member);
      // Members with no value, or of type 16 (write-only), are refused as if absent.
      if (m != i->second.end() && !m->second.tagged.empty() && m->second.tagged[0] != 16) {
        Octets r{0x01, kReadMember, 0x01, cls, member, inst};
        const Octets v = live_value(cls, inst, member, m->second, t_us);
        r.insert(r.end(), v.begin(), v.end());
        return r;
      }
    }
  }
  // The refusal carries the sub-octet and the three identifiers back.
  return refusal(kReadMember, {0x01, cls, member, inst});
}

Octets Controller::read_all(std::uint8_t cls, std::uint8_t inst, std::uint64_t t_us) {
  const auto c = store_.find(cls);
  if (c == store_.end()) return refusal(kReadAll, {cls, inst});
  const auto i = c->second.find(inst);
  if (i == c->second.end()) return refusal(kReadAll, {cls, inst});
  // Octet 4 is the member count, filled in after the loop.
  Octets r{0x01, kReadAll, cls, inst, 0};
  std::uint8_t n = 0;
  for (const auto& [number, m] : i->second) {
    if (m.tagged.empty() || m.tagged[0] == 16) continue;  // write-only members are not listed
    const Octets v = live_value(cls, inst, number, m, t_us);
    // Stops before a member that would take the data past kMaxDataLength, or at 255 members. The
    // reply lists those that fit, in member order.
    if (r.size() + 1 + v.size() > lnk::kMaxDataLength || n == 255) break;
    r.push_back(number);
    r.insert(r.end(), v.begin(), v.end());
    ++n;
  }
  r[4] = n;
  return r;
}

// Checks a write without changing the store. On Ok, it puts into stored the value apply_write
// would keep. The checks run in order: existence, read-only, lock, tagged validity, then type
// rules.
Controller::WriteCheck Controller::check_write(std::uint8_t cls, std::uint8_t inst,
                                               std::uint8_t member,
                                               std::span<const std::uint8_t> tagged,
                                               Octets& stored) const {
  const auto c = store_.find(cls);
  if (c == store_.end()) return WriteCheck::NoSuchMember;
  const auto i = c->second.find(inst);
  if (i == c->second.end()) return WriteCheck::NoSuchMember;
  const auto mi = i->second.find(member);
  if (mi == i->second.end()) return WriteCheck::NoSuchMember;
  const Member& m = mi->second;
  if (m.read_only) return WriteCheck::ReadOnly;
  if (is_locked_identity(cls, inst, member) && !unlocked_) return WriteCheck::Locked;
  // A member with no current value cannot be written, since it has no type to match.
  if (!tagged_valid(tagged) || m.tagged.empty()) return WriteCheck::BadValue;

  const std::uint8_t own = m.tagged[0];
  if (cls == 17 && inst == 1 && member == 1) {
    // The zone: any integer form; 0 keeps the address, 1..112 move it.
    const auto z = tagged_unsigned(tagged);
    // Zones above 112 are refused; zone 112 gives address 127.
    if (!z || *z > 112) return WriteCheck::BadValue;
    // stored is the member's current value, since the zone itself is never kept.
    stored = m.tagged;
    return WriteCheck::Ok;
  }
  if (own == 16) {  // a write-only command: taken, nothing kept
    stored = m.tagged;
    return WriteCheck::Ok;
  }
  if (tagged[0] == own) {
    // With the same type, a value longer than both max_octets and the current length is refused.
    if (tagged.size() > std::max(m.max_octets, m.tagged.size())) return WriteCheck::BadValue;
    stored.assign(tagged.begin(), tagged.end());
  } else if (integer_width(own) != 0 && integer_width(own) == integer_width(tagged[0])) {
    // The same number in a sibling type of the same width (5 for 6, 3 for
    // 18...): kept in the member's own type.
    stored.assign(tagged.begin(), tagged.end());
    stored[0] = own;
  } else {
    return WriteCheck::BadValue;
  }
  // The instance must still fit one read-all reply.
  Instance copy = i->second;
  // The trial copy holds the new value; read_all_octets gives the size of the read-all reply it
  // would make.
  copy[member].tagged = stored;
  if (read_all_octets(copy) > lnk::kMaxDataLength) return WriteCheck::BadValue;
  return WriteCheck::Ok;
}

void Controller::apply_write(std::uint8_t cls, std::uint8_t inst, std::uint8_t member,
                             Octets stored, std::uint64_t t_us) {
  // Both callers run check_write first, so the member already exists.
  Member& m = store_[cls][inst][member];
  if (cls == 17 && inst == 1 && member == 1) {
    return;  // handled by the caller: the move waits for the reply
  }
  if (!m.tagged.empty() && m.tagged[0] == 16) return;
  m.tagged = std::move(stored);
  const std::optional<std::uint32_t> v = tagged_unsigned(m.tagged);
  // Writing kCommitValue to class 17, instance 1, member 51 starts a settling period of settle_ms.
  // never_settle makes it endless.
  if (cls == 17 && inst == 1 && member == 51 && v && *v == kCommitValue) {
    ++commits_;
    settling_until_us_ = t_us + static_cast<std::uint64_t>(config_.timing.settle_ms) * 1000;
    settling_forever_ = config_.faults.never_settle;
    if (settling_forever_) ++faults_applied_.never_settle;
  }
  // Member 15 of the identity instance is the unlock. The right value opens members 1..11, and any
  // other value closes them again.
  if (cls == 1 && inst == 1 && member == 15) unlocked_ = v && *v == kUnlockValue;
}

Octets Controller::write_member(std::span<const std::uint8_t> adu, std::uint64_t t_us) {
  // At least six octets: the leading octet, service, class, member, instance and one octet of
  // value.
  if (adu.size() < 6) return refusal(kWriteMember);
  const std::uint8_t cls = adu[2];
  const std::uint8_t member = adu[3];
  const std::uint8_t inst = adu[4];
  // The fault refusals come before any other check, so even a bad request counts as an applied
  // fault.
  if (config_.faults.refuse_writes) {
    ++faults_applied_.refuse_writes;
    return refusal(kWriteMember, {cls, member, inst});
  }
  if (const auto& r = config_.faults.refuse_member; r && r->cls == cls && r->instance == inst && r->member == member) {
    ++faults_applied_.refuse_member;
    return refusal(kWriteMember, {cls, member, inst});
  }
  Octets stored;
  if (check_write(cls, inst, member, adu.subspan(5), stored) != WriteCheck::Ok) {
    return refusal(kWriteMember, {cls, member, inst});
  }
  if (cls == 17 && inst == 1 && member == 1) {
    const std::uint32_t z = tagged_unsigned(adu.subspan(5)).value_or(0);
    // A zone of 0 keeps the address; 1..112 move it after the reply. For example, zone 5 moves the
    // controller to address 20.
    if (z > 0) move_to_ = static_cast<std::uint8_t>(z + 15);
  } else {
    apply_write(cls, inst, member, std::move(stored), t_us);
  }
  return Octets(adu.begin(), adu.end());  // accepted: the request echoed
}

Octets Controller::write_all(std::span<const std::uint8_t> adu, std::uint64_t t_us) {
  // The header is the leading octet, service, class, instance and an item count. adu[4] items
  // follow, each a member number and a tagged value.
  if (adu.size() < 5) return refusal(kWriteAll);
  const std::uint8_t cls = adu[2];
  const std::uint8_t inst = adu[3];
  if (config_.faults.refuse_writes) {
    ++faults_applied_.refuse_writes;
    return refusal(kWriteAll, {cls, inst});
  }
  const auto c = store_.find(cls);
  if (c == store_.end() || c->second.find(inst) == c->second.end()) return refusal(kWriteAll, {cls, inst});

  // Parse the whole list first: a malformed request changes nothing.
  struct Item {
    std::uint8_t member;
    std::span<const std::uint8_t> tagged;
  };
  std::vector<Item> items;
  std::size_t pos = 5;
  // tagged_size gives the length of one tagged value at the start of the span, or nothing when it
  // is not well formed.
  for (std::size_t k = 0; k < adu[4]; ++k) {
    if (pos >= adu.size()) return refusal(kWriteAll, {cls, inst});
    const std::uint8_t member = adu[pos++];
    const auto n = tagged_size(adu.subspan(pos));
    if (!n) return refusal(kWriteAll, {cls, inst});
    items.push_back({member, adu.subspan(pos, *n)});
    pos += *n;
  }
  // Octets beyond the counted items make the whole request refused.
  if (pos != adu.size()) return refusal(kWriteAll, {cls, inst});
  // refuse_member refuses the whole list when the list names that member.
  if (const auto& r = config_.faults.refuse_member; r && r->cls == cls && r->instance == inst) {
    for (const Item& it : items) {
      if (it.member != r->member) continue;
      ++faults_applied_.refuse_member;
      return refusal(kWriteAll, {cls, inst});
    }
  }

  // Members that may not be written (locked identity, read-only, bad value)
  // are passed over; the others are taken in order, so an unlock earlier in
  // the list opens the identity for the members after it.
  std::uint8_t taken = 0;
  for (const Item& it : items) {
    Octets stored;
    if (check_write(cls, inst, it.member, it.tagged, stored) != WriteCheck::Ok) continue;
    if (cls == 17 && inst == 1 && it.member == 1) {
      const std::uint32_t z = tagged_unsigned(it.tagged).value_or(0);
      if (z > 0) move_to_ = static_cast<std::uint8_t>(z + 15);
    } else {
      apply_write(cls, inst, it.member, std::move(stored), t_us);
    }
    ++taken;
  }
  // The reply counts the members taken; skipped ones are not included.
  return Octets{0x01, kWriteAll, cls, inst, taken};
}

Octets Controller::transfer(std::span<const std::uint8_t> adu) {
  // Each transfer request has 0x02 0x0C at octets 3 and 4, and each reply repeats them after the
  // sub-code.
  if (adu.size() < 5 || adu[3] != 0x02 || adu[4] != 0x0C) return refusal(kTransfer);
  const std::uint8_t sub = adu[2];
  // The reply layout is the header, state, result, a two-octet big-endian data length, then the
  // data.
  auto reply = [&](std::uint8_t state, std::uint8_t result, std::span<const std::uint8_t> data) {
    Octets r;
    r.reserve(9 + data.size());
    for (std::uint8_t b : {std::uint8_t{0x01}, kTransfer, sub, std::uint8_t{0x02}, std::uint8_t{0x0C}, state,
                           result, static_cast<std::uint8_t>(data.size() >> 8),
                           static_cast<std::uint8_t>(data.size() & 0xFF)}) {
      r.push_back(b);
    }
    for (std::uint8_t b : data) r.push_back(b);
    return r;
  };
  // Sub 1 begins a channel reset and drops any result. Sub 2 clears channel_needs_reset_ only if
  // sub 1 came before it.
  switch (sub) {
    case 1:
      if (adu.size() != 5) return refusal(kTransfer);
      channel_reset_started_ = true;
      channel_has_result_ = false;
      return reply(0, 0, {});
    case 2:
      if (adu.size() != 5) return refusal(kTransfer);
      if (channel_reset_started_) channel_needs_reset_ = false;
      channel_reset_started_ = false;
      return reply(0, 0, {});
    case 3: {
      // Sub 3 submits data: octet 5 must be 0x01 and octets 6-7 give the big-endian length. For
      // example, 00 03 means three data octets in an eleven-octet request. The echoed result must
      // fit in a reply.
      if (adu.size() < 8 || adu[5] != 0x01) return refusal(kTransfer);
      const std::size_t len = static_cast<std::size_t>((adu[6] << 8) | adu[7]);
      if (adu.size() != 8 + len || 9 + len > lnk::kMaxDataLength) return refusal(kTransfer);
      // State 3 means the channel still needs a reset; state 2 means the work was accepted.
      if (channel_needs_reset_) return reply(3, 0, {});
      // The channel's work: echo the data back as its result.
      channel_result_.assign(adu.begin() + 8, adu.end());
      channel_has_result_ = true;
      channel_busy_ = config_.transfer.busy_polls;
      return reply(2, 0, {});
    }
    case 4:
      if (adu.size() != 5) return refusal(kTransfer);
      if (channel_needs_reset_) return reply(3, 0, {});
      // Sub 4 polls. It returns state 1 while there is no result or busy polls remain, and each
      // such poll counts one down. With busy_polls 2, the third poll returns the result with state
      // 0.
      if (!channel_has_result_ || channel_busy_ > 0) {
        if (channel_busy_ > 0) --channel_busy_;
        return reply(1, 0, {});
      }
      channel_has_result_ = false;
      return reply(0, 0, channel_result_);
    default:
      return refusal(kTransfer);
  }
}

std::optional<Octets> Controller::block_write(std::span<const std::uint8_t> adu, std::uint64_t t_us) {
  const Octets refused{0x01, kBlockRefused};
  // The request is the leading octet, service, a four-octet big-endian address, a 0x00 octet, a
  // length of 1..255, then exactly that many data octets.
  if (adu.size() < 8 || adu[6] != 0x00 || adu.size() != 8u + adu[7] || adu[7] == 0) {
    ++blocks_refused_;
    return refused;
  }
  const std::uint32_t address = (static_cast<std::uint32_t>(adu[2]) << 24) |
                                (static_cast<std::uint32_t>(adu[3]) << 16) |
                                (static_cast<std::uint32_t>(adu[4]) << 8) | adu[5];
  const std::size_t length = adu[7];
  const std::uint64_t base = config_.flash.base;
  // The block must lie wholly within base..base+size. The sum is done in 64 bits, so a high
  // address cannot wrap.
  if (address < base || address + static_cast<std::uint64_t>(length) > base + config_.flash.size) {
    ++blocks_refused_;
    return refused;
  }
  // The n-th distinct block offered since the erase is the refused one, for
  // as long as it is offered again.
  if (offered_since_erase_.count(address) == 0) {
    // refuse_block n picks the n-th distinct address offered since the erase, counting from 0.
    // With n = 2, that is the third new address.
    if (config_.faults.refuse_block && offered_since_erase_.size() == *config_.faults.refuse_block) {
      refused_blocks_.insert(address);
    }
    offered_since_erase_.insert(address);
  }
  if (refused_blocks_.count(address) != 0) {
    ++blocks_refused_;
    ++faults_applied_.refuse_block;
    return refused;
  }

  // NOR flash: programming only clears bits, so a block written twice
  // without an erase holds the AND of both.
  if (flash_.empty()) flash_.assign(config_.flash.size, 0xFF);  // blank from the factory
  const std::size_t off = address - config_.flash.base;
  // For example, 0xF0 written over 0x3C reads as 0x30.
  for (std::size_t k = 0; k < length; ++k) flash_[off + k] &= adu[8 + k];
  const std::uint32_t end = address + static_cast<std::uint32_t>(length);
  // written_ is the smallest range covering every accepted block since the erase, gaps included.
  if (!written_) {
    written_ = FlashRange{address, end};
  } else {
    written_->first = std::min(written_->first, address);
    written_->end = std::max(written_->end, end);
  }
  blocks_since_erase_.insert(address);
  // This write's place among the accepted ones since the erase, from 0: the
  // block faults pick one, once (their count is still 0 until then).
  const std::uint64_t nth = block_writes_since_erase_;
  const std::optional<std::uint32_t> before = last_block_;
  ++block_writes_since_erase_;
  last_block_ = address;
  ++blocks_written_;
  auto picks = [nth](const std::optional<std::uint32_t>& fault, std::uint64_t applied) {
    return fault && applied == 0 && nth == *fault;
  };

  std::uint32_t acknowledged = address;
  // A block fault fires when its position matches this write and its applied count is still 0.
  if (picks(config_.faults.misack_block, faults_applied_.misack_block)) {
    // Acknowledged out of order: the reply names the block written before
    // this one, or the block after it when there is none before or that
    // was this block again.
    ++faults_applied_.misack_block;
    // For example, with 64-octet blocks at 0x1000 then 0x1040, the second is acknowledged as
    // 0x1000. A first block at 0x1000 is acknowledged as 0x1040.
    acknowledged = before && *before != address ? *before : end;
  }
  const Octets reply{0x01,
                     kWriteBlock,
                     static_cast<std::uint8_t>(acknowledged >> 24),
                     static_cast<std::uint8_t>(acknowledged >> 16),
                     static_cast<std::uint8_t>(acknowledged >> 8),
                     static_cast<std::uint8_t>(acknowledged)};
  // The comparison counts accepted writes from 1, since the counter was incremented above.
  if (config_.faults.reboot_after_block && faults_applied_.reboot_after_block == 0 &&
      block_writes_since_erase_ == *config_.faults.reboot_after_block) {
    // Once: the loader answers this block, resets, and comes back as itself
    // with the flash written so far.
    ++faults_applied_.reboot_after_block;
    go_silent(t_us + static_cast<std::uint64_t>(config_.timing.loader_reboot_ms) * 1000, Mode::Loader);
  }
  // A dropped reply still leaves the block written. A damaged one goes out through send_reply with
  // a bad check.
  if (picks(config_.faults.drop_block_reply, faults_applied_.drop_block_reply)) {
    ++faults_applied_.drop_block_reply;
    return std::nullopt;
  }
  if (picks(config_.faults.damage_block_reply, faults_applied_.damage_block_reply)) {
    ++faults_applied_.damage_block_reply;
    damage_reply_ = true;
  }
  return reply;
}

std::optional<Controller::FlashRange> Controller::flash_range() const { return written_; }

// Hashes the whole written range, including whatever flash_ holds in any gaps. With nothing
// written, it gives the hash of no data.
std::string Controller::flash_sha256() const {
  Sha256 h;
  if (written_) {
    const std::size_t off = written_->first - config_.flash.base;
    h.update(std::span<const std::uint8_t>(flash_.data() + off, written_->end - written_->first));
  }
  return to_hex(h.finish());
}

// Applies any due switch first, so the reported mode is the one in force at now_us.
nlohmann::json Controller::summary(std::uint64_t now_us) {
  advance(now_us);
  using nlohmann::json;
  json j;
  j["name"] = config_.name;
  j["mode"] = mode_name(mode_);
  j["address"] = address_;
  j["loader_address"] = loader_address_;
  j["hardware_id"] = hardware_id();

  json id = json::object();
  id["hardware_id"] = identity_number(1).value_or(0);
  id["software_id"] = identity_number(2).value_or(0);
  id["release"] = identity_number(3).value_or(0);
  id["prototype"] = identity_number(4).value_or(0);
  id["build"] = identity_number(5).value_or(0);
  id["serial_number"] = identity_number(7).value_or(0);
  id["model_number"] = identity_text(9);
  id["device_name"] = identity_text(11);
  j["identity"] = id;

  json store = json::object();
  for (const auto& [cls, table] : store_) {
    json jc = json::object();
    for (const auto& [inst, members] : table) {
      json ji = json::object();
      for (const auto& [number, m] : members) {
        json jm;
        // Type 0 marks a member with no value.
        jm["type"] = m.tagged.empty() ? 0 : m.tagged[0];
        jm["tagged"] = hex(m.tagged);
        jm["value"] = tagged_to_json(m.tagged);
        ji[std::to_string(number)] = jm;
      }
      jc[std::to_string(inst)] = ji;
    }
    store[std::to_string(cls)] = jc;
  }
  j["store"] = store;

  json req = json::object();
  for (const auto& [service, count] : requests_) {
    char name[8];
    // Request counts are keyed by service in hex, for example "0x03".
    std::snprintf(name, sizeof name, "0x%02X", static_cast<unsigned>(service));
    req[name] = count;
  }
  j["requests"] = req;

  j["frames_heard"] = frames_heard_;
  j["bad_frames"] = bad_frames_;
  j["malformed_requests"] = malformed_;
  j["replies"] = {{"sent", replies_sent_}, {"dropped", replies_dropped_}, {"delayed", replies_delayed_}};
  j["modbus"] = {{"frames", modbus_frames_}, {"bad_checks", modbus_bad_checks_}, {"switches", modbus_switches_}};
  j["blocks_written"] = blocks_written_;
  j["blocks_refused"] = blocks_refused_;
  j["upgrades"] = upgrades_;
  j["restarts"] = restarts_;
  j["commits"] = commits_;
  j["address_changes"] = address_changes_;
  const FaultsApplied& fa = faults_applied_;
  // The first two entries report the reply counters, which count each dropped or delayed reply.
  j["faults_applied"] = {{"drop_replies", replies_dropped_},
                         {"delay_rate", replies_delayed_},
                         {"refuse_block", fa.refuse_block},
                         {"refuse_writes", fa.refuse_writes},
                         {"refuse_member", fa.refuse_member},
                         {"reboot_after_block", fa.reboot_after_block},
                         {"stay_in_loader", fa.stay_in_loader},
                         {"never_settle", fa.never_settle},
                         {"misack_block", fa.misack_block},
                         {"drop_block_reply", fa.drop_block_reply},
                         {"damage_block_reply", fa.damage_block_reply},
                         {"wrong_handshakes", fa.wrong_handshakes},
                         {"wrong_prepares", fa.wrong_prepares},
                         {"leaves_ignored", fa.leaves_ignored},
                         {"ignore_entries", fa.ignore_entries},
                         {"late_replies", fa.late_replies},
                         {"late_reply", fa.late_reply}};
  j["after_upgrade_applied"] = {{"address", after_upgrade_applied_.address},
                                {"blank_identity", after_upgrade_applied_.blank_identity},
                                {"modbus", after_upgrade_applied_.modbus}};

  json flash = nullptr;
  if (written_) {
    char first[16];
    char end[16];
    std::snprintf(first, sizeof first, "0x%08X", static_cast<unsigned>(written_->first));
    std::snprintf(end, sizeof end, "0x%08X", static_cast<unsigned>(written_->end));
    // end is exclusive, so octets is end - first.
    flash = {{"first", first},
             {"end", end},
             {"octets", written_->end - written_->first},
             {"blocks", blocks_since_erase_.size()},
             {"sha256", flash_sha256()}};
  }
  j["flash"] = flash;
  return j;
}

}  // namespace sim
