/*
 * Moves the gateway's settings between its XML files and memory. A read takes the
 * configuration-file lock, parses the current file or else the default one, fills a record and
 * applies a network ID left pending; identity texts go out through registered writers, while the
 * watchdog flag and stale-data timeout live in atomics. The small getters serve the one shared
 * record, so they mean something only after a read into it. Writes go through an XPath update of a
 * freshly parsed file, after a copy of the current file is taken. The start-up upgrade adds
 * missing keys and ports and carries over old credentials under a single lock.
 */
#include "config/gateway_config.h"

#include <fcntl.h>
#include <libxml/xpath.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>

#include "core/bytes.h"
#include "core/log.h"
#include "core/os.h"

namespace {

constexpr int kDebugSectionCredentials = 42;
constexpr size_t kMaxKeyLength = 22;
constexpr const char* kWebUser = "www-data";
constexpr const char* kExtraHartIpPort = "5094";

// The shared record that GetGatewayConfigurationRecord hands out for filling and that the getters
// below read directly.
GatewayConfiguration m_gatewayConfig{};
std::atomic<uint64_t> m_staleDataTimeoutMs{kDefaultStaleDataTimeoutMs};
std::atomic<uint32_t> m_dnmWatchdogEnabled{1};
// Both stay null until RegisterGatewayIdentityWriters runs. A parse before that drops the message
// and long tag silently, so registration belongs before the first read.
std::atomic<GatewayIdentityWriter> m_writeMessage{nullptr};
std::atomic<GatewayIdentityWriter> m_writeLongTag{nullptr};

// Sole owner of a parsed document, which it frees on every return path. It may hold null after a
// failed parse; root() then gives null too, so one test of root() covers both an unreadable file
// and a document without a root element.
class XmlDoc {
public:
    explicit XmlDoc(xmlDocPtr doc) : doc_(doc) {}
    ~XmlDoc() { reset(nullptr); }
    XmlDoc(const XmlDoc&) = delete;
    XmlDoc& operator=(const XmlDoc&) = delete;
    xmlDocPtr get() const { return doc_; }
    xmlNodePtr root() const { return doc_ != nullptr ? xmlDocGetRootElement(doc_) : nullptr; }
    void reset(xmlDocPtr doc)
    {
        if (doc_ != nullptr) xmlFreeDoc(doc_);
        doc_ = doc;
    }

private:
    xmlDocPtr doc_;
};

// Takes the configuration-file lock when asked to; a caller that already
// holds it passes 0.
class OptionalConfigLock {
public:
    explicit OptionalConfigLock(int lock)
    {
        ok_ = lock == 0 || LockSemaphoreFile(kConfigLockFile, kSemaphoreProjectId, &semId_) == 0;
    }
    // semId_ leaves kNoSemaphoreId only through a lock taken here, so a lock held by the caller is
    // never released by this object.
    ~OptionalConfigLock() { if (semId_ != kNoSemaphoreId) UnlockSemaphoreFile(&semId_); }
    OptionalConfigLock(const OptionalConfigLock&) = delete;
    OptionalConfigLock& operator=(const OptionalConfigLock&) = delete;
    bool ok() const { return ok_; }

private:
    int semId_ = kNoSemaphoreId;
    bool ok_ = false;
};

// A buffer that held a password or a join key is wiped before it goes.
template <size_t N>
struct SecretText {
    char text[N] = {};
    // explicit_bzero is used because a plain memset on a dying object may be optimised away.
    ~SecretText() { explicit_bzero(text, sizeof text); }
};

// The text of section/key cut to capacity - 1 characters; false when absent.
bool ReadText(xmlDocPtr doc, const char* section, const char* key, char* out, size_t capacity)
{
    // The full value passes through this buffer before it is cut, and it may be a password or a
    // key part, so it is wiped as well. When the key is absent, out keeps what it held, which lets
    // defaults stand.
    SecretText<kXmlValueBufferSize> value;
    if (GetDataFromChildNodeByParent(doc, section, key, XML_VALUE_STRING, value.text, sizeof value.text) != 0)
        return false;
    OsStrlcpy(out, capacity, value.text);
    return true;
}

// Converts into a local first, so that a missing key or a failed conversion leaves *out untouched.
// T must have the width that type names, such as uint16_t for XML_VALUE_UINT16.
template <typename T>
bool ReadNumber(xmlDocPtr doc, const char* section, const char* key, int type, T* out)
{
    T value{};
    if (GetDataFromChildNodeByParent(doc, section, key, type, &value, sizeof value) != 0) return false;
    *out = value;
    return true;
}

// An unsigned 8-bit key stored in a wider field.
void ReadByteInto(xmlDocPtr doc, const char* section, const char* key, uint32_t* field)
{
    // The conversion fills a single byte, so it gets a real uint8_t, which is then widened;
    // pointing it at the 32-bit field would not set the whole field.
    uint8_t value = 0;
    if (ReadNumber(doc, section, key, XML_VALUE_UINT8, &value)) *field = value;
}

// Accepts 1 to 22 capital letters and digits. The key is pasted into an XPath expression, so
// characters such as '/', '[' or quotes must not get through: NETWORKIDPEND passes, NETWORK/KEY
// does not.
bool IsValidConfigKey(const char* key)
{
    // Looking one character past the limit is enough to tell a key that is too long from one of
    // exactly 22 characters.
    size_t length = strnlen(key, kMaxKeyLength + 1);
    if (length == 0 || length > kMaxKeyLength) return false;
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(key[i]);
        if (!isupper(c) && !isdigit(c)) return false;
    }
    return true;
}

