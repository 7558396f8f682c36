#include "sim/scenario.h"

#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <set>
#include <string_view>
#include <utility>

#include "link/frame.h"

namespace sim {

namespace {

using nlohmann::json;

// Reading with a path for messages; the first failure is kept.
class Reader {
 public:
  explicit Reader(std::string* error) : error_(error) {}

  bool failed() const { return failed_; }

  bool fail(const std::string& path, const std::string& what) {
    if (!failed_ && error_ != nullptr) *error_ = (path.empty() ? std::string("scenario") : path) + ": " + what;
    failed_ = true;
    return false;
  }

  // Every key of `j` must be one of `allowed`: a misspelt key is an error,
  // not a setting silently ignored.
  bool keys(const json& j, const std::string& path, std::initializer_list<std::string_view> allowed) {
    if (!j.is_object()) return fail(path, "must be an object");
    for (const auto& item : j.items()) {
      bool known = false;
      for (std::string_view a : allowed) known = known || item.key() == a;
      if (!known) return fail(path, "unknown key \"" + item.key() + "\"");
    }
    return true;
  }

  template <typename T>
  bool integer(const json& j, const std::string& key, const std::string& path, long long lo,
               long long hi, T& out) {
    if (!j.contains(key)) return true;
    const json& v = j.at(key);
    const std::string p = path + "." + key;
    long long n = 0;
    if (v.is_number_unsigned()) {
      const auto u = v.get<unsigned long long>();
      if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
        return fail(p, "out of range");
      n = static_cast<long long>(u);
    } else if (v.is_number_integer()) {
      n = v.get<long long>();
    } else if (v.is_string()) {
      // Addresses are easier to read in hex: "0x08000000".
      const std::string s = v.get<std::string>();
      char* end = nullptr;
      errno = 0;
      n = std::strtoll(s.c_str(), &end, 0);
      if (s.empty() || end == nullptr || *end != '\0' || errno != 0) return fail(p, "not a number: \"" + s + "\"");
    } else {
      return fail(p, "must be an integer");
    }
    if (n < lo || n > hi) {
      return fail(p, "must be from " + std::to_string(lo) + " to " + std::to_string(hi));
    }
    out = static_cast<T>(n);
    return true;
  }

  bool real(const json& j, const std::string& key, const std::string& path, double lo, double hi,
            double& out) {
    if (!j.contains(key)) return true;
    const json& v = j.at(key);
    if (!v.is_number()) return fail(path + "." + key, "must be a number");
    const double d = v.get<double>();
    if (!(d >= lo && d <= hi)) {
      return fail(path + "." + key, "must be from " + std::to_string(lo) + " to " + std::to_string(hi));
    }
    out = d;
    return true;
  }

  bool boolean(const json& j, const std::string& key, const std::string& path, bool& out) {
    if (!j.contains(key)) return true;
    if (!j.at(key).is_boolean()) return fail(path + "." + key, "must be true or false");
    out = j.at(key).get<bool>();
    return true;
  }

  bool text(const json& j, const std::string& key, const std::string& path, std::string& out) {
    if (!j.contains(key)) return true;
    if (!j.at(key).is_string()) return fail(path + "." + key, "must be a text");
    out = j.at(key).get<std::string>();
    return true;
  }

