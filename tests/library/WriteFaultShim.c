/* Preloaded into a child writer by the behaviour suite (LD_PRELOAD), to stand for what this
 * machine's filesystem and kernel do not do on their own:
 *   KORVAN_FALLOCATE=eopnotsupp | einval  posix_fallocate answers that, as a C library without
 *                                          emulation on NFSv3 or FUSE does;
 *   KORVAN_FALLOCATE=eintr                 it is interrupted once, then reserves;
 *   KORVAN_FALLOCATE=nothing               it answers 0 and reserves nothing, as on copy-on-write
 *                                          or thin-provisioned storage;
 *   KORVAN_FALLOCATE=enospc | edquot       it reserves once, then answers that, as a full disk
 *                                          or an exhausted quota does;
 *   KORVAN_STOP_AT_WRITE=n, KORVAN_STOP_SIGNAL=s
 *                                          signal s is raised at the start of the n-th pwrite,
 *                                          before it writes, as strace's fault injection does;
 *   KORVAN_STOP_TARGET=process             it is sent to the process instead (kill PID), which
 *                                          delivers it to any thread that does not block it;
 *   KORVAN_STOP_MARK=1                     "stopped at write n" is written to standard output
 *                                          before the signal is sent, and "hold released" when
 *                                          the thread that wrote next sets its signal mask
 *                                          (pthread_sigmask SIG_SETMASK) or a disposition
 *                                          (sigaction), as a hold of stop signals does when it
 *                                          ends, so that the writer's report shows what it did
 *                                          before and after the signal was sent;
 *   KORVAN_IDLE_THREAD=1                   the process has a thread that idles and blocks no
 *                                          signal, as a BLAS library's workers do;
 *   KORVAN_TMPFILE=unsupported | eisdir | einval
 *                                          open() cannot make a file without a name
 *                                          (O_TMPFILE): EOPNOTSUPP as on NFS, EISDIR as a
 *                                          kernel before 3.11, EINVAL as some FUSE filesystems;
 *   KORVAN_RENAMEAT2=einval                renameat2() cannot keep a name (RENAME_NOREPLACE),
 *                                          as NFS cannot;
 *   KORVAN_LINK=eperm                      link() answers EPERM, as FAT does;
 *   KORVAN_FLOCK=enosys                    flock() answers ENOSYS, as a filesystem without
 *                                          locks (some FUSE and NFS mounts) does;
 *   KORVAN_FAIL_AT_WRITE=n, KORVAN_FAIL_ERRNO=e
 *                                          the n-th pwrite fails with errno e (EIO unless
 *                                          given) and writes nothing, once, as a transient
 *                                          fault of the device does;
 *   KORVAN_FAIL_TORN=1                     that pwrite writes the first half of its bytes
 *                                          before it fails, as a write cut short does;
 *   KORVAN_FAIL_TORN=short                 that pwrite writes the first half of its bytes and
 *                                          returns their count without an error, as a write
 *                                          that fills the disk does; with KORVAN_STOP_MARK=1,
 *                                          "cut short: <size> bytes at <offset>" is written to
 *                                          standard output first;
 *   KORVAN_FAIL_STICKY=1                   every pwrite after it fails with the same errno and
 *                                          writes nothing, as a disk that stays full does;
 *   KORVAN_COUNT_WRITES=path               the number of pwrites is written to path at exit;
 *   KORVAN_LOG_WRITES=path                 each pwrite adds a line to path: its offset, its size
 *                                          and its first 4 bytes ('.' for what is not a letter).
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

static long writes;
static _Atomic pid_t stoppedThread; /* the thread that wrote when the signal was sent */

static int fallocateMode(const char* mode) {
    const char* value = getenv("KORVAN_FALLOCATE");
    return value && strcmp(value, mode) == 0;
}

int posix_fallocate(int descriptor, off_t offset, off_t length) {
    static int (*reserve)(int, off_t, off_t);
    static int interrupted;
    static long reservations;
    if (!reserve) {
        reserve = (int (*)(int, off_t, off_t))dlsym(RTLD_NEXT, "posix_fallocate");
    }
    if (fallocateMode("eopnotsupp")) {
        return EOPNOTSUPP;
    }
    if (fallocateMode("einval")) {
        return EINVAL;
    }
    if (fallocateMode("nothing")) {
        return 0;
    }
    if ((fallocateMode("enospc") || fallocateMode("edquot")) && reservations++ > 0) {
        return fallocateMode("enospc") ? ENOSPC : EDQUOT;
    }
    if (fallocateMode("eintr") && !interrupted) {
        interrupted = 1;
        return EINTR;
    }
    return reserve(descriptor, offset, length);
}

