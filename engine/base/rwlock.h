#pragma once
// The engine's reader-writer lock: a FIFO of waiters, one event each. Readers
// join running readers but never overtake a queued writer. Not reentrant.
#include <mutex>

struct rwlock_node;

struct rwlock_t {
    std::mutex* mutex = nullptr;
    rwlock_node* head = nullptr;
    rwlock_node* tail = nullptr;
};

int rwlock_init(rwlock_t* l);
int rwlock_rdlock(rwlock_t* l);
int rwlock_wrlock(rwlock_t* l);
int rwlock_unlock(rwlock_t* l);
int rwlock_destroy(rwlock_t* l);

class CRWLock {
public:
    CRWLock();
    ~CRWLock();
    CRWLock(const CRWLock&) = delete;
    CRWLock& operator=(const CRWLock&) = delete;

    bool RdLock();
    bool WrLock();
    bool UnLock();

private:
    rwlock_t m_lock;
};

// Scoped read or write lock; a null lock does nothing.
class CRWLockGuard {
public:
    CRWLockGuard(CRWLock* lock, bool read);
    ~CRWLockGuard();
    CRWLockGuard(const CRWLockGuard&) = delete;
    CRWLockGuard& operator=(const CRWLockGuard&) = delete;

private:
    CRWLock* m_pLock;
    bool m_bLocked;
};
