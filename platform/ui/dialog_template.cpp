/*
 * Gives each control kind a readable name for text output, and finds a control in a dialog
 * template by its number.
 */
#include "platform/ui/dialog_template.h"

#include <algorithm>

namespace qvl::ui {

const char* ControlKindName(ControlKind kind) {
  switch (kind) {
    case ControlKind::PushButton: return "push button";
    case ControlKind::CheckBox: return "check box";
    case ControlKind::RadioButton: return "radio button";
    case ControlKind::GroupBox: return "group box";
    case ControlKind::Edit: return "edit";
    case ControlKind::Static: return "static";
    case ControlKind::Icon: return "icon";
    case ControlKind::TreeView: return "tree view";
    case ControlKind::ListView: return "list view";
    case ControlKind::UpDown: return "up-down";
  }
  // Reached only for a value outside the enumerators, such as one cast from an int.
  return "?";
}

const ControlTemplate* DialogTemplate::FindControl(int controlId) const {
  // A linear search: with duplicate numbers the first control in template order wins, and null is
  // returned when none matches.
  auto it = std::find_if(controls.begin(), controls.end(),
                         [controlId](const ControlTemplate& c) { return c.id == controlId; });
  return it == controls.end() ? nullptr : &*it;
}

}  // namespace qvl::ui
