// A host on HART-IP against the real service and the stand-in manager. It
// finds the devices the way a host does (the gateway's identity by polling
// address, the gateway's device list, each I/O system's own list), reads
// command 3 of every field device and of the sub-devices behind the adapter
// through command 77 under delayed responses, and writes a long tag. Answers
// are checked against the stand-in's own device model, not the service's.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/bytes.h"
#include "tests/support/daemon.h"
#include "tests/support/files.h"
#include "tests/tools/nmsim/nmsim_process.h"
#include "tools/hipclient/hipclient.h"
#include "tools/nmsim/hart_device.h"

namespace {

using hipclient::Client;
using hipclient::EmbeddedReply;
using hipclient::Message;
using hipclient::PduReply;
using hipclient::Transport;
using testsupport::ReadFile;
using testsupport::WaitFor;
using namespace std::chrono_literals;

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kHartIpPort = 5094;  // TCP and UDP in the sandbox configuration
constexpr int kWirelessDevices = 5;     // motes 2..6
constexpr int kAdapterMote = kWirelessDevices + 2;
constexpr int kSubDevices = 2;
constexpr int kDevices = kWirelessDevices + 1 + kSubDevices;
// Stored data goes stale this soon, so reads of a quiet device travel.
constexpr int kStaleDataSeconds = 6;
// While the host reads, the stand-in answers this late: the stored data goes
// stale before the service's own refresh comes back.
constexpr int kSlowAnswerMs = 8000;
constexpr int kStandInAnswerMs = 100;  // its --answer-delay-ms default
constexpr int kWriteAnswerMs = 1000;
constexpr uint8_t kDrInitiated = 33;
constexpr uint8_t kDrRunning = 34;
constexpr int kRetries = 200;
constexpr int kRetryPauseMs = 100;

// ---- The stand-in's devices, built as it builds its motes -----------------

nmsim::HartDevice StandInMote(int moteId)
{
    if (moteId == kAdapterMote) {
        nmsim::HartDevice adapter = nmsim::MakeDevice(nmsim::DeviceRole::Adapter, moteId, 7);
        for (int k = 1; k <= kSubDevices; ++k) {
            // The first sub-device is an older HART 5 instrument.
            nmsim::HartDevice sub = nmsim::MakeDevice(nmsim::DeviceRole::SubDevice, moteId * 100 + k, k == 1 ? 5 : 7);
            sub.pollingAddress = static_cast<uint8_t>(k);
            adapter.subDevices.push_back(sub);
        }
        return adapter;
    }
    nmsim::HartDevice device = nmsim::MakeDevice(nmsim::DeviceRole::Wireless, moteId, 7);
    if (moteId % 3 == 0) device.batteryPowered = false;  // every third is line powered
    return device;
}

bool SameDevice(const uint8_t* a, const uint8_t* b)
{
    return (a[0] & 0x3f) == (b[0] & 0x3f) && std::memcmp(a + 1, b + 1, 4) == 0;
}

std::string Hex(const uint8_t* p, size_t n)
{
    std::string s;
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02x", p[i]);
        s += two;
    }
    return s;
}

