// The readiness probe of the service's ports: what the kernel's table says,
// with no connection of its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/daemon.h"
#include "tests/support/files.h"

namespace {

constexpr uint16_t kPort = 55000;

// A TCP socket bound to address:port, listening when asked; -1 on failure.
int Bound(uint32_t address, uint16_t port, bool listening)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(address);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || (listening && listen(fd, 4) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST(LoopbackPortListens, OnlyAListenerOnLoopbackOrAnyAddressCounts)
{
    ASSERT_TRUE(testsupport::InSandbox());
    EXPECT_FALSE(testsupport::LoopbackPortListens(kPort)) << "nothing on the port";
    struct Case {
        const char* what;
        uint32_t address;
        uint16_t port;
        bool listening;
        bool listens;
    };
    const Case cases[] = {
        {"listening on loopback", INADDR_LOOPBACK, kPort, true, true},
        {"listening on any address", INADDR_ANY, kPort, true, true},
        {"bound, not listening", INADDR_LOOPBACK, kPort, false, false},
        {"listening on another port", INADDR_LOOPBACK, kPort + 1, true, false},
        {"listening on a port that only shares the low byte", INADDR_LOOPBACK, kPort + 256, true, false},
    };
    for (const Case& c : cases) {
        const int fd = Bound(c.address, c.port, c.listening);
        ASSERT_GE(fd, 0) << c.what;
        EXPECT_EQ(testsupport::LoopbackPortListens(kPort), c.listens) << c.what;
        close(fd);
    }
}

TEST(LoopbackPortListens, AConnectionLeftOnThePortIsNoListener)
{
    ASSERT_TRUE(testsupport::InSandbox());
    const int listener = Bound(INADDR_LOOPBACK, kPort, true);
    ASSERT_GE(listener, 0);
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(client, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    const int accepted = accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    EXPECT_TRUE(testsupport::LoopbackPortListens(kPort));
    // The accepted end keeps local port 55000, established, once the listener is gone.
    close(listener);
    EXPECT_FALSE(testsupport::LoopbackPortListens(kPort));
    close(accepted);
    close(client);
    // Its TIME_WAIT is no listener either, and the port can be listened on again.
    EXPECT_FALSE(testsupport::LoopbackPortListens(kPort));
    const int again = Bound(INADDR_LOOPBACK, kPort, true);
    EXPECT_GE(again, 0);
    if (again >= 0) close(again);
}

// The sandbox's own network namespace: its ephemeral range narrowed to the
// socket command port, so that any connect to the closed port connects to
// itself, as one of about 28 000 would by chance.
TEST(SocketCommandPortAnswers, AProbeOfTheClosedPortLeavesItFreeForTheService)
{
    ASSERT_TRUE(testsupport::InSandbox());
    constexpr const char* kRange = "/proc/sys/net/ipv4/ip_local_port_range";
    const std::string saved = testsupport::ReadFile(kRange);
    ASSERT_FALSE(saved.empty());
    testsupport::WriteFile(kRange, "55000 55000\n");
    ASSERT_EQ(testsupport::ReadFile(kRange), "55000\t55000\n") << "the namespace's own range";
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(testsupport::SocketCommandPortAnswers());
    const int service = Bound(INADDR_LOOPBACK, kPort, true);
    EXPECT_GE(service, 0) << "the port is held by what the probe left";
    if (service >= 0) close(service);
    testsupport::WriteFile(kRange, saved);
}

}  // namespace
