// The Windows registry, for the device records (backup/records_registry.cpp).
// Only the Windows backend has it; the Linux build keeps its records in
// SQLite and does not build this.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

enum class RegistryRoot : std::uint8_t { LocalMachine, CurrentUser };

// Value types, numbered as the registry numbers them.
inline constexpr std::uint32_t kRegText = 1;    // REG_SZ
inline constexpr std::uint32_t kRegNumber = 4;  // REG_DWORD

// One open registry key; move-only, closes in the destructor.
class RegistryKey {
 public:
  RegistryKey() = default;
  ~RegistryKey();
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  RegistryKey(RegistryKey&& other) noexcept : h_(other.h_) { other.h_ = nullptr; }
  RegistryKey& operator=(RegistryKey&& other) noexcept;

  // Creates the key (and the keys above it) or opens it, for every access
  // (RegCreateKeyExA, non-volatile). Not open on failure; last_error() says why.
  static RegistryKey create(RegistryRoot root, std::string_view path);
  // Opens an existing key for reading (RegOpenKeyExA, KEY_READ).
  static RegistryKey open_read(RegistryRoot root, std::string_view path);
  // Creates or opens the subkey `name` of this key.
  RegistryKey create_subkey(std::string_view name) const;

  bool is_open() const { return h_ != nullptr; }
  void close();

  // REG_SZ with its terminating zero; REG_DWORD.
  bool set_text(const char* name, std::string_view text);
  bool set_number(const char* name, std::uint32_t value);
  // The value when it exists with that type; a text is read into a buffer
  // of `max_octets` (its zero included) and fails when it does not fit.
  std::optional<std::string> text(const char* name, std::size_t max_octets) const;
  std::optional<std::uint32_t> number(const char* name) const;
  // The value's type (kRegText, kRegNumber, others as the registry numbers
  // them), or 0 when there is no such value.
  std::uint32_t value_type(const char* name) const;
  // The names of the keys right below this one (at most `max_count`, the
  // first ones the registry lists).
  std::vector<std::string> subkeys(std::size_t max_count = 1024) const;

 private:
  void* h_ = nullptr;
};

// Removes a key and everything below it; true when it is gone. For tests.
bool delete_registry_tree(RegistryRoot root, std::string_view path);

// The system's error code of the last registry call that failed on this thread.
long last_registry_error();

}  // namespace plat
