// Runs one test executable for CTest:
//
//     vexo_test_run gtest|qtest PROGRAM [ARGUMENTS...]
//
// Its standard output passes through unchanged (standard error is not
// touched), and its exit status is passed on, so sanitizer reports and
// crashes fail as before. A program that ends with status 0 before its test
// framework printed its summary fails with status 1: a path of the library
// that ends the process with status 0 in the middle of a test must not count
// as a pass. The program dies with this one (CTest's time-out kills only the
// process it started).
#include "summary_watch.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using testharness::Framework;
using testharness::SummaryWatch;

// How often the relay looks whether the program has ended while its output
// is quiet. A process the program started may keep the pipe open after the
// program itself ended, so the end of the output cannot be the signal.
constexpr int kExitPollMs = 20;

bool ParseFramework(const char* name, Framework* framework)
{
    if (strcmp(name, "gtest") == 0)
        *framework = Framework::GoogleTest;
    else if (strcmp(name, "qtest") == 0)
        *framework = Framework::QtTest;
    else
        return false;
    return true;
}

[[noreturn]] void ExecProgram(char** argv, int outFd, pid_t launcher)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != launcher) // the launcher died before the line above
        _exit(127);
    signal(SIGPIPE, SIG_DFL); // an ignored signal would stay ignored across exec
    dup2(outFd, STDOUT_FILENO);
    close(outFd);
    execv(argv[0], argv);
    fprintf(stderr, "vexo_test_run: cannot run %s: %s\n", argv[0], strerror(errno));
    _exit(127);
}

void WriteAll(const char* bytes, size_t count)
{
    while (count > 0) {
        ssize_t put = write(STDOUT_FILENO, bytes, count);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return; // nobody reads our output: keep draining the program's
        bytes += put;
        count -= static_cast<size_t>(put);
    }
}

// Copies what is readable now; false at the end of the output.
bool RelayAvailable(int fd, SummaryWatch* watch)
{
    char buffer[8192];
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got > 0) {
            WriteAll(buffer, static_cast<size_t>(got));
            watch->Feed(buffer, static_cast<size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

// Relays the program's output until it has ended, and gives its wait status.
bool RelayUntilExit(int fd, pid_t pid, SummaryWatch* watch, int* status)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    bool open = true;
    for (;;) {
        if (open) {
            pollfd ready{fd, POLLIN, 0};
            poll(&ready, 1, kExitPollMs);
            open = RelayAvailable(fd, watch);
        }
        pid_t ended = waitpid(pid, status, open ? WNOHANG : 0);
        if (ended == pid) {
            if (open)
                RelayAvailable(fd, watch); // what it wrote last
            return true;
        }
        if (ended < 0 && errno != EINTR)
            return false;
    }
}

// Ends this process as the program ended, so that CTest reports a crash as
// a crash.
[[noreturn]] void EndLike(int status)
{
    if (WIFSIGNALED(status)) {
        fflush(stdout);
        const rlimit noCore{0, 0}; // the program left its own core, if any
        setrlimit(RLIMIT_CORE, &noCore);
        signal(WTERMSIG(status), SIG_DFL);
        raise(WTERMSIG(status));
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

} // namespace

int main(int argc, char** argv)
{
    Framework framework;
    if (argc < 3 || !ParseFramework(argv[1], &framework)) {
        fprintf(stderr, "usage: vexo_test_run gtest|qtest PROGRAM [ARGUMENTS...]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    int out[2];
    if (pipe(out) != 0) {
        perror("vexo_test_run: pipe");
        return 1;
    }
    fflush(nullptr);
    const pid_t launcher = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        perror("vexo_test_run: fork");
        return 1;
    }
    if (pid == 0) {
        close(out[0]);
        ExecProgram(argv + 2, out[1], launcher);
    }
    close(out[1]);
    SummaryWatch watch(framework);
    int status = 0;
    if (!RelayUntilExit(out[0], pid, &watch, &status)) {
        perror("vexo_test_run: waitpid");
        return 1;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && !watch.Complete()) {
        fprintf(stderr, "vexo_test_run: %s ended with status 0 before its summary\n", argv[2]);
        return 1;
    }
    EndLike(status);
}
