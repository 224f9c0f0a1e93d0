// Device lookups by every key the subsystems hold (MAC, mote id, unique
// address, polling address, sub-device index, slave id, long tag), Modbus
// slave-id assignment, record creation, connection changes and device counts.
// Scans skip free records, take the first match in index order, and refuse an
// empty MAC, mote id 0, slave id 0, an all-zero address and a blank long tag.
// Index results come through an out parameter preset to -1; 0 found, -1 not.
#pragma once

#include <cstddef>
#include <cstdint>

#include "devicedb/devicedb.h"

inline constexpr uint8_t kAccessPointSlaveId = 254;  // slave id of record 0 on the wire
inline constexpr int kMaxSlaveId = 249;
inline constexpr size_t kLongTagTextSize = kLongTagSize + 1;

// ---- Addresses ---------------------------------------------------------------

// Stored order <-> wire order of a unique address (the same swap both ways).
void ConvertAddressToWireOrder(const uint8_t* in, uint8_t* out);
// Compare ignoring the master and burst bits (top two bits of wire byte 0);
// 0 when an argument is nullptr.
int IsStoredAddressMatch(const uint8_t* stored, const uint8_t* storedKey);
int IsUniqueAddressMatch(const uint8_t* wire, const uint8_t* wireKey);

// ---- By MAC and mote id ------------------------------------------------------

int GetFileIndexByMac(const char* mac, int* fileIdx);
int GetFileIndexByMacAndSubDeviceIndex(const char* mac, uint16_t subDeviceIndex, int* fileIdx);
int GetFileIndexByMacAndUniqueId(const char* mac, const uint8_t* storedAddress, int* fileIdx);
int GetFileIndexByUniqueIdAndMac(const uint8_t* storedAddress, const char* mac, int* fileIdx);
int GetConnectedMoteFileIndexByMac(const char* mac, int* fileIdx);  // connected WirelessHART device
int GetFileIndexByMoteId(uint32_t moteId, int* fileIdx);
int GetMoteFileIndexByMac(const char* mac, int* fileIdx);  // 1 and the WirelessHART device, 0 none
int IsMoteInDatabaseByMac(const char* mac);                // 1: a device or access point has it
int IsMoteIdInDatabase(uint32_t moteId);
int ReadMacByMoteId(uint32_t moteId, char* mac, size_t size);  // 0 or -1; size >= 24
// Every record of the MAC in index order; the count is written only when one matches.
int GetFileIndicesByMac(const char* mac, int* fileIdx, size_t capacity, int* count);
int ReadLongTagByMac(const char* mac, char* longTag, size_t size);  // exact MAC; size >= 33

// ---- By address and polling address ------------------------------------------

int ReadDeviceIndexByAddressField(const uint8_t* wireAddress, int* fileIdx);
uint8_t ReadSlaveIdByAddress(const uint8_t* wireAddress);  // 0 none
int ReadDeviceAddressByIndex(int fileIdx, uint8_t* wireAddress);
int ReadParentAddressByAddress(const uint8_t* wireAddress, uint8_t* parentWireAddress);
// 0 exactly one access point with the polling address, 2 several (the first's
// address), -1 none.
int ReadGatewayAddressByPollingAddress(uint8_t pollingAddress, uint8_t* wireAddress);
// Among the other records of the known device's MAC with that polling address
// and fresh command 7 data: 0 exactly one, 2 several, -1 none.
int ReadSiblingAddressByPollingAddress(uint8_t pollingAddress, const uint8_t* knownWireAddress,
                                       uint8_t* wireAddress);
int GetFileIndexBySubDeviceIndex(const uint8_t* wireAddress, uint16_t subDeviceIndex, int* fileIdx);
// The gateway's n-th device (1-based): operational connected devices first,
// then sub-devices, each in index order; -1 none.
int GetGatewaySubDeviceFileIdx(int n);

// ---- By slave id and long tag ------------------------------------------------

int GetFileIndexBySlaveId(uint8_t slaveId, int* fileIdx);
uint8_t ReadSlaveIdByIndex(int fileIdx);  // 0 for an index out of range
int IsSlaveIdInDatabase(uint8_t slaveId);
int IsSubDeviceBySlaveId(uint8_t slaveId);
// Record tag trimmed == given tag trimmed.
int ReadMacByLongTag(const char* longTag, char* mac, size_t size);
// Record tag trimmed == given tag as it is.
int ReadSlaveIdByLongTag(const char* longTag, uint8_t* slaveId);

// ---- State tests -------------------------------------------------------------

int IsDeviceConnected(int fileIdx);
int IsDeviceConnectedBySlaveId(uint8_t slaveId);
int IsDeviceOperational(int fileIdx);
int IsDeviceOperationalBySlaveId(uint8_t slaveId);
int ReturnNextAvailableFileIndex();  // first free record, -1 when all 250 are used

// ---- Lists -------------------------------------------------------------------

// MACs / indices of the connected WirelessHART devices; 0, -1 for a missing argument.
int GetAllNonSubDeviceMacAddresses(char (*macs)[kMacTextSize], size_t capacity, int* count);
int GetAllNonSubDeviceFileIndices(int* fileIdx, size_t capacity, int* count);

// ---- Slave ids ---------------------------------------------------------------
// Field devices and sub-devices get ids 1..249; id 0 stands for the access
// point, whose record carries 254.

int GetNextAvailableSlaveId(int* slaveId);  // lowest free 1..249, or -1 and the error line
int IsSlaveIdAvailable(uint8_t slaveId);    // 1 free, 0 taken or out of range
int ReserveAvailableSlaveId(int* slaveId);  // takes the lowest free id; 0 or -1
int ReserveSlaveId(uint8_t slaveId);        // 0, or -1 when taken or out of range
int FreeSlaveId(uint8_t slaveId);           // 0 freed, -1 when the id was not held
// A renumbering of devices: every old id is released, then every new one
// taken, in one hold of the map; the device count stays. 0 or -1.
int MoveSlaveIdReservations(const uint8_t* oldIds, const uint8_t* newIds, size_t count);

// ---- Records -----------------------------------------------------------------

// Claims the first free record for a mote: FileIdx, or -1 when the database is full.
int WriteNewDeviceRecordEntry(uint32_t moteId, const char* mac);
int WriteNewSubDeviceRecordEntry(const char* mac, uint16_t subDeviceIndex, uint32_t moteId);
int RemoveDuplicateSubDevices();  // 1

// ---- Connection state and handshake ------------------------------------------

// status 0 connected, 1 disconnected; every change restarts the handshake and
// makes all stored data stale. 0 or -1.
int UpdateDeviceConnectionStatus(int fileIdx, uint32_t status);
int SetDeviceConnectionStatus(int fileIdx, uint32_t status);
int SetDeviceConnectionStatusByMac(const char* mac, uint32_t status);
// Connect: the device (access point or WirelessHART record) of the MAC;
// disconnect: every record of the MAC, with down time and down count.
void SetMoteAndSubDevicesConnectionStatus(int fileIdx, uint32_t status);
int UpdateDeviceStatusByMoteId(uint32_t moteId, uint32_t status);
void AdvanceHandshakingStep(int fileIdx, uint32_t step);  // forward only
void StoreSubDeviceCommandResponseCode(uint8_t slaveId, uint16_t command, uint8_t code);

// ---- Counts ------------------------------------------------------------------

int GetWiHartDeviceCount();  // records in use that are neither sub-devices nor the access point
int GetTotalDeviceCount();   // slave ids reserved
int GetLiveDeviceCount();    // the connected ones of GetWiHartDeviceCount
