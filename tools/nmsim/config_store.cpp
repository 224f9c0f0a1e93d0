/*
 * Keeps network settings in memory and answers XML documents that change, delete or read them. Set
 * and Delete apply the document to a copy of the store and take the copy over at the end, so a
 * fault leaves the old state untouched. Get follows the sections of the query and builds its
 * answer from the stored settings and the motes passed in, with many figures derived from the mote
 * id so that they repeat. Each of the three returns a ConfigResult: fault 0 on success, else a
 * code and a reason.
 */
#include "tools/nmsim/config_store.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace nmsim {

namespace {

constexpr size_t kMaxDocument = 16384;
constexpr size_t kMaxNameLength = 49;  // the gateway keeps 50-byte texts
constexpr size_t kJoinKeyLength = 32;
// MaskSecretElements hides the content of these elements; a new secret element has to be added
// here as well.
constexpr const char* kSecretElements[] = {"password", "commonJoinKey", "joinKey"};

// Lets a unique_ptr free the document on each return path. The xmlNode pointers handed out by the
// helpers below belong to the document and die with it, so the XmlDoc must outlive their use.
struct DocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using XmlDoc = std::unique_ptr<xmlDoc, DocFree>;

XmlDoc Parse(const std::string& text)
{
    // The size limit also keeps the cast to int below in range. Null stands for both a refused and
    // an unparsable text, and the callers turn it into a bad-document fault.
    if (text.empty() || text.size() > kMaxDocument) return nullptr;
    // NONET keeps the parser off the network, NOBLANKS drops nodes made by indentation, and the
    // last two options keep libxml2 from printing its messages.
    return XmlDoc(xmlReadMemory(text.data(), static_cast<int>(text.size()), "config.xml", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOBLANKS | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
}

bool Is(const xmlNode* node, const char* name)
{
    return std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

std::vector<xmlNode*> Elements(const xmlNode* parent)
{
    std::vector<xmlNode*> nodes;
    for (xmlNode* n = parent->children; n != nullptr; n = n->next) {
        if (n->type == XML_ELEMENT_NODE) nodes.push_back(n);
    }
    return nodes;
}

// Looks at direct children and returns the first match, so later elements of the same name are not
// seen through it.
xmlNode* Child(const xmlNode* parent, const char* name)
{
    for (xmlNode* n : Elements(parent)) {
        if (Is(n, name)) return n;
    }
    return nullptr;
}

std::string Text(const xmlNode* node)
{
    // xmlNodeGetContent returns a fresh string that must be freed with xmlFree, so it is copied
    // first. It joins the text of nested elements too.
    xmlChar* content = xmlNodeGetContent(node);
    std::string text = content != nullptr ? reinterpret_cast<const char*>(content) : "";
    xmlFree(content);
    return text;
}

bool ToInt(const std::string& text, long min, long max, int* out)
{
    // The length is bounded before strtol, and the digit check rules out signs and blanks: "-1"
    // and " 5" fail, while "007" gives 7. On failure *out is left as it was.
    if (text.empty() || text.size() > 10) return false;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    const long value = std::strtol(text.c_str(), nullptr, 10);
    if (value < min || value > max) return false;
    *out = static_cast<int>(value);
    return true;
}

bool IsJoinKey(const std::string& key)
{
    if (key.size() != kJoinKeyLength) return false;
    for (char c : key) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

std::string Escape(const std::string& text)
{
    // Quotes stay as they are because the result is used as element text, not inside attributes.
    // Each character is looked at once, so the ampersand of an added entity is not escaped again.
    std::string out;
    for (char c : text) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else out.push_back(c);
    }
    return out;
}

void Elem(std::string& out, const char* name, const std::string& value)
{
    out += "<";
    out += name;
    out += ">";
    out += Escape(value);
    out += "</";
    out += name;
    out += ">";
}

// A double passed here would silently lose its fraction, so decimals go through Fixed first.
void Elem(std::string& out, const char* name, long long value)
{
    Elem(out, name, std::to_string(value));
}

std::string Fixed(double value, int decimals)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

ConfigResult Fault(int code, const std::string& text)
{
    return ConfigResult{.fault = code, .text = text};
}

const MoteInfo* FindMote(const std::vector<MoteInfo>& motes, const xmlNode* selector)
{
    const xmlNode* mac = Child(selector, "macAddr");
    const xmlNode* id = Child(selector, "moteId");
    // An address wins over an id: when the selector holds a macAddr, its moteId is ignored.
    for (const MoteInfo& m : motes) {
        if (mac != nullptr && Text(mac) == m.mac) return &m;
        if (mac == nullptr && id != nullptr && Text(id) == std::to_string(m.moteId)) return &m;
    }
    return nullptr;
}

const MoteInfo* FindById(const std::vector<MoteInfo>& motes, int id)
{
    for (const MoteInfo& m : motes) {
        if (m.moteId == id) return &m;
    }
    return nullptr;
}

// A mote with two operational children gives 1 + 2 = 3; an access point with the same children
// gives 2, as the one for the parent is left off. Children in another state are not counted.
int NeighborCount(const std::vector<MoteInfo>& motes, const MoteInfo& mote)
{
    int count = mote.accessPoint ? 0 : 1;  // its parent
    for (const MoteInfo& m : motes) {
        if (m.parentMoteId == mote.moteId && !m.accessPoint && m.state == kMoteOperational) ++count;
    }
    return count;
}

// Apart from the latency and the fixed values, the figures come from the mote id. Mote 7 loses 7 %
// 3 = 1 packet, has a reliability of 99.5 - 0.2 = 99.3 and a temperature of 22 + 3 = 25.0. The
// network total in Get repeats the % 3, so the two have to change together.
void MoteStatistics(std::string& out, const MoteInfo& m)
{
    out += "<Statistics><stat15MinSet><stat15Min>";
    Elem(out, "index", 0);
    Elem(out, "avgLatency", m.latencyMs);
    Elem(out, "numLostPackets", m.moteId % 3);
    Elem(out, "reliability", Fixed(99.5 - (m.moteId % 5) * 0.1, 1));
    Elem(out, "voltage", Fixed(3.6, 2));
    Elem(out, "temperature", Fixed(22.0 + m.moteId % 4, 1));
    Elem(out, "chargeConsumption", 120 + m.moteId);
    out += "</stat15Min></stat15MinSet></Statistics>";
}

// One path per mote towards its parent; the path id is the mote id times 2.
void PathElement(std::string& out, const std::vector<MoteInfo>& motes, const MoteInfo& m, bool statistics)
{
    // The parent may be absent from the list; the second address is then empty. Mote 7 gets path
    // id 14, quality 90.0 and, with statistics, the powers -57 and -59.
    const MoteInfo* parent = FindById(motes, m.parentMoteId);
    out += "<Path>";
    Elem(out, "pathId", m.moteId * 2);
    Elem(out, "moteAMac", m.mac);
    Elem(out, "moteBMac", parent != nullptr ? parent->mac : "");
    Elem(out, "numLinks", 4);
    Elem(out, "pathDirection", "all");
    Elem(out, "pathQuality", Fixed(90.0 + m.moteId % 7, 1));
    if (statistics) {
        out += "<Statistics><stat15MinSet><stat15Min>";
        Elem(out, "index", 0);
        Elem(out, "abPwr", -50 - m.moteId % 20);
        Elem(out, "baPwr", -52 - m.moteId % 20);
        Elem(out, "stability", Fixed(0.95, 2));
        out += "</stat15Min></stat15MinSet></Statistics>";
    }
    out += "</Path>";
}

}  // namespace

ConfigStore::ConfigStore() = default;

bool ConfigStore::CheckUser(const std::string& name, const std::string& password) const
{
    const auto user = users_.find(name);
    // An unknown name and a wrong password give the same answer, false.
    return user != users_.end() && user->second.password == password;
}

void ConfigStore::AddUser(const std::string& name, const std::string& password, const std::string& privilege)
{
    // An existing user of that name is replaced, privilege included.
    users_[name] = User{.password = password, .privilege = privilege};
}

// Compares without handing the stored value out. What to compare is "commonJoinKey" or a prefix
// followed by the entry's name: "joinKey:" has 8 characters, so substr(8) is the address, and
// "password:" has 9, so substr(9) is the user. Other names and unknown entries give false.
bool ConfigStore::SecretEquals(const std::string& what, const std::string& value) const
{
    if (what == "commonJoinKey") return commonJoinKey_ == value;
    if (what.rfind("joinKey:", 0) == 0) {
        const auto entry = acl_.find(what.substr(8));
        return entry != acl_.end() && entry->second == value;
    }
    if (what.rfind("password:", 0) == 0) return CheckUser(what.substr(9), value);
    return false;
}

bool ConfigStore::RoutingEnabled(const std::string& mac) const
{
    const auto entry = routing_.find(mac);
    // Routing counts as enabled until Set stores false for the address.
    return entry == routing_.end() || entry->second;
}

ConfigResult ConfigStore::Set(const std::string& document)
{
    XmlDoc doc = Parse(document);
    xmlNode* root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
    if (root == nullptr || !Is(root, "config")) return Fault(kFaultBadDocument, "not a config document");

    // All or nothing: the change is built on a copy and kept only when every
    // element was accepted.
    ConfigStore next = *this;
    for (xmlNode* section : Elements(root)) {
        if (Is(section, "Network")) {
            for (xmlNode* e : Elements(section)) {
                const std::string v = Text(e);
                if (Is(e, "networkId")) {
                    // ToInt may write straight into next, because a fault discards the whole copy.
                    if (!ToInt(v, 0, 65535, &next.networkId_)) return Fault(kFaultInvalidArgument, "networkId");
                } else if (Is(e, "maxMotes")) {
                    if (!ToInt(v, 1, 250, &next.maxMotes_)) return Fault(kFaultInvalidArgument, "maxMotes");
                } else if (Is(e, "bandwidthProfile")) {
                    if (v != "P1" && v != "P2" && v != "Manual") return Fault(kFaultInvalidArgument, "bandwidthProfile");
                    next.bandwidthProfile_ = v;
                } else if (Is(e, "minServicesPkPeriod")) {
                    if (!ToInt(v, 1, 65535, &next.minServicesPkPeriod_)) return Fault(kFaultInvalidArgument, Text(e));
                } else if (Is(e, "manualUSFrameSize")) {
                    if (!ToInt(v, 1, 65535, &next.manualUSFrameSize_)) return Fault(kFaultInvalidArgument, Text(e));
                } else if (Is(e, "manualDSFrameSize")) {
                    if (!ToInt(v, 1, 65535, &next.manualDSFrameSize_)) return Fault(kFaultInvalidArgument, Text(e));
                } else if (Is(e, "ChannelBlackList")) {
                    // The list is replaced, not extended, so an empty element clears it.
                    next.blacklist_.clear();
                    for (xmlNode* f : Elements(e)) {
                        int mhz = 0;
                        // Channels lie 5 MHz apart: 2410 passes since 2410 - 2405 = 5, while 2412
                        // leaves a remainder of 2 and is refused. 2405 to 2480 gives 75 / 5 + 1 =
                        // 16 channels.
                        if (!Is(f, "frequency") || !ToInt(Text(f), 2405, 2480, &mhz) || (mhz - 2405) % 5 != 0) {
                            return Fault(kFaultInvalidArgument, "ChannelBlackList");
                        }
                        next.blacklist_.push_back(mhz);
                    }
                    // At least one of the 16 channels must stay usable.
                    if (next.blacklist_.size() > 15) return Fault(kFaultInvalidArgument, "ChannelBlackList");
                } else {
                    return Fault(kFaultBadDocument, "unknown Network element");
                }
            }
        } else if (Is(section, "Security")) {
            for (xmlNode* e : Elements(section)) {
                if (Is(e, "securityMode")) {
                    const std::string v = Text(e);
                    if (v != "acceptCommonJoinKey" && v != "acceptACL") return Fault(kFaultInvalidArgument, "securityMode");
                    next.securityMode_ = v;
                } else if (Is(e, "commonJoinKey")) {
                    if (!IsJoinKey(Text(e))) return Fault(kFaultInvalidArgument, "commonJoinKey");
                    next.commonJoinKey_ = Text(e);
                } else if (Is(e, "Acl")) {
                    for (xmlNode* device : Elements(e)) {
                        const xmlNode* mac = Child(device, "macAddr");
                        const xmlNode* key = Child(device, "joinKey");
                        // The null checks have to stand before the Text calls, which read the
                        // node. Entries are added or replaced; those not named stay until Delete
                        // removes them.
                        if (!Is(device, "Device") || mac == nullptr || !IsMacText(Text(mac)) || key == nullptr ||
                            !IsJoinKey(Text(key))) {
                            return Fault(kFaultInvalidArgument, "Acl Device");
                        }
                        next.acl_[Text(mac)] = Text(key);
                    }
                } else {
                    return Fault(kFaultBadDocument, "unknown Security element");
                }
            }
        } else if (Is(section, "Users")) {
            for (xmlNode* user : Elements(section)) {
                const xmlNode* name = Child(user, "userName");
                const xmlNode* password = Child(user, "password");
                const xmlNode* privilege = Child(user, "privilege");
                if (!Is(user, "User") || name == nullptr || password == nullptr) return Fault(kFaultInvalidArgument, "User");
                const std::string n = Text(name);
                const std::string p = Text(password);
                // Left out, the privilege becomes "user", also for a user already stored with
                // another one.
                const std::string r = privilege != nullptr ? Text(privilege) : "user";
                if (n.empty() || n.size() > kMaxNameLength || p.empty() || p.size() > kMaxNameLength ||
                    (r != "user" && r != "admin" && r != "viewer")) {
                    return Fault(kFaultInvalidArgument, "User");
                }
                next.users_[n] = User{.password = p, .privilege = r};
            }
        } else if (Is(section, "Motes")) {
            for (xmlNode* mote : Elements(section)) {
                const xmlNode* mac = Child(mote, "macAddr");
                const xmlNode* routing = Child(mote, "enableRouting");
                if (!Is(mote, "Mote") || mac == nullptr || routing == nullptr) return Fault(kFaultInvalidArgument, "Mote");
                const std::string v = Text(routing);
                if (v != "true" && v != "false") return Fault(kFaultInvalidArgument, "enableRouting");
                next.routing_[Text(mac)] = v == "true";
            }
        } else {
            // Sections such as Paths or SourceRoutes can be read through Get but not set.
            return Fault(kFaultBadDocument, "section cannot be set");
        }
    }
    *this = std::move(next);
    // The manager answers with the change it took; keys never travel back.
    return ConfigResult{.fault = 0, .text = MaskSecretElements(document)};
}

ConfigResult ConfigStore::Delete(const std::string& document)
{
    XmlDoc doc = Parse(document);
    xmlNode* root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
    if (root == nullptr || !Is(root, "config")) return Fault(kFaultBadDocument, "not a config document");
    // As in Set, the work is done on a copy: if the second of two users is unknown, the first one
    // is kept too. Naming the same user twice is such a case, since the second erase finds
    // nothing.
    ConfigStore next = *this;
    for (xmlNode* section : Elements(root)) {
        if (Is(section, "Users")) {
            for (xmlNode* user : Elements(section)) {
                const xmlNode* name = Child(user, "userName");
                if (name == nullptr || next.users_.erase(Text(name)) == 0) return Fault(kFaultNotFound, "User");
            }
        } else if (Is(section, "Security") && Child(section, "Acl") != nullptr) {
            // A Security section without an Acl does not get here and is refused below.
            for (xmlNode* device : Elements(Child(section, "Acl"))) {
                const xmlNode* mac = Child(device, "macAddr");
                if (mac == nullptr || next.acl_.erase(Text(mac)) == 0) return Fault(kFaultNotFound, "Acl Device");
            }
        } else {
            return Fault(kFaultBadDocument, "section cannot be deleted");
        }
    }
    *this = std::move(next);
    return ConfigResult{.fault = 0, .text = "OK"};
}

ConfigResult ConfigStore::Get(const std::string& query, const std::vector<MoteInfo>& motes) const
{
    XmlDoc doc = Parse(query);
    xmlNode* root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
    if (root == nullptr || !Is(root, "config")) return Fault(kFaultBadDocument, "not a config document");

    std::string out = "<config>";
    for (xmlNode* section : Elements(root)) {
        if (Is(section, "Users")) {
            out += "<Users>";
            for (const auto& [name, user] : users_) {
                out += "<User>";
                Elem(out, "userName", name);
                Elem(out, "privilege", user.privilege);
                out += "</User>";
            }
            out += "</Users>";
        } else if (Is(section, "Network")) {
            std::vector<xmlNode*> asked = Elements(section);
            // An empty Network element asks for all settings, otherwise the named ones are
            // returned. Statistics is not part of that: it has to be named, and naming it alone
            // leaves the settings out.
            const bool all = asked.empty();
            auto wants = [&](const char* name) { return all || Child(section, name) != nullptr; };
            out += "<Network>";
            if (wants("networkId")) Elem(out, "networkId", networkId_);
            if (wants("maxMotes")) Elem(out, "maxMotes", maxMotes_);
            if (wants("bandwidthProfile")) Elem(out, "bandwidthProfile", bandwidthProfile_);
            if (wants("minServicesPkPeriod")) Elem(out, "minServicesPkPeriod", minServicesPkPeriod_);
            if (wants("ChannelBlackList")) {
                out += "<ChannelBlackList>";
                for (int f : blacklist_) Elem(out, "frequency", f);
                out += "</ChannelBlackList>";
            }
            if (const xmlNode* stats = Child(section, "Statistics")) {
                long long lost = 0;
                long long latency = 0;
                int live = 0;
                for (const MoteInfo& m : motes) {
                    if (m.accessPoint || m.state != kMoteOperational) continue;
                    lost += m.moteId % 3;
                    latency += m.latencyMs;
                    ++live;
                }
                out += "<Statistics>";
                if (Child(stats, "lifetime") != nullptr) {
                    out += "<lifetime>";
                    Elem(out, "lostUpstreamPackets", lost);
                    out += "</lifetime>";
                }
                if (Child(stats, "stat15MinSet") != nullptr) {
                    out += "<stat15MinSet><stat15Min>";
                    Elem(out, "index", 0);
                    Elem(out, "netReliability", Fixed(live > 0 ? 99.7 : 0.0, 1));
                    // Whole-number average: latencies of 100 and 205 give 305 / 2 = 152. The test
                    // on live avoids a division by zero when no mote is operational.
                    Elem(out, "netLatency", live > 0 ? latency / live : 0);
                    Elem(out, "netPathStability", Fixed(live > 0 ? 96.0 : 0.0, 1));
                    out += "</stat15Min></stat15MinSet>";
                }
                out += "</Statistics>";
            }
            out += "</Network>";
        } else if (Is(section, "Security")) {
            out += "<Security>";
            Elem(out, "securityMode", securityMode_);
            if (Child(section, "Acl") != nullptr) {
                out += "<Acl>";
                // Devices are listed by address; the join keys are not written.
                for (const auto& entry : acl_) {
                    out += "<Device>";
                    Elem(out, "macAddr", entry.first);
                    out += "</Device>";
                }
                out += "</Acl>";
            }
            out += "</Security>";
        } else if (Is(section, "Motes")) {
            // Each mote is paired with the selector that asked for it, or with null when the query
            // wants all of them. The first Mote element is used, and one that matches nothing
            // gives an empty Motes list, not a fault.
            std::vector<std::pair<const MoteInfo*, const xmlNode*>> picked;
            const xmlNode* selector = Child(section, "Mote");
            if (selector == nullptr) {
                for (const MoteInfo& m : motes) picked.emplace_back(&m, nullptr);
            } else if (const MoteInfo* m = FindMote(motes, selector)) {
                picked.emplace_back(m, selector);
            }
            out += "<Motes>";
            for (const auto& [m, sel] : picked) {
                // Only what was asked, when the query names fields beyond the selector.
                std::vector<xmlNode*> fields = sel != nullptr ? Elements(sel) : std::vector<xmlNode*>{};
                // macAddr and moteId pick the mote and do not count as asked fields. A selector
                // with macAddr alone returns the full set; macAddr with state returns just the
                // address and the state.
                size_t named = 0;
                for (xmlNode* f : fields) {
                    if (!Is(f, "macAddr") && !Is(f, "moteId")) ++named;
                }
                const xmlNode* const query = sel;  // a structured binding cannot be captured by clang 14
                // Without a selector query is null, but named is then 0 and Child is not called.
                auto wants = [&](const char* name) { return named == 0 || Child(query, name) != nullptr; };
                out += "<Mote>";
                if (wants("moteId")) Elem(out, "moteId", m->moteId);
                Elem(out, "macAddr", m->mac);
                if (wants("state")) Elem(out, "state", kMoteStateNames[m->state]);
                if (wants("numJoins")) Elem(out, "numJoins", m->numJoins);
                if (wants("numNeighbors")) Elem(out, "numNeighbors", NeighborCount(motes, *m));
                if (wants("allocatedPkPeriod")) Elem(out, "allocatedPkPeriod", static_cast<long long>(m->allocatedPkPeriod));
                if (wants("linksPerSec")) Elem(out, "linksPerSec", Fixed(m->accessPoint ? 0.0 : 2.5, 2));
                if (wants("pipeStatus")) Elem(out, "pipeStatus", m->pipeStatus);
                if (wants("enableRouting")) Elem(out, "enableRouting", RoutingEnabled(m->mac) ? "true" : "false");
                // Statistics counts as a named field, so asking for it alone drops the other
                // optional ones.
                if (sel != nullptr && Child(sel, "Statistics") != nullptr) MoteStatistics(out, *m);
                out += "</Mote>";
            }
            out += "</Motes>";
        } else if (Is(section, "Paths")) {
            const xmlNode* selector = Child(section, "Path");
            const xmlNode* byId = selector != nullptr ? Child(selector, "pathId") : nullptr;
            const xmlNode* byMac = selector != nullptr ? Child(selector, "moteMac") : nullptr;
            const bool statistics = selector != nullptr && Child(selector, "Statistics") != nullptr;
            out += "<Paths>";
            for (const MoteInfo& m : motes) {
                if (m.accessPoint || m.state != kMoteOperational) continue;
                const MoteInfo* parent = FindById(motes, m.parentMoteId);
                // Both filters must hold when both are given. moteMac matches either end of a
                // path, so a parent's address brings up the paths of its children as well as its
                // own.
                if (byId != nullptr && Text(byId) != std::to_string(m.moteId * 2)) continue;
                if (byMac != nullptr && Text(byMac) != m.mac && (parent == nullptr || Text(byMac) != parent->mac)) continue;
                PathElement(out, motes, m, statistics);
            }
            out += "</Paths>";
        } else if (Is(section, "SourceRoutes")) {
            const xmlNode* selector = Child(section, "SourceRoute");
            const xmlNode* dest = selector != nullptr ? Child(selector, "destMacAddr") : nullptr;
            out += "<SourceRoutes>";
            for (const MoteInfo& m : motes) {
                if (m.accessPoint || (dest != nullptr && Text(dest) != m.mac)) continue;
                out += "<SourceRoute>";
                Elem(out, "destMacAddr", m.mac);
                out += "<primaryPath>";
                // Hops from the access point down to the mote.
                std::vector<const MoteInfo*> hops;
                // Walks from the mote up through the parents and puts each one in front, which
                // turns the order round. It stops at an access point or an unknown parent, and the
                // size limit ends the walk if the parents form a circle: with 3 motes it holds 3
                // hops at most.
                for (const MoteInfo* hop = &m; hop != nullptr && hops.size() < motes.size();
                     hop = hop->accessPoint ? nullptr : FindById(motes, hop->parentMoteId)) {
                    hops.insert(hops.begin(), hop);
                }
                for (const MoteInfo* hop : hops) Elem(out, "macAddr", hop->mac);
                out += "</primaryPath></SourceRoute>";
            }
            out += "</SourceRoutes>";
        } else {
            return Fault(kFaultBadDocument, "unknown section");
        }
    }
    out += "</config>";
    return ConfigResult{.fault = 0, .text = out};
}

std::string MaskSecretElements(const std::string& text)
{
    std::string out = text;
    for (const char* name : kSecretElements) {
        const std::string open = std::string("<") + name + ">";
        const std::string close = std::string("</") + name + ">";
        size_t at = 0;
        // Works on plain text, so the document need not parse. Each value becomes three stars
        // whatever its length, and the search resumes behind the closing tag, hence the 3. Without
        // a closing tag the rest of the text is hidden.
        while ((at = out.find(open, at)) != std::string::npos) {
            const size_t start = at + open.size();
            const size_t end = out.find(close, start);
            if (end == std::string::npos) {
                out.replace(start, std::string::npos, "***");
                break;
            }
            out.replace(start, end - start, "***");
            at = start + 3 + close.size();
        }
    }
    return out;
}

bool IsMacText(const std::string& text)
{
    // Eight pairs of hex digits and seven dashes make 8 * 2 + 7 = 23 characters; the dashes fall
    // on indices 2, 5 and so on up to 20, where i % 3 is 2. Upper and lower case both pass, though
    // FindMote compares the exact text.
    if (text.size() != 23) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool dash = i % 3 == 2;
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

}  // namespace nmsim
