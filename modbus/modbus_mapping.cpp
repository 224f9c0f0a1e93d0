/*
 * Turns XML mapping files into sorted tables of register entries and serves reads of unit 254 from
 * the table in use. A file is parsed and fully checked into a staging table first; only then is
 * ModbusTx asked to pause, the staged entries copied over the live table and ModbusTx released. A
 * request passes twice: the handler checks coverage and data age and posts an item, and the
 * registers are filled in when the reply is built, with the range checked again. Allocation comes
 * first, then the restore from configuration; until a type is selected, range lookups end in an
 * illegal address.
 */
#include "modbus/modbus_mapping.h"

#include <fcntl.h>
#include <libxml/parser.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "config/gateway_config.h"
#include "core/bytes.h"
#include "core/log.h"
#include "core/os.h"
#include "core/pool.h"
#include "core/queue.h"
#include "core/xml.h"
#include "devicedb/cmddata.h"
#include "devicedb/lookup.h"
#include "modbus/modbus.h"
#include "modbus/modbus_automap_order.h"
#include "modbus/modbus_handler.h"

namespace {

constexpr int kDebugMapRebuild = 22;
constexpr int kDebugMapUpdate = 25;
constexpr uint32_t kUpdatePollMs = 10;
// One slot for each register from 40000 to 50000, both ends included, hence the + 1.
constexpr size_t kOccupancySize = kModbusMappingLastRegister - kModbusMappingFirstRegister + 1;  // 10001
// This length also acts as a marker: FindIndex and CoverRange let a read begin or end inside an
// entry only when it has exactly this many registers. Another field given 8 registers would become
// divisible in the same way.
constexpr uint8_t kVariableCodesRegisters = 8;
constexpr uint16_t kCmdVariableCodes = 9;
constexpr uint16_t kCmdDeviceVariables = 33;
// libxml2 options for files a web-interface user supplies: no blank nodes, no
// network, and neither entity substitution nor DTD loading.
constexpr int kMappingParseOptions = XML_PARSE_NOBLANKS | XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

// One XML element name with the register count, HART command and getter that its entries receive.
// The file itself supplies only the starting register, so lengths cannot be altered by a mapping
// file.
struct MappingField {
    const char* name;
    uint8_t registers;
    uint16_t command;
    MbGetValueFunc value;
};

// No gateway field depends on a HART command, so these entries skip the device and age tests and
// their getters are called with a null data pointer.
constexpr std::array<MappingField, kModbusMappingGatewayFields> kGatewayFields{{
    {.name = "Time", .registers = 2, .command = kMbNoCommand, .value = GetGwTime},
    {.name = "Data_Age", .registers = 1, .command = kMbNoCommand, .value = GetGwDataAge},
    {.name = "Status", .registers = 1, .command = kMbNoCommand, .value = GetGwStatus},
    {.name = "WiHARTDeviceCnt", .registers = 1, .command = kMbNoCommand, .value = GetGwWiHartDeviceCnt},
    {.name = "TotalDeviceCnt", .registers = 1, .command = kMbNoCommand, .value = GetGwTotalDeviceCnt},
    {.name = "LiveDeviceCnt", .registers = 1, .command = kMbNoCommand, .value = GetGwLiveDeviceCnt},
}};

// Position of LongTag in kSlaveFields. BuildSlaveNode reads that element separately and skips this
// index among the registers, so the constant has to follow if the table is reordered.
constexpr size_t kLongTagField = 0;
// LongTag names the device and occupies no registers; its null getter is never called because no
// entry is made from it. The command of the other rows decides which stored answer is tested for
// age and handed to the getter.
constexpr std::array<MappingField, kModbusMappingSlaveFields> kSlaveFields{{
    {.name = "LongTag", .registers = 0, .command = 0, .value = nullptr},
    {.name = "LoopCurrent", .registers = 2, .command = 3, .value = GetDevLoopCurrent},
    {.name = "PV", .registers = 2, .command = 3, .value = GetDevPV},
    {.name = "SV", .registers = 2, .command = 3, .value = GetDevSV},
    {.name = "TV", .registers = 2, .command = 3, .value = GetDevTV},
    {.name = "QV", .registers = 2, .command = 3, .value = GetDevQV},
    {.name = "PVStale", .registers = 1, .command = kMbNoCommand, .value = GetDevPVAge},
    {.name = "SVStale", .registers = 1, .command = kMbNoCommand, .value = GetDevSVAge},
    {.name = "TVStale", .registers = 1, .command = kMbNoCommand, .value = GetDevTVAge},
    {.name = "QVStale", .registers = 1, .command = kMbNoCommand, .value = GetDevQVAge},
    {.name = "DevStatus", .registers = 1, .command = kMbNoCommand, .value = GetDevStatus},
    {.name = "BattLife", .registers = 2, .command = kMbNoCommand, .value = GetDevBattLife},
    {.name = "DevVariableCodes", .registers = kVariableCodesRegisters, .command = kMbVariableCodes,
     .value = GetDevVariableCodes},
    {.name = "ExtDevStatus", .registers = 1, .command = 48, .value = GetDevExtStatus},
    {.name = "CommStatus", .registers = 1, .command = kMbNoCommand, .value = GetDevCommStatus},
    {.name = "NumWiHartNeighbors", .registers = 1, .command = kMbNoCommand, .value = GetDevNumNeighbors},
}};
static_assert(kModbusMappingSlaveFields <= 32 && kModbusMappingGatewayFields <= 32, "fields seen are kept in a bit set");

// One entry table; entries sorted by StartingAddress, never overlapping.
struct MappingTable {
    std::unique_ptr<ModbusMappingEntry[]> entries;
    uint16_t count = 0;
};

// The automatic table, the custom table and the staging table a file is built
// into before it replaces one of them. The mutex guards the tables and the
// current selection; ModbusRx and ModbusTx copy entries out under it and read
// values without it, so it is never held together with another lock.
OsMutex m_mappingMutex = PTHREAD_MUTEX_INITIALIZER;
// Index 0 is the automatic table and index 1 the custom one, as TableIndexOf maps them. Both stay
// loaded, so that a switch only changes the selection.
MappingTable m_tables[2];
// Shared by every build that stores entries. Its contents count only up to the number returned by
// the build that filled it; leftovers of an earlier, longer build may follow.
std::unique_ptr<ModbusMappingEntry[]> m_staging;
// Atomic because the type is also tested without the mutex. Code that goes on to use a table reads
// it through CurrentTableLocked, so that selection and table belong together.
std::atomic<int32_t> m_currentType{MB_MAP_NONE};  // m_eCurrentModbusMapType

std::atomic<uint32_t> m_updatePending{0};    // ModbusMapUpdatePending
// Becomes 1 through SetModbusMappingProceedFlag once the pause is granted, and is set back to 0 at
// the start and end of each update.
std::atomic<uint32_t> m_proceed{0};          // ModbusMapProceed
// RebuildAutoModbusMapping does nothing unless this is 1, and leaves it at 1 when it has to
// postpone the work until a pause.
std::atomic<uint32_t> m_rebuildRequested{0}; // AutoModbusMapRebuildRequested
std::atomic<uint32_t> m_switchingToAuto{0};  // SwitchingToAutoModbusMapping
std::atomic<uint32_t> m_updateWaitMs{kModbusMappingUpdateWaitMs};

// MB_MAP_NEW shares the custom table, because an accepted upload becomes the custom mapping.
int TableIndexOf(ModbusMapType type) { return type == MB_MAP_AUTOMATIC ? 0 : 1; }
// The null result for a type without a file doubles as the validity test of BuildFromFile and
// ProcessNewModbusXmlMappingFile.
const char* FileOf(ModbusMapType type)
{
    switch (type) {
    case MB_MAP_AUTOMATIC: return kDefaultModbusMapFile;
    case MB_MAP_CUSTOM: return kCustomModbusMapFile;
    case MB_MAP_NEW: return kNewModbusMapFile;
    default: return nullptr;
    }
}

// ---- Building a table from a document ------------------------------------------

struct MappingBuild {
    ModbusMappingEntry* entries = nullptr;  // none: check only
    uint16_t count = 0;
    // One byte per register, index 0 being register 40000. It is kept apart from the entries so
    // that overlaps are found in check-only builds and for slots without a tag, neither of which
    // stores entries.
    std::array<uint8_t, kOccupancySize> occupied{};
    // Tags of the slaves met so far, each with room for a terminator, kept to refuse a second
    // element for the same device.
    char tags[kModbusMappingMaxTags][kModbusMappingTagSize + 1]{};
    int tagCount = 0;
    bool gatewaySeen = false;
};

// The comparison is case-sensitive and accepts elements only, so text and comment nodes can be
// passed in without a test beforehand.
bool NameIs(const xmlNode* node, const char* name)
{
    return node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

// The element's text, trimmed of white space, into out (capacity bytes). false when it does not fit.
bool ReadNodeText(xmlNode* node, char* out, size_t capacity)
{
    // libxml2 returns an allocated copy holding the text of all descendants, which has to be
    // released with xmlFree on the way out.
    xmlChar* content = xmlNodeGetContent(node);
    if (content == nullptr) {
        out[0] = '\0';
        return true;
    }
    const char* text = reinterpret_cast<const char*>(content);
    size_t begin = 0;
    size_t end = strlen(text);
    while (begin < end && isspace(static_cast<unsigned char>(text[begin])) != 0) ++begin;
    while (end > begin && isspace(static_cast<unsigned char>(text[end - 1])) != 0) --end;
    // Strictly less, since the terminator needs a byte too: a buffer of 33 bytes takes a text of
    // at most 32. When the text does not fit, out is left untouched.
    const bool fits = end - begin < capacity;
    if (fits) {
        std::memcpy(out, text + begin, end - begin);
        out[end - begin] = '\0';
    }
    xmlFree(content);
    return fits;
}

// A register text, decimal or "0x" hexadecimal, read wide so that nothing wraps into range.
bool ParseRegister(xmlNode* node, uint32_t* reg)
{
    // Up to 23 characters after trimming; a longer text is refused instead of being cut to a
    // different number.
    char text[24];
    if (!ReadNodeText(node, text, sizeof text) || text[0] == '\0') return false;
    const bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    uint32_t value = 0;
    if (ConvertStringToValue(XML_VALUE_UINT32, text, &value, hex ? 1 : 0, sizeof value) != 0) return false;
    *reg = value;
    return true;
}

// Bisection: index of the entry at reg (or an 8-register entry holding it), or the insertion place.
uint32_t FindIndex(const ModbusMappingEntry* entries, uint16_t count, uint16_t reg, bool* found)
{
    uint32_t low = 0;
    uint32_t high = count;
    *found = false;
    while (low < high) {
        const uint32_t mid = low + (high - low) / 2;
        const ModbusMappingEntry& e = entries[mid];
        // Shorter entries match only at their first register. With entries at 40000 (2 registers),
        // 40002 (8) and 40010 (1), register 40005 finds index 1, whereas 40001 lies inside the
        // first entry and is not found; the search then returns 1, the place where it would be
        // inserted.
        const bool contains = reg >= e.StartingAddress &&
                              (reg == e.StartingAddress ||
                               (e.NumberOfRegs == kVariableCodesRegisters && reg < e.StartingAddress + e.NumberOfRegs));
        if (contains) {
            *found = true;
            return mid;
        }
        if (e.StartingAddress < reg)
            low = mid + 1;
        else
            high = mid;
    }
    return low;
}

// Adds the entry at its sorted place, or only counts it when the build has no array. The limit
// applies in both cases, so a check refuses the same oversized file as a real build. A false
// result abandons the whole build.
bool InsertEntry(MappingBuild& build, const ModbusMappingEntry& entry)
{
    if (build.count >= kModbusMappingEntries) return false;
    if (build.entries != nullptr) {
        bool found = false;
        const uint32_t at = FindIndex(build.entries, build.count, entry.StartingAddress, &found);
        if (found) return false;
        // Moves the tail up by one entry. The count test above guarantees the free place at the
        // end, and memmove is needed because the two ranges overlap.
        std::memmove(&build.entries[at + 1], &build.entries[at], (build.count - at) * sizeof(ModbusMappingEntry));
        build.entries[at] = entry;
    }
    ++build.count;
    return true;
}

// Marks the field's registers; false when one lies outside 40000..50000 or is taken.
bool MarkRegisters(MappingBuild& build, uint32_t reg, uint8_t registers)
{
    // Compared without adding, so that no register near 2^32 wraps into range.
    if (reg < kModbusMappingFirstRegister || reg > kModbusMappingLastRegister ||
        kModbusMappingLastRegister - reg < registers - 1u)
        return false;
    // For example, register 50000 with one register passes the range test, as 0 is not below 0,
    // and gives index 10000, the last slot. With two registers 0 is below 1, and the field has
    // already been refused.
    const uint32_t first = reg - kModbusMappingFirstRegister;
    for (uint32_t i = first; i < first + registers; ++i)
        if (build.occupied[i] != 0) return false;
    // Marking waits until the whole span has proved free, so a refused field leaves no marks
    // behind.
    for (uint32_t i = first; i < first + registers; ++i) build.occupied[i] = 1;
    return true;
}

// Gives the position of the node's name in the table, or -1 for text, comments and unknown
// elements, which the callers skip. The position also serves as the bit number in their set of
// fields seen.
template <size_t N>
int FieldIndex(const std::array<MappingField, N>& fields, const xmlNode* node)
{
    for (size_t i = 0; i < N; ++i)
        if (NameIs(node, fields[i].name)) return static_cast<int>(i);
    return -1;
}

// The register must already have passed MarkRegisters, which keeps the narrowing to 16 bits exact.
// For a device SlaveId stays 0: the unit is looked up from the long tag at each request, so the
// table does not depend on the current numbering.
ModbusMappingEntry MakeEntry(const MappingField& field, uint32_t reg, const char* tag, bool gateway)
{
    ModbusMappingEntry e{};
    e.StartingAddress = static_cast<uint16_t>(reg);
    e.NumberOfRegs = field.registers;
    // A tag of full length is stored without a terminator. Whoever reads it as a string first
    // copies it into a zeroed buffer one byte larger.
    if (tag != nullptr) std::memcpy(e.DeviceLongTag, tag, strnlen(tag, kModbusMappingTagSize));
    e.CmdIdName = field.command;
    e.IsGatewayValue = gateway ? 1 : 0;
    e.GetValue = field.value;
    e.SlaveId = gateway ? kModbusGatewayUnitId : 0;
    return e;
}

// Builds the entries of the gateway element. Unknown children are skipped, but a repeated field, a
// bad register or an overlap refuses the file, and so does an element without a single known
// field.
bool BuildGatewayNode(MappingBuild& build, xmlNode* node)
{
    uint32_t seen = 0;
    int fields = 0;
    for (xmlNode* child = node->children; child != nullptr; child = child->next) {
        const int f = FieldIndex(kGatewayFields, child);
        if (f < 0) continue;
        uint32_t reg = 0;
        if ((seen & (1u << f)) != 0 || !ParseRegister(child, &reg)) return false;
        seen |= 1u << f;
        if (!MarkRegisters(build, reg, kGatewayFields[f].registers)) return false;
        if (!InsertEntry(build, MakeEntry(kGatewayFields[f], reg, nullptr, true))) return false;
        ++fields;
    }
    return fields > 0;
}

// Works in two passes over the children, because each entry carries the tag and the tag has to be
// known before the first entry is made.
bool BuildSlaveNode(MappingBuild& build, xmlNode* node, ModbusMapType type)
{
    char tag[kModbusMappingTagSize + 1] = {};
    bool haveTag = false;
    // The tag first: it may follow the fields it names.
    for (xmlNode* child = node->children; child != nullptr; child = child->next) {
        if (!NameIs(child, kSlaveFields[kLongTagField].name)) continue;
        if (haveTag || !ReadNodeText(child, tag, sizeof tag)) return false;  // repeated, or over 32 bytes
        haveTag = true;
    }
    // An empty or blank LongTag counts as no tag: a free slot in the automatic file, an error in
    // any other type.
    if (haveTag && tag[0] == '\0') haveTag = false;
    // A free slot of the automatic file has no tag: its registers are checked but serve nothing.
    if (!haveTag && type != MB_MAP_AUTOMATIC) return false;
    if (haveTag) {
        // Two elements with one tag would split a device's registers between them, so the second
        // refuses the file. Only slaves with a tag use up places in this list.
        for (int i = 0; i < build.tagCount; ++i)
            if (strncmp(build.tags[i], tag, kModbusMappingTagSize) == 0) return false;
        if (build.tagCount >= kModbusMappingMaxTags) return false;
        std::memcpy(build.tags[build.tagCount++], tag, sizeof tag);
    }
    uint32_t seen = 0;
    int fields = 0;
    // A slot without a tag still has its registers parsed and marked, so an overlap with it is
    // detected, and its fields count towards the result below, but it adds no entry.
    for (xmlNode* child = node->children; child != nullptr; child = child->next) {
        const int f = FieldIndex(kSlaveFields, child);
        if (f < 0 || static_cast<size_t>(f) == kLongTagField) continue;
        uint32_t reg = 0;
        if ((seen & (1u << f)) != 0 || !ParseRegister(child, &reg)) return false;
        seen |= 1u << f;
        if (!MarkRegisters(build, reg, kSlaveFields[f].registers)) return false;
        if (haveTag && !InsertEntry(build, MakeEntry(kSlaveFields[f], reg, tag, false))) return false;
        ++fields;
    }
    return fields > 0;
}

// Nodes that may stand between the elements under the root without meaning: comments, processing
// instructions and blank text. Other stray text there refuses the file.
bool IsIgnorable(const xmlNode* node)
{
    return node->type == XML_COMMENT_NODE || node->type == XML_PI_NODE ||
           (node->type == XML_TEXT_NODE && xmlIsBlankNode(const_cast<xmlNode*>(node)) != 0);
}

// Accepts at most one Gateway and any number of Slave elements under a root of any name. Unlike
// unknown fields inside those two, an unknown element at this level refuses the document. On
// failure the build may be partly filled and must be discarded.
bool BuildFromDocument(xmlDocPtr doc, ModbusMapType type, MappingBuild& build)
{
    xmlNode* root = xmlDocGetRootElement(doc);
    if (root == nullptr) return false;
    for (xmlNode* child = root->children; child != nullptr; child = child->next) {
        if (IsIgnorable(child)) continue;
        if (NameIs(child, "Gateway")) {
            if (build.gatewaySeen || !BuildGatewayNode(build, child)) return false;
            build.gatewaySeen = true;
        } else if (NameIs(child, "Slave")) {
            if (!BuildSlaveNode(build, child, type)) return false;
        } else {
            return false;
        }
    }
    // A document that yields no entries is refused even if well formed, for instance an automatic
    // file made up of free slots alone.
    return build.count > 0;
}

struct DocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocFree>;

DocPtr ParseMapping(const char* buffer, size_t size)
{
    // The size limit comes before the parser, and the conversion to int relies on it. An empty
    // vector from ReadMappingFile ends here too, so a missing file and an empty one fail alike.
    if (buffer == nullptr || size == 0 || size > kModbusMappingMaxFileBytes) return nullptr;
    DocPtr doc(xmlReadMemory(buffer, static_cast<int>(size), nullptr, nullptr, kMappingParseOptions));
    // Entities can be declared only in a DTD; a mapping file has no use for one.
    if (doc != nullptr && (doc->intSubset != nullptr || doc->extSubset != nullptr)) return nullptr;
    return doc;
}

// The whole file, at most kModbusMappingMaxFileBytes; empty when missing or larger.
std::vector<char> ReadMappingFile(const char* path)
{
    std::vector<char> data;
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, and
    // O_CLOEXEC keeps the descriptor out of programs started meanwhile.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return data;
    struct stat st{};
    // Only a regular, non-empty file within the limit is read; for anything else the vector stays
    // empty, which the caller takes as a failure.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
        static_cast<uint64_t>(st.st_size) <= kModbusMappingMaxFileBytes) {
        data.resize(static_cast<size_t>(st.st_size) + 1);
        size_t have = 0;
        while (have < data.size()) {
            const ssize_t n = read(fd, data.data() + have, data.size() - have);
            // A signal may interrupt the read before any data arrives; that is neither an error
            // nor the end of the file.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            have += static_cast<size_t>(n);
        }
        // One byte more than the size was asked for: a file that grew meanwhile is refused.
        data.resize(have <= kModbusMappingMaxFileBytes ? have : 0);
    }
    close(fd);
    return data;
}

// Parses and checks the type's file; with staging, builds its entries there.
int BuildFromFile(ModbusMapType type, ModbusMappingEntry* staging, uint16_t* count)
{
    const char* path = FileOf(type);
    if (path == nullptr) return -1;
    const std::vector<char> data = ReadMappingFile(path);
    DocPtr doc = ParseMapping(data.data(), data.size());
    if (doc == nullptr) return -1;
    // On the heap because the register map alone takes 10001 bytes and the tags come on top, which
    // is a lot for a thread's stack.
    auto build = std::make_unique<MappingBuild>();
    build->entries = staging;
    if (!BuildFromDocument(doc.get(), type, *build)) return -1;
    *count = build->count;
    return 0;
}

// ---- The update handshake with ModbusTx ----------------------------------------------

enum class MapUpdateState {
    MAP_UPDATE_START,           // pause requested from ModbusTx
    MAP_UPDATE_WAIT_TO_UPDATE,  // waiting for ModbusTx to take the pause
    MAP_UPDATE_OKAY_TO_UPDATE,  // the tables may change
    MAP_UPDATE_COMPLETE,        // ModbusTx resumes
};

// Control items go to ModbusTx without the duplicate rule, retried until taken or the deadline.
bool PostControlItem(QueueStatus status, uint64_t deadlineMs)
{
    for (;;) {
        QueueItem item;
        QueueItemInit(&item, QUEUE_CLIENT_MODBUS, kClientSocketNone, kModbusGatewayUnitId, status, nullptr, nullptr,
                      kHartCmdNone, nullptr);
        // Tried before the deadline is looked at, so even an expired deadline allows one attempt.
        // The item is built anew in each round and carries no request.
        if (EnqueueItemToModbusTx(item) == 1) return true;
        if (GetMonotonicMs() >= deadlineMs) return false;
        SleepMs(kUpdatePollMs);
    }
}

// Runs change() while ModbusTx answers busy (when a pause is needed). The
// result of change(), or -1 when ModbusTx did not pause in time.
template <typename Change>
int RunMappingUpdate(bool needPause, Change change)
{
    // The normal path is start, wait, update, complete. Without a pause the wait is skipped and no
    // release is posted. If the post is refused or the wait times out, the path leads straight to
    // complete, change() never runs and the result stays -1.
    MapUpdateState state = MapUpdateState::MAP_UPDATE_START;
    bool posted = false;
    int result = -1;
    uint64_t deadline = 0;
    for (;;) {
        switch (state) {
        case MapUpdateState::MAP_UPDATE_START:
            DebugLog(kDebugMapUpdate, "%s", "\nSTATE = MAP_UPDATE_START\n");
            m_updatePending = 1;
            // Cleared before the pause is posted: a 1 left from earlier would pass for the new
            // answer, and clearing it afterwards could wipe out an answer already given.
            m_proceed = 0;
            if (!needPause) {
                state = MapUpdateState::MAP_UPDATE_OKAY_TO_UPDATE;
                break;
            }
            // One deadline covers both posting the pause and waiting for it, so a slow queue
            // shortens the wait. The release further down gets a new deadline of its own.
            deadline = GetDeadlineMs(m_updateWaitMs.load());
            posted = PostControlItem(QUEUE_STATUS_MB_MAP_UPDATE_PENDING, deadline);
            state = posted ? MapUpdateState::MAP_UPDATE_WAIT_TO_UPDATE : MapUpdateState::MAP_UPDATE_COMPLETE;
            if (!posted) fnLog(2, "%s", "\nModbus mapping update: the Modbus Tx queue refused the pause\n");
            break;
        case MapUpdateState::MAP_UPDATE_WAIT_TO_UPDATE:
            DebugLog(kDebugMapUpdate, "%s", "\nSTATE = MAP_UPDATE_WAIT_TO_UPDATE\n");
            while (m_proceed.load() != 1 && GetMonotonicMs() < deadline) SleepMs(kUpdatePollMs);
            if (m_proceed.load() == 1) {
                DebugLog(kDebugMapUpdate, "%s", "\nFlag set to proceed with mapping update\n");
                state = MapUpdateState::MAP_UPDATE_OKAY_TO_UPDATE;
            } else {
                fnLog(2, "%s", "\nModbus mapping update: Modbus Tx did not pause in time\n");
                state = MapUpdateState::MAP_UPDATE_COMPLETE;
            }
            break;
        case MapUpdateState::MAP_UPDATE_OKAY_TO_UPDATE:
            DebugLog(kDebugMapUpdate, "%s", "\nSTATE = MAP_UPDATE_OKAY_TO_UPDATE\n");
            result = change();
            state = MapUpdateState::MAP_UPDATE_COMPLETE;
            break;
        case MapUpdateState::MAP_UPDATE_COMPLETE:
            DebugLog(kDebugMapUpdate, "%s", "\nSTATE = MAP_UPDATE_COMPLETE\n");
            // The flags drop before the release is posted, and on the failure paths as well, so
            // the next update starts from a clean state.
            m_updatePending = 0;
            m_proceed = 0;
            // A taken pause is always released, or ModbusTx would answer busy for good.
            if (posted && !PostControlItem(QUEUE_STATUS_MB_MAP_UPDATE_COMPLETE, GetDeadlineMs(m_updateWaitMs.load())))
                fnLog(2, "%s", "\nModbus mapping update: the Modbus Tx queue refused the release\n");
            return result;
        }
    }
}

int WriteRegConfigMode(const char* value)
{
    // The lock file is held until the return, across the whole rewrite of the configuration. When
    // the lock cannot be had, nothing is written.
    SemaphoreFileLock lock(kConfigLockFile);
    if (!lock.locked()) return -1;
    return WriteConfigurationValue(kCurrentConfigFile, "REGCONFIGMODE", value, 0);
}

// Copies the staged entries into the type's table (mutex held by the caller).
void CommitStagingLocked(ModbusMapType type, uint16_t count)
{
    MappingTable& table = m_tables[TableIndexOf(type)];
    // Clears the full capacity first, so that a shorter mapping leaves no entries of the longer
    // one before it beyond the new count. InsertEntry has kept count within that capacity.
    std::memset(table.entries.get(), 0, sizeof(ModbusMappingEntry) * kModbusMappingEntries);
    std::memcpy(table.entries.get(), m_staging.get(), sizeof(ModbusMappingEntry) * count);
    table.count = count;
}

// ---- Serving requests ------------------------------------------------------------

// The covered entries of a read, copied out of the current table.
struct CoveredEntries {
    // Cannot overflow: every covered entry accounts for at least one requested register, and
    // CoverRange refuses larger requests before it copies anything.
    ModbusMappingEntry entries[kMbMaxReadRegisters];
    uint32_t count = 0;
};

// Null when no type is selected or the selected table is missing or empty. The pointer is good
// only while the mutex is held, since an update may replace the contents afterwards.
const MappingTable* CurrentTableLocked()
{
    const int32_t type = m_currentType.load();
    if (type != MB_MAP_AUTOMATIC && type != MB_MAP_CUSTOM) return nullptr;
    const MappingTable& table = m_tables[TableIndexOf(static_cast<ModbusMapType>(type))];
    return table.entries != nullptr && table.count > 0 ? &table : nullptr;
}

// 0 with the covered entries, or the QueueStatus of the refusal.
uint32_t CoverRange(uint16_t start, uint16_t count, CoveredEntries* out, uint32_t* firstIndex)
{
    // The request counts from 0, so start 4 means register 40004. The sum is kept in 32 bits
    // because 65535 + 40000 would wrap in 16 and could land on a mapped register; the narrowing
    // comes after the range test.
    const uint32_t reg = uint32_t{start} + kModbusMappingFirstRegister;
    OsMutexGuard guard(m_mappingMutex);
    const MappingTable* table = CurrentTableLocked();
    if (table == nullptr || reg > kModbusMappingLastRegister) return QUEUE_STATUS_ILLEGAL_DATA_ADDRESS;
    bool found = false;
    const uint32_t first = FindIndex(table->entries.get(), table->count, static_cast<uint16_t>(reg), &found);
    if (!found) {
        fnLog(2, "\nCustom Modbus request does not match a mapped entry:\nStart Address - %u\nLength - %u\n", reg, count);
        return QUEUE_STATUS_ILLEGAL_DATA_ADDRESS;
    }
    // Tested after the address, so a request wrong in both respects is answered with the address
    // error.
    if (count < 1 || count > kMbMaxReadRegisters) return QUEUE_STATUS_ILLEGAL_DATA_VALUE;
    uint32_t pos = reg;
    uint32_t remaining = count;
    // Take entries at 40000 (2 registers), 40002 (8) and 40010 (1). Start 0 with count 11 leaves
    // 9, then 1, then ends exactly on the third entry. Start 0 with count 1 would cut a 2-register
    // value and is refused. Start 4 with count 3 stays inside the 8-register entry, where 6
    // registers are left, and is accepted.
    for (uint32_t i = first; i < table->count; ++i) {
        const ModbusMappingEntry& e = table->entries[i];
        // The first entry may begin before the requested register, so it is exempt. Each later one
        // must begin where the previous one ended; a gap ends the walk and the request is refused.
        if (pos != reg && e.StartingAddress != pos) break;
        if (out != nullptr) out->entries[out->count++] = e;
        const uint32_t left = e.StartingAddress + e.NumberOfRegs - pos;
        if (remaining <= left) {
            if (remaining == left || e.NumberOfRegs == kVariableCodesRegisters) {
                if (firstIndex != nullptr) *firstIndex = first;
                return 0;
            }
            break;
        }
        remaining -= left;
        pos = e.StartingAddress + e.NumberOfRegs;
    }
    fnLog(2, "\nMultiple Custom Modbus request is invalid:\nStart Address - %u\nLength - %u\n", reg, count);
    return QUEUE_STATUS_ILLEGAL_DATA_VALUE;
}

int SwitchModbusMapping(ModbusMapType type, bool record);

// Resolves the unit from the long tag. The extra byte of the zeroed buffer terminates a tag that
// fills the whole field.
bool SlaveOf(const ModbusMappingEntry& e, uint8_t* slave)
{
    char tag[kModbusMappingTagSize + 1] = {};
    std::memcpy(tag, e.DeviceLongTag, kModbusMappingTagSize);
    return ReadSlaveIdByLongTag(tag, slave) == 0;
}

}  // namespace

