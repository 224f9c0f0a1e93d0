/*
 * Turns the manager's XML answers into the QoS records of the caller. A parser that takes answer
 * text checks its output pointer, parses the text once into a ReplyDoc, and then either searches
 * the tree for a section with the wanted key or reads the children of one element. Numbers are
 * converted into a local first, so a missing element leaves the caller's old value in place, and a
 * result of -1 can still come with fields written before the failure. Path answers go further:
 * each Path element becomes a row, is merged into the device's table by path ID, and the table is
 * compacted at the end.
 */
#include "wihart/qos_replies.h"

#include <cstring>
#include <string>

#include "core/log.h"
#include "core/os.h"
#include "core/xml.h"
#include "wihart/lnm_client.h"

namespace {

constexpr int kDebugSectionPaths = 24;
constexpr int kDebugSectionRoutes = 29;
// The hop count is stored in a uint8_t, so counting stops here; a count of 256 would otherwise be
// stored as 0.
constexpr uint8_t kMaxHops = 255;

// An answer parsed once; none for no text or one that does not parse.
class ReplyDoc {
public:
    // strlen needs a real string, so a null reply skips the parse. doc_ is then empty, root()
    // returns null, and the parsers turn that into -1.
    explicit ReplyDoc(const char* reply)
        : doc_(reply != nullptr ? XmlParseMemory(reply, static_cast<int>(strlen(reply))) : nullptr)
    {
    }
    xmlDocPtr get() const { return doc_.get(); }
    xmlNodePtr root() const { return doc_ ? xmlDocGetRootElement(doc_.get()) : nullptr; }

private:
    // Nodes found in the tree are usable only while this object lives, so the parsers copy values
    // out before they return.
    XmlDocOwner doc_;
};

// The first element called section, in document order, that has a child key
// whose text converts: the same answer for a compact and an indented reply.
xmlNodePtr FindSectionWithValue(xmlDocPtr doc, xmlNodePtr node, const char* section, const char* key, int type,
                                void* out, size_t size)
{
    // The whitespace of an indented reply arrives as text nodes between the elements. They end
    // here, and the caller's loop goes on with the next sibling.
    if (node == nullptr || node->type != XML_ELEMENT_NODE) return nullptr;
    // A section without a usable key does not end the search. If the first of two stat15Min
    // elements lacks netLatency and the second has it, the second one answers.
    if (IsElementNamed(node, section) && XmlGetChildValue(doc, node, key, type, out, size) == 0) return node;
    for (xmlNodePtr child = node->children; child != nullptr; child = child->next) {
        if (xmlNodePtr found = FindSectionWithValue(doc, child, section, key, type, out, size)) return found;
    }
    return nullptr;
}

template <typename T>
bool SectionValue(const ReplyDoc& doc, const char* section, const char* key, int type, T* out)
{
    // The lookup gets an untyped pointer and a size, so T must match the type code. Converting
    // into a local keeps *out unchanged when nothing is found.
    T value{};
    if (FindSectionWithValue(doc.get(), doc.root(), section, key, type, &value, sizeof value) == nullptr) return false;
    *out = value;
    return true;
}

// Reads from the given node without searching the tree, so one Path element cannot be completed
// with values from another.
template <typename T>
bool ChildValue(xmlDocPtr doc, xmlNodePtr node, const char* name, int type, T* out)
{
    T value{};
    if (XmlGetChildValue(doc, node, name, type, &value, sizeof value) != 0) return false;
    *out = value;
    return true;
}

// Text children: a buffer as large as any converted string.
struct Text {
    char value[kXmlValueBufferSize];
};

// Writes straight into the caller's buffer, unlike ChildValue, so the text counts only when the
// result is true.
bool ChildText(xmlDocPtr doc, xmlNodePtr node, const char* name, Text* out)
{
    return XmlGetChildValue(doc, node, name, XML_VALUE_STRING, out->value, sizeof out->value) == 0;
}

bool SectionText(const ReplyDoc& doc, const char* section, const char* key, Text* out)
{
    return FindSectionWithValue(doc.get(), doc.root(), section, key, XML_VALUE_STRING, out->value,
                                sizeof out->value) != nullptr;
}

struct NamedValue {
    const char* text;
    uint32_t value;
};
constexpr NamedValue kPipeStatusNames[] = {
    {"off", QOS_PIPE_OFF},     {"pending", QOS_PIPE_PENDING}, {"on_bi", QOS_PIPE_ON_BI},
    {"on_up", QOS_PIPE_ON_UP}, {"on_down", QOS_PIPE_ON_DOWN},
};
constexpr NamedValue kPathDirectionNames[] = {
    {"upstream", QOS_PATH_UPSTREAM}, {"downstream", QOS_PATH_DOWNSTREAM},
    {"all", QOS_PATH_ALL},           {"unused", QOS_PATH_UNUSED},
};

// Exact, case-sensitive search: "on_bi" gives QOS_PIPE_ON_BI, while "On_Bi" returns false and
// leaves *value as it was.
template <size_t N>
bool LookUp(const NamedValue (&table)[N], const char* text, uint32_t* value)
{
    for (const NamedValue& row : table) {
        if (std::strcmp(row.text, text) == 0) {
            *value = row.value;
            return true;
        }
    }
    return false;
}

// "true" 1, "false" 0, another text leaves the flag.
void ApplyRoutingText(const char* text, uint32_t* enabled)
{
    if (std::strcmp(text, "true") == 0)
        *enabled = 1;
    else if (std::strcmp(text, "false") == 0)
        *enabled = 0;
}

// Fills the device in place with no rollback. If numNeighbors is missing, the new nNumJoins stays,
// the period, link rate and pipe status keep their old values, and state and enableRouting are
// still read.
int GetMoteDataFromMoteNode(xmlDocPtr doc, xmlNodePtr node, QoSDeviceData* device)
{
    if (doc == nullptr || node == nullptr || device == nullptr) return -1;
    Text pipe{};
    // Each value is read only when the one before it was found.
    if (ChildValue(doc, node, "numJoins", XML_VALUE_UINT32, &device->nNumJoins) &&
        ChildValue(doc, node, "numNeighbors", XML_VALUE_UINT32, &device->nNumNeighbors) &&
        ChildValue(doc, node, "allocatedPkPeriod", XML_VALUE_UINT64, &device->nAllocatedPkPeriod) &&
        ChildValue(doc, node, "linksPerSec", XML_VALUE_FLOAT, &device->fLinksPerSec) &&
        ChildText(doc, node, "pipeStatus", &pipe)) {
        // The result is ignored on purpose of the flow here: an unknown status text keeps the
        // previous pipe status and does not fail the call.
        LookUp(kPipeStatusNames, pipe.value, &device->eQoSPipeStatus);
    }
    Text state{};
    // A missing state element keeps the previous nMoteState; only a text other than "Operational"
    // sets it to 1.
    if (ChildText(doc, node, "state", &state)) device->nMoteState = std::strcmp(state.value, "Operational") == 0 ? 0 : 1;
    Text routing{};
    if (!ChildText(doc, node, "enableRouting", &routing)) return -1;
    ApplyRoutingText(routing.value, &device->nEnableRouting);
    return 0;
}

// Counts the macAddr children whose text differs from the device's own MAC, repeats included. A
// path listing the device, A and B gives 2 hops. Both pointers must be non-null, which the caller
// has checked.
int CountSourceRouteHops(xmlNodePtr primaryPath, QoSDeviceData* device)
{
    uint32_t hops = 0;
    for (xmlNodePtr child = primaryPath->children; child != nullptr; child = child->next) {
        if (!IsElementNamed(child, "macAddr")) continue;
        const std::string mac = ElementText(child);
        DebugLog(kDebugSectionRoutes, "Route Mac = %s, Dev Mac = %s", mac.c_str(), device->MacAddress);
        if (mac != device->MacAddress) {
            DebugLog(kDebugSectionRoutes, "Mac mismatch found, incrementing number of hops");
            if (hops < kMaxHops) ++hops;
        }
    }
    // A path that is empty or names only the device gives no count, so the earlier nHopsToGateway
    // is kept.
    if (hops == 0) return -1;
    device->nHopsToGateway = static_cast<uint8_t>(hops);
    return 0;
}

}  // namespace

