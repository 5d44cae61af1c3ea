// A counted, owned text with the operations the tool's code uses: printf-style
// formatting, loading from the string table, concatenation and comparison.
#pragma once

#include <iosfwd>
#include <string>

#include "platform/win32/windows_types.h"

class CString {
 public:
  CString() = default;
  // A null pointer becomes empty text, as it does for the const char* forms of assignment, +=, +
  // and ==.
  CString(const char* text) : m_text(text ? text : "") {}  // NOLINT: converts like the original
  // The std::string constructor reads exactly length bytes from text, without stopping at a
  // terminator.
  CString(const char* text, int length) : m_text(text ? std::string(text, static_cast<size_t>(length)) : "") {}
  CString(const std::string& text) : m_text(text) {}  // NOLINT

  int GetLength() const { return static_cast<int>(m_text.size()); }
  bool IsEmpty() const { return m_text.empty(); }
  void Empty() { m_text.clear(); }
  const char* GetString() const { return m_text.c_str(); }
  // Like c_str, the pointer stays valid only until the text next changes or the object is
  // destroyed.
  operator const char*() const { return m_text.c_str(); }  // NOLINT
  const std::string& str() const { return m_text; }

  // Unlike Left, Right and Mid, an out-of-range index is not clamped: std::string::at throws
  // std::out_of_range, and a negative index becomes a huge size_t.
  char GetAt(int index) const { return m_text.at(static_cast<size_t>(index)); }
  CString Left(int count) const;
  CString Right(int count) const;
  CString Mid(int first, int count = -1) const;
  int Find(char c, int start = 0) const;
  int Find(const char* sub, int start = 0) const;

  // The attribute lets the compiler check arguments against the format; the argument indices count
  // the hidden this as 1.
  void Format(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Loads string `id` of the string table; false (and empty) when there is none.
  BOOL LoadString(UINT id);

  CString& operator=(const char* text) {
    m_text = text ? text : "";
    return *this;
  }
  CString& operator+=(const CString& more) {
    m_text += more.m_text;
    return *this;
  }
  CString& operator+=(const char* more) {
    if (more) m_text += more;
    return *this;
  }
  CString& operator+=(char c) {
    m_text += c;
    return *this;
  }

  friend CString operator+(const CString& a, const CString& b) { return CString(a.m_text + b.m_text); }
  friend CString operator+(const CString& a, const char* b) { return CString(a.m_text + (b ? b : "")); }
  friend CString operator+(const char* a, const CString& b) { return CString((a ? a : "") + b.m_text); }
  friend bool operator==(const CString& a, const CString& b) { return a.m_text == b.m_text; }
  friend bool operator==(const CString& a, const char* b) { return a.m_text == (b ? b : ""); }
  // This overload forwards to the CString, const char* overload, so a null on either side compares
  // equal to empty text.
  friend bool operator==(const char* a, const CString& b) { return b == a; }
  friend bool operator!=(const CString& a, const CString& b) { return !(a == b); }
  friend bool operator!=(const CString& a, const char* b) { return !(a == b); }
  // Orders by std::string byte comparison, which lets CString key ordered containers.
  friend bool operator<(const CString& a, const CString& b) { return a.m_text < b.m_text; }

 private:
  std::string m_text;
};

std::ostream& operator<<(std::ostream& out, const CString& text);