// ---- Life cycle ------------------------------------------------------------------

int AllocModbusMappingTables()
{
    OsMutexGuard guard(m_mappingMutex);
    for (MappingTable& table : m_tables) {
        // The non-throwing form leaves a null pointer on exhaustion, which is reported through the
        // result below, and the trailing parentheses zero the entries. Calling this again drops
        // the earlier tables and the selection.
        table.entries.reset(new (std::nothrow) ModbusMappingEntry[kModbusMappingEntries]());
        table.count = 0;
    }
    m_staging.reset(new (std::nothrow) ModbusMappingEntry[kModbusMappingEntries]());
    m_currentType = MB_MAP_NONE;
    InitAutoMapOrderTable();
    if (m_tables[0].entries == nullptr || m_tables[1].entries == nullptr || m_staging == nullptr) return -1;
    return 0;
}

void FreeModbusMappingTables()
{
    OsMutexGuard guard(m_mappingMutex);
    // The selection goes first and everything happens under the mutex, so a lookup that follows
    // finds no current table rather than a freed one.
    m_currentType = MB_MAP_NONE;
    for (MappingTable& table : m_tables) {
        table.entries.reset();
        table.count = 0;
    }
    m_staging.reset();
}

int RestoreModbusMappingFromConfig()
{
    // Both tables are filled, so a later switch finds what it switches to.
    for (ModbusMapType type : {MB_MAP_CUSTOM, MB_MAP_AUTOMATIC})
        if (access(FileOf(type), F_OK) == 0 && ProcessNewModbusXmlMappingFile(type) != 0)
            fnLog(2, "\nModbus mapping file %s is invalid; it is not used\n", FileOf(type));
    // Without a readable mode no type is selected and 0 is still returned, as that is not a
    // failure. Otherwise the number is used directly as the type, 0 for automatic and 1 for
    // custom.
    const int mode = ReadRegisterConfigMode();
    if (mode < 0) return 0;
    return SwitchModbusMapping(static_cast<ModbusMapType>(mode), false);
}