// The web interface edits these files as its own user. Without the privilege
// to give them away (a test sandbox) they stay as they are.
void GiveToWebUser(const char* path)
{
    passwd entry{};
    passwd* found = nullptr;
    char buffer[1024];
    if (getpwnam_r(kWebUser, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) return;
    // A group of -1 tells chown to leave the group as it is.
    if (chown(path, found->pw_uid, static_cast<gid_t>(-1)) != 0) {
        // Not fatal: the file keeps its owner.
    }
}

// The copy keeps the current file's owner and mode (without access for
// others), and appears whole under its name.
int CopyCurrentConfiguration()
{
    struct stat current{};
    if (stat(kCurrentConfigFile, &current) != 0) return -1;
    char temp[PATH_MAX];
    // The temporary name extends the final one, so both are in the same directory and the rename
    // below can replace the copy in one step.
    OsSnprintf(temp, sizeof temp, "%s.XXXXXX", kConfigCopyFile);
    int fd = mkostemp(temp, O_CLOEXEC);
    if (fd < 0) return -1;
    OsClose(fd);
    bool ok = CopyFile(kCurrentConfigFile, temp) >= 0;
    if (ok && chown(temp, current.st_uid, current.st_gid) != 0) {
        // Another owner cannot be given without privileges.
    }
    // The mode is set after the owner because chown may clear the set-ID bits. The mask 07770
    // drops the access of others: 0664 becomes 0660. When any step fails, the previous copy stays
    // and the temporary file is removed.
    ok = ok && chmod(temp, current.st_mode & 07770) == 0 && rename(temp, kConfigCopyFile) == 0;
    if (!ok) unlink(temp);
    return ok ? 0 : -1;
}

// Makes a requested network ID the active one, in the file and in the record alike. An empty text
// or "0" means that nothing is pending. The caller must hold the configuration-file lock, since
// both writes pass 0 for it.
void ApplyPendingNetworkId(GatewayConfiguration* record)
{
    const char* pending = record->sPendingNetworkId;
    if (pending[0] == '\0' || strcmp(pending, "0") == 0) return;
    fnLog(1, "Pending network ID change value detected at startup\n");
    fnLog(1, "Pending network ID value = %s\n", pending);

    char networkId[sizeof record->sNetworkId];
    if (strcmp(record->sNetworkIdType, "hex") == 0) {
        // The pending value is kept in decimal; the manager's ID of type hex is written in hex.
        uint32_t value = 0;
        // The limit 0xFFFFF is 1048575 in decimal and keeps the hex form to five digits at most. A
        // refused value is left in the file and in the record, so the next read meets it again.
        if (ConvertStringToValue(XML_VALUE_UINT32, pending, &value, 0, sizeof value) != 0 || value > 0xFFFFF) {
            fnLog(2, "\nERRLNM : Pending network ID value is not a decimal number; left pending\n");
            return;
        }
        // For example, a pending "1229" is stored as "4cd".
        OsSnprintf(networkId, sizeof networkId, "%x", value);
    } else {
        OsStrlcpy(networkId, sizeof networkId, pending);
    }
    // The new ID is stored before the pending one is cleared: a restart in
    // between applies the same change again instead of losing it.
    WriteConfigurationValue(kCurrentConfigFile, "NETWORKID", networkId, 0);
    WriteConfigurationValue(kCurrentConfigFile, "NETWORKIDPEND", "0", 0);
    OsStrlcpy(record->sNetworkId, sizeof record->sNetworkId, networkId);
    OsStrlcpy(record->sPendingNetworkId, sizeof record->sPendingNetworkId, "0");
}

// Hands the message to the registered writer as packed ASCII. A missing key sends nothing, whereas
// the text "0" stands for an empty message and sends 32 spaces.
void ParseMessage(xmlDocPtr doc)
{
    char text[kXmlValueBufferSize];
    if (!ReadText(doc, "GENERALCONF", "MESSAGE", text, sizeof text)) return;
    char field[33];
    // Packed ASCII takes six bits a character, so 32 characters fill exactly 24 bytes. Shorter
    // texts are padded with spaces to reach that length, and longer ones are cut.
    memset(field, ' ', 32);
    field[32] = '\0';
    if (strcmp(text, "0") != 0) memcpy(field, text, strnlen(text, 32));
    uint8_t packed[24] = {};
    PackAscii(field, packed, sizeof packed);
    if (GatewayIdentityWriter write = m_writeMessage.load()) write(packed, 0);
}

// Without a LONGTAG key the writer is not called, so whatever tag it was given before remains in
// force.
void ParseLongTag(xmlDocPtr doc)
{
    char text[kXmlValueBufferSize];
    if (!ReadText(doc, "GENERALCONF", "LONGTAG", text, sizeof text)) return;
    // The file holds the tag as UTF-8; HART carries it as 32 bytes of Latin-1.
    uint8_t tag[33] = {};
    XmlTextToLatin1(text, tag, 32);
    fnLog(1, "\nGateway Long Tag = %s \n", text);
    fnLog(1, "\nGateway Hart Cmd Long Tag = %s \n", text);
    if (GatewayIdentityWriter write = m_writeLongTag.load()) write(tag, 0);
}

// Reads the blocks HARTIPPORT1 onwards into hartIpPorts[0] onwards. A missing block, or a missing
// value within one, leaves the matching field alone, so a file with fewer ports is fine.
void ParseHartIpPorts(xmlDocPtr doc, GatewayConfiguration* record)
{
    xmlNodePtr protocol = XmlFindNodeByName(xmlDocGetRootElement(doc), "PROTOCOLCONF");
    if (protocol == nullptr) return;
    for (int i = 0; i < kNumHartIpPorts; ++i) {
        char name[16];
        OsSnprintf(name, sizeof name, "HARTIPPORT%d", i + 1);
        xmlNodePtr port = XmlFindNodeByName(protocol, name);
        if (port == nullptr) continue;
        HartIpPortConfig& config = record->hartIpPorts[i];
        uint16_t number = 0;
        if (XmlGetChildValue(doc, port, "PORT", XML_VALUE_UINT16, &number, sizeof number) == 0) config.nPort = number;
        uint8_t type = 0;
        // TYPE 0 means TCP and any other number UDP; the ports that AddMissingHartIpPorts creates
        // follow the same coding.
        if (XmlGetChildValue(doc, port, "TYPE", XML_VALUE_UINT8, &type, sizeof type) == 0) config.bTcp = type == 0;
        uint8_t enabled = 0;
        if (XmlGetChildValue(doc, port, "ENABLED", XML_VALUE_UINT8, &enabled, sizeof enabled) == 0)
            config.bEnabled = enabled == 1;
    }
}

// Adds section/key with value when the document lacks it; true when added.
bool AddKeyWhenMissing(xmlDocPtr doc, const char* section, const char* key, const char* value)
{
    // A key that is present keeps its value, even an empty one; only absence leads to an addition.
    if (XmlSectionHasKey(doc, section, key) != 0) return false;
    if (XmlAddChild(doc, section, key, value) != 0) return false;
    DebugLog(kDebugSectionCredentials, "Configuration upgrade: %s/%s added", section, key);
    return true;
}

// Takes the default file's firmware and hardware versions; true when changed.
bool SyncVersionKeys(xmlDocPtr current, xmlDocPtr defaults)
{
    bool changed = false;
    for (const char* key : {"FIRMWAREVERSION", "HARDWAREVERSION"}) {
        char currentValue[kXmlValueBufferSize];
        char defaultValue[kXmlValueBufferSize];
        // Versions are only compared when both files have the key; neither file gains one here.
        if (!ReadText(current, "GENERALDEVICEINFO", key, currentValue, sizeof currentValue)) continue;
        if (!ReadText(defaults, "GENERALDEVICEINFO", key, defaultValue, sizeof defaultValue)) continue;
        if (strcmp(currentValue, defaultValue) == 0) continue;
        if (XmlSetChildContent(current, "GENERALDEVICEINFO", key, defaultValue) == 0) {
            DebugLog(kDebugSectionCredentials, "Configuration upgrade: %s set to %s", key, defaultValue);
            changed = true;
        }
    }
    return changed;
}

// Credentials of a previous installation become the current ones and the
// current ones the requested change, so the manager user is moved over at
// log-in. true when both files were read (the old file has served).
bool CarryOverOldCredentials(xmlDocPtr current, bool* changed)
{
    SecretText<kCredentialSize> user, password, oldUser, oldPassword;
    // Both reads pass 0 because UpgradeConfigurationFiles holds the lock. They read the files on
    // disk, not the tree in current, whose changes are still unsaved.
    if (GetLoginCredentialsFromXmlConfigFile(0, 0, user.text, password.text, 0) != 0) return false;
    if (GetLoginCredentialsFromXmlConfigFile(0, 2, oldUser.text, oldPassword.text, 0) != 0) return false;
    // Equal pairs need no change, yet the old file counts as used and the caller may delete it.
    if (strcmp(user.text, oldUser.text) == 0 && strcmp(password.text, oldPassword.text) == 0) return true;
    DebugLog(kDebugSectionCredentials, "Configuration upgrade: credentials of user %s carried over, %s requested",
             oldUser.text, user.text);
    // If the old file holds user "a" and the current one "b", ADMINNAME becomes "a" and
    // ADMINNAMENEW "b", with the passwords moved alike. Each set is written before "&& ok", so
    // that it runs even after an earlier one failed; a failure makes the result false, and the old
    // file is then kept.
    bool ok = XmlSetChildContent(current, "USER", "ADMINNAME", oldUser.text) == 0;
    ok = XmlSetChildContent(current, "USER", "ADMINPASSWORD", oldPassword.text) == 0 && ok;
    ok = XmlSetChildContent(current, "USER", "ADMINNAMENEW", user.text) == 0 && ok;
    ok = XmlSetChildContent(current, "USER", "ADMINPASSWORDNEW", password.text) == 0 && ok;
    *changed = true;
    return ok;
}

}  // namespace

