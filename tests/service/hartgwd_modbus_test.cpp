// The real service's Modbus server in the sandbox, against the stand-in
// network manager, through libmodbus: an independent implementation of the
// protocol, with its own framing and transaction-id checks. Expected values
// come from the stand-in's device model, never from the service's code.
// libmodbus, by the name its pkg-config flags give (modbus/modbus.h is the service's own).
#include <modbus.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/daemon.h"
#include "tests/support/files.h"
#include "tests/tools/nmsim/nmsim_process.h"
#include "tools/nmsim/hart_device.h"

namespace {

using namespace std::chrono_literals;
using testsupport::WaitFor;

constexpr int kModbusPort = 502;  // MODBUSPORT of the sandbox's configuration
constexpr uint8_t kGatewayUnit = 254;
constexpr int kMbapBytes = 7;  // transaction, protocol, length, unit
constexpr int kStaleAnswer = MODBUS_ENOBASE + MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY;

// The stand-in's network: motes 2..4 are field devices, mote 5 an adapter
// with two wired sub-devices.
constexpr int kFieldDevices = 3;
constexpr int kSubDevices = 2;
constexpr int kAdapterMote = 2 + kFieldDevices;
const std::vector<std::string> kManagerArgs = {
    "--devices", std::to_string(kFieldDevices), "--sub-devices", std::to_string(kSubDevices),
    "--first-join-ms", "300", "--join-interval-ms", "200", "--burst-ms", "2000", "--health-ms", "3000"};

// One simulated device as the stand-in builds it (tools/nmsim/sim.cpp).
struct SimDevice {
    nmsim::HartDevice model;
    int moteId = 0;   // the mote that carries it (the adapter for a sub-device)
    bool sub = false;
};

std::vector<SimDevice> StandInDevices()
{
    std::vector<SimDevice> out;
    for (int mote = 2; mote < kAdapterMote; ++mote) {
        SimDevice d{nmsim::MakeDevice(nmsim::DeviceRole::Wireless, mote, 7), mote, false};
        if (mote % 3 == 0) d.model.batteryPowered = false;  // the stand-in's line-powered devices
        out.push_back(d);
    }
    out.push_back({nmsim::MakeDevice(nmsim::DeviceRole::Adapter, kAdapterMote, 7), kAdapterMote, false});
    for (int k = 1; k <= kSubDevices; ++k) {
        SimDevice d{nmsim::MakeDevice(nmsim::DeviceRole::SubDevice, kAdapterMote * 100 + k, k == 1 ? 5 : 7),
                    kAdapterMote, true};
        d.model.pollingAddress = static_cast<uint8_t>(k);
        out.push_back(d);
    }
    return out;
}

// The data bytes of the model's answer to a request without data.
std::vector<uint8_t> ModelAnswer(nmsim::HartDevice device, uint16_t command, double seconds = 0.0)
{
    const uint8_t frame[] = {0, 0, static_cast<uint8_t>(command >> 8), static_cast<uint8_t>(command), 0};
    uint8_t out[nmsim::kMaxPayload];
    const size_t n = nmsim::AnswerRequest(device, frame, sizeof frame, seconds, -1, out, sizeof out);
    return n > 6 ? std::vector<uint8_t>(out + 6, out + n) : std::vector<uint8_t>{};
}

float RegFloat(const uint16_t* r) { return modbus_get_float_abcd(r); }
uint16_t Hi(float f)
{
    uint32_t bits = 0;
    std::memcpy(&bits, &f, sizeof bits);
    return static_cast<uint16_t>(bits >> 16);
}

// Where a value the model computes from time must lie.
struct Range {
    float low;
    float high;
    bool Holds(float v) const { return v >= low - 1e-3f && v <= high + 1e-3f; }
};
Range PvRange(const nmsim::HartDevice& d) { return {d.pvBase - d.pvSwing, d.pvBase + d.pvSwing}; }
Range LoopCurrentRange(const nmsim::HartDevice& d)
{
    const Range pv = PvRange(d);
    const float span = d.upperRange - d.lowerRange;
    return {4.0f + 16.0f * (pv.low - d.lowerRange) / span, 4.0f + 16.0f * (pv.high - d.lowerRange) / span};
}
constexpr Range kTemperature{19.5f, 22.5f};  // the model's SV: 21 +- 1.5 degrees C

// One libmodbus connection to the service.
class Client {
public:
    Client() : ctx_(modbus_new_tcp("127.0.0.1", kModbusPort)) { modbus_set_response_timeout(ctx_, 5, 0); }
    ~Client()
    {
        modbus_close(ctx_);
        modbus_free(ctx_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool Connect() { return modbus_connect(ctx_) == 0; }
    void Close() { modbus_close(ctx_); }
    void SetTimeoutMs(uint32_t ms) { modbus_set_response_timeout(ctx_, ms / 1000, ms % 1000 * 1000); }
    int Socket() const { return modbus_get_socket(ctx_); }

    // Registers of a unit up to 247 through libmodbus' own request: 0, or
    // errno (MODBUS_ENOBASE + exception code for an exception).
    int Read(uint8_t unit, int start, int count, std::vector<uint16_t>* regs)
    {
        regs->assign(static_cast<size_t>(std::max(count, 1)), 0);
        modbus_set_slave(ctx_, unit);
        errno = 0;
        return modbus_read_registers(ctx_, start, count, regs->data()) == count ? 0 : errno;
    }
    // libmodbus refuses unit ids above 247 and quantities above 125 in its
    // own requests: those go as raw PDUs, and its receive reads the answer.
    // The answer's PDU (function code on), or empty on a failure.
    std::vector<uint8_t> Raw(uint8_t unit, const std::vector<uint8_t>& pdu)
    {
        std::vector<uint8_t> request{unit};
        request.insert(request.end(), pdu.begin(), pdu.end());
        if (modbus_send_raw_request(ctx_, request.data(), static_cast<int>(request.size())) < 0) return {};
        uint8_t rsp[MODBUS_TCP_MAX_ADU_LENGTH];
        const int n = modbus_receive_confirmation(ctx_, rsp);
        if (n <= kMbapBytes) return {};
        return std::vector<uint8_t>(rsp + kMbapBytes, rsp + n);
    }
    // Function code 3 through Raw: 0 with the registers, the exception code, or -1.
    int RawRead(uint8_t unit, uint16_t start, uint16_t count, std::vector<uint16_t>* regs)
    {
        const std::vector<uint8_t> pdu = Raw(unit, {3, static_cast<uint8_t>(start >> 8), static_cast<uint8_t>(start),
                                                    static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)});
        if (pdu.size() == 2 && pdu[0] == 0x83) return pdu[1];
        if (pdu.size() < 2 || pdu[0] != 3 || pdu[1] != 2 * count || pdu.size() != 2u + pdu[1]) return -1;
        regs->resize(count);
        for (uint16_t i = 0; i < count; ++i) (*regs)[i] = static_cast<uint16_t>(pdu[2 + 2 * i] << 8 | pdu[3 + 2 * i]);
        return 0;
    }
    int WriteRegisters(uint8_t unit, int start, const std::vector<uint16_t>& values)
    {
        modbus_set_slave(ctx_, unit);
        errno = 0;
        return modbus_write_registers(ctx_, start, static_cast<int>(values.size()), values.data()) ==
                       static_cast<int>(values.size())
                   ? 0
                   : errno;
    }

private:
    modbus_t* ctx_;
};

// Reads until the answer is not "busy, being refreshed"; the last result.
template <typename ReadOnce>
int ReadFresh(ReadOnce read, bool* sawStale = nullptr)
{
    int result = -1;
    WaitFor([&] {
        result = read();
        if (sawStale != nullptr && (result == kStaleAnswer || result == MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY))
            *sawStale = true;
        return result != kStaleAnswer && result != MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY;
    }, 20s);
    return result;
}

// The sendRequest frames (hex, "0000" + command + byte count + data) the
// stand-in received for mac, in order.
std::vector<std::string> FramesTo(const std::string& callLog, const std::string& mac)
{
    std::vector<std::string> frames;
    std::istringstream lines(callLog);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string field; std::getline(fields, field, '\t');) f.push_back(field);
        if (f.size() >= 10 && f[3] == "sendRequest" && f[5] == mac) {
            std::string frame = f[9];
            for (char& c : frame) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            frames.push_back(frame);
        }
    }
    return frames;
}