void SetModbusMappingUpdateWaitMs(uint32_t ms) { m_updateWaitMs = ms; }

// ---- Commands ------------------------------------------------------------------

int ProcessNewModbusXmlMappingFile(ModbusMapType type)
{
    if (FileOf(type) == nullptr || m_staging == nullptr) return -1;
    uint16_t count = 0;
    // Parsing happens before any pause: a bad file disturbs neither the tables nor ModbusTx, and
    // an accepted one holds requests up only for the copy.
    if (BuildFromFile(type, m_staging.get(), &count) != 0) {
        fnLog(2, "\nModbus mapping file %s was refused\n", FileOf(type));
        return -1;
    }
    // Replacing a table that is not in use needs no pause. An upload counts as a change of the
    // custom table, so it needs one while the custom mapping is active.
    const bool needPause = m_currentType.load() != MB_MAP_NONE && IsModbusMappingTypeActive(type) == 1;
    return RunMappingUpdate(needPause, [&] {
        // The upload replaces the custom file atomically: there is always one, old or new.
        if (type == MB_MAP_NEW && rename(kNewModbusMapFile, kCustomModbusMapFile) != 0) {
            fnLog(2, "\nModbus mapping upload could not replace %s\n", kCustomModbusMapFile);
            return -1;
        }
        // Reached only after the rename has succeeded, so a failed rename leaves both the custom
        // file and the table in memory as they were.
        OsMutexGuard guard(m_mappingMutex);
        CommitStagingLocked(type, count);
        return 0;
    });
}