void RegisterGatewayIdentityWriters(GatewayIdentityWriter writeMessage, GatewayIdentityWriter writeLongTag)
{
    m_writeMessage.store(writeMessage);
    m_writeLongTag.store(writeLongTag);
}

GatewayConfiguration* GetGatewayConfigurationRecord()
{
    return &m_gatewayConfig;
}

// Puts every field back to its default. Run it before a repeated read, because parsing leaves
// fields without a key alone and appends to the join key.
int InitGatewayConfigMemory(GatewayConfiguration* record)
{
    if (record == nullptr) return -1;
    *record = GatewayConfiguration{};
    return 0;
}

// Modes 0 and 4 fill the record from the file. Any other mode still requires a readable file but
// works on the record as the caller passed it, with only the pending network ID applied. Returns
// -1 without touching the record when the lock or both files are unavailable.
int ReadGatewayConfiguration(int mode, GatewayConfiguration* record)
{
    if (record == nullptr) return -1;
    SemaphoreFileLock lock(kConfigLockFile);
    if (!lock.locked()) {
        fnLog(2, "\nERRLNM : Gateway configuration file lock not available in %s at line %d\n", __FILE__, __LINE__);
        return -1;
    }
    XmlDoc doc(XmlParseFile(kCurrentConfigFile));
    // The root is tested rather than the document, so that a file which parses to nothing also
    // falls back to the default file.
    if (doc.root() == nullptr) {
        doc.reset(XmlParseFile(kDefaultConfigFile));
        if (doc.root() != nullptr) fnLog(2, "\nERRLNM : Current configuration file unreadable, default file used\n");
    }
    if (doc.root() == nullptr) {
        fnLog(2, "\nERRLNM : Error parsing Gateway configuration files in %s at line %d\n", __FILE__, __LINE__);
        return -1;
    }
    if (mode == 0 || mode == 4) ParseGatewayConfiguration(doc.get(), record);
    ApplyPendingNetworkId(record);
    return 0;
}

