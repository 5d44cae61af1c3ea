/*
 * Keeps the one registered resource provider in an atomic pointer and forwards each framework
 * lookup to it; with none registered, every lookup returns null or an empty image.
 */
#include "platform/ui/resource_provider.h"

#include <atomic>

namespace {
std::atomic<const qvl::ui::ResourceProvider*> provider{nullptr};
}

const qvl::ui::ResourceProvider* AfxSetResourceProvider(const qvl::ui::ResourceProvider* next) {
  // The swap and the read of the old provider happen in one step, so two registrations racing each
  // get back a different previous provider.
  return provider.exchange(next);
}

const qvl::ui::ResourceProvider* AfxGetResourceProvider() { return provider.load(); }

namespace qvl::ui {

const DialogTemplate* FindDialogTemplate(UINT id) {
  const ResourceProvider* resources = AfxGetResourceProvider();
  return resources ? resources->FindDialogTemplate(id) : nullptr;
}

const char* FindString(UINT id) {
  const ResourceProvider* resources = AfxGetResourceProvider();
  return resources ? resources->FindString(id) : nullptr;
}

QImage LoadBitmapImage(UINT id) {
  const ResourceProvider* resources = AfxGetResourceProvider();
  return resources ? resources->LoadBitmap(id) : QImage();
}

QImage LoadIconImage(UINT id, QSize size) {
  const ResourceProvider* resources = AfxGetResourceProvider();
  return resources ? resources->LoadIcon(id, size) : QImage();
}

}  // namespace qvl::ui
