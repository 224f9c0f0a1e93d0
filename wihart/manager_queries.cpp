/*
 * Turns a request for one kind of QoS data into a getConfig document, sends it through
 * ManagerGetConfig and has a parser write the answer into the caller's record. Null records and
 * refused MAC addresses end a query before the manager is called. Most queries run through the
 * Query template; GetPathStatisticsDataByPathId takes the same steps itself. No state is kept
 * here, and the records are written without a lock of their own.
 */
#include "wihart/manager_queries.h"

#include <string>

#include "core/log.h"
#include "core/os.h"
#include "wihart/lnm_client.h"
#include "wihart/manager_requests.h"

namespace {

constexpr const char* kNetworkStatisticsDoc =
    "<config><Network><Statistics><stat15MinSet><stat15Min><index>0</index></stat15Min></stat15MinSet>"
    "</Statistics></Network></config>";
constexpr const char* kLostUpstreamDoc =
    "<config><Network><Statistics><lifetime><lostUpstreamPackets/></lifetime></Statistics></Network></config>";
// Shared by the path and mote queries, which put it inside the element that selects the path or
// mote.
constexpr const char* kStatistics15MinTail =
    "<Statistics><stat15MinSet><stat15Min><index>0</index></stat15Min></stat15MinSet></Statistics>";

// One query: the answer handed to parse, which gives the result.
template <typename Parse>
int Query(int clientId, const std::string& doc, const char* name, Parse parse)
{
    std::string answer;
    const int rc = ManagerGetConfig(clientId, doc, &answer, name);
    // A failed call returns its code unchanged and parse never runs, so the record the lambda
    // captured is not written.
    if (rc != 0) return rc;
    return parse(answer.c_str());
}

// A document that names a mote by MAC anywhere but in a Mote selector.
bool MacDocument(const char* mac, const char* head, const char* tail, std::string* doc)
{
    // Checked before anything is joined, so a refused MAC leaves *doc as it was.
    if (IsManagerMacText(mac) == 0) {
        fnLog(2, "\n ERROR - MAC address is not valid for a manager request\n");
        return false;
    }
    *doc = head;
    *doc += mac;
    *doc += tail;
    return true;
}

}  // namespace

int GetNetworkStatisticsData(QoSNetworkStats* stats, int clientId)
{
    if (stats == nullptr) return -1;
    const int rc = Query(clientId, kNetworkStatisticsDoc, "GetNetworkStatisticsData",
                         [&](const char* answer) { return GetNetworkStatisticsFromXmlResponse(answer, stats); });
    // Only a parsed answer earns a new time, so a failed query does not pass for fresh data.
    if (rc == 0) stats->nLastNetStatsTime = static_cast<uint64_t>(GetTimeSeconds());
    return rc;
}

int GetLostPacketsUpstreamValue(uint32_t* value, int clientId)
{
    if (value == nullptr) return -1;
    return Query(clientId, kLostUpstreamDoc, "GetLostPacketsUpstreamValue",
                 [&](const char* answer) { return GetLostUpstreamPacketsFromXmlResponse(answer, value); });
}

int GetPathStatisticsDataByPathId(QoSPathData* path, int clientId)
{
    if (path == nullptr) return -1;
    // The path ID is a number turned into digits, so unlike a MAC it needs no text check; ID 7 is
    // sent as the single character 7.
    const std::string doc = "<config><Paths><Path><pathId>" + std::to_string(path->nPathId) + "</pathId>" +
                            kStatistics15MinTail + "</Path></Paths></config>";
    std::string answer;
    const int rc = ManagerGetConfig(clientId, doc, &answer, "GetPathStatisticsDataByPathId");
    // Spelled out instead of using Query, because a failed call also logs the path's two devices.
    if (rc != 0) {
        fnLog(2, "\n Device A: %s, Device B: %s, Path ID = %u\n", path->MoteAMac, path->MoteBMac, path->nPathId);
        return rc;
    }
    if (GetPathStatisticsFromXmlResponse(answer.c_str(), &path->sPathStats) != 0) return -1;
    path->sPathStats.nStatsTime = static_cast<uint64_t>(GetTimeSeconds());
    return 0;
}

int GetAndUpdateAvailableDevicePaths(QoSDeviceData* device, int clientId)
{
    std::string doc;
    // The null test has to come first: the short-circuit keeps MacDocument from reading MacAddress
    // through a null device.
    if (device == nullptr ||
        !MacDocument(device->MacAddress, "<config><Paths><Path><moteMac>", "</moteMac></Path></Paths></config>", &doc))
        return -1;
    return Query(clientId, doc, "GetAndUpdateAvailableDevicePaths",
                 [&](const char* answer) { return GetPathInfoFromXmlResponse(answer, device); });
}

int GetAndUpdateMoteData(QoSDeviceData* device, int clientId)
{
    if (device == nullptr) {
        fnLog(2, "**************************** pQoSDeviceData was NULL in GetAndUpdateMoteData from Client = %d\n",
              clientId);
        return -1;
    }
    std::string doc;
    if (!ManagerMoteDocument(device->MacAddress, "", &doc)) return -1;
    return Query(clientId, doc, "GetAndUpdateMoteData",
                 [&](const char* answer) { return GetMoteDataFromXmlResponse(answer, device); });
}

int GetDeviceSourceRoutes(const char* mac, QoSDeviceData* device, int clientId)
{
    std::string doc;
    if (device == nullptr ||
        !MacDocument(mac, "<config><SourceRoutes><SourceRoute><destMacAddr>",
                     "</destMacAddr></SourceRoute></SourceRoutes></config>", &doc))
        return -1;
    // Written before the call, so device carries mac even if the query then fails; a refused mac
    // returns earlier and leaves it alone.
    CopyQoSMac(device->MacAddress, mac);
    return Query(clientId, doc, "GetDeviceSourceRoutes",
                 [&](const char* answer) { return GetHopsFromSourceRouteXmlResponse(answer, device); });
}

int GetMoteStatisticsData(const char* mac, QoSMoteStats* stats, int clientId)
{
    std::string doc;
    if (stats == nullptr || !ManagerMoteDocument(mac, kStatistics15MinTail, &doc)) return -1;
    return Query(clientId, doc, "GetMoteStatisticsData",
                 [&](const char* answer) { return GetMoteStatisticsFromXmlResponse(mac, answer, stats); });
}