// Takes over what the document holds, key by key; a missing key keeps the field's earlier value.
// It needs no lock of its own, since it works on a parsed tree, but it also reaches beyond the
// record: to the identity writers and the watchdog flag.
void ParseGatewayConfiguration(xmlDocPtr doc, GatewayConfiguration* record)
{
    if (doc == nullptr || record == nullptr) return;
    ReadByteInto(doc, "NETWORK", "GATEWAYPROFILE", &record->nGatewayProfile);
    char advertising[kXmlValueBufferSize];
    if (ReadText(doc, "NETWORK", "ADVERTISING", advertising, sizeof advertising)) {
        // The comparison is case-sensitive, so "on" counts as kAdvertisingOther.
        record->nAdvertising = strcmp(advertising, "ON") == 0    ? kAdvertisingOn
                               : strcmp(advertising, "OFF") == 0 ? kAdvertisingOff
                                                                 : kAdvertisingOther;
    }
    ReadByteInto(doc, "NETWORK", "ADVERTISINGTIME", &record->nAdvertisingTime);
    ReadText(doc, "NETWORK", "NETWORKIDPEND", record->sPendingNetworkId, sizeof record->sPendingNetworkId);
    ReadText(doc, "NETWORK", "NETWORKIDTYPE", record->sNetworkIdType, sizeof record->sNetworkIdType);
    ReadText(doc, "NETWORK", "NETWORKID", record->sNetworkId, sizeof record->sNetworkId);
    ReadText(doc, "NETWORK", "CHANNELBLACKLIST", record->sChannelBlacklist, sizeof record->sChannelBlacklist);
    ReadNumber(doc, "NETWORK", "STALEDATATIMERHH", XML_VALUE_UINT8, &record->nStaleDataTimerHours);
    ReadNumber(doc, "NETWORK", "STALEDATATIMERMM", XML_VALUE_UINT8, &record->nStaleDataTimerMinutes);
    ReadNumber(doc, "NETWORK", "STALEDATATIMERSS", XML_VALUE_UINT8, &record->nStaleDataTimerSeconds);
    ReadByteInto(doc, "NETWORK", "SECURITYMODE", &record->nSecurityMode);
    // The join key is spread over four keys and joined in this order: "0A1B" and "2C3D" give
    // "0A1B2C3D". A missing part is skipped without a gap. As parts are appended, sJoinKey has to
    // be empty at this point.
    for (const char* key : {"JOINKEY1", "JOINKEY2", "JOINKEY3", "JOINKEY4"}) {
        SecretText<sizeof record->sJoinKey> part;
        if (ReadText(doc, "NETWORK", key, part.text, sizeof part.text))
            OsStrcat(record->sJoinKey, sizeof record->sJoinKey, part.text);
    }
    ReadText(doc, "NETWORK", "MOTEMACADDRESS", record->sMoteMacAddress, sizeof record->sMoteMacAddress);
    ReadNumber(doc, "PROTOCOLCONF", "MODBUSPORT", XML_VALUE_UINT16, &record->nModbusPort);
    ReadNumber(doc, "PROTOCOLCONF", "POLLADDRESS", XML_VALUE_UINT8, &record->nPollAddress);
    ParseMessage(doc);
    ParseLongTag(doc);
    ParseHartIpPorts(doc, record);
    uint8_t watchdog = 0;
    if (ReadNumber(doc, "CONFIGURATION", "DNMWATCHDOG", XML_VALUE_UINT8, &watchdog))
        m_dnmWatchdogEnabled.store(watchdog == 1 ? 1 : 0);
    // Set last, and even when few keys were found; ComputeStaleDataTimer relies on it to tell a
    // parsed record from an untouched one.
    record->bRead = 1;
}

