#include "platform/ui/button_state.h"

#include <QAbstractButton>
#include <QButtonGroup>

namespace qvl::ui {

void SetButtonChecked(QAbstractButton* button, bool checked) {
  if (!button) return;
  if (!button->isCheckable()) return;  // a push button has no check state
  QButtonGroup* group = button->group();
  // An exclusive group never lets its checked button go; the program may.
  if (!checked && group && group->exclusive()) {
    group->setExclusive(false);
    button->setChecked(false);
    group->setExclusive(true);
    return;
  }
  button->setChecked(checked);
}

}  // namespace qvl::ui