namespace {

// record: REGCONFIGMODE follows the switch (not when it is what was read back).
int SwitchModbusMapping(ModbusMapType type, bool record)
{
    if (type != MB_MAP_AUTOMATIC && type != MB_MAP_CUSTOM) return -1;
    // Selecting the type already in use is reported as -1, the same as an unknown type, and
    // neither pauses ModbusTx nor touches the configuration.
    if (m_currentType.load() == type) return -1;
    if (type == MB_MAP_AUTOMATIC) m_switchingToAuto = 1;
    const bool needPause = m_currentType.load() != MB_MAP_NONE;
    const int result = RunMappingUpdate(needPause, [&] {
        {
            // The guard ends with this inner block because RebuildAutoModbusMapping takes the same
            // mutex itself, and a default pthread mutex locked twice by one thread would not come
            // free.
            OsMutexGuard guard(m_mappingMutex);
            if (m_tables[TableIndexOf(type)].entries == nullptr) return -1;
            m_currentType = type;
        }
        // Loads a newer automatic file if a rebuild was requested. It is passed 0 because
        // RunMappingUpdate posts the release itself. The result is ignored: without a rebuild the
        // table already in memory serves.
        if (type == MB_MAP_AUTOMATIC) (void)RebuildAutoModbusMapping(0);
        // The switch stands even when it cannot be recorded; the failure is only logged and the
        // configuration keeps its former mode.
        if (record && WriteRegConfigMode(type == MB_MAP_AUTOMATIC ? "0" : "1") != 0)
            fnLog(2, "%s", "\nREGCONFIGMODE could not be recorded\n");
        return 0;
    });
    // Reset whatever the outcome, so that a failed switch does not leave the gateway reported as
    // still switching.
    m_switchingToAuto = 0;
    return result;
}

}  // namespace