void ComputeStaleDataTimer()
{
    // Without a configuration the default stays: 0 would make all data stale for ever.
    if (m_gatewayConfig.bRead == 0) return;
    // A timer of 1 h 30 min 15 s gives 3600000 + 1800000 + 15000 = 5415000 ms. Call this again
    // after each read into the shared record, as the timeout does not follow the record by itself.
    m_staleDataTimeoutMs.store(uint64_t{m_gatewayConfig.nStaleDataTimerHours} * 3600000 +
                               uint64_t{m_gatewayConfig.nStaleDataTimerMinutes} * 60000 +
                               uint64_t{m_gatewayConfig.nStaleDataTimerSeconds} * 1000);
}

uint64_t GetStaleDataTimerMs()
{
    return m_staleDataTimeoutMs.load();
}

void SetStaleDataTimerMs(uint64_t ms)
{
    m_staleDataTimeoutMs.store(ms);
}

uint32_t GetDnmWatchdogEnabled()
{
    return m_dnmWatchdogEnabled.load();
}

void SetDnmWatchdogEnabled(uint32_t enabled)
{
    m_dnmWatchdogEnabled.store(enabled);
}

int GetModbusPort()
{
    return m_gatewayConfig.nModbusPort;
}

int GetNumberOfHartIpPorts()
{
    return kNumHartIpPorts;
}

