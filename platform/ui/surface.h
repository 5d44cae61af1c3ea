// Inside the framework: the Qt widget that stands for a dialog, page or sheet
// window, the controls it builds from a template, and the routing of control
// notifications to the window object that owns the surface.
#pragma once

#include <QDialog>
#include <QPointer>
#include <QWidget>
#include <memory>
#include <vector>

#include "platform/ui/afx_types.h"
#include "platform/ui/dialog_units.h"
#include "platform/ui/dialog_template.h"

class CWnd;

namespace qvl::ui {

struct ControlEntry {
  int id;
  ControlKind kind;
  DWORD style;
  QPointer<QWidget> widget;
  std::unique_ptr<CWnd> wrapper;  // the object GetDlgItem hands out
};

class WindowSurface {
 public:
  explicit WindowSurface(QWidget* self);
  virtual ~WindowSurface();
  WindowSurface(const WindowSurface&) = delete;
  WindowSurface& operator=(const WindowSurface&) = delete;

  QWidget* Widget() const { return m_self; }
  CWnd* Owner() const { return m_owner; }
  // Binds the window object; it sees the window as its m_hWnd.
  void SetOwner(CWnd* owner);
  // The owner is going away before its window: no further calls into it.
  void ReleaseOwner();
  bool IsDestroying() const { return m_destroyed; }

  DialogBaseUnits Units() const { return m_units; }
  void SetUnits(DialogBaseUnits units) { m_units = units; }

  // Creates the template's controls, in template order, and groups the radio
  // buttons that follow each WS_GROUP control.
  void BuildControls(const DialogTemplate& dialog);
  QWidget* Control(int id) const;
  CWnd* Wrapper(const QWidget* control) const;
  const std::vector<ControlEntry>& Controls() const { return m_controls; }
  // The controls of the group that begins with control `firstId`.
  std::vector<QWidget*> GroupFrom(int firstId) const;

  // The system menu shown at `globalPos`; a chosen entry becomes a system
  // command of the owner.
  void PopupSystemMenu(QPoint globalPos);

 protected:
  void HandlePaint();
  // Called first thing in the concrete widget's destructor: the owner hears
  // OnDestroy while the controls still exist, then loses its window.
  void HandleDestroy();

 private:
  QWidget* m_self;
  CWnd* m_owner = nullptr;
  bool m_destroyed = false;
  DialogBaseUnits m_units{6, 13};
  std::vector<ControlEntry> m_controls;
};

WindowSurface* SurfaceOf(const QWidget* widget);

// A child window: a page, an embedded sheet, a child dialog.
class ChildFrame : public QWidget, public WindowSurface {
 public:
  explicit ChildFrame(QWidget* parent);
  ~ChildFrame() override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// A top-level dialog window.
class DialogFrame : public QDialog, public WindowSurface {
 public:
  explicit DialogFrame(QWidget* parent);
  ~DialogFrame() override;
  void reject() override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
};

// Control properties kept on the widget, so every object bound to the
// control sees the same.
int ControlId(const QWidget* control);
DWORD WindowStyle(const QWidget* window);
DWORD WindowExStyle(const QWidget* window);
void SetWindowStyle(QWidget* window, DWORD style, DWORD exStyle);

// Sends a control's command or notification to the window object of the
// surface it sits on. A control outside any surface, or one whose window is
// being destroyed, reaches nobody (result 0).
void RouteCommand(QWidget* control, UINT code);
LRESULT RouteNotify(QWidget* control, NMHDR* header);

}  // namespace qvl::ui