Bytes FromHex(const std::string& text)
{
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

// ---- What the host knows of a device ----------------------------------------

struct Target {
    std::string longTag;  // as its I/O system lists it
    uint8_t address[5] = {};
    uint8_t card = 0;     // where its I/O system sees it
    uint8_t channel = 0;
    int adapter = -1;     // sub-devices: the index of the adapter in front
    int moteId = 0;       // the stand-in's mote that answers for it
    Transport transport = Transport::Tcp;
};

// The outer PDU to the gateway that carries command to the target: one
// command 77 for a device, two for a sub-device behind its adapter.
Bytes RequestTo(const uint8_t gateway[5], const std::vector<Target>& all, const Target& t, uint8_t command,
                const Bytes& data = {})
{
    uint8_t inner[300];
    uint8_t wrapped[300];
    size_t n = hipclient::BuildCommand77Data(inner, sizeof inner, t.card, t.channel, t.address, command, data.data(),
                                             data.size());
    if (t.adapter >= 0) {
        const Target& a = all[static_cast<size_t>(t.adapter)];
        n = hipclient::BuildCommand77Data(wrapped, sizeof wrapped, a.card, a.channel, a.address, 77, inner, n);
        std::memcpy(inner, wrapped, n);
    }
    uint8_t pdu[300];
    const size_t length = hipclient::BuildLongFramePdu(pdu, sizeof pdu, gateway, 77, inner, n);
    return Bytes(pdu, pdu + length);
}

// The reply level that answers the target itself, and its outer code.
struct TargetAnswer {
    uint8_t outerCode = 0xff;
    bool reached = false;  // the reply holds the target's own level
    EmbeddedReply level{};
    EmbeddedReply adapterLevel{};
};

TargetAnswer ReadAnswer(const Message& m, const Target& t)
{
    TargetAnswer a;
    PduReply outer{};
    if (!hipclient::ParsePduReply(m.body, m.bodyLength, &outer) || !outer.checkByteOk) return a;
    a.outerCode = outer.responseCode;
    EmbeddedReply first{};
    if (outer.command != 77 || !hipclient::ParseCommand77Reply(outer.data, outer.dataLength, &first)) return a;
    if (t.adapter < 0) {
        a.level = first;
    } else {
        a.adapterLevel = first;
        if (!hipclient::ParseCommand77Reply(first.data, first.dataLength, &a.level)) return a;
    }
    a.reached = a.level.addressLength == 5 && SameDevice(a.level.address, t.address);
    return a;
}

class Host {
public:
    bool Open(Transport transport)
    {
        Message reply{};
        uint32_t granted = 0;
        return client_.Open(transport, "127.0.0.1", kHartIpPort) && client_.Initiate(60000, &reply, &granted) &&
               (reply.type & 0x0f) == 1;
    }
    bool Ask(const Bytes& pdu, Message* reply) { return client_.SendPdu(pdu.data(), pdu.size(), reply); }
    // Repeats while the gateway runs a delayed response; the outer code of
    // every try.
    bool AskUntilAnswered(const Bytes& pdu, Message* reply, std::vector<uint8_t>* codes)
    {
        uint8_t seen[kRetries] = {};
        int tries = 0;
        if (!client_.SendPduWithRetry(pdu.data(), pdu.size(), kRetries, kRetryPauseMs, reply, &tries, seen)) return false;
        codes->assign(seen, seen + tries);
        return true;
    }
    bool Close()
    {
        Message reply{};
        return client_.Close(&reply) && reply.status == 0;
    }

private:
    Client client_;
};

// The gateway's answer to a command addressed to it directly.
bool AskGateway(Host& host, const uint8_t gateway[5], uint8_t command, const Bytes& data, PduReply* outer, Message* m)
{
    uint8_t pdu[300];
    const size_t n = hipclient::BuildLongFramePdu(pdu, sizeof pdu, gateway, command, data.data(), data.size());
    return host.Ask(Bytes(pdu, pdu + n), m) && hipclient::ParsePduReply(m->body, m->bodyLength, outer) &&
           outer->checkByteOk;
}

// ---- The stand-in's call log ------------------------------------------------

struct SentRequest {
    long long ms;       // the stand-in's clock when it took the request
    Bytes frame;        // 00 00, command, byte count, data
};

// sendRequest calls to a MAC whose frame starts with prefix (hex).
std::vector<SentRequest> SentTo(const std::string& log, const std::string& mac, const std::string& prefix)
{
    std::vector<SentRequest> out;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string field; std::getline(fields, field, '\t');) f.push_back(field);
        if (f.size() < 10 || f[3] != "sendRequest" || f[5] != mac) continue;
        std::string frame = f[9];
        std::transform(frame.begin(), frame.end(), frame.begin(), ::tolower);
        if (frame.compare(0, prefix.size(), prefix) == 0) out.push_back({std::stoll(f[1]), FromHex(frame)});
    }
    return out;
}

// The command 3 data of the target as the stand-in's model answers frame at
// time seconds; empty when the model does not answer it with success.
Bytes ModelCommand3(const Target& t, const Bytes& frame, double seconds, uint8_t* status)
{
    nmsim::HartDevice mote = StandInMote(t.moteId);
    uint8_t payload[nmsim::kMaxPayload];
    const size_t n = nmsim::AnswerRequest(mote, frame.data(), frame.size(), seconds, -1, payload, sizeof payload);
    if (n < 6 || payload[5] != 0) return {};
    if (t.adapter < 0) {
        *status = payload[0];
        return Bytes(payload + 6, payload + n);
    }
    EmbeddedReply sub{};
    if (!hipclient::ParseCommand77Reply(payload + 6, n - 6, &sub) || sub.responseCode != 0) return {};
    *status = sub.deviceStatus;
    return Bytes(sub.data, sub.data + sub.dataLength);
}

