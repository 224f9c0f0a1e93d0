/*
 * Turns the manager's text stream into notification items, health reports and drop counts by
 * cutting marked elements out of a buffer and decoding them with libxml2. NotificationStreamFeed
 * looks for the reset text first, then appends the bytes, cuts the closed elements of each kind
 * and trims what no later feed can complete. A cut element goes to ParseNotificationElement, which
 * picks the decoder by opening marker and calls the sink before the text is erased, so the sink
 * must copy whatever it wants to keep. Buffer, tail and drop counters live in the caller's
 * NotificationStream. The ring functions at the end form a separate circular queue that the
 * decoding never touches.
 */
#include "wihart/notification.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstring>

#include "core/log.h"
#include "core/os.h"

namespace {

using std::string_view;

// The open and close texts cut the element out of the stream. The root name is checked again after
// XML parsing, because a marker match alone does not prove which element the parser found.
struct ElementKind {
    string_view open;
    string_view close;
    string_view root;
};

// The order of this table is the order of the cutting loops.
constexpr ElementKind kData{"<data>\n", "</data>\n", "data"};
constexpr ElementKind kEvent{"<event>\n", "</event>\n", "event"};
constexpr ElementKind kReport{"<stdMoteReport>\n", "</stdMoteReport>\n", "stdMoteReport"};
constexpr ElementKind kKinds[] = {kData, kEvent, kReport};

constexpr string_view kManagerReset = "</dustnet>";
// A stream that ends in a marker's first characters keeps them for the next feed.
constexpr size_t kMarkerPrefixKeep = kReport.open.size() - 1;
// The longest opening marker has 16 characters, so a split one shows at most 15 at the end of a
// feed. A new kind with a longer marker must take over kReport's place in kMarkerPrefixKeep.
static_assert(kMarkerPrefixKeep == 15);
// The tail must hold all but the last character of the reset text, which is 9 of its 10
// characters.
static_assert(kManagerReset.size() - 1 < sizeof(NotificationStream::tail));

// One character stays free so that the terminator written at text[length] is in bounds even when
// the stream is full.
constexpr size_t kStreamMaxLength = kNotificationStreamSize - 1;
constexpr size_t kPayloadMaxBytes = kNotificationResponseSize;
constexpr size_t kPayloadMaxChars = 2 * kPayloadMaxBytes;
constexpr size_t kPayloadLeadingBytes = 2;
constexpr size_t kBlockHeaderBytes = 3;  // u16 command, u8 byte count
constexpr int kMaxDescent = 16;

// No network access, no entity expansion, no DTD loading; libxml2's own error
// reports are silenced because they would quote the element.
constexpr int kParseOptions = XML_PARSE_RECOVER | XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

// The view points into the buffer and goes stale with the next Erase, so callers take a new one
// after each change.
string_view View(const NotificationStream& s) { return string_view(s.text, s.length); }

// Needs from <= to <= length. The ranges overlap, hence memmove, and the terminator is written
// again at the new end.
void Erase(NotificationStream& s, size_t from, size_t to)
{
    std::memmove(s.text + from, s.text + to, s.length - to);
    s.length -= to - from;
    s.text[s.length] = '\0';
}

// The stream may be null, in which case the drop is logged but not counted. The log gets the
// element's size and not its text.
void Drop(NotificationStream* stream, NotificationDropReason reason, const char* line, size_t size)
{
    if (stream != nullptr) ++stream->drops[reason];
    fnLog(2, "%s (%zu characters)\n", line, size);
}

bool IsNamed(const xmlNode* node, string_view name)
{
    if (node == nullptr || node->type != XML_ELEMENT_NODE || node->name == nullptr) return false;
    return string_view(reinterpret_cast<const char*>(node->name)) == name;
}

// The element's text without surrounding white space, as a bounded copy.
// False when it has no text or does not fit.
bool ElementText(const xmlNode* node, char* out, size_t size)
{
    out[0] = '\0';
    for (const xmlNode* child = node->children; child != nullptr; child = child->next) {
        if ((child->type != XML_TEXT_NODE && child->type != XML_CDATA_SECTION_NODE) || child->content == nullptr)
            continue;
        const char* text = reinterpret_cast<const char*>(child->content);
        size_t start = 0;
        size_t end = std::strlen(text);
        while (start < end && (text[start] == ' ' || text[start] == '\n' || text[start] == '\r' || text[start] == '\t'))
            ++start;
        while (end > start && (text[end - 1] == ' ' || text[end - 1] == '\n' || text[end - 1] == '\r' ||
                               text[end - 1] == '\t'))
            --end;
        if (end == start) continue;
        if (end - start >= size) return false;
        std::memcpy(out, text + start, end - start);
        out[end - start] = '\0';
        return true;
    }
    return false;
}

// Decimal text to u32; 0 for anything that is not a plain number in range.
uint32_t DecimalOrZero(const char* text)
{
    if (text == nullptr || text[0] == '\0') return 0;
    uint64_t value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return 0;
        value = value * 10 + static_cast<uint64_t>(*p - '0');
        if (value > UINT32_MAX) return 0;
    }
    return static_cast<uint32_t>(value);
}

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Even length, hex digits only, at most 255 bytes; else false.
bool DecodePayload(const char* text, uint8_t* out, size_t* length)
{
    const size_t chars = std::strlen(text);
    // The upper limit of 510 characters keeps the write loop inside the caller's 255-byte buffer.
    // The digits are all tested before the first byte is written, so a refused text leaves out
    // untouched.
    if (chars == 0 || chars % 2 != 0 || chars > kPayloadMaxChars) return false;
    for (size_t i = 0; i < chars; ++i)
        if (!IsHexDigit(text[i])) return false;
    for (size_t i = 0; i < chars / 2; ++i)
        out[i] = static_cast<uint8_t>((fnChar2Hex(text[2 * i]) << 4) | fnChar2Hex(text[2 * i + 1]));
    *length = chars / 2;
    return true;
}

