/*
 * Moves the job into a detached thread that shares only the alive flag with its DaemonThread,
 * which may therefore be destroyed first.
 */
#include "gui/daemon_thread.h"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <thread>
#include <utility>

DaemonThread::DaemonThread(std::string name, std::function<void()> body)
    : name_(std::move(name)), body_(std::move(body)) {}

void DaemonThread::start() {
    // Set before the thread exists, so is_alive() cannot read false while the body is yet to
    // begin.
    alive_->store(true);
    std::thread worker([alive = alive_, body = std::move(body_), name = name_]() {
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        // An exception escaping the thread function would end the whole process through
        // std::terminate.
        try {
            body();
        } catch (const std::exception& error) {
            std::fprintf(stderr, "Kerv: thread %s ended with an error: %s\n", name.c_str(), error.what());
        } catch (...) {
            std::fprintf(stderr, "Kerv: thread %s ended with an unknown error\n", name.c_str());
        }
        alive->store(false);
    });
    worker.detach();
}
