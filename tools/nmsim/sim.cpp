/*
 * Simulates a wireless network manager: RPC calls enter through Call, test commands through
 * Control, and time passes in a timer thread. These paths change the same motes, tokens and test
 * switches under mutex_. Work that takes time on a real network is queued with After, and
 * TimerLoop runs it later with the lock held. Results that a client should hear about go through
 * Emit to the notification stream, often with the callback id the call returned earlier. Attach
 * the stream and the RPC server before starting, because those pointers are set without the lock.
 */
#include "tools/nmsim/sim.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "core/bytes.h"
#include "tools/nmsim/hex.h"
#include "tools/nmsim/rpc_server.h"

namespace nmsim {

namespace {

constexpr const char* kBroadcastMac = "FF-FF-FF-FF-FF-FF-FF-FF";
constexpr size_t kMaxFrameHex = 542;  // 271-byte frame
// At this limit an existing token is removed before a new one is added, and its holder then gets
// an authentication fault on the next call. The notification limit below works alike.
constexpr size_t kMaxLoginTokens = 64;
constexpr size_t kMaxNotifyTokens = 8;
// The access point is also motes_[0]. Loops over ordinary motes therefore start at index 1.
constexpr int kApMoteId = 1;
// How long the access point stays in state 3 after a network reset; Tick lets no mote join before
// that.
constexpr long long kApFormingMs = 1500;
constexpr long long kExchangeMs = 1500;
constexpr long long kPipeMs = 500;
constexpr long long kTickMs = 100;
constexpr size_t kMaxLoggedResult = 300;

// Selects which token store the first argument is looked up in.
enum class TokenUse {
    None,    // login
    Login,   // every other call
    Notify,  // unsubscribe
};

// Gives 32 hex digits from 16 random bytes. A failed open or a short read falls back to a counter
// and the clock; the static counter needs no lock of its own, because Login and Subscribe run
// under mutex_.
std::string RandomToken()
{
    uint8_t bytes[16] = {};
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        const ssize_t got = read(fd, bytes, sizeof bytes);
        close(fd);
        if (got == static_cast<ssize_t>(sizeof bytes)) return ToHex(bytes, sizeof bytes);
    }
    static unsigned long fallback = 0;
    return "token" + std::to_string(++fallback) + std::to_string(NowMs());
}

// The id fills the last two bytes, high byte first: 258 ends in "01-02". The text is 23
// characters, so it just fits with its terminator.
std::string MacFor(int moteId)
{
    char text[24];
    std::snprintf(text, sizeof text, "00-1B-1E-F9-00-00-%02X-%02X", (moteId >> 8) & 0xff, moteId & 0xff);
    return text;
}

RpcResult Text(const std::string& s)
{
    RpcResult r;
    r.value.type = 's';
    r.value.s = s;
    return r;
}

RpcResult Int(int i)
{
    RpcResult r;
    r.value.type = 'i';
    r.value.i = i;
    return r;
}

// A non-zero code is what marks a result as failed; Call and the RPC layer then ignore its value.
RpcResult Fault(int code, const std::string& text)
{
    RpcResult r;
    r.fault = code;
    r.faultText = text;
    return r;
}

// Accepts plain decimal digits, so signs, blanks and hex are refused while leading zeros pass.
// *out is written on success alone, which lets callers preset a default.
bool ToNumber(const std::string& text, long min, long max, long* out)
{
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    const long v = std::strtol(text.c_str(), nullptr, 10);
    if (v < min || v > max) return false;
    *out = v;
    return true;
}

// 32 hex digits in either case, which is a 16-byte key.
bool IsKey(const std::string& key)
{
    return key.size() == 32 && key.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

// Renders a result for the log, arrays recursively, as in "[5, 1150]".
std::string Summary(const RpcValue& v)
{
    if (v.type == 'i') return std::to_string(v.i);
    if (v.type == 'a') {
        std::string s = "[";
        for (size_t k = 0; k < v.items.size(); ++k) s += (k ? ", " : "") + Summary(v.items[k]);
        return s + "]";
    }
    // Masking comes before the cut. The other way round, a secret element could lose its closing
    // tag at character 300 and no longer be recognized.
    const std::string masked = MaskSecretElements(v.s);
    return masked.size() <= kMaxLoggedResult ? masked : masked.substr(0, kMaxLoggedResult) + "...";
}

// "\n" in a control text stands for a newline.
std::string Unescape(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A backslash at the very end has no partner and is copied as it is. Two backslashes give
        // one, and an unknown escape gives the character itself.
        if (text[i] == '\\' && i + 1 < text.size()) {
            const char c = text[++i];
            out.push_back(c == 'n' ? '\n' : c == 't' ? '\t' : c);
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace

// One row per RPC method. Call does the checks a row describes, so a handler can index its
// arguments without testing their number or types.
struct Sim::Method {
    const char* name;
    // One letter per argument: s string, i int, b bool. The whole text must match.
    const char* signature;     // argument types, token included
    const char* altSignature;  // a second accepted form, or nullptr
    TokenUse token;
    unsigned secretArgs;       // bit i: argument i is never logged
    Handler handler;
};

// Returns a row of a static table, so the pointer stays valid after the call, or nullptr for an
// unknown name. The "fault" control command uses it too, to refuse misspelled methods.
const Sim::Method* Sim::FindMethod(const std::string& name)
{
    static constexpr Method kMethods[] = {
        {"login", "ss", nullptr, TokenUse::None, 1u << 1, &Sim::Login},
        {"logout", "s", nullptr, TokenUse::Login, 0, &Sim::Logout},
        {"subscribe", "ss", nullptr, TokenUse::Login, 0, &Sim::Subscribe},
        {"unsubscribe", "s", nullptr, TokenUse::Notify, 0, &Sim::Unsubscribe},
        {"getConfig", "sss", nullptr, TokenUse::Login, 0, &Sim::GetConfig},
        {"setConfig", "ss", nullptr, TokenUse::Login, 0, &Sim::SetConfig},
        {"deleteConfig", "ss", nullptr, TokenUse::Login, 0, &Sim::DeleteConfig},
        {"reset", "ss", "sss", TokenUse::Login, 0, &Sim::Reset},
        {"resetWithId", "sss", nullptr, TokenUse::Login, 0, &Sim::ResetWithId},
        {"activateAdvertising", "ssi", nullptr, TokenUse::Login, 0, &Sim::ActivateAdvertising},
        {"sendRequest", "ssssbs", nullptr, TokenUse::Login, 0, &Sim::SendRequest},
        {"getLatency", "ss", nullptr, TokenUse::Login, 0, &Sim::GetLatency},
        {"exchangeNetworkId", "si", nullptr, TokenUse::Login, 0, &Sim::ExchangeNetworkId},
        {"exchangeJoinKey", "ss", nullptr, TokenUse::Login, 1u << 1, &Sim::ExchangeJoinKey},
        {"exchangeMoteJoinKey", "sss", nullptr, TokenUse::Login, 1u << 2, &Sim::ExchangeMoteJoinKey},
        {"exchangeMoteNetworkId", "ssi", nullptr, TokenUse::Login, 0, &Sim::ExchangeMoteNetworkId},
        {"activateFastPipe", "sss", nullptr, TokenUse::Login, 0, &Sim::ActivateFastPipe},
        {"deactivateFastPipe", "ss", nullptr, TokenUse::Login, 0, &Sim::DeactivateFastPipe},
    };
    for (const Method& m : kMethods) {
        if (name == m.name) return &m;
    }
    return nullptr;
}

// Builds the motes without locking, since no other thread knows the object yet. The access point
// goes in first, which fixes it at index 0 and makes a mote's id its index plus one.
Sim::Sim(const SimOptions& options, CallLog& log) : options_(options), log_(log)
{
    // Copied out of the options because the "rpc-delay" command changes it at run time.
    rpcDelayMs_ = options.rpcDelayMs;
    Mote ap;
    ap.moteId = kApMoteId;
    ap.mac = MacFor(kApMoteId);
    ap.device = MakeDevice(DeviceRole::AccessPoint, kApMoteId, 7);
    ap.state = kMoteOperational;
    ap.numJoins = 1;
    motes_.push_back(ap);
    for (int i = 0; i < std::clamp(options_.devices, 0, kMaxMotes); ++i) AddMoteLocked(DeviceRole::Wireless, 7);
    // motes_ includes the access point, so a size of kMaxMotes still leaves room for one more
    // device.
    if (options_.subDevices > 0 && static_cast<int>(motes_.size()) <= kMaxMotes) {
        AddMoteLocked(DeviceRole::Adapter, 7);
        // The reference holds because nothing is added to motes_ while the sub-devices are filled
        // in.
        HartDevice& adapter = motes_.back().device;
        // 99 is the limit because the number is built as mote id * 100 + k. Adapter 5 gets 501 to
        // 599 and cannot run into the range of mote 6.
        for (int k = 1; k <= std::min(options_.subDevices, 99); ++k) {
            // The first sub-device is an older HART 5 instrument.
            HartDevice sub = MakeDevice(DeviceRole::SubDevice, motes_.back().moteId * 100 + k, k == 1 ? 5 : 7);
            sub.pollingAddress = static_cast<uint8_t>(k);
            adapter.subDevices.push_back(sub);
        }
    }
    // The manager was running before anybody connected: the network forms at start.
    long long at = options_.firstJoinMs;
    // Joins are staggered: with a first join of 2000 and an interval of 500, motes_[1] gets 2000
    // and motes_[2] gets 2500. Tick compares these times with NowMs().
    for (size_t i = 1; i < motes_.size(); ++i, at += options_.joinIntervalMs) motes_[i].joinAtMs = at;
}

Sim::~Sim()
{
    // The timer thread works on the members, so it has to end before they are destroyed.
    Stop();
}

// The stream is optional: code using the pointer checks for nullptr, and without a stream elements
// are dropped.
void Sim::AttachStream(StreamServer* stream)
{
    stream_ = stream;
}

void Sim::AttachRpc(RpcServer* rpc)
{
    rpc_ = rpc;
}

void Sim::AddUser(const std::string& name, const std::string& password)
{
    std::lock_guard<std::mutex> lock(mutex_);
    config_.AddUser(name, password, "admin");
}

// The caller holds mutex_, except in the constructor. Ids follow from the size, which works
// because motes are not removed. The join time is left for the caller to set.
void Sim::AddMoteLocked(DeviceRole role, uint8_t hartRevision)
{
    Mote m;
    m.moteId = static_cast<int>(motes_.size()) + 1;
    m.mac = MacFor(m.moteId);
    m.device = MakeDevice(role, m.moteId, hartRevision);
    // Every third device is line powered: it reports 65535 battery days.
    if (role == DeviceRole::Wireless && m.moteId % 3 == 0) m.device.batteryPowered = false;
    motes_.push_back(m);
}

// The time base handed to burst payloads and command answers, so both see the same simulated
// clock.
double Sim::Seconds() const
{
    return static_cast<double>(NowMs()) / 1000.0;
}

void Sim::Start()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_) return;
    // Set before the thread starts, since TimerLoop leaves when it is false. The new thread then
    // waits for mutex_, so the first timers are queued before it looks.
    running_ = true;
    timer_ = std::thread([this] { TimerLoop(); });
    After(kTickMs, [this] { Tick(); });
    // A period of 0 queues no rounds at all. Turning bursts on by command then has no effect, but
    // "burst-now" still works.
    if (options_.burstMs > 0) After(options_.burstMs, [this] { BurstRound(); });
    if (options_.healthMs > 0) After(options_.healthMs, [this] { HealthRound(); });
}

void Sim::Stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!running_) return;
        running_ = false;
    }
    wake_.notify_all();
    // Joined after the lock is released, because the timer thread needs mutex_ to return from its
    // wait. Actions still queued are not run.
    if (timer_.joinable()) timer_.join();
}