 private:
  std::string* error_;
  bool failed_ = false;
};

std::optional<long long> as_integer(const json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<unsigned long long>();
    if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return std::nullopt;
    return static_cast<long long>(u);
  }
  if (v.is_number_integer()) return v.get<long long>();
  return std::nullopt;
}

void push_be(Octets& o, std::uint64_t v, std::size_t width) {
  for (std::size_t i = width; i-- > 0;) o.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The wire form of a member value given as JSON for a type code. Nothing,
// with `why` set, when the value does not suit the type.
std::optional<Octets> encode_value(const json& v, int type, std::string& why) {
  Octets o{static_cast<std::uint8_t>(type)};
  auto int_in = [&](const json& x, long long lo, long long hi) -> std::optional<long long> {
    const auto n = as_integer(x);
    if (!n || *n < lo || *n > hi) {
      why = "type " + std::to_string(type) + " needs an integer from " + std::to_string(lo) +
            " to " + std::to_string(hi);
      return std::nullopt;
    }
    return n;
  };
  switch (type) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 17:
    case 18: {
      const std::size_t width = integer_width(static_cast<std::uint8_t>(type));
      const long long range = 1LL << (8 * width);
      const bool is_signed = type == 2 || type == 4 || type == 5 || type == 6;
      const auto n = int_in(v, is_signed ? -(range / 2) : 0, range - 1);
      if (!n) return std::nullopt;
      push_be(o, static_cast<std::uint64_t>(*n), width);
      return o;
    }
    case 7:
    case 15: {
      const long long hi = type == 7 ? 255 : 65535;
      const std::size_t width = type == 7 ? 1 : 2;
      std::vector<long long> items;
      if (v.is_array()) {
        for (const json& x : v) {
          const auto n = int_in(x, 0, hi);
          if (!n) return std::nullopt;
          items.push_back(*n);
        }
      } else {
        const auto n = int_in(v, 0, hi);
        if (!n) return std::nullopt;
        items.push_back(*n);
      }
      if (items.empty() || items.size() > 255) {
        why = "type " + std::to_string(type) + " needs 1 to 255 elements";
        return std::nullopt;
      }
      o.push_back(static_cast<std::uint8_t>(items.size()));
      for (long long n : items) push_be(o, static_cast<std::uint64_t>(n), width);
      return o;
    }
    case 8: {
      if (!v.is_number()) {
        why = "type 8 needs a number";
        return std::nullopt;
      }
      const auto f = static_cast<float>(v.get<double>());
      push_be(o, std::bit_cast<std::uint32_t>(f), 4);
      return o;
    }
    case 9: {
      if (!v.is_string()) {
        why = "type 9 needs a text";
        return std::nullopt;
      }
      const std::string s = v.get<std::string>();
      if (s.size() > 254 || s.find('\0') != std::string::npos) {
        why = "type 9 texts hold at most 254 characters and no zero";
        return std::nullopt;
      }
      return tagged_text(s);
    }
    case 10: {
      const auto bytes = v.is_string() ? parse_hex(v.get<std::string>()) : std::nullopt;
      if (!bytes || bytes->size() > 254) {
        why = "type 10 needs a hex text of at most 254 octets (\"0a0b0c\")";
        return std::nullopt;
      }
      o.push_back(static_cast<std::uint8_t>(bytes->size()));
      o.insert(o.end(), bytes->begin(), bytes->end());
      return o;
    }
    case 11:
    case 16:
    case 255:
      if (!v.is_null()) {
        why = "type " + std::to_string(type) + " has no value";
        return std::nullopt;
      }
      return o;
    case 12: {
      if (!v.is_array() || v.size() != 3) {
        why = "type 12 needs three parts [a, b, c], each 0..255";
        return std::nullopt;
      }
      for (const json& x : v) {
        const auto n = int_in(x, 0, 255);
        if (!n) return std::nullopt;
        o.push_back(static_cast<std::uint8_t>(*n));
      }
      return o;
    }
    case 13: {
      if (!v.is_array() || v.size() != 2) {
        why = "type 13 needs [16-bit number, 8-bit number]";
        return std::nullopt;
      }
      const auto a = int_in(v[0], 0, 65535);
      if (!a) return std::nullopt;
      const auto b = int_in(v[1], 0, 255);
      if (!b) return std::nullopt;
      push_be(o, static_cast<std::uint64_t>(*a), 2);
      o.push_back(static_cast<std::uint8_t>(*b));
      return o;
    }
    case 14: {
      std::vector<std::uint32_t> items;
      if (v.is_array()) {
        for (const json& x : v) {
          const auto n = int_in(x, 0, 0xFFFFFFFFLL);
          if (!n) return std::nullopt;
          items.push_back(static_cast<std::uint32_t>(*n));
        }
      } else {
        why = "type 14 needs an array of 32-bit numbers";
        return std::nullopt;
      }
      if (items.size() > 63) {
        why = "type 14 holds at most 63 items";
        return std::nullopt;
      }
      o.push_back(static_cast<std::uint8_t>(items.size()));
      for (std::uint32_t n : items) push_be(o, n, 4);
      return o;
    }
    default:
      why = "unknown type " + std::to_string(type) + " (1..18 or 255)";
      return std::nullopt;
  }
}

bool parse_member(Reader& r, const json& j, const std::string& path, std::uint8_t& number, Member& m) {
  if (!r.keys(j, path, {"member", "type", "value", "default", "tagged", "default_tagged", "read_only", "max_octets", "comment"})) return false;
  if (!j.contains("member")) return r.fail(path, "needs \"member\"");
  if (!r.integer(j, "member", path, 0, 255, number)) return false;
  std::string why;
  if (j.contains("tagged")) {
    if (j.contains("type") || j.contains("value")) return r.fail(path, "give either \"tagged\" or \"type\" and \"value\"");
    const auto t = j.at("tagged").is_string() ? parse_hex(j.at("tagged").get<std::string>()) : std::nullopt;
    if (!t || !tagged_valid(*t)) return r.fail(path + ".tagged", "not a complete tagged value in hex");
    m.tagged = *t;
  } else {
    if (!j.contains("type")) return r.fail(path, "needs \"type\" (and \"value\"), or \"tagged\"");
    int type = 0;
    if (!r.integer(j, "type", path, 1, 255, type)) return false;
    const auto t = encode_value(j.contains("value") ? j.at("value") : json(nullptr), type, why);
    if (!t) return r.fail(path + ".value", why);
    m.tagged = *t;
  }
  if (!r.boolean(j, "read_only", path, m.read_only)) return false;
  // A member that the controller itself keeps (read-only) comes back with
  // its own value after a reset; others come back as zero unless a default
  // is given.
  m.factory = m.read_only ? m.tagged : tagged_zero_like(m.tagged);
  if (j.contains("default")) {
    const auto t = encode_value(j.at("default"), m.tagged[0], why);
    if (!t) return r.fail(path + ".default", why);
    m.factory = *t;
  }
  if (j.contains("default_tagged")) {
    const auto t = j.at("default_tagged").is_string() ? parse_hex(j.at("default_tagged").get<std::string>())
                                                      : std::nullopt;
    if (!t || !tagged_valid(*t) || (*t)[0] != m.tagged[0]) {
      return r.fail(path + ".default_tagged", "not a complete tagged value of the member's type");
    }
    m.factory = *t;
  }
  // Variable-size values may grow to this through writes.
  std::size_t max_octets = std::max<std::size_t>(m.tagged.size(), m.tagged[0] == 9 ? 34 : m.tagged.size());
  if (!r.integer(j, "max_octets", path, 1, 257, max_octets)) return false;
  m.max_octets = std::max(max_octets, m.tagged.size());
  return true;
}

Member number_member(std::uint8_t type, std::uint32_t value) {
  Member m;
  m.tagged = *tagged_integer(type, value);
  m.factory = m.tagged;
  m.max_octets = m.tagged.size();
  return m;
}

Member text_member(const std::string& text) {
  Member m;
  m.tagged = tagged_text(text);
  m.factory = m.tagged;
  m.max_octets = 34;  // 31 characters, the zero, type and length
  return m;
}

// Class 1 instance 1: the identity numbers, texts, the two set selectors
// and the unlock member.
bool identity_instance(Reader& r, const json& j, const std::string& path, Instance& out) {
  if (!r.keys(j, path, {"hardware_id", "software_id", "release", "prototype", "build", "serial_number",
                        "model_number", "device_name", "number_type", "comment"}))
    return false;
  std::uint32_t hw = 28, sw = 1, release = 13, prototype = 0, build = 160, serial = 1000;
  std::string model = "TQ10000-6000000";
  std::string name = "Controller";
  std::uint8_t number_type = 5;
  if (!r.integer(j, "hardware_id", path, 0, 0xFFFFFFFFLL, hw) ||
      !r.integer(j, "software_id", path, 0, 0xFFFFFFFFLL, sw) ||
      !r.integer(j, "release", path, 0, 0xFFFFFFFFLL, release) ||
      !r.integer(j, "prototype", path, 0, 0xFFFFFFFFLL, prototype) ||
      !r.integer(j, "build", path, 0, 0xFFFFFFFFLL, build) ||
      !r.integer(j, "serial_number", path, 0, 0xFFFFFFFFLL, serial) ||
      !r.text(j, "model_number", path, model) || !r.text(j, "device_name", path, name) ||
      !r.integer(j, "number_type", path, 5, 6, number_type)) {
    return false;
  }
  if (model.size() > 31 || name.size() > 31) return r.fail(path, "model number and device name hold at most 31 characters");
  if (model.find('\0') != std::string::npos || name.find('\0') != std::string::npos) return r.fail(path, "texts hold no zero");
  out[1] = number_member(number_type, hw);
  out[2] = number_member(number_type, sw);
  out[3] = number_member(number_type, release);
  out[4] = number_member(number_type, prototype);
  out[5] = number_member(number_type, build);
  out[7] = number_member(number_type, serial);
  out[9] = text_member(model);
  out[11] = text_member(name);
  out[13] = number_member(7, 0);
  out[14] = number_member(7, 0);
  out[14].factory = out[14].tagged;
  out[15] = number_member(3, 0);
  out[15].factory = out[15].tagged;
  return true;
}

// The members every controller has beside its identity: the settle
// indicator and the zone and commit members.
void add_fixed_members(Store& s) {
  Member settle = number_member(7, kStableSettleValue);
  settle.read_only = true;
  s[16][1].emplace(9, settle);
  Member zone = number_member(1, 0);
  s[17][1].emplace(1, zone);
  Member commit = number_member(7, 0);
  s[17][1].emplace(51, commit);
}

bool check_store(Reader& r, const Store& s, const std::string& path) {
  if (s.size() > 255) return r.fail(path, "at most 255 classes");
  for (const auto& [cls, table] : s) {
    if (table.size() > 255) return r.fail(path, "class " + std::to_string(cls) + ": at most 255 instances");
    for (const auto& [inst, members] : table) {
      const std::string where = "class " + std::to_string(cls) + " instance " + std::to_string(inst);
      if (members.size() > 255) return r.fail(path, where + ": at most 255 members");
      if (read_all_octets(members) > lnk::kMaxDataLength) {
        return r.fail(path, where + ": its members do not fit one reply of " +
                                std::to_string(lnk::kMaxDataLength) + " octets");
      }
    }
  }
  return true;
}

bool parse_classes(Reader& r, const json& j, const std::string& path, Store& s) {
  if (!j.is_array()) return r.fail(path, "must be an array of classes, or \"standard\"");
  for (std::size_t ci = 0; ci < j.size(); ++ci) {
    const std::string cp = path + "[" + std::to_string(ci) + "]";
    const json& c = j[ci];
    if (!r.keys(c, cp, {"class", "instances", "comment"})) return false;
    std::uint8_t cls = 0;
    if (!c.contains("class") || !c.contains("instances")) return r.fail(cp, "needs \"class\" and \"instances\"");
    if (!r.integer(c, "class", cp, 0, 255, cls)) return false;
    if (!c.at("instances").is_array()) return r.fail(cp + ".instances", "must be an array");
    ClassTable& table = s[cls];
    for (std::size_t ii = 0; ii < c.at("instances").size(); ++ii) {
      const std::string ip = cp + ".instances[" + std::to_string(ii) + "]";
      const json& in = c.at("instances")[ii];
      if (!r.keys(in, ip, {"instance", "members", "comment"})) return false;
      std::uint8_t inst = 0;
      if (!in.contains("instance")) return r.fail(ip, "needs \"instance\"");
      if (!r.integer(in, "instance", ip, 0, 255, inst)) return false;
      Instance& members = table[inst];
      std::set<unsigned> given;
      if (in.contains("members")) {
        if (!in.at("members").is_array()) return r.fail(ip + ".members", "must be an array");
        for (std::size_t mi = 0; mi < in.at("members").size(); ++mi) {
          const std::string mp = ip + ".members[" + std::to_string(mi) + "]";
          std::uint8_t number = 0;
          Member m;
          if (!parse_member(r, in.at("members")[mi], mp, number, m)) return false;
          if (!given.insert(number).second) {
            return r.fail(mp, "member " + std::to_string(number) + " is given twice");
          }
          if (cls == 1 && inst == 1 && members.count(number) != 0) {
            return r.fail(mp, "class 1 instance 1 member " + std::to_string(number) +
                                  " is part of the identity: set it under \"identity\"");
          }
          if ((cls == 16 && inst == 1 && number == 9) || (cls == 17 && inst == 1 && (number == 1 || number == 51))) {
            return r.fail(mp, "class " + std::to_string(cls) + " member " + std::to_string(number) +
                                  " is kept by the controller itself");
          }
          members[number] = m;
        }
      }
    }
  }
  return true;
}

std::optional<Mode> parse_mode(const std::string& s) {
  if (s == "application") return Mode::Application;
  if (s == "loader") return Mode::Loader;
  if (s == "modbus") return Mode::Modbus;
  return std::nullopt;
}

// How many requests a counted fault may take: more than any run sends.
constexpr long long kMaxFaultCount = 1'000'000;

bool parse_ms(Reader& r, const json& j, const std::string& key, const std::string& path, std::uint32_t& out) {
  return r.integer(j, key, path, 0, 3'600'000, out);
}

bool parse_controller(Reader& r, const json& j, const std::string& path, ControllerConfig& c) {
  if (!r.keys(j, path, {"name", "address", "loader_address", "mode", "identity", "classes", "timing",
                        "after_upgrade", "faults", "transfer", "flash", "modbus", "settle_value", "comment"}))
    return false;
  if (!r.text(j, "name", path, c.name)) return false;
  if (!j.contains("address")) return r.fail(path, "needs \"address\" (its bus address, 0..127)");
  if (!r.integer(j, "address", path, 0, lnk::kMaxStationAddress, c.address)) return false;
  if (j.contains("loader_address")) {
    std::uint8_t a = 0;
    if (!r.integer(j, "loader_address", path, 0, lnk::kMaxStationAddress, a)) return false;
    c.loader_address = a;
  }
  if (j.contains("mode")) {
    std::string m;
    if (!r.text(j, "mode", path, m)) return false;
    const auto mode = parse_mode(m);
    if (!mode) return r.fail(path + ".mode", "must be \"application\", \"loader\" or \"modbus\"");
    c.mode = *mode;
  }

  const json identity = j.contains("identity") ? j.at("identity") : json::object();
  Store s;
  if (!identity_instance(r, identity, path + ".identity", s[1][1])) return false;
  const bool standard = !j.contains("classes") ||
                        (j.at("classes").is_string() && j.at("classes").get<std::string>() == "standard");
  if (standard) {
    std::string err;
    s = standard_store(identity, &err);
    if (!err.empty()) return r.fail(path + ".identity", err);
  } else if (!parse_classes(r, j.at("classes"), path + ".classes", s)) {
    return false;
  }
  add_fixed_members(s);
  if (c.name.empty()) c.name = "controller at " + std::to_string(c.address);

  if (j.contains("timing")) {
    const json& t = j.at("timing");
    const std::string tp = path + ".timing";
    if (!r.keys(t, tp, {"turnaround_ms", "loader_entry_ms", "restart_ms", "leave_ms", "loader_reboot_ms",
                        "settle_ms", "modbus_turnaround_ms", "comment"}))
      return false;
    double turn = c.timing.turnaround_us / 1000.0;
    double mturn = c.timing.modbus_turnaround_us / 1000.0;
    if (!r.real(t, "turnaround_ms", tp, 0.0, 10000.0, turn) ||
        !r.real(t, "modbus_turnaround_ms", tp, 0.0, 10000.0, mturn) ||
        !parse_ms(r, t, "loader_entry_ms", tp, c.timing.loader_entry_ms) ||
        !parse_ms(r, t, "restart_ms", tp, c.timing.restart_ms) ||
        !parse_ms(r, t, "leave_ms", tp, c.timing.leave_ms) ||
        !parse_ms(r, t, "loader_reboot_ms", tp, c.timing.loader_reboot_ms) ||
        !parse_ms(r, t, "settle_ms", tp, c.timing.settle_ms)) {
      return false;
    }
    c.timing.turnaround_us = static_cast<std::uint32_t>(std::lround(turn * 1000.0));
    c.timing.modbus_turnaround_us = static_cast<std::uint32_t>(std::lround(mturn * 1000.0));
  }

  if (j.contains("after_upgrade")) {
    const json& a = j.at("after_upgrade");
    const std::string ap = path + ".after_upgrade";
    if (!r.keys(a, ap, {"address", "blank_identity", "modbus", "version", "reset_settings", "comment"})) return false;
    if (a.contains("address")) {
      std::string where;
      if (!r.text(a, "address", ap, where)) return false;
      if (where != "old" && where != "loading") return r.fail(ap + ".address", "must be \"old\" or \"loading\"");
      c.after_upgrade.at_loading_address = where == "loading";
    }
    if (!r.boolean(a, "blank_identity", ap, c.after_upgrade.blank_identity) ||
        !r.boolean(a, "modbus", ap, c.after_upgrade.modbus) ||
        !r.boolean(a, "reset_settings", ap, c.after_upgrade.reset_settings)) {
      return false;
    }
    if (a.contains("version")) {
      const json& v = a.at("version");
      const std::string vp = ap + ".version";
      Version ver;
      if (!r.keys(v, vp, {"release", "prototype", "build"}) ||
          !r.integer(v, "release", vp, 0, 0xFFFFFFFFLL, ver.release) ||
          !r.integer(v, "prototype", vp, 0, 0xFFFFFFFFLL, ver.prototype) ||
          !r.integer(v, "build", vp, 0, 0xFFFFFFFFLL, ver.build)) {
        return false;
      }
      c.after_upgrade.version = ver;
    }
  }

  if (j.contains("faults")) {
    const json& f = j.at("faults");
    const std::string fp = path + ".faults";
    if (!r.keys(f, fp, {"drop_replies", "delay_rate", "delay_ms", "refuse_block", "refuse_writes", "refuse_member",
                        "reboot_after_block", "stay_in_loader", "never_settle", "misack_block",
                        "drop_block_reply", "damage_block_reply", "wrong_handshakes", "wrong_prepares",
                        "leaves_ignored", "ignore_entries", "late_replies", "late_reply", "comment"}))
      return false;
    if (!r.real(f, "drop_replies", fp, 0.0, 1.0, c.faults.drop_replies) ||
        !r.real(f, "delay_rate", fp, 0.0, 1.0, c.faults.delay_rate) ||
        !parse_ms(r, f, "delay_ms", fp, c.faults.delay_ms) ||
        !r.boolean(f, "refuse_writes", fp, c.faults.refuse_writes) ||
        !r.boolean(f, "stay_in_loader", fp, c.faults.stay_in_loader) ||
        !r.boolean(f, "never_settle", fp, c.faults.never_settle) ||
        !r.integer(f, "wrong_handshakes", fp, 0, kMaxFaultCount, c.faults.wrong_handshakes) ||
        !r.integer(f, "wrong_prepares", fp, 0, kMaxFaultCount, c.faults.wrong_prepares) ||
        !r.integer(f, "leaves_ignored", fp, 0, kMaxFaultCount, c.faults.leaves_ignored) ||
        !r.integer(f, "ignore_entries", fp, 0, kMaxFaultCount, c.faults.ignore_entries) ||
        !r.real(f, "late_replies", fp, 0.0, 1.0, c.faults.late_replies)) {
      return false;
    }
    if (f.contains("late_reply")) {
      const json& m = f.at("late_reply");
      const std::string mp = fp + ".late_reply";
      ControllerFaults::LateReply cue;
      if (!r.keys(m, mp, {"of", "before", "after_upgrade", "count", "comment"})) return false;
      for (const char* key : {"of", "before"}) {
        const auto bytes = m.contains(key) && m.at(key).is_string()
                               ? parse_hex(m.at(key).get<std::string>())
                               : std::nullopt;
        if (!bytes || bytes->size() < 2) {
          return r.fail(mp + "." + key, "needs the start of a request in hex (\"010301100901\")");
        }
        (std::string_view(key) == "of" ? cue.of : cue.before) = *bytes;
      }
      if (!r.boolean(m, "after_upgrade", mp, cue.after_upgrade) ||
          !r.integer(m, "count", mp, 1, kMaxFaultCount, cue.count)) {
        return false;
      }
      c.faults.late_reply = cue;
    }
    for (const auto& [key, fault] : {std::pair{"misack_block", &c.faults.misack_block},
                                     std::pair{"drop_block_reply", &c.faults.drop_block_reply},
                                     std::pair{"damage_block_reply", &c.faults.damage_block_reply}}) {
      if (!f.contains(key)) continue;
      std::uint32_t n = 0;
      if (!r.integer(f, key, fp, 0, 0xFFFFFF, n)) return false;
      *fault = n;
    }
    if (f.contains("delay_ms") && !f.contains("delay_rate")) c.faults.delay_rate = 1.0;
    if (f.contains("refuse_block")) {
      std::uint32_t n = 0;
      if (!r.integer(f, "refuse_block", fp, 0, 0xFFFFFF, n)) return false;
      c.faults.refuse_block = n;
    }
    if (f.contains("reboot_after_block")) {
      std::uint32_t n = 0;
      if (!r.integer(f, "reboot_after_block", fp, 1, 0xFFFFFF, n)) return false;
      c.faults.reboot_after_block = n;
    }
    if (f.contains("refuse_member")) {
      const json& m = f.at("refuse_member");
      const std::string mp = fp + ".refuse_member";
      ControllerFaults::MemberRef ref;
      if (!r.keys(m, mp, {"class", "instance", "member", "comment"})) return false;
      for (const char* key : {"class", "instance", "member"}) {
        if (!m.contains(key)) return r.fail(mp, std::string("needs \"") + key + "\"");
      }
      if (!r.integer(m, "class", mp, 0, 255, ref.cls) || !r.integer(m, "instance", mp, 0, 255, ref.instance) ||
          !r.integer(m, "member", mp, 0, 255, ref.member)) {
        return false;
      }
      c.faults.refuse_member = ref;
    }
  }

  if (j.contains("transfer")) {
    const json& t = j.at("transfer");
    const std::string tp = path + ".transfer";
    if (!r.keys(t, tp, {"busy_polls", "reset_required", "comment"}) ||
        !r.integer(t, "busy_polls", tp, 0, 1000, c.transfer.busy_polls) ||
        !r.boolean(t, "reset_required", tp, c.transfer.reset_required)) {
      return false;
    }
  }

  if (j.contains("flash")) {
    const json& f = j.at("flash");
    const std::string fp = path + ".flash";
    if (!r.keys(f, fp, {"base", "size", "comment"}) ||
        !r.integer(f, "base", fp, 0, 0xFFFFFFFFLL, c.flash.base) ||
        !r.integer(f, "size", fp, 1, 16 * 1024 * 1024, c.flash.size)) {
      return false;
    }
    if (static_cast<std::uint64_t>(c.flash.base) + c.flash.size > 0x100000000ULL) {
      return r.fail(fp, "the flash must end below 4 GiB");
    }
  }

  if (j.contains("modbus")) {
    const json& m = j.at("modbus");
    const std::string mp = path + ".modbus";
    if (!r.keys(m, mp, {"slave", "register", "value", "comment"}) ||
        !r.integer(m, "slave", mp, 1, 247, c.modbus_slave) ||
        !r.integer(m, "value", mp, 0, 65535, c.modbus_value)) {
      return false;
    }
    if (m.contains("register")) {
      std::uint16_t reg = 0;
      if (!r.integer(m, "register", mp, 0, 4095, reg)) return false;
      c.modbus_register = reg;
    }
  }
  if (!r.integer(j, "settle_value", path, 0, 255, c.settle_stable_value)) return false;
  s[16][1][9].tagged = *tagged_integer(7, c.settle_stable_value);
  s[16][1][9].factory = s[16][1][9].tagged;

  if (!check_store(r, s, path)) return false;
  c.store = std::move(s);
  return true;
}

}  // namespace