// The manager, the service, and every simulated device handshaken and mapped
// to its slave id through its identity registers.
class HartgwdModbus : public ::testing::Test {
protected:
    void StartService(const std::vector<std::string>& managerArgs)
    {
        ASSERT_TRUE(manager_.Start(managerArgs, "sandbox-admin-pw"));
        ASSERT_TRUE(daemon_.Start());
        // The port listens from early in the start-up, but requests are served
        // only once the service runs: until then a connection is given up
        // after a short wait, so no late answer is left to confuse the next one.
        client_.SetTimeoutMs(500);
        const bool serving = WaitFor([&] {
            std::vector<uint16_t> r;
            if (!client_.Connect()) return false;
            const int e = client_.Read(1, 0, 1, &r);
            if (e == 0 || (e > MODBUS_ENOBASE && e <= MODBUS_ENOBASE + MODBUS_EXCEPTION_GATEWAY_TARGET)) return true;
            client_.Close();
            return false;
        }, 60s);
        ASSERT_TRUE(serving) << "the service does not serve Modbus on 502";
        client_.SetTimeoutMs(5000);
    }
    void TearDown() override
    {
        EXPECT_EQ(daemon_.Stop(), 0);
        if (HasFailure())
            std::printf("program log:\n%s\ncall log:\n%s\n", testsupport::ReadFile(testsupport::kProgramLog).c_str(),
                        manager_.Log().c_str());
    }