const xmlNode* FirstElementChild(const xmlNode* node)
{
    for (const xmlNode* c = node->children; c != nullptr; c = c->next)
        if (c->type == XML_ELEMENT_NODE) return c;
    return nullptr;
}

const xmlNode* NextElement(const xmlNode* node)
{
    for (const xmlNode* c = node->next; c != nullptr; c = c->next)
        if (c->type == XML_ELEMENT_NODE) return c;
    return nullptr;
}

// Depth first: the first element whose own children include "macAddr".
// White-space text nodes between elements are skipped at every level.
const xmlNode* FindMacLevel(const xmlNode* node, int depth)
{
    // The depth limit bounds the recursion, since the nesting comes from received text. The node
    // itself is tested before its children, so the outermost level on a path wins.
    if (node == nullptr || depth > kMaxDescent) return nullptr;
    for (const xmlNode* c = FirstElementChild(node); c != nullptr; c = NextElement(c))
        if (IsNamed(c, "macAddr")) return node;
    for (const xmlNode* c = FirstElementChild(node); c != nullptr; c = NextElement(c)) {
        const xmlNode* found = FindMacLevel(c, depth + 1);
        if (found != nullptr) return found;
    }
    return nullptr;
}

// The has flags say the element was present, the fits flags that its text was usable. DecodeData
// needs both: an absent payload is an element without items, while an unusable one is a counted
// drop.
struct Texts {
    char mote[16];
    char mac[kMacTextSize];
    char callback[16];
    char payload[kPayloadMaxChars + 1];
    bool hasMac;
    bool hasPayload;
    bool macFits;
    bool payloadFits;
};

// A number that is missing or too long becomes an empty text, which NewItem later turns into 0.
void ReadNumber(const xmlNode* node, char* out, size_t size)
{
    if (!ElementText(node, out, size)) out[0] = '\0';
}

// Data: moteId before macAddr; from macAddr on, callbackId before payload.
Texts ReadDataLevel(const xmlNode* level)
{
    Texts t{};
    for (const xmlNode* c = FirstElementChild(level); c != nullptr; c = NextElement(c)) {
        // The first macAddr switches the loop from looking for moteId to looking for callbackId
        // and payload. A callbackId that stands before macAddr is therefore passed over here,
        // unlike in ReadEventLevel.
        if (!t.hasMac) {
            if (IsNamed(c, "moteId") && t.mote[0] == '\0') ReadNumber(c, t.mote, sizeof(t.mote));
            if (IsNamed(c, "macAddr")) {
                t.hasMac = true;
                t.macFits = ElementText(c, t.mac, sizeof(t.mac));
            }
            continue;
        }
        // The first payload ends the scan, so a callbackId after it is ignored and the item gets
        // callback 0.
        if (t.hasPayload) break;
        if (IsNamed(c, "callbackId") && t.callback[0] == '\0') ReadNumber(c, t.callback, sizeof(t.callback));
        if (IsNamed(c, "payload")) {
            t.hasPayload = true;
            t.payloadFits = ElementText(c, t.payload, sizeof(t.payload));
        }
    }
    return t;
}

