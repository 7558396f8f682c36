// One simulated KT-LINE controller: an MS/TP slave station with its
// application (pings, parameter lists, members, the transfer channel,
// restart), its flash loader, and its Modbus RTU mode. The model is plain
// logic over the octets it hears and the time they ended; it keeps no
// threads and touches no device, so tests can drive it directly and the
// simulator runs many of them on one thread.
//
// Parameter conventions the program relies on and the model keeps:
//   class 1 instance 1   identity: 1 Hardware Id, 2 Software Id, 3 Release,
//                        4 Prototype, 5 Build, 7 Serial Number (32-bit,
//                        type 5 or 6), 9 Model Number, 11 Device Name
//                        (texts); members 1..11 are writable only while
//                        member 15 holds the factory unlock value 0xB37E
//                        (written as type 3) and until it is written back.
//   class 16 instance 1  member 9: the settle indicator. After a commit it
//                        reads a different value at every read for the
//                        settle time, then the stable value again.
//   class 17 instance 1  member 1: the zone. Writing zone z (1..112) moves
//                        the controller to bus address z + 15 once its
//                        reply is out; 0 keeps the address. Reads give the
//                        zone of the current address (0 below address 16).
//                        member 51: the commit command (enumeration 106).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/frame_rx.h"
#include "sim/modbus_rtu.h"
#include "sim/param_store.h"
#include "sim/rng.h"

namespace sim {

inline constexpr std::uint32_t kNativeBaud = 38400;
inline constexpr std::uint32_t kModbusBaud = 9600;

inline constexpr std::uint16_t kUnlockValue = 0xB37E;
inline constexpr std::uint8_t kCommitValue = 106;
inline constexpr std::uint8_t kStableSettleValue = 106;

// The loading address of a hardware id: where its flash loader answers.
constexpr std::uint8_t loading_address_for(std::uint32_t hardware_id) {
  return hardware_id == 25 ? 32 : 16;
}
// The Modbus register whose write switches a controller to the native bus.
constexpr std::uint16_t modbus_switch_register_for(std::uint32_t hardware_id) {
  return hardware_id == 23 ? 2832 : 2492;
}

enum class Mode : std::uint8_t {
  Application = 0,  // answers at its bus address
  Loader = 1,       // its flash loader answers at the loader address
  Modbus = 2,       // silent on the native bus; a Modbus RTU slave at 9600
  Starting = 3,     // rebooting, entering or leaving the loader: silent
};
const char* mode_name(Mode m);

struct Version {
  std::uint32_t release = 0;
  std::uint32_t prototype = 0;
  std::uint32_t build = 0;
};

struct ControllerTiming {
  std::uint32_t turnaround_us = 2000;   // end of request to start of reply
  std::uint32_t loader_entry_ms = 1500;  // silent after the loader entry request
  std::uint32_t restart_ms = 2000;      // silent after the restart request
  std::uint32_t leave_ms = 3000;        // silent after leaving the loader
  std::uint32_t loader_reboot_ms = 2000;  // silent when the loader reboots (fault)
  std::uint32_t settle_ms = 1000;       // settle indicator changes after a commit
  std::uint32_t modbus_turnaround_us = 5000;
};

// What the controller is like after it leaves its loader having been written.
struct AfterUpgrade {
  bool at_loading_address = false;  // the application starts at the loader address
  bool blank_identity = false;      // model number of 'X's, empty name, serial 0
  bool modbus = false;              // back in Modbus mode, until the Modbus switch
  std::optional<Version> version;   // the new firmware's version
  bool reset_settings = true;       // every member back to its factory value
};

struct ControllerFaults {
  double drop_replies = 0.0;        // fraction of replies never sent
  double delay_rate = 0.0;          // fraction of replies sent late...
  std::uint32_t delay_ms = 0;       // ...by this much more
  std::optional<std::uint32_t> refuse_block;  // the n-th block (0-based) gets 01 8A
  bool refuse_writes = false;       // member and instance writes refused
  // One member that is never taken: a write of it, and an instance write
  // that holds it (refused whole), are refused.
  struct MemberRef {
    std::uint8_t cls = 0;
    std::uint8_t instance = 0;
    std::uint8_t member = 0;
  };
  std::optional<MemberRef> refuse_member;
  std::optional<std::uint32_t> reboot_after_block;  // loader reboots once after block k
  bool stay_in_loader = false;      // leaving the loader does nothing
  bool never_settle = false;        // the settle indicator never holds still

  // Loader faults the programming job must recover from. A block fault picks
  // the n-th block write (0-based) the loader accepted since the erase and
  // applies once in the controller's life; the block itself is written.
  std::optional<std::uint32_t> misack_block;        // its reply names another block
  std::optional<std::uint32_t> drop_block_reply;    // its reply is not sent
  std::optional<std::uint32_t> damage_block_reply;  // its reply goes out with a bad data check
  std::uint32_t wrong_handshakes = 0;  // the first n handshakes answered 01 80 EC
  std::uint32_t wrong_prepares = 0;    // the first n prepares answered 01 80 EE, nothing erased
  std::uint32_t leaves_ignored = 0;    // the first n leaves answered 01 EF, the loader stays
  std::uint32_t ignore_entries = 0;    // the first n loader entries lost: it stays in its application

