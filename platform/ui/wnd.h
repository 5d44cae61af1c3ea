// The window object: a C++ object that stands for one window (a Qt widget),
// addresses its controls by number, and receives the window's notifications
// through virtual handlers and a message map.
#pragma once

#include <QPointer>
#include <QWidget>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/afx_types.h"
#include "platform/ui/cstring.h"

class CWnd;
class CMenu;

// Message maps: a class lists the control notifications it handles, by
// control number and notification code, and the lookup walks to the base
// class's list when its own has no entry.
struct MessageMapEntry {
  enum Kind { End, Command, Notify };
  Kind kind;
  UINT code;
  int id;
  void (*handler)(CWnd* self, NMHDR* header, LRESULT* result);
};

struct MessageMap {
  const MessageMap* (*base)();
  const MessageMapEntry* entries;
};

#define DECLARE_MESSAGE_MAP()                          \
 protected:                                            \
  static const ::MessageMap* GetThisMessageMap();      \
  const ::MessageMap* GetMessageMap() const override;

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                          \
  const ::MessageMap* theClass::GetMessageMap() const { return GetThisMessageMap(); }   \
  const ::MessageMap* theClass::GetThisMessageMap() {                                   \
    using ThisClass = theClass;                                                         \
    using TheBaseClass = baseClass;                                                     \
    static const ::MessageMapEntry messageEntries[] = {
#define END_MESSAGE_MAP()                                                               \
  {::MessageMapEntry::End, 0, 0, nullptr}                                               \
  }                                                                                     \
  ;                                                                                     \
  static const ::MessageMap messageMap = {&TheBaseClass::GetThisMessageMap, &messageEntries[0]}; \
  return &messageMap;                                                                   \
  }

// void memberFxn()
#define ON_CONTROL(code, id, memberFxn)                                      \
  {::MessageMapEntry::Command, static_cast<UINT>(code), static_cast<int>(id), \
   [](CWnd* self, NMHDR*, LRESULT*) { (static_cast<ThisClass*>(self)->*(memberFxn))(); }},
#define ON_BN_CLICKED(id, memberFxn) ON_CONTROL(BN_CLICKED, id, memberFxn)
#define ON_COMMAND(id, memberFxn) ON_CONTROL(0, id, memberFxn)
// void memberFxn(NMHDR* pNMHDR, LRESULT* pResult)
#define ON_NOTIFY(code, id, memberFxn)                                                       \
  {::MessageMapEntry::Notify, static_cast<UINT>(code), static_cast<int>(id),                \
   [](CWnd* self, NMHDR* header, LRESULT* result) {                                          \
     (static_cast<ThisClass*>(self)->*(memberFxn))(header, result);                          \
   }},

namespace qvl::ui {
class WindowSurface;
}

class CWnd {
 public:
  CWnd();
  virtual ~CWnd();
  CWnd(const CWnd&) = delete;
  CWnd& operator=(const CWnd&) = delete;

  // The window this object stands for; null before creation or after
  // destruction.
  HWND GetSafeHwnd() const { return m_hWnd.data(); }
  operator HWND() const { return m_hWnd.data(); }  // NOLINT
  static CWnd* FromHandle(HWND hWnd);

  // Binding an object to an existing window, as data exchange does for
  // controls. A window keeps the objects bound to it apart from its own.
  BOOL Attach(HWND hWnd);
  HWND Detach();
  BOOL SubclassDlgItem(UINT id, CWnd* parent);

  // Controls by number.
  CWnd* GetDlgItem(int id) const;
  int GetDlgCtrlID() const;
  void SetDlgItemText(int id, LPCSTR text);
  int GetDlgItemText(int id, CString& text) const;
  int GetDlgItemText(int id, LPSTR buffer, int size) const;
  void SetDlgItemInt(int id, UINT value, BOOL isSigned = TRUE);
  UINT GetDlgItemInt(int id, BOOL* translated = nullptr, BOOL isSigned = TRUE) const;
  void CheckDlgButton(int id, UINT check);
  UINT IsDlgButtonChecked(int id) const;
  void CheckRadioButton(int firstId, int lastId, int checkId);
  int GetCheckedRadioButton(int firstId, int lastId) const;