int SetModbusMapping(ModbusMapType type) { return SwitchModbusMapping(type, true); }

// Works over two calls: without a pause it only asks for one and returns -1, and a later call that
// finds the proceed flag at 1 does the rebuild. So -1 can mean not needed, postponed or failed; 0
// means the table was replaced.
int RebuildAutoModbusMapping(uint32_t notify)
{
    if (m_currentType.load() != MB_MAP_AUTOMATIC || m_rebuildRequested.load() != 1) return -1;
    if (m_proceed.load() != 1) {
        (void)PostControlItem(QUEUE_STATUS_MB_MAP_UPDATE_PENDING, GetDeadlineMs(m_updateWaitMs.load()));
        return -1;  // the rebuild runs at a later call, once ModbusTx has paused
    }
    DebugLog(kDebugMapRebuild, "%s", "\nParsing new XML to create internal mapping\n");
    uint16_t count = 0;
    int result = -1;
    if (m_staging != nullptr && BuildFromFile(MB_MAP_AUTOMATIC, m_staging.get(), &count) == 0) {
        OsMutexGuard guard(m_mappingMutex);
        CommitStagingLocked(MB_MAP_AUTOMATIC, count);
        result = 0;
    } else {
        fnLog(2, "%s", "Parsing of new default mapping ***** FAILED *****");
    }
    // The request is used up even when parsing failed, so a bad file is not parsed again at every
    // call; the previous table remains in use.
    m_rebuildRequested = 0;
    m_updatePending = 0;
    m_proceed = 0;
    // Only a file that was accepted is copied and handed over. The -1 passed as group leaves the
    // group of the files unchanged.
    if (result == 0) {
        (void)CopyFile(kDefaultModbusMapFile, kAutoModbusMapFile);
        // The web interface rewrites these files; it runs as www-data.
        if (const passwd* web = getpwnam("www-data"); web != nullptr)
            for (const char* path : {kDefaultModbusMapFile, kAutoModbusMapFile}) (void)chown(path, web->pw_uid, static_cast<gid_t>(-1));
    }
    // Without notify ModbusTx is still paused on return, and the caller has to release it.
    if (notify == 1) (void)PostControlItem(QUEUE_STATUS_MB_MAP_UPDATE_COMPLETE, GetDeadlineMs(m_updateWaitMs.load()));
    return result;
}

