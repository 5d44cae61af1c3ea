// Inside the framework: checking and clearing a button the way the platform
// allows it, including clearing every button of an exclusive radio group.
#pragma once

class QAbstractButton;

namespace qvl::ui {
void SetButtonChecked(QAbstractButton* button, bool checked);
}
