// The window, dialog and control services the tool is written against, in one
// include.
#pragma once

#include "platform/ui/afx_types.h"
#include "platform/ui/app.h"
#include "platform/ui/controls.h"
#include "platform/ui/cstring.h"
#include "platform/ui/dialog.h"
#include "platform/ui/dialog_units.h"
#include "platform/ui/gdi.h"
#include "platform/ui/image_list.h"
#include "platform/ui/message_box.h"
#include "platform/ui/property_sheet.h"
#include "platform/ui/wait_cursor.h"
#include "platform/ui/window_styles.h"
#include "platform/ui/wnd.h"