// ---- Checks ---------------------------------------------------------------------

int ValidateModbusXmlMappingBuffer(const char* buffer, size_t size, ModbusMapType type, uint16_t* entries)
{
    // This check runs on a private build without an entry array, so neither staging nor the live
    // tables are touched and no lock is taken. The type matters because only the automatic one may
    // contain slaves without a tag.
    if (type != MB_MAP_AUTOMATIC && type != MB_MAP_CUSTOM && type != MB_MAP_NEW) return -1;
    DocPtr doc = ParseMapping(buffer, size);
    if (doc == nullptr) return -1;
    auto build = std::make_unique<MappingBuild>();
    if (!BuildFromDocument(doc.get(), type, *build)) return -1;
    if (entries != nullptr) *entries = build->count;
    return 0;
}

int ValidateModbusXmlMappingFile(ModbusMapType type, uint16_t* entries)
{
    // Passing no staging array runs the same checks as a real load while only counting the
    // entries; the caller's count is written on success alone.
    uint16_t count = 0;
    if (BuildFromFile(type, nullptr, &count) != 0) return -1;
    if (entries != nullptr) *entries = count;
    return 0;
}

int GetGatewayFieldRegisterCount(const char* field)
{
    for (const MappingField& f : kGatewayFields)
        if (field != nullptr && strcmp(f.name, field) == 0) return f.registers;
    // An unknown or null name gives 0 here, which no gateway field has as its length.
    return 0;
}