// The caller must hold mutex_. The notification is needed because the new action may be due before
// the one TimerLoop is sleeping for.
void Sim::After(long long ms, std::function<void()> action)
{
    timers_.emplace(NowMs() + ms, std::move(action));
    wake_.notify_all();
}

// Sleeps until the earliest action is due and then runs it. Both waits go back to the top, so a
// stop, an earlier timer or a spurious wake-up is judged afresh.
void Sim::TimerLoop()
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (running_) {
        if (timers_.empty()) {
            wake_.wait(lock);
            continue;
        }
        const long long due = timers_.begin()->first;
        const long long now = NowMs();
        if (due > now) {
            wake_.wait_for(lock, std::chrono::milliseconds(due - now));
            continue;
        }
        // Moved out and erased before it runs: the action may queue further timers, and begin()
        // could then be a different entry. As mutex_ is held, an action must not call anything
        // that locks it, such as Call.
        auto action = std::move(timers_.begin()->second);
        timers_.erase(timers_.begin());
        action();  // runs under the lock, like every other change
    }
}

// kind is one of the kFilter bits, by which the stream server decides whether the subscriber asked
// for the element.
void Sim::Emit(unsigned kind, std::string element)
{
    if (stream_ != nullptr) stream_->Send(kind, std::move(element));
}

