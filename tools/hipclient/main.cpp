// hipclient: talks HART-IP to a gateway from the command line.
//
//   hipclient [--tcp|--udp] [--host ADDR] [--port N] [--period MS] session
//       initiate, keep-alive, close; prints each reply
//   hipclient [--tcp|--udp] ... pdu ADDRESS10HEX COMMAND [DATAHEX]
//       initiate, one long-frame PDU (retried while a delayed response runs), close
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/hipclient/hipclient.h"

namespace {

using hipclient::Client;
using hipclient::Message;

// Returns the exit code for bad arguments, so callers can write "return Usage()"; failures in
// talking to the gateway exit with 1.
int Usage()
{
    std::fprintf(stderr,
                 "usage: hipclient [--tcp|--udp] [--host ADDR] [--port N] [--period MS] session\n"
                 "       hipclient [--tcp|--udp] [--host ADDR] [--port N] pdu ADDRESS10HEX COMMAND [DATAHEX]\n");
    return 2;
}

void Print(const char* what, const Message& m)
{
    std::printf("%s: type %u id %u status %u seq %u length %u body", what, m.type, m.id, m.status, m.sequence, m.length);
    // Goes by the bytes received, not the header's length printed before them.
    for (size_t i = 0; i < m.bodyLength; ++i) std::printf(" %02x", m.body[i]);
    std::printf(" (from port %u)\n", m.fromPort);
}

// Converts two digits to one byte, so "00ff" gives 2 bytes. Empty text succeeds with 0 bytes, and
// n is set only on success.
bool Hex(const char* text, uint8_t* out, size_t capacity, size_t* n)
{
    const size_t len = std::strlen(text);
    if (len % 2 != 0 || len / 2 > capacity) return false;
    for (size_t i = 0; i < len / 2; ++i) {
        char pair[3] = {text[2 * i], text[2 * i + 1], 0};
        char* end = nullptr;
        out[i] = static_cast<uint8_t>(std::strtoul(pair, &end, 16));
        // strtoul stops at the first character it cannot use, so for "1g" end points at the g and
        // the text is rejected.
        if (*end != 0) return false;
    }
    *n = len / 2;
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    hipclient::Transport transport = hipclient::Transport::Udp;
    std::string host = "127.0.0.1";
    int port = 5094;
    uint32_t period = 60000;
    int i = 1;
    // Options end at the first argument without a dash. An option that takes a value consumes it
    // with the extra ++i, and falls through to Usage when it is the last argument.
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const std::string a = argv[i];
        if (a == "--tcp") transport = hipclient::Transport::Tcp;
        else if (a == "--udp") transport = hipclient::Transport::Udp;
        else if (a == "--host" && i + 1 < argc) host = argv[++i];
        else if (a == "--port" && i + 1 < argc) port = std::atoi(argv[++i]);
        else if (a == "--period" && i + 1 < argc) period = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        else return Usage();
    }
    // Checked before the cast to 16 bits; text that is no number becomes 0 in atoi and is refused
    // here too.
    if (i >= argc || port <= 0 || port > 65535) return Usage();
    const std::string command = argv[i++];

    Client client;
    if (!client.Open(transport, host.c_str(), static_cast<uint16_t>(port))) {
        std::fprintf(stderr, "hipclient: cannot reach %s:%d\n", host.c_str(), port);
        return 1;
    }
    Message reply{};
    uint32_t granted = 0;
    if (!client.Initiate(period, &reply, &granted)) {
        std::fprintf(stderr, "hipclient: no reply to the session initiate\n");
        return 1;
    }
    Print("initiate", reply);
    // Initiate also returns true when the gateway refuses, so the type decides whether there is a
    // session to go on with.
    if ((reply.type & 0x0F) != 1) return 1;
    std::printf("granted inactivity period %u ms\n", granted);

    int result = 0;
    if (command == "session") {
        if (!client.KeepAlive(&reply)) return 1;
        Print("keep-alive", reply);
    } else if (command == "pdu") {
        uint8_t address[5];
        size_t n = 0;
        // Both address and command must be present, and the address must be all 5 bytes, as Hex
        // alone would accept fewer.
        if (i + 1 >= argc || !Hex(argv[i], address, sizeof address, &n) || n != 5) return Usage();
        const int cmd = std::atoi(argv[i + 1]);
        uint8_t data[255];
        size_t dataLength = 0;
        if (i + 2 < argc && !Hex(argv[i + 2], data, sizeof data, &dataLength)) return Usage();
        // Large enough for the longest frame: 1 + 5 + 1 + 1 + 255 + 1 = 264 bytes.
        uint8_t pdu[300];
        const size_t length = hipclient::BuildLongFramePdu(pdu, sizeof pdu, address, static_cast<uint8_t>(cmd), data, dataLength);
        int tries = 0;
        // Up to 20 tries with half a second after each delayed response, so about ten seconds of
        // pauses at most.
        if (!client.SendPduWithRetry(pdu, length, 20, 500, &reply, &tries)) {
            std::fprintf(stderr, "hipclient: no reply to the PDU\n");
            // Recorded instead of returned, so that the session is still closed below.
            result = 1;
        } else {
            Print("pdu", reply);
            std::printf("attempts %d\n", tries);
        }
    } else {
        return Usage();
    }
    if (!client.Close(&reply)) return 1;
    Print("close", reply);
    return result;
}