int GetSlaveFieldRegisterCount(const char* field)
{
    for (const MappingField& f : kSlaveFields)
        if (field != nullptr && strcmp(f.name, field) == 0) return f.registers;
    // Here an unknown name gives -1, because 0 is already the answer for LongTag, a known field
    // without registers.
    return -1;
}

// ---- Queries --------------------------------------------------------------------

ModbusMapType GetModbusMappingType() { return static_cast<ModbusMapType>(m_currentType.load()); }
int IsSwitchingToAutoModbusMapping() { return m_switchingToAuto.load() == 1 ? 1 : 0; }

int IsModbusMappingLoaded()
{
    OsMutexGuard guard(m_mappingMutex);
    // A selected type whose table is empty counts as not loaded, so this can be 0 while
    // GetModbusMappingType names a type.
    return CurrentTableLocked() != nullptr ? 1 : 0;
}

int IsModbusMappingTypeActive(ModbusMapType type)
{
    const int32_t current = m_currentType.load();
    // An upload is active whenever the custom mapping is, since it replaces the custom table.
    return type == current || (type == MB_MAP_NEW && current == MB_MAP_CUSTOM) ? 1 : 0;
}

uint16_t GetModbusMappingEntryCount(ModbusMapType type)
{
    if (type != MB_MAP_AUTOMATIC && type != MB_MAP_CUSTOM && type != MB_MAP_NEW) return 0;
    OsMutexGuard guard(m_mappingMutex);
    return m_tables[TableIndexOf(type)].count;
}

// Takes the full register number, such as 40002, not the offset used in a request. Any register
// inside an 8-register entry finds that entry. With a null out it only tells whether the register
// is mapped; otherwise the entry is copied out and remains usable after the mutex is released.
int FindCurrentModbusMappingEntry(uint16_t reg, ModbusMappingEntry* out)
{
    OsMutexGuard guard(m_mappingMutex);
    const MappingTable* table = CurrentTableLocked();
    if (table == nullptr || reg < kModbusMappingFirstRegister || reg > kModbusMappingLastRegister) return -1;
    bool found = false;
    const uint32_t at = FindIndex(table->entries.get(), table->count, reg, &found);
    if (!found) return -1;
    if (out != nullptr) *out = table->entries[at];
    return 0;
}

uint16_t GetModbusMappingEntryCommand(uint32_t index)
{
    OsMutexGuard guard(m_mappingMutex);
    const MappingTable* table = CurrentTableLocked();
    // With no table, or an index at or past the count, the result is 0 and no entry is read.
    return table != nullptr && index < table->count ? table->entries[index].CmdIdName : 0;
}

int ReadRegisterConfigMode()
{
    ConfigRequest request{};
    OsStrlcpy(request.section, sizeof request.section, "CONFIGURATION");
    OsStrlcpy(request.key, sizeof request.key, "REGCONFIGMODE");
    if (ReadConfigValues(&request, 1) != 0) return -1;
    if (strcmp(request.value, "0") == 0) return 0;
    if (strcmp(request.value, "1") == 0) return 1;
    // Any other text than exactly 0 or 1 is treated like a missing key, and the caller then
    // selects no mapping.
    return -1;
}

void PrintCurrentModbusMapping()
{
    OsMutexGuard guard(m_mappingMutex);
    const MappingTable* table = CurrentTableLocked();
    printf("%s", "\n************************ Current Modbus Mapping ************************\n");
    for (uint32_t i = 0; table != nullptr && i < table->count; ++i) {
        const ModbusMappingEntry& e = table->entries[i];
        char tag[kModbusMappingTagSize + 1] = {};
        std::memcpy(tag, e.DeviceLongTag, kModbusMappingTagSize);
        printf("Index =  %u | Starting Address = %u | Length = %u | CmdId = %u | LongTag = %s\n", i, e.StartingAddress,
               e.NumberOfRegs, e.CmdIdName, e.IsGatewayValue == 1 ? "Gateway" : tag);
    }
    printf("%s", "************************************************************************\n");
}

// The answer to a pause request: RunMappingUpdate polls this flag and goes on only when it is
// exactly 1.
void SetModbusMappingProceedFlag(uint32_t flag) { m_proceed = flag; }
uint32_t GetModbusMappingProceedFlag() { return m_proceed.load(); }

// ---- Unit 254 --------------------------------------------------------------------

uint32_t ValidateCustomMappingMessage(const ModbusRequest& request, MbRequestKind kind, uint32_t* count,
                                      uint32_t* first)
{
    if (kind != MB_READ) return QUEUE_STATUS_ILLEGAL_DATA_ADDRESS;  // the mapped registers are read-only
    CoveredEntries covered;
    const uint32_t status =
        CoverRange(GetU16BE(request.frame + MB_ADU_ADDRESS), GetU16BE(request.frame + MB_ADU_QUANTITY), &covered, first);
    // This counts entries, not registers: a read of 11 registers over fields of 2, 8 and 1 gives
    // 3. On a refusal neither count nor first is written.
    if (status == 0 && count != nullptr) *count = covered.count;
    return status;
}

