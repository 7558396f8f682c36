// Serial lines on Windows: CreateFileA without sharing (so a port has one
// user at a time), the DCB for 8N1 and the rate, COMMTIMEOUTS for the three
// read styles, PurgeComm to throw octets away and ClearCommError for the
// driver's line-error flags.
//
// The handle is kept as a C runtime descriptor (_open_osfhandle), so the
// Serial record is the same on every system; the descriptor owns the
// handle and closing it closes the handle.
#include "platform/serial.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace plat {

namespace {

HANDLE handle_of(int fd) {
  return fd < 0 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

int last_error() { return static_cast<int>(::GetLastError()); }

SerialError error_from_open(DWORD e) {
  switch (e) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_DEV_NOT_EXIST:
      return SerialError::NotFound;
    // A port without sharing that someone holds open refuses everyone else
    // with "access denied": on Windows that means "in use".
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
      return SerialError::Busy;
    default:
      return SerialError::Io;
  }
}

bool is_com_name(std::string_view name) {
  if (name.size() < 4 || name.size() > 6) return false;
  auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
  return lower(name[0]) == 'c' && lower(name[1]) == 'o' && lower(name[2]) == 'm';
}

// Raw 8N1 at `baud` over what the port reports; no flow control of any
// kind, so that a port left with handshaking by another program does not
// hold our frames back.
bool apply_line_settings(HANDLE h, std::uint32_t baud) {
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!::GetCommState(h, &dcb)) return false;
  dcb.DCBlength = sizeof dcb;
  dcb.BaudRate = baud;
  dcb.fBinary = TRUE;
  dcb.fParity = FALSE;
  dcb.fNull = FALSE;
  dcb.fAbortOnError = FALSE;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  if (!::SetCommState(h, &dcb)) return false;
  // SetCommState may take a rate the driver then rounds: read it back.
  DCB check{};
  check.DCBlength = sizeof check;
  return ::GetCommState(h, &check) && check.BaudRate == baud && check.ByteSize == 8 &&
         check.Parity == NOPARITY;
}

// The read style as the driver's time-outs.
COMMTIMEOUTS to_comm_timeouts(const ReadTimeouts& t) {
  COMMTIMEOUTS c{};
  switch (t.style) {
    case ReadTimeouts::Style::Immediate:
      // Return at once with what is there, maybe nothing.
      c.ReadIntervalTimeout = MAXDWORD;
      break;
    case ReadTimeouts::Style::Total:
      // Return at once when octets are there; else as soon as the first
      // arrives, or after total_ms with nothing.
      c.ReadIntervalTimeout = MAXDWORD;
      c.ReadTotalTimeoutMultiplier = MAXDWORD;
      c.ReadTotalTimeoutConstant = std::max<std::uint32_t>(t.total_ms, 1);
      break;
    case ReadTimeouts::Style::IntervalTotal:
      c.ReadIntervalTimeout = t.interval_ms;
      c.ReadTotalTimeoutMultiplier = t.per_octet_ms;
      c.ReadTotalTimeoutConstant = t.total_ms;
      if (c.ReadIntervalTimeout == 0 && c.ReadTotalTimeoutMultiplier == 0 &&
          c.ReadTotalTimeoutConstant == 0) {
        c.ReadTotalTimeoutConstant = 1;  // all zero would wait for ever
      }
      break;
  }
  // Writes wait until the driver took the octets, as long as that takes.
  c.WriteTotalTimeoutMultiplier = 0;
  c.WriteTotalTimeoutConstant = 0;
  return c;
}

bool opens_as_serial_port(const std::string& path, DWORD* error) {
  const HANDLE h = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    if (error != nullptr) *error = ::GetLastError();
    return false;
  }
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  const bool serial = ::GetCommState(h, &dcb) != 0;
  ::CloseHandle(h);
  if (error != nullptr) *error = serial ? 0 : ERROR_NOT_SUPPORTED;
  return serial;
}

}  // namespace