void CopyQoSMac(char (&out)[kMacTextSize], const char* mac)
{
    // Clearing the whole field first leaves no bytes of a longer, older MAC behind the terminator;
    // a null mac gives an empty text.
    std::memset(out, 0, sizeof out);
    if (mac != nullptr) OsStrlcpy(out, sizeof out, mac);
}

int GetNetworkStatisticsFromXmlResponse(const char* reply, QoSNetworkStats* stats)
{
    if (stats == nullptr) return -1;
    ReplyDoc doc(reply);
    if (doc.root() == nullptr) return -1;
    if (!SectionValue(doc, "stat15Min", "netReliability", XML_VALUE_FLOAT, &stats->fNetReliability)) return -1;
    // The latency result is held back instead of returned at once, so that netPathStability is
    // still stored when netLatency is missing.
    const bool latency = SectionValue(doc, "stat15Min", "netLatency", XML_VALUE_UINT32, &stats->nNetLatency);
    SectionValue(doc, "stat15Min", "netPathStability", XML_VALUE_FLOAT, &stats->fNetPathStability);
    return latency ? 0 : -1;
}

int GetLostUpstreamPacketsFromXmlResponse(const char* reply, uint32_t* value)
{
    if (value == nullptr) return -1;
    ReplyDoc doc(reply);
    if (doc.root() == nullptr) return -1;
    return SectionValue(doc, "lifetime", "lostUpstreamPackets", XML_VALUE_UINT32, value) ? 0 : -1;
}