// index counts from 0, so HARTIPPORT1 is index 0. The pointer leads into the shared record: the
// caller must not free it and sees later changes through it.
const HartIpPortConfig* GetHartIpPortConfig(int index)
{
    if (index < 0 || index >= kNumHartIpPorts) return nullptr;
    return &m_gatewayConfig.hartIpPorts[index];
}

uint8_t GetPollAddress()
{
    return m_gatewayConfig.nPollAddress;
}

// The text fields are arrays inside the record, so the caller gets their contents, the join key
// included, and later changes to the shared record do not reach them.
int CopyGatewayConfiguration(GatewayConfiguration* out)
{
    if (out == nullptr) return -1;
    *out = m_gatewayConfig;
    return 0;
}

// Sets every element named key in the file, whatever section it is in, since the path is "//KEY".
// Pass lock as 0 when the configuration-file lock is already held. A key that matches nothing
// still returns 0.
int WriteConfigurationValue(const char* file, const char* key, const char* value, int lock)
{
    if (file == nullptr || key == nullptr || value == nullptr || !IsValidConfigKey(key)) return -1;
    OptionalConfigLock guard(lock);
    if (!guard.ok()) return -1;
    char xpath[2 + kMaxKeyLength + 1];
    OsSnprintf(xpath, sizeof xpath, "//%s", key);
    // The copy is made before the update, so it holds the values from before this write. It is
    // always taken from the current file, even when file names another one, and its failure does
    // not stop the write.
    CopyCurrentConfiguration();
    GiveToWebUser(kCurrentConfigFile);
    GiveToWebUser(kConfigCopyFile);
    return UpdateXmlFileByXPath(file, xpath, value) == 0 ? 0 : -1;
}

// Takes no lock, so the caller must hold it across this whole read, change and save. Null
// arguments and an expression without matches return 0 with the file untouched.
int UpdateXmlFileByXPath(const char* file, const char* xpath, const char* value)
{
    if (file == nullptr || xpath == nullptr || value == nullptr) return 0;
    XmlDoc doc(XmlParseFile(file));
    if (doc.get() == nullptr) return -1;
    xmlXPathContextPtr context = xmlXPathNewContext(doc.get());
    if (context == nullptr) return -1;
    xmlXPathObjectPtr found = xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(xpath), context);
    if (found == nullptr) {
        xmlXPathFreeContext(context);
        return -1;
    }
    // Counted now because the node set is freed before the number is needed.
    int matched = found->nodesetval != nullptr ? found->nodesetval->nodeNr : 0;
    SetXPathNodesContent(found->nodesetval, value);
    xmlXPathFreeObject(found);
    xmlXPathFreeContext(context);
    // Nothing matched: the file stays byte for byte as it was.
    if (matched == 0) return 0;
    return XmlSaveDocument(doc.get(), file, 0, true);
}

void SetXPathNodesContent(xmlNodeSetPtr nodes, const char* value)
{
    if (nodes == nullptr || value == nullptr) return;
    // From the last node back, so that a node inside an earlier match is set
    // before that match replaces (and frees) it.
    for (int i = nodes->nodeNr - 1; i >= 0; --i) {
        xmlNodePtr node = nodes->nodeTab[i];
        if (node == nullptr) continue;
        XmlSetNodeText(node, value);
        // The entry is cleared because freeing the set later looks at its nodes, and setting an
        // outer match may have freed this one by then. Namespace entries are copies owned by the
        // set itself, so they must stay for it to free.
        if (node->type != XML_NAMESPACE_DECL) nodes->nodeTab[i] = nullptr;
    }
}