Store standard_store(const json& identity, std::string* error) {
  Reader r(error);
  Store s;
  if (!identity_instance(r, identity, "identity", s[1][1])) return {};
  std::string name = "Controller";
  if (identity.contains("device_name") && identity.at("device_name").is_string()) {
    name = identity.at("device_name").get<std::string>();
  }
  auto put = [&](std::uint8_t cls, std::uint8_t inst, std::uint8_t member, Octets tagged, bool ro = false) {
    Member m;
    m.tagged = std::move(tagged);
    m.read_only = ro;
    m.factory = ro ? m.tagged : tagged_zero_like(m.tagged);
    m.max_octets = std::max<std::size_t>(m.tagged.size(), m.tagged[0] == 9 ? 34 : 0);
    s[cls][inst][member] = m;
  };
  auto be = [](std::uint8_t type, std::initializer_list<std::uint8_t> rest) {
    Octets o;
    o.reserve(1 + rest.size());
    o.push_back(type);
    for (std::uint8_t b : rest) o.push_back(b);
    return o;
  };
  // Class 1 instance 2: a second block of the identity class (labels).
  put(1, 2, 1, tagged_text(name + " panel"));
  put(1, 2, 2, *tagged_integer(1, 2));
  // Class 3: two setpoint blocks; member 7 is a per-unit calibration.
  put(3, 1, 1, *tagged_integer(1, 21));
  put(3, 1, 2, be(2, {0xFB}));                    // -5
  put(3, 1, 3, *tagged_integer(3, 450));
  put(3, 1, 4, be(4, {0xFF, 0x88}));              // -120
  put(3, 1, 5, *tagged_integer(5, 100000));
  put(3, 1, 6, be(6, {0xFF, 0xFF, 0xFF, 0xF9}));  // -7
  put(3, 1, 7, be(8, {0x41, 0xAC, 0x00, 0x00}));  // 21.5
  put(3, 1, 8, tagged_text("Office"));
  put(3, 1, 9, *tagged_integer(3, 215), true);    // a measured value
  put(3, 2, 1, *tagged_integer(1, 19));
  put(3, 2, 3, *tagged_integer(3, 300));
  put(3, 2, 7, be(8, {0xC0, 0x20, 0x00, 0x00}));  // -2.5
  put(3, 2, 8, tagged_text("Meeting room"));
  // Class 5: a schedule with the structured types.
  put(5, 1, 1, *tagged_integer(7, 3));
  put(5, 1, 2, be(12, {8, 30, 0}));
  put(5, 1, 3, be(13, {0x04, 0xB0, 4}));
  put(5, 1, 4, be(14, {2, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x04}));
  put(5, 1, 5, *tagged_integer(15, 1500));
  // Class 11: raw and unusual types.
  put(11, 1, 1, be(10, {5, 0x01, 0x02, 0x03, 0x04, 0x05}));
  put(11, 1, 2, *tagged_integer(17, 0x12345678));
  put(11, 1, 3, *tagged_integer(18, 0xBEEF));
  put(11, 1, 4, Octets{11});
  put(11, 1, 5, Octets{255});
  put(11, 1, 6, Octets{16});  // a write-only command
  // Classes 21 and 22: communication settings.
  put(21, 1, 1, *tagged_integer(1, 1));
  put(21, 1, 2, *tagged_integer(3, 9600));
  put(22, 1, 1, tagged_text("BMS"));
  put(22, 1, 2, *tagged_integer(5, 0x0A000001));
  // Class 17: beside the zone and the commit member, one plain setting.
  put(17, 1, 2, *tagged_integer(1, 3));
  if (r.failed()) return {};
  return s;
}

