// The real program as a child process, for the tests that start it from outside: a settings
// folder of the test's own, a silent audio output, a speech address where no service listens
// (and none is started), the start-up probe that reports the mapped window, and the standard
// output read through a pipe. The signals start with their default handling, as from a
// terminal, whatever the test runner does with them.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace program_runner {

// The line the program prints once its main window is mapped (KERV_STARTUP_PROBE=report).
inline constexpr const char* PROBE_LINE = "kerv-startup-probe: main window mapped";

class Program {
public:
    // Starts `program` with `data` as its settings folder; `extra_env` ("NAME=value") comes
    // last and replaces a default of the same name. Every KERV_ variable of the test's own
    // environment is left out.
    Program(const std::string& program, const std::filesystem::path& data, const std::vector<std::string>& extra_env) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            bool dropped = false;
            for (const char* name : {"KERV_", "APPDATA=", "SDL_AUDIODRIVER=", "SPEECHD_ADDRESS="})
                dropped = dropped || entry.rfind(name, 0) == 0;
            if (!dropped) env.push_back(entry);
        }
        env.push_back("APPDATA=" + data.string());
        env.push_back("SDL_AUDIODRIVER=dummy");
        // No speech service is reached (nor started); a transcript still records every message.
        env.push_back("SPEECHD_ADDRESS=unix_socket:" + (data / "no-speech.sock").string());
        env.push_back("KERV_SPEECH_AUTOSPAWN=0");
        env.push_back("KERV_STARTUP_PROBE=report");  // report the mapped window, stay open
        // An extra variable replaces a default of the same name (the first entry of a name is
        // the one a program reads).
        for (const auto& e : extra_env) {
            const std::string name = e.substr(0, e.find('=') + 1);
            std::erase_if(env, [&name](const std::string& entry) { return entry.rfind(name, 0) == 0; });
            env.push_back(e);
        }
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);

        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGINT);
        sigaddset(&defaults, SIGTERM);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        if (posix_spawn(&pid_, program.c_str(), &actions, &attr, argv, envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        close(out[1]);
        out_ = out[0];
    }
    ~Program() {
        kill_now();
        if (out_ >= 0) close(out_);
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    pid_t pid() const { return pid_; }

    // Reads the standard output until `line` shows, for at most `limit`; false when it did not
    // show by then or the program closed its output.
    bool wait_for_line(const std::string& line, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (output_.find(line) == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || out_ < 0) return false;
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[4096];
            const ssize_t n = read(out_, buffer, sizeof buffer);
            if (n <= 0) return false;  // the program ended
            output_.append(buffer, static_cast<size_t>(n));
        }
        return true;
    }

    // Waits for the program's end for at most `limit`; its wait status, or none.
    std::optional<int> wait_for_exit(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!status_ && pid_ > 0) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
            else if (std::chrono::steady_clock::now() >= deadline) break;
            else std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return status_;
    }

    // SIGKILL, as a crash or a power cut would end it.
    void kill_now() {
        if (pid_ <= 0 || status_) return;
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        status_ = status;
    }
    // The terminate signal; true when the program ended within 10 s.
    bool terminate() {
        if (pid_ <= 0 || status_) return true;
        kill(pid_, SIGTERM);
        return wait_for_exit(std::chrono::seconds(10)).has_value();
    }

    const std::string& output() const { return output_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::optional<int> status_;
    std::string output_;
};

}  // namespace program_runner