// Events: moteId and callbackId before macAddr.
Texts ReadEventLevel(const xmlNode* level)
{
    Texts t{};
    for (const xmlNode* c = FirstElementChild(level); c != nullptr; c = NextElement(c)) {
        if (IsNamed(c, "moteId") && t.mote[0] == '\0') ReadNumber(c, t.mote, sizeof(t.mote));
        if (IsNamed(c, "callbackId") && t.callback[0] == '\0') ReadNumber(c, t.callback, sizeof(t.callback));
        if (IsNamed(c, "macAddr")) {
            t.hasMac = true;
            t.macFits = ElementText(c, t.mac, sizeof(t.mac));
            break;
        }
    }
    return t;
}

// Starts from a zeroed item, so an event leaves with length 0 and an empty response. DecodeData
// fills those two in afterwards.
NotificationItem NewItem(int32_t kind, const Texts& t)
{
    NotificationItem item{};
    item.kind = kind;
    OsStrlcpy(item.macAddress, sizeof(item.macAddress), t.mac);
    item.callbackId = DecimalOrZero(t.callback);
    item.moteId = DecimalOrZero(t.mote);
    return item;
}

bool MacAcceptable(NotificationStream* stream, const Texts& t, size_t elementLength)
{
    if (t.macFits && IsValidMoteMac(t.mac)) return true;
    Drop(stream, NOTIFICATION_DROP_BAD_MAC, "\nERRLNM: Notification with a malformed macAddr dropped", elementLength);
    return false;
}

int DecodeData(NotificationStream* stream, const xmlNode* root, size_t elementLength, NotificationSink& sink)
{
    const xmlNode* level = FindMacLevel(root, 0);
    const Texts t = level != nullptr ? ReadDataLevel(level) : Texts{};
    // An element with no MAC or no payload counts as handled: the sink hears of the element but
    // gets no item. This test comes before the MAC check so that such an element is not counted as
    // a bad MAC.
    if (!t.hasMac || !t.hasPayload) {
        sink.OnDataElement();
        return 1;
    }
    if (!MacAcceptable(stream, t, elementLength)) return 0;
    uint8_t payload[kPayloadMaxBytes];
    size_t length = 0;
    if (!t.payloadFits || !DecodePayload(t.payload, payload, &length)) {
        Drop(stream, NOTIFICATION_DROP_BAD_PAYLOAD,
             "\nERRLNM: Data notification dropped: payload is not even-length hex of at most 255 bytes",
             elementLength);
        return 0;
    }
    // Blocks follow the two leading bytes back to back. In a 9-byte payload whose first block has
    // byte count 2, that block fills offsets 2 to 6 and gives an item; at offset 7 only 2 bytes
    // remain, too few for a header, so the rest is dropped.
    size_t offset = kPayloadLeadingBytes;
    while (length >= kPayloadLeadingBytes && offset < length) {
        // The header test must come first: it guarantees that payload[offset + 2], the byte count,
        // lies inside the decoded bytes. Items already handed out for earlier blocks stand, and
        // the element still counts as handled.
        if (offset + kBlockHeaderBytes > length || offset + kBlockHeaderBytes + payload[offset + 2] > length) {
            Drop(stream, NOTIFICATION_DROP_BAD_BLOCK,
                 "\nERRLNM: Data notification command block runs past its payload, rest dropped", elementLength);
            break;
        }
        const size_t blockBytes = kBlockHeaderBytes + payload[offset + 2];
        // Always true inside a 255-byte payload; kept so the item can never overflow.
        if (kPayloadLeadingBytes + blockBytes <= kNotificationResponseSize) {
            // Each block gets an item of its own, with the two leading bytes copied in front, so a
            // reader can treat every item as a payload with a single command.
            NotificationItem item = NewItem(NOTIFICATION_DATA, t);
            std::memcpy(item.response, payload, kPayloadLeadingBytes);
            std::memcpy(item.response + kPayloadLeadingBytes, payload + offset, blockBytes);
            item.length = static_cast<uint32_t>(kPayloadLeadingBytes + blockBytes);
            sink.OnNotificationItem(item);
        }
        offset += blockBytes;
    }
    sink.OnDataElement();
    return 1;
}

