#pragma once

// Child processes of the behaviour suite: a body run in a forked child that reports through a
// pipe (for what could crash, needs a resource limit or is killed), and a program run with an
// environment and a file-size limit of its own.
#include <H5Cpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

// How a child process ended and what it reported through its pipe.
struct ChildOutcome {
    int status;
    std::string report;
};

inline std::string describeStatus(int status) {
    if (WIFEXITED(status)) {
        return "exited with " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return "killed by signal " + std::to_string(WTERMSIG(status));
    }
    return "ended with status " + std::to_string(status);
}

constexpr unsigned int kChildSeconds = 60;

// The child's side of the pipe: each text goes to the parent at once, so that a child that
// crashes has still reported all it did before.
class ChildReport {
public:
    explicit ChildReport(int descriptor) : descriptor(descriptor) {}

    ChildReport& operator+=(const std::string& text) {
        for (std::size_t sent = 0; sent < text.size();) {
            const ssize_t n = write(descriptor, text.data() + sent, text.size() - sent);
            if (n <= 0) {
                break;
            }
            sent += static_cast<std::size_t>(n);
        }
        return *this;
    }

private:
    int descriptor;
};

// Runs `body` in a forked child, which reports what the parent checks. The child ends with
// _exit(0), so that it runs no destructor of the parent's objects and the library flushes
// nothing at exit; a body that stands for a killed run ends itself with killNow().
inline ChildOutcome runInChild(const std::function<void(ChildReport& report)>& body) {
    int channel[2];
    if (pipe(channel) != 0) {
        ADD_FAILURE() << "no pipe";
        return {-1, ""};
    }
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        close(channel[0]);
        close(channel[1]);
        ADD_FAILURE() << "no child process";
        return {-1, ""};
    }
    if (child == 0) {
        alarm(kChildSeconds);  // a child that hangs ends with SIGALRM
        close(channel[0]);
        ChildReport report(channel[1]);
        try {
            body(report);
        } catch (const std::exception& exception) {
            report += std::string("uncaught: ") + exception.what() + "\n";
        } catch (const H5::Exception& exception) {
            report += "uncaught HDF5 exception: " + exception.getDetailMsg() + "\n";
        }
        close(channel[1]);
        _exit(0);
    }
    close(channel[1]);
    ChildOutcome outcome{-1, ""};
    char buffer[4096];
    ssize_t n = 0;
    while ((n = read(channel[0], buffer, sizeof buffer)) > 0) {
        outcome.report.append(buffer, static_cast<std::size_t>(n));
    }
    close(channel[0]);
    waitpid(child, &outcome.status, 0);
    return outcome;
}

// Ends the child at once, with every object of the body still alive and the file still open.
[[noreturn]] inline void killNow() {
    raise(SIGKILL);
    _exit(1);  // not reached
}

inline std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream input(text);
    std::string line;
    while (std::getline(input, line)) {
        lines.push_back(line);
    }
    return lines;
}

// Ends writes to regular files at the limit with EFBIG instead of the signal.
inline void limitFileSize(rlim_t bytes) {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{bytes, bytes};
    setrlimit(RLIMIT_FSIZE, &limit);
}

// A program to run: its arguments (the first is its path), the settings ("NAME=value") added to
// this process's environment, and a file-size limit.
struct ProgramRun {
    std::vector<std::string> arguments;
    std::vector<std::string> settings;
    rlim_t fileSizeLimit = RLIM_INFINITY;
};

// Starts the run with its standard output into the descriptor `output`; the child's id, or -1.
inline pid_t startProgram(const ProgramRun& run, int output) {
    // The settings replace this process's variables of the same names (a dynamic loader reads
    // only one LD_PRELOAD, say).
    std::vector<std::string> environment(run.settings);
    for (char** variable = environ; *variable; ++variable) {
        const std::string text = *variable;
        const std::string name = text.substr(0, text.find('=') + 1);
        const bool replaced =
            std::any_of(run.settings.begin(), run.settings.end(),
                        [&](const std::string& setting) { return setting.rfind(name, 0) == 0; });
        if (!replaced) {
            environment.push_back(text);
        }
    }
    std::vector<char*> argv;
    for (const std::string& argument : run.arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& variable : environment) {
        envp.push_back(const_cast<char*>(variable.c_str()));
    }
    envp.push_back(nullptr);
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        alarm(kChildSeconds);
        dup2(output, STDOUT_FILENO);
        if (run.fileSizeLimit != RLIM_INFINITY) {
            limitFileSize(run.fileSizeLimit);
        }
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    return child;
}