    // The slave id of every simulated device, found by its device id in the
    // command 0 registers (0-16) of slave ids 1..n.
    void MapSlaveIds()
    {
        const std::vector<SimDevice> devices = StandInDevices();
        const bool all = WaitFor([&] {
            slaves_.clear();
            for (int unit = 1; unit <= static_cast<int>(devices.size()); ++unit) {
                std::vector<uint16_t> r;
                lastError_ = client_.Read(static_cast<uint8_t>(unit), 0, 17, &r);
                if (lastError_ != 0) return false;
                const uint32_t deviceId = static_cast<uint32_t>(r[8] & 0xFF) << 16 | r[9];
                for (size_t i = 0; i < devices.size(); ++i)
                    if (devices[i].model.deviceId == deviceId) slaves_[unit] = i;
            }
            return slaves_.size() == devices.size();
        }, 90s);
        ASSERT_TRUE(all) << modbus_strerror(lastError_) << ": found " << slaves_.size() << " of " << devices.size()
                         << " devices by slave id";
        devices_ = devices;
    }
    const SimDevice& DeviceOf(int unit) { return devices_.at(slaves_.at(unit)); }
    int UnitOfMote(int mote)
    {
        for (const auto& [unit, index] : slaves_)
            if (devices_[index].moteId == mote && !devices_[index].sub) return unit;
        return -1;
    }

    nmsimtest::NmsimProcess manager_;
    testsupport::Daemon daemon_;
    Client client_;
    std::map<int, size_t> slaves_;  // slave id -> index into devices_
    std::vector<SimDevice> devices_;
    int lastError_ = 0;
};

// Registers 0-16 as the command 0 row lays out the model's identity answer:
// bytes the device did not send read 0.
std::vector<uint16_t> IdentityRegisters(const std::vector<uint8_t>& d)
{
    auto at = [&](size_t i) -> uint16_t { return i < d.size() ? d[i] : 0; };
    auto word = [&](size_t i) -> uint16_t { return static_cast<uint16_t>(at(i) << 8 | at(i + 1)); };
    return {word(1), at(3), at(4), at(5), at(6), static_cast<uint16_t>(at(7) >> 3), static_cast<uint16_t>(at(7) & 7),
            at(8), at(9), word(10), at(12), at(13), word(14), at(16), word(17), word(19), at(21)};
}