int DecodeEvent(NotificationStream* stream, const xmlNode* root, size_t elementLength, NotificationSink& sink)
{
    const xmlNode* level = FindMacLevel(root, 0);
    if (level != nullptr) {
        const Texts t = ReadEventLevel(level);
        // The element holding macAddr names the event, so the name is taken from that level and
        // not from the root.
        const string_view name = reinterpret_cast<const char*>(level->name);
        // This event is reported without looking at its MAC, so a malformed address does not hide
        // it.
        if (name == "netMoteInvalidMIC") {
            sink.OnMicFailure();
        } else {
            // The table index becomes the item's kind, so DnmEventNames and NotificationKind must
            // stay in step. Index 0 is "data", which is no event. An unlisted name gives no item
            // but still reaches OnEventElement.
            for (size_t k = 1; k < DnmEventNames.size(); ++k) {
                if (DnmEventNames[k] != name) continue;
                if (!MacAcceptable(stream, t, elementLength)) return 0;
                sink.OnNotificationItem(NewItem(static_cast<int32_t>(k), t));
                break;
            }
        }
    }
    sink.OnEventElement();
    return 1;
}

// Cuts every complete element of one kind. An element runs from the last
// opening marker before its closing marker: an earlier opening marker of the
// same kind belongs to an element that never closed.
void CutKind(NotificationStream* stream, const ElementKind& kind, NotificationSink& sink, NotificationFeedResult& r)
{
    size_t from = 0;
    while (true) {
        const string_view text = View(*stream);
        const size_t close = text.find(kind.close, from);
        if (close == string_view::npos) return;
        // Takes the nearest opening marker before the close. In "<data>\nA<data>\nB</data>\n" the
        // close is at 16 and the marker at 8, so characters 8 to 23 are cut and "<data>\nA" stays
        // behind.
        const size_t open = text.substr(0, close).rfind(kind.open);
        // An opening marker before from was already passed over, so it must not be paired with a
        // later closing text. Moving from past that closing text also makes sure the loop ends.
        if (open == string_view::npos || open < from) {
            from = close + kind.close.size();  // a closing text without its element
            continue;
        }
        const size_t end = close + kind.close.size();
        ++r.elements;
        // Decoding comes before Erase because the element is passed as a pointer into the stream
        // buffer. The result is not needed: a dropped element is erased just like a handled one.
        ParseNotificationElement(stream, stream->text + open, end - open, sink);
        Erase(*stream, open, end);
        from = open;
    }
}

// Keeps only what a later feed can still complete: the text from the last
// opening marker on (any earlier one belongs to an element that never
// closed, since elements do not nest), or else a possible marker prefix.
void TrimStray(NotificationStream* stream)
{
    const string_view text = View(*stream);
    size_t keep = string_view::npos;
    for (const ElementKind& kind : kKinds) {
        const size_t at = text.rfind(kind.open);
        // The latest marker of the three kinds wins, so an unclosed event is given up once a data
        // element has started after it.
        if (at != string_view::npos && (keep == string_view::npos || at > keep)) keep = at;
    }
    if (keep == string_view::npos) {
        // With no opening marker left, the last 15 characters are kept in case they begin one.
        // "<stdMote" at the end of one feed is completed by "Report>\n" in the next.
        if (stream->length > kMarkerPrefixKeep) Erase(*stream, 0, stream->length - kMarkerPrefixKeep);
        return;
    }
    if (keep > 0) Erase(*stream, 0, keep);
    // An element that has not closed within 699 characters never fits: drop
    // it now instead of letting it fill the stream.
    if (stream->length > kNotificationElementMax) {
        Drop(stream, NOTIFICATION_DROP_OVERSIZE,
             "\nERRLNM: Notification element dropped: longer than the 699 characters a WiHartRequest buffer carries",
             stream->length);
        Erase(*stream, 0, stream->length);
    }
}