// Staying at or below 0x7fffffff also keeps the id positive when handlers return it as an int.
uint32_t Sim::NextCallbackId()
{
    // Never 0 and never repeated within a run; 0 would read as a burst.
    if (++lastCallbackId_ > 0x7fffffffu) lastCallbackId_ = 1;
    return lastCallbackId_;
}

// Moves joining motes forward every kTickMs and queues itself again, so a join can show up to
// about 100 ms late.
void Sim::Tick()
{
    const long long now = NowMs();
    Mote& ap = motes_[0];
    ap.state = now >= networkUpAtMs_ ? kMoteOperational : 3;
    for (size_t i = 1; i < motes_.size(); ++i) {
        Mote& m = motes_[i];
        // A negative time means that no join is scheduled, which is the normal case for a mote
        // that is already up.
        if (m.held || m.joinAtMs < 0) continue;
        const long long left = m.joinAtMs - now;
        // While the access point is down, motes stay in state 0 even when their time has passed.
        // They join on the first tick after it is back.
        if (left > 1000 || ap.state != kMoteOperational) {
            m.state = 0;
        } else if (left > 0) {
            // The last second before the join: 900 ms left gives state 2, 600 gives 3 and 300
            // gives 4. Exactly 750 counts as 3 and exactly 400 as 4.
            m.state = left > 750 ? 2 : left > 400 ? 3 : 4;
        } else {
            m.state = kMoteOperational;
            // Clearing the time makes the join count and the netMoteLive event happen once.
            m.joinAtMs = -1;
            ++m.numJoins;
            log_.Write({"network", "netMoteLive", m.mac});
            Emit(kFilterEvents, EventElement("netMoteLive", m.moteId, m.mac, 0));
        }
    }
    After(kTickMs, [this] { Tick(); });
}

void Sim::BurstRound()
{
    // The round is queued again even when bursts are switched off, so switching them on takes
    // effect at the next one. HealthRound does the same.
    if (burst_) SendBursts();
    After(options_.burstMs, [this] { BurstRound(); });
}

void Sim::HealthRound()
{
    if (health_) SendHealthReports();
    After(options_.healthMs, [this] { HealthRound(); });
}

void Sim::SendBursts()
{
    const double t = Seconds();
    for (size_t i = 1; i < motes_.size(); ++i) {
        const Mote& m = motes_[i];
        // A control value of 0 in the first burst slot means that this device publishes nothing.
        if (m.state != kMoteOperational || m.held || m.device.burst[0].control == 0) continue;
        uint8_t payload[kMaxPayload];
        const size_t n = BurstPayload(m.device, t, payload, sizeof payload);
        Emit(kFilterData, DataElement(m.moteId, m.mac, 0, payload, n));
    }
}

void Sim::SendHealthReports()
{
    const unsigned long long time = static_cast<unsigned long long>(NowMs());
    // Snapshot keeps the order of motes_, so view[i] describes motes_[i].
    const std::vector<MoteInfo> view = Snapshot();
    for (size_t i = 1; i < motes_.size(); ++i) {
        const Mote& m = motes_[i];
        if (m.state != kMoteOperational || m.held) continue;
        // Device health (779): generated, terminated, then five counters.
        uint8_t health[13] = {0x03, 0x0b, 10, 0};
        // Grows by one per second and wraps: at 1234567 ms it is 100 + 234 = 334. The value stays
        // within 100 to 1099.
        PutU16BE(health + 4, static_cast<uint16_t>(100 + time / 1000 % 1000));
        PutU16BE(health + 6, static_cast<uint16_t>(40 + m.moteId));
        Emit(kFilterReports, HealthElement(m.mac, time, health, sizeof health));
        // Neighbour health (780): table index 0, one entry of one, the parent.
        uint8_t neighbors[17] = {0x03, 0x0c, 14, 0, 0, 1, 1};
        // Bytes 0x03 0x0c are command 780, and the 14 counts what follows the length byte: 17 - 3.
        // The parent id takes bytes 7 and 8.
        PutU16BE(neighbors + 7, static_cast<uint16_t>(view[i].parentMoteId));
        neighbors[9] = 0x01;  // flags: time source
        // Gives -60 to -79 and is stored as a signed byte: mote 5 has -65, which is 0xBF on the
        // wire.
        neighbors[10] = static_cast<uint8_t>(-60 - m.moteId % 20);  // mean RSL, dBm
        PutU16BE(neighbors + 11, 90);  // transmitted
        PutU16BE(neighbors + 13, 2);   // failed
        PutU16BE(neighbors + 15, 85);  // received
        Emit(kFilterReports, HealthElement(m.mac, time, neighbors, sizeof neighbors));
    }
}

