// The frame capture: the framer that cuts received octets into frames, the
// pcap file, starting and stopping, and a capture of two stations at work
// that tshark reads as MS/TP with every check intact.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "link/capture.h"
#include "link/include/corbuslink.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "sim/virtual_line.h"
#include "tests/link/live_station.h"

namespace {

using namespace livetest;
using Octets = std::vector<std::uint8_t>;

struct Emitted {
  Octets octets;
  std::uint64_t t_us;
};

// Feeds octets to a framer, all at `t_us` unless a gap is asked for.
class FramerRun {
 public:
  void feed(const Octets& octets, std::uint64_t t_us) {
    for (std::size_t i = 0; i < octets.size(); ++i) framer.octet(octets[i], t_us + i * 260, sink);
  }
  lnk::CaptureFramer framer;
  std::vector<Emitted> out;
  const lnk::CaptureFramer::Sink sink = [this](std::span<const std::uint8_t> f, std::uint64_t t) {
    out.push_back({Octets(f.begin(), f.end()), t});
  };
};

Octets cat(std::initializer_list<Octets> parts) {
  Octets all;
  for (const Octets& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

Octets head(const Octets& f, std::size_t n) { return Octets(f.begin(), f.begin() + static_cast<long>(n)); }

// --- The framer. ---

TEST(CaptureFramer, CutsTheOctetsOfALineIntoFrames) {
  const Octets token = encode(kToken, 4, 3);
  const Octets data = encode(kDataNotExpectingReply, 3, 4, Octets{0x61, 0x62, 0x63});
  Octets longest_data(501, 0x5A);
  const Octets longest = encode(kDataExpectingReply, 4, 3, longest_data);
  Octets bad_header = token;
  bad_header[7] ^= 0x01;
  // A header with an intact check that announces 502 octets.
  const Octets too_long = head(encode(kDataNotExpectingReply, 3, 4, Octets(502, 0)), 8);

  struct Case {
    const char* what;
    Octets line;
    std::vector<Octets> frames;
  };
  const std::vector<Case> cases = {
      {"a frame without data", token, {token}},
      {"noise and pad octets around it", cat({{0x00, 0xFF, 0x13}, token, {0xFF}}), {token}},
      {"a repeated first preamble octet", cat({{0x55, 0x55}, token}), {token}},
      {"frames back to back", cat({token, data, token}), {token, data, token}},
      {"a frame with data", data, {data}},
      {"the largest frame", longest, {longest}},
      {"a wrong header check ends the frame after its header",
       cat({bad_header, {0x01, 0x02}, token}), {bad_header, token}},
      {"a header that announces too much data", cat({too_long, token}), {too_long, token}},
      {"a preamble alone", {0x55, 0xFF}, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    FramerRun run;
    run.feed(k.line, 1'000'000);
    ASSERT_EQ(run.out.size(), k.frames.size());
    for (std::size_t i = 0; i < k.frames.size(); ++i) EXPECT_EQ(run.out[i].octets, k.frames[i]);
  }
}

TEST(CaptureFramer, AFrameCutShortBySilenceIsKeptAsFarAsItWasSeen) {
  const Octets data = encode(kDataNotExpectingReply, 3, 4, Octets{1, 2, 3, 4, 5});
  const Octets token = encode(kToken, 4, 3);
  FramerRun run;
  run.feed(head(data, 10), 1'000'000);
  // The rest of the frame never comes; the next frame starts after a pause.
  run.feed(token, 1'000'000 + lnk::CaptureFramer::kSilenceUs + 50'000);
  ASSERT_EQ(run.out.size(), 2u);
  EXPECT_EQ(run.out[0].octets, head(data, 10));
  EXPECT_EQ(run.out[0].t_us, 1'000'000u);
  EXPECT_EQ(run.out[1].octets, token);

  // With no octet to end it, the capture's clock does.
  FramerRun quiet;
  quiet.feed(head(token, 5), 2'000'000);
  quiet.framer.expire(2'000'000 + 100'000, lnk::CaptureFramer::kSilenceUs, quiet.sink);
  EXPECT_TRUE(quiet.out.empty()) << "not silent long enough yet";
  quiet.framer.expire(2'000'000 + 300'000, lnk::CaptureFramer::kSilenceUs, quiet.sink);
  ASSERT_EQ(quiet.out.size(), 1u);
  EXPECT_EQ(quiet.out[0].octets, head(token, 5));
  quiet.framer.expire(9'000'000, lnk::CaptureFramer::kSilenceUs, quiet.sink);
  EXPECT_EQ(quiet.out.size(), 1u);

  // At the end of the capture a frame in progress is written as seen.
  FramerRun last;
  last.feed(head(data, 12), 3'000'000);
  last.framer.flush(last.sink);
  ASSERT_EQ(last.out.size(), 1u);
  EXPECT_EQ(last.out[0].octets, head(data, 12));
}

// --- The file. ---

std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

TEST(PcapFile, HeadersAreLittleEndianMicrosecondsAndLinkType165) {
  const auto h = lnk::pcap_file_header();
  EXPECT_EQ(le32(&h[0]), 0xA1B2C3D4u);
  EXPECT_EQ(h[4], 2);
  EXPECT_EQ(h[6], 4);
  EXPECT_EQ(le32(&h[16]), 65535u);
  EXPECT_EQ(le32(&h[20]), 165u);

  const auto r = lnk::pcap_record_header(1'700'000'000'123'456ull, 13);
  EXPECT_EQ(le32(&r[0]), 1'700'000'000u);
  EXPECT_EQ(le32(&r[4]), 123'456u);
  EXPECT_EQ(le32(&r[8]), 13u);
  EXPECT_EQ(le32(&r[12]), 13u);
}

Octets read_file(const std::string& path) {
  Octets all;
  plat::File f = plat::File::open_existing(path);
  std::uint8_t buf[4096];
  for (long n; f.is_open() && (n = f.read(buf, sizeof buf)) > 0;) all.insert(all.end(), buf, buf + n);
  return all;
}

TEST(CaptureStart, NeverOverwritesAFileAndRefusesASecondCapture) {
  const std::string kept = "kept.cbi";
  {
    plat::File f = plat::File::create_always(kept);
    ASSERT_EQ(f.write("backup", 6), 6);
  }
  EXPECT_EQ(lnk::capture_start(kept), lnk::CaptureResult::FileExists);
  EXPECT_EQ(read_file(kept), (Octets{'b', 'a', 'c', 'k', 'u', 'p'}));
  EXPECT_EQ(lnk::capture_start("no/such/dir/c.pcap"), lnk::CaptureResult::CannotCreate);
  EXPECT_EQ(lnk::capture_start(""), lnk::CaptureResult::CannotCreate);
  EXPECT_FALSE(lnk::capture_running());
  lnk::capture_stop();  // nothing to stop

  const std::string path = port_path("first.pcap");
  ASSERT_EQ(lnk::capture_start(path), lnk::CaptureResult::Ok);
  EXPECT_TRUE(lnk::capture_running());
  EXPECT_EQ(lnk::capture_start(port_path("second.pcap")), lnk::CaptureResult::AlreadyRunning);
  EXPECT_FALSE(plat::file_exists(port_path("second.pcap")));
  lnk::capture_stop();
  EXPECT_FALSE(lnk::capture_running());
  // An empty capture is a valid file: the header alone.
  EXPECT_EQ(read_file(path).size(), lnk::kPcapFileHeaderOctets);
  for (const auto r : {lnk::CaptureResult::Ok, lnk::CaptureResult::AlreadyRunning,
                       lnk::CaptureResult::FileExists, lnk::CaptureResult::CannotCreate,
                       lnk::CaptureResult::CannotStart}) {
    EXPECT_GT(std::strlen(lnk::capture_result_text(r)), 10u);
  }
}

// --- A capture of two stations at work. ---

struct Record {
  std::uint64_t t_us;
  Octets frame;
};

std::vector<Record> read_records(const Octets& file, bool& well_formed) {
  std::vector<Record> out;
  well_formed = file.size() >= lnk::kPcapFileHeaderOctets;
  std::size_t at = lnk::kPcapFileHeaderOctets;
  while (well_formed && at < file.size()) {
    if (file.size() - at < lnk::kPcapRecordHeaderOctets) {
      well_formed = false;
      break;
    }
    const std::uint64_t t = std::uint64_t{le32(&file[at])} * 1'000'000 + le32(&file[at + 4]);
    const std::uint32_t incl = le32(&file[at + 8]);
    at += lnk::kPcapRecordHeaderOctets;
    if (file.size() - at < incl || incl != le32(&file[at - 4])) {
      well_formed = false;
      break;
    }
    out.push_back({t, Octets(file.begin() + static_cast<long>(at),
                             file.begin() + static_cast<long>(at + incl))});
    at += incl;
  }
  return out;
}

std::string find_tshark() {
  std::string path = plat::env_value("PATH");
  if (path.empty()) path = "/usr/bin:/bin";
  std::stringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = dir + "/tshark";
    if (!dir.empty() && plat::file_exists(candidate)) return candidate;
  }
  return {};
}

TEST(LiveCapture, TwoStationsAtWorkAreCapturedAndTsharkReadsEveryFrameAsIntactMstp) {
  sim::VirtualLine line{sim::LineConfig{38400}};
  const std::string n3 = port_path("c3"), n4 = port_path("c4");
  ASSERT_NE(line.add_pty(n3), sim::kNoEndpoint);
  ASSERT_NE(line.add_pty(n4), sim::kNoEndpoint);
  ASSERT_TRUE(line.start());

  const std::string path = port_path("live.pcap");
  ASSERT_EQ(lnk::capture_start(path), lnk::CaptureResult::Ok);

  auto p3 = StationProbe::make(n3), p4 = StationProbe::make(n4);
  const Octets request = {0x01, 0x02, 0x10, 0x20};
  const Octets answer = {0x01, 0x82, 0x30, 0x40, 0x50};
  // Station 3 asks until one request has been answered: on a slow machine
  // (the thread-checking build) a request can miss its answer deadline, and
  // the capture is about what crossed the line, not about that.
  std::atomic<bool> outstanding{false};
  std::atomic<bool> answered{false};
  std::atomic<int> requests{0};
  p3->on_token([&](const char* port) -> std::uint8_t {
    if (answered.load() || outstanding.load()) return 0;
    if (CorbusLink_SendFrame(port, 4, request.data(), 4, 1) != 0) return 0;
    outstanding.store(true);
    requests.fetch_add(1);
    return 1;
  });
  p3->on_upcall([&](const char*, const Upcall& u) {
    if (u.status == UpcallFrame) answered.store(true);
    outstanding.store(false);
  });
  std::atomic<int> answers{0};
  p4->on_upcall([&](const char* port, const Upcall& u) {
    if (u.status == UpcallFrame && u.source == 3 &&
        CorbusLink_SendFrame(port, 3, answer.data(), 5, 0) == 0) {
      answers.fetch_add(1);
    }
  });
  const CorbusLinkConfig c3 = p3->config(3), c4 = p4->config(4);
  ASSERT_EQ(CorbusLink_Init(&c3), 0);
  ASSERT_EQ(CorbusLink_Init(&c4), 0);
  ASSERT_TRUE(p3->wait_until([&] { return answered.load() && p4->tokens() > 10; }));
  EXPECT_EQ(CorbusLink_UnInit(n3.c_str()), 0);
  // Station 3's last frame may still be on its way to 4, and 4 reads each
  // octet as it comes: closing 4 now would cut that frame short in the
  // capture, which is our close and not the line. Nothing else comes to 4.
  plat::sleep_ms(150);
  EXPECT_EQ(CorbusLink_UnInit(n4.c_str()), 0);
  line.stop();
  lnk::capture_stop();

  const lnk::CaptureStats stats = lnk::capture_stats();
  EXPECT_EQ(stats.dropped, 0u);
  EXPECT_FALSE(stats.write_failed);

  bool well_formed = false;
  const std::vector<Record> records = read_records(read_file(path), well_formed);
  ASSERT_TRUE(well_formed);
  ASSERT_EQ(records.size(), stats.frames);

  // Every record is one whole intact frame, but for a frame whose reading
  // was cut: by the station's own close while the other was passing it the
  // token, or by a stall of this machine longer than the frame abort time
  // between two octets read (the link itself drops such a frame too). A cut
  // frame is kept as far as it was read: the start of a frame captured whole
  // as sent, never anything else.
  LineWatch decoded;
  std::size_t source = 0;
  for (const Record& r : records) {
    for (const std::uint8_t o : r.frame) decoded.feed(source, o, r.t_us);
    ++source;  // one decoder per record: a record is a frame on its own
  }
  // Whole: the record is exactly one intact frame, nothing before or after.
  std::vector<SeenFrame> frames;
  std::vector<bool> whole(records.size(), false);
  for (const SeenFrame& f : decoded.frames()) {
    const std::size_t length = 8 + (f.data.empty() ? 0 : f.data.size() + 2);
    if (f.endpoint < whole.size() && f.header_ok && f.data_ok && !whole[f.endpoint] &&
        records[f.endpoint].frame.size() == length) {
      whole[f.endpoint] = true;
      frames.push_back(f);
    }
  }
  std::vector<std::size_t> cut;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (whole[i]) continue;
    cut.push_back(i);
    const Octets& part = records[i].frame;
    bool starts_a_whole_frame = false;
    for (std::size_t j = 0; j < records.size() && !starts_a_whole_frame; ++j) {
      const Octets& frame = records[j].frame;
      starts_a_whole_frame = whole[j] && frame.size() > part.size() &&
                             std::equal(part.begin(), part.end(), frame.begin());
    }
    EXPECT_TRUE(starts_a_whole_frame) << "record " << i << " is neither whole nor a cut frame";
  }
  const auto count = [&](std::uint8_t t, std::uint8_t from, std::uint8_t to) {
    return std::count_if(frames.begin(), frames.end(),
                         [&](const SeenFrame& f) { return f.is(t, from, to); });
  };
  EXPECT_GE(count(kToken, 3, 4), 2);
  EXPECT_GE(count(kToken, 4, 3), 2);
  // Each request and answer written is there as sent; the answered request
  // and its answer also as received by the other port.
  EXPECT_GE(count(kDataExpectingReply, 3, 4), requests.load() + 1);
  EXPECT_LE(count(kDataExpectingReply, 3, 4), 2 * requests.load());
  EXPECT_GE(count(kDataNotExpectingReply, 4, 3), answers.load() + 1);
  EXPECT_LE(count(kDataNotExpectingReply, 4, 3), 2 * answers.load());

  const std::string tshark = find_tshark();
  if (tshark.empty()) GTEST_SKIP() << "tshark is not installed";
  plat::Process p;
  plat::ProcessOptions o;
  o.argv = {tshark, "-r", path, "-T", "fields", "-E", "separator=;", "-e", "frame.protocols",
            "-e", "mstp.frame_type", "-e", "mstp.checksum.status"};
  o.merge_stderr = false;
  ASSERT_TRUE(p.start(o)) << p.error();
  const auto ended = p.wait(60'000);
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->exited && ended->code == 0) << p.output();

  std::stringstream lines(p.output());
  std::size_t packets = 0;
  for (std::string l; std::getline(lines, l);) {
    if (l.empty()) continue;
    const std::size_t index = packets++;
    if (std::find(cut.begin(), cut.end(), index) != cut.end()) continue;  // cut: no check
    SCOPED_TRACE(l);
    const auto first = l.find(';'), second = l.find(';', first + 1);
    ASSERT_NE(second, std::string::npos);
    EXPECT_EQ(l.rfind("mstp", 0), 0u);                    // decoded as MS/TP
    EXPECT_GT(second - first, 1u);                         // with a frame type
    const std::string status = l.substr(second + 1);       // 1 good, 0 bad
    EXPECT_FALSE(status.empty());
    EXPECT_EQ(status.find('0'), std::string::npos);
  }
  EXPECT_EQ(packets, records.size());
}

}  // namespace