int GetPathStatisticsFromXmlResponse(const char* reply, QoSPathStats* stats)
{
    if (stats == nullptr) return -1;
    ReplyDoc doc(reply);
    if (doc.root() == nullptr) return -1;
    int16_t ab = 0;
    int16_t ba = 0;
    // Both directions are looked up before either is stored, because each may have to stand in for
    // the other.
    const bool hasAb = SectionValue(doc, "stat15Min", "abPwr", XML_VALUE_INT16, &ab);
    const bool hasBa = SectionValue(doc, "stat15Min", "baPwr", XML_VALUE_INT16, &ba);
    // One direction alone stands for both.
    if (hasAb || hasBa) {
        // With abPwr -70 and no baPwr, both fields become -70; with neither, both keep their old
        // values.
        stats->nAtoBrssi = hasAb ? ab : ba;
        stats->nBtoArssi = hasBa ? ba : ab;
    }
    const bool hasStability = SectionValue(doc, "stat15Min", "stability", XML_VALUE_FLOAT, &stats->fStability);
    return hasAb || hasBa || hasStability ? 0 : -1;
}

int AddOrUpdatePathDataForDevice(QoSDeviceData* device, const QoSPathData* row)
{
    if (device == nullptr || row == nullptr) return -1;
    for (QoSPathData& slot : device->sPaths) {
        // Takes the first row that is free or has the same path ID. This relies on used rows being
        // packed at the front: with a gap before the matching row, the gap would be taken and the
        // path stored twice.
        if (slot.nPathId != 0 && slot.nPathId != row->nPathId) continue;
        QoSPathData next = *row;
        next.nUpdated = 1;
        // Path elements carry no statistics, so those in the slot are kept and the ones in the
        // incoming row are ignored.
        next.sPathStats = slot.sPathStats;
        slot = next;
        return 0;
    }
    return -1;
}

int GetPathDataFromPathNode(xmlDocPtr doc, xmlNodePtr node, QoSDeviceData* device)
{
    if (doc == nullptr || node == nullptr || device == nullptr) return -1;
    // The row is completed in a local before the table is touched, so a missing element or an
    // unknown pathDirection leaves no half-written row.
    QoSPathData row{};
    Text a{};
    Text b{};
    Text direction{};
    if (!ChildValue(doc, node, "pathId", XML_VALUE_UINT32, &row.nPathId) || !ChildText(doc, node, "moteAMac", &a) ||
        !ChildText(doc, node, "moteBMac", &b) || !ChildValue(doc, node, "numLinks", XML_VALUE_UINT16, &row.nNumLinks) ||
        !ChildText(doc, node, "pathDirection", &direction) ||
        !LookUp(kPathDirectionNames, direction.value, &row.ePathDirection) ||
        !ChildValue(doc, node, "pathQuality", XML_VALUE_FLOAT, &row.fPathQuality)) {
        return -1;
    }
    CopyQoSMac(row.MoteAMac, a.value);
    CopyQoSMac(row.MoteBMac, b.value);
    if (AddOrUpdatePathDataForDevice(device, &row) != 0) {
        DebugLog(kDebugSectionPaths, "AddOrUpdatePathDataForDevice failed for device MAC %s", device->MacAddress);
        fnLog(2, "\n QoSData - AddOrUpdatePathDataForDevice failed for device MAC %s\n", device->MacAddress);
        return -1;
    }
    return 0;
}