// Takes the whole network down without a moteDown event per mote. Tick then brings back the access
// point first and the motes after it.
void Sim::ResetNetworkLocked()
{
    // -1 means that nothing is pending, as 0 is a valid network id. An exchanged id becomes the
    // current one here.
    if (pendingNetworkId_ >= 0) {
        config_.SetNetworkId(pendingNetworkId_);
        pendingNetworkId_ = -1;
    }
    const long long now = NowMs();
    networkUpAtMs_ = now + kApFormingMs;
    motes_[0].state = 3;
    long long at = kApFormingMs + options_.firstJoinMs;
    for (size_t i = 1; i < motes_.size(); ++i) {
        Mote& m = motes_[i];
        m.state = 0;
        m.pipe = "off";
        if (!m.held) {
            // With a first join of 2000 and an interval of 500, the first mote returns after 1500
            // + 2000 = 3500 ms and the next after 4000. A held mote is skipped and takes up no
            // slot.
            m.joinAtMs = now + at;
            at += options_.joinIntervalMs;
        }
    }
    log_.Write({"network", "reset"});
}

void Sim::ManagerResetLocked()
{
    log_.Write({"network", "manager reset"});
    if (stream_ != nullptr) {
        stream_->SendRaw("</dustnet>\n");
        // The delay gives the writer time to send the closing tag before the connection goes. The
        // pointer is checked again because the action runs later.
        After(100, [this] { if (stream_ != nullptr) stream_->Drop(); });
    }
    // Both kinds of token die with the manager, so clients have to log in and subscribe again.
    loginTokens_.clear();
    notifyTokens_.clear();
    ResetNetworkLocked();
}

// Leaves the mote down for good, because it clears the join time. Callers that want it back must
// set joinAtMs after this call, not before.
void Sim::MoteDownLocked(Mote& m, const char* event)
{
    m.state = 1;
    m.pipe = "off";
    m.joinAtMs = -1;
    log_.Write({"network", event, m.mac});
    Emit(kFilterEvents, EventElement(event, m.moteId, m.mac, 0));
}

// Accepts a MAC, compared exactly, or a decimal id. RPC handlers that take a MAC alone check
// IsMacText themselves. The pointer is for use under the current lock; deferred actions keep the
// MAC and search again, since add-motes can grow the list meanwhile.
Sim::Mote* Sim::FindMote(const std::string& macOrId)
{
    long id = 0;
    const bool byId = ToNumber(macOrId, 1, kMaxMotes + 1, &id);
    for (Mote& m : motes_) {
        if (m.mac == macOrId || (byId && m.moteId == id)) return &m;
    }
    return nullptr;
}

// Derives the topology and timing from the ids, so repeated calls agree. Parents of motes 5, 6, 7
// and 8 are 2, 3, 4 and 2, and the access point names itself.
std::vector<MoteInfo> Sim::Snapshot() const
{
    std::vector<MoteInfo> out;
    for (const Mote& m : motes_) {
        MoteInfo info;
        info.moteId = m.moteId;
        info.mac = m.mac;
        info.state = m.state;
        info.numJoins = m.numJoins;
        info.accessPoint = m.moteId == kApMoteId;
        // A small tree: motes 2..4 hang on the access point, the others on a lower id.
        info.parentMoteId = m.moteId <= 4 ? kApMoteId : 2 + (m.moteId - 2) % 3;
        // Ranges from 400 to 1300 ms; mote 8 gets 400 + 1 * 150 = 550.
        info.latencyMs = info.accessPoint ? 0 : static_cast<uint32_t>(400 + (m.moteId % 7) * 150);
        info.allocatedPkPeriod = info.accessPoint ? 0 : static_cast<uint64_t>(4000 + (m.moteId % 4) * 4000);
        info.pipeStatus = m.pipe;
        out.push_back(info);
    }
    return out;
}

// Fits StreamServer::TokenCheck: the filter bits, or -1 for an unknown token. It takes mutex_
// itself, so it must not be called from code that already holds it.
int Sim::CheckNotificationToken(const std::string& token)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto entry = notifyTokens_.find(token);
    return entry == notifyTokens_.end() ? -1 : static_cast<int>(entry->second);
}

long Sim::CallCount(const std::string& method)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto entry = callCounts_.find(method);
    return entry == callCounts_.end() ? 0 : entry->second;
}

// Runs one call under the lock: count it, check it, run the handler, and write one log line with
// arguments and outcome. Tokens and arguments marked secret are replaced before they reach the
// line.
RpcResult Sim::Call(const std::string& name, const std::vector<RpcArg>& args)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted before any check, so refused and unknown calls are included.
    ++callCounts_[name];
    const Method* method = FindMethod(name);
    std::string types;
    // Builds the text the signatures are compared with, such as "ssi" for two strings and an int.
    for (const RpcArg& a : args) types.push_back(a.type);

    std::vector<std::string> line = {"call", name};
    bool tokenOk = false;
    // Evaluated before the signature check because the log line needs it, hence the tests for a
    // first argument that exists and is a string.
    if (method != nullptr && !args.empty() && args[0].type == 's') {
        if (method->token == TokenUse::Login) tokenOk = loginTokens_.count(args[0].s) != 0;
        if (method->token == TokenUse::Notify) tokenOk = notifyTokens_.count(args[0].s) != 0;
    }
    for (size_t i = 0; i < args.size(); ++i) {
        const RpcArg& a = args[i];
        if (method != nullptr && i == 0 && method->token != TokenUse::None) {
            line.push_back(tokenOk ? "<token>" : "<bad-token>");
        } else if (method != nullptr && (method->secretArgs >> i & 1u) != 0) {
            line.push_back("***");
        } else if (a.type == 'i') {
            line.push_back(std::to_string(a.i));
        } else if (a.type == 'b') {
            line.push_back(a.b ? "true" : "false");
        } else {
            line.push_back(MaskSecretElements(a.s));
        }
    }

    RpcResult result;
    // The first check that fails decides the fault. The signature comes before the token, and an
    // injected fault appears just for calls that would otherwise have reached the handler.
    if (method == nullptr) {
        result = Fault(kFaultInvalidArgument, "unknown method");
    } else if (types != method->signature && (method->altSignature == nullptr || types != method->altSignature)) {
        result = Fault(kFaultInvalidArgument, std::string("expected arguments (") + method->signature + ")");
    } else if (method->token != TokenUse::None && !tokenOk) {
        result = Fault(kFaultInvalidAuth, "invalid authentication");
    } else if (auto injected = faults_.find(name); injected != faults_.end()) {
        result = Fault(injected->second.code, "injected fault");
        // A count of 2 fails two calls and then removes the entry; -1 is left alone and fails them
        // until cleared. The result is built first, as erasing invalidates the iterator.
        if (injected->second.count > 0 && --injected->second.count == 0) faults_.erase(injected);
    } else {
        result = (this->*(method->handler))(args);
    }

    if (result.fault != 0) {
        // The fresh tokens in login and subscribe answers are replaced by a placeholder, while the
        // port stays visible.
        line.push_back("=> fault " + std::to_string(result.fault) + " " + result.faultText);
    } else if (name == "login") {
        line.push_back("=> <token>");
    } else if (name == "subscribe") {
        line.push_back("=> [<token>, " + std::to_string(result.value.items[1].i) + "]");
    } else {
        line.push_back("=> " + Summary(result.value));
    }
    log_.Write(line);
    return result;
}