int posix_fallocate64(int descriptor, off_t offset, off_t length) {
    return posix_fallocate(descriptor, offset, length);
}

static int openFile(const char* symbol, const char* path, int flags, va_list arguments) {
    static int (*real)(const char*, int, ...);
    if (!real) {
        real = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, symbol);
    }
    const char* tmpfile = getenv("KORVAN_TMPFILE");
    if ((flags & O_TMPFILE) == O_TMPFILE && tmpfile) {
        if (strcmp(tmpfile, "unsupported") == 0) {
            errno = EOPNOTSUPP;
            return -1;
        }
        if (strcmp(tmpfile, "eisdir") == 0) {
            errno = EISDIR;
            return -1;
        }
        if (strcmp(tmpfile, "einval") == 0) {
            errno = EINVAL;
            return -1;
        }
    }
    const mode_t mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE
                            ? (mode_t)va_arg(arguments, int)
                            : 0;
    return real(path, flags, mode);
}

int open(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const int descriptor = openFile("open", path, flags, arguments);
    va_end(arguments);
    return descriptor;
}

int open64(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const int descriptor = openFile("open64", path, flags, arguments);
    va_end(arguments);
    return descriptor;
}

int renameat2(int fromDirectory, const char* from, int toDirectory, const char* to,
              unsigned int flags) {
    static int (*real)(int, const char*, int, const char*, unsigned int);
    if (!real) {
        real = (int (*)(int, const char*, int, const char*, unsigned int))dlsym(RTLD_NEXT,
                                                                                "renameat2");
    }
    const char* answer = getenv("KORVAN_RENAMEAT2");
    if (answer && strcmp(answer, "einval") == 0) {
        errno = EINVAL;
        return -1;
    }
    return real(fromDirectory, from, toDirectory, to, flags);
}

int link(const char* from, const char* to) {
    static int (*real)(const char*, const char*);
    if (!real) {
        real = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "link");
    }
    const char* answer = getenv("KORVAN_LINK");
    if (answer && strcmp(answer, "eperm") == 0) {
        errno = EPERM;
        return -1;
    }
    return real(from, to);
}

int flock(int descriptor, int operation) {
    static int (*real)(int, int);
    if (!real) {
        real = (int (*)(int, int))dlsym(RTLD_NEXT, "flock");
    }
    const char* answer = getenv("KORVAN_FLOCK");
    if (answer && strcmp(answer, "enosys") == 0) {
        errno = ENOSYS;
        return -1;
    }
    return real(descriptor, operation);
}

/* Whether the failing pwrite writes half of its bytes first: 1 then fails, "short" returns the
 * count. */
static int tornWrites(const char* how) {
    const char* torn = getenv("KORVAN_FAIL_TORN");
    return torn && strcmp(torn, how) == 0;
}

static void mark(const char* line) {
    const char* marking = getenv("KORVAN_STOP_MARK");
    const size_t length = strlen(line);
    if (marking && strcmp(marking, "1") == 0 &&
        write(STDOUT_FILENO, line, length) != (ssize_t)length) {
        _exit(3);
    }
}

/* Stops the process at the write asked for, before it writes. */
static void stopIfAsked(void) {
    const char* stopAt = getenv("KORVAN_STOP_AT_WRITE");
    if (!stopAt || atol(stopAt) != writes) {
        return;
    }
    const char* stopSignal = getenv("KORVAN_STOP_SIGNAL");
    const char* target = getenv("KORVAN_STOP_TARGET");
    const int signal = stopSignal ? atoi(stopSignal) : SIGKILL;
    char line[64];
    snprintf(line, sizeof line, "stopped at write %ld\n", writes);
    mark(line);
    stoppedThread = gettid();
    if (target && strcmp(target, "process") == 0) {
        kill(getpid(), signal);
    } else {
        raise(signal);
    }
}