// How many programs a sweep runs at a time: the CPUs this process may use (under `taskset` or a
// CI runner's quota, fewer than the machine has), from 2 to 8.
inline unsigned int sweepParallelism() {
    cpu_set_t usable;
    CPU_ZERO(&usable);
    const int cpus = sched_getaffinity(0, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable) : 2;
    return static_cast<unsigned int>(std::clamp(cpus, 2, 8));
}

// Runs the programs, up to `parallel` at a time (they must not share their files); each outcome
// holds how the run ended and its standard output.
inline std::vector<ChildOutcome> runPrograms(const std::vector<ProgramRun>& runs,
                                             unsigned int parallel) {
    std::vector<ChildOutcome> outcomes(runs.size(), ChildOutcome{-1, ""});
    std::vector<std::FILE*> outputs(runs.size(), nullptr);
    std::vector<pid_t> children(runs.size(), -1);
    std::size_t next = 0;
    unsigned int running = 0;
    while (next < runs.size() || running > 0) {
        if (next < runs.size() && running < parallel) {
            outputs[next] = std::tmpfile();
            children[next] = outputs[next] ? startProgram(runs[next], fileno(outputs[next])) : -1;
            if (children[next] < 0) {
                ADD_FAILURE() << "no child process for run " << next;
            } else {
                ++running;
            }
            ++next;
            continue;
        }
        int status = 0;
        const pid_t ended = wait(&status);
        if (ended < 0) {
            break;
        }
        for (std::size_t k = 0; k < runs.size(); ++k) {
            if (children[k] == ended) {
                outcomes[k].status = status;
                children[k] = -1;
                --running;
            }
        }
    }
    for (std::size_t k = 0; k < runs.size(); ++k) {
        if (!outputs[k]) {
            continue;
        }
        std::rewind(outputs[k]);
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, outputs[k])) > 0;) {
            outcomes[k].report.append(buffer, n);
        }
        std::fclose(outputs[k]);
    }
    return outcomes;
}

// Runs one program (see ProgramRun) and waits for it.
inline ChildOutcome runProgram(const std::vector<std::string>& arguments,
                               const std::vector<std::string>& settings,
                               rlim_t fileSizeLimit = RLIM_INFINITY) {
    return runPrograms({ProgramRun{arguments, settings, fileSizeLimit}}, 1).front();
}

// A child that holds a file: it runs beforeWaiting (opens the file, makes a change), waits until
// the parent lets it go on (once the parent has tried to open the file), then runs afterWaiting
// (one more change, the close) and ends.
class HoldingProcess {
public:
    HoldingProcess(const std::function<void()>& beforeWaiting,
                   const std::function<void()>& afterWaiting) {
        if (pipe(ready) != 0 || pipe(goOn) != 0) {
            ADD_FAILURE() << "no pipe";
            return;
        }
        std::fflush(nullptr);
        child = fork();
        if (child == 0) {
            alarm(kChildSeconds);
            close(ready[0]);
            close(goOn[1]);
            int status = 0;
            try {
                beforeWaiting();
                status = write(ready[1], "r", 1) == 1 ? 0 : 2;
                char answer = 0;
                status = status == 0 && read(goOn[0], &answer, 1) == 1 ? 0 : 2;
                afterWaiting();
            } catch (...) {
                status = 3;
            }
            _exit(status);
        }
        close(ready[1]);
        close(goOn[0]);
        char answer = 0;
        holding = child > 0 && read(ready[0], &answer, 1) == 1;
    }

    ~HoldingProcess() { finish(); }
    HoldingProcess(const HoldingProcess&) = delete;
    HoldingProcess& operator=(const HoldingProcess&) = delete;

    bool isHolding() const { return holding; }

    // Lets the child go on and waits for it; its exit status, or -1.
    int finish() {
        if (child <= 0) {
            return -1;
        }
        if (write(goOn[1], "g", 1) != 1) {
            ADD_FAILURE() << "the child did not wait";
        }
        close(goOn[1]);
        close(ready[0]);
        int status = 0;
        waitpid(child, &status, 0);
        child = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    int ready[2] = {-1, -1};
    int goOn[2] = {-1, -1};
    pid_t child = -1;
    bool holding = false;
};
