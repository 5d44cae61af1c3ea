// Dialogs built from templates, modal or modeless, and dialog data exchange
// between controls and members.
#pragma once

#include "platform/ui/controls.h"
#include "platform/ui/cstring.h"
#include "platform/ui/wnd.h"

namespace qvl::ui {
struct DialogTemplate;
}

class CDataExchange {
 public:
  CDataExchange(CWnd* dialog, BOOL saveAndValidate) : m_pDlgWnd(dialog), m_bSaveAndValidate(saveAndValidate) {}
  // A value could not be taken from a control: the exchange fails.
  void Fail() { m_failed = true; }
  bool Failed() const { return m_failed; }

  CWnd* m_pDlgWnd;
  BOOL m_bSaveAndValidate;

 private:
  bool m_failed = false;
};

// Binds `control` to control `id` (once; later exchanges leave it bound).
void DDX_Control(CDataExchange* pDX, int id, CWnd& control);
// The index of the checked button in the group that begins with `firstId`,
// -1 for none; loading -1 clears the group.
void DDX_Radio(CDataExchange* pDX, int firstId, int& value);
void DDX_Check(CDataExchange* pDX, int id, int& value);
void DDX_Text(CDataExchange* pDX, int id, CString& value);
// Text that is not an integer in the member's range is refused with the
// framework's prompt; the member keeps its value and the exchange fails.
void DDX_Text(CDataExchange* pDX, int id, int& value);

class CDialog : public CWnd {
 public:
  explicit CDialog(UINT templateId = 0, CWnd* parent = nullptr);
  ~CDialog() override;

  // Runs the dialog until EndDialog; returns its result, or -1 when the
  // template is missing. The window is destroyed before this returns.
  virtual INT_PTR DoModal();
  // A modeless dialog: a child window when the template says WS_CHILD and
  // a parent is given, else a top-level one.
  BOOL Create(UINT templateId, CWnd* parent = nullptr);
  // As Create, from a template the caller holds rather than a resource.
  BOOL CreateIndirect(const qvl::ui::DialogTemplate& dialog, CWnd* parent = nullptr);
  void EndDialog(int result);

  virtual BOOL OnInitDialog();
  virtual void OnOK();
  virtual void OnCancel();
  BOOL UpdateData(BOOL saveAndValidate = TRUE);
  void MapDialogRect(LPRECT rect) const;
  UINT GetTemplateId() const { return m_nIDTemplate; }

  BOOL OnCommand(int id, UINT code) override;

 protected:
  virtual void DoDataExchange(CDataExchange* pDX);
  // Makes this dialog's window from `dialog` under `parent`, builds its
  // controls and binds it to this object.
  BOOL CreateFromTemplate(const qvl::ui::DialogTemplate& dialog, QWidget* parent, bool child);

  UINT m_nIDTemplate;
  CWnd* m_pParentWnd;

 private:
  int m_nModalResult = -1;
  bool m_inModalLoop = false;
  bool m_endRequested = false;
};