void AppendAndCut(NotificationStream* stream, const char* bytes, size_t n, NotificationSink& sink,
                  NotificationFeedResult& r)
{
    while (n > 0) {
        size_t space = kStreamMaxLength - stream->length;
        if (space == 0) {
            // Unreachable while TrimStray bounds the stream; kept as the last guard.
            Drop(stream, NOTIFICATION_DROP_OVERFLOW, "\nERRLNM: Notification stream overflow, stream dropped",
                 stream->length);
            Erase(*stream, 0, stream->length);
            space = kStreamMaxLength;
        }
        // Input larger than the free space is taken in several passes, with cutting and trimming
        // after each one to make room. Data before events before reports holds for each pass.
        const size_t take = n < space ? n : space;
        std::memcpy(stream->text + stream->length, bytes, take);
        stream->length += take;
        stream->text[stream->length] = '\0';
        bytes += take;
        n -= take;
        for (const ElementKind& kind : kKinds) CutKind(stream, kind, sink, r);
        TrimStray(stream);
    }
}

// Where the text before "</dustnet>" ends in bytes, also when the marker
// began in the previous feed (then 0); npos when there is none.
size_t FindManagerReset(const NotificationStream& s, const char* bytes, size_t n)
{
    const string_view chunk(bytes, n);
    const size_t at = chunk.find(kManagerReset);
    // Tries every split of the marker between the tail and the new bytes. With a tail ending in
    // "</dust" and bytes starting with "net>", k is 6 and the result is 0. A split marker is
    // returned ahead of one found whole in the bytes, since it ends earlier.
    for (size_t k = 1; k < kManagerReset.size(); ++k) {
        // Skips splits for which the tail is too short or the bytes cannot hold the rest. When the
        // marker is still incomplete, RememberTail carries it on to the next feed.
        if (k > s.tailLength || kManagerReset.size() - k > n) continue;
        const bool tailMatches = string_view(s.tail + s.tailLength - k, k) == kManagerReset.substr(0, k);
        if (tailMatches && chunk.substr(0, kManagerReset.size() - k) == kManagerReset.substr(k)) return 0;
    }
    return at;
}

void RememberTail(NotificationStream& s, const char* bytes, size_t n)
{
    constexpr size_t keep = kManagerReset.size() - 1;
    // The new tail is built in a separate buffer because its first part comes from the old tail,
    // which the final copy overwrites.
    char joined[sizeof(s.tail) + keep];
    size_t length = 0;
    // Short feeds keep part of the old tail, so a marker spread over more than two feeds is still
    // found. With 9 characters held and 4 new ones, 5 old ones stay; with 9 or more new ones, none
    // do.
    const size_t fromTail = n >= keep ? 0 : (s.tailLength < keep - n ? s.tailLength : keep - n);
    std::memcpy(joined, s.tail + s.tailLength - fromTail, fromTail);
    length = fromTail;
    const size_t fromBytes = n < keep ? n : keep;
    std::memcpy(joined + length, bytes + n - fromBytes, fromBytes);
    length += fromBytes;
    std::memcpy(s.tail, joined, length);
    s.tailLength = length;
}

}  // namespace

// The drop counters are left alone, so they go on counting across sessions.
void NotificationStreamReset(NotificationStream* stream)
{
    if (stream == nullptr) return;
    stream->length = 0;
    stream->text[0] = '\0';
    stream->tailLength = 0;
}

NotificationFeedResult NotificationStreamFeed(NotificationStream* stream, const char* bytes, size_t n,
                                              NotificationSink& sink)
{
    NotificationFeedResult r{};
    if (stream == nullptr || (bytes == nullptr && n > 0)) return r;
    // A length beyond the buffer would make the free-space subtraction in AppendAndCut wrap, so
    // such a stream starts over empty.
    if (stream->length > kStreamMaxLength) NotificationStreamReset(stream);
    // The search runs before anything is appended, so only the bytes ahead of the marker enter the
    // stream. With a result of 0, nothing is appended and the stream is just reset.
    const size_t reset = FindManagerReset(*stream, bytes, n);
    if (reset != string_view::npos) {
        AppendAndCut(stream, bytes, reset, sink, r);
        NotificationStreamReset(stream);
        r.managerReset = true;
        return r;
    }
    AppendAndCut(stream, bytes, n, sink, r);
    RememberTail(*stream, bytes, n);
    return r;
}