  // Late answers that meet the next question. A held reply is not sent when
  // due: it goes out right after the controller's next request, before the
  // reply to that one, so that its asker, long past its reply time-out,
  // meets it while waiting for the answer to another question.
  double late_replies = 0.0;  // fraction of replies held so
  // One late answer on cue: the controller's last reply to a request that
  // starts with `of` goes out again, late, right before its reply to the
  // next request that starts with `before` (only once its firmware was
  // upgraded, with `after_upgrade`), `count` times in its life.
  struct LateReply {
    Octets of;
    Octets before;
    bool after_upgrade = false;
    std::uint32_t count = 1;
  };
  std::optional<LateReply> late_reply;
};

struct TransferConfig {
  std::uint32_t busy_polls = 0;   // result polls answered "not finished" first
  bool reset_required = false;    // the channel must be reset before its first use
};

struct FlashConfig {
  std::uint32_t base = 0x08000000;
  std::uint32_t size = 0x00080000;  // 512 KiB
};

struct ControllerConfig {
  std::string name;
  std::uint8_t address = 16;         // application bus address
  std::optional<std::uint8_t> loader_address;  // default: loading_address_for(hw id)
  Mode mode = Mode::Application;     // how it starts (Application, Loader or Modbus)
  Store store;                       // class 1 instance 1 holds the identity
  ControllerTiming timing;
  AfterUpgrade after_upgrade;
  ControllerFaults faults;
  TransferConfig transfer;
  FlashConfig flash;
  std::uint8_t modbus_slave = 1;
  std::optional<std::uint16_t> modbus_register;  // default: by hardware id
  std::uint16_t modbus_value = 1286;
  std::uint8_t settle_stable_value = kStableSettleValue;
};

// Octets to put on the line: when, at which speed.
struct Outgoing {
  std::uint64_t at_us = 0;
  std::uint32_t baud = kNativeBaud;
  Octets octets;
};

class Controller {
 public:
  Controller(ControllerConfig config, std::uint64_t seed);

  // An octet heard on the line (as this controller's UART at its current
  // speed received it) that ended at t_us. Replies are appended to `out`.
  void hear(std::uint8_t octet, std::uint64_t t_us, std::vector<Outgoing>& out);
  // Lets time pass: finishes a Modbus frame ended by silence, and applies a
  // mode change whose time has come.
  void tick(std::uint64_t now_us, std::vector<Outgoing>& out);
  // When tick() has something to do next, if anything.
  std::optional<std::uint64_t> next_due_us() const;

  // The UART speed it listens and talks at now.
  std::uint32_t baud() const { return mode_ == Mode::Modbus ? kModbusBaud : kNativeBaud; }
  Mode mode() const { return mode_; }
  // The bus address it answers at now, if it answers at all.
  std::optional<std::uint8_t> answering_address() const;

  // Handles one request message as if it came in a frame addressed to this
  // controller (expecting a reply or not) that ended at t_us. Returns the
  // reply message, if one is due. Used by hear(); open for tests.
  std::optional<Octets> handle_message(std::span<const std::uint8_t> adu, bool expects_reply,
                                       std::uint64_t t_us);

  nlohmann::json summary(std::uint64_t now_us);

  const ControllerConfig& config() const { return config_; }
  const Store& store() const { return store_; }
  std::uint32_t hardware_id() const;
  std::uint8_t loader_address() const { return loader_address_; }
  std::uint8_t app_address() const { return address_; }

  // The flash content from the lowest to the highest octet written since the
  // last erase, gaps as erased flash (0xFF). Empty when nothing was written.
  struct FlashRange {
    std::uint32_t first = 0;
    std::uint32_t end = 0;  // one past the last octet
  };
  std::optional<FlashRange> flash_range() const;
  std::string flash_sha256() const;

 private:
  struct Pending {
    std::uint64_t at_us = 0;
    Mode mode = Mode::Application;
    bool upgrade = false;  // apply the after-upgrade changes
  };

  void advance(std::uint64_t now_us);
  void go_silent(std::uint64_t until_us, Mode then, bool upgrade = false);
  void on_frame(const HeardFrame& f, std::vector<Outgoing>& out);
  void on_modbus(const Octets& frame, std::uint64_t t_us, std::vector<Outgoing>& out);
  void send_reply(std::uint8_t source, std::uint8_t destination, std::uint8_t type,
                  const Octets& data, bool bad_check, std::uint64_t after_us,
                  std::vector<Outgoing>& out);
  // The late answers that meet `request` (a held reply, the late_reply cue),
  // sent from `source` to `destination` one after the other from `after_us`
  // on. Returns when the last of them ends (`after_us` when none).
  std::uint64_t send_late(std::uint8_t source, std::uint8_t destination,
                          std::span<const std::uint8_t> request, std::uint64_t after_us,
                          std::vector<Outgoing>& out);