RpcResult Sim::Login(const std::vector<RpcArg>& a)
{
    // The refusal switch gives the same fault as a wrong password, so a client cannot tell the two
    // apart.
    if (refuseLogins_ || !config_.CheckUser(a[0].s, a[1].s)) return Fault(kFaultInvalidAuth, "invalid user or password");
    if (loginTokens_.size() >= kMaxLoginTokens) loginTokens_.erase(loginTokens_.begin());
    const std::string token = RandomToken();
    loginTokens_.insert(token);
    return Text(token);
}

RpcResult Sim::Logout(const std::vector<RpcArg>& a)
{
    loginTokens_.erase(a[0].s);
    return Text("OK");
}

RpcResult Sim::Subscribe(const std::vector<RpcArg>& a)
{
    unsigned filter = 0;
    std::istringstream words(a[1].s);
    for (std::string w; words >> w;) {
        // Repeated words change nothing, since the bits are or-ed: "data events" gives 1 | 2 = 3.
        // One unknown word refuses the whole subscription.
        if (w == "data") filter |= kFilterData;
        else if (w == "events") filter |= kFilterEvents;
        else if (w == "std-report") filter |= kFilterReports;
        else return Fault(kFaultInvalidArgument, "unknown filter " + w);
    }
    if (filter == 0) return Fault(kFaultInvalidArgument, "empty filter");
    if (notifyTokens_.size() >= kMaxNotifyTokens) notifyTokens_.erase(notifyTokens_.begin());
    const std::string token = RandomToken();
    notifyTokens_[token] = filter;
    RpcResult r;
    r.value.type = 'a';
    // The answer is an array of the token and the port where the stream is to be opened.
    r.value.items.push_back(Text(token).value);
    r.value.items.push_back(Int(options_.streamPort).value);
    return r;
}

RpcResult Sim::Unsubscribe(const std::vector<RpcArg>& a)
{
    // Erased before the stream is closed, so the token is no longer valid if the client connects
    // again with it. DropToken leaves a stream that uses another token open.
    notifyTokens_.erase(a[0].s);
    if (stream_ != nullptr) stream_->DropToken(a[0].s);
    return Text("OK");
}

RpcResult Sim::GetConfig(const std::vector<RpcArg>& a)
{
    if (a[1].s != "all") return Fault(kFaultInvalidArgument, "scope must be all");
    // The snapshot supplies the current mote states for the configuration text.
    const ConfigResult r = config_.Get(a[2].s, Snapshot());
    return r.fault != 0 ? Fault(r.fault, r.text) : Text(r.text);
}

RpcResult Sim::SetConfig(const std::vector<RpcArg>& a)
{
    const ConfigResult r = config_.Set(a[1].s);
    return r.fault != 0 ? Fault(r.fault, r.text) : Text(r.text);
}

RpcResult Sim::DeleteConfig(const std::vector<RpcArg>& a)
{
    const ConfigResult r = config_.Delete(a[1].s);
    return r.fault != 0 ? Fault(r.fault, r.text) : Text(r.text);
}

RpcResult Sim::Reset(const std::vector<RpcArg>& a)
{
    const std::string& what = a[1].s;
    // The table allows "reset" two or three arguments, so which number fits which target is
    // checked here.
    if (what == "network" && a.size() == 2) {
        ResetNetworkLocked();
        return Text("OK");
    }
    if (what == "system" && a.size() == 2) {
        // Postponed so that this call can still be answered before tokens and stream disappear.
        After(200, [this] { ManagerResetLocked(); });
        return Text("OK");
    }
    if (what == "mote" && a.size() == 3) {
        Mote* m = FindMote(a[2].s);
        // FindMote would also take a number, but this form requires a MAC; ids belong to
        // resetWithId.
        if (m == nullptr || m->moteId == kApMoteId || !IsMacText(a[2].s)) return Fault(kFaultNotFound, "unknown mote");
        MoteDownLocked(*m, "moteDown");
        // Set after MoteDownLocked, which clears it. A held mote gets no time and stays down until
        // "mote-up".
        if (!m->held) m->joinAtMs = NowMs() + options_.firstJoinMs + 1000;
        return Text("OK");
    }
    return Fault(kFaultInvalidArgument, "reset network, mote MAC or system");
}

RpcResult Sim::ResetWithId(const std::vector<RpcArg>& a)
{
    long id = 0;
    // The lower limit of 2 keeps the access point, id 1, from being reset this way.
    if (a[1].s != "mote" || !ToNumber(a[2].s, 2, kMaxMotes + 1, &id)) return Fault(kFaultInvalidArgument, "mote id");
    Mote* m = FindMote(a[2].s);
    if (m == nullptr) return Fault(kFaultNotFound, "unknown mote");
    MoteDownLocked(*m, "moteDown");
    if (!m->held) m->joinAtMs = NowMs() + options_.firstJoinMs + 1000;
    return Text("OK");
}