SerialError Serial::open(std::string_view name, std::uint32_t baud, const LineOptions& line) {
  if (is_open()) close();
  path_ = serial_device_path(name);
  timeouts_ = ReadTimeouts::immediate();
  counts_known_ = false;
  error_count_ = 0;
  // A COM port has neither the low-latency flag nor a kernel RS-485 mode:
  // an FTDI adapter's latency is a setting of its driver (see the adapter
  // check), and RS-485 adapters switch their transmitter themselves.
  line_mode_ = LineMode{};
  line_mode_.rs485_asked = line.rs485.enable;
  line_mode_.rs485_request = line.rs485;

  if (baud != 9600 && baud != 19200 && baud != 38400) {
    fail(ERROR_INVALID_PARAMETER);
    return SerialError::BadSetting;
  }
  if (path_.empty()) {
    fail(ERROR_FILE_NOT_FOUND);
    return SerialError::NotFound;
  }

  // No sharing: a second open, by this program or another, is refused.
  // Synchronous: the reads and writes wait under the driver's time-outs.
  const HANDLE h = ::CreateFileA(path_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = ::GetLastError();
    fail(static_cast<int>(e));
    return error_from_open(e);
  }
  DCB probe{};
  probe.DCBlength = sizeof probe;
  if (!::GetCommState(h, &probe)) {
    fail(last_error());
    ::CloseHandle(h);
    return SerialError::NotASerialPort;
  }
  if (!apply_line_settings(h, baud)) {
    fail(last_error() != 0 ? last_error() : ERROR_INVALID_PARAMETER);
    ::CloseHandle(h);
    return SerialError::BadSetting;
  }
  COMMTIMEOUTS ct = to_comm_timeouts(timeouts_);
  if (!::SetCommTimeouts(h, &ct)) {
    fail(last_error());
    ::CloseHandle(h);
    return SerialError::BadSetting;
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY);
  if (fd < 0) {
    fail(ERROR_TOO_MANY_OPEN_FILES);
    ::CloseHandle(h);
    return SerialError::Io;
  }
  fd_ = fd;
  baud_ = baud;
  fail(0);
  // Errors the driver noted before this open are not ours.
  DWORD errors = 0;
  ::ClearCommError(h, &errors, nullptr);
  counts_known_ = true;
  return SerialError::None;
}

bool Serial::close() {
  if (fd_ < 0) return true;
  const int fd = fd_;
  fd_ = -1;
  baud_ = 0;
  counts_known_ = false;
  if (::_close(fd) != 0) {
    fail(ERROR_INVALID_HANDLE);
    return false;
  }
  return true;
}

bool Serial::set_baud(std::uint32_t baud) {
  const HANDLE h = handle_of(fd_);
  if (h == INVALID_HANDLE_VALUE) {
    fail(ERROR_INVALID_HANDLE);
    return false;
  }
  if (baud < 1200 || baud > 921600) {
    fail(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (!apply_line_settings(h, baud)) {
    fail(last_error() != 0 ? last_error() : ERROR_INVALID_PARAMETER);
    apply_line_settings(h, baud_);  // the old rate stays in force
    return false;
  }
  baud_ = baud;
  return true;
}

bool Serial::set_read_timeouts(const ReadTimeouts& t) {
  const HANDLE h = handle_of(fd_);
  if (h == INVALID_HANDLE_VALUE) {
    fail(ERROR_INVALID_HANDLE);
    return false;
  }
  COMMTIMEOUTS ct = to_comm_timeouts(t);
  if (!::SetCommTimeouts(h, &ct)) {
    fail(last_error());
    return false;
  }
  timeouts_ = t;
  return true;
}

long Serial::read(std::uint8_t* buf, std::size_t n) {
  const HANDLE h = handle_of(fd_);
  if (h == INVALID_HANDLE_VALUE) {
    fail(ERROR_INVALID_HANDLE);
    return -1;
  }
  if (n == 0) return 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 20));
  DWORD got = 0;
  if (!::ReadFile(h, buf, want, &got, nullptr)) {
    fail(last_error());  // the adapter was unplugged, as a rule
    return -1;
  }
  return static_cast<long>(got);
}

long Serial::write(const std::uint8_t* buf, std::size_t n) {
  const HANDLE h = handle_of(fd_);
  if (h == INVALID_HANDLE_VALUE) {
    fail(ERROR_INVALID_HANDLE);
    return -1;
  }
  std::size_t done = 0;
  while (done < n) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(n - done, 1u << 20));
    DWORD wrote = 0;
    if (!::WriteFile(h, buf + done, chunk, &wrote, nullptr)) {
      fail(last_error());
      return -1;
    }
    if (wrote == 0) {
      fail(ERROR_WRITE_FAULT);
      return -1;
    }
    done += wrote;
  }
  return static_cast<long>(n);
}

bool Serial::drain() {
  const HANDLE h = handle_of(fd_);
  if (h == INVALID_HANDLE_VALUE || !::FlushFileBuffers(h)) {
    fail(h == INVALID_HANDLE_VALUE ? ERROR_INVALID_HANDLE : last_error());
    return false;
  }
  return true;
}

