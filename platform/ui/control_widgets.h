// Inside the framework: the Qt widgets behind the controls. Whatever state a
// control has (image lists, item data, up-down range and position) lives in
// its widget, so every object bound to the control sees the same state.
#pragma once

#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTreeWidget>
#include <memory>
#include <string>

#include "platform/ui/afx_types.h"
#include "platform/ui/dialog_template.h"

class QToolButton;

namespace qvl::ui {

struct ImageListData;

// Makes the widget for one template control.
QWidget* CreateControlWidget(const ControlTemplate& control, QWidget* parent);

// Window text of any control or window; multi-line edits keep the CR LF line
// ends they were given.
void SetWidgetText(QWidget* widget, const std::string& text);
std::string WidgetText(const QWidget* widget);

// A multi-line edit.
class TextEdit : public QPlainTextEdit {
 public:
  TextEdit(QWidget* parent, DWORD style);
  void SetText(const std::string& text);
  std::string Text() const;

 private:
  std::string m_raw;  // the text as given, with its CR LF line ends
};

// A static text: shows its text without the mnemonic marks it keeps.
class StaticText : public QLabel {
 public:
  explicit StaticText(QWidget* parent);
  void SetText(const std::string& text);
  std::string Text() const { return m_raw; }

 private:
  std::string m_raw;
};

class TreeWidget : public QTreeWidget {
 public:
  TreeWidget(QWidget* parent, DWORD style);

  void SetImages(std::shared_ptr<ImageListData> images);
  const std::shared_ptr<ImageListData>& Images() const { return m_images; }
  void ApplyImages(QTreeWidgetItem* item) const;
  // Selects `item` (null: none), telling the parent when the selection changes.
  void Select(QTreeWidgetItem* item);
  // Removes items while the parent hears of the selection moving away from
  // them before they go.
  void RemoveItem(QTreeWidgetItem* item);
  void RemoveAll();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void OnCurrentChanged(QTreeWidgetItem* now, QTreeWidgetItem* old);
  std::shared_ptr<ImageListData> m_images;
  UINT m_action = TVC_UNKNOWN;
  int m_quiet = 0;
};

// The report view of a list control: columns with headers, rows with
// sub-items.
class ListWidget : public QTreeWidget {
 public:
  ListWidget(QWidget* parent, DWORD style);

  int ColumnCount() const { return m_columns; }
  int InsertColumn(int column, const std::string& heading, int format, int width);
  void SetImages(std::shared_ptr<ImageListData> images);
  const std::shared_ptr<ImageListData>& Images() const { return m_images; }
  int FormatOf(int column) const;
  Qt::Alignment AlignmentOf(int column) const;

 private:
  int m_columns = 0;
  std::vector<int> m_formats;
  std::shared_ptr<ImageListData> m_images;
};

// The up-down control: two arrow buttons, a range, a position, an optional
// buddy, and the position-change notification that the parent may refuse.
class UpDownWidget : public QWidget {
 public:
  UpDownWidget(QWidget* parent, DWORD style);
  ~UpDownWidget() override;

  // Default range as the platform has it: lower 100, upper 0.
  int Lower() const { return m_lower; }
  int Upper() const { return m_upper; }
  void SetRange(int lower, int upper);
  int Pos();
  int SetPos(int pos);
  QWidget* Buddy() const { return m_buddy.data(); }
  QWidget* SetBuddy(QWidget* buddy);
  // One step toward the upper end (+1) or the lower end (-1), as a click on
  // the up or down arrow; false when the position did not change.
  bool Step(int direction);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void ReadBuddy();
  void WriteBuddy();
  DWORD m_style;
  int m_lower = 100;
  int m_upper = 0;
  int m_pos = 0;
  QPointer<QWidget> m_buddy;
  QToolButton* m_up;
  QToolButton* m_down;
};

// Icons shown by a static picture control.
class IconLabel : public QLabel {
 public:
  explicit IconLabel(QWidget* parent) : QLabel(parent) {}
  HICON Icon() const { return m_icon; }
  HICON SetIcon(HICON icon);

 private:
  HICON m_icon = nullptr;
};

}  // namespace qvl::ui
