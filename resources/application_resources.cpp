/*
 * Adapts the resource tables to the framework's provider interface: each lookup forwards to the
 * matching table function, and one function-local static instance serves every caller.
 */
#include "resources/application_resources.h"

#include "resources/dialog_templates.h"
#include "resources/pictures.h"
#include "resources/string_table.h"

namespace qvl::res {
namespace {

class Resources final : public qvl::ui::ResourceProvider {
 public:
  const DialogTemplate* FindDialogTemplate(UINT id) const override { return qvl::res::FindDialogTemplate(id); }
  const char* FindString(UINT id) const override { return qvl::res::FindString(id); }
  QImage LoadBitmap(UINT id) const override { return RenderBitmap(id); }
  QImage LoadIcon(UINT id, QSize size) const override { return RenderIcon(id, size); }
};

}  // namespace

const qvl::ui::ResourceProvider& ApplicationResources() {
  // Built on the first call; C++ makes a function-local static's initialisation thread-safe.
  static const Resources resources;
  return resources;
}

}  // namespace qvl::res
