// Test-only: the agent process started with a script, the lines it prints read
// on a thread of their own; killed and reaped when the object goes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Runs a program with its standard output on a pipe and gathers the printed lines for a test to
// search. The constructor spawns the child and starts a reader thread, which adds each finished
// line to m_lines under m_mutex; the query methods scan that list under the same lock. Wait and
// Kill both reap the child and clear m_pid. The destructor relies on the child's death to close
// the pipe and so end the reader.
extern char** environ;

namespace agenttest {

class AgentProcess {
public:
    AgentProcess(const std::string& path, const std::vector<std::string>& script, int idleMs = 15000)
    {
        int fds[2];
        if (pipe(fds) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        // argv points into these strings, so args must be complete before the pointers are taken:
        // a later insertion could move them.
        std::vector<std::string> args = {path, "--idle-ms", std::to_string(idleMs)};
        args.insert(args.end(), script.begin(), script.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        // posix_spawn finds the end of the arguments by this null pointer.
        argv.push_back(nullptr);
        if (posix_spawn(&m_pid, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The parent must drop its own write end. Otherwise read would never report end of file
        // after the child exits, and joining the reader would hang. After a failed spawn this also
        // lets the reader finish at once.
        close(fds[1]);
        m_fd = fds[0];
        m_reader = std::thread([this] { Read(); });
    }
    ~AgentProcess()
    {
        // Order matters: the kill ends the output, the join waits for the reader to see that, and
        // only then is the descriptor it reads from closed.
        Kill();
        if (m_reader.joinable()) m_reader.join();
        if (m_fd >= 0) close(m_fd);
    }
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    bool Started() const { return m_pid > 0; }
    std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    bool Has(const std::string& line) { return Count(line) > 0; }
    size_t Count(const std::string& line)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        size_t n = 0;
        for (const auto& l : m_lines) n += l == line;
        return n;
    }
    bool HasPrefix(const std::string& prefix)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& l : m_lines)
            if (l.rfind(prefix, 0) == 0) return true;
        return false;
    }
    // The last line that starts with prefix, without it; empty for none.
    std::string Last(const std::string& prefix)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto it = m_lines.rbegin(); it != m_lines.rend(); ++it)
            if (it->rfind(prefix, 0) == 0) return it->substr(prefix.size());
        return {};
    }
    // Waits until a line starts with prefix.
    bool WaitPrefix(const std::string& prefix, std::chrono::milliseconds limit)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        // Each round looks at the whole list, so a line printed before the call counts as well.
        // The lock is released before the sleep to let the reader add lines.
        while (std::chrono::steady_clock::now() < end) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                for (const auto& l : m_lines)
                    if (l.rfind(prefix, 0) == 0) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // The exit code once it ended by itself (-1 when killed or not started).
    int Wait()
    {
        // Blocks without a time limit. Clearing m_pid afterwards keeps a later Kill from
        // signalling a process id the system may have reused; a second Wait gives -1.
        if (m_pid <= 0) return -1;
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void Kill()
    {
        if (m_pid <= 0) return;
        kill(m_pid, SIGKILL);
        // SIGKILL can't be caught, so this wait is short, and it keeps the child from staying
        // behind as a zombie.
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    void Read()
    {
        std::string pending;
        char buf[4096];
        for (;;) {
            const ssize_t n = read(m_fd, buf, sizeof(buf));
            if (n <= 0) return;
            // A read can end in the middle of a line, so the tail is kept for the next one:
            // "ab\ncd" followed by "e\n" gives "ab" and "cde".
            pending.append(buf, static_cast<size_t>(n));
            size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_lines.push_back(pending.substr(0, nl));
                pending.erase(0, nl + 1);
            }
        }
    }
    pid_t m_pid = -1;
    int m_fd = -1;
    std::thread m_reader;
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

}  // namespace agenttest
