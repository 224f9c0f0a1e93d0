/*
 * Moves values between XML files, libxml2 trees and plain C buffers. Reads go from a section walk
 * or a child scan to the node's text and then through one converter; when a text does not convert,
 * the search goes on to the next match. Edits store text as data, and a save writes a temporary
 * file that takes the old one's place by rename. The parser set-up has to come before the first
 * parse and the clean-up after the last use. Only the configuration read takes a lock here, so
 * callers that share a tree must guard it themselves.
 */
#include "core/xml.h"

#include <fcntl.h>
#include <libxml/encoding.h>
#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlstring.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/os.h"

namespace {

// Files come from the web interface's uploads: silence libxml2's own error
// printing and let no document reach the network. Entities are not
// substituted and no external DTD is loaded (libxml2's defaults).
constexpr int kQuietParseOptions = XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NONET;

void DropXmlLibraryMessage(void*, const char*, ...) {}

// The comparison is case-sensitive and ignores node type and namespace. Text nodes carry the
// library name "text", so callers that want elements must check the type as well.
bool IsNamed(const xmlNode* node, const char* name)
{
    return node->name != nullptr && xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

// Frees the document on every return path. Copying is deleted because two owners would free the
// same tree twice.
class XmlDoc {
public:
    explicit XmlDoc(xmlDocPtr doc) : doc_(doc) {}
    ~XmlDoc() { if (doc_ != nullptr) xmlFreeDoc(doc_); }
    XmlDoc(const XmlDoc&) = delete;
    XmlDoc& operator=(const XmlDoc&) = delete;
    xmlDocPtr get() const { return doc_; }

private:
    xmlDocPtr doc_;
};

// The width doubles as a validity test: strings and unknown types give 0, which the number path
// refuses.
size_t ValueWidth(int type)
{
    switch (type) {
    case XML_VALUE_INT8:
    case XML_VALUE_UINT8: return 1;
    case XML_VALUE_INT16:
    case XML_VALUE_UINT16: return 2;
    case XML_VALUE_INT32:
    case XML_VALUE_UINT32:
    case XML_VALUE_FLOAT: return 4;
    case XML_VALUE_INT64:
    case XML_VALUE_UINT64:
    case XML_VALUE_DOUBLE: return 8;
    default: return 0;
    }
}

// Hexadecimal digits allowed per type, 0 for none.
size_t HexDigitLimit(int type)
{
    return type == XML_VALUE_STRING ? 0 : ValueWidth(type) * 2;
}

// The whole text as a signed number; an empty text is 0.
bool ParseSigned(const char* text, int base, long long* value)
{
    // strtoll sets errno only on failure, so an old ERANGE would spoil a good number. The end test
    // refuses trailing characters: "12a" stops at "a" and fails, while "" stops at its own
    // terminator and passes as 0.
    errno = 0;
    char* end = nullptr;
    long long v = strtoll(text, &end, base);
    if (*end != '\0' || errno == ERANGE) return false;
    *value = v;
    return true;
}

// The whole text as an unsigned number. A minus sign is refused even after
// leading blanks, where strtoull would otherwise wrap it into a large value.
bool ParseUnsigned(const char* text, int base, unsigned long long* value)
{
    const char* p = text;
    while (isspace(static_cast<unsigned char>(*p))) ++p;
    if (*p == '-') return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = strtoull(text, &end, base);
    if (*end != '\0' || errno == ERANGE) return false;
    *value = v;
    return true;
}

// The copy by bytes lets out have any alignment, such as a plain char buffer.
template <typename T>
int Store(void* out, T value)
{
    memcpy(out, &value, sizeof value);
    return 0;
}

int ConvertSigned(const char* text, int base, long long min, long long max, void* out, size_t width)
{
    long long v = 0;
    // The range is checked before the narrowing cast: "200" for an 8-bit signed type exceeds 127
    // and returns -1 with out untouched, instead of being stored as -56.
    if (!ParseSigned(text, base, &v) || v < min || v > max) return -1;
    switch (width) {
    case 1: return Store(out, static_cast<int8_t>(v));
    case 2: return Store(out, static_cast<int16_t>(v));
    case 4: return Store(out, static_cast<int32_t>(v));
    default: return Store(out, static_cast<int64_t>(v));
    }
}

int ConvertUnsigned(const char* text, int base, unsigned long long max, void* out, size_t width)
{
    unsigned long long v = 0;
    if (!ParseUnsigned(text, base, &v) || v > max) return -1;
    switch (width) {
    case 1: return Store(out, static_cast<uint8_t>(v));
    case 2: return Store(out, static_cast<uint16_t>(v));
    case 4: return Store(out, static_cast<uint32_t>(v));
    default: return Store(out, static_cast<uint64_t>(v));
    }
}

// The section walk: from the first element called section, on through the
// following siblings, dropping to the first child where a level ends.
template <typename Visit>
bool WalkSections(xmlDocPtr doc, const char* section, const char* key, Visit visit)
{
    xmlNodePtr root = xmlDocGetRootElement(doc);
    if (root == nullptr) return false;
    // The walk never climbs back: after the last sibling it enters that sibling's children, so
    // children of earlier siblings are not visited. A visitor that returns false keeps the walk
    // going, which is how a later key gets its chance when an earlier one does not convert.
    for (xmlNodePtr node = XmlFindNodeByName(root, section); node != nullptr;
         node = node->next != nullptr ? node->next : node->children) {
        if (!IsNamed(node, section)) continue;
        for (xmlNodePtr child = node->children; child != nullptr; child = child->next) {
            if (child->type == XML_ELEMENT_NODE && IsNamed(child, key) && visit(child)) return true;
        }
    }
    return false;
}

// A copy of a fixed-width text field that may lack its terminator.
template <size_t N>
void TerminatedCopy(char (&destination)[N + 1], const char (&source)[N])
{
    // A field filled to its last byte has no terminator: 25 characters in a 25-byte section are
    // all copied, and the 26th byte of the destination ends them.
    size_t length = strnlen(source, N);
    memcpy(destination, source, length);
    destination[length] = '\0';
}

// A rename is durable only once the directory entry is on disk too. "/a/b.xml" syncs "/a", "b.xml"
// syncs "." and "/b.xml" keeps its slash and syncs "/". Failures are ignored because the new file
// is already in place.
void SyncDirectoryOf(const char* path)
{
    char dir[PATH_MAX];
    OsStrlcpy(dir, sizeof dir, path);
    char* slash = strrchr(dir, '/');
    if (slash == nullptr) {
        OsStrlcpy(dir, sizeof dir, ".");
    } else if (slash == dir) {
        slash[1] = '\0';
    } else {
        *slash = '\0';
    }
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

}  // namespace

int InitXmlParser()
{
    // This runs in the main thread before other threads use libxml2, since it sets up state they
    // share.
    xmlInitParser();
    // The quiet parse options do not reach libxml2's encoding errors, which
    // quote bytes of the input (a join key, a password) on stderr: every
    // library message is dropped, in this thread and in those started later.
    xmlThrDefSetGenericErrorFunc(nullptr, DropXmlLibraryMessage);
    xmlSetGenericErrorFunc(nullptr, DropXmlLibraryMessage);
    return 0;
}

void CleanupXmlParser()
{
    // This releases the library's global state, so no thread may still be using libxml2.
    xmlCleanupParser();
}

xmlDocPtr XmlParseFile(const char* path)
{
    if (path == nullptr) return nullptr;
    return xmlReadFile(path, nullptr, kQuietParseOptions);
}

xmlDocPtr XmlParseMemory(const char* buffer, int length)
{
    if (buffer == nullptr || length < 0) return nullptr;
    // With no encoding given, libxml2 takes it from the document itself, by byte order mark or
    // declaration, and otherwise assumes UTF-8.
    return xmlReadMemory(buffer, length, nullptr, nullptr, kQuietParseOptions);
}

namespace {

// ownerOnly: 0600 whatever the old file had.
int SaveDocument(xmlDocPtr doc, const char* path, int format, bool privateToGroup, bool ownerOnly)
{
    if (doc == nullptr || path == nullptr) return -1;
    xmlChar* text = nullptr;
    int size = 0;
    xmlDocDumpFormatMemoryEnc(doc, &text, &size, "UTF-8", format != 0 ? 1 : 0);
    if (text == nullptr || size < 0) return -1;

    // A link keeps pointing at the file it named; the new file replaces its target.
    char target[PATH_MAX];
    // realpath fails for a file that does not exist yet; the path is then used as given. The
    // temporary name is built from the target so that both lie in one directory, since rename
    // cannot cross file systems.
    if (realpath(path, target) == nullptr) OsStrlcpy(target, sizeof target, path);
    char temp[PATH_MAX];
    if (OsSnprintf(temp, sizeof temp, "%s.XXXXXX", target) >= static_cast<int>(sizeof temp)) {
        xmlFree(text);
        return -1;
    }

    struct stat old{};
    bool exists = stat(target, &old) == 0 && S_ISREG(old.st_mode);
    // The permissions are worked out from the old file before it is replaced: 0664 becomes 0660
    // with privateToGroup, and ownerOnly overrides both with 0600.
    mode_t mode = exists ? (old.st_mode & 07777) : 0644;
    if (privateToGroup) mode &= ~static_cast<mode_t>(S_IRWXO);
    if (ownerOnly) mode = S_IRUSR | S_IWUSR;

    // mkostemp writes the chosen name back into temp, which the later rename or unlink needs. The
    // file starts out private and gets its final mode only after the content is written.
    int fd = mkostemp(temp, O_CLOEXEC);
    if (fd < 0) {
        xmlFree(text);
        return -1;
    }
    bool ok = OsWrite(fd, text, static_cast<size_t>(size)) == size;
    xmlFree(text);
    if (ok && exists && fchown(fd, old.st_uid, old.st_gid) != 0) {
        // Another owner cannot be given without privileges; the mode still applies.
    }
    // The mode is set after the owner because a change of owner can clear the set-id bits. The
    // data is synced before the rename, or a power loss could leave the new name on an incomplete
    // file.
    ok = ok && fchmod(fd, mode) == 0 && fsync(fd) == 0;
    if (close(fd) != 0) ok = false;
    // Any failure up to here removes the temporary file and leaves the old document untouched.
    if (!ok || rename(temp, target) != 0) {
        unlink(temp);
        return -1;
    }
    SyncDirectoryOf(target);
    return 0;
}

}  // namespace

int XmlSaveDocument(xmlDocPtr doc, const char* path, int format, bool privateToGroup)
{
    return SaveDocument(doc, path, format, privateToGroup, false);
}

int XmlSaveDocumentOwnerOnly(xmlDocPtr doc, const char* path, int format)
{
    return SaveDocument(doc, path, format, false, true);
}

int XmlSetNodeText(xmlNodePtr node, const char* text)
{
    if (node == nullptr || text == nullptr) return -1;
    switch (node->type) {
    case XML_ELEMENT_NODE: {
        // The old children are freed before text is copied, so text must not point into this
        // node's present content. If a later step fails, the element stays empty. The new text
        // goes in as its own node because xmlNodeSetContent would read entity references in an
        // element's content.
        xmlNodeSetContent(node, nullptr);  // frees the old children
        xmlNodePtr child = xmlNewDocText(node->doc, reinterpret_cast<const xmlChar*>(text));
        if (child == nullptr) return -1;
        if (xmlAddChild(node, child) == nullptr) {
            // A child that was not attached still belongs to this function.
            xmlFreeNode(child);
            return -1;
        }
        return 0;
    }
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
    case XML_COMMENT_NODE:
        // These hold their content raw, without entity parsing.
        xmlNodeSetContent(node, reinterpret_cast<const xmlChar*>(text));
        return 0;
    default:
        return -1;
    }
}

// Each level is scanned in full before the search goes deeper, and only its last node is entered:
// under a root with children a, b and c, the next level is c's children. A level that ends in
// something other than an element ends the search.
xmlNodePtr XmlFindNodeByName(xmlNodePtr node, const char* name)
{
    if (node == nullptr || name == nullptr) return nullptr;
    if (IsNamed(node, name)) return node;
    xmlNodePtr level = node->children;
    while (level != nullptr) {
        xmlNodePtr last = level;
        for (xmlNodePtr child = level; child != nullptr; child = child->next) {
            if (IsNamed(child, name)) return child;
            last = child;
        }
        if (last->type != XML_ELEMENT_NODE) return nullptr;
        level = last->children;
        // A leading text node, usually indentation, is stepped over; an element holding nothing
        // but text thus yields null and stops the loop.
        if (level != nullptr && IsNamed(level, "text")) level = level->next;
    }
    return nullptr;
}

int XmlGetChildValue(xmlDocPtr doc, xmlNodePtr node, const char* name, int type, void* value, size_t valueSize)
{
    if (doc == nullptr || node == nullptr || name == nullptr || value == nullptr) return -1;
    // Several children may share the name: with "abc" and then "502" read as UINT16, the first
    // fails and the second gives 502. If all fail, value is left zeroed; if none has the name, it
    // is untouched.
    for (xmlNodePtr child = node->children; child != nullptr; child = child->next) {
        if (child->type != XML_ELEMENT_NODE || !IsNamed(child, name)) continue;
        XmlText text(child);
        memset(value, 0, valueSize);
        if (ConvertStringToValue(type, text.c_str(), value, 0, valueSize) == 0) return 0;
    }
    return -1;
}

int IsValidHexLength(int type, const char* text)
{
    if (text == nullptr) return 0;
    size_t limit = HexDigitLimit(type);
    if (limit == 0) return 0;
    size_t length = strlen(text);
    if (length == 0) return 0;
    // The prefix does not count as digits: a 16-bit type allows 4, so "0x12AB" passes with 6
    // characters, while "12ABC" fails with 5.
    if (length > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) limit += 2;
    return length <= limit ? 1 : 0;
}

int ConvertStringToValue(int type, const char* text, void* out, int hexFlag, size_t outSize)
{
    if (text == nullptr || out == nullptr) return -1;
    int base = 10;
    if (hexFlag != 0) {
        // Base 16 is stricter than base 10: empty text is refused here but reads as 0 in decimal,
        // and a string type is refused because its digit limit is 0.
        if (IsValidHexLength(type, text) == 0) return -1;
        base = 16;
    }
    if (type == XML_VALUE_STRING) {
        size_t length = strlen(text);
        // Nothing is written in this case, so out reads as empty only if the caller cleared it
        // first, as XmlGetChildValue and ReadConfigValues do.
        if (length > kXmlMaxStringLength) return 0;  // too long: reported as read, left empty
        // The terminator needs a byte of its own: a 40-byte target takes at most 39 characters.
        if (length >= outSize) return -1;
        memcpy(out, text, length + 1);
        return 0;
    }
    size_t width = ValueWidth(type);
    if (width == 0 || outSize < width) return -1;

    switch (type) {
    case XML_VALUE_DOUBLE:
    case XML_VALUE_FLOAT: {
        char* end = nullptr;
        if (type == XML_VALUE_DOUBLE) {
            double v = strtod(text, &end);
            return *end == '\0' ? Store(out, v) : -1;
        }
        float v = strtof(text, &end);
        return *end == '\0' ? Store(out, v) : -1;
    }
    case XML_VALUE_UINT64: return ConvertUnsigned(text, base, UINT64_MAX, out, width);
    case XML_VALUE_INT64: return ConvertSigned(text, base, INT64_MIN, INT64_MAX, out, width);
    case XML_VALUE_UINT32: return ConvertUnsigned(text, base, UINT32_MAX, out, width);
    case XML_VALUE_INT32: return ConvertSigned(text, base, INT32_MIN, INT32_MAX, out, width);
    case XML_VALUE_UINT16: return ConvertUnsigned(text, base, UINT16_MAX, out, width);
    case XML_VALUE_INT16:
        if (base == 16) {
            // A leading hexadecimal number is enough here, as scanf reads it.
            unsigned short v = 0;
            // The bit pattern is kept, so "FFFE" is read as 65534 and stored as -2, a value the
            // signed range check would refuse.
            return sscanf(text, "%hx", &v) == 1 ? Store(out, static_cast<int16_t>(v)) : -1;
        }
        return ConvertSigned(text, base, INT16_MIN, INT16_MAX, out, width);
    case XML_VALUE_UINT8: return ConvertUnsigned(text, base, UINT8_MAX, out, width);
    case XML_VALUE_INT8:
        if (base == 16) {
            unsigned char v = 0;
            // Same bit pattern rule in 8 bits: "F0" is read as 240 and stored as -16.
            return sscanf(text, "%hhx", &v) == 1 ? Store(out, static_cast<int8_t>(v)) : -1;
        }
        return ConvertSigned(text, base, INT8_MIN, INT8_MAX, out, width);
    default: return -1;
    }
}

int XmlSectionHasKey(xmlDocPtr doc, const char* section, const char* key)
{
    if (doc == nullptr || section == nullptr || key == nullptr) return 0;
    // The first match ends the walk without looking at its text, so an empty key element counts as
    // present.
    return WalkSections(doc, section, key, [](xmlNodePtr) { return true; }) ? 1 : 0;
}

int GetDataFromChildNodeByParent(xmlDocPtr doc, const char* section, const char* key, int type, void* out,
                                 size_t outSize)
{
    if (doc == nullptr || section == nullptr || key == nullptr || out == nullptr) return -1;
    bool found = WalkSections(doc, section, key, [&](xmlNodePtr child) {
        XmlText text(child);
        return ConvertStringToValue(type, text.c_str(), out, 0, outSize) == 0;
    });
    return found ? 0 : -1;
}

int ReadConfigValues(ConfigRequest* requests, uint8_t count)
{
    if (requests == nullptr) return -1;
    // The lock is declared before the document and so is released after it is freed. One parse
    // serves all requests, which therefore see the same state of the file.
    SemaphoreFileLock lock(kConfigLockFile);
    if (!lock.locked()) return -1;
    XmlDoc doc(XmlParseFile(kCurrentConfigFile));
    if (doc.get() == nullptr) return -1;

    int result = -1;
    for (uint8_t i = 0; i < count; ++i) {
        ConfigRequest& request = requests[i];
        char section[sizeof request.section + 1];
        char key[sizeof request.key + 1];
        TerminatedCopy(section, request.section);
        TerminatedCopy(key, request.key);
        // The buffer is cleared for each request, so an over-long text, which reports success
        // without writing, gives an empty value and not the previous request's.
        char value[kXmlValueBufferSize] = {};
        result = GetDataFromChildNodeByParent(doc.get(), section, key, XML_VALUE_STRING, value, sizeof value);
        if (result != 0) break;
        OsStrlcpy(request.value, sizeof request.value, value);
    }
    return result;
}

// An existing element of the same name is not looked for, so a second call adds a second one. Null
// content gives an empty element.
int XmlAddChild(xmlDocPtr doc, const char* parentName, const char* name, const char* content)
{
    if (doc == nullptr || parentName == nullptr || name == nullptr) return -1;
    xmlNodePtr parent = XmlFindNodeByName(xmlDocGetRootElement(doc), parentName);
    if (parent == nullptr) return -1;
    // xmlNewTextChild takes the content as text, so "&" and "<" stay data.
    xmlNodePtr child = xmlNewTextChild(parent, nullptr, reinterpret_cast<const xmlChar*>(name),
                                       reinterpret_cast<const xmlChar*>(content != nullptr ? content : ""));
    return child != nullptr ? 0 : -1;
}

int XmlSetChildContent(xmlDocPtr doc, const char* parentName, const char* name, const char* content)
{
    if (doc == nullptr || parentName == nullptr || name == nullptr || content == nullptr) return -1;
    xmlNodePtr parent = XmlFindNodeByName(xmlDocGetRootElement(doc), parentName);
    // A missing parent needs no test: the search returns null for a null node, and XmlSetNodeText
    // turns that into -1. The search begins at the parent itself, so equal names would select the
    // parent.
    xmlNodePtr node = XmlFindNodeByName(parent, name);
    return XmlSetNodeText(node, content);
}

int XmlTextFromLatin1(const uint8_t* latin1, size_t length, char* out, size_t capacity)
{
    if (out == nullptr || capacity == 0) return -1;
    out[0] = '\0';
    if (latin1 == nullptr) return -1;
    constexpr size_t kMaxLatin1 = 256;
    uint8_t clean[kMaxLatin1];
    size_t n = 0;
    for (; n < length && latin1[n] != 0; ++n) {
        // Exactly 256 bytes are accepted; a further byte that is not NUL is refused, not cut off.
        if (n == kMaxLatin1) return -1;
        clean[n] = latin1[n] < 0x20 ? ' ' : latin1[n];
    }
    if (n == 0) return 0;
    int inLength = static_cast<int>(n);
    // One byte is kept back for the terminator, and the size is capped because libxml2 counts in
    // int.
    int outLength = static_cast<int>(capacity - 1 < INT_MAX ? capacity - 1 : INT_MAX);
    // The call updates both lengths to the bytes written and consumed. Bytes from 0x80 up take two
    // in UTF-8 (0xE9 becomes C3 A9), so out may fill early; consuming fewer than n bytes shows
    // that, and the partial text is dropped.
    if (isolat1ToUTF8(reinterpret_cast<unsigned char*>(out), &outLength, clean, &inLength) < 0 ||
        inLength != static_cast<int>(n)) {
        out[0] = '\0';
        return -1;
    }
    out[outLength] = '\0';
    return 0;
}

size_t XmlTextToLatin1(const char* text, uint8_t* out, size_t capacity)
{
    if (out == nullptr) return 0;
    memset(out, 0, capacity);
    if (text == nullptr) return 0;
    const xmlChar* p = reinterpret_cast<const xmlChar*>(text);
    size_t n = 0;
    while (*p != 0 && n < capacity) {
        int size = 4;  // at most one UTF-8 sequence is examined
        const int code = xmlGetUTF8Char(p, &size);
        if (code < 0 || size <= 0) {
            // Stepping over a single byte lets decoding resume at the next valid character, so one
            // broken sequence may give several '?'.
            out[n++] = '?';
            ++p;
            continue;
        }
        // A valid character gives one byte whatever its length: C3 A9 becomes 0xE9, and the three
        // bytes of U+20AC become one '?'.
        out[n++] = code <= 0xFF ? static_cast<uint8_t>(code) : '?';
        p += size;
    }
    return n;
}
