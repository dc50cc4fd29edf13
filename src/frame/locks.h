// The library's lock classes: a plain mutex with a scoped guard, and a
// reader/writer lock whose readers hold the mutex only while they change
// the reader count.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

class corvaneMutex {
public:
    corvaneMutex() = default;
    corvaneMutex(const corvaneMutex&) = delete;
    corvaneMutex& operator=(const corvaneMutex&) = delete;

    void lock() { m_.lock(); }
    void unlock() { m_.unlock(); }
    bool try_lock() { return m_.try_lock(); }
    // For waits on a std::condition_variable, which needs the mutex itself.
    std::mutex& native() { return m_; }

    // Locks on construction; unlocks on destruction unless release() ran.
    class scoped_lock {
    public:
        explicit scoped_lock(corvaneMutex* m) : m_(m) {
            if (m_) m_->lock();
        }
        explicit scoped_lock(corvaneMutex& m) : scoped_lock(&m) {}
        ~scoped_lock() { release(); }
        // Unlocks now; the destructor then does nothing.
        void release() {
            if (m_) {
                m_->unlock();
                m_ = nullptr;
            }
        }
        scoped_lock(const scoped_lock&) = delete;
        scoped_lock& operator=(const scoped_lock&) = delete;

    private:
        corvaneMutex* m_;
    };

private:
    std::mutex m_;
};

// Reader/writer lock. Not recursive: a thread holding a reader count must
// not ask for the writer lock.
class mt_rwmutex {
public:
    mt_rwmutex() = default;
    mt_rwmutex(const mt_rwmutex&) = delete;
    mt_rwmutex& operator=(const mt_rwmutex&) = delete;

    void lock_r() {
        std::lock_guard<std::mutex> g(m_);
        ++readers_;
    }
    void unlock_r() {
        std::lock_guard<std::mutex> g(m_);
        if (--readers_ == 0) cv_.notify_all();
    }
    // The writer keeps the mutex for its whole section, so new readers
    // block until it leaves.
    void lock_w() {
        std::unique_lock<std::mutex> g(m_);
        cv_.wait(g, [this] { return readers_ == 0; });
        g.release();
    }
    void unlock_w() { m_.unlock(); }
    // A reader becomes the writer without leaving the lock: its own count
    // goes, it waits for the other readers and keeps the mutex.
    void reader_to_writer() {
        std::unique_lock<std::mutex> g(m_);
        --readers_;
        cv_.wait(g, [this] { return readers_ == 0; });
        g.release();
    }
    // The writer goes back to being one reader.
    void writer_to_reader() {
        ++readers_;
        m_.unlock();
    }

    int32_t readers() {
        std::lock_guard<std::mutex> g(m_);
        return readers_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int32_t readers_ = 0;
};

// Scoped guard for mt_rwmutex, in a writer and a reader form.
class auto_rwlocker {
public:
    enum kind { reader, writer };
    auto_rwlocker(mt_rwmutex& m, kind k) : m_(&m), k_(k) {
        if (k_ == writer) m_->lock_w();
        else m_->lock_r();
    }
    ~auto_rwlocker() {
        if (k_ == writer) m_->unlock_w();
        else m_->unlock_r();
    }
    auto_rwlocker(const auto_rwlocker&) = delete;
    auto_rwlocker& operator=(const auto_rwlocker&) = delete;

private:
    mt_rwmutex* m_;
    kind k_;
};