RpcResult Sim::ActivateAdvertising(const std::vector<RpcArg>& a)
{
    if (a[1].s != kBroadcastMac && FindMote(a[1].s) == nullptr) return Fault(kFaultNotFound, "unknown mote");
    if (a[2].i < 0 || a[2].i > 255) return Fault(kFaultInvalidArgument, "time 0..255");
    return Text("OK");
}

// Answers at once with a callback id; the packet-sent event and the data element follow from
// timers and carry the same id. State is checked again when the answer is due, since the mote may
// have left by then.
RpcResult Sim::SendRequest(const std::vector<RpcArg>& a)
{
    Mote* m = IsMacText(a[1].s) ? FindMote(a[1].s) : nullptr;
    if (m == nullptr) return Fault(kFaultNotFound, "unknown mote");
    if (a[2].s != "maintenance" || a[3].s != "high") return Fault(kFaultInvalidArgument, "domain and priority");
    uint8_t frame[kMaxFrameHex / 2];
    size_t n = 0;
    // A frame has to decode to 5 to 271 bytes. The minimum also covers the command number read
    // from bytes 2 and 3 later.
    if (a[5].s.size() > kMaxFrameHex || !FromHex(a[5].s, frame, sizeof frame, &n) || n < 5) {
        return Fault(kFaultInvalidArgument, "frame");
    }
    const uint32_t id = NextCallbackId();
    if (m->state != kMoteOperational || m->held) {
        // Accepted but never delivered, as on air: the gateway's time-out handles it.
        log_.Write({"network", "not delivered", m->mac, std::to_string(id)});
        return Int(static_cast<int>(id));
    }
    const std::string mac = m->mac;
    // A copy for the timer action, because the frame buffer is gone when this function returns.
    const std::vector<uint8_t> request(frame, frame + n);
    if (!skipPacketSent_) {
        After(options_.answerDelayMs / 2, [this, mac, id] {
            if (Mote* t = FindMote(mac)) Emit(kFilterEvents, EventElement("netPacketSent", t->moteId, t->mac, id));
        });
    }
    // The extra delay applies to the answer alone. With 400 ms configured and 1000 added, the sent
    // event comes after 200 ms and the answer after 1400.
    After(options_.answerDelayMs + delayAnswersMs_, [this, mac, id, request] {
        Mote* t = FindMote(mac);
        if (t == nullptr || t->state != kMoteOperational || t->held) {
            // The mote left the network before its answer: none comes.
            log_.Write({"network", "answer lost", mac, std::to_string(id)});
            return;
        }
        if (dropAnswers_ != 0) {
            // -1 drops answers without end, while a positive number counts down to 0. Answers lost
            // because the mote left do not use it up.
            if (dropAnswers_ > 0) --dropAnswers_;
            log_.Write({"network", "answer dropped", mac, std::to_string(id)});
            return;
        }
        // Big-endian: bytes 0x03 0x0b are command 779.
        const int command = GetU16BE(request.data() + 2);
        int forced = -1;
        for (const ForcedCode& f : forcedCodes_) {
            // There is no break, so the last matching entry wins and a later response-code command
            // overrides an earlier one. A negative command matches any.
            if ((f.target == "all" || f.target == mac) && (f.command < 0 || f.command == command)) forced = f.code;
        }
        uint8_t payload[kMaxPayload];
        const size_t len = AnswerRequest(t->device, request.data(), request.size(), Seconds(), forced, payload,
                                         sizeof payload);
        Emit(kFilterData, DataElement(t->moteId, t->mac, id, payload, len));
        log_.Write({"network", "answered", mac, std::to_string(id)});
    });
    return Int(static_cast<int>(id));
}

RpcResult Sim::GetLatency(const std::vector<RpcArg>& a)
{
    const Mote* m = FindMote(a[1].s);
    if (m == nullptr || !IsMacText(a[1].s)) return Fault(kFaultNotFound, "unknown mote");
    uint32_t latency = 0;
    // Read from the snapshot so that this answer agrees with what the configuration reports.
    for (const MoteInfo& info : Snapshot()) {
        if (info.moteId == m->moteId) latency = info.latencyMs;
    }
    RpcResult r;
    r.value.type = 'a';
    r.value.items.push_back(Int(m->moteId).value);
    r.value.items.push_back(Int(static_cast<int>(latency)).value);
    return r;
}

RpcResult Sim::ExchangeNetworkId(const std::vector<RpcArg>& a)
{
    // Checked before an id is taken: a refused call uses none and sends no sysCmdFinish later.
    if (a[1].i < 0 || a[1].i > 65535) return Fault(kFaultInvalidArgument, "network id");
    const uint32_t id = NextCallbackId();
    const int networkId = a[1].i;
    After(kExchangeMs, [this, id, networkId] {
        pendingNetworkId_ = networkId;  // takes effect at the next network reset
        Emit(kFilterEvents, EventElement("sysCmdFinish", kApMoteId, motes_[0].mac, id));
    });
    return Int(static_cast<int>(id));
}

RpcResult Sim::ExchangeJoinKey(const std::vector<RpcArg>& a)
{
    if (!IsKey(a[1].s)) return Fault(kFaultInvalidArgument, "join key");
    const uint32_t id = NextCallbackId();
    const std::string key = a[1].s;
    // The key changes when the exchange finishes, not when it is requested, so the old one stays
    // in force for another 1500 ms. The other mote and network exchanges report their end in the
    // same way.
    After(kExchangeMs, [this, id, key] {
        config_.SetCommonJoinKey(key);
        Emit(kFilterEvents, EventElement("sysCmdFinish", kApMoteId, motes_[0].mac, id));
    });
    return Int(static_cast<int>(id));
}

RpcResult Sim::ExchangeMoteJoinKey(const std::vector<RpcArg>& a)
{
    const Mote* m = IsMacText(a[1].s) ? FindMote(a[1].s) : nullptr;
    if (m == nullptr) return Fault(kFaultNotFound, "unknown mote");
    if (!IsKey(a[2].s)) return Fault(kFaultInvalidArgument, "join key");
    const uint32_t id = NextCallbackId();
    const std::string mac = m->mac;
    const std::string key = a[2].s;
    // The lambda owns copies of the MAC and the key, as the arguments are gone by then.
    After(kExchangeMs, [this, id, mac, key] {
        config_.SetMoteJoinKey(mac, key);
        if (Mote* t = FindMote(mac)) Emit(kFilterEvents, EventElement("sysCmdFinish", t->moteId, t->mac, id));
    });
    return Int(static_cast<int>(id));
}

