/*
 * Keeps holders and waiters in one queue in arrival order, guarded by a mutex. Locking appends a
 * node and waits on that node's event; the node stays queued while the lock is held, so an empty
 * queue means a free lock. Unlocking removes the head, then signals the new head if it is a
 * writer, or else the unbroken run of readers at the front. CRWLock adds logging of failures and
 * CRWLockGuard ties a lock to a scope.
 */
#include "engine/base/rwlock.h"

#include <cstdio>
#include <new>

#include "engine/base/log.h"
#include "platform/os/sync.h"

struct rwlock_node {
    os::Event event{true, false};
    bool writer = false;
    int refs = 2;  // the queue's and the waiter's
    rwlock_node* next = nullptr;
};

// Under the lock's mutex: the last of queue and waiter frees the node, so an
// unlock never frees a node whose waiter is still inside its wait.
static void rwlock_drop(rwlock_node* n) {
    if (--n->refs == 0) delete n;
}

int rwlock_init(rwlock_t* l) {
    l->head = l->tail = nullptr;
    l->mutex = new (std::nothrow) std::mutex;
    return l->mutex ? 0 : -1;
}

static int rwlock_lock(rwlock_t* l, bool writer) {
    if (!l->mutex) return -1;
    auto* node = new (std::nothrow) rwlock_node;
    if (!node) {
        std::fputs("Out of memory\n", stderr);
        return -1;
    }
    node->writer = writer;
    {
        std::lock_guard<std::mutex> g(*l->mutex);
        if (!l->head) {
            l->head = l->tail = node;
            node->event.Set();
        } else {
            bool writer_queued = false;
            // With no writer queued, every node is a reader that already has the lock, so a new
            // reader may run at once. Otherwise it waits: in the queue reader, writer, reader, the
            // last runs only after the writer unlocks.
            for (rwlock_node* n = l->head; n; n = n->next)
                if (n->writer) writer_queued = true;
            l->tail->next = node;
            l->tail = node;
            if (!writer && !writer_queued) node->event.Set();
        }
    }
    node->event.Wait();
    std::lock_guard<std::mutex> g(*l->mutex);
    rwlock_drop(node);
    return 0;
}

int rwlock_rdlock(rwlock_t* l) { return rwlock_lock(l, false); }
int rwlock_wrlock(rwlock_t* l) { return rwlock_lock(l, true); }

int rwlock_unlock(rwlock_t* l) {
    if (!l->mutex) return -1;
    std::lock_guard<std::mutex> g(*l->mutex);
    rwlock_node* old = l->head;
    if (!old) return -1;
    // Removes the head whoever calls: concurrent readers are interchangeable.
    l->head = old->next;
    if (!l->head) l->tail = nullptr;
    rwlock_drop(old);
    if (l->head) {
        if (l->head->writer) {
            l->head->event.Set();
        } else {
            for (rwlock_node* n = l->head; n && !n->writer; n = n->next) n->event.Set();
        }
    }
    return 0;
}

int rwlock_destroy(rwlock_t* l) {
    if (!l->mutex) return -1;
    {
        std::lock_guard<std::mutex> g(*l->mutex);
        rwlock_node* n = l->head;
        while (n) {
            rwlock_node* next = n->next;
            // Frees nodes whatever their count, so no thread may still hold or wait for the lock
            // here.
            delete n;
            n = next;
        }
        l->head = l->tail = nullptr;
    }
    delete l->mutex;
    l->mutex = nullptr;
    return 0;
}

CRWLock::CRWLock() { rwlock_init(&m_lock); }
CRWLock::~CRWLock() { rwlock_destroy(&m_lock); }

bool CRWLock::RdLock() {
    int r = rwlock_rdlock(&m_lock);
    if (r != 0) IMLog(1, "rwlock", "to rdlock ret[%d],single thread dead lock??????", r);
    return r == 0;
}

bool CRWLock::WrLock() {
    int r = rwlock_wrlock(&m_lock);
    if (r != 0) IMLog(1, "rwlock", "to wrlock ret[%d],single thread dead lock??????", r);
    return r == 0;
}

bool CRWLock::UnLock() {
    int r = rwlock_unlock(&m_lock);
    if (r != 0) IMLog(1, "rwlock", "to unlock ret[%d],why ??????", r);
    return r == 0;
}

CRWLockGuard::CRWLockGuard(CRWLock* lock, bool read) : m_pLock(lock), m_bLocked(false) {
    if (m_pLock) m_bLocked = read ? m_pLock->RdLock() : m_pLock->WrLock();
}

CRWLockGuard::~CRWLockGuard() {
    // Unlocking after a failed lock would remove another holder's node, since rwlock_unlock takes
    // the head whoever calls.
    if (m_pLock && m_bLocked) m_pLock->UnLock();
}
