#pragma once
// The agent's main thread: the platform main loop runs on a thread of its own while the
// script runs on the process's first thread. Notices, camera opens and views are served
// there. Made first and ended last.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/core/main_loop.h"

namespace agent {

class MainThread {
public:
    MainThread()
    {
        std::mutex m;
        std::condition_variable cond;
        bool bound = false;
        m_thread = std::thread([&] {
            plat::MainLoop::main().bindToCurrentThread();
            {
                // Notified under the lock: the constructor, and its condition with it, cannot
                // end before the notification is over.
                std::lock_guard<std::mutex> lock(m);
                bound = true;
                cond.notify_all();
            }
            plat::MainLoop::main().run();
        });
        std::unique_lock<std::mutex> lock(m);
        cond.wait(lock, [&] { return bound; });
    }
    ~MainThread()
    {
        plat::MainLoop::main().quit();
        if (m_thread.joinable()) m_thread.join();
    }
    MainThread(const MainThread&) = delete;
    MainThread& operator=(const MainThread&) = delete;

private:
    std::thread m_thread;
};

}  // namespace agent
