// Worker threads for module work that may block. A pool given a maximum above its starting size
// adds a thread whenever every thread is busy, up to that maximum, so that tasks that wait a
// long time (a transfer to a server that never answers) do not hold up the ones behind them.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ws::core {

class TaskPool {
public:
    explicit TaskPool(unsigned threads, unsigned max_threads = 0);
    ~TaskPool(); // finishes queued tasks, then joins
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    void submit(std::function<void()> task);

private:
    void work();
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_queue;
    bool m_stopping = false;
    std::size_t m_idle = 0;
    std::size_t m_max = 0;
    std::vector<std::thread> m_threads;
};

} // namespace ws::core