// Brings both files up to the present set of keys, and can run at each start because existing keys
// are kept. The lock is held to the end and covers AddMissingHartIpPorts, which takes none itself.
void UpgradeConfigurationFiles()
{
    SemaphoreFileLock lock(kConfigLockFile);
    if (!lock.locked()) return;
    XmlDoc current(XmlParseFile(kCurrentConfigFile));
    XmlDoc defaults(XmlParseFile(kDefaultConfigFile));
    if (current.root() != nullptr && defaults.root() != nullptr) {
        struct Addition {
            const char* section;
            const char* key;
            const char* value;
        };
        constexpr Addition kAdditions[] = {
            {.section = "NETWORK", .key = "BLACKLISTPEND", .value = ""},
            {.section = "CONFIGURATION", .key = "DNMWATCHDOG", .value = "1"},
            {.section = "NETWORK", .key = "NETWORKIDPEND", .value = "0"},
            {.section = "USER", .key = "ADMINNAMENEW", .value = "None"},
            {.section = "USER", .key = "ADMINPASSWORDNEW", .value = "None"},
        };
        bool currentChanged = false;
        bool defaultChanged = false;
        for (const Addition& a : kAdditions) {
            // The call stands left of "||" so that it runs even when the flag is already true; the
            // other way round, additions would stop after the first success.
            defaultChanged = AddKeyWhenMissing(defaults.get(), a.section, a.key, a.value) || defaultChanged;
            currentChanged = AddKeyWhenMissing(current.get(), a.section, a.key, a.value) || currentChanged;
        }
        currentChanged = SyncVersionKeys(current.get(), defaults.get()) || currentChanged;
        // Comes after the additions, so that ADMINNAMENEW and ADMINPASSWORDNEW are in the tree
        // when they are set.
        bool oldFileRead = CarryOverOldCredentials(current.get(), &currentChanged);

        bool currentSaved = !currentChanged || XmlSaveDocument(current.get(), kCurrentConfigFile, 1, true) == 0;
        if (defaultChanged) XmlSaveDocument(defaults.get(), kDefaultConfigFile, 1, true);
        // The old file goes only once what it gave is safely in the current file.
        if (oldFileRead && currentSaved) unlink(kConfigOldFile);
    }
    // Runs after the save because it parses the current file anew; an earlier call would have its
    // ports overwritten by the older tree.
    AddMissingHartIpPorts();
}

int AddMissingHartIpPorts()
{
    XmlDoc doc(XmlParseFile(kCurrentConfigFile));
    xmlNodePtr protocol = XmlFindNodeByName(doc.root(), "PROTOCOLCONF");
    if (protocol == nullptr) return -1;
    struct PortDefault {
        const char* name;
        const char* type;
    };
    constexpr PortDefault kPorts[] = {
        {.name = "HARTIPPORT3", .type = "1"},  // UDP
        {.name = "HARTIPPORT4", .type = "0"},  // TCP
    };
    bool added = false;
    for (const PortDefault& p : kPorts) {
        if (XmlSectionHasKey(doc.get(), "PROTOCOLCONF", p.name) != 0) continue;
        xmlNodePtr port = xmlNewTextChild(protocol, nullptr, reinterpret_cast<const xmlChar*>(p.name), nullptr);
        // Leaving here drops the ports added so far, as the tree is discarded unsaved and the file
        // stays as it was.
        if (port == nullptr) return -1;
        xmlNewTextChild(port, nullptr, reinterpret_cast<const xmlChar*>("ENABLED"),
                        reinterpret_cast<const xmlChar*>("1"));
        xmlNewTextChild(port, nullptr, reinterpret_cast<const xmlChar*>("TYPE"),
                        reinterpret_cast<const xmlChar*>(p.type));
        xmlNewTextChild(port, nullptr, reinterpret_cast<const xmlChar*>("PORT"),
                        reinterpret_cast<const xmlChar*>(kExtraHartIpPort));
        added = true;
    }
    if (!added) return 0;
    return XmlSaveDocument(doc.get(), kCurrentConfigFile, 1, true);
}

// Changes one field of port 1 or 2 in the given record only; other names and unknown field codes
// are ignored. Text without a leading number counts as 0, which for code 20 selects TCP and for
// code 21 disables the port.
void UpdateHartIpPortField(const char* name, const char* valueText, GatewayConfiguration* record, int fieldCode)
{
    if (name == nullptr || valueText == nullptr || record == nullptr) return;
    int index = strcmp(name, "HARTIPPORT1") == 0 ? 0 : strcmp(name, "HARTIPPORT2") == 0 ? 1 : -1;
    if (index < 0) return;
    long value = strtol(valueText, nullptr, 10);
    HartIpPortConfig& port = record->hartIpPorts[index];
    switch (fieldCode) {
    case 22: port.nPort = static_cast<uint16_t>(value); break;
    case 20: port.bTcp = value < 1 ? 1 : 0; break;
    case 21: port.bEnabled = value > 0 ? 1 : 0; break;
    default: break;
    }
}

