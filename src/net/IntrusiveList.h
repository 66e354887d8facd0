// A doubly linked list threaded through its elements (as Redis links its
// clients): each element carries the hook of the list it may be on, so
// linking and unlinking are O(1) and allocate nothing. An element is on at
// most one list per hook. Unlinking the element an iteration stands on
// invalidates only that iterator. Loop thread only.
#pragma once

#include <cstddef>
#include <iterator>

template <class T>
struct CListHook {
    T* pPrev = nullptr;
    T* pNext = nullptr;
    const void* pList = nullptr;  // the list it is on, or null
};

template <class T, CListHook<T> T::*Hook>
class CIntrusiveList {
public:
    CIntrusiveList() = default;
    CIntrusiveList(const CIntrusiveList&) = delete;
    CIntrusiveList& operator=(const CIntrusiveList&) = delete;
    ~CIntrusiveList() { clear(); }

    class iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = T*;
        using difference_type = std::ptrdiff_t;
        using pointer = T* const*;
        using reference = T* const&;
        iterator() = default;
        explicit iterator(T* p) : m_p(p) {}
        T* const& operator*() const { return m_p; }
        iterator& operator++() {
            m_p = (m_p->*Hook).pNext;
            return *this;
        }
        iterator operator++(int) {
            iterator old = *this;
            ++*this;
            return old;
        }
        bool operator==(const iterator& o) const { return m_p == o.m_p; }
        bool operator!=(const iterator& o) const { return m_p != o.m_p; }

    private:
        T* m_p = nullptr;
    };

    iterator begin() const { return iterator(m_pFirst); }
    iterator end() const { return iterator(); }
    T* front() const { return m_pFirst; }
    bool empty() const { return m_pFirst == nullptr; }
    size_t size() const { return m_nSize; }
    bool contains(const T* p) const { return (p->*Hook).pList == this; }

    // False when p is on a list of this hook already.
    bool push_back(T* p) {
        CListHook<T>& h = p->*Hook;
        if (h.pList) return false;
        h.pList = this;
        h.pPrev = m_pLast;
        h.pNext = nullptr;
        (m_pLast ? (m_pLast->*Hook).pNext : m_pFirst) = p;
        m_pLast = p;
        ++m_nSize;
        return true;
    }
    // False when p is not on this list.
    bool remove(T* p) {
        CListHook<T>& h = p->*Hook;
        if (h.pList != this) return false;
        (h.pPrev ? (h.pPrev->*Hook).pNext : m_pFirst) = h.pNext;
        (h.pNext ? (h.pNext->*Hook).pPrev : m_pLast) = h.pPrev;
        h = CListHook<T>{};
        --m_nSize;
        return true;
    }
    // Unlinks every element (they are not destroyed).
    void clear() {
        while (m_pFirst) remove(m_pFirst);
    }

private:
    T* m_pFirst = nullptr;
    T* m_pLast = nullptr;
    size_t m_nSize = 0;
};
