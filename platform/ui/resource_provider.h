// Where the framework finds a program's resources: dialog templates, strings,
// bitmaps and icons, each by number, as a program's resource section holds
// them. The program registers its provider at start, before it makes any
// window; until then, and for a number the provider lacks, nothing is found
// and the framework call that wanted it fails as it would for a missing
// resource.
#pragma once

#include <QImage>
#include <QSize>

#include "platform/ui/dialog_template.h"
#include "platform/win32/windows_types.h"

namespace qvl::ui {

class ResourceProvider {
 public:
  virtual ~ResourceProvider() = default;

  // Null when there is no such template.
  virtual const DialogTemplate* FindDialogTemplate(UINT id) const = 0;
  // Null when there is no such string.
  virtual const char* FindString(UINT id) const = 0;
  // The bitmap at its own size, opaque; null for an unknown number.
  virtual QImage LoadBitmap(UINT id) const = 0;
  // The icon with its transparency at `size`, or at its natural size when
  // `size` is empty; null for an unknown number.
  virtual QImage LoadIcon(UINT id, QSize size) const = 0;
};

// The framework's lookups through the registered provider.
const DialogTemplate* FindDialogTemplate(UINT id);
const char* FindString(UINT id);
QImage LoadBitmapImage(UINT id);
QImage LoadIconImage(UINT id, QSize size = QSize());

}  // namespace qvl::ui

// Registers `provider` (null: none) and returns the one it replaces. The
// provider must outlive every window made from it.
const qvl::ui::ResourceProvider* AfxSetResourceProvider(const qvl::ui::ResourceProvider* provider);
const qvl::ui::ResourceProvider* AfxGetResourceProvider();
