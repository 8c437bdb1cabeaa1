#include "core/task_pool.h"

#include <algorithm>
#include <cstdio>
#include <exception>

namespace ws::core {

TaskPool::TaskPool(unsigned threads, unsigned max_threads) {
    // A pool without threads would accept tasks and never run them.
    if (threads == 0)
        threads = 1;
    m_max = std::max(threads, max_threads);
    m_threads.reserve(threads);
    for (unsigned i = 0; i < threads; ++i)
        m_threads.emplace_back([this] { work(); });
}

TaskPool::~TaskPool() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    // No thread is added once the pool is stopping, but running tasks may still submit: join
    // the threads as they are, then take any that came since.
    for (;;) {
        {
            std::lock_guard lock(m_mutex);
            if (m_threads.empty())
                break;
            threads.swap(m_threads);
        }
        for (auto& thread : threads)
            thread.join();
        threads.clear();
    }
}

void TaskPool::submit(std::function<void()> task) {
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(std::move(task));
        if (m_queue.size() > m_idle && m_threads.size() < m_max && !m_stopping)
            m_threads.emplace_back([this] { work(); });
    }
    m_wake.notify_one();
}

void TaskPool::work() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(m_mutex);
            ++m_idle;
            m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            --m_idle;
            // Stopping still drains the queue, so every submitted call gets its answer; a
            // task submitted by a running task during shutdown is picked up here as well.
            if (m_queue.empty())
                return;
            task = std::move(m_queue.front());
            m_queue.pop_front();
        }
        // An escaping exception would end the process through std::terminate; the tasks are
        // expected to catch their own, so this is the last line only.
        try {
            task();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "worker task failed: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "worker task failed\n");
        }
    }
}

} // namespace ws::core
