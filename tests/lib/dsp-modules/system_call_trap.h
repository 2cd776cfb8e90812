#pragma once

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>

// Runs a piece of work in a forked child under a seccomp filter that traps every system call but
// the final exit, so that a test sees whether the work makes any. The child has only the forking
// thread; the work must not allocate or lock (another thread may have held the lock at the fork).

namespace zolv::lsp::test {

struct SystemCallTrapResult {
    bool childExited = false; // false when the child died of a signal or could not be made
    bool filterAvailable = false;
    bool workSucceeded = false;
    long trappedCall = -1; // number of the first system call the work made, or -1
};

namespace detail {

inline volatile long *trappedCallSlot = nullptr;

inline void onTrappedCall(int, siginfo_t *info, void *)
{
    *trappedCallSlot = info->si_syscall;
    syscall(SYS_exit_group, 3);
}

} // namespace detail

template <typename Work>
SystemCallTrapResult runTrappingSystemCalls(Work &&work)
{
    enum ChildExit { kWorkSucceeded = 0, kWorkFailed = 1, kNoFilter = 2, kTrapped = 3 };
    SystemCallTrapResult result;
    void *shared = mmap(nullptr, sizeof(long), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED)
        return result;
    detail::trappedCallSlot = static_cast<volatile long *>(shared);
    *detail::trappedCallSlot = -1;

    const pid_t child = fork();
    if (child == 0) {
        struct sigaction action = {};
        action.sa_sigaction = &detail::onTrappedCall;
        action.sa_flags = SA_SIGINFO;
        sigaction(SIGSYS, &action, nullptr);
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_exit_group, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
        };
        sock_fprog program = {static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0
            || syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0)
            _exit(kNoFilter);
        const bool succeeded = work();
        syscall(SYS_exit_group, succeeded ? kWorkSucceeded : kWorkFailed);
    }
    int status = 0;
    if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)) {
        const int code = WEXITSTATUS(status);
        result.childExited = true;
        result.filterAvailable = code != kNoFilter;
        result.workSucceeded = code == kWorkSucceeded;
        result.trappedCall = *detail::trappedCallSlot;
    }
    munmap(shared, sizeof(long));
    return result;
}

} // namespace zolv::lsp::test