  // The window itself.
  void SetWindowText(LPCSTR text);
  int GetWindowText(LPSTR buffer, int size) const;
  void GetWindowText(CString& text) const;
  int GetWindowTextLength() const;
  BOOL EnableWindow(BOOL enable = TRUE);
  BOOL IsWindowEnabled() const;
  BOOL ShowWindow(int cmdShow);
  BOOL IsWindowVisible() const;
  BOOL IsIconic() const;
  CWnd* GetParent() const;
  CWnd* SetFocus();
  DWORD GetStyle() const;
  DWORD GetExStyle() const;
  BOOL ModifyStyle(DWORD remove, DWORD add, UINT flags = 0);
  BOOL ModifyStyleEx(DWORD remove, DWORD add, UINT flags = 0);

  // Geometry. Window rectangles are in screen coordinates, client
  // rectangles in the window's own.
  void GetWindowRect(LPRECT rect) const;
  void GetClientRect(LPRECT rect) const;
  void ScreenToClient(LPPOINT point) const;
  void ScreenToClient(LPRECT rect) const;
  void ClientToScreen(LPPOINT point) const;
  void ClientToScreen(LPRECT rect) const;
  void MoveWindow(int x, int y, int width, int height, BOOL repaint = TRUE);
  void MoveWindow(LPCRECT rect, BOOL repaint = TRUE);
  BOOL SetWindowPos(const CWnd* insertAfter, int x, int y, int cx, int cy, UINT flags);
  void CenterWindow(CWnd* alternateOwner = nullptr);

  // Painting: invalidating asks for a repaint, with the background erased
  // first when `erase` is set; UpdateWindow paints what is invalid at once.
  void Invalidate(BOOL erase = TRUE);
  void InvalidateRect(LPCRECT rect, BOOL erase = TRUE);
  void UpdateWindow();

  HICON SetIcon(HICON icon, BOOL bigIcon);
  HICON GetIcon(BOOL bigIcon) const;
  CMenu* GetSystemMenu(BOOL revert);
  int MessageBox(LPCSTR text, LPCSTR caption = nullptr, UINT type = MB_OK);

  LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
  BOOL PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
  BOOL DestroyWindow();

  // Notifications.
  virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);
  virtual BOOL OnCommand(int id, UINT code);
  virtual BOOL OnNotify(int id, NMHDR* header, LRESULT* result);
  virtual void OnSysCommand(UINT id, LPARAM lParam);
  virtual void OnClose();
  virtual void OnPaint();
  virtual void OnDestroy();

 protected:
  static const MessageMap* GetThisMessageMap();
  virtual const MessageMap* GetMessageMap() const;
  // Runs the message map's handler for a control's command or notification.
  BOOL OnCmdMsg(MessageMapEntry::Kind kind, int id, UINT code, NMHDR* header, LRESULT* result);
  LRESULT Default(UINT message, WPARAM wParam, LPARAM lParam);

  qvl::ui::WindowSurface* Surface() const;

 public:
  QPointer<QWidget> m_hWnd;

 private:
  friend class qvl::ui::WindowSurface;
  std::unique_ptr<CMenu> m_systemMenu;
  HICON m_bigIcon = nullptr;
  HICON m_smallIcon = nullptr;
};

// Menus: only the window's system menu is used, to which entries are
// appended; choosing one sends the window a system command.
class CMenu {
 public:
  struct Item {
    UINT flags;
    UINT id;
    std::string text;
  };
  BOOL AppendMenu(UINT flags, UINT_PTR id = 0, LPCSTR text = nullptr);
  int GetMenuItemCount() const { return static_cast<int>(m_items.size()); }
  UINT GetMenuItemID(int position) const;
  int GetMenuString(UINT id, CString& text, UINT flags) const;
  const std::vector<Item>& Items() const { return m_items; }

 private:
  std::vector<Item> m_items;
};

constexpr UINT MF_BYCOMMAND = 0x0000;
constexpr UINT MF_BYPOSITION = 0x0400;
