#pragma once
// Typed view onto the bytes of one SAP field: a simple parameter's value, a field of a
// structure value or a cell of a table row. The field's bytes are NOT owned: they must stay
// live while the value is bound to them. The value owns only the buffer of its text form.

#include <string>

#include "crfcglob.h"
#include "crfcstrn.h"

class CRfcData {
public:
    explicit CRfcData(int bMachineOrder = 1);
    // The copy views the same field; the text form is not copied.
    CRfcData(const CRfcData& other);
    ~CRfcData();

    // Binds the value to a field. A NULL field or too many decimals for a packed field
    // unbind the value and throw, so no later write lands in the previous field.
    void SetData(char* pData, int nType, int nLength, int nDecimals);
    void Unbind();
    bool IsBound() const { return m_pData != nullptr; }
    // True when the bound field starts within the nLength bytes at pBegin.
    bool IsBoundWithin(const void* pBegin, int nLength) const;
    void GetInfo(int* pType, int* pLength, int* pDecimals) const;
    void SetMachineOrder(int bMachineOrder) { m_bMachineOrder = bMachineOrder; }
    void Clear();

    CRfcData& operator=(CSTR str);
    CRfcData& operator=(char* str) { return *this = static_cast<CSTR>(str); }
    CRfcData& operator=(const std::string& str);
    CRfcData& operator=(RFC_INT nValue);
    CRfcData& operator=(RFC_FLOAT dValue);
    // Copies the source's value into this field (not a rebinding).
    CRfcData& operator=(const CRfcData& sourceData);
    void SetRaw(const void* pSource);

    operator RFC_INT() const;
    operator RFC_INT2() const;
    operator RFC_INT1() const;
    operator RFC_FLOAT() const;
    operator CSTR();
    void GetRaw(void* pDestination) const;
    std::string GetRawString() const;

    void ToMachineOrder();

    // Packed decimal <-> text with this value's length and decimals; 1 on success, 0 on failure.
    int BCD2Str(char* pOut, const unsigned char* pPacked) const;
    int Str2BCD(const char* strNum, unsigned char* pOut) const;
    // Longest text BCD2Str writes, terminator included.
    int PackedTextSize() const { return 2 * m_nLength + 4; }

private:
    void CheckBound() const;
    int FloatToBCD(double dValue, unsigned char* pOut) const;
    bool PackedToText(std::string& out) const;
    RFC_INT PackedToInt(CSTR strCalled, long long nMin, long long nMax) const;

    int m_bMachineOrder;
    int m_nType = 0;
    int m_nLength = 0;
    int m_nDecimals = 0;
    char* m_pData = nullptr;  // not owned
    std::string m_strText;  // last result of operator CSTR
};
