/*
 * Builds the Qt widget for each dialog-template control and gives those widgets the control
 * behaviour the wrapper classes rely on. CreateControlWidget picks a widget by control kind and
 * maps style bits to widget settings, while SetWidgetText and WidgetText give one text path over
 * every widget type. TreeWidget turns current-item changes into TVN_SELCHANGED notifications sent
 * through RouteNotify, tagged with what caused them and held back while items are deleted.
 * ListWidget keeps its own column count and formats. UpDownWidget keeps range and position, syncs
 * them with a buddy's text and asks the parent through UDN_DELTAPOS before each step.
 */
#include "platform/ui/control_widgets.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QToolButton>
#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "platform/ui/gdi.h"
#include "platform/ui/image_list.h"
#include "platform/ui/surface.h"

namespace qvl::ui {
namespace {

// Item data and image indices live in these roles of column 0; controls.cpp reads and writes the
// same role numbers, so both sets must change together.
constexpr int kDataRole = Qt::UserRole;
constexpr int kImageRole = Qt::UserRole + 1;
constexpr int kSelectedImageRole = Qt::UserRole + 2;

// "&Open" shows as "Open", "&&" as "&".
QString WithoutMnemonics(const QString& text) {
  QString shown;
  for (int i = 0; i < text.size(); ++i) {
    // A lone trailing '&' has no character after it and is kept, so "A&" stays "A&".
    if (text[i] == QLatin1Char('&') && i + 1 < text.size()) ++i;
    shown += text[i];
  }
  return shown;
}

// Read-only edits show the dialog's colour behind their text, as the
// platform's do.
void UseWindowBackground(QWidget* widget) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::Base, palette.color(QPalette::Window));
  widget->setPalette(palette);
}

Qt::Alignment AlignmentFor(int format) {
  // Only the low two bits of the format choose the alignment, so other flags combined with it are
  // ignored; anything but right or centre is left-aligned.
  switch (format & 3) {
    case LVCFMT_RIGHT: return Qt::AlignRight | Qt::AlignVCenter;
    case LVCFMT_CENTER: return Qt::AlignHCenter | Qt::AlignVCenter;
    default: return Qt::AlignLeft | Qt::AlignVCenter;
  }
}

}  // namespace

QWidget* CreateControlWidget(const ControlTemplate& c, QWidget* parent) {
  const QString text = QString::fromUtf8(c.text ? c.text : "");
  QWidget* widget = nullptr;
  switch (c.kind) {
    case ControlKind::PushButton: {
      auto* button = new QPushButton(text, parent);
      // With auto-default off, focus on a button does not make it the default; only a
      // BS_DEFPUSHBUTTON template button is marked default.
      button->setAutoDefault(false);
      button->setDefault((c.style & BS_TYPEMASK) == BS_DEFPUSHBUTTON);
      widget = button;
      break;
    }
    case ControlKind::CheckBox: widget = new QCheckBox(text, parent); break;
    case ControlKind::RadioButton:
      // A push-like radio becomes a checkable push button with no exclusivity of its own.
      if (c.style & BS_PUSHLIKE) {
        auto* button = new QPushButton(text, parent);
        button->setCheckable(true);
        button->setAutoDefault(false);
        widget = button;
      } else {
        auto* radio = new QRadioButton(text, parent);
        radio->setAutoExclusive(false);  // exclusive within its template group only
        widget = radio;
      }
      break;
    case ControlKind::GroupBox: {
      auto* group = new QGroupBox(text, parent);
      // A group box lies over the controls it frames; passing mouse events through and taking no
      // focus keeps those controls reachable.
      group->setAttribute(Qt::WA_TransparentForMouseEvents);
      group->setFocusPolicy(Qt::NoFocus);
      widget = group;
      break;
    }
    case ControlKind::Edit:
      if (c.style & ES_MULTILINE) {
        auto* edit = new TextEdit(parent, c.style);
        edit->SetText(c.text ? c.text : "");
        widget = edit;
      } else {
        auto* edit = new QLineEdit(text, parent);
        edit->setFrame(c.style & WS_BORDER);
        edit->setReadOnly(c.style & ES_READONLY);
        if (c.style & ES_READONLY) UseWindowBackground(edit);
        edit->setTextMargins(0, 0, 0, 0);
        widget = edit;
      }
      break;
    case ControlKind::Static: {
      auto* label = new StaticText(parent);
      label->SetText(c.text ? c.text : "");
      widget = label;
      break;
    }
    case ControlKind::Icon: {
      auto* label = new IconLabel(parent);
      widget = label;
      break;
    }
    case ControlKind::TreeView: widget = new TreeWidget(parent, c.style); break;
    case ControlKind::ListView: widget = new ListWidget(parent, c.style); break;
    case ControlKind::UpDown: widget = new UpDownWidget(parent, c.style); break;
  }
  // Controls that take no input keep the focus policy set above or in their constructor; the rest
  // are reached by Tab only with WS_TABSTOP and otherwise take focus by click.
  if (c.kind != ControlKind::GroupBox && c.kind != ControlKind::Static &&
      c.kind != ControlKind::Icon && c.kind != ControlKind::UpDown) {
    widget->setFocusPolicy((c.style & WS_TABSTOP) ? Qt::StrongFocus : Qt::ClickFocus);
  }
  if (c.style & WS_DISABLED) widget->setEnabled(false);
  if (!(c.style & WS_VISIBLE)) widget->hide();
  return widget;
}