// An adapter's settings; keys not given keep what `out` holds.
bool parse_adapter(Reader& r, const json& j, const std::string& path, AdapterSettings& out) {
  if (!r.keys(j, path, {"latency_ms", "buffer_octets", "echo", "comment"})) return false;
  return r.integer(j, "latency_ms", path, 0, kMaxAdapterLatencyMs, out.latency_ms) &&
         r.integer(j, "buffer_octets", path, 1, kMaxAdapterBufferOctets, out.buffer_octets) &&
         r.boolean(j, "echo", path, out.echo);
}

std::optional<Scenario> parse_scenario(const json& j, std::string* error) {
  Reader r(error);
  Scenario sc;
  if (!r.keys(j, "", {"line", "masters", "controllers", "comment"})) return std::nullopt;
  if (j.contains("line")) {
    const json& l = j.at("line");
    if (!r.keys(l, "line", {"baud", "seed", "corrupt_rate", "drop_frame_rate", "endpoints", "adapter",
                            "adapters", "comment"}) ||
        !r.integer(l, "baud", "line", 0, 4'000'000, sc.line.baud) ||
        !r.integer(l, "seed", "line", 0, std::numeric_limits<long long>::max(), sc.line.seed) ||
        !r.real(l, "corrupt_rate", "line", 0.0, 1.0, sc.line.corrupt_rate) ||
        !r.real(l, "drop_frame_rate", "line", 0.0, 1.0, sc.line.drop_frame_rate)) {
      return std::nullopt;
    }
    if (sc.line.baud != 0 && sc.line.baud < 300) {
      r.fail("line.baud", "must be 0 (unpaced) or at least 300");
      return std::nullopt;
    }
    if (l.contains("endpoints")) {
      const json& e = l.at("endpoints");
      if (!e.is_array()) {
        r.fail("line.endpoints", "must be an array of paths");
        return std::nullopt;
      }
      for (std::size_t i = 0; i < e.size(); ++i) {
        if (!e[i].is_string() || e[i].get<std::string>().empty()) {
          r.fail("line.endpoints[" + std::to_string(i) + "]", "must be a path");
          return std::nullopt;
        }
        sc.line.endpoints.push_back(e[i].get<std::string>());
      }
    }
    if (l.contains("adapter") && !parse_adapter(r, l.at("adapter"), "line.adapter", sc.line.adapter)) {
      return std::nullopt;
    }
    if (l.contains("adapters")) {
      // By endpoint, in the order of the endpoints; null: as "adapter".
      const json& a = l.at("adapters");
      if (!a.is_array()) {
        r.fail("line.adapters", "must be an array, one entry per endpoint");
        return std::nullopt;
      }
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].is_null()) continue;
        AdapterSettings one = sc.line.adapter;
        if (!parse_adapter(r, a[i], "line.adapters[" + std::to_string(i) + "]", one)) return std::nullopt;
        sc.line.endpoint_adapters[i] = one;
      }
    }
  }
  std::set<unsigned> master_addresses;
  if (j.contains("masters")) {
    const json& m = j.at("masters");
    if (!m.is_array()) {
      r.fail("masters", "must be an array");
      return std::nullopt;
    }
    for (std::size_t i = 0; i < m.size(); ++i) {
      const std::string p = "masters[" + std::to_string(i) + "]";
      MasterConfig mc;
      if (!r.keys(m[i], p, {"address", "max_master", "hold_ms", "comment"})) return std::nullopt;
      if (!m[i].contains("address")) {
        r.fail(p, "needs \"address\"");
        return std::nullopt;
      }
      if (!r.integer(m[i], "address", p, 0, lnk::kMaxStationAddress, mc.address) ||
          !r.integer(m[i], "max_master", p, 0, lnk::kMaxStationAddress, mc.max_master) ||
          !r.integer(m[i], "hold_ms", p, 1, 40, mc.hold_ms)) {
        return std::nullopt;
      }
      if (!master_addresses.insert(mc.address).second) {
        r.fail(p, "two masters at address " + std::to_string(mc.address));
        return std::nullopt;
      }
      sc.masters.push_back(mc);
    }
  }
  if (j.contains("controllers")) {
    const json& c = j.at("controllers");
    if (!c.is_array()) {
      r.fail("controllers", "must be an array");
      return std::nullopt;
    }
    for (std::size_t i = 0; i < c.size(); ++i) {
      ControllerConfig cc;
      if (!parse_controller(r, c[i], "controllers[" + std::to_string(i) + "]", cc)) return std::nullopt;
      sc.controllers.push_back(std::move(cc));
    }
  }
  return sc;
}

