/*
 * Runs a program as a child process with its three standard streams on pipes, and feeds its input
 * while collecting both outputs in a single poll loop, so that neither side gets stuck on a full
 * pipe. The loop ends when both outputs are closed or the time is up; then the child is reaped and
 * its end turned into a status. SIGPIPE is ignored in the whole process meanwhile.
 */
#include "support/run-program.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test_support {

namespace {

void set_nonblocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

} // namespace

program_result run_program(const program_run & run) {
    program_result result;

    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0 || pipe(err_pipe) != 0) {
        result.err = std::string("pipe: ") + strerror(errno);
        return result;
    }

    std::vector<char *> argv;
    for (const std::string & a : run.args) {
        argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in_pipe[0], STDIN_FILENO);
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        // The child must not keep the write end of its own input, or it would never see the end of
        // it.
        for (int fd : { in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1] }) {
            close(fd);
        }
        for (const auto & [key, value] : run.env) {
            setenv(key.c_str(), value.c_str(), 1);
        }
        for (const std::string & key : run.unset_env) {
            unsetenv(key.c_str());
        }
        // a fresh process group, so that no terminal signal reaches the test
        setpgid(0, 0);
        signal(SIGINT, SIG_DFL);
        // An ignored signal stays ignored across execv, so the default is restored first.
        signal(SIGPIPE, SIG_DFL);
        execv(argv[0], argv.data());
        // Reached only when execv fails; _exit skips the exit handlers and stdio buffers inherited
        // from the test.
        _exit(127);
    }

    // While the parent held these write ends, reading the outputs would never reach their end.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    set_nonblocking(in_pipe[1]);
    set_nonblocking(out_pipe[0]);
    set_nonblocking(err_pipe[0]);

    // a program that stops reading must not end the test with SIGPIPE
    struct sigaction ignore = {}, old_pipe;
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old_pipe);

    size_t     written   = 0;
    int        in_fd     = in_pipe[1];
    bool       signalled = run.signal_after.empty();
    bool       out_open = true, err_open = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(run.timeout_s);

    auto close_input = [&] {
        if (in_fd >= 0) {
            close(in_fd);
            in_fd = -1;
        }
    };
    if (run.input.empty() && !run.hold_input) {
        close_input();
    }

    while (out_open || err_open) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            result.timed_out = true;
            break;
        }
        std::vector<pollfd> fds;
        if (out_open) {
            fds.push_back({ out_pipe[0], POLLIN, 0 });
        }
        if (err_open) {
            fds.push_back({ err_pipe[0], POLLIN, 0 });
        }
        // Polled only while input is left, since a writable pipe would make poll return at once,
        // over and over.
        if (in_fd >= 0 && written < run.input.size()) {
            fds.push_back({ in_fd, POLLOUT, 0 });
        }
        poll(fds.data(), fds.size(), 100);

        for (const pollfd & p : fds) {
            if (p.fd == in_fd && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
                const ssize_t n = write(in_fd, run.input.data() + written, run.input.size() - written);
                if (n > 0) {
                    written += (size_t) n;
                }
                if (n < 0 && errno != EAGAIN) {
                    // Counts the rest as written when the program no longer reads, so the loop
                    // stops trying.
                    written = run.input.size();
                }
                if (written >= run.input.size() && !run.hold_input) {
                    close_input();
                }
            } else if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
                char          buf[65536];
                const ssize_t n      = read(p.fd, buf, sizeof(buf));
                std::string & target = p.fd == out_pipe[0] ? result.out : result.err;
                if (n > 0) {
                    target.append(buf, (size_t) n);
                } else if (n == 0 || errno != EAGAIN) {
                    (p.fd == out_pipe[0] ? out_open : err_open) = false;
                }
            }
        }

        // Searches all output so far, so a text split over two reads is still found; the signal is
        // sent once.
        if (!signalled && result.out.find(run.signal_after) != std::string::npos) {
            kill(pid, run.signal);
            signalled = true;
        }
    }

    // Input that was held open ends here, before the wait, so a program still reading it can
    // finish.
    close_input();
    close(out_pipe[0]);
    close(err_pipe[0]);

    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    sigaction(SIGPIPE, &old_pipe, nullptr);
    if (WIFEXITED(wstatus)) {
        result.status = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        // The shell's convention: a child killed by SIGKILL, signal 9, gives 137.
        result.status = 128 + WTERMSIG(wstatus);
    }
    return result;
}

} // namespace test_support
