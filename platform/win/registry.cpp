// The Windows registry: ADVAPI32's Reg* calls behind RegistryKey.
#include "platform/registry.h"

#include <windows.h>

namespace plat {

namespace {

// Holds the LSTATUS of this thread's last failed registry call; a success leaves the old value in
// place.
thread_local long t_last_error = 0;

// Every root other than LocalMachine maps to the current user's hive.
HKEY root_key(RegistryRoot root) {
  return root == RegistryRoot::LocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
}

HKEY hkey(void* h) { return static_cast<HKEY>(h); }

// Records only failures, so last_registry_error reports the most recent failure, even after later
// successes.
bool ok(LSTATUS r) {
  if (r == ERROR_SUCCESS) return true;
  t_last_error = r;
  return false;
}

}  // namespace

long last_registry_error() { return t_last_error; }

RegistryKey::~RegistryKey() { close(); }

// The guard stops a self-move from closing the key it would then keep.
RegistryKey& RegistryKey::operator=(RegistryKey&& other) noexcept {
  if (this != &other) {
    close();
    h_ = other.h_;
    other.h_ = nullptr;
  }
  return *this;
}

// Can be called any number of times; h_ is null afterwards.
void RegistryKey::close() {
  if (h_ != nullptr) ::RegCloseKey(hkey(h_));
  h_ = nullptr;
}

// Opens the key, or creates it with all its missing parents. On failure the returned key has a
// null handle, so callers must test it before use.
RegistryKey RegistryKey::create(RegistryRoot root, std::string_view path) {
  RegistryKey k;
  HKEY h = nullptr;
  const std::string p(path);
  if (ok(::RegCreateKeyExA(root_key(root), p.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                           KEY_ALL_ACCESS, nullptr, &h, nullptr))) {
    k.h_ = h;
  }
  return k;
}

// A key opened with KEY_READ alone has no right to set values, so set_text and set_number on it
// fail.
RegistryKey RegistryKey::open_read(RegistryRoot root, std::string_view path) {
  RegistryKey k;
  HKEY h = nullptr;
  const std::string p(path);
  if (ok(::RegOpenKeyExA(root_key(root), p.c_str(), 0, KEY_READ, &h))) k.h_ = h;
  return k;
}

// The path is relative to this key. A closed parent returns a closed key without recording an
// error.
RegistryKey RegistryKey::create_subkey(std::string_view name) const {
  RegistryKey k;
  if (h_ == nullptr) return k;
  HKEY h = nullptr;
  const std::string n(name);
  if (ok(::RegCreateKeyExA(hkey(h_), n.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                           KEY_ALL_ACCESS, nullptr, &h, nullptr))) {
    k.h_ = h;
  }
  return k;
}

bool RegistryKey::set_text(const char* name, std::string_view text) {
  if (h_ == nullptr) return false;
  // The stored size includes the terminator: "abc" is stored as 4 octets.
  const std::string t(text);  // with its terminating zero
  return ok(::RegSetValueExA(hkey(h_), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(t.c_str()),
                             static_cast<DWORD>(t.size() + 1)));
}

bool RegistryKey::set_number(const char* name, std::uint32_t value) {
  if (h_ == nullptr) return false;
  const DWORD v = value;
  return ok(::RegSetValueExA(hkey(h_), name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v),
                             sizeof v));
}

// max_octets counts the terminator too. A longer value fails the query, and that error is
// recorded. REG_EXPAND_SZ and other types give nullopt. For example, with max 8 and a stored
// "abc\0", size 4 is trimmed at the zero to "abc".
std::optional<std::string> RegistryKey::text(const char* name, std::size_t max_octets) const {
  if (h_ == nullptr || max_octets == 0) return std::nullopt;
  std::string buf(max_octets, '\0');
  DWORD type = 0;
  DWORD size = static_cast<DWORD>(max_octets);
  if (!ok(::RegQueryValueExA(hkey(h_), name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()),
                             &size)) ||
      type != REG_SZ) {
    return std::nullopt;
  }
  // A text stored without its zero, or with one: up to the first zero.
  buf.resize(size);
  const auto zero = buf.find('\0');
  if (zero != std::string::npos) buf.resize(zero);
  return buf;
}

std::optional<std::uint32_t> RegistryKey::number(const char* name) const {
  if (h_ == nullptr) return std::nullopt;
  DWORD v = 0;
  DWORD type = 0;
  DWORD size = sizeof v;
  // The size check rejects a REG_DWORD value whose stored length is not four octets.
  if (!ok(::RegQueryValueExA(hkey(h_), name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size)) ||
      type != REG_DWORD || size != sizeof v) {
    return std::nullopt;
  }
  return v;
}

// Returns 0 for a closed key or a missing value, which cannot be told from REG_NONE, and records
// no error.
std::uint32_t RegistryKey::value_type(const char* name) const {
  if (h_ == nullptr) return 0;
  DWORD type = 0;
  if (::RegQueryValueExA(hkey(h_), name, nullptr, &type, nullptr, nullptr) != ERROR_SUCCESS) {
    return 0;
  }
  return type;
}

// Enumerates by index until max_count names are collected or the key runs out; max_count 0 returns
// an empty list. Any other error is recorded, and the names gathered so far are returned.
std::vector<std::string> RegistryKey::subkeys(std::size_t max_count) const {
  std::vector<std::string> out;
  if (h_ == nullptr) return out;
  for (DWORD i = 0; out.size() < max_count; ++i) {
    char name[256];  // the longest key name the registry allows is 255
    // size goes in counting the terminator and comes back without it.
    DWORD size = sizeof name;
    const LSTATUS r = ::RegEnumKeyExA(hkey(h_), i, name, &size, nullptr, nullptr, nullptr, nullptr);
    if (r == ERROR_NO_MORE_ITEMS) break;
    if (r != ERROR_SUCCESS) {
      t_last_error = r;
      break;
    }
    out.emplace_back(name, size);
  }
  return out;
}

// A key that is already missing counts as deleted. Other failures return false without being
// recorded in t_last_error.
bool delete_registry_tree(RegistryRoot root, std::string_view path) {
  const std::string p(path);
  const LSTATUS r = ::RegDeleteTreeA(root_key(root), p.c_str());
  return r == ERROR_SUCCESS || r == ERROR_FILE_NOT_FOUND;
}

}  // namespace plat