std::optional<Scenario> parse_scenario_text(const std::string& text, std::string* error) {
  json j = json::parse(text, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/true);
  if (j.is_discarded()) {
    if (error != nullptr) *error = "not valid JSON";
    return std::nullopt;
  }
  return parse_scenario(j, error);
}

const char* scenario_help() {
  return R"(Scenario file (JSON; // comments allowed; every key is optional unless said):
  {
    "line": {
      "baud": 38400,             line speed for pacing; 0 = as fast as possible
      "seed": 1,                 seed of every random fault
      "corrupt_rate": 0.0,       fraction of octets with one bit flipped
      "drop_frame_rate": 0.0,    fraction of frames lost whole
      "endpoints": ["/tmp/ktsim/ttyKT0"],  pty links to publish
      "adapter": {               the USB adapter in front of every endpoint:
        "latency_ms": 16,        its latency timer, 0..255 (0: none): what it
                                 hears waits in its buffer until the timer
                                 fires (free-running, every latency_ms) or
        "buffer_octets": 62,     this many octets wait (1..4096), and then
                                 goes to the program in one piece
        "echo": false            the endpoint hears its own octets
      },
      "adapters": [null, {"echo": true}]   per endpoint, in their order;
                                 null or missing: "adapter"; keys not given:
                                 as in "adapter"
    },
    "masters": [                 other MS/TP masters (token passing only)
      {"address": 0, "max_master": 15, "hold_ms": 2}   hold_ms 1..40: how
    ],                           long each keeps the token before passing it
    "controllers": [
      {
        "name": "AHU 1",
        "address": 20,           application bus address (required)
        "loader_address": 16,    default 16, or 32 for hardware id 25
        "mode": "application",   or "loader" (starts in its flash loader),
                                 or "modbus" (Modbus RTU slave at 9600 8N1)
        "identity": {"hardware_id": 28, "software_id": 1, "release": 13,
                     "prototype": 0, "build": 160, "serial_number": 40123,
                     "model_number": "TQ12345-6000000", "device_name": "AHU 1",
                     "number_type": 5},   5 or 6: the type of the numbers
        "classes": "standard",   or a list (class 1 instance 1 is the identity;
                                 classes 16 and 17 get their fixed members):
          [{"class": 3, "instances": [{"instance": 1, "members": [
              {"member": 1, "type": 1, "value": 21},
              {"member": 2, "type": 9, "value": "Office", "max_octets": 34},
              {"member": 3, "type": 8, "value": 21.5, "default": 20.0},
              {"member": 4, "type": 12, "value": [8, 30, 0]},
              {"member": 5, "type": 13, "value": [1200, 4]},
              {"member": 6, "type": 14, "value": [1, 2]},
              {"member": 7, "type": 10, "value": "0a0b0c"},
              {"member": 8, "type": 3, "value": 215, "read_only": true},
              {"member": 9, "tagged": "0501020304"}]}]}]
          values: integers for types 1-6, 17, 18, 7 and 15 (or a list),
          a number for 8, a text for 9, hex for 10, [a,b,c] for 12,
          [u16,u8] for 13, a list of 32-bit numbers for 14, none for 11,
          16 and 255. "default" is the value after a factory reset (else
          zero; read-only members keep theirs).
        "timing": {"turnaround_ms": 2, "loader_entry_ms": 1500,
                   "restart_ms": 2000, "leave_ms": 3000,
                   "loader_reboot_ms": 2000, "settle_ms": 1000,
                   "modbus_turnaround_ms": 5},
          each up to 3600000 ms; while it enters or leaves its loader or
          restarts it is silent. "loader_entry_ms": 20000 is a slow loader
          entry.
        "after_upgrade": {       when it leaves its loader having written a
                                 block since the erase:
                          "address": "old",     or "loading": it comes back
                                                at the loader address
                          "blank_identity": false,   model number of 'X's,
                                                empty name, serial number 0
                          "modbus": false,      comes back in Modbus mode
                                                (silent on the native bus
                                                until the Modbus switch)
                          "version": {"release": 13, "prototype": 0, "build": 170},
                          "reset_settings": true},
        "faults": {"drop_replies": 0.1, "delay_rate": 0.05, "delay_ms": 300,
                   "refuse_block": 100, "refuse_writes": false,
                   "refuse_member": {"class": 3, "instance": 1, "member": 2},
                   "reboot_after_block": 500, "stay_in_loader": false,
                   "never_settle": false, "misack_block": 7,
                   "drop_block_reply": 8, "damage_block_reply": 9,
                   "wrong_handshakes": 1, "wrong_prepares": 1,
                   "leaves_ignored": 1, "ignore_entries": 1},   see Faults
        "transfer": {"busy_polls": 0, "reset_required": false},
        "flash": {"base": "0x08000000", "size": 524288},
        "modbus": {"slave": 1, "register": 2492, "value": 1286},
        "settle_value": 106
      }
    ]
  }
Conventions of the simulated controllers:
  class 17 member 1 is the zone: writing zone z (1..112) moves the controller
  to bus address z + 15 after its reply (0 keeps it); class 17 member 51
  written with 106 commits, and class 16 member 9 then reads a new value at
  every read for settle_ms before it reads settle_value again. Identity
  members 1..11 are writable only after member 15 has been written with
  0xB37E, until it is written back. A refused request is answered with the
  service code's top bit set (loader codes: 0x80 and the code); a refused
  block with 01 8A.
Faults (under a controller's "faults"). The summary counts how often each
was applied in the controller's "faults_applied", by the same names, and the
after-upgrade changes in "after_upgrade_applied" (address, blank_identity,
modbus). Block writes are counted among those the loader accepted (01 ED)
since the erase; "once" and "the first N" are over the controller's life (a
new erase does not bring a fault back).
  drop_replies RATE      this fraction of replies is never sent
  delay_rate RATE        this fraction of replies goes out delay_ms late
                         (delay_ms alone: every reply)
  refuse_writes          member and instance writes are refused
  refuse_member {"class": C, "instance": I, "member": M}
                         that one member is never taken: a write of it is
                         refused, and so is an instance write holding it
                         (whole: nothing of it is taken)
  never_settle           after a commit the settle indicator never holds still
  refuse_block N         the N-th distinct block offered since the erase
                         (from 0) is answered 01 8A, every time it is sent
  reboot_after_block K   once, after the K-th block write (from 1) is
                         answered, the loader resets: silent for
                         loader_reboot_ms, then itself with the flash kept
  misack_block N         once, the reply to block write N (from 0) carries
                         the address of another block: the one written just
                         before it, or, for N = 0 or when that was this same
                         block, the block after it (out of order)
  drop_block_reply N     once, block write N (from 0) gets no reply
  damage_block_reply N   once, the reply to block write N (from 0) goes out
                         with a bad data check
                         (the block itself is written in all three)
  wrong_handshakes N     the first N handshakes (01 EC) are answered 01 80 EC
  wrong_prepares N       the first N prepares (01 EE) are answered 01 80 EE
                         and erase nothing
  leaves_ignored N       the first N leave-loader requests (01 EF, with or
                         without the restart code) are answered 01 EF, but
                         it stays in its loader (a ping then gets the
                         loader's 01 01 00)
  stay_in_loader         the same for every leave-loader request
  ignore_entries N       the first N loader entry requests (with the right
                         code) are lost: it stays in its application
  late_replies RATE      this fraction of replies is held back past the
                         asker's reply time-out: it goes out right after the
                         controller's next request, before that one's reply,
                         so that it meets the next question
  late_reply {"of": HEX, "before": HEX, "after_upgrade": B, "count": N}
                         a late answer on cue: the controller's last reply to
                         a request that starts with "of" goes out again right
                         before its reply to the next request that starts
                         with "before" (after_upgrade: only once its firmware
                         was upgraded), N times in its life (default 1)
)";
}

}  // namespace sim
