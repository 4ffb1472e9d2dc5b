#pragma once
// Growable array of pointers to objects of one type, with lookup by name. The list never
// owns its items: removing one or destroying the list deletes nothing; the owner does.
//
// An element type supplies its name through an overload of RfcListItemName(const ObjType&)
// returning CSTR, found next to the type. Lookup upper-cases only the key, so items must
// keep their names in upper case to be found.

#include <new>

#include "crfcglob.h"
#include "crfcstrn.h"
#include "velk/assert.h"

template <class ObjType>
class CRfcList {
public:
    static constexpr int kGrowBy = 10;

    explicit CRfcList(int nMaxSize = 0) {
        InitList(nMaxSize);
        m_nSize = 0;
    }
    virtual ~CRfcList() { delete[] m_ppItems; }

    // Sharing the item array would free it twice.
    CRfcList(const CRfcList&) = delete;
    CRfcList& operator=(const CRfcList&) = delete;

    int GetSize() const { return m_nSize; }
    int GetMaxSize() const { return m_nMaxSize; }

    ObjType* GetAt(int nIndex) const {
        VELK_ASSERT(nIndex>=0);
        return (nIndex >= 0 && nIndex < m_nSize) ? m_ppItems[nIndex] : nullptr;
    }

    void SetAt(int nIndex, ObjType* pObj) {
        if (!VELK_ASSERT(nIndex>=0)) return;
        if (!VELK_ASSERT(m_nMaxSize > nIndex)) return;
        m_ppItems[nIndex] = pObj;
        if (m_nSize < nIndex + 1) m_nSize = nIndex + 1;
    }

    void SetSize(int nNewSize) {
        if (!VELK_ASSERT(nNewSize >= 0)) return;
        if (nNewSize == m_nMaxSize) return;
        if (nNewSize < m_nMaxSize && !VELK_ASSERT(m_nSize <= nNewSize)) return;
        ObjType** ppOld = m_ppItems;
        const int nOldMax = m_nMaxSize;
        try {
            InitList(nNewSize);
        } catch (...) {
            m_ppItems = ppOld;  // keep the old array and items
            m_nMaxSize = nOldMax;
            throw;
        }
        for (int i = 0; i < m_nSize; ++i) m_ppItems[i] = ppOld[i];
        delete[] ppOld;
    }

    void Add(ObjType* pObj) {
        if (m_nSize == m_nMaxSize) SetSize(m_nMaxSize + kGrowBy);
        m_ppItems[m_nSize++] = pObj;
    }

    ObjType* Find(CSTR strName, int* pIndex) const {
        if (strName == nullptr) {
            RfcAssertFailed("0");
            return nullptr;
        }
        CRfcString key(strName);
        if (key.GetLength() <= 0) {
            RfcAssertFailed("0");
            return nullptr;
        }
        key.SetUpperCase(1);
        for (int i = 0; i < m_nSize; ++i) {
            ObjType* pItem = m_ppItems[i];
            if (pItem != nullptr && key == RfcListItemName(*pItem)) {
                if (pIndex) *pIndex = i;
                return pItem;
            }
        }
        return nullptr;
    }

    ObjType* operator[](CSTR strName) const { return Find(strName, nullptr); }

    ObjType* RemoveAt(int nIndex) {
        if (nIndex < 0 || nIndex >= m_nSize) {
            RfcAssertFailed("0");
            return nullptr;
        }
        ObjType* pItem = m_ppItems[nIndex];
        for (int i = nIndex; i < m_nSize - 1; ++i) m_ppItems[i] = m_ppItems[i + 1];
        --m_nSize;
        m_ppItems[m_nSize] = nullptr;
        return pItem;
    }

    ObjType* Remove(CSTR strName) {
        int nIndex = -1;
        if (Find(strName, &nIndex) == nullptr) return nullptr;
        return RemoveAt(nIndex);
    }

    void RemoveAll() {
        for (int i = 0; i < m_nSize; ++i) m_ppItems[i] = nullptr;
        m_nSize = 0;
    }

    ObjType* Replace(CRfcString strName, ObjType* pObj) {
        int nIndex = -1;
        ObjType* pOld = Find(strName, &nIndex);
        if (!VELK_ASSERT(nIndex >= 0)) return nullptr;
        m_ppItems[nIndex] = pObj;
        return pOld;
    }

protected:
    // Allocates a fresh zeroed array; leaves the previous one and m_nSize alone.
    void InitList(int nMaxSize) {
        if (!VELK_ASSERT(nMaxSize>=0)) nMaxSize = 0;
        ObjType** ppItems = nullptr;
        if (nMaxSize > 0) {
            ppItems = new (std::nothrow) ObjType*[static_cast<size_t>(nMaxSize)]();
            if (ppItems == nullptr) {
                CRfcTrace& trace = RfcTrace();
                trace.WriteHeader();
                trace.Write("CRfcList<ObjType>::InitList (int nMaxSize) called");
                trace.Write("Memory Allocation Failure");
                throw "Failed to allocate memory!";
            }
        }
        m_ppItems = ppItems;
        m_nMaxSize = nMaxSize;
    }

private:
    int m_nMaxSize = 0;
    int m_nSize = 0;
    ObjType** m_ppItems = nullptr;
};
