// The link's peer check on the daemon's own port (4141, no port override):
// in a private network namespace, a listener that belongs to another user
// is refused however it is bound (loopback, any IPv4 address, IPv6 any with
// v4-mapped addresses), and the stand-in daemon run by the test's own user is
// accepted. Needs root (setuid to nobody, unshare); each case runs in a
// child process so that the namespace and the link stay there.
#include "vexoip/Commonsocket.h"
#include "vexoip/IOCtl.h"

#include "vexosim.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

const uid_t kNobody = 65534;

LinkTiming QuickTiming()
{
    LinkTiming t;
    t.tickUs = 10000;
    t.reconnectFirstUs = 20000;
    t.reconnectCapUs = 200000;
    t.firstConnectTimeoutUs = 500000;
    t.connectTimeoutUs = 300000;
    t.runRestUs = 10000;
    t.openWaitUs = 700000;
    t.replyDeadlineUs = 2000000;
    t.closeWaitUs = 3000000;
    return t;
}

// A private loopback: a new network namespace with `lo` brought up.
bool EnterPrivateLoopback()
{
    if (unshare(CLONE_NEWNET) != 0)
        return false;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return false;
    ifreq request{};
    strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP | IFF_RUNNING;
    up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    close(fd);
    return up;
}

enum class Bind { Loopback, AnyV4, AnyV6DualStack };

int Listen(Bind how, uint16_t port)
{
    int family = how == Bind::AnyV6DualStack ? AF_INET6 : AF_INET;
    int fd = socket(family, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    int one = 1, zero = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int bound;
    if (family == AF_INET6) {
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        a.sin6_port = htons(port);
        bound = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(how == Bind::Loopback ? INADDR_LOOPBACK : INADDR_ANY);
        a.sin_port = htons(port);
        bound = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (bound != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Exit codes of the case's child; 0 is success.
enum Outcome {
    Passed = 0,
    NoNamespace = 10,
    ListenerFailed,
    OpenedToStranger,
    BytesToStranger,
    StandInRefused,
    StandInNotStarted,
};

const char* Describe(int code)
{
    switch (code) {
    case NoNamespace: return "no private network namespace";
    case ListenerFailed: return "the other user's listener could not be set up";
    case OpenedToStranger: return "the link opened to another user's listener";
    case BytesToStranger: return "the library sent bytes to another user's listener";
    case StandInRefused: return "the stand-in daemon of the test's own user was refused";
    case StandInNotStarted: return "the stand-in daemon did not start on the daemon's port";
    default: return "unexpected exit";
    }
}

// Runs in the case's child, inside the private namespace.
int StrangerThenStandIn(Bind how)
{
    int ready[2], report[2];
    if (pipe(ready) != 0 || pipe(report) != 0)
        return ListenerFailed;
    pid_t stranger = fork();
    if (stranger < 0)
        return ListenerFailed;
    if (stranger == 0) {
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0)
            _exit(2);
        int fd = Listen(how, gIOCtlPort);
        char ok = fd >= 0 ? 1 : 0;
        if (write(ready[1], &ok, 1) != 1 || !ok)
            _exit(3);
        // Counts every byte any client sends within the wait.
        uint32_t received = 0;
        for (int round = 0; round < 40; ++round) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) != 1)
                continue;
            int peer = accept(fd, nullptr, nullptr);
            pollfd q{peer, POLLIN, 0};
            char buffer[256];
            while (poll(&q, 1, 100) == 1) {
                ssize_t n = recv(peer, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                received += static_cast<uint32_t>(n);
            }
            close(peer);
        }
        ssize_t w = write(report[1], &received, sizeof received);
        (void)w;
        _exit(0);
    }
    char ok = 0;
    if (read(ready[0], &ok, 1) != 1 || !ok)
        return ListenerFailed;

    CIOCtl::OpenDriver();
    bool opened = CIOCtl::IsDriverOpen();
    CIOCtl::CloseDriver();
    uint32_t received = 0;
    if (read(report[0], &received, sizeof received) != sizeof received)
        return ListenerFailed;
    int status = 0;
    waitpid(stranger, &status, 0);
    if (opened)
        return OpenedToStranger;
    if (received != 0)
        return BytesToStranger;

    // The same port, now served by the stand-in running as this user.
    vexosim::Daemon daemon;
    if (!daemon.start(gIOCtlPort))
        return StandInNotStarted;
    // The open waits for the link as long as a loaded machine may need; the
    // short wait above only spared the refused tries their time.
    gLinkTiming.openWaitUs = 10000000;
    CIOCtl::OpenDriver();
    bool accepted = CIOCtl::IsDriverOpen() && daemon.waitForHandshakes(1, 2000);
    CIOCtl::CloseDriver();
    daemon.stop();
    return accepted ? Passed : StandInRefused;
}

class PeerCheckOnDaemonPort : public ::testing::TestWithParam<Bind> {};

TEST_P(PeerCheckOnDaemonPort, StrangerRefusedOwnStandInAccepted)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root (another user's listener, a private namespace)";
    fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (!EnterPrivateLoopback())
            _exit(NoNamespace);
        gLinkTiming = QuickTiming();
        // gIOCtlPort stays at the daemon's own port: no override here.
        _exit(StrangerThenStandIn(GetParam()));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the case's child died, status " << status;
    if (WEXITSTATUS(status) == NoNamespace)
        GTEST_SKIP() << Describe(NoNamespace);
    EXPECT_EQ(WEXITSTATUS(status), Passed) << Describe(WEXITSTATUS(status));
}

INSTANTIATE_TEST_SUITE_P(Bindings, PeerCheckOnDaemonPort,
                         ::testing::Values(Bind::Loopback, Bind::AnyV4, Bind::AnyV6DualStack),
                         [](const ::testing::TestParamInfo<Bind>& info) {
                             switch (info.param) {
                             case Bind::Loopback: return std::string("Loopback");
                             case Bind::AnyV4: return std::string("AnyV4");
                             default: return std::string("AnyV6DualStack");
                             }
                         });

}  // namespace