// Command 3: loop current, then four {units, value}; units must agree and
// values lie within what a late timer of the stand-in explains (its fastest
// value, the primary variable, moves by at most 0.05 a second).
bool SameCommand3(const Bytes& got, const Bytes& model)
{
    if (got.size() != 24 || model.size() != 24) return false;
    for (size_t at = 0; at < 24; at += 5) {
        if (at > 0 && got[at - 1] != model[at - 1]) return false;
        const float a = GetFloatBE(&got[at]);
        const float b = GetFloatBE(&model[at]);
        if (std::isnan(a) != std::isnan(b)) return false;
        if (!std::isnan(a) && std::fabs(a - b) > 0.02f) return false;
    }
    return true;
}

// The stand-in answers a request kStandInAnswerMs after it took it, or
// kSlowAnswerMs later while the test slows it down.
bool MatchesAnAnswerSent(const Target& t, const std::vector<SentRequest>& sent, const Bytes& data, uint8_t status)
{
    for (const SentRequest& s : sent) {
        for (int extra : {0, kSlowAnswerMs}) {
            uint8_t modelStatus = 0xff;
            const Bytes model = ModelCommand3(t, s.frame, (s.ms + kStandInAnswerMs + extra) / 1000.0, &modelStatus);
            if (SameCommand3(data, model) && modelStatus == status) return true;
        }
    }
    return false;
}

std::string Describe(const std::vector<uint8_t>& codes)
{
    std::string s;
    for (uint8_t c : codes) s += std::to_string(c) + " ";
    return s;
}

void UseShortStaleTimer()
{
    const std::string path = "/var/www/XML/currentConfiguration.xml";
    std::string config = ReadFile(path);
    const std::string minutes = "<STALEDATATIMERMM>2</STALEDATATIMERMM>";
    const std::string seconds = "<STALEDATATIMERSS>0</STALEDATATIMERSS>";
    ASSERT_NE(config.find(minutes), std::string::npos);
    ASSERT_NE(config.find(seconds), std::string::npos);
    config.replace(config.find(minutes), minutes.size(), "<STALEDATATIMERMM>0</STALEDATATIMERMM>");
    config.replace(config.find(seconds), seconds.size(),
                   "<STALEDATATIMERSS>" + std::to_string(kStaleDataSeconds) + "</STALEDATATIMERSS>");
    testsupport::WriteFile(path, config);
}