RpcResult Sim::ExchangeMoteNetworkId(const std::vector<RpcArg>& a)
{
    const Mote* m = IsMacText(a[1].s) ? FindMote(a[1].s) : nullptr;
    if (m == nullptr) return Fault(kFaultNotFound, "unknown mote");
    if (a[2].i < 0 || a[2].i > 65535) return Fault(kFaultInvalidArgument, "network id");
    const uint32_t id = NextCallbackId();
    const std::string mac = m->mac;
    After(kExchangeMs, [this, id, mac] {
        if (Mote* t = FindMote(mac)) Emit(kFilterEvents, EventElement("sysCmdFinish", t->moteId, t->mac, id));
    });
    return Int(static_cast<int>(id));
}

RpcResult Sim::ActivateFastPipe(const std::vector<RpcArg>& a)
{
    Mote* m = IsMacText(a[1].s) ? FindMote(a[1].s) : nullptr;
    if (m == nullptr || m->moteId == kApMoteId) return Fault(kFaultNotFound, "unknown mote");
    const std::string& mode = a[2].s;
    // Maps the RPC's mode names to the status texts that Snapshot reports; nullptr marks an
    // unknown mode.
    const char* pipe = mode == "Bi" ? "on_bi" : mode == "UniUp" ? "on_up" : mode == "UniDown" ? "on_down" : nullptr;
    if (pipe == nullptr) return Fault(kFaultInvalidArgument, "Bi, UniUp or UniDown");
    m->pipe = "pending";
    const std::string mac = m->mac;
    const std::string on = pipe;
    After(kPipeMs, [this, mac, on] {
        Mote* t = FindMote(mac);
        // Deactivation, a mote going down or a network reset within the 500 ms changes the status,
        // and then neither the pipe nor its event comes.
        if (t == nullptr || t->pipe != "pending") return;
        t->pipe = on;
        Emit(kFilterEvents, EventElement("netPipeOn", t->moteId, t->mac, 0));
    });
    return Text("OK");
}

RpcResult Sim::DeactivateFastPipe(const std::vector<RpcArg>& a)
{
    Mote* m = IsMacText(a[1].s) ? FindMote(a[1].s) : nullptr;
    if (m == nullptr || m->moteId == kApMoteId) return Fault(kFaultNotFound, "unknown mote");
    // The status changes at once and just the event is delayed, which also stops an activation
    // still waiting.
    m->pipe = "off";
    const std::string mac = m->mac;
    After(kPipeMs, [this, mac] {
        if (Mote* t = FindMote(mac)) Emit(kFilterEvents, EventElement("netPipeOff", t->moteId, t->mac, 0));
    });
    return Text("OK");
}

