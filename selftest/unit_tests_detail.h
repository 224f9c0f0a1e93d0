// Shared by the self-test routines of this folder: canned HART answers, their
// conversion, the test devices and the recording of a result.
#pragma once

#include <cstddef>
#include <cstdint>

#include "devicedb/devicedb.h"

// Prints and records one result.
void RecordUnitTest(const char* name, uint32_t result);
// Sleeps through the seam that SetUnitTestSleep installs.
void UnitTestSleepMs(uint32_t ms);

// Canned answers as received: device status, second status byte, command
// (16 bits, big-endian), byte count (response code and data), response code,
// then the command's data.
inline constexpr const char* kCannedCmd0Response =
    "000000001700"
    "FEE12B0507010208000A0B0C05040003000026002681";
inline constexpr const char* kCannedCmd1Response = "00000001060027" "41200000";
inline constexpr const char* kCannedCmd3Response =
    "000000031900"
    "40800000" "27" "41C80000" "FA7FA00000" "FA7FA00000" "FA7FA00000";

// The test devices of the decode tests: mote 1 becomes the access point record.
inline constexpr uint32_t kTestAccessPointMoteId = 1;
inline constexpr uint32_t kTestDeviceMoteId = 2;
inline constexpr const char* kTestAccessPointMac = "33-33-33-33-33-33-33-33";
inline constexpr const char* kTestDeviceMac = "00-1B-1E-26-0B-00-00-42";

// Hex text into bytes (half the text length, an odd length counting one
// more), printed byte by byte between the two lines that start with prefix.
// The number of bytes, 0 when they do not fit.
size_t ConvertCannedResponse(const char* text, uint8_t* out, size_t size, const char* prefix);
// The message as the WiHart Rx thread stores it: the byte count less the
// response code, so that only data bytes are stored. false below 6 bytes.
bool CannedToHartMessage(const uint8_t* bytes, size_t n, HartMessage* message);
// Makes the two test devices unless their mote ids are known and marks them
// connected; mote 2's FileIdx, -1 when it could not be made.
int MakeUnitTestDevices();