bool Serial::discard_input() {
  const HANDLE h = handle_of(fd_);
  if (h == INVALID_HANDLE_VALUE || !::PurgeComm(h, PURGE_RXCLEAR)) {
    fail(h == INVALID_HANDLE_VALUE ? ERROR_INVALID_HANDLE : last_error());
    return false;
  }
  return true;
}

bool Serial::discard_output() {
  const HANDLE h = handle_of(fd_);
  if (h == INVALID_HANDLE_VALUE || !::PurgeComm(h, PURGE_TXCLEAR)) {
    fail(h == INVALID_HANDLE_VALUE ? ERROR_INVALID_HANDLE : last_error());
    return false;
  }
  return true;
}

// A comm handle opened without overlapped I/O has no waiting with a time
// limit short of WaitCommEvent, which may block for good; and asking the
// input queue's count (ClearCommError) would clear the line errors that
// take_receive_error reports. The link's reader keeps its own pace here.
Serial::Readiness Serial::wait_readable(std::uint32_t) { return Readiness::Unsupported; }

bool Serial::take_receive_error() {
  const HANDLE h = handle_of(fd_);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD errors = 0;
  // ClearCommError reports the errors since its last call and clears them.
  if (!::ClearCommError(h, &errors, nullptr)) return false;
  return (errors & (CE_FRAME | CE_RXPARITY | CE_OVERRUN | CE_BREAK | CE_RXOVER)) != 0;
}

std::string serial_device_path(std::string_view name) {
  if (name.empty()) return {};
  // COM10 and above open only under the device namespace; the prefix does
  // no harm to COM1..COM9.
  if (is_com_name(name)) return "\\\\.\\" + std::string(name);
  return std::string(name);
}

std::string_view serial_port_short_name(std::string_view name) {
  const auto sep = name.find_last_of("\\/");
  return sep == std::string_view::npos ? name : name.substr(sep + 1);
}

std::string serial_error_text(SerialError err, std::string_view path) {
  const std::string p(path.empty() ? std::string_view("the serial port") : path);
  switch (err) {
    case SerialError::None:
      return p + ": no error";
    case SerialError::NotFound:
      return "cannot find " + p +
             ": check the cable and the USB adapter; the Device Manager lists the adapters "
             "under \"Ports (COM & LPT)\"";
    case SerialError::Busy:
      return p + " is in use by another program: close that program (or the other ktflash) "
                 "and try again";
    case SerialError::PermissionDenied:
      return "access denied on " + p + ": ask your administrator for the right to use the port";
    case SerialError::NotASerialPort:
      return p + " is not a serial port: choose the adapter's COM port";
    case SerialError::BadSetting:
      return p + " refused the line settings (8 data bits, no parity, 1 stop bit at 9600, "
                 "19200 or 38400 baud): check that it is an RS-485 serial adapter";
    case SerialError::Io:
      return "cannot use " + p + ": unplug the adapter, plug it in again and retry";
  }
  return "cannot use " + p;
}

bool serial_port_opens(const std::string& path) { return opens_as_serial_port(path, nullptr); }

std::vector<std::string> list_serial_ports(std::vector<std::string>* refused,
                                           std::vector<std::string>* busy) {
  (void)refused;  // a COM port has no per-user permission to be refused
  std::vector<std::string> out;
  for (int n = 1; n <= 255; ++n) {
    char name[32];
    std::snprintf(name, sizeof name, n < 10 ? "Com%d" : "\\\\.\\Com%d", n);
    DWORD error = 0;
    if (opens_as_serial_port(name, &error)) {
      out.emplace_back(name);
    } else if (busy != nullptr && error == ERROR_ACCESS_DENIED) {
      busy->emplace_back(name);
    }
  }
  // Further ports by name (a virtual port pair such as \\.\CNCA0): path
  // lists on Windows are ';'-separated.
  const char* extra_env = std::getenv(kExtraPortsEnv);
  std::string_view extra = extra_env != nullptr ? extra_env : "";
  while (!extra.empty()) {
    const std::size_t semi = extra.find(';');
    const std::string_view entry = extra.substr(0, semi);
    extra = semi == std::string_view::npos ? std::string_view{} : extra.substr(semi + 1);
    if (entry.empty()) continue;
    std::string path = serial_device_path(entry);
    if (std::find(out.begin(), out.end(), path) != out.end()) continue;
    DWORD error = 0;
    if (opens_as_serial_port(path, &error)) {
      out.push_back(std::move(path));
    } else if (busy != nullptr && error == ERROR_ACCESS_DENIED) {
      busy->push_back(std::move(path));
    }
  }
  return out;
}

}  // namespace plat
