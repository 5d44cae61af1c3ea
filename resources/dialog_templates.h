// The tool's dialog templates as data, in the framework's template form.
#pragma once

#include <span>

#include "platform/ui/dialog_template.h"
#include "platform/win32/windows_types.h"

namespace qvl::res {

using qvl::ui::ControlKind;
using qvl::ui::ControlKindName;
using qvl::ui::ControlTemplate;
using qvl::ui::DialogTemplate;

// The template with this number, or null.
const DialogTemplate* FindDialogTemplate(UINT id);

// Every template, in number order.
std::span<const DialogTemplate> AllDialogTemplates();

}  // namespace qvl::res
