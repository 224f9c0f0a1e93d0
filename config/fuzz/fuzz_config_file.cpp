// Configuration files as the web interface may leave them: any bytes through
// the parser into the configuration record, then the values derived from it.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "config/gateway_config.h"
#include "core/xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool initialised = (InitXmlParser(), true);
    (void)initialised;
    if (size > (1u << 20)) return 0;
    xmlDocPtr doc = XmlParseMemory(reinterpret_cast<const char*>(data), static_cast<int>(size));
    if (doc == nullptr) return 0;
    GatewayConfiguration record;
    InitGatewayConfigMemory(&record);
    ParseGatewayConfiguration(doc, &record);
    xmlFreeDoc(doc);
    // Every text field the parse filled must still be terminated within its array.
    if (memchr(record.sJoinKey, 0, sizeof record.sJoinKey) == nullptr) __builtin_trap();
    if (memchr(record.sNetworkId, 0, sizeof record.sNetworkId) == nullptr) __builtin_trap();
    if (memchr(record.sPendingNetworkId, 0, sizeof record.sPendingNetworkId) == nullptr) __builtin_trap();
    if (memchr(record.sChannelBlacklist, 0, sizeof record.sChannelBlacklist) == nullptr) __builtin_trap();
    if (memchr(record.sMoteMacAddress, 0, sizeof record.sMoteMacAddress) == nullptr) __builtin_trap();
    return 0;
}