  std::optional<Octets> application(std::span<const std::uint8_t> adu, std::uint64_t t_us);
  std::optional<Octets> loader(std::span<const std::uint8_t> adu, std::uint64_t t_us);
  Octets read_member(std::uint8_t cls, std::uint8_t member, std::uint8_t inst, std::uint64_t t_us);
  Octets read_all(std::uint8_t cls, std::uint8_t inst, std::uint64_t t_us);
  Octets write_member(std::span<const std::uint8_t> adu, std::uint64_t t_us);
  Octets write_all(std::span<const std::uint8_t> adu, std::uint64_t t_us);
  Octets transfer(std::span<const std::uint8_t> adu);
  std::optional<Octets> block_write(std::span<const std::uint8_t> adu, std::uint64_t t_us);

  // Why a single member write is not taken (or nothing when it is).
  enum class WriteCheck : std::uint8_t { Ok, NoSuchMember, ReadOnly, Locked, BadValue };
  WriteCheck check_write(std::uint8_t cls, std::uint8_t inst, std::uint8_t member,
                         std::span<const std::uint8_t> tagged, Octets& stored) const;
  void apply_write(std::uint8_t cls, std::uint8_t inst, std::uint8_t member, Octets stored,
                   std::uint64_t t_us);
  Octets live_value(std::uint8_t cls, std::uint8_t inst, std::uint8_t member, const Member& m,
                    std::uint64_t t_us);

  void blank_identity();
  void set_identity_number(std::uint8_t member, std::uint32_t value);
  std::string identity_text(std::uint8_t member) const;
  std::optional<std::uint32_t> identity_number(std::uint8_t member) const;

  ControllerConfig config_;
  Rng rng_;
  Store store_;
  Mode mode_;
  std::optional<Pending> pending_;
  std::uint8_t address_;
  std::uint8_t loader_address_;
  std::optional<std::uint8_t> move_to_;  // zone write: takes effect after the reply

  FrameReceiver receiver_;
  RtuAssembler rtu_{kModbusBaud};
  ModbusSlave modbus_;

  bool unlocked_ = false;
  std::uint64_t settling_until_us_ = 0;
  bool settling_forever_ = false;
  std::uint32_t settle_counter_ = 0;

  // Transfer channel.
  bool channel_needs_reset_;
  bool channel_reset_started_ = false;
  std::uint32_t channel_busy_ = 0;
  Octets channel_result_;
  bool channel_has_result_ = false;

  // Flash.
  std::vector<std::uint8_t> flash_;
  std::optional<FlashRange> written_;
  std::set<std::uint32_t> blocks_since_erase_;
  std::set<std::uint32_t> offered_since_erase_;
  std::set<std::uint32_t> refused_blocks_;
  std::uint64_t block_writes_since_erase_ = 0;
  std::optional<std::uint32_t> last_block_;  // the block written last since the erase
  bool erased_ = false;
  // The reply handle_message() just returned is to go out with a bad check.
  bool damage_reply_ = false;

  // How often each fault was applied, by its scenario name. A block fault's
  // count, once 1, also keeps it from applying again.
  struct FaultsApplied {
    std::uint64_t refuse_block = 0;
    std::uint64_t refuse_writes = 0;
    std::uint64_t refuse_member = 0;
    std::uint64_t reboot_after_block = 0;
    std::uint64_t stay_in_loader = 0;
    std::uint64_t never_settle = 0;
    std::uint64_t misack_block = 0;
    std::uint64_t drop_block_reply = 0;
    std::uint64_t damage_block_reply = 0;
    std::uint64_t wrong_handshakes = 0;
    std::uint64_t wrong_prepares = 0;
    std::uint64_t leaves_ignored = 0;
    std::uint64_t ignore_entries = 0;
    std::uint64_t late_replies = 0;
    std::uint64_t late_reply = 0;
  };
  FaultsApplied faults_applied_;
  // A reply held back by late_replies (a whole frame), and the last reply to
  // the late_reply cue's `of` request (its message).
  std::optional<Octets> held_reply_;
  std::optional<Octets> cue_reply_;
  // How often each after-upgrade change was made.
  struct AfterUpgradeApplied {
    std::uint64_t address = 0;
    std::uint64_t blank_identity = 0;
    std::uint64_t modbus = 0;
  };
  AfterUpgradeApplied after_upgrade_applied_;

  // Counters for the summary.
  std::map<std::uint8_t, std::uint64_t> requests_;
  std::uint64_t frames_heard_ = 0;
  std::uint64_t bad_frames_ = 0;
  std::uint64_t replies_sent_ = 0;
  std::uint64_t replies_dropped_ = 0;
  std::uint64_t replies_delayed_ = 0;
  std::uint64_t blocks_written_ = 0;
  std::uint64_t blocks_refused_ = 0;
  std::uint64_t upgrades_ = 0;
  std::uint64_t restarts_ = 0;
  std::uint64_t commits_ = 0;
  std::uint64_t address_changes_ = 0;
  std::uint64_t modbus_frames_ = 0;
  std::uint64_t modbus_bad_checks_ = 0;
  std::uint64_t modbus_switches_ = 0;
  std::uint64_t malformed_ = 0;
};

}  // namespace sim