// TextEdit and StaticText are tested first because they keep the raw text themselves; buttons,
// group boxes and line edits use their own setter, and any other widget gets the text as its
// window title.
void SetWidgetText(QWidget* widget, const std::string& text) {
  if (!widget) return;
  const QString string = QString::fromUtf8(text.data(), static_cast<int>(text.size()));
  if (auto* edit = dynamic_cast<TextEdit*>(widget)) {
    edit->SetText(text);
  } else if (auto* label = dynamic_cast<StaticText*>(widget)) {
    label->SetText(text);
  } else if (auto* button = dynamic_cast<QAbstractButton*>(widget)) {
    button->setText(string);
  } else if (auto* group = dynamic_cast<QGroupBox*>(widget)) {
    group->setTitle(string);
  } else if (auto* line = dynamic_cast<QLineEdit*>(widget)) {
    line->setText(string);
  } else {
    widget->setWindowTitle(string);
  }
}

// Mirrors SetWidgetText: TextEdit and StaticText return their stored raw text, so CR LF line ends
// and '&' marks come back as given.
std::string WidgetText(const QWidget* widget) {
  if (!widget) return {};
  QString string;
  if (auto* edit = dynamic_cast<const TextEdit*>(widget)) return edit->Text();
  if (auto* label = dynamic_cast<const StaticText*>(widget)) return label->Text();
  if (auto* button = dynamic_cast<const QAbstractButton*>(widget)) {
    string = button->text();
  } else if (auto* group = dynamic_cast<const QGroupBox*>(widget)) {
    string = group->title();
  } else if (auto* line = dynamic_cast<const QLineEdit*>(widget)) {
    string = line->text();
  } else {
    string = widget->windowTitle();
  }
  return string.toStdString();
}

// ---- multi-line edit

