#include "backup/records_store.h"

#include <sqlite3.h>

#include <utility>

#include "platform/console.h"
#include "platform/files.h"
#include "platform/sync.h"

namespace bk {
namespace {

// How long a writer waits for another copy of the program that holds the
// store's write lock. Writes are a few dozen rows, so this is generous.
constexpr int kBusyTimeoutMs = 10000;

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS keys("
    "  path TEXT PRIMARY KEY NOT NULL);"
    "CREATE TABLE IF NOT EXISTS vals("
    "  key TEXT NOT NULL REFERENCES keys(path),"
    "  name TEXT NOT NULL,"
    "  type INTEGER NOT NULL,"  // 1 text, 4 32-bit number
    "  value NOT NULL,"
    "  ord INTEGER NOT NULL,"   // order in which the value was first written
    "  PRIMARY KEY(key, name));";

// One open database; closes itself.
class Db {
 public:
  Db() = default;
  ~Db() { close(); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  bool open(const std::string& path, bool create) {
    const int flags = create ? (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) : SQLITE_OPEN_READWRITE;
    if (sqlite3_open_v2(path.c_str(), &db_, flags | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
      error_ = db_ ? sqlite3_errmsg(db_) : "out of memory";
      close();
      return false;
    }
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    if (create) {
      // WAL keeps readers and one writer apart without blocking each other;
      // FULL makes every committed store survive a power cut. Two copies of
      // the program creating the store at the same moment can be told "busy"
      // without the busy wait (a read turning into a write): try again.
      if (!exec_retrying("PRAGMA journal_mode=WAL;") || !exec("PRAGMA synchronous=FULL;") ||
          !exec_retrying(kSchema)) {
        close();
        return false;
      }
    } else if (!exec("PRAGMA synchronous=FULL;")) {
      close();
      return false;
    }
    return true;
  }

  bool exec_retrying(const char* sql) {
    const std::uint32_t start = plat::monotonic_ms();
    for (;;) {
      if (exec(sql)) return true;
      const int code = sqlite3_errcode(db_) & 0xFF;
      if ((code != SQLITE_BUSY && code != SQLITE_LOCKED) ||
          plat::monotonic_ms() - start > static_cast<std::uint32_t>(kBusyTimeoutMs)) {
        return false;
      }
      plat::sleep_ms(10);
    }
  }

  void close() {
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
  }

  bool exec(const char* sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
      error_ = msg ? msg : sqlite3_errmsg(db_);
      sqlite3_free(msg);
      return false;
    }
    return true;
  }

  sqlite3* get() const { return db_; }
  const std::string& error() const { return error_; }

 private:
  sqlite3* db_ = nullptr;
  std::string error_;
};

// One prepared statement; finalises itself.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) != SQLITE_OK) s_ = nullptr;
  }
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool ok() const { return s_ != nullptr; }
  sqlite3_stmt* get() const { return s_; }
  void bind(int i, const std::string& v) {
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  void bind(int i, std::int64_t v) { sqlite3_bind_int64(s_, i, v); }
  int step() { return sqlite3_step(s_); }
  void reset() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  std::string text(int col) const {
    const auto* p = sqlite3_column_text(s_, col);
    return p ? std::string(reinterpret_cast<const char*>(p),
                           static_cast<std::size_t>(sqlite3_column_bytes(s_, col)))
             : std::string();
  }
  std::int64_t integer(int col) const { return sqlite3_column_int64(s_, col); }

 private:
  sqlite3_stmt* s_ = nullptr;
};

bool create_key(Db& db, const std::string& path) {
  Stmt s(db.get(), "INSERT OR IGNORE INTO keys(path) VALUES(?1);");
  if (!s.ok()) return false;
  s.bind(1, path);
  return s.step() == SQLITE_DONE;
}

bool set_value(Db& db, const std::string& key, const char* name, ValueType type,
               const std::string* text, std::uint32_t number) {
  Stmt s(db.get(),
         "INSERT INTO vals(key, name, type, value, ord) VALUES(?1, ?2, ?3, ?4,"
         "  (SELECT COALESCE(MAX(ord), 0) + 1 FROM vals WHERE key = ?1))"
         " ON CONFLICT(key, name) DO UPDATE SET type = excluded.type, value = excluded.value;");
  if (!s.ok()) return false;
  s.bind(1, key);
  s.bind(2, std::string(name));
  s.bind(3, static_cast<std::int64_t>(type));
  if (text) {
    s.bind(4, *text);
  } else {
    s.bind(4, static_cast<std::int64_t>(number));
  }
  return s.step() == SQLITE_DONE;
}

std::string address_key(const std::string& port_key, std::uint8_t address) {
  return port_key + "\\" + std::to_string(static_cast<unsigned>(address));
}

// Writes the eight values of one controller: its two texts, then
// kRecordNumbers.
bool write_record(Db& db, const svc::DeviceRecord& r) {
  const std::string port_key =
      std::string(kNetworkKey) + "\\" + PortKeyName(svc::text_of(r.portName));
  const std::string key = address_key(port_key, r.address);
  if (!create_key(db, port_key) || !create_key(db, key)) return false;
  const std::string model(svc::text_of(r.modelNumber));
  const std::string name(svc::text_of(r.deviceName));
  bool ok = set_value(db, key, "Model Number", ValueType::Text, &model, 0);
  ok = set_value(db, key, "Device Name", ValueType::Text, &name, 0) && ok;
  for (const auto& f : kRecordNumbers) {
    ok = set_value(db, key, f.name, ValueType::Number, nullptr,
                   static_cast<std::uint32_t>(r.*(f.field))) &&
         ok;
  }
  return ok;
}

bool key_exists(Db& db, const std::string& key) {
  Stmt s(db.get(), "SELECT 1 FROM keys WHERE path = ?1;");
  if (!s.ok()) return false;
  s.bind(1, key);
  return s.step() == SQLITE_ROW;
}

std::vector<StoredValue> read_key(Db& db, const std::string& key) {
  std::vector<StoredValue> out;
  Stmt s(db.get(), "SELECT name, type, value FROM vals WHERE key = ?1 ORDER BY ord;");
  if (!s.ok()) return out;
  s.bind(1, key);
  while (s.step() == SQLITE_ROW) {
    StoredValue v;
    v.name = s.text(0);
    const auto type = s.integer(1);
    if (type == static_cast<std::int64_t>(ValueType::Text)) {
      v.type = ValueType::Text;
      v.text = s.text(2);
    } else if (type == static_cast<std::int64_t>(ValueType::Number)) {
      v.type = ValueType::Number;
      v.number = static_cast<std::uint32_t>(s.integer(2));
    } else {
      continue;  // a type this program never writes: ignore it
    }
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace

std::string DefaultRecordsPath() {
  std::string dir = plat::env_value(kStateDirEnv);
  if (dir.empty()) dir = plat::user_state_dir() + "/ktflash";
  return dir + "/" + kRecordsFileName;
}

std::string PortKeyName(std::string_view port_name) {
  const auto slash = port_name.rfind('/');
  return std::string(slash == std::string_view::npos ? port_name : port_name.substr(slash + 1));
}

bool StoreRecords(std::span<const svc::DeviceRecord> records) {
  return StoreRecords(DefaultRecordsPath(), records);
}

bool StoreRecords(const std::string& db_path, std::span<const svc::DeviceRecord> records) {
  const auto slash = db_path.rfind('/');
  if (slash != std::string::npos && slash > 0) plat::make_dirs(db_path.substr(0, slash));

  Db db;
  if (!db.open(db_path, /*create=*/true)) {
    plat::con_print("Cannot open the device records store %s: %s\r\n", db_path.c_str(),
                db.error().c_str());
    return false;
  }
  // One transaction for the whole listing: a crash keeps the old records or
  // all the new ones, and a second copy of the program waits its turn.
  if (!db.exec_retrying("BEGIN IMMEDIATE;")) {
    plat::con_print("Cannot write the device records store %s: %s\r\n", db_path.c_str(),
                db.error().c_str());
    return false;
  }
  if (!create_key(db, kNetworkKey)) {
    db.exec("ROLLBACK;");
    plat::con_print("Cannot write the device records store %s\r\n", db_path.c_str());
    return false;
  }
  for (const auto& r : records) {
    if (r.inLoader == 1) continue;  // a loader cannot tell who it is
    // A record that fails is skipped; the others are still kept.
    db.exec("SAVEPOINT rec;");
    if (write_record(db, r)) {
      db.exec("RELEASE rec;");
    } else {
      db.exec("ROLLBACK TO rec;");
      db.exec("RELEASE rec;");
    }
  }
  if (!db.exec("COMMIT;")) {
    plat::con_print("Cannot write the device records store %s: %s\r\n", db_path.c_str(),
                db.error().c_str());
    db.exec("ROLLBACK;");
    return false;
  }
  return true;
}

bool RecallRecord(svc::DeviceRecord& record) { return RecallRecord(DefaultRecordsPath(), record); }

bool RecallRecord(const std::string& db_path, svc::DeviceRecord& record) {
  const std::string key =
      address_key(std::string(kNetworkKey) + "\\" + PortKeyName(svc::text_of(record.portName)),
                  record.address);
  Db db;
  if (!plat::file_exists(db_path) || !db.open(db_path, /*create=*/false)) return false;
  if (!key_exists(db, key)) return false;
  for (const auto& v : read_key(db, key)) {
    if (v.type == ValueType::Text) {
      if (v.name == "Model Number") svc::set_text(record.modelNumber, v.text, svc::kIdentityTextMax);
      if (v.name == "Device Name") svc::set_text(record.deviceName, v.text, svc::kIdentityTextMax);
      continue;
    }
    for (const auto& f : kRecordNumbers) {
      if (v.name == f.name) record.*(f.field) = static_cast<std::int32_t>(v.number);
    }
  }
  return true;
}

std::vector<StoredValue> ReadKey(const std::string& db_path, const std::string& key) {
  Db db;
  if (!plat::file_exists(db_path) || !db.open(db_path, /*create=*/false)) return {};
  return read_key(db, key);
}

std::vector<std::string> ListKeys(const std::string& db_path) {
  std::vector<std::string> out;
  Db db;
  if (!plat::file_exists(db_path) || !db.open(db_path, /*create=*/false)) return out;
  Stmt s(db.get(), "SELECT path FROM keys ORDER BY path;");
  if (!s.ok()) return out;
  while (s.step() == SQLITE_ROW) out.push_back(s.text(0));
  return out;
}

}  // namespace bk
