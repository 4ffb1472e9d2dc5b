#pragma once
// String type of the RFC class library: an owned, NUL-terminated text that can also be
// null (no text at all, distinct from the empty text), with an optional upper-case mode
// and a cached blank-padded copy.

using CSTR = const char*;

class CRfcData;

class CRfcString {
public:
    CRfcString(CSTR str = nullptr);
    CRfcString(CSTR str, int nPaddedLength);
    // Substring of str; count <= 0, a NULL text or a negative start give the null string.
    CRfcString(CSTR str, int nStart, int nCount);
    CRfcString(const CRfcString& other);
    // Text form of a typed field value (defined with CRfcData).
    explicit CRfcString(CRfcData data);
    ~CRfcString();

    CRfcString& operator=(CSTR str);
    CRfcString& operator=(const CRfcString& other);
    CRfcString& operator+=(CSTR str);
    CRfcString& operator+=(const CRfcString& other);

    void Empty();
    void SetUpperCase(int bUpperCase);
    void MakeUpper();
    void InitBuffer(int nLen);

    operator CSTR() const { return m_pBuffer; }
    int GetLength() const { return m_nLength; }
    int GetPaddedLength() const { return m_nPaddedLength; }
    int IsUpperCase() const { return m_bUpperCase; }
    CSTR GetPaddedString();

    bool operator==(CSTR str) const;
    bool operator==(const CRfcString& other) const { return *this == other.m_pBuffer; }
    bool operator!=(CSTR str) const { return !(*this == str); }
    bool operator!=(const CRfcString& other) const { return !(*this == other); }
    bool operator>=(CSTR str) const;
    bool operator>=(const CRfcString& other) const { return *this >= other.m_pBuffer; }

    int Find(char ch) const;
    CRfcString Substr(int nPos) const;
    CRfcString Substr(int nStart, int nCount) const;

    // Copies the value that follows strKeyword (case-insensitive) into pValue, a buffer of
    // nValueLen bytes, always NUL-terminated. 0 when found, 1 otherwise. A value that does
    // not fit is cut to nValueLen - 1 characters, with a warning in the trace.
    int GetKeywordValue(char* pValue, CSTR strKeyword, int nValueLen) const;

private:
    void Release();
    void DropPadded();
    void Assign(CSTR str);

    int m_bUpperCase = 0;
    char* m_pBuffer = nullptr;
    int m_nLength = -1;
    int m_nPaddedLength = -1;
    char* m_pPadded = nullptr;
};

// Splits strText at the first cSeparator: pKey gets the text before it (pKey must hold the
// whole text), pValue the rest after the separator and the blanks that follow it.
// 0 when split, 1 when there is no separator (pKey then holds the whole text).
int SplitKeyValue(CSTR strText, char* pKey, char* pValue, char cSeparator);

// GetKeywordValue on a temporary string of strText; 1 for any NULL or 0 argument.
int ExtractKeywordValue(CSTR strText, char* pValue, CSTR strKeyword, int nValueLen);