TEST(HartgwdHartIp, HostReadsEveryDeviceAndWritesALongTagThroughDelayedResponses)
{
    ASSERT_TRUE(testsupport::InSandbox());
    UseShortStaleTimer();
    nmsimtest::NmsimProcess manager;
    ASSERT_TRUE(manager.Start({"--devices", std::to_string(kWirelessDevices), "--sub-devices", std::to_string(kSubDevices),
                               "--first-join-ms", "300", "--join-interval-ms", "200", "--burst-ms", "0"},
                              "sandbox-admin-pw"));
    testsupport::Daemon daemon;
    ASSERT_TRUE(daemon.Start());

    // The host's session, and the gateway's identity by polling address 0.
    Host tcp;
    ASSERT_TRUE(WaitFor([&] { return tcp.Open(Transport::Tcp); }, 60s)) << "no HART-IP session on TCP " << kHartIpPort;
    Message m{};
    PduReply outer{};
    uint8_t pdu[64];
    const size_t n0 = hipclient::BuildShortFramePdu(pdu, sizeof pdu, 0, 0, nullptr, 0);
    ASSERT_TRUE(tcp.Ask(Bytes(pdu, pdu + n0), &m));
    ASSERT_TRUE(hipclient::ParsePduReply(m.body, m.bodyLength, &outer));
    ASSERT_EQ(outer.responseCode, 0);
    uint8_t gateway[5];
    ASSERT_TRUE(hipclient::AddressFromCommand0(outer.data, outer.dataLength, gateway));

    // The gateway counts itself and every operational device below it.
    int detected = 0;
    const bool allUp = WaitFor([&] {
        if (!AskGateway(tcp, gateway, 74, {}, &outer, &m) || outer.responseCode != 0 || outer.dataLength < 5) return false;
        detected = GetU16BE(outer.data + 3);
        return detected == 1 + kDevices;
    }, 60s);
    ASSERT_TRUE(allUp) << "devices detected: " << detected;

    // Its list, then each I/O system's own list behind command 77.
    std::vector<Target> targets;
    for (uint16_t i = 1; i <= kDevices; ++i) {
        ASSERT_TRUE(AskGateway(tcp, gateway, 84, {0, static_cast<uint8_t>(i)}, &outer, &m));
        ASSERT_EQ(outer.responseCode, 0) << "index " << i;
        Target t;
        ASSERT_TRUE(hipclient::AddressFromCommand84(outer.data, outer.dataLength, t.address, &t.card, &t.channel));
        ASSERT_GE(outer.dataLength, 44u);
        t.longTag.assign(reinterpret_cast<const char*>(outer.data + 12), 32);
        targets.push_back(t);
    }
    std::vector<Target> subDevices;
    for (size_t i = 0; i < targets.size(); ++i) {
        std::vector<uint8_t> codes;
        ASSERT_TRUE(tcp.AskUntilAnswered(RequestTo(gateway, targets, targets[i], 74), &m, &codes));
        const TargetAnswer a = ReadAnswer(m, targets[i]);
        if (!a.reached || a.level.responseCode != 0 || a.level.dataLength < 5) continue;
        const uint16_t below = GetU16BE(a.level.data + 3);  // itself included
        for (uint16_t k = 1; k < below; ++k) {
            ASSERT_TRUE(tcp.AskUntilAnswered(RequestTo(gateway, targets, targets[i], 84, {0, static_cast<uint8_t>(k)}),
                                             &m, &codes));
            const TargetAnswer s = ReadAnswer(m, targets[i]);
            ASSERT_TRUE(s.reached && s.level.responseCode == 0) << Describe(codes);
            Target sub;
            ASSERT_TRUE(hipclient::AddressFromCommand84(s.level.data, s.level.dataLength, sub.address, &sub.card,
                                                        &sub.channel));
            sub.longTag.assign(reinterpret_cast<const char*>(s.level.data + 12), 32);
            sub.adapter = static_cast<int>(i);
            sub.transport = Transport::Udp;
            subDevices.push_back(sub);
        }
    }
    // The gateway also lists the sub-devices; the host reaches them through
    // their adapter.
    std::erase_if(targets, [&](const Target& t) {
        return std::any_of(subDevices.begin(), subDevices.end(),
                           [&](const Target& s) { return SameDevice(s.address, t.address); });
    });
    ASSERT_EQ(targets.size(), static_cast<size_t>(kWirelessDevices + 1));
    ASSERT_EQ(subDevices.size(), static_cast<size_t>(kSubDevices));
    const size_t directCount = targets.size();
    targets.insert(targets.end(), subDevices.begin(), subDevices.end());

    // Every device the host found is one of the stand-in's, with its long tag.
    for (Target& t : targets) {
        for (int mote = 2; mote <= kAdapterMote; ++mote) {
            const nmsim::HartDevice model = StandInMote(mote);
            std::vector<nmsim::HartDevice> candidates = t.adapter >= 0 ? model.subDevices : std::vector{model};
            for (const nmsim::HartDevice& d : candidates) {
                uint8_t address[5];
                nmsim::DeviceAddress(d, address);
                if (!SameDevice(address, t.address)) continue;
                t.moteId = mote;
                EXPECT_EQ(t.longTag, std::string(d.longTag, sizeof d.longTag));
            }
        }
        ASSERT_NE(t.moteId, 0) << "not a stand-in device: " << t.longTag;
    }

    // Command 3 of each, repeated as a host does until the answer is there:
    // answered from the database while fresh; once the quiet device's data
    // has gone stale, a delayed response (33), running (34), then the answer.
    Host udp;  // the sub-devices are read on a UDP session
    ASSERT_TRUE(udp.Open(Transport::Udp));
    ASSERT_EQ(manager.Control("delay-answers " + std::to_string(kSlowAnswerMs)), "OK");
    struct Read {
        int fresh = 0;
        std::vector<uint8_t> codes;  // from the first delayed-response code on
        Message answer{};
        bool done = false;
    };
    std::vector<Read> reads(targets.size());
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline &&
           std::any_of(reads.begin(), reads.end(), [](const Read& r) { return !r.done; })) {
        for (size_t i = 0; i < targets.size(); ++i) {
            Read& r = reads[i];
            if (r.done) continue;
            Host& host = targets[i].transport == Transport::Tcp ? tcp : udp;
            ASSERT_TRUE(host.Ask(RequestTo(gateway, targets, targets[i], 3), &m)) << targets[i].longTag;
            const TargetAnswer a = ReadAnswer(m, targets[i]);
            if (a.outerCode == kDrInitiated || a.outerCode == kDrRunning || !r.codes.empty()) r.codes.push_back(a.outerCode);
            if (a.outerCode == 0 && r.codes.empty()) ++r.fresh;
            if (a.outerCode == 0 && !r.codes.empty()) {
                r.answer = m;
                r.done = true;
            }
            ASSERT_TRUE(a.outerCode == 0 || a.outerCode == kDrInitiated || a.outerCode == kDrRunning)
                << targets[i].longTag << ": " << static_cast<int>(a.outerCode);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kRetryPauseMs));
    }
    const std::string log = manager.Log();
    for (size_t i = 0; i < targets.size(); ++i) {
        const Target& t = targets[i];
        const Read& r = reads[i];
        SCOPED_TRACE(t.longTag);
        ASSERT_TRUE(r.done) << "codes " << Describe(r.codes);
        EXPECT_EQ(r.codes.front(), kDrInitiated) << Describe(r.codes);
        EXPECT_GE(std::count(r.codes.begin(), r.codes.end(), kDrRunning), 1) << Describe(r.codes);
        const TargetAnswer a = ReadAnswer(r.answer, t);
        ASSERT_TRUE(a.reached);
        EXPECT_EQ(a.level.command, 3);
        EXPECT_EQ(a.level.responseCode, 0);
        if (t.adapter >= 0) {
            EXPECT_EQ(a.adapterLevel.responseCode, 0);
            EXPECT_TRUE(SameDevice(a.adapterLevel.address, targets[static_cast<size_t>(t.adapter)].address));
        }
        // What the stand-in's device sent for one of the requests the
        // service passed on to it.
        const std::string mac = testsupport::MoteMac(t.moteId);
        const std::vector<SentRequest> sent = SentTo(log, mac, t.adapter >= 0 ? "0000004d" : "00000003");
        const Bytes data(a.level.data, a.level.data + a.level.dataLength);
        EXPECT_TRUE(MatchesAnAnswerSent(t, sent, data, a.level.deviceStatus))
            << "answer " << Hex(data.data(), data.size()) << " matches none of " << sent.size() << " requests to " << mac;
    }

    // A long tag written to one device travels as a delayed response, then
    // the device reads it back.
    const Target& device = targets[1];
    ASSERT_LT(1u, directCount);
    Bytes tag(32, ' ');
    const std::string text = "LONG TAG SET OVER HART-IP";
    std::copy(text.begin(), text.end(), tag.begin());
    ASSERT_EQ(manager.Control("delay-answers " + std::to_string(kWriteAnswerMs)), "OK");
    std::vector<uint8_t> codes;
    ASSERT_TRUE(tcp.AskUntilAnswered(RequestTo(gateway, targets, device, 22, tag), &m, &codes));
    EXPECT_EQ(codes.front(), kDrInitiated) << Describe(codes);
    EXPECT_GE(std::count(codes.begin(), codes.end(), kDrRunning), 1) << Describe(codes);
    TargetAnswer written = ReadAnswer(m, device);
    ASSERT_TRUE(written.reached);
    EXPECT_EQ(written.outerCode, 0);
    EXPECT_EQ(written.level.command, 22);
    EXPECT_EQ(written.level.responseCode, 0);
    EXPECT_EQ(Bytes(written.level.data, written.level.data + written.level.dataLength), tag);
    EXPECT_EQ(SentTo(manager.Log(), testsupport::MoteMac(device.moteId), "0000001620" + Hex(tag.data(), tag.size())).size(),
              1u);

    ASSERT_TRUE(udp.AskUntilAnswered(RequestTo(gateway, targets, device, 20), &m, &codes));
    const TargetAnswer read = ReadAnswer(m, device);
    ASSERT_TRUE(read.reached);
    EXPECT_EQ(read.level.command, 20);
    EXPECT_EQ(read.level.responseCode, 0);
    EXPECT_EQ(Bytes(read.level.data, read.level.data + read.level.dataLength), tag) << Describe(codes);

    EXPECT_TRUE(tcp.Close());
    EXPECT_TRUE(udp.Close());
    EXPECT_EQ(daemon.Stop(), 0);
    // The pools' counts are not exposed by the service; what it does log is
    // an exhausted pool and a buffer returned twice or to the wrong pool.
    const std::string programLog = ReadFile(testsupport::kProgramLog);
    for (const char* fault : {"Pool exceeded", "already free", "is not a buffer"})
        EXPECT_EQ(programLog.find(fault), std::string::npos) << fault;
    EXPECT_EQ(ReadFile(getenv("HARTGW_SANDBOX_LOG")).find("reboot"), std::string::npos);
}

}  // namespace
