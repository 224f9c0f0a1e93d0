// A mapping file through the checks of every file type, then as an upload
// through the load into the custom table and, made current, through the
// request path of unit 254 over every register of the mapping's range.
//
// Input: byte 0 bit 0 picks whether the file is also uploaded; the rest is the file.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "core/bytes.h"
#include "core/log.h"
#include "core/xml.h"
#include "devicedb/devicedb.h"
#include "devicedb/lookup.h"
#include "modbus/modbus_mapping.h"

namespace {

bool Start()
{
    fnCloseLogger();  // every refused request would log a line
    InitXmlParser();  // as the service starts it: libxml2's own messages dropped
    if (InitializeDatabase() != 0 || AllocModbusMappingTables() != 0) return false;
    if (WriteNewDeviceRecordEntry(1, "00-1B-1E-00-00-00-00-01") != 0) return false;  // the access point
    const int fileIdx = WriteNewDeviceRecordEntry(2, "00-1B-1E-00-00-00-10-01");
    return fileIdx > 0 && WriteDeviceDefinitionText(fileIdx, 13, "TT-101") == 0;
}

void Upload(const uint8_t* data, size_t size)
{
    FILE* file = fopen(kNewModbusMapFile, "wb");
    if (file == nullptr) return;
    fwrite(data, 1, size, file);
    fclose(file);
    if (ProcessNewModbusXmlMappingFile(MB_MAP_NEW) != 0) return;
    // From no current mapping a switch waits for nobody.
    if (SetModbusMapping(MB_MAP_CUSTOM) != 0) __builtin_trap();
    uint8_t registers[2 * 125];
    for (uint32_t start = 0; start <= kModbusMappingLastRegister - kModbusMappingFirstRegister; start += 61) {
        ModbusRequest request{};
        PutU16BE(request.frame + MB_ADU_ADDRESS, static_cast<uint16_t>(start));
        PutU16BE(request.frame + MB_ADU_QUANTITY, static_cast<uint16_t>(1 + start % 125));
        uint32_t count = 0;
        uint32_t first = 0;
        if (ValidateCustomMappingMessage(request, MB_READ, &count, &first) == 0 &&
            (count < 1 || count > 125 || first + count > GetModbusMappingEntryCount(MB_MAP_CUSTOM)))
            __builtin_trap();
        (void)ReadCustomMappingRegisters(static_cast<uint16_t>(start), static_cast<uint16_t>(1 + start % 125), registers);
    }
    // A fresh start for the next input: no mapping current, so no ModbusTx to wait for.
    FreeModbusMappingTables();
    if (AllocModbusMappingTables() != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool started = Start();
    if (!started) __builtin_trap();
    if (size < 1) return 0;
    const char* text = reinterpret_cast<const char*>(data + 1);
    uint16_t entries = 0;
    for (ModbusMapType type : {MB_MAP_AUTOMATIC, MB_MAP_CUSTOM, MB_MAP_NEW})
        if (ValidateModbusXmlMappingBuffer(text, size - 1, type, &entries) == 0 &&
            (entries < 1 || entries > kModbusMappingEntries))
            __builtin_trap();
    if ((data[0] & 1) != 0) Upload(data + 1, size - 1);
    return 0;
}