/* Counts a pwrite; the errno it is to fail with, or 0. */
static int countWrite(void) {
    const char* failAt = getenv("KORVAN_FAIL_AT_WRITE");
    const char* sticky = getenv("KORVAN_FAIL_STICKY");
    ++writes;
    stopIfAsked();
    if (failAt && (atol(failAt) == writes ||
                   (sticky && strcmp(sticky, "1") == 0 && atol(failAt) < writes))) {
        const char* error = getenv("KORVAN_FAIL_ERRNO");
        return error ? atoi(error) : EIO;
    }
    return 0;
}

/* Whether this pwrite is the failing one, not one of those after it. */
static int isFailingWrite(void) {
    const char* failAt = getenv("KORVAN_FAIL_AT_WRITE");
    return failAt && atol(failAt) == writes;
}

static void markRelease(void) {
    if (stoppedThread != 0 && stoppedThread == gettid()) {
        stoppedThread = 0;
        mark("hold released\n");
    }
}

int pthread_sigmask(int how, const sigset_t* set, sigset_t* previous) {
    static int (*setMask)(int, const sigset_t*, sigset_t*);
    if (!setMask) {
        setMask = (int (*)(int, const sigset_t*, sigset_t*))dlsym(RTLD_NEXT, "pthread_sigmask");
    }
    if (how == SIG_SETMASK && set) {
        markRelease();
    }
    return setMask(how, set, previous);
}

int sigaction(int signal, const struct sigaction* action, struct sigaction* previous) {
    static int (*setAction)(int, const struct sigaction*, struct sigaction*);
    if (!setAction) {
        setAction =
            (int (*)(int, const struct sigaction*, struct sigaction*))dlsym(RTLD_NEXT, "sigaction");
    }
    if (action) {
        markRelease();
    }
    return setAction(signal, action, previous);
}

typedef ssize_t (*PositionalWrite)(int, const void*, size_t, off_t);

static void logWrite(const void* buffer, size_t size, off_t offset) {
    static FILE* log;
    const char* path = getenv("KORVAN_LOG_WRITES");
    if (!path || (!log && !(log = fopen(path, "a")))) {
        return;
    }
    char start[5] = "....";
    for (size_t k = 0; k < 4 && k < size; ++k) {
        const char c = ((const char*)buffer)[k];
        start[k] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ? c : '.';
    }
    fprintf(log, "%lld %zu %s\n", (long long)offset, size, start);
    fflush(log);
}

/* The write of the C library's `symbol`, counted, stopped or failed as asked. */
static ssize_t countedWrite(PositionalWrite* write, const char* symbol, int descriptor,
                            const void* buffer, size_t size, off_t offset) {
    if (!*write) {
        *write = (PositionalWrite)dlsym(RTLD_NEXT, symbol);
    }
    logWrite(buffer, size, offset);
    const int error = countWrite();
    if (error != 0) {
        if (isFailingWrite() && tornWrites("short") && size > 1) {
            char line[96];
            snprintf(line, sizeof line, "cut short: %zu bytes at %lld\n", size,
                     (long long)offset);
            mark(line);
            return (*write)(descriptor, buffer, size / 2, offset);
        }
        if (isFailingWrite() && tornWrites("1")) {
            (*write)(descriptor, buffer, (size + 1) / 2, offset);
        }
        errno = error;
        return -1;
    }
    return (*write)(descriptor, buffer, size, offset);
}

ssize_t pwrite(int descriptor, const void* buffer, size_t size, off_t offset) {
    static PositionalWrite write;
    return countedWrite(&write, "pwrite", descriptor, buffer, size, offset);
}

ssize_t pwrite64(int descriptor, const void* buffer, size_t size, off_t offset) {
    static PositionalWrite write;
    return countedWrite(&write, "pwrite64", descriptor, buffer, size, offset);
}

static void* idle(void* unused) {
    (void)unused;
    for (;;) {
        pause();
    }
    return NULL;
}

__attribute__((constructor)) static void startIdleThread(void) {
    const char* idleThread = getenv("KORVAN_IDLE_THREAD");
    pthread_t thread;
    if (idleThread && strcmp(idleThread, "1") == 0 &&
        pthread_create(&thread, NULL, idle, NULL) == 0) {
        pthread_detach(thread);
    }
}

__attribute__((destructor)) static void reportWrites(void) {
    const char* path = getenv("KORVAN_COUNT_WRITES");
    if (path) {
        FILE* file = fopen(path, "w");
        if (file) {
            fprintf(file, "%ld\n", writes);
            fclose(file);
        }
    }
}