int GetPathInfoFromXmlResponse(const char* reply, QoSDeviceData* device)
{
    if (device == nullptr) return -1;
    ReplyDoc doc(reply);
    if (doc.root() == nullptr) return -1;
    int result = -1;
    // Only the first Path and its later siblings are visited; Path elements under another parent
    // are not.
    for (xmlNodePtr node = FindFirstElementByName(doc.root(), "Path"); node != nullptr; node = node->next) {
        if (!IsElementNamed(node, "Path")) continue;
        result = GetPathDataFromPathNode(doc.get(), node, device);
        if (result != 0) return result;
    }
    if (result != 0) return result;

    // Rows written by this or an earlier answer stay, in their order; the first
    // free unwritten row ends the walk.
    QoSPathData scratch[kQoSMaxPaths] = {};
    uint16_t kept = 0;
    for (const QoSPathData& row : device->sPaths) {
        // nUpdated is not reset here, so a path that no longer appears in the answers is kept too.
        // Rows 7 (updated), 8 (not updated) and 9 (updated) become 7 and 9.
        if (row.nUpdated == 1)
            scratch[kept++] = row;
        else if (row.nPathId == 0)
            break;
    }
    // Copying the full array also zeroes the rows behind the kept ones, which marks them as free.
    std::memcpy(device->sPaths, scratch, sizeof scratch);
    device->nNumPaths = kept;
    uint32_t active = 0;
    for (const QoSPathData& row : device->sPaths) {
        if (row.nPathId == 0) break;
        // A path without links counts in nNumPaths but not as active: kept rows with 2, 0 and 5
        // links give 3 paths and 2 active neighbors.
        if (row.nUpdated == 1 && row.nNumLinks != 0) ++active;
    }
    device->nNumActiveNeighbors = active;
    return 0;
}

int GetMoteDataFromXmlResponse(const char* reply, QoSDeviceData* device)
{
    if (device == nullptr) return -1;
    ReplyDoc doc(reply);
    if (doc.root() == nullptr) return -1;
    // With no Mote element the node is null, and the callee answers that with -1.
    return GetMoteDataFromMoteNode(doc.get(), FindFirstElementByName(doc.root(), "Mote"), device);
}

int GetHopsFromSourceRouteXmlResponse(const char* reply, QoSDeviceData* device)
{
    if (device == nullptr) return -1;
    DebugLog(kDebugSectionRoutes, "Parsing source route info for Mac = %s", device->MacAddress);
    ReplyDoc doc(reply);
    if (doc.root() == nullptr) return -1;
    // The reply can be printed as text here because a non-null root proves that it was non-null
    // and parsed.
    DebugLog(kDebugSectionRoutes, "            Xml response from DNM = \n%s", reply);
    xmlNodePtr primary = FindFirstElementByName(doc.root(), "primaryPath");
    if (primary == nullptr) return -1;
    return CountSourceRouteHops(primary, device);
}

int GetMoteStatisticsFromXmlResponse(const char*, const char* reply, QoSMoteStats* stats)
{
    if (stats == nullptr) return -1;
    ReplyDoc doc(reply);
    if (doc.root() == nullptr) return -1;
    // These three must be present for the answer to count as complete, but QoSMoteStats has no
    // fields for them, so their values are dropped.
    float voltage = 0;
    float temperature = 0;
    uint32_t charge = 0;
    // Stops at the first missing value. Without numLostPackets, the new nAvgLatency stays in the
    // record although the result is -1 and nStatsTime is unchanged.
    const bool all = SectionValue(doc, "stat15Min", "avgLatency", XML_VALUE_UINT32, &stats->nAvgLatency) &&
                     SectionValue(doc, "stat15Min", "numLostPackets", XML_VALUE_UINT32, &stats->nNumLostPackets) &&
                     SectionValue(doc, "stat15Min", "reliability", XML_VALUE_FLOAT, &stats->fReliability) &&
                     SectionValue(doc, "stat15Min", "voltage", XML_VALUE_FLOAT, &voltage) &&
                     SectionValue(doc, "stat15Min", "temperature", XML_VALUE_FLOAT, &temperature) &&
                     SectionValue(doc, "stat15Min", "chargeConsumption", XML_VALUE_UINT32, &charge);
    if (!all) return -1;
    stats->nStatsTime = static_cast<uint64_t>(GetTimeSeconds());
    return 0;
}

int GetEnableRoutingFromXmlResponse(const char* reply, uint32_t* enabled)
{
    if (enabled == nullptr) return -1;
    ReplyDoc doc(reply);
    if (doc.root() == nullptr) return -1;
    Text routing{};
    if (!SectionText(doc, "Mote", "enableRouting", &routing)) return -1;
    // Another text still ends in 0 with *enabled untouched, so the caller should give it a value
    // beforehand.
    ApplyRoutingText(routing.value, enabled);
    return 0;
}