// Runs one line from the test control channel and answers with text starting with "OK" or "ERR".
// On/off commands with a missing or wrong argument match no branch and end as an unknown command.
std::string Sim::Control(const std::string& line)
{
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    std::vector<std::string> args;
    for (std::string w; in >> w;) args.push_back(w);
    auto on = [&](size_t i) { return i < args.size() && (args[i] == "on" || args[i] == "1"); };
    // Accepts on, off, 1 or 0. Checking this first keeps a misspelled word from being read as off.
    auto flag = [&](size_t i) { return i < args.size() && (args[i] == "on" || args[i] == "off" || args[i] == "1" || args[i] == "0"); };

    std::lock_guard<std::mutex> lock(mutex_);
    // secret-equals carries a value that must not reach the log.
    log_.Write({"control", cmd == "secret-equals" && args.size() >= 1 ? cmd + " " + args[0] + " ***" : line});

    if (cmd == "ping") return "OK";
    if (cmd == "dustnet") {
        if (stream_ == nullptr || !stream_->Connected()) return "ERR no stream";
        stream_->SendRaw("</dustnet>\n");
        return "OK";
    }
    if (cmd == "manager-reset") {
        ManagerResetLocked();
        return "OK";
    }
    if (cmd == "drop-stream") {
        if (stream_ != nullptr) stream_->Drop();
        return "OK";
    }
    if (cmd == "rpc-connections") {
        return rpc_ != nullptr ? "OK " + rpc_->ConnectionStats() : "ERR no endpoint";
    }
    if (cmd == "drop-rpc-connections") {
        if (rpc_ != nullptr) rpc_->DropConnections();
        return "OK";
    }
    if (cmd == "raw") {
        // Cut from the line itself because splitting into words would lose repeated blanks. The
        // text starts one separator after "raw", and min keeps substr within the line when nothing
        // follows.
        const size_t at = line.find("raw") + 3;
        const std::string text = Unescape(line.substr(std::min(line.size(), at + 1)));
        if (stream_ == nullptr || !stream_->Connected()) return "ERR no stream";
        stream_->SendRaw(text);
        return "OK";
    }
    if (cmd == "split") {
        long bytes = 0;
        if (args.size() != 1 || !ToNumber(args[0], 0, 100000, &bytes)) return "ERR split BYTES";
        if (stream_ != nullptr) stream_->SetChunk(static_cast<size_t>(bytes));
        return "OK";
    }
    if (cmd == "refuse-logins" && flag(0)) {
        refuseLogins_ = on(0);
        return "OK";
    }
    if (cmd == "refuse-stream" && flag(0)) {
        if (stream_ != nullptr) stream_->SetRefuseAuth(on(0));
        return "OK";
    }
    if (cmd == "invalidate-tokens") {
        // Notification tokens are kept, so an open stream goes on while RPC calls have to log in
        // again.
        loginTokens_.clear();
        return "OK";
    }
    if (cmd == "delay-answers") {
        long ms = 0;
        if (args.size() != 1 || !ToNumber(args[0], 0, 3600000, &ms)) return "ERR delay-answers MS";
        // Applies to requests sent from now on; answers already queued keep their time.
        delayAnswersMs_ = static_cast<int>(ms);
        return "OK";
    }
    if (cmd == "rpc-delay") {
        long ms = 0;
        if (args.size() != 1 || !ToNumber(args[0], 0, 600000, &ms)) return "ERR rpc-delay MS";
        rpcDelayMs_ = static_cast<int>(ms);
        return "OK";
    }
    if (cmd == "drop-answers") {
        long n = 0;
        // -1 stands for dropping until told otherwise, 0 for normal delivery.
        if (args.size() == 1 && args[0] == "all") dropAnswers_ = -1;
        else if (args.size() == 1 && args[0] == "off") dropAnswers_ = 0;
        else if (args.size() == 1 && ToNumber(args[0], 0, 1000000, &n)) dropAnswers_ = n;
        else return "ERR drop-answers N|all|off";
        return "OK";
    }
    if (cmd == "packet-sent" && flag(0)) {
        skipPacketSent_ = !on(0);
        return "OK";
    }
    if (cmd == "response-code") {
        if (args.size() == 1 && args[0] == "clear") {
            forcedCodes_.clear();
            return "OK";
        }
        // Stays -1 when the command is given as "any", which SendRequest treats as a match for all
        // commands.
        long command = -1;
        long code = 0;
        if (args.size() != 3 || !ToNumber(args[2], 0, 255, &code) ||
            (args[1] != "any" && !ToNumber(args[1], 0, 65535, &command))) {
            return "ERR response-code TARGET CMD|any CODE";
        }
        std::string target = args[0];
        if (target != "all") {
            const Mote* m = FindMote(target);
            if (m == nullptr) return "ERR unknown mote";
            // Stored as a MAC even when an id was given, because SendRequest compares MACs.
            target = m->mac;
        }
        forcedCodes_.push_back(ForcedCode{.target = target, .command = static_cast<int>(command), .code = static_cast<int>(code)});
        return "OK";
    }
    if (cmd == "fault") {
        if (args.size() == 1 && args[0] == "clear") {
            faults_.clear();
            return "OK";
        }
        long code = 0;
        // -1 stays in place when no count is given, and the fault then repeats until "fault
        // clear".
        long count = -1;
        if (args.size() < 2 || args.size() > 3 || FindMethod(args[0]) == nullptr || !ToNumber(args[1], 1, 1000000, &code) ||
            (args.size() == 3 && !ToNumber(args[2], 1, 1000000, &count))) {
            return "ERR fault METHOD CODE [COUNT]";
        }
        faults_[args[0]] = InjectedFault{.code = static_cast<int>(code), .count = count};
        return "OK";
    }
    if ((cmd == "mote-down" || cmd == "mote-up") && args.size() == 1) {
        Mote* m = FindMote(args[0]);
        if (m == nullptr || m->moteId == kApMoteId) return "ERR unknown mote";
        if (cmd == "mote-down") {
            // held keeps resets from scheduling a join, so the mote stays away until "mote-up".
            m->held = true;
            MoteDownLocked(*m, "moteDown");
        } else if (m->held) {
            m->held = false;
            m->joinAtMs = NowMs() + 1000;
        }
        return "OK";
    }
    if (cmd == "add-motes" && args.size() == 1) {
        long n = 0;
        if (!ToNumber(args[0], 1, kMaxMotes, &n)) return "ERR add-motes N";
        // The access point is not counted: 11 entries mean 10 motes. A request that does not fit
        // is refused as a whole.
        const int room = kMaxMotes - (static_cast<int>(motes_.size()) - 1);
        if (n > room) return "ERR at most " + std::to_string(room) + " more motes";
        long long at = NowMs() + 1000;
        for (long k = 0; k < n; ++k, at += options_.joinIntervalMs) {
            AddMoteLocked(DeviceRole::Wireless, 7);
            motes_.back().joinAtMs = at;
        }
        return "OK";
    }
    if ((cmd == "burst" || cmd == "health") && flag(0)) {
        (cmd == "burst" ? burst_ : health_) = on(0);
        return "OK";
    }
    if (cmd == "burst-now") {
        // Runs on the timer thread as soon as this call lets go of the lock, and regardless of the
        // burst switch.
        After(0, [this] { SendBursts(); });
        return "OK";
    }
    if (cmd == "health-now") {
        After(0, [this] { SendHealthReports(); });
        return "OK";
    }
    if (cmd == "list") {
        std::string out = "OK";
        for (const Mote& m : motes_) {
            out += " " + std::to_string(m.moteId) + ":" + m.mac + ":" + kMoteStateNames[m.state];
        }
        return out;
    }
    if (cmd == "sub-devices" && args.size() == 1) {
        // Tests tell the sub-devices apart by the address their command 77 carries.
        const Mote* m = FindMote(args[0]);
        if (m == nullptr) return "ERR unknown mote";
        std::string out = "OK";
        for (size_t k = 0; k < m->device.subDevices.size(); ++k) {
            const HartDevice& s = m->device.subDevices[k];
            uint8_t address[5];
            // The 5-byte address prints as 10 hex digits, between the sub-device's number, counted
            // from 1, and its HART revision.
            DeviceAddress(s, address);
            out += " " + std::to_string(k + 1) + ":" + ToHex(address, sizeof address) + ":" +
                   std::to_string(s.hartRevision);
        }
        return out;
    }
    if (cmd == "secret-equals" && args.size() == 2) {
        // Answers yes or no, so a test can check a stored secret without having it printed.
        return config_.SecretEquals(args[0], args[1]) ? "OK yes" : "OK no";
    }
    if (cmd == "status") {
        // The mote count leaves out the access point.
        return std::string("OK stream=") + (stream_ != nullptr && stream_->Connected() ? "connected" : "none") +
               " logins=" + std::to_string(loginTokens_.size()) + " subscriptions=" + std::to_string(notifyTokens_.size()) +
               " motes=" + std::to_string(motes_.size() - 1);
    }
    return "ERR unknown command";
}

}  // namespace nmsim