// Also usable on its own: with a null stream, drops are logged but not counted. The length limit
// is checked before parsing, which also keeps the cast to int in range.
int ParseNotificationElement(NotificationStream* stream, const char* element, size_t length, NotificationSink& sink)
{
    if (element == nullptr) return 0;
    if (length > kNotificationElementMax) {
        Drop(stream, NOTIFICATION_DROP_OVERSIZE,
             "\nERRLNM: Notification element dropped: longer than the 699 characters a WiHartRequest buffer carries",
             length);
        return 0;
    }
    const string_view text(element, length);
    const ElementKind* kind = nullptr;
    for (const ElementKind& k : kKinds)
        if (text.starts_with(k.open)) kind = &k;
    if (kind == nullptr) return 0;

    xmlDocPtr doc = xmlReadMemory(element, static_cast<int>(length), nullptr, nullptr, kParseOptions);
    const xmlNode* root = doc != nullptr ? xmlDocGetRootElement(doc) : nullptr;
    int handled = 0;
    // XML_PARSE_RECOVER can yield a tree from damaged text, so a document alone proves little. The
    // root must carry the name that belongs to the opening marker.
    if (root == nullptr || !IsNamed(root, kind->root)) {
        if (stream != nullptr) ++stream->drops[NOTIFICATION_DROP_UNPARSABLE];
        fnLog(2, "\nERRLNM: Could Not Parse Data XML Document\n %s %d", __FILE__, __LINE__);
    } else if (kind == &kKinds[0]) {
        handled = DecodeData(stream, root, length, sink);
    } else if (kind == &kKinds[1]) {
        handled = DecodeEvent(stream, root, length, sink);
    } else {
        // Health reports are passed on as raw text; parsing only served to confirm the root
        // element.
        sink.OnHealthReport(element, length);
        handled = 1;
    }
    // Freed only after the decoders return, since their nodes point into the document.
    // xmlReadMemory may give a document without a root, so this tests doc and not root.
    if (doc != nullptr) xmlFreeDoc(doc);
    return handled;
}

int CountHartCommandsInPayload(const uint8_t* payload, size_t length)
{
    if (payload == nullptr) return 0;
    int blocks = 0;
    size_t offset = kPayloadLeadingBytes;
    // Applies the same bounds as DecodeData, header first and then the byte count. A payload under
    // 5 bytes gives 0.
    while (offset + kBlockHeaderBytes <= length && offset + kBlockHeaderBytes + payload[offset + 2] <= length) {
        ++blocks;
        offset += kBlockHeaderBytes + payload[offset + 2];
    }
    return blocks;
}

bool IsValidMoteMac(string_view mac)
{
    constexpr size_t kGroups = 8;
    // Eight groups of two digits and seven separators make 23 characters, with the separators at
    // indexes 2, 5 and so on up to 20.
    if (mac.size() != kGroups * 3 - 1) return false;
    for (size_t i = 0; i < mac.size(); ++i) {
        if (i % 3 == 2) {
            if (mac[i] != '-') return false;
        } else if (!IsHexDigit(mac[i])) {
            return false;
        }
    }
    return true;
}

// Must run before first use: a ring that is merely zeroed has capacity 0 and refuses every item.
void NotificationContainerInit(NotificationContainer* ring)
{
    if (ring == nullptr) return;
    ring->count = 0;
    ring->capacity = kNotificationRingCapacity;
    ring->writeIndex = 0;
    ring->readIndex = 0;
    for (NotificationItem& item : ring->items) {
        item = NotificationItem{};
        item.kind = NOTIFICATION_NONE;
    }
}

int NotificationContainerAdd(NotificationContainer* ring, const NotificationItem& item)
{
    // A full ring refuses the new item and keeps the older ones. The test also keeps a capacity of
    // 0 away from the modulo below.
    if (ring == nullptr || ring->count >= ring->capacity) return 0;
    ring->items[ring->writeIndex] = item;
    ring->writeIndex = (ring->writeIndex + 1) % ring->capacity;
    ++ring->count;
    return 1;
}

int NotificationContainerTake(NotificationContainer* ring, NotificationItem* out)
{
    if (ring == nullptr || ring->count <= 0) return 0;
    NotificationItem& slot = ring->items[ring->readIndex];
    // A null out discards the oldest item. The copy has to precede the clearing of the slot.
    if (out != nullptr) *out = slot;
    slot = NotificationItem{};
    slot.kind = NOTIFICATION_NONE;
    ring->readIndex = (ring->readIndex + 1) % ring->capacity;
    --ring->count;
    return 1;
}
