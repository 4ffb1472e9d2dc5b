#pragma once
// A manual-reset event: once set it stays set until reset; any thread may set or test it.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace velk {

class ManualResetEvent {
public:
    ManualResetEvent() = default;
    ManualResetEvent(const ManualResetEvent&) = delete;
    ManualResetEvent& operator=(const ManualResetEvent&) = delete;

    // Notifies under the lock, so no waiter can return and let the event go while the
    // setter is still inside the notification.
    void Set() {
        std::lock_guard lock(m_mutex);
        m_set = true;
        m_cv.notify_all();
    }
    void Reset() {
        std::lock_guard lock(m_mutex);
        m_set = false;
    }
    bool IsSet() const {
        std::lock_guard lock(m_mutex);
        return m_set;
    }
    // True when set within `timeout` (a real wait: not for the fixed waits of the programs).
    bool WaitFor(std::chrono::milliseconds timeout) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, timeout, [this] { return m_set; });
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_set = false;
};

}  // namespace velk