// which selects the active pair (0) or the requested one (1); file selects the current (0),
// default (1) or old (2) file. user and password must each have room for kCredentialSize
// characters. Returns 0 on success, and -1 for any other selector, a missing lock or an incomplete
// pair.
int GetLoginCredentialsFromXmlConfigFile(int which, int file, char* user, char* password, int lock)
{
    constexpr const char* kName = "GetLoginCredentialsFromXmlConfigFile";
    DebugLog(kDebugSectionCredentials, "START of %s", kName);
    int result = -1;
    const char* path = file == 0 ? kCurrentConfigFile : file == 1 ? kDefaultConfigFile : file == 2 ? kConfigOldFile : nullptr;
    if (user != nullptr && password != nullptr && path != nullptr && (which == 0 || which == 1) &&
        (file != 2 || OsAccess(kConfigOldFile, F_OK) == 0)) {
        OptionalConfigLock guard(lock);
        XmlDoc doc(guard.ok() ? XmlParseFile(path) : nullptr);
        if (doc.get() != nullptr) {
            const char* nameKey = which == 0 ? "ADMINNAME" : "ADMINNAMENEW";
            const char* passwordKey = which == 0 ? "ADMINPASSWORD" : "ADMINPASSWORDNEW";
            SecretText<kCredentialSize> name, secret;
            bool nameRead = ReadText(doc.get(), "USER", nameKey, name.text, sizeof name.text);
            if (!nameRead) {
                DebugLog(kDebugSectionCredentials, which == 0 ? "Parsing of OLD admin name failed"
                                                              : "Parsing of NEW admin name failed");
            }
            bool secretRead = nameRead && ReadText(doc.get(), "USER", passwordKey, secret.text, sizeof secret.text);
            if (nameRead && !secretRead) {
                DebugLog(kDebugSectionCredentials, which == 0 ? "Parsing of OLD admin password failed"
                                                              : "Parsing of NEW admin password failed");
            }
            if (secretRead) {
                DebugLog(kDebugSectionCredentials, "New login values found in XML file");
                DebugLog(kDebugSectionCredentials, "User name = %s", name.text);
                // Filled only once both values were read, so a failure never leaves a new name
                // beside an old password.
                OsStrlcpy(user, kCredentialSize, name.text);
                OsStrlcpy(password, kCredentialSize, secret.text);
                result = 0;
            }
        }
    }
    DebugLog(kDebugSectionCredentials, "END of %s, result is %d", kName, result);
    return result;
}

// Returns 1 with the file's first line in buffer, or 0 with buffer unchanged when the file is
// missing or that line is empty. Any which other than 1 means the second interface.
int ReadEthMacAddressFile(int which, char* buffer, size_t capacity)
{
    if (buffer == nullptr || capacity == 0) return 0;
    FILE* file = OsFopen(which == 1 ? kEth0MacAddressFile : kEth1MacAddressFile, "r");
    if (file == nullptr) return 0;
    // fgets keeps one byte for the terminator, so at most 24 characters are taken.
    char line[25] = {};
    bool read = fgets(line, sizeof line, file) != nullptr;
    fclose(file);
    if (!read) return 0;
    line[strcspn(line, "\r\n")] = '\0';
    if (line[0] == '\0') return 0;
    OsStrlcpy(buffer, capacity, line);
    return 1;
}

// Gives the last three bytes of the LAN MAC address; out is written only after the whole text has
// passed the checks.
int GetLanMacAddressBytes(uint8_t out[3])
{
    if (out == nullptr) return -1;
    ConfigRequest request{};
    OsStrlcpy(request.section, sizeof request.section, "GENERALDEVICEINFO");
    OsStrlcpy(request.key, sizeof request.key, "LANMACADDRESS");
    if (ReadConfigValues(&request, 1) != 0) return -1;
    // Six hex pairs joined by colons; anything else would put garbage into
    // the gateway's identity answer.
    const char* text = request.value;
    // Six pairs and five colons make 17 characters; the check also keeps the indexing below inside
    // the text.
    if (strlen(text) < 17) return -1;
    for (int pair = 0; pair < 6; ++pair) {
        if (!isxdigit(static_cast<unsigned char>(text[pair * 3])) ||
            !isxdigit(static_cast<unsigned char>(text[pair * 3 + 1])))
            return -1;
        if (pair < 5 && text[pair * 3 + 2] != ':') return -1;
    }
    for (int i = 0; i < 3; ++i) {
        // The fourth pair starts at character 9: "00:11:22:AA:BB:CC" gives 0xAA, 0xBB and 0xCC.
        const char* digits = text + 9 + i * 3;
        out[i] = static_cast<uint8_t>(fnChar2Hex(digits[0]) << 4 | fnChar2Hex(digits[1]));
    }
    return 0;
}
