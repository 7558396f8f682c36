#include "link/capture.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/files.h"
#include "platform/sync.h"

namespace lnk {

namespace {

// --- pcap ---

constexpr std::uint32_t kPcapMagicMicroseconds = 0xA1B2C3D4;
constexpr std::uint32_t kPcapSnapLength = 65535;

void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// --- The queue between the link's threads and the capture thread. ---

enum class RecordKind : std::uint8_t { Received = 0, Sent = 1, Reset = 2 };

struct RecordHead {
  std::uint64_t t_us = 0;  // monotonic clock
  std::uint16_t length = 0;  // payload octets that follow
  std::uint8_t source = 0;
  RecordKind kind = RecordKind::Received;
};
constexpr std::size_t kHeadOctets = sizeof(RecordHead);

// A ring of octets holding records back to back. Producers copy one record
// in under the lock and never wait for room: a record that does not fit is
// dropped and counted.
class RecordQueue {
 public:
  // About 20 s of a busy line at 38400 baud; the capture thread empties it
  // every few milliseconds.
  static constexpr std::size_t kCapacity = std::size_t{1} << 20;

  void open() {
    std::lock_guard<std::mutex> guard(m_);
    if (buf_.empty()) buf_.resize(kCapacity);
    head_ = 0;
    used_ = 0;
    dropped_ = 0;
    open_ = true;
  }

  void close() {
    std::lock_guard<std::mutex> guard(m_);
    open_ = false;
  }

  void push(RecordKind kind, std::size_t source, std::span<const std::uint8_t> payload) {
    RecordHead head;
    head.t_us = plat::monotonic_us();
    head.length = static_cast<std::uint16_t>(payload.size());
    head.source = static_cast<std::uint8_t>(source);
    head.kind = kind;
    std::lock_guard<std::mutex> guard(m_);
    if (!open_) return;
    const std::size_t need = kHeadOctets + payload.size();
    if (kCapacity - used_ < need) {
      ++dropped_;
      return;
    }
    put(reinterpret_cast<const std::uint8_t*>(&head), kHeadOctets);
    if (!payload.empty()) put(payload.data(), payload.size());
  }

  // Appends every queued record to `out` and empties the ring.
  void take(std::vector<std::uint8_t>& out) {
    std::lock_guard<std::mutex> guard(m_);
    if (used_ == 0) return;
    const std::size_t tail = (head_ + kCapacity - used_) % kCapacity;
    const std::size_t first = std::min(used_, kCapacity - tail);
    out.insert(out.end(), buf_.begin() + static_cast<std::ptrdiff_t>(tail),
               buf_.begin() + static_cast<std::ptrdiff_t>(tail + first));
    out.insert(out.end(), buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(used_ - first));
    used_ = 0;
  }

  std::uint64_t dropped() {
    std::lock_guard<std::mutex> guard(m_);
    return dropped_;
  }

 private:
  void put(const std::uint8_t* p, std::size_t n) {
    const std::size_t first = std::min(n, kCapacity - head_);
    std::memcpy(buf_.data() + head_, p, first);
    std::memcpy(buf_.data(), p + first, n - first);
    head_ = (head_ + n) % kCapacity;
    used_ += n;
  }

  std::mutex m_;
  std::vector<std::uint8_t> buf_;
  std::size_t head_ = 0;  // where the next record goes
  std::size_t used_ = 0;
  std::uint64_t dropped_ = 0;
  bool open_ = false;
};

// How often the capture thread empties the queue and writes the file.
constexpr std::uint32_t kDrainEveryMs = 20;

struct Capture {
  std::mutex control;  // start and stop
  RecordQueue queue;
  std::atomic<bool> on{false};
  plat::Thread thread;
  std::optional<plat::Semaphore> stop_signal;
  plat::File file;
  std::uint64_t wall_base_us = 0;
  std::uint64_t mono_base_us = 0;
  std::atomic<std::uint64_t> frames{0};
  std::atomic<bool> write_failed{false};
  std::atomic<std::uint64_t> dropped{0};
  bool at_exit_registered = false;
};

// Never destroyed: the link's threads may still push while the process ends.
Capture& capture() {
  static Capture* c = new Capture;
  return *c;
}

void capture_main(Capture& c) {
  std::array<CaptureFramer, kCaptureSources> framers;
  std::vector<std::uint8_t> records;
  std::vector<std::uint8_t> out;
  records.reserve(64 * 1024);
  out.reserve(64 * 1024);

  const CaptureFramer::Sink write_frame = [&](std::span<const std::uint8_t> frame,
                                              std::uint64_t t_us) {
    const std::uint64_t wall =
        c.wall_base_us + (t_us > c.mono_base_us ? t_us - c.mono_base_us : 0);
    const auto head = pcap_record_header(wall, static_cast<std::uint32_t>(frame.size()));
    out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), frame.begin(), frame.end());
    c.frames.fetch_add(1, std::memory_order_relaxed);
  };