TEST_F(HartgwdModbus, EveryDeviceByItsSlaveIdAndTheCondensedMap)
{
    StartService(kManagerArgs);
    MapSlaveIds();

    for (const auto& [unit, index] : slaves_) {
        const SimDevice& device = devices_[index];
        SCOPED_TRACE("slave id " + std::to_string(unit) + ", device id " + std::to_string(device.model.deviceId));
        std::vector<uint16_t> r;
        ASSERT_EQ(client_.Read(static_cast<uint8_t>(unit), 0, 17, &r), 0);
        EXPECT_EQ(r, IdentityRegisters(ModelAnswer(device.model, 0)));

        // Command 3 (24-32): SV, TV and QV with their units.
        ASSERT_EQ(ReadFresh([&] { return client_.Read(static_cast<uint8_t>(unit), 24, 9, &r); }), 0);
        EXPECT_EQ(r[0], 32) << "SV units: degrees C";
        EXPECT_TRUE(kTemperature.Holds(RegFloat(&r[1]))) << RegFloat(&r[1]);
        EXPECT_EQ(r[3], 39) << "TV units: mA";
        EXPECT_TRUE(LoopCurrentRange(device.model).Holds(RegFloat(&r[4]))) << RegFloat(&r[4]);
        if (device.model.batteryPowered) {
            EXPECT_EQ(r[6], 53) << "QV units: days";
            EXPECT_NEAR(RegFloat(&r[7]), device.model.batteryDays, 1.0f);
        } else {
            EXPECT_EQ(r[6], 250) << "QV not used";
            EXPECT_TRUE(std::isnan(RegFloat(&r[7])));
        }

        // The condensed map of unit 254: PV, SV, TV, QV, battery, neighbours.
        ASSERT_EQ(ReadFresh([&] { return client_.RawRead(kGatewayUnit, static_cast<uint16_t>(unit * 10), 10, &r); }), 0);
        EXPECT_TRUE(PvRange(device.model).Holds(RegFloat(&r[0]))) << "PV " << RegFloat(&r[0]);
        EXPECT_TRUE(kTemperature.Holds(RegFloat(&r[2]))) << "SV " << RegFloat(&r[2]);
        EXPECT_TRUE(LoopCurrentRange(device.model).Holds(RegFloat(&r[4]))) << "TV " << RegFloat(&r[4]);
        if (device.model.batteryPowered) {
            EXPECT_NEAR(RegFloat(&r[6]), device.model.batteryDays, 1.0f) << "QV";
            // A battery-powered device publishes its battery days as QV; the
            // others are asked with command 778 only later, in the re-polls.
            EXPECT_EQ(r[8], Hi(static_cast<float>(device.model.batteryDays))) << "the high half of the battery float";
        } else {
            EXPECT_TRUE(std::isnan(RegFloat(&r[6]))) << "QV";
        }
    }

    // The gateway's counters: WirelessHART devices (the adapter included),
    // all devices but the access point, and the live ones.
    std::vector<uint16_t> counters;
    ASSERT_EQ(client_.RawRead(kGatewayUnit, 9996, 4, &counters), 0);
    EXPECT_EQ(counters, (std::vector<uint16_t>{0, kFieldDevices + 1, kFieldDevices + 1 + kSubDevices, kFieldDevices + 1}));
}

// The neighbour count the stand-in last answered for mac to a mote-data query,
// from its call log; -1 when it answered none.
int LoggedNeighbourCount(const std::string& callLog, const std::string& mac)
{
    const std::string query = "<macAddr>" + mac + "</macAddr></Mote>";
    int count = -1;
    std::istringstream lines(callLog);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("\tgetConfig\t") == std::string::npos || line.find(query) == std::string::npos) continue;
        const size_t at = line.find("<numNeighbors>", line.find("\t=> "));
        if (at != std::string::npos) count = std::atoi(line.c_str() + at + std::strlen("<numNeighbors>"));
    }
    return count;
}

TEST_F(HartgwdModbus, NeighbourCountRegisterFollowsTheManagersMoteData)
{
    StartService(kManagerArgs);
    MapSlaveIds();
    // The stand-in's tree: the adapter (mote 5) hangs on mote 2, so mote 2 has
    // two neighbours and the others one; none reads 0.
    for (const auto& [unit, index] : slaves_) {
        const SimDevice& device = devices_[index];
        if (device.sub) continue;
        const std::string mac = testsupport::MoteMac(device.moteId);
        SCOPED_TRACE("mote " + std::to_string(device.moteId) + ", slave id " + std::to_string(unit));
        std::vector<uint16_t> r;
        int expected = -1;
        const bool agrees = WaitFor([&] {
            expected = LoggedNeighbourCount(manager_.Log(), mac);
            return expected > 0 && client_.RawRead(kGatewayUnit, static_cast<uint16_t>(unit * 10 + 9), 1, &r) == 0 &&
                   r[0] == expected;
        }, 30s);
        EXPECT_TRUE(agrees) << "register " << unit * 10 + 9 << " reads " << (r.empty() ? -1 : r[0])
                            << ", the manager said " << expected;
        if (device.moteId == 2) {
            EXPECT_EQ(expected, 2);
        }
    }
}

