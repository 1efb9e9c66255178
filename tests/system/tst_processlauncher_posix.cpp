// Starting an installer on POSIX: a child that does not become the program in
// time is ended, and the start fails with a line of its own.

#include "os/ProcessLauncher.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// From here on, every exec of this thread and of the processes it starts
// waits for an answer that never comes (a seccomp user notification nobody
// reads): the started child hangs between fork and exec.
bool holdEveryExec()
{
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_execve, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_execveat, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
    };
    sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return false;
    return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &filter) >= 0;
}

} // namespace

TEST(ProcessLauncherPosix, StartThatHangsIsEndedAfterItsLimit)
{
#if !defined(__x86_64__)
    GTEST_SKIP() << "the exec hold is written for x86-64";
#endif
    // In a child of its own: the hold cannot be taken back.
    const pid_t tester = ::fork();
    ASSERT_GE(tester, 0);
    if (tester == 0) {
        if (!holdEveryExec())
            ::_exit(10);
        sys::LaunchRequest request;
        request.program = "/bin/true";
        request.startLimitSeconds = 1;
        sys::LaunchFailure failure;
        if (sys::runAndWait(request, {}, failure))
            ::_exit(11);
        if (failure.call != "execv()" || failure.error != ETIMEDOUT)
            ::_exit(12);
        if (failure.message != "ERROR: The installer was not started within 1 second")
            ::_exit(13);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(tester, &status, 0), tester);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no seccomp hold, 11: started, 12: wrong failure, 13: wrong line";
}
