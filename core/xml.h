// XML helpers on libxml2 trees: element search, typed conversion of element
// text, the guarded read of configuration values, text-safe edits, and the
// parse and save paths that every XML file of the service goes through.
#pragma once

#include <libxml/tree.h>

#include <cstddef>
#include <cstdint>
#include <memory>

inline constexpr const char* kCurrentConfigFile = "//var//www//XML//currentConfiguration.xml";

// Every conversion target that may receive a string: numbers are stored at the
// start in their own width, strings as terminated text of at most 750 characters.
inline constexpr size_t kXmlValueBufferSize = 752;
inline constexpr size_t kXmlMaxStringLength = 750;

enum XmlValueType : int {
    XML_VALUE_INT8 = 0,
    XML_VALUE_UINT8 = 1,
    XML_VALUE_INT16 = 2,
    XML_VALUE_UINT16 = 3,
    XML_VALUE_INT32 = 4,
    XML_VALUE_UINT32 = 5,
    XML_VALUE_INT64 = 6,
    XML_VALUE_UINT64 = 7,
    XML_VALUE_FLOAT = 8,
    XML_VALUE_DOUBLE = 9,
    XML_VALUE_STRING = 10,
};

// One configuration read: section and key in, value out.
struct ConfigRequest {
    char section[25];
    char key[25];
    char value[40];
};
static_assert(sizeof(ConfigRequest) == 90);

int InitXmlParser();      // once at start-up; 0
void CleanupXmlParser();  // at the orderly shutdown

// Parses a file or a memory buffer without parser options that widen what the
// input may do (no entity substitution, no DTD loading). libxml2's error
// reports are silenced because they quote the offending line, which may hold
// a password or a join key. Free the result with xmlFreeDoc; none on failure.
xmlDocPtr XmlParseFile(const char* path);
xmlDocPtr XmlParseMemory(const char* buffer, int length);

// Owns the text of a node (xmlNodeGetContent) until the end of its scope;
// c_str() is "" when the node has none.
class XmlText {
public:
    explicit XmlText(const xmlNode* node) : text_(xmlNodeGetContent(node)) {}
    ~XmlText() { if (text_ != nullptr) xmlFree(text_); }
    XmlText(const XmlText&) = delete;
    XmlText& operator=(const XmlText&) = delete;
    const char* c_str() const { return text_ != nullptr ? reinterpret_cast<const char*>(text_) : ""; }

private:
    xmlChar* text_;
};

// Owns a parsed or built document until the end of its scope.
struct XmlDocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using XmlDocOwner = std::unique_ptr<xmlDoc, XmlDocFree>;

// Saves the whole document as "UTF-8" (formatted when format is 1) into a new
// file beside path, flushed to disk, then renamed over path, so a reader sees
// the old file or the new one, never a torn one. An existing file keeps its
// owner, group and mode (a new one gets 0644); privateToGroup drops the bits
// for others, for files that hold passwords or join keys. 0 or -1.
int XmlSaveDocument(xmlDocPtr doc, const char* path, int format, bool privateToGroup = false);
// The same, the new file readable and writable by its owner only (0600),
// for files that hold a secret.
int XmlSaveDocumentOwnerOnly(xmlDocPtr doc, const char* path, int format);

// Replaces the children of an element with one text node holding text as it
// stands: "&", "<" and the like are data here, never markup. 0 or -1.
int XmlSetNodeText(xmlNodePtr node, const char* text);

// node itself when it is called name; else its first child called name; else
// the same search on the children of the last child, level by level.
xmlNodePtr XmlFindNodeByName(xmlNodePtr node, const char* name);

// The first child of node called name whose text converts (decimal) into
// value; the buffer (valueSize bytes) is cleared before each attempt. 0 or -1.
int XmlGetChildValue(xmlDocPtr doc, xmlNodePtr node, const char* name, int type, void* value,
                     size_t valueSize = kXmlValueBufferSize);

// Converts text into type (XmlValueType), hex flag 1 base 16, 0 base 10.
// Numbers are written into out in their own width only when accepted; a string
// needs kXmlValueBufferSize bytes unless outSize says otherwise. 0 or -1.
int ConvertStringToValue(int type, const char* text, void* out, int hexFlag,
                         size_t outSize = kXmlValueBufferSize);

// 1 when text is non-empty and within the type's hexadecimal digit limit
// (plus 2 for a "0x" prefix); always 0 for strings.
int IsValidHexLength(int type, const char* text);

// 1 when a section element met by the section walk has a child called key.
int XmlSectionHasKey(xmlDocPtr doc, const char* section, const char* key);

// The typed value (decimal) of section/key: the first child key of a section
// element, along the section walk, whose text converts. 0 or -1.
int GetDataFromChildNodeByParent(xmlDocPtr doc, const char* section, const char* key, int type, void* out,
                                 size_t outSize = kXmlValueBufferSize);

// Reads every request's section/key from the current configuration file under
// the configuration-file lock. Stops at the first failure; the requests after
// it keep their values. 0 when all were read, else -1 (also for count 0).
int ReadConfigValues(ConfigRequest* requests, uint8_t count);

// Adds the element name with text content under the element parentName found
// from the root. 0 or -1.
int XmlAddChild(xmlDocPtr doc, const char* parentName, const char* name, const char* content);

// Replaces the text of the element name under the element parentName, both
// found from the root with XmlFindNodeByName. 0 or -1.
int XmlSetChildContent(xmlDocPtr doc, const char* parentName, const char* name, const char* content);

// HART text fields (long tags) are ISO Latin-1; the XML files are UTF-8.
// Latin-1 bytes, up to the first NUL or length, as UTF-8 text: control
// characters, which an XML file cannot hold, become spaces. Always
// terminated; 0, or -1 when out cannot hold the whole text (out empty).
int XmlTextFromLatin1(const uint8_t* latin1, size_t length, char* out, size_t capacity);
// UTF-8 text as Latin-1 bytes, a character beyond U+00FF (or a broken
// sequence) as '?'. At most capacity bytes, the rest of out zero-filled; no
// terminator. The number of bytes written.
size_t XmlTextToLatin1(const char* text, uint8_t* out, size_t capacity);