  for (;;) {
    const bool stopping = c.stop_signal->try_acquire_for(kDrainEveryMs);
    records.clear();
    c.queue.take(records);

    std::size_t at = 0;
    while (records.size() - at >= kHeadOctets) {
      RecordHead head;
      std::memcpy(&head, records.data() + at, kHeadOctets);
      at += kHeadOctets;
      if (records.size() - at < head.length) break;  // not reached: records are whole
      const std::span<const std::uint8_t> payload(records.data() + at, head.length);
      at += head.length;
      if (head.source >= kCaptureSources) continue;
      CaptureFramer& framer = framers[head.source];
      switch (head.kind) {
        case RecordKind::Received:
          for (const std::uint8_t octet : payload) framer.octet(octet, head.t_us, write_frame);
          break;
        case RecordKind::Sent:
          write_frame(payload, head.t_us);
          break;
        case RecordKind::Reset:
          framer.flush(write_frame);
          break;
      }
    }

    if (stopping) {
      for (CaptureFramer& framer : framers) framer.flush(write_frame);
    } else {
      // Twice the gap: an octet stamped just before now may still be on its
      // way into the queue.
      const std::uint64_t now = plat::monotonic_us();
      for (CaptureFramer& framer : framers) {
        framer.expire(now, 2 * CaptureFramer::kSilenceUs, write_frame);
      }
    }

    if (!out.empty() && !c.write_failed.load()) {
      if (c.file.write(out.data(), out.size()) != static_cast<long>(out.size())) {
        c.write_failed.store(true);
      }
    }
    out.clear();
    if (stopping) break;
  }
  if (!c.write_failed.load() && !c.file.sync()) c.write_failed.store(true);
}

void stop_at_exit() { capture_stop(); }

}  // namespace

std::array<std::uint8_t, kPcapFileHeaderOctets> pcap_file_header() {
  std::array<std::uint8_t, kPcapFileHeaderOctets> h{};
  put32(&h[0], kPcapMagicMicroseconds);
  put16(&h[4], 2);  // version 2.4
  put16(&h[6], 4);
  put32(&h[8], 0);   // time zone: UTC
  put32(&h[12], 0);  // accuracy
  put32(&h[16], kPcapSnapLength);
  put32(&h[20], kPcapLinkTypeMstp);
  return h;
}

std::array<std::uint8_t, kPcapRecordHeaderOctets> pcap_record_header(std::uint64_t wall_us,
                                                                     std::uint32_t length) {
  std::array<std::uint8_t, kPcapRecordHeaderOctets> h{};
  put32(&h[0], static_cast<std::uint32_t>(wall_us / 1'000'000));
  put32(&h[4], static_cast<std::uint32_t>(wall_us % 1'000'000));
  put32(&h[8], length);
  put32(&h[12], length);
  return h;
}

// --- CaptureFramer ---

void CaptureFramer::emit(const Sink& sink) {
  if (len_ > 0) sink(std::span<const std::uint8_t>(buf_.data(), len_), first_us_);
  state_ = State::Idle;
  len_ = 0;
  expected_ = 0;
}

void CaptureFramer::flush(const Sink& sink) {
  if (in_frame()) {
    emit(sink);
  } else {
    state_ = State::Idle;
    len_ = 0;
  }
}

void CaptureFramer::expire(std::uint64_t now_us, std::uint64_t silence_us, const Sink& sink) {
  if (state_ != State::Idle && now_us > last_us_ && now_us - last_us_ > silence_us) flush(sink);
}

