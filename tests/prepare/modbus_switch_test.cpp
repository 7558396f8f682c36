#include "prepare/modbus_switch.h"

#include <gtest/gtest.h>
#include <modbus.h>

#include <atomic>
#include <thread>

#include "platform/sync.h"
#include "sim/virtual_line.h"
#include "tests/sim/case_dir.h"

namespace {

TEST(ModbusRequest, CarriesTheRegisterOfTheHardwareIdAndItsCheck) {
  const auto for23 = prep::WriteRegisterRequest(1, 2832, 1286);
  EXPECT_EQ(for23, (std::array<std::uint8_t, 8>{0x01, 0x06, 0x0B, 0x10, 0x05, 0x06, 0x09, 0x79}));
  const auto other = prep::WriteRegisterRequest(1, 2492, 1286);
  EXPECT_EQ(other, (std::array<std::uint8_t, 8>{0x01, 0x06, 0x09, 0xBC, 0x05, 0x06, 0xC8, 0xE0}));
  // The check over a frame and its own check octets leaves zero.
  EXPECT_EQ(prep::ModbusCrc(other), 0);
}

TEST(ModbusSwitch, WriteWithoutAnOpenLineSaysSoAndFails) {
  prep::CloseModbusPort();
  testing::internal::CaptureStdout();
  EXPECT_FALSE(prep::WriteSingleRegister(1, 2492, 1286));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: Null Ptr\r\n");
}

TEST(ModbusSwitch, OpeningAMissingPortFails) {
  EXPECT_FALSE(prep::OpenModbusPort("./no-such-port", prep::kModbusBaud));
  EXPECT_FALSE(prep::SwitchToNativeBus("./no-such-port", 2492));
}

// A line with our port at endpoint 0 and libmodbus, a real Modbus RTU
// implementation, serving as slave 1 at endpoint 1.
class ModbusOnALine : public ::testing::Test {
 protected:
  void SetUp() override {
    ours_ = line_.add_pty("./ttyOurs");
    theirs_ = line_.add_pty("./ttySlave");
    tap_ = line_.add_tap();
    ASSERT_GE(ours_, 0);
    ASSERT_GE(theirs_, 0);
    ASSERT_TRUE(line_.start());
  }

  void start_slave() {
    mapping_ = modbus_mapping_new(0, 0, 3000, 0);
    ASSERT_NE(mapping_, nullptr);
    ctx_ = modbus_new_rtu(line_.path(static_cast<std::size_t>(theirs_)).c_str(), 9600, 'N', 8, 1);
    ASSERT_NE(ctx_, nullptr);
    modbus_set_slave(ctx_, 1);
    ASSERT_EQ(modbus_connect(ctx_), 0);
    modbus_set_indication_timeout(ctx_, 0, 100000);
    slave_ = std::thread([this] {
      std::uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
      while (!stop_.load()) {
        const int rc = modbus_receive(ctx_, query);
        if (rc > 0) {
          modbus_reply(ctx_, query, rc, mapping_);
          requests_.fetch_add(1);
        }
      }
    });
  }

  void TearDown() override {
    stop_.store(true);
    if (slave_.joinable()) slave_.join();
    if (ctx_) {
      modbus_close(ctx_);
      modbus_free(ctx_);
    }
    if (mapping_) modbus_mapping_free(mapping_);
    line_.stop();
  }

  std::string our_port() const { return line_.path(static_cast<std::size_t>(ours_)); }

  // Cases run side by side publish their endpoints in directories of their own.
  simtest::CaseDir dir_;
  sim::VirtualLine line_;
  int ours_ = -1, theirs_ = -1, tap_ = -1;
  modbus_t* ctx_ = nullptr;
  modbus_mapping_t* mapping_ = nullptr;
  std::thread slave_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
};

TEST_F(ModbusOnALine, ASlaveReceivesTheProtocolWriteAndAnswers) {
  start_slave();
  EXPECT_TRUE(prep::SwitchToNativeBus(our_port(), 2492));
  EXPECT_TRUE(prep::SwitchToNativeBus(our_port(), 2832));
  // The slave counts a request after it has stored it; wait for the count
  // before looking at its registers.
  for (int i = 0; i < 200 && requests_.load() < 2; ++i) plat::sleep_ms(10);
  ASSERT_EQ(requests_.load(), 2);
  EXPECT_EQ(mapping_->tab_registers[2492], 1286);
  EXPECT_EQ(mapping_->tab_registers[2832], 1286);
}

TEST_F(ModbusOnALine, NoAnswerIsAFailureAfterTheReadTimeOut) {
  const auto start = plat::monotonic_ms();
  EXPECT_FALSE(prep::SwitchToNativeBus(our_port(), 2492));
  // 100 ms pause, then up to 1000 ms + 1 ms per octet for the first octet.
  EXPECT_GE(plat::monotonic_ms() - start, 1000u);
}

TEST_F(ModbusOnALine, OctetsWaitingFromTheNativeBusAreNotTakenForAReply) {
  ASSERT_TRUE(prep::OpenModbusPort(our_port(), prep::kModbusBaud));
  const std::uint8_t stale[] = {0x55, 0xFF, 0x00, 0x04, 0x03, 0x00, 0x00, 0x73};
  ASSERT_EQ(line_.write(static_cast<std::size_t>(tap_), stale), 8);
  plat::sleep_ms(100);  // let the octets reach our port's receive buffer
  EXPECT_FALSE(prep::WriteSingleRegister(1, 2492, 1286));
  EXPECT_TRUE(prep::CloseModbusPort());
}

}  // namespace
