// Dialog templates as data, the form a program hands its dialogs to the
// framework in: each dialog's size, styles, caption and font, and each
// control's number, kind, place and styles, all in dialog units.
#pragma once

#include <span>

#include "platform/win32/windows_types.h"

namespace qvl::ui {

enum class ControlKind {
  PushButton,   // BS_PUSHBUTTON / BS_DEFPUSHBUTTON
  CheckBox,     // BS_AUTOCHECKBOX
  RadioButton,  // BS_AUTORADIOBUTTON, BS_PUSHLIKE for push-like groups
  GroupBox,     // BS_GROUPBOX
  Edit,         // single- or multi-line edit
  Static,       // static text
  Icon,         // static picture showing an icon resource
  TreeView,
  ListView,
  UpDown,
};

const char* ControlKindName(ControlKind kind);

struct ControlTemplate {
  int id;
  ControlKind kind;
  int x, y, cx, cy;   // dialog units
  DWORD style;        // WS_* | kind-specific bits
  DWORD exStyle;
  const char* text;   // caption, or for an Icon the icon number in decimal
};

struct DialogTemplate {
  UINT id;
  int x, y, cx, cy;   // dialog units
  DWORD style;        // WS_* | DS_*
  DWORD exStyle;
  const char* caption;
  const char* fontName;
  int pointSize;
  std::span<const ControlTemplate> controls;

  const ControlTemplate* FindControl(int controlId) const;
};

}  // namespace qvl::ui