TextEdit::TextEdit(QWidget* parent, DWORD style) : QPlainTextEdit(parent) {
  setReadOnly(style & ES_READONLY);
  setFrameShape((style & WS_BORDER) ? QFrame::StyledPanel : QFrame::NoFrame);
  setVerticalScrollBarPolicy((style & WS_VSCROLL) ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
  setHorizontalScrollBarPolicy((style & WS_HSCROLL) ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
  // ES_AUTOHSCROLL turns wrapping off so long lines scroll sideways; scroll bars appear only with
  // WS_VSCROLL or WS_HSCROLL.
  setLineWrapMode((style & ES_AUTOHSCROLL) ? QPlainTextEdit::NoWrap : QPlainTextEdit::WidgetWidth);
  // Tab moves focus on instead of inserting a tab character.
  setTabChangesFocus(true);
  // The templates size these boxes for whole lines of the dialog font and
  // nothing more, as the platform's edits draw without an inner margin.
  document()->setDocumentMargin(0);
  setViewportMargins(0, 0, 0, 0);
  if ((style & ES_READONLY) && !(style & WS_BORDER)) {
    // A borderless read-only edit reads as text on the dialog itself.
    QPalette clear = palette();
    clear.setColor(QPalette::Base, Qt::transparent);
    setPalette(clear);
    viewport()->setAutoFillBackground(false);
  } else if (style & ES_READONLY) {
    UseWindowBackground(this);
  }
}

// The raw text is kept so Text can hand back exactly what was given, while the widget shows LF
// line ends.
void TextEdit::SetText(const std::string& text) {
  m_raw = text;
  QString shown = QString::fromUtf8(text.data(), static_cast<int>(text.size()));
  shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  setPlainText(shown);
}

// Returns the raw text while the shown text still matches it, so line ends survive untouched; once
// edited, LF becomes CR LF. Example: SetText("a\r\nb") shows "a\nb" and Text() gives "a\r\nb";
// after "c" is typed at the end it gives "a\r\nbc".
std::string TextEdit::Text() const {
  QString now = toPlainText();
  QString given = QString::fromUtf8(m_raw.data(), static_cast<int>(m_raw.size()));
  given.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  if (now == given) return m_raw;
  now.replace(QStringLiteral("\n"), QStringLiteral("\r\n"));
  return now.toStdString();
}

// ---- static text

StaticText::StaticText(QWidget* parent) : QLabel(parent) {
  // Plain text format shows markup characters literally, and word wrap breaks long texts at the
  // label's width.
  setTextFormat(Qt::PlainText);
  setWordWrap(true);
  setAlignment(Qt::AlignLeft | Qt::AlignTop);
  setMargin(0);
}

void StaticText::SetText(const std::string& text) {
  m_raw = text;
  // The label shows the text with mnemonic marks removed, while m_raw keeps them for Text.
  setText(WithoutMnemonics(QString::fromUtf8(text.data(), static_cast<int>(text.size()))));
}

HICON IconLabel::SetIcon(HICON icon) {
  HICON previous = m_icon;
  m_icon = icon;
  if (icon) {
    // The icon is rendered at the system icon size; the return value is the icon set before, null
    // if none.
    QSize size(GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON));
    setPixmap(QPixmap::fromImage(icon->Render(size)));
    resize(size);  // an icon control takes the icon's size
  } else {
    setPixmap(QPixmap());
  }
  return previous;
}

// ---- tree

TreeWidget::TreeWidget(QWidget* parent, DWORD style) : QTreeWidget(parent) {
  setHeaderHidden(true);
  setColumnCount(1);
  // Expand buttons at top level appear only with TVS_LINESATROOT.
  setRootIsDecorated(style & TVS_LINESATROOT);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setUniformRowHeights(true);
  setFrameShape((style & WS_BORDER) ? QFrame::StyledPanel : QFrame::NoFrame);
  setDragEnabled(false);
  setIndentation(16);
  // Long labels scroll sideways rather than being cut short.
  header()->setStretchLastSection(false);
  header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
  // Every current-item change, whether by user or program, goes through OnCurrentChanged, which
  // decides whether the parent hears of it.
  connect(this, &QTreeWidget::currentItemChanged, this,
          [this](QTreeWidgetItem* now, QTreeWidgetItem* old) { OnCurrentChanged(now, old); });
}

// Replacing or clearing the image list redraws the icons of every existing item, at any depth,
// from their stored indices.
void TreeWidget::SetImages(std::shared_ptr<ImageListData> images) {
  m_images = std::move(images);
  if (m_images) setIconSize(m_images->size);
  QTreeWidgetItemIterator it(this);
  for (; *it; ++it) ApplyImages(*it);
}

void TreeWidget::ApplyImages(QTreeWidgetItem* item) const {
  if (!item) return;
  if (!m_images) {
    item->setIcon(0, QIcon());
    return;
  }
  // An index outside the list gives a null pixmap, so that state simply gets no image.
  auto pick = [this](int index) {
    return index >= 0 && index < static_cast<int>(m_images->images.size()) ? m_images->images[static_cast<size_t>(index)]
                                                                            : QPixmap();
  };
  // Roles never set read as 0, the first image.
  int normal = item->data(0, kImageRole).toInt();
  int selected = item->data(0, kSelectedImageRole).toInt();
  QIcon icon;
  QPixmap normalImage = pick(normal);
  if (!normalImage.isNull()) icon.addPixmap(normalImage, QIcon::Normal);
  QPixmap selectedImage = pick(selected);
  if (!selectedImage.isNull()) icon.addPixmap(selectedImage, QIcon::Selected);
  item->setIcon(0, icon);
}

void TreeWidget::OnCurrentChanged(QTreeWidgetItem* now, QTreeWidgetItem* old) {
  // m_quiet is above zero while items are deleted, so selection moves caused by the deletion
  // itself are not reported.
  if (m_quiet) return;
  NMTREEVIEW notification{};
  notification.hdr.hwndFrom = this;
  notification.hdr.idFrom = static_cast<UINT_PTR>(ControlId(this));
  notification.hdr.code = TVN_SELCHANGED;
  // m_action tells the parent whether the mouse, the keyboard or a program call made the change;
  // old and new entries carry the item handles and their item data, 0 for none.
  notification.action = m_action;
  notification.itemOld.mask = TVIF_PARAM;
  notification.itemOld.hItem = reinterpret_cast<HTREEITEM>(old);
  notification.itemOld.lParam = old ? static_cast<LPARAM>(old->data(0, kDataRole).toULongLong()) : 0;
  notification.itemNew.mask = TVIF_PARAM;
  notification.itemNew.hItem = reinterpret_cast<HTREEITEM>(now);
  notification.itemNew.lParam = now ? static_cast<LPARAM>(now->data(0, kDataRole).toULongLong()) : 0;
  RouteNotify(this, &notification.hdr);
}

void TreeWidget::Select(QTreeWidgetItem* item) {
  // Selecting the item that is already current sends nothing.
  if (item == currentItem()) return;
  UINT action = m_action;
  // A programmatic change is reported as TVC_UNKNOWN even inside a mouse or key handler; the
  // caller's action is put back afterwards.
  m_action = TVC_UNKNOWN;
  if (item) {
    setCurrentItem(item);
  } else {
    setCurrentItem(nullptr);
    // Null clears both the current item and any highlighted row.
    clearSelection();
  }
  m_action = action;
}

void TreeWidget::RemoveItem(QTreeWidgetItem* item) {
  if (!item) return;
  bool holdsSelection = false;
  // Walks from the current item up to the root, so the item holds the selection when it or any of
  // its descendants is current.
  for (QTreeWidgetItem* at = currentItem(); at; at = at->parent()) {
    if (at == item) holdsSelection = true;
  }
  if (holdsSelection) {
    // The selection moves to the next sibling, else the previous one, else
    // the parent, before the item goes.
    QTreeWidgetItem* parentItem = item->parent();
    int index = parentItem ? parentItem->indexOfChild(item) : indexOfTopLevelItem(item);
    int count = parentItem ? parentItem->childCount() : topLevelItemCount();
    auto sibling = [&](int i) { return parentItem ? parentItem->child(i) : topLevelItem(i); };
    // Example: siblings A, B, C with B current; removing B selects C, removing C selects B, and
    // removing an only child selects its parent, or none at top level.
    QTreeWidgetItem* next = index + 1 < count ? sibling(index + 1) : (index > 0 ? sibling(index - 1) : parentItem);
    Select(next);
  }
  // Qt may move the current item while the item is destroyed; the counter keeps that move from
  // being reported.
  ++m_quiet;
  delete item;
  --m_quiet;
}

void TreeWidget::RemoveAll() {
  // The parent is told the selection goes to none, then the items are cleared without further
  // notifications.
  if (currentItem()) Select(nullptr);
  ++m_quiet;
  clear();
  --m_quiet;
}

void TreeWidget::mousePressEvent(QMouseEvent* event) {
  // m_action is set only for the length of the base handler, so a selection change it causes is
  // tagged BYMOUSE and later changes fall back to TVC_UNKNOWN.
  m_action = TVC_BYMOUSE;
  QTreeWidget::mousePressEvent(event);
  m_action = TVC_UNKNOWN;
}

void TreeWidget::keyPressEvent(QKeyEvent* event) {
  // As with the mouse, a change made while handling the key is tagged BYKEYBOARD.
  m_action = TVC_BYKEYBOARD;
  QTreeWidget::keyPressEvent(event);
  m_action = TVC_UNKNOWN;
}

// ---- list

ListWidget::ListWidget(QWidget* parent, DWORD style) : QTreeWidget(parent) {
  // Without expand decoration a QTreeWidget serves as the report view: each row is a top-level
  // item and each column holds one sub-item.
  setRootIsDecorated(false);
  setItemsExpandable(false);
  setUniformRowHeights(true);
  setAllColumnsShowFocus(true);
  // LVS_SINGLESEL gives single selection, else extended selection, always of whole rows.
  setSelectionMode((style & LVS_SINGLESEL) ? QAbstractItemView::SingleSelection : QAbstractItemView::ExtendedSelection);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setFrameShape((style & WS_BORDER) ? QFrame::StyledPanel : QFrame::NoFrame);
  // Qt always has one column; its section stays hidden until InsertColumn adds the first real
  // column.
  setColumnCount(1);
  headerItem()->setText(0, QString());
  header()->setStretchLastSection(false);
  header()->setMinimumSectionSize(0);
  // Headers are clickable unless LVS_NOSORTHEADER, hidden with LVS_NOCOLUMNHEADER, and never moved
  // by the user.
  header()->setSectionsClickable(!(style & LVS_NOSORTHEADER));
  header()->setSectionsMovable(false);
  header()->setSortIndicatorShown(false);
  header()->setHidden(style & LVS_NOCOLUMNHEADER);
  header()->setSectionHidden(0, true);  // no columns yet
}

int ListWidget::InsertColumn(int column, const std::string& heading, int format, int width) {
  // Negative positions fail with -1; positions past the end append, so InsertColumn(9, ...) with
  // two columns lands at 2.
  if (column < 0) return -1;
  column = std::min(column, m_columns);
  const QString text = QString::fromUtf8(heading.data(), static_cast<int>(heading.size()));
  // The first column reuses Qt's column 0. Later inserts widen the tree and shift headings,
  // alignments, widths and every row's cells one place right, working from the last column down so
  // nothing is overwritten.
  if (m_columns > 0) {
    setColumnCount(m_columns + 1);
    QTreeWidgetItem* head = headerItem();
    for (int i = m_columns; i > column; --i) {
      head->setText(i, head->text(i - 1));
      head->setTextAlignment(i, Qt::Alignment(head->textAlignment(i - 1)));
      header()->resizeSection(i, header()->sectionSize(i - 1));
    }
    for (int row = 0; row < topLevelItemCount(); ++row) {
      QTreeWidgetItem* item = topLevelItem(row);
      for (int i = m_columns; i > column; --i) {
        item->setText(i, item->text(i - 1));
        item->setTextAlignment(i, Qt::Alignment(item->textAlignment(i - 1)));
      }
      // The new column starts empty in every row.
      item->setText(column, QString());
    }
  }
  header()->setSectionHidden(0, false);
  headerItem()->setText(column, text);
  headerItem()->setTextAlignment(column, AlignmentFor(format));
  // m_formats stays parallel to the columns, one format for each.
  m_formats.insert(m_formats.begin() + column, format);
  ++m_columns;
  // A negative width sizes the column to its heading plus 12 pixels: a heading 40 pixels wide
  // gives 52.
  header()->resizeSection(column, width >= 0 ? width : fontMetrics().horizontalAdvance(text) + 12);
  return column;
}

void ListWidget::SetImages(std::shared_ptr<ImageListData> images) {
  m_images = std::move(images);
  // Only the icon size changes here; rows keep the icon they were given when inserted.
  if (m_images) setIconSize(m_images->size);
}

int ListWidget::FormatOf(int column) const {
  // Columns without a stored format read as left-aligned.
  return column >= 0 && column < static_cast<int>(m_formats.size()) ? m_formats[static_cast<size_t>(column)]
                                                                     : LVCFMT_LEFT;
}

// Column 0 is always left-aligned, whatever format it was inserted with.
Qt::Alignment ListWidget::AlignmentOf(int column) const { return AlignmentFor(column == 0 ? LVCFMT_LEFT : FormatOf(column)); }

// ---- up-down

UpDownWidget::UpDownWidget(QWidget* parent, DWORD style)
    : QWidget(parent), m_style(style), m_up(new QToolButton(this)), m_down(new QToolButton(this)) {
  // Auto-repeat makes a held arrow click repeatedly, each click one Step; the arrows never take
  // focus.
  for (QToolButton* button : {m_up, m_down}) {
    button->setAutoRepeat(true);
    button->setFocusPolicy(Qt::NoFocus);
    button->setIconSize(QSize(7, 7));
  }
  m_up->setArrowType(Qt::UpArrow);
  m_down->setArrowType(Qt::DownArrow);
  connect(m_up, &QToolButton::clicked, this, [this] { Step(+1); });
  connect(m_down, &QToolButton::clicked, this, [this] { Step(-1); });
  // The control itself takes focus only with WS_TABSTOP; CreateControlWidget leaves this policy
  // alone for up-downs.
  setFocusPolicy((style & WS_TABSTOP) ? Qt::StrongFocus : Qt::NoFocus);
}

UpDownWidget::~UpDownWidget() {
  // m_buddy is a QPointer, so a buddy already destroyed is skipped.
  if (m_buddy) m_buddy->removeEventFilter(this);
}

void UpDownWidget::SetRange(int lower, int upper) {
  // Lower may exceed upper, as in the default 100 to 0; the position is clamped again only on the
  // next SetPos or Step.
  m_lower = lower;
  m_upper = upper;
}

int UpDownWidget::Pos() {
  // Reads the buddy first so a valid number typed into it becomes the position.
  ReadBuddy();
  return m_pos;
}

int UpDownWidget::SetPos(int pos) {
  const int low = std::min(m_lower, m_upper), high = std::max(m_lower, m_upper);
  int previous = m_pos;
  // Clamps to the range whichever end is larger: with the default range 100 to 0, SetPos(150)
  // gives 100 and SetPos(-5) gives 0.
  m_pos = std::clamp(pos, low, high);
  WriteBuddy();
  return previous;
}

QWidget* UpDownWidget::SetBuddy(QWidget* buddy) {
  // The previous buddy loses the key filter before the new one is attached; null only detaches and
  // returns the old buddy.
  QWidget* previous = m_buddy.data();
  if (previous) previous->removeEventFilter(this);
  m_buddy = buddy;
  if (!buddy) return previous;
  // Arrow-key handling and placement use the style given at creation.
  if (m_style & UDS_ARROWKEYS) buddy->installEventFilter(this);
  if (m_style & (UDS_ALIGNRIGHT | UDS_ALIGNLEFT)) {
    // Sits on the buddy's edge, as tall as the buddy, which gives up the
    // room less the border they share.
    const QRect b = buddy->geometry();
    // Example with a buddy at x 10, width 100, and a control 16 wide: right-aligned, the buddy
    // shrinks to 86 wide (10 to 96) and the control sits at 94 to 110, overlapping 2 pixels;
    // left-aligned, the control covers 10 to 26 and the buddy moves to 24 to 110.
    const int w = width();
    const int shared = 2;
    if (m_style & UDS_ALIGNRIGHT) {
      buddy->setGeometry(b.x(), b.y(), b.width() - w + shared, b.height());
      setGeometry(b.x() + b.width() - w, b.y(), w, b.height());
    } else {
      buddy->setGeometry(b.x() + w - shared, b.y(), b.width() - w + shared, b.height());
      setGeometry(b.x(), b.y(), w, b.height());
    }
    // Raised so the control is drawn over the buddy where they overlap.
    raise();
  }
  return previous;
}

void UpDownWidget::ReadBuddy() {
  // UDS_SETBUDDYINT is read from the current window style, so it can be switched after creation.
  if (!(WindowStyle(this) & UDS_SETBUDDYINT) || !m_buddy) return;
  std::string text = WidgetText(m_buddy);
  // Spaces and commas are dropped, so "1,250" reads as 1250; empty, partly numeric or out-of-range
  // text leaves the position as it was.
  text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == ' ' || c == ','; }), text.end());
  int value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return;
  if (value < std::min(m_lower, m_upper) || value > std::max(m_lower, m_upper)) return;
  m_pos = value;
}

