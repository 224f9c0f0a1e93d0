// Stand-in for the web interface's side of the gateway link, for tests and a
// person at the sandbox: reads the device file the way the web interface
// does (from the record layout, byte by byte), writes the two request files,
// and sends one socket command and prints the reply. The files are touched
// only while the device-file semaphore is held, as the web interface does.
//
//   wbmsim devices                       one line per present record
//   wbmsim delete MAC...                 the devices-to-delete request file
//   wbmsim slave-ids TEXT                the modified-slave-ids request file
//   wbmsim send REQUEST [--host H] [--port P] [--expect REPLY]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* kDeviceFile = "/usr/tolqlog/DEVICEINFOFILE";
constexpr const char* kDeleteFile = "/usr/tolqlog/DEVICESTODELETEFILE";
constexpr const char* kSlaveIdFile = "/usr/tolqlog/MODIFIEDSLAVEIDS";
constexpr const char* kLockFile = "/usr/tolqlog/SEMAPHORE.FILE";
constexpr int kProjectId = 74;
constexpr size_t kRecordSize = 216;
constexpr int kRecords = 249;
constexpr size_t kDeleteRecordSize = 26;

// The record layout: offsets and sizes of the fields this tool reports.
constexpr size_t kMac = 0, kMacSize = 25;
constexpr size_t kColonMac = 25, kColonMacSize = 25;
constexpr size_t kLongTag = 50, kLongTagSize = 33;
constexpr size_t kTimeStamp = 83, kTimeStampSize = 9;
constexpr size_t kConnected = 92;
constexpr size_t kSlaveId = 93;
constexpr size_t kAdaptorFlag = 112;
constexpr size_t kSubDeviceFlag = 113;
constexpr size_t kNumSubDevices = 122;
constexpr size_t kFileIndex = 160;
constexpr size_t kFastPipe = 192;
constexpr size_t kPadding[][2] = {{94, 2}, {114, 2}, {145, 3}, {161, 3}, {172, 4}, {212, 4}};

class DeviceFileLock {
public:
    DeviceFileLock()
    {
        const key_t key = ftok(kLockFile, kProjectId);
        id_ = key == -1 ? -1 : semget(key, 1, 0);
        if (id_ != -1 && Op(-1) != 0) id_ = -1;
    }
    ~DeviceFileLock()
    {
        if (id_ != -1) Op(+1);
    }
    bool ok() const { return id_ != -1; }

private:
    int Op(short delta)
    {
        sembuf op{0, delta, SEM_UNDO};
        int rc;
        do {
            rc = semop(id_, &op, 1);
        } while (rc == -1 && errno == EINTR);
        return rc;
    }
    int id_ = -1;
};

std::string Text(const uint8_t* record, size_t at, size_t size)
{
    size_t n = 0;
    while (n < size && record[at + n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(record + at), n);
}

unsigned U16(const uint8_t* p) { return p[0] | p[1] << 8; }
unsigned long U32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<unsigned long>(p[3]) << 24; }

int Devices()
{
    DeviceFileLock lock;
    // Without the semaphore the service is not running: nobody writes the file.
    if (!lock.ok() && errno != ENOENT) {
        fprintf(stderr, "wbmsim: device-file semaphore: %s\n", strerror(errno));
        return 2;
    }
    FILE* file = fopen(kDeviceFile, "rb");
    if (file == nullptr) {
        fprintf(stderr, "wbmsim: %s: %s\n", kDeviceFile, strerror(errno));
        return 2;
    }
    uint8_t r[kRecordSize];
    for (int index = 1; index <= kRecords && fread(r, 1, sizeof r, file) == sizeof r; ++index) {
        if (r[0] == 0) continue;
        bool padding = true;
        for (const auto& span : kPadding)
            for (size_t i = 0; i < span[1]; ++i) padding = padding && r[span[0] + i] == 0;
        printf("index=%d mac=%s colon=%s tag=%s time=%s status=%u slave=%u adaptor=%u sub=%u subdevices=%u "
               "fileindex=%u fastpipe=%lu padding=%s\n",
               index, Text(r, kMac, kMacSize).c_str(), Text(r, kColonMac, kColonMacSize).c_str(),
               Text(r, kLongTag, kLongTagSize).c_str(), Text(r, kTimeStamp, kTimeStampSize).c_str(), r[kConnected],
               r[kSlaveId], r[kAdaptorFlag], r[kSubDeviceFlag], U16(r + kNumSubDevices), r[kFileIndex],
               U32(r + kFastPipe), padding ? "zero" : "dirty");
    }
    fclose(file);
    return 0;
}

int WriteRequestFile(const char* path, const std::string& content)
{
    DeviceFileLock lock;
    if (!lock.ok()) {
        fprintf(stderr, "wbmsim: device-file semaphore: %s\n", strerror(errno));
        return 2;
    }
    FILE* file = fopen(path, "wb");
    if (file == nullptr || fwrite(content.data(), 1, content.size(), file) != content.size() || fclose(file) != 0) {
        fprintf(stderr, "wbmsim: %s: %s\n", path, strerror(errno));
        return 2;
    }
    return 0;
}

int Delete(int argc, char** argv)
{
    std::string content;
    for (int i = 0; i < argc; ++i) {
        std::string record(kDeleteRecordSize, '\0');
        record[0] = 1;
        record.replace(1, std::min(strlen(argv[i]), kDeleteRecordSize - 2), argv[i], std::min(strlen(argv[i]), kDeleteRecordSize - 2));
        content += record;
    }
    return WriteRequestFile(kDeleteFile, content);
}

int Send(const std::string& request, const std::string& host, int port, const char* expect)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (fd < 0 || inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 ||
        connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        fprintf(stderr, "wbmsim: connect %s:%d: %s\n", host.c_str(), port, strerror(errno));
        return 3;
    }
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return 3;
    std::string reply;
    char buffer[4096];
    // The service answers once and closes; a handler may take a while.
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 60000) <= 0) break;
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        reply.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    printf("%s\n", reply.c_str());
    if (expect != nullptr && reply != expect) {
        fprintf(stderr, "wbmsim: expected \"%s\"\n", expect);
        return 1;
    }
    return 0;
}

int Usage()
{
    fprintf(stderr, "usage: wbmsim devices | delete MAC... | slave-ids TEXT | send REQUEST [--host H] [--port P] "
                    "[--expect REPLY]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) return Usage();
    const std::string command = argv[1];
    if (command == "devices") return Devices();
    if (command == "delete" && argc >= 3) return Delete(argc - 2, argv + 2);
    if (command == "slave-ids" && argc == 3) return WriteRequestFile(kSlaveIdFile, argv[2]);
    if (command == "send" && argc >= 3) {
        std::string host = "127.0.0.1";
        int port = 55000;
        const char* expect = nullptr;
        for (int i = 3; i + 1 < argc; i += 2) {
            const std::string option = argv[i];
            if (option == "--host") host = argv[i + 1];
            else if (option == "--port") port = atoi(argv[i + 1]);
            else if (option == "--expect") expect = argv[i + 1];
            else return Usage();
        }
        return Send(argv[2], host, port, expect);
    }
    return Usage();
}