void CaptureFramer::octet(std::uint8_t value, std::uint64_t t_us, const Sink& sink) {
  if (state_ != State::Idle && t_us > last_us_ && t_us - last_us_ > kSilenceUs) flush(sink);
  last_us_ = t_us;

  switch (state_) {
    case State::Idle:
      if (value == kPreamble1) {
        buf_[0] = value;
        len_ = 1;
        first_us_ = t_us;
        state_ = State::Preamble;
      }
      return;

    case State::Preamble:
      if (value == kPreamble2) {
        buf_[len_++] = value;
        state_ = State::Header;
      } else if (value == kPreamble1) {
        first_us_ = t_us;  // a repeated first preamble octet
      } else {
        state_ = State::Idle;
        len_ = 0;
      }
      return;

    case State::Header: {
      buf_[len_++] = value;
      if (len_ < kHeaderOctets) return;
      std::uint8_t crc = kHeaderCrcInitial;
      for (std::size_t i = 2; i < kHeaderOctets; ++i) crc = header_crc_update(crc, buf_[i]);
      const std::size_t data_length = (std::size_t{buf_[5]} << 8) | buf_[6];
      if (crc != kHeaderCrcResidue || data_length == 0 || data_length > kMaxDataLength) {
        // A header without data, or one that cannot be trusted: the frame
        // ends here.
        emit(sink);
        return;
      }
      expected_ = kHeaderOctets + data_length + 2;
      state_ = State::Data;
      return;
    }

    case State::Data:
      buf_[len_++] = value;
      if (len_ >= expected_) emit(sink);
      return;
  }
}

// --- Start, stop and the producers. ---

CaptureResult capture_start(std::string_view path) {
  Capture& c = capture();
  std::lock_guard<std::mutex> guard(c.control);
  if (c.thread.joinable()) return CaptureResult::AlreadyRunning;
  if (path.empty()) return CaptureResult::CannotCreate;

  plat::FileError err = plat::FileError::None;
  plat::File file = plat::File::create_new(path, &err);
  if (!file.is_open()) {
    return err == plat::FileError::Exists ? CaptureResult::FileExists
                                          : CaptureResult::CannotCreate;
  }
  const auto header = pcap_file_header();
  if (file.write(header.data(), header.size()) != static_cast<long>(header.size())) {
    file.close();
    plat::delete_file(path);  // the empty file this call made
    return CaptureResult::CannotCreate;
  }

  c.file = std::move(file);
  c.mono_base_us = plat::monotonic_us();
  c.wall_base_us = plat::wall_clock_us();
  c.frames.store(0);
  c.dropped.store(0);
  c.write_failed.store(false);
  c.stop_signal.emplace(0, 1);
  c.queue.open();
  c.on.store(true);
  if (!c.thread.start([&c] { capture_main(c); })) {
    c.on.store(false);
    c.queue.close();
    c.file.close();
    plat::delete_file(path);
    return CaptureResult::CannotStart;
  }
  if (!c.at_exit_registered) {
    c.at_exit_registered = true;
    std::atexit(stop_at_exit);
  }
  return CaptureResult::Ok;
}

void capture_stop() {
  Capture& c = capture();
  std::lock_guard<std::mutex> guard(c.control);
  if (!c.thread.joinable()) return;
  c.on.store(false);
  c.queue.close();  // nothing more comes in; the thread writes what is queued
  c.stop_signal->release();
  c.thread.join();
  c.dropped.store(c.queue.dropped());
  if (!c.file.close()) c.write_failed.store(true);
}

bool capture_running() { return capture().on.load(); }

CaptureStats capture_stats() {
  Capture& c = capture();
  CaptureStats s;
  s.frames = c.frames.load();
  s.dropped = c.on.load() ? c.queue.dropped() : c.dropped.load();
  s.write_failed = c.write_failed.load();
  return s;
}

const char* capture_result_text(CaptureResult r) {
  switch (r) {
    case CaptureResult::Ok:
      return "capture started";
    case CaptureResult::AlreadyRunning:
      return "a capture is already being written";
    case CaptureResult::FileExists:
      return "the capture file exists already: choose another name (it is left as it is)";
    case CaptureResult::CannotCreate:
      return "the capture file cannot be created: check the directory and your rights there";
    case CaptureResult::CannotStart:
      return "the capture cannot start: the system refused a thread";
  }
  return "unknown capture result";
}

void capture_received(std::size_t source, std::uint8_t octet) {
  Capture& c = capture();
  if (!c.on.load(std::memory_order_relaxed) || source >= kCaptureSources) return;
  c.queue.push(RecordKind::Received, source, std::span<const std::uint8_t>(&octet, 1));
}

void capture_sent(std::size_t source, std::span<const std::uint8_t> frame) {
  Capture& c = capture();
  if (!c.on.load(std::memory_order_relaxed) || source >= kCaptureSources) return;
  if (frame.size() < 2 || frame[0] != kPreamble1 || frame[1] != kPreamble2) return;
  if (frame.size() > kMaxFrameOctets) return;
  c.queue.push(RecordKind::Sent, source, frame);
}

void capture_source_reset(std::size_t source) {
  Capture& c = capture();
  if (!c.on.load(std::memory_order_relaxed) || source >= kCaptureSources) return;
  c.queue.push(RecordKind::Reset, source, {});
}

}  // namespace lnk