TEST_F(HartgwdModbus, StaleDataIsRefreshedAndWritesReachTheDevice)
{
    StartService(kManagerArgs);
    MapSlaveIds();
    const int unit = UnitOfMote(2);
    ASSERT_GT(unit, 0);
    const nmsim::HartDevice& model = DeviceOf(unit).model;
    const std::string mac = testsupport::MoteMac(2);
    const auto framesOf = [&](uint16_t command) {
        char head[16];
        std::snprintf(head, sizeof head, "0000%04X", command);
        std::vector<std::string> out;
        for (const std::string& f : FramesTo(manager_.Log(), mac))
            if (f.rfind(head, 0) == 0) out.push_back(f);
        return out;
    };

    // Command 2 (20-23) is not polled: the first read starts its refresh and
    // is answered busy; once the device has answered, the values come.
    std::vector<uint16_t> r;
    EXPECT_TRUE(framesOf(2).empty());
    ASSERT_EQ(client_.Read(static_cast<uint8_t>(unit), 20, 4, &r), kStaleAnswer);
    ASSERT_TRUE(WaitFor([&] { return !framesOf(2).empty(); })) << "the refresh never reached the device";
    ASSERT_EQ(ReadFresh([&] { return client_.Read(static_cast<uint8_t>(unit), 20, 4, &r); }), 0);
    EXPECT_TRUE(LoopCurrentRange(model).Holds(RegFloat(&r[0]))) << "loop current " << RegFloat(&r[0]);
    const Range pv = PvRange(model);
    const float span = model.upperRange - model.lowerRange;
    const Range percent{(pv.low - model.lowerRange) * 100.0f / span, (pv.high - model.lowerRange) * 100.0f / span};
    EXPECT_TRUE(percent.Holds(RegFloat(&r[2]))) << "percent of range " << RegFloat(&r[2]);
    EXPECT_EQ(framesOf(2).size(), 1u) << "one refresh for the stale row, however often it was read";

    // A write of the country code (513, registers 77-78) reaches the device
    // with the registers' bytes and is echoed once the device has answered.
    const std::vector<uint16_t> country{0x4445, 0x0001};  // "DE", SI units only
    ASSERT_EQ(client_.WriteRegisters(static_cast<uint8_t>(unit), 77, country), 0) << modbus_strerror(errno);
    EXPECT_EQ(framesOf(513), (std::vector<std::string>{"0000020103444501"}));
    // The device keeps it: its answer to 512 on the same registers reads it back.
    ASSERT_EQ(ReadFresh([&] { return client_.Read(static_cast<uint8_t>(unit), 77, 2, &r); }), 0);
    EXPECT_EQ(r, country);

    // A write the device refuses reaches it too, but is not echoed as done:
    // the device's bad answer earns an exception.
    ASSERT_EQ(manager_.Control("response-code " + mac + " 513 7"), "OK");
    EXPECT_EQ(client_.WriteRegisters(static_cast<uint8_t>(unit), 77, {0x4652, 0x0001}),
              MODBUS_ENOBASE + MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
    EXPECT_EQ(framesOf(513).size(), 2u);
}

// The quantity rules of function code 3 hold before anything else, on a
// connected device with fresh data as on the gateway's unit.
TEST_F(HartgwdModbus, QuantityOutsideOneTo125IsAnIllegalDataValue)
{
    StartService(kManagerArgs);
    MapSlaveIds();
    std::vector<uint16_t> r;
    for (const uint8_t unit : {static_cast<uint8_t>(1), kGatewayUnit}) {
        for (const uint16_t quantity : {0, 126, 0xFFFF}) {
            SCOPED_TRACE("unit " + std::to_string(unit) + " quantity " + std::to_string(quantity));
            EXPECT_EQ(client_.RawRead(unit, 1, quantity, &r), MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
        }
    }
    // libmodbus' own request with quantity 0, checked by its transaction id.
    EXPECT_EQ(client_.Read(1, 1, 0, &r), MODBUS_ENOBASE + MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
    // The connection is still good after them.
    EXPECT_EQ(client_.Read(1, 0, 17, &r), 0);
}

// Four clients are served; a fifth is closed at once, and a freed slot is
// taken by the next one.
TEST_F(HartgwdModbus, FifthClientIsClosedAtOnce)
{
    StartService({"--devices", "0", "--sub-devices", "0"});
    auto served = [](Client& c) {
        std::vector<uint16_t> r;
        // No device has slave id 1: a gateway-target exception, but an answer.
        return c.Read(1, 0, 1, &r) == MODBUS_ENOBASE + MODBUS_EXCEPTION_GATEWAY_TARGET;
    };
    ASSERT_TRUE(served(client_));
    std::vector<std::unique_ptr<Client>> others;
    for (int i = 0; i < 3; ++i) {
        others.push_back(std::make_unique<Client>());
        ASSERT_TRUE(others.back()->Connect());
        ASSERT_TRUE(served(*others.back())) << "client " << i + 2;
    }
    const auto closedByServer = [](Client& c) {
        pollfd p{c.Socket(), POLLIN, 0};
        if (poll(&p, 1, 2000) != 1) return false;
        char b = 0;
        return recv(c.Socket(), &b, 1, MSG_DONTWAIT) <= 0;
    };
    Client fifth;
    ASSERT_TRUE(fifth.Connect()) << "the kernel accepts it first";
    EXPECT_TRUE(closedByServer(fifth));
    for (const auto& c : others) EXPECT_TRUE(served(*c)) << "the four keep their connections";

    others.pop_back();
    Client next;
    ASSERT_TRUE(WaitFor([&] { return next.Connect() && served(next); }, 5s)) << "the freed slot was not reused";
}

// A custom mapping recorded by an earlier run (REGCONFIGMODE 1 and the custom
// file) is current again after the start: unit 254 answers the mapped
// registers, register = PDU address + 40000.
TEST_F(HartgwdModbus, TheRecordedCustomMappingServesUnit254AfterARestart)
{
    constexpr const char* kConfigFile = "/var/www/XML/currentConfiguration.xml";
    const std::vector<SimDevice> model = StandInDevices();
    const nmsim::HartDevice& first = model.front().model;
    std::string tag(first.longTag, strnlen(first.longTag, sizeof first.longTag));
    while (!tag.empty() && tag.back() == ' ') tag.pop_back();
    int wirelessDevices = 0;
    for (const SimDevice& d : model) wirelessDevices += d.sub ? 0 : 1;
    testsupport::WriteFile("/var/www/XML/CustomModbusMap.xml",
                           "<?xml version=\"1.0\"?>\n<ModbusMap>\n"
                           "<Gateway><WiHARTDeviceCnt>40000</WiHARTDeviceCnt></Gateway>\n"
                           "<Slave><LongTag>" + tag + "</LongTag><PV>40010</PV><CommStatus>40012</CommStatus></Slave>\n"
                           "</ModbusMap>\n");
    const std::string config = testsupport::ReadFile(kConfigFile);
    const std::string before = "<REGCONFIGMODE>0</REGCONFIGMODE>";
    ASSERT_NE(config.find(before), std::string::npos);
    testsupport::WriteFile(kConfigFile,
                           config.substr(0, config.find(before)) + "<REGCONFIGMODE>1</REGCONFIGMODE>" +
                               config.substr(config.find(before) + before.size()));
    StartService(kManagerArgs);
    MapSlaveIds();

    std::vector<uint16_t> r;
    ASSERT_EQ(ReadFresh([&] { return client_.RawRead(kGatewayUnit, 10, 3, &r); }), 0);
    EXPECT_TRUE(PvRange(first).Holds(RegFloat(&r[0]))) << RegFloat(&r[0]);
    EXPECT_EQ(r[2], 1) << "connected";
    ASSERT_EQ(ReadFresh([&] { return client_.RawRead(kGatewayUnit, 0, 1, &r); }), 0);
    EXPECT_EQ(r[0], wirelessDevices);
    // Registers the mapping does not name are no longer the condensed map's.
    EXPECT_EQ(client_.RawRead(kGatewayUnit, 9996, 1, &r), MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
    EXPECT_EQ(testsupport::XmllintString(kConfigFile, "//CONFIGURATION/REGCONFIGMODE"), "1");
}

}  // namespace