// Each path with a request posts exactly one item to ModbusTx, so the caller must not answer
// again. The result is 0 only when the covered data is fresh; -1 means that another status went
// out as the answer.
int fnCustomModBusMessageHandler(int32_t socket, ModbusRequest* request, MbRequestKind kind)
{
    if (request == nullptr) return -1;
    if (kind != MB_READ) {
        PostModbusTxItem(socket, kModbusGatewayUnitId, QUEUE_STATUS_ILLEGAL_DATA_ADDRESS, request, kHartCmdNone);
        return -1;
    }
    CoveredEntries covered;
    const uint32_t refusal =
        CoverRange(GetU16BE(request->frame + MB_ADU_ADDRESS), GetU16BE(request->frame + MB_ADU_QUANTITY), &covered, nullptr);
    if (refusal != 0) {
        IncNumBadRequests(GetModbusRxThreadData());
        PostModbusTxItem(socket, kModbusGatewayUnitId, static_cast<QueueStatus>(refusal), request, kHartCmdNone);
        return -1;
    }
    QueueStatus status = QUEUE_STATUS_DATA_FRESH;
    uint8_t slave = 0;
    int32_t refresh = kHartCmdNone;
    // Stops at the first entry that is not fresh, so the lowest such register decides the answer
    // and at most one refresh is sent per request. A second stale command is noticed only by a
    // later request.
    for (uint32_t i = 0; i < covered.count && status == QUEUE_STATUS_DATA_FRESH; ++i) {
        const ModbusMappingEntry& e = covered.entries[i];
        if (e.IsGatewayValue == 1) continue;
        // An unknown tag and a disconnected device get the same answer. This precedes the age
        // tests and is the only test for fields without a HART command.
        if (!SlaveOf(e, &slave) || IsDeviceConnectedBySlaveId(slave) != 1) {
            status = QUEUE_STATUS_MOTE_NOT_LIVE;
        } else if (e.CmdIdName == kMbVariableCodes) {
            // The codes come from command 9 or 33; only both aged out makes them stale.
            if (IsDeviceDataStaleBySlaveId(slave, kCmdVariableCodes, STALE_CHECK_TIME_ONLY) == 1 &&
                IsDeviceDataStaleBySlaveId(slave, kCmdDeviceVariables, STALE_CHECK_TIME_ONLY) == 1) {
                status = QUEUE_STATUS_DATA_STALE;
                refresh = kCmdVariableCodes;
            }
        } else if (e.CmdIdName != kMbNoCommand) {
            // Age is tested first, as only aged data leads to a refresh. Data that is recent but
            // fails the second test is answered as unsuccessful, without a refresh.
            if (IsDeviceDataStaleBySlaveId(slave, e.CmdIdName, STALE_CHECK_TIME_ONLY) == 1) {
                status = QUEUE_STATUS_DATA_STALE;
                refresh = e.CmdIdName;
            } else if (IsDeviceDataStaleBySlaveId(slave, e.CmdIdName, STALE_CHECK_ACCEPT_255) == 1) {
                status = QUEUE_STATUS_UNSUCCESSFUL_RESPONSE;
            }
        }
    }
    if (status == QUEUE_STATUS_DATA_STALE) {
        IncNumStaleRequests(GetModbusRxThreadData());
        // The refresh is sent first because its result is the status of the answer: stale data, or
        // a duplicate when the queue refused it.
        PostModbusTxItem(socket, kModbusGatewayUnitId, fnSendHartRefreshRequest(socket, slave, refresh), request,
                         refresh);
        return -1;
    }
    const bool fresh = status == QUEUE_STATUS_DATA_FRESH;
    if (fresh) IncNumTimelyRequests(GetModbusRxThreadData());
    PostModbusTxItem(socket, kModbusGatewayUnitId, status, request, kHartCmdNone, fresh ? kGatewayMapXmlItem : 0);
    return fresh ? 0 : -1;
}

// Fills 2 * count bytes, which the caller must provide. The range is checked again instead of
// being trusted from the request. On an error part of the buffer may already be written, so it is
// valid only with MB_EX_NONE.
MbException ReadCustomMappingRegisters(uint16_t start, uint16_t count, uint8_t* registers)
{
    if (registers == nullptr) return MB_EX_ILLEGAL_DATA_VALUE;
    CoveredEntries covered;
    const uint32_t refusal = CoverRange(start, count, &covered, nullptr);
    // The mapping changed between the request and its reply.
    if (refusal == QUEUE_STATUS_ILLEGAL_DATA_ADDRESS) return MB_EX_ILLEGAL_DATA_ADDRESS;
    if (refusal != 0) return MB_EX_ILLEGAL_DATA_VALUE;
    const uint32_t first = uint32_t{start} + kModbusMappingFirstRegister;
    const uint32_t end = first + count;
    uint8_t scratch[kWiHartRequestItemBytes];
    for (uint32_t i = 0; i < covered.count; ++i) {
        const ModbusMappingEntry& e = covered.entries[i];
        uint8_t value[kMbValueMaxBytes]{};
        uint8_t slave = 0;
        // What the getter receives depends on the entry: null for a gateway value, the unit id for
        // a field without a single stored command, or the stored answer of its command.
        const uint8_t* data = nullptr;
        if (e.IsGatewayValue == 0) {
            if (!SlaveOf(e, &slave)) return MB_EX_GATEWAY_TARGET_FAILED;
            data = &slave;
            if (e.CmdIdName < kMbVariableCodes) {
                // The buffer is shared by all entries of the read, so it is cleared to keep the
                // bytes of one command's answer from showing up in the next.
                std::memset(scratch, 0, sizeof scratch);
                if (GetHartCmdDataBySlaveId(1, slave, e.CmdIdName, scratch, sizeof scratch) != 1) {
                    IncNumFailures(GetModbusTxThreadData());
                    return MB_EX_GATEWAY_TARGET_FAILED;
                }
                data = scratch;
            }
        }
        e.GetValue(data, value);
        // The first and last entries may be cut: only an 8-register entry is entered or left midway.
        const uint32_t from = e.StartingAddress > first ? e.StartingAddress : first;
        // Example: an entry at 40002 with 8 registers, read from 40004 for 3, gives from 40004 and
        // to 40007, so 6 bytes are copied from offset 4 of the value to the start of the reply. An
        // entry that is covered completely is copied whole.
        const uint32_t to = e.StartingAddress + e.NumberOfRegs < end ? e.StartingAddress + e.NumberOfRegs : end;
        std::memcpy(registers + 2u * (from - first), value + 2u * (from - e.StartingAddress), 2u * (to - from));
    }
    return MB_EX_NONE;
}