void UpDownWidget::WriteBuddy() {
  if (!(WindowStyle(this) & UDS_SETBUDDYINT) || !m_buddy) return;
  SetWidgetText(m_buddy, std::to_string(m_pos));
}

bool UpDownWidget::Step(int direction) {
  // A disabled control neither steps nor notifies.
  if (!isEnabled()) return false;
  ReadBuddy();
  int delta = direction;
  // Example with the default range 100 to 0 at position 50: the up arrow gives delta -1 and heads
  // for 49.
  if (m_upper < m_lower) delta = -delta;  // the up arrow always heads for the upper end
  NMUPDOWN notification{};
  notification.hdr.hwndFrom = this;
  notification.hdr.idFrom = static_cast<UINT_PTR>(ControlId(this));
  notification.hdr.code = UDN_DELTAPOS;
  notification.iPos = m_pos;
  notification.iDelta = delta;
  // The parent sees the current position and delta; a changed iDelta is what gets applied, and a
  // non-zero result refuses the step.
  if (RouteNotify(this, &notification.hdr) != 0) return false;  // the parent refused
  const int low = std::min(m_lower, m_upper), high = std::max(m_lower, m_upper);
  int target = m_pos + notification.iDelta;
  const bool wrap = WindowStyle(this) & UDS_WRAP;  // the style may change after creation
  // Example with range 0 to 10 at 10 and up pressed: target 11 becomes 0 with UDS_WRAP, else it
  // stays 10 and Step returns false without writing the buddy.
  if (target > high) target = wrap ? low : high;
  if (target < low) target = wrap ? high : low;
  if (target == m_pos) return false;
  m_pos = target;
  WriteBuddy();
  return true;
}

void UpDownWidget::keyPressEvent(QKeyEvent* event) {
  // Up and down keys step only with UDS_ARROWKEYS; other keys go on to QWidget.
  if ((m_style & UDS_ARROWKEYS) && (event->key() == Qt::Key_Up || event->key() == Qt::Key_Down)) {
    Step(event->key() == Qt::Key_Up ? +1 : -1);
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

bool UpDownWidget::eventFilter(QObject* watched, QEvent* event) {
  // Installed on the buddy only with UDS_ARROWKEYS; up and down there step the control and are
  // consumed so the buddy does not handle them too.
  if (watched == m_buddy && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Up || key->key() == Qt::Key_Down) {
      Step(key->key() == Qt::Key_Up ? +1 : -1);
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void UpDownWidget::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The arrows split the height, with the lower one taking any odd pixel: 21 high gives 10 and 11.
  const int half = height() / 2;
  m_up->setGeometry(0, 0, width(), half);
  m_down->setGeometry(0, half, width(), height() - half);
}

}  // namespace qvl::ui
